#include "visual/Peaks.h"
#include "visual/WaveformData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>

namespace qv {
namespace {

TEST(Peaks, BucketStepAndCountAtTheBoundaries) {
    struct Case {
        std::int64_t n;
        std::int64_t step;
        std::size_t count;
    };
    const Case cases[] = {{0, 0, 0},         {1, 1, 1},         {32767, 1, 32767}, {32768, 1, 32768},
                          {65535, 1, 65535}, {65536, 2, 32768}, {3 * 32768 - 1, 2, 49152}};
    for (const auto& c : cases) {
        // Sample i holds i, so each peak names the exact first and last sample of its bucket.
        std::vector<float> samples(static_cast<std::size_t>(c.n));
        std::iota(samples.begin(), samples.end(), 0.0f);
        const auto peaks = computePeaks(samples, 32768);
        ASSERT_EQ(peaks.size(), c.count) << c.n;
        if (c.n > 0) {
            EXPECT_EQ(PeakBuckets(c.n, 32768).step(), c.step) << c.n;
        }
        for (std::size_t k = 0; k < peaks.size(); ++k) {
            const auto first = static_cast<float>(static_cast<std::int64_t>(k) * c.step);
            const auto last = static_cast<float>(std::min<std::int64_t>((static_cast<std::int64_t>(k) + 1) * c.step, c.n) - 1);
            ASSERT_EQ(peaks[k], (Peak{first, last})) << "N " << c.n << " peak " << k;
        }
    }
    EXPECT_TRUE(computePeaks(std::vector<float>{1, 2}, 0).empty());
    EXPECT_TRUE(computePeaks(std::vector<float>{1, 2}, -3).empty());
}

std::vector<float> randomSamples(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-1, 1);
    std::vector<float> samples(count);
    for (auto& s : samples)
        s = value(rng);
    return samples;
}

TEST(Peaks, FeedingInPiecesEqualsOnePass) {
    std::vector<float> samples = randomSamples(10007, 7);
    samples[5000] = 0.0f;
    PeakBuckets buckets(static_cast<std::int64_t>(samples.size()), 64);
    // Out of order, across bucket edges, with one stretch given as a constant.
    buckets.add(5001, std::span(samples).subspan(5001));
    buckets.fill(5000, 5001, 0.0f);
    buckets.add(0, std::span(samples).first(5000));
    EXPECT_EQ(buckets.take(), computePeaks(samples, 64));
}

TEST(Peaks, ExtremesOfAnyLengthAndAlignmentPassOverNaN) {
    const std::vector<float> pool = randomSamples(5000, 11);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const std::size_t length : {1u, 15u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 1000u, 4099u})
        for (const std::size_t offset : {0u, 1u, 3u})
            for (const int nanAt : {-1, 0, 1, 9, static_cast<int>(length) / 2, static_cast<int>(length) - 1}) {
                std::vector<float> buffer(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(offset + length));
                const auto samples = std::span(buffer).subspan(offset); // off the allocation's alignment
                if (nanAt >= 0 && static_cast<std::size_t>(nanAt) < length && length > 1)
                    samples[static_cast<std::size_t>(nanAt)] = nan;
                Peak want{2, -2};
                for (const float s : samples)
                    if (!std::isnan(s)) want = {std::min(want.min, s), std::max(want.max, s)};
                const auto peaks = computePeaks(samples, 1); // one bucket over all of them
                ASSERT_EQ(peaks.size(), 1u);
                ASSERT_EQ(peaks[0], want) << "length " << length << " offset " << offset << " NaN at " << nanAt;
            }
}

TEST(Peaks, InfiniteAndAllNaNSamplesGiveFiniteOrderedPeaks) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float big = 1e6f;
    // Two samples per bucket.
    const std::vector<float> samples{0.5f, inf, -inf, -0.25f, nan, nan, -inf, inf, nan, 0.75f, -1e30f, 2.0f};
    const std::vector<Peak> want{{0.5f, big}, {-big, -0.25f}, {0, 0}, {-big, big}, {0.75f, 0.75f}, {-big, 2.0f}};
    EXPECT_EQ(computePeaks(samples, 6), want);
    PeakBuckets buckets(4, 2);
    buckets.fill(0, 2, nan);
    buckets.fill(2, 4, inf);
    EXPECT_EQ(buckets.take(), (std::vector<Peak>{{0, 0}, {big, big}}));
}

TEST(Peaks, DownsampleGivesExactlyTheTargetAndKeepsTheExtremes) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(-1, 1);
    for (const auto& [count, target] : {std::pair{1000, 300}, {49152, 32768}, {65535, 32768}, {7, 6}}) {
        std::vector<Peak> peaks(static_cast<std::size_t>(count));
        for (auto& p : peaks) {
            const float a = value(rng), b = value(rng);
            p = {std::min(a, b), std::max(a, b)};
        }
        const auto out = downsample(peaks, target);
        ASSERT_EQ(out.size(), static_cast<std::size_t>(target));
        const double r = static_cast<double>(count) / target;
        for (int i = 0; i < target; ++i) {
            const auto s = static_cast<std::size_t>(i * r), e = static_cast<std::size_t>((i + 1) * r);
            Peak want{2, -2};
            for (auto k = s; k < e; ++k)
                want = {std::min(want.min, peaks[k].min), std::max(want.max, peaks[k].max)};
            ASSERT_EQ(out[static_cast<std::size_t>(i)], want) << count << " -> " << target << " at " << i;
        }
    }
    const std::vector<Peak> few{{-1, 1}, {-0.5f, 0.25f}};
    EXPECT_EQ(downsample(few, 2), few);
    EXPECT_EQ(downsample(few, 5), few);
    EXPECT_TRUE(downsample(few, 0).empty());
    EXPECT_TRUE(downsample({}, 5).empty());
}

TEST(WaveformData, LoadKeyNamesEveryFragmentInOrder) {
    const Uuid clip = *Uuid::fromString("00000000-0000-0000-0000-0000000000AA");
    const Uuid a = *Uuid::fromString("00000000-0000-0000-0000-000000000001");
    const Uuid b = *Uuid::fromString("00000000-0000-0000-0000-000000000002");
    EXPECT_EQ(waveformLoadKey(clip, {}), "00000000-0000-0000-0000-0000000000AA:");
    EXPECT_EQ(waveformLoadKey(clip, {{a, clip, "a.wav", 0.0, 10.0}, {b, clip, "b.wav", 1.5, 0.1}}),
              "00000000-0000-0000-0000-0000000000AA:00000000-0000-0000-0000-000000000001:0.0:10.0,"
              "00000000-0000-0000-0000-000000000002:1.5:0.1");
    EXPECT_EQ(waveformDataID(clip, 32768), "00000000-0000-0000-0000-0000000000AA:32768");
}

} // namespace
} // namespace qv
