/*
 * Runs clip-peak loads on one worker thread and hands out the results as futures. masterEntry
 * answers from masterCache_ when the stored loadKey matches, joins a running load with the same
 * key, or otherwise starts a load under a fresh generation. finishLoad keeps a result only if that
 * generation is still the one recorded in inFlightLoads_, so a load overtaken by invalidate or by
 * a newer request still answers its waiters but is never cached. mutex_ guards both maps, the
 * clock, the generation counter and every waiter list; listeners run under listenersMutex_ alone.
 */
#include "visual/WaveformCache.h"

#include <algorithm>

namespace qv {

WaveformCache::WaveformCache(LoadFunction load)
    : load_(std::move(load)) {
    // An empty LoadFunction falls back to a WaveformDataLoader held by value inside the lambda.
    if (!load_) {
        load_ = [loader = WaveformDataLoader()](const Uuid& clipID, const Fragments& fragments,
                                                const std::filesystem::path& folder, int target) {
            return loader.load(clipID, fragments, folder, target);
        };
    }
    // One clip's files are read at a time, whoever asks: the worker is one thread.
}

WaveformCache::~WaveformCache() {
    // Queued tasks capture this, so destruction waits until they have all finished.
    worker_.waitForDone();
}

WaveformCache& WaveformCache::shared() {
    // A function-local static: it is built on the first call, and that initialisation is
    // thread-safe.
    static WaveformCache cache;
    return cache;
}

// Each requester gets a promise of its own, already started. Callers hold mutex_, or the Load is
// not yet shared.
QFuture<WaveformCache::EntryPtr> WaveformCache::join(Load& load) {
    auto promise = std::make_shared<QPromise<EntryPtr>>();
    promise->start();
    load.waiters.push_back(promise);
    return promise->future();
}

QFuture<WaveformCache::EntryPtr> WaveformCache::masterEntry(const Uuid& clipID, const Fragments& fragments,
                                                            const std::filesystem::path& audioFolder) {
    std::string key = waveformLoadKey(clipID, fragments);
    std::lock_guard lock(mutex_);
    // A hit moves the entry to the newest access time for eviction; a key mismatch falls through
    // to a new load.
    if (const auto hit = masterCache_.find(clipID); hit != masterCache_.end() && hit->second->loadKey == key) {
        hit->second->lastAccessed = ++clock_;
        return QtFuture::makeReadyFuture<EntryPtr>(EntryPtr(hit->second));
    }
    if (const auto running = inFlightLoads_.find(clipID);
        running != inFlightLoads_.end() && running->second.loadKey == key)
        return join(*running->second.load);
    // Nothing for these fragments: a load for older ones, if any, is superseded and won't be kept.
    const std::uint64_t generation = ++generation_;
    auto load = std::make_shared<Load>();
    auto future = join(*load);
    // Queuing the task before the record is stored is fine: every lookup the task makes takes
    // mutex_, which this call holds until inFlightLoads_ has been updated.
    worker_.start([this, clipID, fragments, audioFolder, generation, key, load] {
        std::vector<std::shared_ptr<QPromise<EntryPtr>>> waiters;
        try {
            // load_ runs without the lock; finishLoad takes the lock only to publish the result.
            auto entry = finishLoad(clipID, generation, load_(clipID, fragments, audioFolder, waveformTargetPeakCount), key);
            {
                std::lock_guard lock(mutex_);
                // Once the record is gone, no new requester can join this Load, so the list taken
                // here is final. The promises are completed outside the lock, so continuations
                // never run while mutex_ is held.
                waiters = std::move(load->waiters);
            }
            for (auto& w : waiters) {
                w->addResult(entry);
                w->finish();
            }
        } catch (...) {
            {
                std::lock_guard lock(mutex_);
                // The record is removed only if it is still this load's, so a newer load of the
                // same clip stays in flight.
                if (const auto it = inFlightLoads_.find(clipID); it != inFlightLoads_.end() && it->second.generation == generation)
                    inFlightLoads_.erase(it);
                waiters = std::move(load->waiters);
            }
            for (auto& w : waiters) {
                w->setException(std::current_exception());
                w->finish();
            }
        }
    });
    // This overwrites any record for older fragments; that task then finds a different generation
    // and keeps nothing.
    inFlightLoads_[clipID] = InFlight{std::move(key), generation, std::move(load)};
    return future;
}

QFuture<WaveformData> WaveformCache::displayData(const Uuid& clipID, const Fragments& fragments,
                                                 const std::filesystem::path& audioFolder) {
    auto entry = masterEntry(clipID, fragments, audioFolder);
    // A cache hit yields a ready future, so the display copy is returned at once instead of
    // through a continuation.
    if (entry.isFinished() && !entry.isCanceled() && entry.resultCount() > 0)
        return QtFuture::makeReadyFuture(WaveformData(entry.takeResult()->display));
    return entry.then([](const EntryPtr& e) { return e->display; });
}

WaveformCache::EntryPtr WaveformCache::finishLoad(const Uuid& clipID, std::uint64_t generation, WaveformData data,
                                                  std::string loadKey) {
    auto entry = std::make_shared<MasterEntry>();
    entry->display.id = waveformDataID(clipID, waveformTargetPeakCount);
    entry->display.peaks = downsample(data.peaks, waveformTargetPeakCount);
    // Total samples divided by the target. Example: 100,000 peaks at 512 samples each, with a
    // target of 32,768, gives 51,200,000 / 32,768 = 1562 (truncated); the max keeps this at 1 or
    // more.
    entry->display.samplesPerPeak =
        data.peaks.empty()
            ? 0
            : std::max<std::int64_t>(1, static_cast<std::int64_t>(data.peaks.size()) * data.samplesPerPeak /
                                            waveformTargetPeakCount);
    entry->display.sampleRate = data.sampleRate;
    entry->display.duration = data.duration;
    // Each load has its own generation, so the revision differs on every load.
    entry->display.revision = generation;
    entry->peaks = std::move(data.peaks);
    entry->sampleRate = data.sampleRate;
    entry->duration = data.duration;
    entry->samplesPerPeak = data.samplesPerPeak;
    entry->loadKey = std::move(loadKey);

    std::lock_guard lock(mutex_);
    entry->lastAccessed = ++clock_;
    const auto running = inFlightLoads_.find(clipID);
    // A load that was superseded or invalidated meanwhile finds no matching record; its entry goes
    // to the waiters only.
    if (running != inFlightLoads_.end() && running->second.generation == generation) {
        inFlightLoads_.erase(running);
        masterCache_[clipID] = entry;
        evictIfNeeded();
    }
    return entry;
}

void WaveformCache::invalidate(const Uuid& clipID) {
    {
        std::lock_guard lock(mutex_);
        // Removing the in-flight record is what keeps a running load from being cached later.
        masterCache_.erase(clipID);
        inFlightLoads_.erase(clipID);
    }
    // Listeners run after mutex_ is released, so the two locks are never held together.
    std::lock_guard lock(listenersMutex_);
    for (const auto& [token, listener] : listeners_)
        listener(clipID);
}

std::uint64_t WaveformCache::addInvalidationListener(InvalidationListener listener) {
    std::lock_guard lock(listenersMutex_);
    // Tokens start at 1 and are never reused.
    listeners_.emplace(++nextListener_, std::move(listener));
    return nextListener_;
}

void WaveformCache::removeInvalidationListener(std::uint64_t token) {
    std::lock_guard lock(listenersMutex_);
    listeners_.erase(token);
}

void WaveformCache::evictIfNeeded() {
    if (masterCache_.size() <= maxEntries) return;
    std::vector<std::pair<std::uint64_t, Uuid>> order;
    order.reserve(masterCache_.size());
    for (const auto& [id, entry] : masterCache_)
        order.emplace_back(entry->lastAccessed, id);
    // For example, 101 entries against 100 allowed drop 1: the pair with the smallest
    // lastAccessed.
    const std::size_t drop = masterCache_.size() - maxEntries;
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop), order.end());
    for (std::size_t i = 0; i < drop; ++i)
        masterCache_.erase(order[i].second);
}

bool WaveformCache::contains(const Uuid& clipID) const {
    std::lock_guard lock(mutex_);
    // This counts only finished entries, whatever their fragments; loads still running are not
    // included.
    return masterCache_.contains(clipID);
}

std::size_t WaveformCache::size() const {
    std::lock_guard lock(mutex_);
    return masterCache_.size();
}

void WaveformCache::waitForLoads() {
    worker_.waitForDone();
}

} // namespace qv
