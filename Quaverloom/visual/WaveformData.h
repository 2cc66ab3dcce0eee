#pragma once

#include "model/ProjectState.h"
#include "model/Uuid.h"
#include "visual/Peaks.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

// The peaks of one clip on their way to a view.
struct WaveformData {
    std::string id; // clip UUID text, ":", the target peak count
    std::vector<Peak> peaks;
    std::int64_t samplesPerPeak = 0;
    double sampleRate = 44100.0;
    double duration = 0.0;
    // Which build of the clip's peaks these are: every load yields a new revision, so a renderer
    // that keys its upload on (id, revision) never keeps peaks of audio that has since changed.
    std::uint64_t revision = 0;

    friend bool operator==(const WaveformData& a, const WaveformData& b) { return a.id == b.id; }
};

// "<clip UUID>:<target>".
std::string waveformDataID(const Uuid& clipID, int target);

// What a clip's peaks depend on: the clip id, then per fragment in the given order its id, offset
// and duration ("<clip>:<id>:<offset>:<duration>,<id>:..."), numbers in their shortest round-trip
// form with at least one digit after the point.
std::string waveformLoadKey(const Uuid& clipID, const std::vector<ProjectState::Fragment>& fragments);

} // namespace qv
