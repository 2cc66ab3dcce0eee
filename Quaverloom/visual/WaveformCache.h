#pragma once

#include "async/JoinedWorker.h"
#include "visual/WaveformDataLoader.h"

#include <QFuture>
#include <QPromise>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv {

// The program's memory of clip peaks: one master entry per clip (at most `maxEntries`, the least
// recently used dropped), built once by the loader on the cache's one worker thread and shared by
// everyone asking for the same clip meanwhile. Entries remember the fragments they were built from:
// a request with other fragments, or any request after `invalidate`, loads again, and a load that an
// invalidation overtook is handed to its requesters but never kept. Thread-safe; answers arrive as
// futures (continue them on the main thread with QFuture::then(context, ...)).
class WaveformCache {
public:
    using Fragments = std::vector<ProjectState::Fragment>;
    using LoadFunction =
        std::function<WaveformData(const Uuid&, const Fragments&, const std::filesystem::path&, int)>;

    struct MasterEntry {
        std::vector<Peak> peaks;
        double sampleRate = 0.0;
        double duration = 0.0;
        std::int64_t samplesPerPeak = 0;
        std::uint64_t lastAccessed = 0; // order of building or last return, not wall time
        std::string loadKey;            // the fragments the peaks describe
        WaveformData display;           // the view's reduction, made once with the entry
    };
    using EntryPtr = std::shared_ptr<const MasterEntry>;

    static constexpr std::size_t maxEntries = 100;

    // A cache over `load` (WaveformDataLoader by default).
    explicit WaveformCache(LoadFunction load = {});
    ~WaveformCache();
    WaveformCache(const WaveformCache&) = delete;
    WaveformCache& operator=(const WaveformCache&) = delete;

    // The one cache of the program.
    static WaveformCache& shared();

    QFuture<EntryPtr> masterEntry(const Uuid& clipID, const Fragments& fragments,
                                  const std::filesystem::path& audioFolder);
    // At most 32768 peaks; a cached clip's answer is ready at once.
    QFuture<WaveformData> displayData(const Uuid& clipID, const Fragments& fragments,
                                      const std::filesystem::path& audioFolder);
    // Forgets the clip's peaks; a load of it already running is not kept. Listeners hear of it after.
    void invalidate(const Uuid& clipID);

    // Called with the clip id after each invalidation, on the invalidating thread; a listener that
    // goes away removes itself first (removal waits for a call in progress).
    using InvalidationListener = std::function<void(const Uuid&)>;
    std::uint64_t addInvalidationListener(InvalidationListener listener);
    void removeInvalidationListener(std::uint64_t token);

    bool contains(const Uuid& clipID) const;
    std::size_t size() const;
    // Waits until no load is queued or running (tests, shutdown).
    void waitForLoads();

private:
    // One running load and everyone waiting for it (a future takes one continuation only, so
    // each requester gets a promise of its own). Shared with the task, which answers the waiters
    // even when an invalidation has dropped the record.
    struct Load {
        std::vector<std::shared_ptr<QPromise<EntryPtr>>> waiters; // guarded by the cache's mutex_
    };
    struct InFlight {
        std::string loadKey;
        std::uint64_t generation = 0;
        std::shared_ptr<Load> load;
    };

    static QFuture<EntryPtr> join(Load& load);
    EntryPtr finishLoad(const Uuid& clipID, std::uint64_t generation, WaveformData data, std::string loadKey);
    void evictIfNeeded(); // with mutex_ held

    LoadFunction load_;
    mutable std::mutex mutex_;
    std::unordered_map<Uuid, std::shared_ptr<MasterEntry>> masterCache_;
    std::unordered_map<Uuid, InFlight> inFlightLoads_;
    std::uint64_t clock_ = 0;
    std::uint64_t generation_ = 0;
    std::mutex listenersMutex_; // held while listeners run, never with mutex_
    std::unordered_map<std::uint64_t, InvalidationListener> listeners_;
    std::uint64_t nextListener_ = 0;
    JoinedWorker worker_; // last: it joins its thread before the rest goes
};

} // namespace qv
