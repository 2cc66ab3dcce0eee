#version 330 core
// Every clip of a frame in one instanced draw. Bars: quads over runs of neighbouring columns, out of
// which the fragment shader cuts each column's bar (a software rasterizer pays per triangle, and a
// column is one pixel wide), or filled whole where every column's bar covers them. Line: one quad
// per segment between neighbouring columns. Each instance carries its clip's record and, for bars,
// its quad's columns and rows.

uniform vec2 framebufferSize;
// All clips' peaks reduced to their drawables' columns, one (min, max) texel per column.
uniform samplerBuffer columns;

layout(location = 0) in vec4 clipRect;   // drawable origin (from the top-left) and size, pixels
layout(location = 1) in vec4 clipColor;
layout(location = 2) in uvec4 clipRun;   // first texel, columns, first column or segment, end column
layout(location = 3) in vec2 clipScale;  // amplitude, one point in pixels
layout(location = 4) in vec2 runExtent;  // bars: the quad's top and bottom rows, pixels
layout(location = 5) in uint clipKind;   // 0 bars cut per column, 1 solid bars, 2 a line segment

// Flat: a software rasterizer interpolates every smooth input at every pixel.
flat out vec4 vColor;
flat out vec4 drawable; // origin in framebuffer rows from the bottom, size
flat out float columnsPerPixel;
flat out int firstTexel;
flat out int visibleCount;
flat out int kind;
flat out vec2 scale;

vec4 place(vec2 at) {
    vec2 fb = clipRect.xy + at;
    return vec4(fb.x / framebufferSize.x * 2.0 - 1.0, 1.0 - fb.y / framebufferSize.y * 2.0, 0.0, 1.0);
}

void main() {
    drawable = vec4(clipRect.x, framebufferSize.y - clipRect.y, clipRect.zw);
    firstTexel = int(clipRun.x);
    visibleCount = int(clipRun.y);
    kind = int(clipKind);
    scale = clipScale;
    vColor = clipColor;
    columnsPerPixel = float(visibleCount) / clipRect.z;
    int corner = gl_VertexID; // 0..5: two triangles
    bool right = corner == 1 || corner == 3 || corner == 4;
    bool lower = corner == 2 || corner == 4 || corner == 5;
    float column = clipRect.z / float(visibleCount);
    if (kind != 2) {
        gl_Position = place(vec2(float(right ? clipRun.w : clipRun.z) * column, lower ? runExtent.y : runExtent.x));
    } else {
        // The segment between neighbouring samples (a column is one sample here), a point thick,
        // its ends stretched by half a point so that segments meet without gaps.
        int a = int(clipRun.z);
        int b = min(a + 1, visibleCount - 1);
        float middle = clipRect.w * 0.5;
        float reach = middle * scale.x;
        vec2 pa = texelFetch(columns, firstTexel + a).rg;
        vec2 pb = texelFetch(columns, firstTexel + b).rg;
        float va = pa.y;
        float vb = pb.y;
        vec2 from = vec2((float(a) + 0.5) * column, middle - va * reach);
        vec2 to = vec2((float(a) + 1.5) * column, middle - vb * reach);
        vec2 along = to - from;
        vec2 dir = along / max(length(along), 1e-4);
        vec2 normal = vec2(-dir.y, dir.x) * (scale.y * 0.5);
        vec2 end = right ? to + dir * (scale.y * 0.5) : from - dir * (scale.y * 0.5);
        vec2 at = end + (lower ? normal : -normal);
        gl_Position = place(vec2(at.x, clamp(at.y, 0.0, clipRect.w)));
    }
}
