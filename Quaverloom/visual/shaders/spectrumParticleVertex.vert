#version 330 core
// One square per particle, `size` pixels across, centred on its position.
layout(std140) uniform SpectrumUniforms {
    vec2 viewportSize;
    uint particleCount;
    uint linePointCount;
    uint gridLineCount;
    uint reserved;
};
layout(location = 0) in vec2 position;
layout(location = 1) in float size;
layout(location = 2) in float opacity;
layout(location = 3) in float hue;

out vec2 local;
out float vOpacity;
out float vHue;

void main() {
    int c = gl_VertexID;
    vec2 corner = vec2((c == 1 || c == 3 || c == 4) ? 1.0 : -1.0, (c == 2 || c == 4 || c == 5) ? 1.0 : -1.0);
    local = corner;
    vOpacity = opacity;
    vHue = hue;
    vec2 p = position + corner * max(size, 1.0) * 0.5;
    gl_Position = vec4(p.x / viewportSize.x * 2.0 - 1.0, 1.0 - p.y / viewportSize.y * 2.0, 0.0, 1.0);
}
