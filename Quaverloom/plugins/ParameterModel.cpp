/*
 * Turns plug-in parameter data into editor text and slider positions, and sizes and places editor
 * windows. The size helpers fit together: editorSizeLimits gives an editor's own minimum,
 * withScrollBars widens it for scroll bars against a room from roomOnScreen, limitsWithin cuts it
 * to that room, and placeEditorWindow clamps the content to the room and moves the frame onto the
 * screen.
 */
#include "ParameterModel.h"

#include <algorithm>
#include <cmath>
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
    // A toggled port is boolean whatever its unit. Otherwise only the LV2 units namespace,
    // followed by the suffix s, hz, db or ms, maps to a named unit.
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
    // Examples: 0.25 seconds reads 250 ms and 2.5 reads 2.50 s; 1500 hertz reads 1.5 kHz; 0.42 as
    // a percent reads 42%.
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
    // Not clamped: with a range of 20 to 20000, 10010 gives 0.5 and 30000 gives more than 1.
    return maxValue > minValue ? (value - minValue) / (maxValue - minValue) : 0.0f;
}

float valueAtPosition(float position, float minValue, float maxValue) {
    return (maxValue - minValue) * position + minValue;
}

EditorSizeLimits editorSizeLimits(bool hasInterface, EditorSize size) {
    // Sliders only: at least 400 by 300 and at most 600 tall. With an interface of 800 by 450 the
    // minimum is 800 by 510, with no height limit.
    if (!hasInterface) return {400, 300, 600};
    return {size.width, size.height + 60, 0};
}

EditorSize interfaceSize(EditorSize preferred, EditorSize intrinsic, EditorSize frame) {
    for (auto size : {preferred, intrinsic, frame})
        if (positive(size)) return size;
    return defaultInterfaceSize;
}

EditorSize roomOnScreen(ScreenRect available, FrameMargins frame) {
    // Each side stays at least 1, even when the frame is larger than the screen.
    return {double(std::max(1, available.width - frame.left - frame.right)),
            double(std::max(1, available.height - frame.top - frame.bottom))};
}

EditorSizeLimits withScrollBars(EditorSizeLimits limits, EditorSize room, double bar) {
    // Example with a room of 1000 by 700 and a bar of 15: limits of 1010 by 690 are too wide, so
    // the height becomes 705; that is now too tall, so the width becomes 1025.
    const bool tall = limits.minHeight > room.height;
    if (tall) limits.minWidth += bar;
    if (limits.minWidth > room.width) {
        limits.minHeight += bar;
        // The horizontal bar can make it too tall in turn.
        if (!tall && limits.minHeight > room.height) limits.minWidth += bar;
    }
    return limits;
}

EditorSizeLimits limitsWithin(EditorSizeLimits limits, EditorSize room) {
    // maxHeight is left as given.
    limits.minWidth = std::min(limits.minWidth, room.width);
    limits.minHeight = std::min(limits.minHeight, room.height);
    return limits;
}

ScreenRect placeEditorWindow(ScreenRect available, FrameMargins frame, ScreenRect current, EditorSize wanted,
                             WindowAnchor anchor) {
    const auto room = roomOnScreen(available, frame);
    const auto side = [](double want, double least, double most) {
        // The wanted size is first raised to the default window, then cut to the room, so the room
        // wins when it is smaller than the default. Example: 450 by 350 becomes 500 by 400.
        return int(std::ceil(std::min(std::max(want, least), most)));
    };
    ScreenRect placed{current.x, current.y, side(wanted.width, defaultWindowSize.width, room.width),
                      side(wanted.height, defaultWindowSize.height, room.height)};
    if (anchor == WindowAnchor::centre) {
        // Keeps the centre: a current window of 600 by 500 at 100,100 that now holds 500 by 400
        // moves to 150,150.
        placed.x = current.x + (current.width - placed.width) / 2;
        placed.y = current.y + (current.height - placed.height) / 2;
    }
    // The top-left edge wins on a screen too small for even the frame: the title bar stays on it.
    const auto onScreen = [](int at, int first, int last) { return std::max(first, std::min(at, last)); };
    placed.x = onScreen(placed.x, available.x + frame.left, available.x + available.width - frame.right - placed.width);
    placed.y = onScreen(placed.y, available.y + frame.top, available.y + available.height - frame.bottom - placed.height);
    return placed;
}

} // namespace qv
