#pragma once
// Small helpers shared by the playback service's source files.

#include "audio/AudioPlaybackService.h"

#include "async/JoinedWorker.h"

#include <QFuture>

#include <cmath>

namespace qv {

namespace playbackparts {

inline double finiteOr(double value, double fallback) {
    return std::isfinite(value) ? value : fallback;
}

} // namespace playbackparts

// What a background preparation does off the main thread: opens the device on a first start (a
// device may take long to answer), reads the song's files, then makes the instances its chains
// lack, one after another (making one holds its world's lock for most of the time anyway).
struct AudioPlaybackService::BackgroundWork {
    std::uint64_t request = 0; // the preparation it was made for
    std::vector<std::string> openFailures;
    std::optional<ReadTracks> read; // none when a file could not be opened
    std::exception_ptr readError;
    std::vector<MadeEffect> made;
};

struct AudioPlaybackService::BackgroundPreparation {
    struct Preparation {
        std::filesystem::path songFolder;
        std::unordered_map<Uuid, TrackPlaybackData> tracks;
        std::vector<PluginPlaybackConfig> masterPlugins;
        PreparationDone done;
        std::uint64_t request = 0;
    };
    // The latest background preparation not yet built; a newer one replaces it.
    std::optional<Preparation> waiting;
    std::uint64_t requests = 0;
    QFuture<BackgroundWork> job;
    bool running = false;
    std::uint64_t jobs = 0;
    // A thread joined when this goes, not a pool's: no thread of the service outlives it. Last, so it
    // is joined before the rest goes.
    JoinedWorker worker;
};

} // namespace qv
