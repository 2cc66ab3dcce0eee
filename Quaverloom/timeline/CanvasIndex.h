#pragma once

// Everything a paint or a hit test needs of one song state, built once per state refresh: the
// displayed tracks with their takes, the clips of each selected take in start order, fragments per
// clip and notes per MIDI clip. A paint then costs what is visible, not what the song holds.

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/ProjectState.h"

namespace qv::timeline {

struct CanvasLane {
    ProjectState::Track track;
    std::vector<ProjectState::Take> takes;         // by name, plain string order
    std::optional<ProjectState::Take> selectedTake; // the stored selection, else the first take
    std::vector<ProjectState::Clip> clips;          // active clips of the selected take, by start
    std::vector<ProjectState::Clip> deletedClips;   // deleted clips of the selected take, by start
    std::vector<MIDIClip> midiClips;                // active, by start beat
    std::vector<MIDIClip> deletedMIDIClips;         // by start beat
    std::vector<std::string> effectNames;           // the effect chain, by order
    std::optional<Plugin> instrumentPlugin;
    double longestClip = 0.0;      // seconds (audio) or beats (MIDI), for range queries
};

struct CanvasIndex {
    double tempo = 120.0; // the layout tempo
    std::vector<CanvasLane> lanes;
    std::unordered_map<Uuid, std::vector<ProjectState::Fragment>> fragmentsByClip; // offset order
    std::unordered_map<Uuid, std::vector<MIDINote>> notesByClip;                   // start order

    static CanvasIndex build(const ProjectState& state);

    // Index range [first, last) of the lane's clips that reach into [t0, t1] seconds.
    std::pair<std::size_t, std::size_t> visibleClips(const CanvasLane& lane, double t0, double t1) const;
    // The same for MIDI clips, in seconds of the canvas.
    std::pair<std::size_t, std::size_t> visibleMIDIClips(const CanvasLane& lane, double t0, double t1) const;
    const std::vector<MIDINote>& notes(const Uuid& midiClipID) const;
    const std::vector<ProjectState::Fragment>& fragments(const Uuid& clipID) const;
    std::vector<bool> laneIsMIDI() const;
    int laneOf(const Uuid& trackID) const; // -1 when not displayed
};

} // namespace qv::timeline
