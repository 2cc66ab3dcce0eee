#version 330 core
// One instance per column (bars) or per segment between neighbouring columns (line). The peaks sit
// in a buffer texture as a pyramid: level 0 the peaks, each further level pairs of the one below,
// so a column reads a handful of texels at any zoom.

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
uniform samplerBuffer peaks;

out vec4 vColor;

vec2 columnPeak(int column) {
    int count = int(peakCount);
    int first = int(floor(float(column) * float(count) / float(visibleCount)));
    int last = max(int(floor(float(column + 1) * float(count) / float(visibleCount))), first + 1);
    int offset = 0;
    int size = count;
    while (last - first > 4 && size > 1) {
        offset += size;
        size = (size + 1) / 2;
        first = first / 2;
        last = (last + 1) / 2;
    }
    vec2 r = vec2(1e30, -1e30);
    for (int i = first; i < last && i < size; ++i) {
        vec2 p = texelFetch(peaks, offset + i).rg;
        r = vec2(min(r.x, p.x), max(r.y, p.y));
    }
    return r;
}

// Pixels from the top-left corner to clip space.
vec4 place(vec2 pixel) {
    return vec4(pixel.x / viewportSize.x * 2.0 - 1.0, 1.0 - pixel.y / viewportSize.y * 2.0, 0.0, 1.0);
}

void main() {
    int corner = gl_VertexID;      // 0..5: two triangles
    bool right = corner == 1 || corner == 3 || corner == 4;
    bool lower = corner == 2 || corner == 4 || corner == 5;
    float column = viewportSize.x / float(visibleCount);
    float middle = viewportSize.y * 0.5;
    float reach = middle * amplitude;
    vColor = color;
    if (lineMode == 0u) {
        vec2 p = columnPeak(gl_InstanceID);
        float top = middle - max(p.y, 0.0) * reach;
        float bottom = middle - min(p.x, 0.0) * reach;
        if (bottom - top < onePointInPixels) {
            float grow = (onePointInPixels - (bottom - top)) * 0.5;
            top -= grow;
            bottom += grow;
        }
        float x = float(gl_InstanceID) * column + (right ? column : 0.0);
        gl_Position = place(vec2(x, lower ? bottom : top));
    } else {
        int a = gl_InstanceID;
        int b = min(a + 1, int(visibleCount) - 1);
        vec2 p = columnPeak(right ? b : a);
        float thickness = onePointInPixels * 0.5;
        float x = (float(right ? a + 1 : a) + 0.5) * column;
        float y = lower ? middle - p.x * reach + thickness : middle - p.y * reach - thickness;
        gl_Position = place(vec2(x, y));
    }
}
