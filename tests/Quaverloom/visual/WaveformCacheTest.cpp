/*
 * Checks WaveformCache's load sharing, invalidation, eviction and real-file reduction, mostly
 * through FakeLoader, a loader that counts its calls and can be held partway through a load. Each
 * test builds its own loader and then its cache. The loader's function captures the loader by
 * pointer, so the loader is declared first and outlives the cache. A request returns a handle
 * whose result() gives the loaded data, and revisions tell one load's answer from another's. The
 * last test passes no loader, so the cache reads WAV files written by the fixtures.
 */
#include "WaveformFixtures.h"

#include "TempDir.h"
#include "visual/WaveformCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace qv {
namespace {

using Fragment = ProjectState::Fragment;

// A loader that counts its calls and, when gated, waits until released.
struct FakeLoader {
    // The count is atomic because loads run off the test thread while the test reads it; a gated
    // load blocks while displayData has already returned.
    std::atomic<int> calls{0};
    std::mutex m;
    std::condition_variable cv;
    // Both flags are guarded by m. Tests set gated before building the cache, when no load can be
    // running yet.
    bool gated = false;
    bool started = false;
    std::atomic<float> value{0.5f};

    WaveformCache::LoadFunction function() {
        // The fragments and folder are ignored, so every call gives the same shape: 10 peaks of
        // {-v, v}.
        return [this](const Uuid& clip, const std::vector<Fragment>&, const std::filesystem::path&, int target) {
            ++calls;
            const float v = value; // the audio as it was when the load began
            // Setting started and notifying under m lets waitStarted return. The wait then holds
            // the load until release clears gated under the same mutex, so the wake-up cannot be
            // lost.
            std::unique_lock lock(m);
            started = true;
            cv.notify_all();
            cv.wait(lock, [&] { return !gated; });
            WaveformData d;
            // The id is built from the clip and the target; in the real-file test it reads as the
            // clip id followed by ":32768".
            d.id = waveformDataID(clip, target);
            d.peaks.assign(10, Peak{-v, v});
            d.samplesPerPeak = 4;
            d.duration = 1.0;
            return d;
        };
    }
    void waitStarted() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return started; });
    }
    void release() {
        std::lock_guard lock(m);
        gated = false;
        cv.notify_all();
    }
};

TEST(WaveformCache, ConcurrentRequestsShareOneLoad) {
    FakeLoader loader;
    loader.gated = true;
    WaveformCache cache(loader.function());
    const Uuid clip = Uuid::random();
    auto first = cache.displayData(clip, {}, "/nowhere");
    auto second = cache.displayData(clip, {}, "/nowhere");
    loader.release();
    // Equal revisions show that both handles carry the result of the one load, which the call
    // count confirms.
    EXPECT_EQ(first.result().revision, second.result().revision);
    EXPECT_EQ(second.result().peaks.size(), 10u);
    EXPECT_EQ(loader.calls, 1);
    // A hit is answered at once from the entry's display set, made once.
    auto hit = cache.displayData(clip, {}, "/nowhere");
    EXPECT_TRUE(hit.isFinished());
    EXPECT_EQ(hit.result().revision, first.result().revision);
    EXPECT_EQ(loader.calls, 1);
}

TEST(WaveformCache, OtherFragmentsOrAnInvalidationLoadAgain) {
    FakeLoader loader;
    WaveformCache cache(loader.function());
    const Uuid clip = Uuid::random();
    const Fragment a{Uuid::random(), clip, "a.wav", 0.0, 1.0};
    // Only three loads are counted: this one, the moved fragment, and the one after invalidation.
    // The repeated request with {a} is a hit.
    const auto r1 = cache.displayData(clip, {a}, "/x").result().revision;
    EXPECT_EQ(cache.displayData(clip, {a}, "/x").result().revision, r1);
    Fragment moved = a;
    // Changing only offsetInClip makes the fragment list differ, and the cache treats that as a
    // miss.
    moved.offsetInClip = 0.5;
    const auto r2 = cache.displayData(clip, {moved}, "/x").result().revision;
    EXPECT_NE(r2, r1);
    cache.invalidate(clip);
    EXPECT_FALSE(cache.contains(clip));
    EXPECT_NE(cache.displayData(clip, {moved}, "/x").result().revision, r2);
    EXPECT_EQ(loader.calls, 3);
}

TEST(WaveformCache, InvalidationDuringALoadDiscardsItsResult) {
    FakeLoader loader;
    loader.gated = true;
    WaveformCache cache(loader.function());
    const Uuid clip = Uuid::random();
    auto running = cache.displayData(clip, {}, "/x");
    // Waiting for the start makes the invalidation land while the load is running, not before it
    // begins.
    loader.waitStarted();
    cache.invalidate(clip);
    loader.value = 0.25f; // the audio changed: the next load sees new peaks
    loader.release();
    EXPECT_EQ(running.result().peaks.front().max, 0.5f); // its requester still gets an answer
    // This lets the discarded load finish, so contains is checked after the point where it would
    // have stored its result.
    cache.waitForLoads();
    EXPECT_FALSE(cache.contains(clip));
    const auto fresh = cache.displayData(clip, {}, "/x").result();
    EXPECT_EQ(fresh.peaks.front().max, 0.25f);
    EXPECT_NE(fresh.revision, running.result().revision);
    EXPECT_EQ(loader.calls, 2);
}

TEST(WaveformCache, The101stEntryEvictsTheLeastRecentlyUsed) {
    FakeLoader loader;
    WaveformCache cache(loader.function());
    // There is one clip more than the 100 entries that size() shows the cache holding.
    std::vector<Uuid> clips(101);
    for (auto& c : clips)
        c = Uuid::random();
    for (int i = 0; i < 100; ++i)
        cache.displayData(clips[i], {}, "/x").waitForFinished();
    cache.displayData(clips[0], {}, "/x").waitForFinished(); // a hit makes clip 0 recent again
    EXPECT_EQ(cache.size(), 100u);
    // Clip 0 was refreshed by the hit above, so clip 1 is now the least recently used and is the
    // one evicted.
    cache.displayData(clips[100], {}, "/x").waitForFinished();
    EXPECT_EQ(cache.size(), 100u);
    EXPECT_TRUE(cache.contains(clips[0]));
    EXPECT_FALSE(cache.contains(clips[1]));
    EXPECT_TRUE(cache.contains(clips[2]));
    EXPECT_TRUE(cache.contains(clips[100]));
}

TEST(WaveformCache, DisplayDataFromRealFiles) {
    test::TempDir dir;
    const auto audio = dir / "audio"; // a song's audio folder
    std::filesystem::create_directories(audio);
    const Uuid clip = Uuid::random();
    // With no load function given, the cache reads the fragment files itself.
    WaveformCache cache;
    // 100 mono frames: the same 100 peaks, one sample each.
    std::vector<float> ramp;
    for (int i = 0; i < 100; ++i)
        ramp.push_back(static_cast<float>(i) / 100.0f);
    const auto small = test::writeFragment(audio, "s.wav", 44100, 1, ramp, 0.0, clip);
    const auto d1 = cache.displayData(clip, {small}, audio).result();
    ASSERT_EQ(d1.peaks.size(), 100u);
    // The ramp holds i / 100, so peak 37 is 0.37 as both min and max.
    EXPECT_EQ(d1.peaks[37], (Peak{0.37f, 0.37f}));
    EXPECT_EQ(d1.samplesPerPeak, 1);
    EXPECT_EQ(d1.id, clip.toString() + ":32768");
    // 3 x 32768 - 1 samples: 49152 master peaks of step 2, displayed as 32768 of 3 samples.
    const Uuid longClip = Uuid::random();
    const auto big = test::writeFragment(audio, "b.wav", 44100, 1, std::vector<float>(3 * 32768 - 1, 0.1f), 0.0);
    const auto entry = cache.masterEntry(longClip, {big}, audio).result();
    // There are 98303 samples; 49152 peaks of 2 samples span 98304, one more than the file holds.
    EXPECT_EQ(entry->peaks.size(), 49152u);
    EXPECT_EQ(entry->samplesPerPeak, 2);
    const auto d2 = cache.displayData(longClip, {big}, audio).result();
    EXPECT_EQ(d2.peaks.size(), 32768u);
    EXPECT_EQ(d2.samplesPerPeak, 3);
    // The duration is 98303 / 44100, about 2.229 s.
    EXPECT_DOUBLE_EQ(d2.duration, (3 * 32768 - 1) / 44100.0);
}

} // namespace
} // namespace qv
