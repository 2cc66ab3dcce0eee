#version 330 core
in float along;
out vec4 fragColor;

void main() {
    // From warm at the low end to cool at the top, like the particles' hues.
    vec3 low = vec3(1.0, 0.55, 0.35);
    vec3 high = vec3(0.45, 0.75, 1.0);
    fragColor = vec4(mix(low, high, clamp(along, 0.0, 1.0)), 0.95);
}
