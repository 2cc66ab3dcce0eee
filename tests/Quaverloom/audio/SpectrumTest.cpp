/*
 * Tests the 64 log-spaced spectrum bands against naiveBands, a direct per-bin sum over the first
 * 1024 frames, within 1e-4 at three sample rates. It also checks band edges and bin ranges from a
 * table, and covers silence, empty input, a full-scale sine and samples past frame 1024. A change
 * to the windowing, scaling or band edges has to be made in naiveBands as well, or the first test
 * fails.
 */
#include "audio/Spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace qv {
namespace {

// The bands computed the slow way: window, the transform as a plain sum, twice its magnitude
// (bin 0 holding DC and Nyquist together), -80..0 dB to 0..1, the largest bin per band.
std::vector<float> naiveBands(const std::vector<float>& x, double rate) {
    const std::size_t N = 1024;
    std::vector<double> windowed(N);
    for (std::size_t n = 0; n < N; ++n)
        windowed[n] = (n < x.size() ? x[n] : 0.0) * 0.8165 * (1.0 - std::cos(2.0 * std::numbers::pi * n / N));
    std::vector<double> bins(N / 2);
    // k runs to N/2 inclusive, but bins has only 512 slots: the Nyquist bin shares slot 0 with DC.
    for (std::size_t k = 0; k <= N / 2; ++k) {
        double re = 0, im = 0;
        for (std::size_t n = 0; n < N; ++n) {
            re += windowed[n] * std::cos(2.0 * std::numbers::pi * k * n / N);
            im -= windowed[n] * std::sin(2.0 * std::numbers::pi * k * n / N);
        }
        // Nyquist comes last, after slot 0 already holds 2*re for DC, so hypot combines the two.
        // DC has no imaginary part to keep.
        if (k == N / 2) bins[0] = std::hypot(bins[0], 2 * re);
        else if (k == 0) bins[0] = 2 * re;
        else bins[k] = 2 * std::hypot(re, im);
    }
    std::vector<float> bands(64);
    for (std::size_t b = 0; b < 64; ++b) {
        // Bands stop at Nyquist below a 40 kHz rate: at 32000 Hz they end at 16000, not 20000.
        const double upper = std::min(20000.0, rate / 2);
        const double span = std::log2(upper) - std::log2(20.0);
        // At 44100 Hz, span = log2(1000) ≈ 9.966, so band 0 spans 20 to 20·2^(9.966/64) ≈ 22.3 Hz.
        const double low = std::pow(2.0, std::log2(20.0) + span * b / 64), high = std::pow(2.0, std::log2(20.0) + span * (b + 1) / 64);
        // The bin width is rate/N, 43.07 Hz at 44100. Band 36 (973.9 to 1084.9 Hz) gives bins 22
        // to 25.
        const int first = std::max(0, static_cast<int>(low / (rate / N)));
        // At 32000 Hz, band 63's top of 16000/31.25 = 512 is clamped to 511.
        const int last = std::min(511, static_cast<int>(high / (rate / N)));
        double best = 0;
        for (int k = first; k <= last; ++k) {
            const double m = std::fabs(bins[static_cast<std::size_t>(k)]) / 512.0;
            // -80 dB maps to 0 and 0 dB to 1. For example, m = 0.01 is -40 dB, giving 0.5.
            const double v = m > 0 ? std::clamp((20 * std::log10(m) + 80) / 80, 0.0, 1.0) : 0.0;
            best = std::max(best, v);
        }
        bands[b] = static_cast<float>(best);
    }
    return bands;
}

TEST(Spectrum, MatchesTheSlowComputation) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    SpectrumAnalyzer analyzer;
    for (double rate : {44100.0, 48000.0, 32000.0}) {
        std::vector<float> x(1024);
        for (std::size_t n = 0; n < x.size(); ++n)
            x[n] = dist(rng) * 0.1f + 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 3000 * n / rate)) + 0.05f;
        const auto fast = analyzer.bands(x, rate);
        const auto slow = naiveBands(x, rate);
        ASSERT_EQ(fast.size(), 64u);
        for (std::size_t b = 0; b < 64; ++b) EXPECT_NEAR(fast[b], slow[b], 1e-4) << rate << " band " << b;
    }
}

TEST(Spectrum, BandTable) {
    struct Row {
        double rate;
        std::size_t band;
        double low, high;
        int first, last;
    };
    for (const Row& r : {Row{44100, 0, 20.0, 22.3, 0, 0}, Row{44100, 7, 42.6, 47.4, 0, 1}, Row{44100, 36, 973.9, 1084.9, 22, 25},
                         Row{44100, 63, 17953.7, 20000, 416, 464}, Row{48000, 36, 973.9, 1084.9, 20, 23},
                         Row{48000, 63, 17953.7, 20000, 383, 426}, Row{32000, 7, 41.5, 46.1, 1, 1},
                         Row{32000, 36, 859.0, 953.6, 27, 30}, Row{32000, 63, 14413.2, 16000, 461, 511}}) {
        const auto b = SpectrumAnalyzer::band(r.band, r.rate);
        EXPECT_NEAR(b.low, r.low, 0.06) << r.rate << " " << r.band;
        EXPECT_NEAR(b.high, r.high, 0.06) << r.rate << " " << r.band;
        EXPECT_EQ(b.firstBin, r.first) << r.rate << " " << r.band;
        EXPECT_EQ(b.lastBin, r.last) << r.rate << " " << r.band;
    }
}

TEST(Spectrum, EdgeSignals) {
    SpectrumAnalyzer analyzer;
    EXPECT_EQ(analyzer.bands(std::vector<float>(1024, 0.0f), 48000), std::vector<float>(64, 0.0f));
    EXPECT_TRUE(analyzer.bands({}, 48000).empty());
    // A full-scale sine in the middle of the spectrum drives its band to 1.
    std::vector<float> sine(4096);
    // 1031.25 Hz is exactly bin 22 at 48000 Hz (22 × 46.875), inside band 36's bins 20 to 23.
    for (std::size_t n = 0; n < sine.size(); ++n) sine[n] = static_cast<float>(std::sin(2 * std::numbers::pi * 1031.25 * n / 48000));
    const auto bands = analyzer.bands(sine, 48000);
    EXPECT_EQ(bands[36], 1.0f);
    EXPECT_LT(bands[63], 0.3f);
    // Only the first 1024 frames count: what follows changes nothing.
    std::vector<float> longer = sine;
    // Only frames from 1024 onward change, so equal bands prove they are ignored.
    for (std::size_t n = 1024; n < longer.size(); ++n) longer[n] = 0.9f;
    EXPECT_EQ(analyzer.bands(longer, 48000), bands);
}

} // namespace
} // namespace qv
