/*
 * Derives the values playback reads from a project state: seconds per beat from the song tempo, a
 * bounded plug-in latency, a track's or the master's plug-in chain in play order, and where each
 * audio fragment of a clip sounds on the timeline. The usual path is to build fragmentsByClip once
 * over the state and then ask playableFragments for each clip. The map holds pointers into
 * state.fragments, so it must not outlive that state or any change to its fragment table.
 */
#include "SoundSupport.h"

#include <algorithm>
#include <cmath>

namespace qv::sound {

double secondsPerBeat(const ProjectState& state) {
    // A state with no song also counts as 120. For example, tempo 90 gives 60 / 90 ≈ 0.667 s per
    // beat, while tempo 0 or NaN gives 0.5 s.
    const double tempo = state.song ? state.song->tempo : 120.0;
    return 60.0 / (std::isfinite(tempo) && tempo > 0.0 ? tempo : 120.0);
}

double checkedLatency(double seconds) {
    // The NaN test has to come before std::min, which would not reliably drop a NaN. For example,
    // 3.5 becomes 2.0, -0.1 becomes 0, and 0.01 stays as it is.
    if (!std::isfinite(seconds) || seconds < 0.0) return 0.0;
    return std::min(seconds, 2.0);
}

namespace {
std::vector<Plugin> chain(const ProjectState& state, auto&& member) {
    std::vector<Plugin> out;
    for (const auto& [id, plugin] : state.plugins)
        if (member(plugin)) out.push_back(plugin);
    // Ties on order fall back to id, so the chain does not depend on the hash map's iteration
    // order.
    std::sort(out.begin(), out.end(),
              [](const Plugin& a, const Plugin& b) { return std::tie(a.order, a.id) < std::tie(b.order, b.id); });
    return out;
}
} // namespace

std::vector<Plugin> effectChain(const ProjectState& state, const Uuid& trackID) {
    // A plug-in with a negative order is left out of every track chain, even when its trackID
    // matches.
    return chain(state, [&](const Plugin& p) { return p.trackID == trackID && p.order >= 0; });
}

std::vector<Plugin> masterChain(const ProjectState& state) {
    return chain(state, [](const Plugin& p) { return p.isMaster(); });
}

PluginPlaybackConfig playbackConfig(const Plugin& p) {
    return {p.id, p.componentDescription.componentType, p.componentDescription.componentSubType,
            p.componentDescription.componentManufacturer, p.isBypassed, p.presetData};
}

FragmentsByClip fragmentsByClip(const ProjectState& state) {
    FragmentsByClip out;
    for (const auto& [id, fragment] : state.fragments)
        out[fragment.clipID].push_back(&fragment);
    return out;
}

std::vector<PlacedFragment> playableFragments(const FragmentsByClip& byClip, const ProjectState::Clip& clip,
                                              const Logger& logger) {
    const auto found = byClip.find(clip.id);
    if (found == byClip.end()) return {};
    auto fragments = found->second;
    // A stable sort keeps equal offsets in the order the map gave them.
    std::stable_sort(fragments.begin(), fragments.end(),
                     [](const auto* a, const auto* b) { return a->offsetInClip < b->offsetInClip; });
    std::vector<PlacedFragment> out;
    if (!std::isfinite(clip.startTime) || !std::isfinite(clip.duration)) {
        if (!fragments.empty())
            logger.warn([&] { return "clip " + clip.id.toString() + " has no finite place; its fragments are left out"; });
        return out;
    }
    for (const auto* f : fragments) {
        if (!std::isfinite(f->offsetInClip) || !std::isfinite(f->duration) || f->offsetInClip < 0.0 ||
            f->duration <= 0.0) {
            logger.warn([&] { return "fragment " + f->id.toString() + " has a bad offset or duration; left out"; });
            continue;
        }
        // Example: a clip starting at 10 with duration 4 and a fragment at offset 3 with duration
        // 2 gives start 13 and duration min(2, 4 − 3) = 1. A fragment at offset 4 or later is
        // skipped without a warning.
        if (f->offsetInClip >= clip.duration) continue; // past the clip's end: a split left it on the other side
        out.push_back({f->audioFileURL, clip.startTime + f->offsetInClip,
                       std::min(f->duration, clip.duration - f->offsetInClip)});
    }
    return out;
}

} // namespace qv::sound
