#version 330 core
// One quad per segment between neighbouring band points, two pixels thick.
layout(std140) uniform SpectrumUniforms {
    vec2 viewportSize;
    uint particleCount;
    uint linePointCount;
    uint gridLineCount;
    uint reserved;
};
layout(location = 0) in vec2 from; // point i
layout(location = 1) in vec2 to;   // point i + 1

out float along;

void main() {
    vec2 d = to - from;
    float len = length(d);
    vec2 dir = len > 0.0 ? d / len : vec2(1.0, 0.0);
    vec2 n = vec2(-dir.y, dir.x);
    int c = gl_VertexID;
    bool end = c == 1 || c == 3 || c == 4;
    vec2 p = end ? to : from;
    p += (c == 2 || c == 4 || c == 5) ? n : -n;
    along = p.x / viewportSize.x;
    gl_Position = vec4(p.x / viewportSize.x * 2.0 - 1.0, 1.0 - p.y / viewportSize.y * 2.0, 0.0, 1.0);
}
