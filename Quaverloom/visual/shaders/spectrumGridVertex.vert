#version 330 core
// One quad per grid line, one pixel thick.
layout(std140) uniform SpectrumUniforms {
    vec2 viewportSize;
    uint particleCount;
    uint linePointCount;
    uint gridLineCount;
    uint reserved;
};
layout(location = 0) in vec4 line; // start.xy, end.xy in pixels

void main() {
    vec2 a = line.xy;
    vec2 b = line.zw;
    vec2 d = b - a;
    float len = length(d);
    vec2 dir = len > 0.0 ? d / len : vec2(1.0, 0.0);
    vec2 n = vec2(-dir.y, dir.x) * 0.5;
    int c = gl_VertexID;
    vec2 p = (c == 1 || c == 3 || c == 4) ? b : a;
    p += (c == 2 || c == 4 || c == 5) ? n : -n;
    gl_Position = vec4(p.x / viewportSize.x * 2.0 - 1.0, 1.0 - p.y / viewportSize.y * 2.0, 0.0, 1.0);
}
