#pragma once

// Readings of a state that playback, export and the plug-in chains share.

#include <string>
#include <unordered_map>
#include <vector>

#include "log/Logger.h"
#include "audio/PlaybackTypes.h"
#include "model/ProjectState.h"

namespace qv::sound {

// 60 / tempo; a tempo that is not finite or not above 0 counts as 120.
double secondsPerBeat(const ProjectState& state);

// A reported latency in seconds: not finite or negative counts 0, and none counts above 2 s.
double checkedLatency(double seconds);

// A chain in play order: by order, then by id, so equal orders always play alike.
std::vector<Plugin> effectChain(const ProjectState& state, const Uuid& trackID);
std::vector<Plugin> masterChain(const ProjectState& state);
PluginPlaybackConfig playbackConfig(const Plugin& plugin);

struct PlacedFragment {
    std::string fileName;
    double startTime = 0; // on the timeline
    double duration = 0;
};
// The fragments of every clip, in one pass over the table.
using FragmentsByClip = std::unordered_map<Uuid, std::vector<const ProjectState::Fragment*>>;
FragmentsByClip fragmentsByClip(const ProjectState& state);

// The fragments of a clip as they sound, by offset: each cut at the clip's end, those starting at
// or after it left out, and those with offsets or durations that are not numbers a timeline can
// hold left out with a warning.
std::vector<PlacedFragment> playableFragments(const FragmentsByClip& fragments, const ProjectState::Clip& clip,
                                              const Logger& logger);

} // namespace qv::sound
