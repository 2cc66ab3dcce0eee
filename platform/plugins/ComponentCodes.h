#pragma once

#include "model/ProjectState.h"

#include <cstdint>
#include <string_view>

namespace qv {

// The four ASCII letters of a component code, most significant byte first.
constexpr std::uint32_t fourCharCode(const char (&text)[5]) {
    return (std::uint32_t(std::uint8_t(text[0])) << 24) | (std::uint32_t(std::uint8_t(text[1])) << 16) |
           (std::uint32_t(std::uint8_t(text[2])) << 8) | std::uint32_t(std::uint8_t(text[3]));
}

namespace component_type {
inline constexpr std::uint32_t effect = fourCharCode("aufx");
inline constexpr std::uint32_t musicEffect = fourCharCode("aumf");
inline constexpr std::uint32_t instrument = fourCharCode("aumu");
inline constexpr std::uint32_t generator = fourCharCode("augn");
} // namespace component_type

// What the identity of an LV2 plug-in depends on besides its URI.
struct PluginShape {
    bool isInstrument = false; // of the instrument class or one below it
    bool hasAudioInput = false;
    bool hasAudioOutput = false;
    bool hasMidiInput = false;

    bool operator==(const PluginShape&) const = default;
};

// Songs store these codes, so the rules below must never change: a saved chain would point at
// nothing. Returns 0 for shapes that are not listed (no audio output).
std::uint32_t componentTypeFor(const PluginShape& shape);

// The first four bytes of SHA-256 of the URI up to (not including) its last '/' or '#', so one
// maker's plug-ins share the code; the whole URI when it has neither.
std::uint32_t manufacturerCodeFor(std::string_view uri);

// The first four bytes of SHA-256 of the whole URI.
std::uint32_t subTypeCodeFor(std::string_view uri);

// The full identity; componentType 0 when the shape is not listed.
PluginComponentDescription componentDescriptionFor(std::string_view uri, const PluginShape& shape);

} // namespace qv
