#pragma once
// Small helpers shared by the playback service's source files.

#include "audio/AudioPlaybackService.h"

#include <QFuture>
#include <QThreadPool>

#include <cmath>

namespace qv {

namespace playbackparts {

inline double finiteOr(double value, double fallback) {
    return std::isfinite(value) ? value : fallback;
}

} // namespace playbackparts

// The instances a background preparation lacks are made on a thread of the service's own, one after
// another (making one holds its world's lock for most of the time anyway).
struct AudioPlaybackService::BackgroundEffects {
    struct Preparation {
        std::filesystem::path songFolder;
        std::unordered_map<Uuid, TrackPlaybackData> tracks;
        std::vector<PluginPlaybackConfig> masterPlugins;
        PreparationDone done;
    };
    // The latest background preparation not yet built; a newer one replaces it.
    std::optional<Preparation> waiting;
    QThreadPool pool; // its destruction waits for a job still making instances
    QFuture<std::vector<MadeEffect>> job;
    bool running = false;
    std::uint64_t jobs = 0;

    BackgroundEffects() { pool.setMaxThreadCount(1); }
};

} // namespace qv
