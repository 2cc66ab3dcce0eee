/*
 * Builds a read-only snapshot of a ProjectState for drawing the timeline, and answers range and
 * lookup queries against it. `build` runs in stages: it makes one lane per displayed track and
 * files takes under their track, picks each lane's selected take, routes active and deleted clips
 * of that take into the lane, attaches plugins, and groups fragments and notes by clip. Each of
 * these collections is sorted once in `build`, so the query methods can binary-search or look up
 * by key without sorting again. Queries take a lane from `lanes` and rely on its clip vectors
 * being in start order.
 */
#include "CanvasIndex.h"

#include <algorithm>
#include <cmath>

#include "TimelineGeometry.h"

namespace qv::timeline {

namespace {

// A stable sort keeps equal keys in their map iteration order, so clips with the same start keep
// their relative order from one build of the same state to the next.
template <class T, class Key> void sortBy(std::vector<T>& items, Key key) {
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

// First index whose start is at or after `from`.
template <class T, class Start>
std::size_t lowerBound(const std::vector<T>& items, double from, Start start) {
    // `partition_point` needs `items` already sorted by `start`, which `build` guarantees; it
    // returns `items.size()` when every start is before `from`, and 0 for an empty vector.
    return static_cast<std::size_t>(
        std::partition_point(items.begin(), items.end(), [&](const T& c) { return start(c) < from; }) -
        items.begin());
}

} // namespace

CanvasIndex CanvasIndex::build(const ProjectState& state) {
    CanvasIndex index;
    index.tempo = layoutTempo(state.song ? state.song->tempo : 120.0);
    const auto tracks = displayedTracks(state);
    index.lanes.resize(tracks.size());
    // Keys are track ids and values are indexes into `lanes`; takes, plugins and effects whose
    // track is not displayed miss this map and are dropped.
    std::unordered_map<Uuid, std::size_t> laneOfTrack;
    laneOfTrack.reserve(tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        index.lanes[i].track = tracks[i];
        laneOfTrack.emplace(tracks[i].id, i);
    }
    for (const auto& [id, take] : state.takes)
        if (const auto it = laneOfTrack.find(take.trackID); it != laneOfTrack.end())
            index.lanes[it->second].takes.push_back(take);

    std::unordered_map<Uuid, std::size_t> laneOfTake;
    for (std::size_t i = 0; i < index.lanes.size(); ++i) {
        auto& lane = index.lanes[i];
        // Takes are compared with `std::string`'s `<`, so the order is by character value: "Take
        // 10" sorts before "Take 2".
        sortBy(lane.takes, [](const auto& t) -> const std::string& { return t.name; });
        if (const auto sel = state.selectedTakes.find(lane.track.id); sel != state.selectedTakes.end()) {
            // When a stored selection names a take that is missing from `state.takes`, the lane
            // keeps no selected take and does not fall back to the first one.
            if (const auto take = state.takes.find(sel->second); take != state.takes.end())
                lane.selectedTake = take->second;
        } else if (!lane.takes.empty()) {
            lane.selectedTake = lane.takes.front();
        }
        // Only the selected take of each lane is keyed, so clips of the other takes find no lane
        // below and are left out of the index.
        if (lane.selectedTake) laneOfTake.emplace(lane.selectedTake->id, i);
    }

    for (const auto& [id, clip] : state.clips)
        if (const auto it = laneOfTake.find(clip.takeID); it != laneOfTake.end()) {
            auto& lane = index.lanes[it->second];
            (clip.isActive() ? lane.clips : lane.deletedClips).push_back(clip);
        }
    for (const auto& [id, clip] : state.midiClips)
        if (const auto it = laneOfTake.find(clip.takeID); it != laneOfTake.end()) {
            auto& lane = index.lanes[it->second];
            (clip.isActive() ? lane.midiClips : lane.deletedMIDIClips).push_back(clip);
        }
    for (auto& lane : index.lanes) {
        sortBy(lane.clips, [](const auto& c) { return c.startTime; });
        sortBy(lane.deletedClips, [](const auto& c) { return c.startTime; });
        sortBy(lane.midiClips, [](const auto& c) { return c.startBeat; });
        sortBy(lane.deletedMIDIClips, [](const auto& c) { return c.startBeat; });
        // The margin used by `visibleClips` comes from `longestClip`; non-finite durations are
        // skipped so that margin stays finite. Audio clips count in seconds and MIDI clips in
        // beats.
        for (const auto& c : lane.clips)
            if (std::isfinite(c.duration)) lane.longestClip = std::max(lane.longestClip, c.duration);
        for (const auto& c : lane.midiClips)
            if (std::isfinite(c.durationBeats)) lane.longestClip = std::max(lane.longestClip, c.durationBeats);
    }

    std::vector<const Plugin*> effects;
    for (const auto& [id, plugin] : state.plugins) {
        const auto it = laneOfTrack.find(plugin.trackID);
        if (it == laneOfTrack.end()) continue;
        auto& lane = index.lanes[it->second];
        if (lane.track.instrumentPluginID == plugin.id) lane.instrumentPlugin = plugin;
        // Every plugin on a displayed track with a non-negative order joins the effect list, the
        // lane's instrument included; a negative order keeps a plugin off it.
        if (plugin.order >= 0) effects.push_back(&plugin);
    }
    // Sorting is by order across all lanes together, so each lane's `effectNames` comes out in
    // ascending order.
    std::stable_sort(effects.begin(), effects.end(), [](auto a, auto b) { return a->order < b->order; });
    for (const auto* plugin : effects)
        index.lanes[laneOfTrack[plugin->trackID]].effectNames.push_back(plugin->displayName);

    index.fragmentsByClip.reserve(state.clips.size());
    // Fragments and notes are grouped for every clip in the state, including clips that no lane
    // displays.
    for (const auto& [id, fragment] : state.fragments)
        index.fragmentsByClip[fragment.clipID].push_back(fragment);
    for (auto& [clip, fragments] : index.fragmentsByClip)
        sortBy(fragments, [](const auto& f) { return f.offsetInClip; });
    index.notesByClip.reserve(state.midiClips.size());
    for (const auto& [id, note] : state.midiNotes)
        index.notesByClip[note.clipID].push_back(note);
    for (auto& [clip, notes] : index.notesByClip)
        sortBy(notes, [](const auto& n) { return n.startBeat; });
    return index;
}

std::pair<std::size_t, std::size_t> CanvasIndex::visibleClips(const CanvasLane& lane, double t0, double t1) const {
    const auto start = [](const ProjectState::Clip& c) { return c.startTime; };
    // A clip is at least 10 points wide; a second of margin covers that at any zoom.
    const auto first = lowerBound(lane.clips, t0 - lane.longestClip - 1.0, start);
    // The search starts `longestClip + 1` before `t0`, so every clip that could reach `t0` is
    // kept, along with some that end before it; callers still test each clip's own end. With
    // `longestClip` = 4 and t0 = 10, the search starts at 5, and a clip at 5.5 lasting 4 is
    // returned. A clip starting exactly at `t1` is excluded.
    const auto last = lowerBound(lane.clips, t1, start);
    // When `t1` is below the margin-shifted `t0`, `last` can be less than `first`; the max turns
    // that into an empty range.
    return {first, std::max(first, last)};
}

std::pair<std::size_t, std::size_t> CanvasIndex::visibleMIDIClips(const CanvasLane& lane, double t0,
                                                                  double t1) const {
    // Seconds become beats by dividing by the seconds per beat: at tempo 120 a beat is 0.5 s, so
    // t0 = 3 s gives b0 = 6. The margin below is therefore in beats.
    const double b0 = t0 / (60.0 / tempo), b1 = t1 / (60.0 / tempo);
    const auto start = [](const MIDIClip& c) { return c.startBeat; };
    const auto first = lowerBound(lane.midiClips, b0 - lane.longestClip - 1.0, start);
    const auto last = lowerBound(lane.midiClips, b1, start);
    return {first, std::max(first, last)};
}

const std::vector<MIDINote>& CanvasIndex::notes(const Uuid& midiClipID) const {
    // Unknown ids get a reference to a function-local empty vector, which outlives every caller.
    static const std::vector<MIDINote> none;
    const auto it = notesByClip.find(midiClipID);
    return it == notesByClip.end() ? none : it->second;
}

const std::vector<ProjectState::Fragment>& CanvasIndex::fragments(const Uuid& clipID) const {
    static const std::vector<ProjectState::Fragment> none;
    const auto it = fragmentsByClip.find(clipID);
    return it == fragmentsByClip.end() ? none : it->second;
}

std::vector<bool> CanvasIndex::laneIsMIDI() const {
    std::vector<bool> out;
    for (const auto& lane : lanes)
        out.push_back(lane.track.isMIDI());
    return out;
}

// Linear scan in lane order; it returns the first lane holding the track, or -1.
int CanvasIndex::laneOf(const Uuid& trackID) const {
    for (std::size_t i = 0; i < lanes.size(); ++i)
        if (lanes[i].track.id == trackID) return static_cast<int>(i);
    return -1;
}

} // namespace qv::timeline
