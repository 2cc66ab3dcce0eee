#pragma once

#include "visual/WaveformData.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace qv {

// Turns a clip's fragment files into its peaks. The fragments lie on one mono timeline at the
// clip's rate (the last readable file's, 44100 Hz without one); where they overlap the later one
// wins and stretches no fragment covers are silence. Each fragment is streamed into the peak
// buckets over the stretches where it is the one heard, so memory follows the peaks, not the clip.
// A long clip is read by two threads at once, each half feeding buckets the other never touches.
// Files that are missing, unsafe, unreadable or absurdly long are left out; loading never fails.
// An unsafe file (a name or a link that leaves the song folder) is never opened, and said so.
class WaveformDataLoader {
public:
    struct Limits {
        std::int64_t maxFileFrames = std::int64_t{1} << 32; // longer files are hostile, not music
        std::int64_t chunkFrames = 65536;                   // frames read at once
        // From this many samples to read, a second thread reads the later half of the clip.
        std::int64_t splitSamples = std::int64_t{1} << 20;
    };

    WaveformDataLoader() = default;
    explicit WaveformDataLoader(Limits limits)
        : limits_(limits) {}

    WaveformData load(const Uuid& clipID, const std::vector<ProjectState::Fragment>& fragments,
                      const std::filesystem::path& audioFolder, int targetPeakCount) const;

private:
    Limits limits_;
};

// The fragment's file in the song's `audioFolder` as storage names it; nothing, with storage's
// reason in `refusal` when given, where storage refuses the name or the folder.
std::optional<std::filesystem::path> waveformFragmentFile(const std::filesystem::path& audioFolder,
                                                          const std::string& fileName,
                                                          std::string* refusal = nullptr);

} // namespace qv
