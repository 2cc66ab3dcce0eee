#version 330 core
// Bars where every column of the quad is lit: no look at the columns.
flat in vec4 vColor;
out vec4 fragColor;

void main() {
    fragColor = vColor;
}
