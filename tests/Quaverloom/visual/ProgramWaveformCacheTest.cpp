#include "WaveformFixtures.h"

#include "TempDir.h"
#include "visual/project/ProgramWaveformCache.h"
#include "visual/WaveformCache.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Fault caught: the service the song project calls drops peaks from some cache other than the one
// the timeline reads, so an edited clip keeps showing the audio it had before.
TEST(ProgramWaveformCache, AProjectInvalidationReachesTheCacheTheTimelineReads) {
    test::TempDir dir;
    const auto audio = dir / "audio"; // a song's audio folder
    std::filesystem::create_directories(audio);
    const Uuid clip = Uuid::random();
    const auto fragment = test::writeFragment(audio, "a.wav", 44100, 1, std::vector<float>(100, 0.25f), 0.0, clip);
    auto& cache = WaveformCache::shared();
    EXPECT_EQ(cache.displayData(clip, {fragment}, audio).result().peaks.at(0), (Peak{0.25f, 0.25f}));

    // The same file name now holds other audio, as after an edit that rewrote it.
    test::writeFragment(audio, "a.wav", 44100, 1, std::vector<float>(100, -0.5f), 0.0, clip);
    EXPECT_EQ(cache.displayData(clip, {fragment}, audio).result().peaks.at(0), (Peak{0.25f, 0.25f}))
        << "cached until invalidated";
    WaveformCacheProtocol& installed = programWaveformCache();
    installed.invalidate(clip);
    EXPECT_FALSE(cache.contains(clip));
    EXPECT_EQ(cache.displayData(clip, {fragment}, audio).result().peaks.at(0), (Peak{-0.5f, -0.5f}));
}

} // namespace
} // namespace qv
