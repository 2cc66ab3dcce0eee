/*
 * Turns a branch's project state into the compare's preview. laneOrder, takesByTrack and
 * clipsByTake each index the state once, and previewLanes joins them into positioned lanes.
 * previewTracks reuses those lanes to schedule audio, so drawing and playback share one choice of
 * take and clips. The remaining functions format the text of the preview's transport and track
 * rows.
 */
#include "history/merge/BranchPreviewRules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "history/merge/MergeSections.h"
#include "model/Text.h"

namespace qv {

namespace {

using S = ProjectState;

// Copies each track not marked deleted, together with its id text; equal orders fall back to that
// text, so the lane order is the same on every run.
std::vector<S::Track> laneOrder(const ProjectState& state) {
    std::vector<std::pair<std::string, S::Track>> tracks;
    for (const auto& [id, t] : state.tracks)
        if (!t.deletedAt) tracks.emplace_back(id.toString(), t);
    std::sort(tracks.begin(), tracks.end(), [](const auto& a, const auto& b) {
        if (a.second.order != b.second.order) return a.second.order < b.second.order;
        return a.first < b.first;
    });
    std::vector<S::Track> out;
    out.reserve(tracks.size());
    for (auto& t : tracks)
        out.push_back(std::move(t.second));
    return out;
}

// Each track's first take by name; ties by id so the choice never depends on table order.
std::unordered_map<Uuid, const S::Take*> takesByTrack(const ProjectState& state) {
    std::unordered_map<Uuid, const S::Take*> first;
    for (const auto& [id, take] : state.takes) {
        const S::Take*& best = first[take.trackID];
        if (!best || take.name < best->name || (take.name == best->name && take.id.toString() < best->id.toString()))
            best = &take;
    }
    return first;
}

// Active clips of each take by start time.
std::unordered_map<Uuid, std::vector<const S::Clip*>> clipsByTake(const ProjectState& state) {
    std::unordered_map<Uuid, std::vector<const S::Clip*>> out;
    // Clips that are not active are dropped here, so neither the timeline nor playback sees them;
    // equal start times fall back to the id text.
    for (const auto& [id, clip] : state.clips)
        if (clip.isActive()) out[clip.takeID].push_back(&clip);
    for (auto& [take, clips] : out)
        std::sort(clips.begin(), clips.end(), [](const S::Clip* a, const S::Clip* b) {
            if (a->startTime != b->startTime) return a->startTime < b->startTime;
            return a->id.toString() < b->id.toString();
        });
    return out;
}

} // namespace

// One track gives max(150, 110) = 150; three tracks give 270.
double previewAreaHeight(std::size_t activeTracks) {
    return std::max(150.0, 80.0 * static_cast<double>(activeTracks) + 30.0);
}

std::vector<PreviewLane> previewLanes(const ProjectState& state, double pixelsPerSecond) {
    const auto takes = takesByTrack(state);
    const auto clips = clipsByTake(state);
    std::vector<PreviewLane> lanes;
    for (const S::Track& track : laneOrder(state)) {
        PreviewLane lane;
        lane.track = track;
        // Lanes are 80 apart below a 30-point top. The third lane (index 2) sits at 190, and a
        // clip starting at 2 s at 100 points per second lands at x 200, y 214, with height 42.
        lane.y = 80.0 * static_cast<double>(lanes.size()) + 30.0;
        // A track with no take keeps an empty take and no clips, but still gets its lane.
        if (const auto t = takes.find(track.id); t != takes.end()) {
            lane.take = *t->second;
            if (const auto c = clips.find(t->second->id); c != clips.end())
                for (const S::Clip* clip : c->second)
                    lane.clips.push_back(PreviewClip{*clip, clip->startTime * pixelsPerSecond, lane.y + 24,
                                                     std::max(10.0, pixelsPerSecond * clip->duration),
                                                     previewLaneHeight - 28});
        }
        lanes.push_back(std::move(lane));
    }
    return lanes;
}

std::unordered_map<Uuid, TrackPlaybackData> previewTracks(const ProjectState& state) {
    // Fragments grouped by clip once, in clip order.
    std::unordered_map<Uuid, std::vector<const S::Fragment*>> fragments;
    for (const auto& [id, f] : state.fragments)
        fragments[f.clipID].push_back(&f);
    for (auto& [clip, list] : fragments)
        std::sort(list.begin(), list.end(),
                  [](const S::Fragment* a, const S::Fragment* b) { return a->offsetInClip < b->offsetInClip; });

    std::unordered_map<Uuid, TrackPlaybackData> out;
    // Lanes at 1 point per second are used only for their choice of take and clips, so playback
    // follows exactly what the timeline draws.
    for (const PreviewLane& lane : previewLanes(state, 1.0)) {
        TrackPlaybackData data;
        for (const PreviewClip& c : lane.clips) {
            if (c.clip.isMuted) continue;
            const auto f = fragments.find(c.clip.id);
            if (f == fragments.end()) continue;
            // Each fragment plays at its clip's start plus its offset: a fragment 1.5 s into a
            // clip starting at 10 s is scheduled at 11.5 s.
            for (const S::Fragment* fragment : f->second)
                if (isSafeFileName(fragment->audioFileURL))
                    data.fragments.push_back(ScheduledFragment{fragment->audioFileURL,
                                                               c.clip.startTime + fragment->offsetInClip,
                                                               fragment->duration});
        }
        // Tracks with nothing playable get no entry at all, rather than an empty one.
        if (data.fragments.empty()) continue;
        // Stable, so fragments starting together keep their clip and offset order.
        std::stable_sort(data.fragments.begin(), data.fragments.end(),
                         [](const auto& a, const auto& b) { return a.startTime < b.startTime; });
        data.volume = lane.track.volume;
        data.pan = lane.track.pan;
        out.emplace(lane.track.id, std::move(data));
    }
    return out;
}

bool hasPreviewMaterial(const ProjectState& state) {
    return !state.fragments.empty() || !state.midiNotes.empty();
}

std::string formatPreviewTime(double seconds) {
    // The upper bound keeps the cast to long long in range; any rejected value prints as zero.
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= 9.0e15) seconds = 0;
    const double whole = std::floor(seconds);
    const auto total = static_cast<long long>(whole);
    // Tenths are truncated, not rounded: 125.96 gives 125 whole seconds and tenth 9, so "2:05.9".
    const auto tenths = static_cast<int>((seconds - whole) * 10);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld:%02lld.%d", total / 60, total % 60, tenths);
    return buf;
}

std::string previewTrackNumber(const ProjectState::Track& track) {
    // Guards the + 1 against overflow; a track at the largest order reads "?.".
    return (track.order < std::numeric_limits<std::int64_t>::max() ? std::to_string(track.order + 1) : "?") + ".";
}

std::string previewVolumeText(const ProjectState::Track& track) {
    return percentText(track.volume) + "%";
}

} // namespace qv
