#pragma once

// What the song project hands to the playback engines and what they report back.

#include "model/Uuid.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv {

struct ScheduledFragment {
    std::string fileName; // inside the song folder's "audio" folder
    double startTime = 0; // seconds on the timeline
    double duration = 0;  // seconds of the file to play, from its first frame

    friend bool operator==(const ScheduledFragment&, const ScheduledFragment&) = default;
};

struct PluginPlaybackConfig {
    Uuid pluginID;
    std::uint32_t componentType = 0;
    std::uint32_t componentSubType = 0;
    std::uint32_t componentManufacturer = 0;
    bool isBypassed = false;
    std::optional<std::vector<std::uint8_t>> presetData;

    friend bool operator==(const PluginPlaybackConfig&, const PluginPlaybackConfig&) = default;
};

struct TrackPlaybackData {
    std::vector<ScheduledFragment> fragments; // ascending startTime
    double volume = 1.0;
    double pan = 0.0;
    std::vector<PluginPlaybackConfig> plugins;

    friend bool operator==(const TrackPlaybackData&, const TrackPlaybackData&) = default;
};

// The same tracks with the same fragments and chains: what an engine prepared for `a` plays for `b`
// too, once it is given `b`'s volumes and pans.
inline bool soundsAlike(const std::unordered_map<Uuid, TrackPlaybackData>& a,
                        const std::unordered_map<Uuid, TrackPlaybackData>& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [id, track] : a) {
        const auto other = b.find(id);
        if (other == b.end() || track.fragments != other->second.fragments || track.plugins != other->second.plugins)
            return false;
    }
    return true;
}

struct ScheduledMIDINote {
    Uuid noteID;
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
    double startTime = 0; // seconds on the timeline
    double duration = 0;  // seconds
    std::uint8_t channel = 0;

    friend bool operator==(const ScheduledMIDINote&, const ScheduledMIDINote&) = default;
};

// What the MIDI engine plays of one MIDI track; no instrument means its General MIDI sampler.
struct MIDITrackPlaybackConfig {
    std::vector<ScheduledMIDINote> notes; // ascending startTime
    std::uint8_t program = 0;
    float volume = 1.0f;
    float pan = 0.0f;
    std::optional<PluginPlaybackConfig> instrumentPlugin;
    std::vector<PluginPlaybackConfig> effectPlugins;

    bool usesPlugins() const { return instrumentPlugin.has_value() || !effectPlugins.empty(); }
    friend bool operator==(const MIDITrackPlaybackConfig&, const MIDITrackPlaybackConfig&) = default;
};

struct TrackAudioLevel {
    float rms = -std::numeric_limits<float>::infinity();
    float peak = -std::numeric_limits<float>::infinity();

    static const TrackAudioLevel silent;
    friend bool operator==(const TrackAudioLevel&, const TrackAudioLevel&) = default;
};
inline const TrackAudioLevel TrackAudioLevel::silent{};

struct StereoAudioLevel {
    float leftRMS = -std::numeric_limits<float>::infinity();
    float leftPeak = -std::numeric_limits<float>::infinity();
    float rightRMS = -std::numeric_limits<float>::infinity();
    float rightPeak = -std::numeric_limits<float>::infinity();

    static const StereoAudioLevel silent;
    friend bool operator==(const StereoAudioLevel&, const StereoAudioLevel&) = default;
};
inline const StereoAudioLevel StereoAudioLevel::silent{};

// dBFS of a linear level, floored at -60 (zero, negative and NaN give -60).
float levelDecibels(float linear);

} // namespace qv
