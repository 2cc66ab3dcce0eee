#version 330 core
// All clips' peaks reduced to their drawables' columns, one (min, max) texel per column.
uniform samplerBuffer columns;

in vec4 vColor;
in vec2 pixel;
flat in vec2 viewportSize;
flat in int firstTexel;
flat in int visibleCount;
flat in int lineMode;
flat in vec2 scale; // amplitude, one point in pixels
out vec4 fragColor;

// Column c's bar in pixels from the top: from its highest value (or the middle) down to its
// lowest (or the middle), at least a point tall.
vec2 bar(int c) {
    vec2 p = texelFetch(columns, firstTexel + c).rg;
    float middle = viewportSize.y * 0.5;
    float reach = middle * scale.x;
    float top = middle - max(p.y, 0.0) * reach;
    float bottom = middle - min(p.x, 0.0) * reach;
    if (bottom - top < scale.y) {
        float grow = (scale.y - (bottom - top)) * 0.5;
        top -= grow;
        bottom += grow;
    }
    return vec2(top, bottom);
}

void main() {
    if (lineMode == 0) {
        int column = min(int(pixel.x / (viewportSize.x / float(visibleCount))), visibleCount - 1);
        vec2 extent = bar(column);
        if (pixel.y < extent.x || pixel.y > extent.y) discard;
    }
    fragColor = vColor;
}
