#version 330 core
// Every clip of a frame in one instanced draw. Bars: one quad per run of up to 16 columns, as tall
// as the run's tallest bar, out of which the fragment shader cuts each column's bar (a software
// rasterizer pays per triangle, and a column is one pixel wide). Line: one quad per segment between
// neighbouring columns. Each instance carries its clip's record and, for bars, its run's extent.

uniform vec2 framebufferSize;
// All clips' peaks reduced to their drawables' columns, one (min, max) texel per column.
uniform samplerBuffer columns;

layout(location = 0) in vec4 clipRect;   // drawable origin (from the top-left) and size, pixels
layout(location = 1) in vec4 clipColor;
layout(location = 2) in uvec4 clipRun;   // first texel, columns, run or segment, line mode
layout(location = 3) in vec2 clipScale;  // amplitude, one point in pixels
layout(location = 4) in vec2 runExtent;  // bars: the run's top and bottom, pixels

const int barsPerQuad = 16;

out vec4 vColor;
out vec2 pixel; // from the top-left corner of the clip's drawable
flat out vec2 viewportSize;
flat out int firstTexel;
flat out int visibleCount;
flat out int lineMode;
flat out vec2 scale;

vec4 place(vec2 at) {
    pixel = at;
    vec2 fb = clipRect.xy + at;
    return vec4(fb.x / framebufferSize.x * 2.0 - 1.0, 1.0 - fb.y / framebufferSize.y * 2.0, 0.0, 1.0);
}

void main() {
    viewportSize = clipRect.zw;
    firstTexel = int(clipRun.x);
    visibleCount = int(clipRun.y);
    lineMode = int(clipRun.w);
    scale = clipScale;
    vColor = clipColor;
    int corner = gl_VertexID; // 0..5: two triangles
    bool right = corner == 1 || corner == 3 || corner == 4;
    bool lower = corner == 2 || corner == 4 || corner == 5;
    float column = viewportSize.x / float(visibleCount);
    int index = int(clipRun.z);
    if (lineMode == 0) {
        int first = index * barsPerQuad;
        int end = min(first + barsPerQuad, visibleCount);
        vec2 extent = runExtent;
        gl_Position = place(vec2(float(right ? end : first) * column,
                                 clamp(lower ? ceil(extent.y) + 1.0 : floor(extent.x) - 1.0, 0.0, viewportSize.y)));
    } else {
        int a = index;
        int b = min(a + 1, visibleCount - 1);
        vec2 p = texelFetch(columns, firstTexel + (right ? b : a)).rg;
        float middle = viewportSize.y * 0.5;
        float reach = middle * scale.x;
        float thickness = scale.y * 0.5;
        float x = (float(right ? a + 1 : a) + 0.5) * column;
        gl_Position = place(vec2(x, clamp(lower ? middle - p.x * reach + thickness : middle - p.y * reach - thickness,
                                         0.0, viewportSize.y)));
    }
}
