#version 330 core
in vec2 local;
in float vOpacity;
in float vHue;
out vec4 fragColor;

vec3 hsv(float h, float s, float v) {
    vec3 k = clamp(abs(mod(h * 6.0 + vec3(0.0, 4.0, 2.0), 6.0) - 3.0) - 1.0, 0.0, 1.0);
    return v * mix(vec3(1.0), k, s);
}

void main() {
    float r = length(local);
    if (r > 1.0) discard;
    fragColor = vec4(hsv(vHue, 0.85, 1.0), vOpacity * (1.0 - smoothstep(0.7, 1.0, r)));
}
