#pragma once

// What the song project hands to the playback engines and what they report back.

#include "model/Uuid.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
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
