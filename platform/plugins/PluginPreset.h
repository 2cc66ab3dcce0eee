#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// A plug-in's saved settings as the song stores them in `presetData`: UTF-8 JSON with sorted keys,
// so equal settings give equal bytes (and equal digests) on every machine.
struct PluginPresetContent {
    std::string uri;
    std::map<std::string, float> ports;   // input control ports by symbol
    std::optional<std::string> state;     // Turtle of the plug-in's own state, when it keeps one

    bool operator==(const PluginPresetContent&) const = default;
};

inline constexpr std::size_t maxPresetBytes = 16u * 1024u * 1024u;
inline constexpr std::size_t maxPresetDepth = 32;

// Bytes, or the reason a save cannot produce them (shown after "Failed to save preset: ").
struct PresetBytesResult {
    std::optional<std::vector<std::uint8_t>> bytes;
    std::string error;
};

PresetBytesResult encodePluginPreset(const PluginPresetContent& content);

// Presets come from other users and other machines: anything but a well-formed preset of `uri`
// within the size and nesting limits gives nothing, and the caller keeps the plug-in's defaults.
std::optional<PluginPresetContent> decodePluginPreset(const std::vector<std::uint8_t>& bytes,
                                                      std::string_view uri);

// Whether a JSON text nests no deeper than maxPresetDepth; checked before any parsing so a hostile
// document cannot make the parser do unbounded work.
bool presetNestingWithinLimit(const std::vector<std::uint8_t>& bytes);

// The URI a preset names, under the same limits; lets a preset pick among plug-ins that share codes.
std::optional<std::string> presetPluginURI(const std::vector<std::uint8_t>& bytes);

} // namespace qv
