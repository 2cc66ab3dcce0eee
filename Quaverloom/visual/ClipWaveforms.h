#pragma once

#include "visual/WaveformCache.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <filesystem>
#include <unordered_map>
#include <vector>

namespace qv {

// The waveforms a timeline shows, one per clip: peaks asked of the cache once per set of fragments
// (the load runs on the cache's worker), kept as the columns last drawn. An answer counts only while
// its fragments are the clip's current ones and no invalidation came after the request; an
// invalidation drops what the clip shows, so it loads again when next drawn. A fragment file that
// appears or changes after the load invalidates the clip. Main thread.
class ClipWaveforms : public QObject {
    Q_OBJECT
public:
    using Fragments = std::vector<ProjectState::Fragment>;

    // Remembers at most `capacity` clips, the least recently drawn forgotten first.
    explicit ClipWaveforms(WaveformCache& cache = WaveformCache::shared(), std::size_t capacity = 1024,
                           QObject* parent = nullptr);
    ~ClipWaveforms() override;

    struct Shown {
        bool hasPeaks = false;  // else the placeholder
        bool isLoading = false; // a load for the current fragments is running
    };
    // What the clip shows; starts a load when nothing current is known of it.
    Shown request(const Uuid& clipID, const Fragments& fragments, const std::filesystem::path& audioFolder);
    // The clip's peaks in `count` columns (at most one per peak), empty without peaks. Reduced again only
    // when the count changes; valid until the next call on this object.
    const std::vector<Peak>& columns(const Uuid& clipID, std::uint32_t count);
    // The same columns as a renderer takes them: the clip's id, and a revision that is new whenever
    // the columns are. None without peaks. Valid until the next call on this object.
    const WaveformData* columnData(const Uuid& clipID, std::uint32_t count);

    std::size_t size() const { return clips_.size(); }

signals:
    // The clip's waveform arrived or was invalidated: repaint it.
    void changed(const Uuid& clipID);

private:
    struct Clip {
        Fragments fragments;
        std::filesystem::path audioFolder;
        std::uint64_t ticket = 0; // of the request whose answer counts
        bool isLoading = false;
        bool isStale = true;  // load on the next request
        std::weak_ptr<const WaveformCache::MasterEntry> entry;
        WaveformCache::EntryPtr held; // an answer not yet drawn, kept from the cache's eviction
        std::uint32_t peakCount = 0;
        WaveformData columns; // its peaks are the columns
        std::uint32_t columnCount = 0;
        std::uint64_t lastUsed = 0;
        std::string files; // what the fragments' files were at the load: a change loads again
    };
    void load(const Uuid& clipID, Clip& clip);
    void take(Clip& clip, const WaveformCache::EntryPtr& entry);
    void evictIfNeeded();
    // Files appear (a download, a finished recording) or change after a clip was drawn: the clips
    // whose files differ from their load's are invalidated, so they load again.
    void watch(const Clip& clip);
    void recheckFiles();

    WaveformCache& cache_;
    std::size_t capacity_;
    std::unordered_map<Uuid, Clip> clips_;
    std::uint64_t clock_ = 0, tickets_ = 0, revisions_ = 0;
    std::uint64_t listener_ = 0;
    QFileSystemWatcher watcher_;
    QTimer recheck_; // a file being written changes many times: one look after it settles
};

// The height of placeholder bar `index` as a fraction of the space (0.1 ... 0.4), from one table of
// 200 random fractions per process.
double placeholderBarHeight(std::int64_t index);

} // namespace qv
