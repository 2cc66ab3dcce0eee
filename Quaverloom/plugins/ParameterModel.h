#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// Unit codes the editor's rows switch on.
namespace parameter_unit {
inline constexpr std::uint32_t generic = 0, boolean = 2, percent = 3, seconds = 4, hertz = 8, decibels = 13,
                               milliseconds = 24;
} // namespace parameter_unit

// One adjustable parameter of the editor's instance.
struct PluginParameter {
    std::uint64_t id = 0;       // position among the plug-in's controls
    std::string name;           // the port's symbol
    float value = 0;
    float minValue = 0;
    float maxValue = 1;
    std::uint32_t unit = parameter_unit::generic;
    std::string displayName;

    bool operator==(const PluginParameter&) const = default;
};

// The unit code of an LV2 control port. LV2's percent runs 0–100, unlike a 0–1 percent, so it
// stays generic rather than being shown a hundred times too large.
std::uint32_t unitCodeFor(std::string_view unitURI, bool toggled);

std::string formattedValue(std::uint32_t unit, float value);

// Slider positions run 0–1 over the parameter's range; an empty or inverted range sits at 0.
float sliderPosition(float value, float minValue, float maxValue);
float valueAtPosition(float position, float minValue, float maxValue);
inline bool toggleIsOn(float value) { return value > 0.5f; }

struct EditorSize {
    double width = 0, height = 0;
    bool operator==(const EditorSize&) const = default;
};
inline constexpr EditorSize defaultInterfaceSize{400, 300};

struct EditorSizeLimits {
    double minWidth = 0, minHeight = 0;
    double maxHeight = 0; // 0: no limit
    bool operator==(const EditorSizeLimits&) const = default;
};
// With the plug-in's own interface the editor fits it plus the header; sliders alone stay compact.
EditorSizeLimits editorSizeLimits(bool hasInterface, EditorSize interfaceSize);
// The first size offered with both sides positive, else the default.
EditorSize interfaceSize(EditorSize preferred, EditorSize intrinsic, EditorSize frame);

// An editor window opens with this much content, or more when its editor needs more.
inline constexpr EditorSize defaultWindowSize{500, 400};

// A rectangle of the desktop in Qt's device-independent pixels.
struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ScreenRect&) const = default;
};
// What the window manager draws around a window's content (its title bar, its borders).
struct FrameMargins {
    int left = 0, top = 0, right = 0, bottom = 0;
};
// The most content a window shows on `available` (a screen less its panels) with its frame on it too.
EditorSize roomOnScreen(ScreenRect available, FrameMargins frame);
// The limits of an editor whose interface scrolls where the room is short: a scroll bar `bar` wide
// then takes room across, which the editor asks for too.
EditorSizeLimits withScrollBars(EditorSizeLimits limits, EditorSize room, double bar);
// Cut to the room: an editor may not demand more than the screen holds; what it lacks scrolls.
EditorSizeLimits limitsWithin(EditorSizeLimits limits, EditorSize room);

// Where a window keeps its place when its content changes size: around its centre while it opens,
// at its top-left corner once the user works in it.
enum class WindowAnchor { centre, topLeft };
// The content rectangle of an editor window that wants `wanted` (never less than the default window)
// on `available`: cut to the room there, placed by `anchor` from where it is now (`current`), then
// moved the least that brings the whole frame onto `available`.
ScreenRect placeEditorWindow(ScreenRect available, FrameMargins frame, ScreenRect current, EditorSize wanted,
                             WindowAnchor anchor);

} // namespace qv
