#include "ParameterModel.h"

#include <cstdio>

namespace qv {

namespace {
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}
bool positive(EditorSize size) { return size.width > 0 && size.height > 0; }
} // namespace

std::uint32_t unitCodeFor(std::string_view unitURI, bool toggled) {
    if (toggled) return parameter_unit::boolean;
    constexpr std::string_view prefix = "http://lv2plug.in/ns/extensions/units#";
    if (unitURI.substr(0, prefix.size()) != prefix) return parameter_unit::generic;
    const auto unit = unitURI.substr(prefix.size());
    if (unit == "s") return parameter_unit::seconds;
    if (unit == "hz") return parameter_unit::hertz;
    if (unit == "db") return parameter_unit::decibels;
    if (unit == "ms") return parameter_unit::milliseconds;
    return parameter_unit::generic;
}

std::string formattedValue(std::uint32_t unit, float v) {
    switch (unit) {
    case parameter_unit::boolean: return toggleIsOn(v) ? "On" : "Off";
    case parameter_unit::percent: return format("%.0f%%", double(v) * 100);
    case parameter_unit::seconds: return v < 1 ? format("%.0f ms", double(v) * 1000) : format("%.2f s", v);
    case parameter_unit::hertz: return v >= 1000 ? format("%.1f kHz", double(v) / 1000) : format("%.0f Hz", v);
    case parameter_unit::decibels: return format("%.1f dB", v);
    case parameter_unit::milliseconds: return format("%.0f ms", v);
    default: return format("%.2f", v);
    }
}

float sliderPosition(float value, float minValue, float maxValue) {
    return maxValue > minValue ? (value - minValue) / (maxValue - minValue) : 0.0f;
}

float valueAtPosition(float position, float minValue, float maxValue) {
    return (maxValue - minValue) * position + minValue;
}

EditorSizeLimits editorSizeLimits(bool hasInterface, EditorSize size) {
    if (!hasInterface) return {400, 300, 600};
    return {size.width, size.height + 60, 0};
}

EditorSize interfaceSize(EditorSize preferred, EditorSize intrinsic, EditorSize frame) {
    for (auto size : {preferred, intrinsic, frame})
        if (positive(size)) return size;
    return defaultInterfaceSize;
}

} // namespace qv
