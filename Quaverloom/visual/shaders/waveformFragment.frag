#version 330 core
// All clips' peaks reduced to their drawables' columns, one (min, max) texel per column.
uniform samplerBuffer columns;

flat in vec4 vColor;
flat in vec4 drawable; // origin in framebuffer rows from the bottom, size
flat in float columnsPerPixel;
flat in int firstTexel;
flat in int visibleCount;
flat in int kind; // 0 bars cut per column, 2 a line segment (solid bars have their own shader)
flat in vec2 scale; // amplitude, one point in pixels
out vec4 fragColor;

// Column c's bar in pixels from the top: from its highest value (or the middle) down to its
// lowest (or the middle), at least a point tall.
vec2 bar(int c) {
    vec2 p = texelFetch(columns, firstTexel + c).rg;
    float middle = drawable.w * 0.5;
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
    if (kind == 0) {
        // The pixel from the drawable's top-left corner, from the window position: no interpolation.
        vec2 pixel = vec2(gl_FragCoord.x - drawable.x, drawable.y - gl_FragCoord.y);
        int column = min(int(pixel.x * columnsPerPixel), visibleCount - 1);
        vec2 extent = bar(column);
        if (pixel.y < extent.x || pixel.y > extent.y) discard;
    }
    fragColor = vColor;
}
