#pragma once

// Feeds players from fragment files: a reader opens each file shortly before it plays (so only a
// few are open at once), converts it to the bus's rate in stereo and writes the player's timeline,
// silence included, into the player's ring. Runs on its own thread, or pumped by the caller for
// offline rendering.

#include "audio/engine/AudioGraph.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv {

// A region of a file placed on a player's timeline.
struct StreamSegment {
    std::filesystem::path path;
    std::int64_t runFrame = 0;     // output frame, from the run's start, of the region's first frame
    std::int64_t sourceStart = 0;  // first frame of the region in the file
    std::int64_t sourceFrames = 0; // frames of the file in the region
};

class FragmentStreamer {
public:
    enum class Mode { thread, manual };

    FragmentStreamer(int outputRate, Mode mode);
    ~FragmentStreamer();
    FragmentStreamer(const FragmentStreamer&) = delete;
    FragmentStreamer& operator=(const FragmentStreamer&) = delete;

    int outputRate() const { return outputRate_; }
    Mode mode() const { return mode_; }

    // A new feed playing `segments` up to `endFrame` (output frames from the run's start).
    std::shared_ptr<PlayerFeed> addFeed(std::vector<StreamSegment> segments, std::int64_t endFrame);
    // Stops feeding every feed (their rings keep what they hold).
    void clear();
    // Fills every feed as far as its ring allows; the work of the reader thread, for manual mode.
    void pump();
    // Fills every feed to at least `frames` frames ahead, so a run can start before the reader
    // thread has had its turn.
    void prime(std::int64_t frames);
    // Messages of files that failed while streaming (each then plays as silence), oldest first.
    std::vector<std::string> takeErrors();

private:
    struct Job;
    void fill(Job& job, std::int64_t limit);
    void run();

    const int outputRate_;
    const Mode mode_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::unique_ptr<Job>> jobs_;
    std::vector<std::string> errors_;
    bool quit_ = false;
    std::thread thread_;
};

} // namespace qv
