/*
 * Keeps a waveform per timeline clip: request() compares the clip's fragments and folder with the
 * last ones seen and starts a load through the cache, take() stores the answer, and columnData()
 * reduces the peaks to the asked column count and caches that until the count changes. Every load
 * and every invalidation bumps the clip's ticket, and an answer whose ticket no longer matches is
 * dropped. A file watcher and a 200 ms single-shot timer compare fragment file states with those
 * recorded at load and, on a difference, invalidate the clip through the cache, whose listener
 * then clears it. Least recently requested clips are forgotten in batches.
 */
#include "visual/ClipWaveforms.h"

#include "visual/WaveformDataLoader.h"

#include <QFutureWatcher>
#include <QPointer>

#include <algorithm>
#include <random>

namespace qv {

namespace {

// The four-iterator std::equal also compares lengths, so lists of different sizes never match;
// only id, offset, duration and file URL count.
bool sameFragments(const ClipWaveforms::Fragments& a, const ClipWaveforms::Fragments& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.id == y.id && x.offsetInClip == y.offsetInClip && x.duration == y.duration &&
               x.audioFileURL == y.audioFileURL;
    });
}

// Each fragment file's size and modification time ("-" when it cannot be read).
std::string fileStates(const ClipWaveforms::Fragments& fragments, const std::filesystem::path& audioFolder) {
    // For two fragments, one readable and one missing, the result looks like "1024:<ticks>,-," and
    // is compared as a whole string in recheckFiles.
    std::string states;
    for (const auto& fragment : fragments) {
        std::error_code ec;
        const auto path = waveformFragmentFile(audioFolder, fragment.audioFileURL);
        const auto size = path ? std::filesystem::file_size(*path, ec) : 0;
        const auto time = path && !ec ? std::filesystem::last_write_time(*path, ec) : std::filesystem::file_time_type{};
        states += path && !ec ? std::to_string(size) + ":" + std::to_string(time.time_since_epoch().count()) : "-";
        states += ',';
    }
    return states;
}

} // namespace

ClipWaveforms::ClipWaveforms(WaveformCache& cache, std::size_t capacity, QObject* parent)
    : QObject(parent)
    , cache_(cache)
    , capacity_(std::max<std::size_t>(capacity, 1)) {
    // Every watcher signal restarts the timer, so a burst of changes leads to one recheck 200 ms
    // after the last of them.
    recheck_.setSingleShot(true);
    recheck_.setInterval(200);
    connect(&recheck_, &QTimer::timeout, this, &ClipWaveforms::recheckFiles);
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, &recheck_, qOverload<>(&QTimer::start));
    connect(&watcher_, &QFileSystemWatcher::fileChanged, &recheck_, qOverload<>(&QTimer::start));
    // Invalidations may come from any thread; the answer is handled here, on the main thread.
    listener_ = cache_.addInvalidationListener([self = QPointer<ClipWaveforms>(this)](const Uuid& clipID) {
        QMetaObject::invokeMethod(
            self,
            [self, clipID] {
                // The clip may have been evicted between the invalidation and this queued call;
                // nothing is left to clear then.
                const auto it = self->clips_.find(clipID);
                if (it == self->clips_.end()) return;
                Clip& clip = it->second;
                ++clip.ticket; // an answer to an earlier request describes audio that is gone
                clip.isStale = true;
                clip.isLoading = false;
                clip.entry.reset();
                clip.held.reset();
                clip.peakCount = 0;
                clip.columns.peaks.clear();
                clip.columnCount = 0;
                emit self->changed(clipID);
            },
            Qt::QueuedConnection);
    });
}

ClipWaveforms::~ClipWaveforms() {
    cache_.removeInvalidationListener(listener_);
}

ClipWaveforms::Shown ClipWaveforms::request(const Uuid& clipID, const Fragments& fragments,
                                            const std::filesystem::path& audioFolder) {
    // A new id gets a default Clip, whose isStale is true, so the test below always loads it.
    auto [it, inserted] = clips_.try_emplace(clipID);
    Clip& clip = it->second;
    clip.lastUsed = ++clock_;
    // Only a changed fragment list, folder, or an invalidation loads again; repeated draws with
    // the same data cost one comparison.
    if (inserted || clip.isStale || !sameFragments(clip.fragments, fragments) || clip.audioFolder != audioFolder) {
        // New fragments keep the old peaks on show until theirs arrive.
        clip.fragments = fragments;
        clip.audioFolder = audioFolder;
        load(clipID, clip);
    }
    const Shown shown{clip.peakCount > 0, clip.isLoading};
    // The just-inserted clip holds the newest clock value, so eviction never removes it.
    if (inserted) evictIfNeeded();
    return shown;
}

void ClipWaveforms::watch(const Clip& clip) {
    QStringList paths;
    // The folder is watched so that a fragment file appearing there later raises directoryChanged.
    if (!clip.audioFolder.empty() && std::filesystem::is_directory(clip.audioFolder))
        paths << QString::fromStdString(clip.audioFolder.string());
    for (const auto& fragment : clip.fragments)
        if (const auto path = waveformFragmentFile(clip.audioFolder, fragment.audioFileURL); path && std::filesystem::exists(*path))
            paths << QString::fromStdString(path->string());
    const QStringList watched = watcher_.files() + watcher_.directories();
    // Paths already watched are filtered out so each one is added only once.
    paths.removeIf([&](const QString& p) { return watched.contains(p); });
    if (!paths.isEmpty()) watcher_.addPaths(paths);
}

void ClipWaveforms::recheckFiles() {
    std::vector<Uuid> changed;
    for (auto& [id, clip] : clips_)
        if (!clip.isStale && fileStates(clip.fragments, clip.audioFolder) != clip.files) changed.push_back(id);
    for (const auto& id : changed)
        cache_.invalidate(id); // every view of the clip hears of it, this one through its listener
}

void ClipWaveforms::load(const Uuid& clipID, Clip& clip) {
    // The file states are recorded before the load, so a write during the load shows up as a
    // difference at the next recheck.
    clip.files = fileStates(clip.fragments, clip.audioFolder);
    watch(clip);
    clip.isStale = false;
    clip.isLoading = true;
    // Tickets come from one counter for all clips, so every load gets a value no earlier request
    // of this clip can hold.
    const std::uint64_t ticket = clip.ticket = ++tickets_;
    auto future = cache_.masterEntry(clipID, clip.fragments, clip.audioFolder);
    // An answer already at hand is taken at once without emitting changed; the caller sees it in
    // the Shown that request returns.
    if (future.isFinished() && !future.isCanceled() && future.resultCount() > 0) {
        take(clip, future.takeResult());
        return;
    }
    // A watcher, not a continuation with a context: it goes with this object, answer pending or not.
    auto* watcher = new QFutureWatcher<WaveformCache::EntryPtr>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, clipID, ticket] {
        watcher->deleteLater();
        const auto it = clips_.find(clipID);
        // The clip was evicted or a later load or invalidation replaced this request's ticket: the
        // answer is ignored.
        if (it == clips_.end() || it->second.ticket != ticket) return;
        const auto future = watcher->future();
        if (!future.isCanceled() && future.resultCount() > 0) {
            try {
                // QFuture::result rethrows an exception stored in the future, which this catch
                // turns into a failed load.
                take(it->second, future.result());
            } catch (...) {
                it->second.isLoading = false; // the load failed: the placeholder stays
            }
        } else {
            it->second.isLoading = false;
        }
        emit changed(clipID);
    });
    watcher->setFuture(future);
}

void ClipWaveforms::take(Clip& clip, const WaveformCache::EntryPtr& entry) {
    clip.isLoading = false;
    clip.entry = entry;
    // The strong reference keeps the entry alive until the columns are first built; the weak one
    // lets the cache free it afterwards.
    clip.held = entry;
    clip.peakCount = entry ? static_cast<std::uint32_t>(entry->display.peaks.size()) : 0;
    clip.columns.peaks.clear();
    clip.columnCount = 0;
}

const std::vector<Peak>& ClipWaveforms::columns(const Uuid& clipID, std::uint32_t count) {
    static const std::vector<Peak> none;
    const WaveformData* data = columnData(clipID, count);
    return data ? data->peaks : none;
}

const WaveformData* ClipWaveforms::columnData(const Uuid& clipID, std::uint32_t count) {
    const auto it = clips_.find(clipID);
    if (it == clips_.end() || it->second.peakCount == 0) return nullptr;
    Clip& clip = it->second;
    // With 500 peaks, a request for 800 columns gives 500 and one for 0 gives 1.
    count = std::clamp<std::uint32_t>(count, 1, clip.peakCount);
    if (clip.columnCount == count) return &clip.columns;
    // The cache may have let the peaks go: draw the columns at hand and ask for the peaks again.
    const auto entry = clip.entry.lock();
    // Cached columns stay drawable for their count; only a new count needs the peaks, and then a
    // load is started unless one runs.
    if (!entry) {
        if (!clip.isLoading) load(clipID, clip);
        return clip.columns.peaks.empty() ? nullptr : &clip.columns;
    }
    clip.columns.id = entry->display.id;
    clip.columns.peaks = columnPeaks(entry->display.peaks, count);
    // Columns that merge peaks stand for more samples than one.
    clip.columns.samplesPerPeak = count == entry->display.peaks.size() ? entry->display.samplesPerPeak : 0;
    clip.columns.revision = ++revisions_;
    clip.columnCount = count;
    clip.held.reset();
    return &clip.columns;
}

void ClipWaveforms::evictIfNeeded() {
    if (clips_.size() <= capacity_) return;
    // Down to three quarters at once, so a long scroll does not sort at every new clip.
    std::vector<std::pair<std::uint64_t, Uuid>> order;
    order.reserve(clips_.size());
    for (const auto& [id, clip] : clips_)
        order.emplace_back(clip.lastUsed, id);
    // With capacity 1024 and 1025 clips, 1025 − 768 = 257 clips are dropped; capacity 1 drops down
    // to one clip.
    const std::size_t drop = clips_.size() - std::max<std::size_t>(1, capacity_ * 3 / 4);
    // Pairs order by lastUsed first, so the first `drop` elements are the least recently requested
    // clips.
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop), order.end());
    for (std::size_t i = 0; i < drop; ++i)
        clips_.erase(order[i].second);
}

double placeholderBarHeight(std::int64_t index) {
    static const std::vector<double> heights = [] {
        std::mt19937_64 rng(std::random_device{}());
        std::vector<double> h(200);
        for (auto& v : h)
            v = 0.1 + 0.3 * (static_cast<double>(rng() >> 11) / 9007199254740991.0);
        return h;
    }();
    // The double modulo maps negative indices into the table: −3 gives 197.
    return heights[static_cast<std::size_t>(((index % 200) + 200) % 200)];
}

} // namespace qv
