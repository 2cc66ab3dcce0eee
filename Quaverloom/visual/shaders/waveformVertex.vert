#version 330 core
// Bars: one quad per run of up to 16 columns, as tall as the run's tallest bar, out of which the
// fragment shader cuts each column's bar (a software rasterizer pays per triangle, and a column is
// one pixel wide). Line: one quad per segment between neighbouring columns.

layout(std140) uniform WaveformUniforms {
    vec2 viewportSize;
    float scale;
    float reserved0;
    vec4 color;
    uint peakCount;
    uint visibleCount;
    float amplitude;
    float fourPointsInPixels;
    float onePointInPixels;
    uint lineMode;
};
// The peaks reduced to the drawable's columns, one (min, max) texel per column.
uniform samplerBuffer columns;

const int barsPerQuad = 16;

out vec4 vColor;
out vec2 pixel; // from the top-left corner of the clip's drawable

// Column c's bar in pixels from the top: from its highest value (or the middle) down to its
// lowest (or the middle), at least a point tall.
vec2 bar(int c) {
    vec2 p = texelFetch(columns, c).rg;
    float middle = viewportSize.y * 0.5;
    float reach = middle * amplitude;
    float top = middle - max(p.y, 0.0) * reach;
    float bottom = middle - min(p.x, 0.0) * reach;
    if (bottom - top < onePointInPixels) {
        float grow = (onePointInPixels - (bottom - top)) * 0.5;
        top -= grow;
        bottom += grow;
    }
    return vec2(top, bottom);
}

vec4 place(vec2 at) {
    pixel = at;
    return vec4(at.x / viewportSize.x * 2.0 - 1.0, 1.0 - at.y / viewportSize.y * 2.0, 0.0, 1.0);
}

void main() {
    int corner = gl_VertexID; // 0..5: two triangles
    bool right = corner == 1 || corner == 3 || corner == 4;
    bool lower = corner == 2 || corner == 4 || corner == 5;
    float column = viewportSize.x / float(visibleCount);
    vColor = color;
    if (lineMode == 0u) {
        int first = gl_InstanceID * barsPerQuad;
        int end = min(first + barsPerQuad, int(visibleCount));
        vec2 extent = bar(first);
        for (int c = first + 1; c < end; ++c) {
            vec2 b = bar(c);
            extent = vec2(min(extent.x, b.x), max(extent.y, b.y));
        }
        gl_Position = place(vec2(float(right ? end : first) * column, lower ? ceil(extent.y) + 1.0 : floor(extent.x) - 1.0));
    } else {
        int a = gl_InstanceID;
        int b = min(a + 1, int(visibleCount) - 1);
        vec2 p = texelFetch(columns, right ? b : a).rg;
        float middle = viewportSize.y * 0.5;
        float reach = middle * amplitude;
        float thickness = onePointInPixels * 0.5;
        float x = (float(right ? a + 1 : a) + 0.5) * column;
        gl_Position = place(vec2(x, lower ? middle - p.x * reach + thickness : middle - p.y * reach - thickness));
    }
}
