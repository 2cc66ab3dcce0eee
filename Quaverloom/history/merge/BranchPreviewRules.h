#pragma once

// What the branch compare draws and plays of another branch's state. One rule picks each track's
// take for both, so the preview plays exactly the clips its timeline shows.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "audio/PlaybackTypes.h"
#include "model/ProjectState.h"

namespace qv {

struct PreviewClip {
    ProjectState::Clip clip;
    double x = 0, y = 0, width = 0, height = 0; // points inside the timeline area; width at least 10
};

struct PreviewLane {
    ProjectState::Track track;
    std::optional<ProjectState::Take> take; // the first of the track's takes by name
    double y = 0;                           // top of the lane
    std::vector<PreviewClip> clips;         // active clips of the take, muted included, by start time
};

constexpr double previewLaneHeight = 70;

// Active tracks by order, then by the upper-case text of their ids; each with its take and clips.
std::vector<PreviewLane> previewLanes(const ProjectState& state, double pixelsPerSecond);
// max(150, 80 n + 30) for n active tracks.
double previewAreaHeight(std::size_t activeTracks);

// The tracks to play: each lane's unmuted clips' fragments (file names that are not one plain file
// name are left out), at the track's volume and pan, without plug-ins; muted tracks included.
std::unordered_map<Uuid, TrackPlaybackData> previewTracks(const ProjectState& state);
// Whether the state holds any audio or MIDI material at all (deleted material included).
bool hasPreviewMaterial(const ProjectState& state);

// "m:ss.t": 0 -> "0:00.0", 65.37 -> "1:05.3", 3725.9 -> "62:05.9". Not finite or negative reads
// "0:00.0".
std::string formatPreviewTime(double seconds);

// The track list's row: "1." for order 0, and the volume cut to a whole percentage ("28%" for 0.29).
std::string previewTrackNumber(const ProjectState::Track& track);
std::string previewVolumeText(const ProjectState::Track& track);

} // namespace qv
