#version 330 core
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

in vec4 vColor;
in vec2 pixel;
out vec4 fragColor;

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

void main() {
    if (lineMode == 0u) {
        int column = min(int(pixel.x / (viewportSize.x / float(visibleCount))), int(visibleCount) - 1);
        vec2 extent = bar(column);
        if (pixel.y < extent.x || pixel.y > extent.y) discard;
    }
    fragColor = vColor;
}
