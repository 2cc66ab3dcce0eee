/*
 * Checks the signal-reconstruction routines against slow double-precision reference versions.
 * inverseSTFT is compared with a direct O(N²) inverse DFT with overlap-add and window
 * normalisation, and with a sine rebuilt from its own forward transform. synthesizeSubbands is
 * compared with explicit zero-insertion upsampling and 64-tap convolution. reconstructStereo is
 * then checked as per-channel inverseSTFT followed by synthesizeSubbands for each side, cut to a
 * target length. Shared helpers build seeded random spectra so every run sees the same data.
 */
#include "separation/StemReconstruction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

using namespace qv::separation;

namespace {

constexpr double pi = std::numbers::pi;

// Per-frame spectra: re[t] and im[t] each hold one row of bins for frame t, and the view helpers
// hand these rows to inverseSTFT as spans.
struct Frames {
    std::vector<std::vector<float>> re, im;
    // Each span points into a row owned by this Frames, so the views are only usable while the
    // object lives and its rows are not resized.
    std::vector<std::span<const float>> reViews() const { return {re.begin(), re.end()}; }
    std::vector<std::span<const float>> imViews() const { return {im.begin(), im.end()}; }
};

// Deterministic for a given seed: every frame gets `bins` values in [-1, 1), with the real value
// of each bin drawn just before its imaginary value.
Frames randomFrames(std::size_t count, int bins, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    Frames f;
    for (std::size_t t = 0; t < count; ++t) {
        f.re.emplace_back(bins);
        f.im.emplace_back(bins);
        for (int k = 0; k < bins; ++k) f.re[t][k] = d(rng), f.im[t][k] = d(rng);
    }
    return f;
}

// The symmetric Hann window as single-precision values, which is what the transform is defined with.
double hann(int i, int n) {
    // The n − 1 denominator makes the window symmetric with w[0] = w[n − 1] = 0, which is why the
    // outermost samples of a lone frame cannot be normalised.
    return 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(n - 1));
}

// out is the reference signal and weight the per-sample sum of squared windows, which expectNear
// uses to relax the tolerance where that sum is small.
struct Naive {
    std::vector<double> out, weight;
};

// The definition in double precision: the full conjugate-mirrored spectrum, a plain O(N²) inverse
// DFT, overlap-add and the squared-window normalisation.
// Long inputs: only the first and last `ends` frames are transformed (the rest would take seconds),
// and samples that a skipped frame reaches come out NaN and are not compared.
Naive naiveInverseSTFT(const Frames& f, int n, int hop, bool center, std::size_t ends = 40) {
    if (f.re.empty()) return {};
    // Full overlap-add length before any centring trim, e.g. n = 512, hop = 110, 2 frames gives
    // 512 + 110 = 622 samples.
    const std::size_t frames = f.re.size(), half = n / 2, length = n + (frames - 1) * hop;
    std::vector<double> w(n), out(length, 0.0), wsum(length, 0.0);
    for (int i = 0; i < n; ++i) w[i] = hann(i, n);
    std::vector<std::complex<double>> twiddle(n);
    // Table of e^{2πi·m/n}, so the inner loop looks up (k·i) mod n rather than calling polar for
    // every term.
    for (int m = 0; m < n; ++m) twiddle[m] = std::polar(1.0, 2 * pi * m / n);
    for (std::size_t t = 0; t < frames; ++t) {
        // With 1003 frames and ends = 40, frames 40 to 962 are skipped; earlier frames' sums there
        // are overwritten with NaN, and later frames add onto NaN, so every touched sample stays
        // NaN.
        if (t >= ends && t + ends < frames) {
            for (int i = 0; i < n; ++i) out[t * hop + i] = std::nan("");
            continue;
        }
        std::vector<std::complex<double>> x(n);
        // Bins k and n − k are made complex conjugates so the inverse DFT is real; the imaginary
        // parts of bin 0 and bin n/2 only reach the imaginary part of the sum, which is discarded.
        x[0] = {f.re[t][0], f.im[t][0]};
        for (std::size_t k = 1; k < half; ++k) {
            x[k] = {f.re[t][k], f.im[t][k]};
            x[n - k] = {f.re[t][k], -f.im[t][k]};
        }
        x[half] = {f.re[t][half], f.im[t][half]};
        for (int i = 0; i < n; ++i) {
            std::complex<double> sum = 0;
            for (int k = 0; k < n; ++k) sum += x[k] * twiddle[(static_cast<std::size_t>(k) * i) % n];
            // Inverse DFT scaled by 1/n, multiplied by the synthesis window and overlap-added,
            // while wsum gathers w² for the later normalisation.
            out[t * hop + i] += sum.real() / n * w[i];
            wsum[t * hop + i] += w[i] * w[i];
        }
    }
    // Samples whose window sum is effectively zero, such as the very first and last, are left
    // undivided; their value is already 0 because w is 0 there.
    for (std::size_t i = 0; i < length; ++i)
        if (wsum[i] > 1e-10) out[i] /= wsum[i];
    if (!center) return {out, wsum};
    // Centring drops n/2 samples at each end, leaving (frames − 1)·hop; a single frame leaves
    // nothing, so the result is empty.
    if (length <= 2 * half) return {};
    return {{out.begin() + half, out.end() - half}, {wsum.begin() + half, wsum.end() - half}};
}

// `weight`, when given, loosens the tolerance where the normalisation divides by a tiny window:
// there the float rounding of the transform is amplified by 1/w.
void expectNear(const std::vector<float>& got, const std::vector<double>& want, double tolerance,
                const std::vector<double>& weight = {}) {
    ASSERT_EQ(got.size(), want.size());
    double worst = 0;
    std::size_t compared = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i])) continue;
        ++compared;
        // The error is divided by 1/√weight where weight < 1, e.g. weight 0.01 gives scale 10, so
        // a 1e-4 error counts as 1e-5; the floor at 1e-10 avoids dividing by zero.
        const double scale = weight.empty() || weight[i] >= 1 ? 1.0 : 1.0 / std::sqrt(std::max(weight[i], 1e-10));
        worst = std::max(worst, std::abs(got[i] - want[i]) / scale);
    }
    EXPECT_LT(worst, tolerance);
    // Guards against a comparison that passes because nearly every reference sample was NaN and
    // skipped.
    EXPECT_GE(compared, std::min<std::size_t>(got.size(), 4000));
}

} // namespace

TEST(InverseSTFT, MatchesTheDoublePrecisionDefinition) {
    // Covers an empty input, one frame (whose centred output is empty), two frames, and a long run
    // that exercises the skipped-middle path of the reference.
    for (std::size_t frames : {0u, 1u, 2u, 1003u})
        for (bool center : {true, false}) {
            SCOPED_TRACE(testing::Message() << frames << " frames, center " << center);
            const Frames f = randomFrames(frames, numFreqBins, 7 + static_cast<unsigned>(frames));
            const auto got = inverseSTFT(f.reViews(), f.imViews(), nFFT, hopLength, center);
            const Naive want = naiveInverseSTFT(f, nFFT, hopLength, center);
            expectNear(got, want.out, 2e-5, want.weight);
            if (frames > 0 && center) {
                // Centred output keeps exactly (frames − 1) hops of 110 samples, e.g. 2 frames
                // give 110.
                EXPECT_EQ(got.size(), 110u * (frames - 1));
            }
        }
}

// Only bin 0 set to 1: each frame sample is 1/512, multiplied by w and divided by w², so out[i] =
// 1/(512·w[i]), and exactly 0 at both ends where w is 0.
TEST(InverseSTFT, ConstantBinGivesTheReciprocalWindow) {
    Frames f = randomFrames(1, numFreqBins, 1);
    for (auto& v : f.re[0]) v = 0;
    for (auto& v : f.im[0]) v = 0;
    f.re[0][0] = 1;
    const auto out = inverseSTFT(f.reViews(), f.imViews(), nFFT, hopLength, false);
    ASSERT_EQ(out.size(), 512u);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[511], 0.0f);
    for (int i : {1, 100, 255, 256, 400, 510}) {
        EXPECT_NEAR(out[i] * 512.0 * hann(i, 512), 1.0, 1e-5) << i;
    }
}

TEST(InverseSTFT, RebuildsASineFromItsForwardTransform) {
    constexpr int frames = 80, n = nFFT, hop = hopLength;
    const std::size_t length = (frames - 1) * hop;
    std::vector<double> signal(length + n);
    for (std::size_t i = 0; i < signal.size(); ++i)
        signal[i] = 0.6 * std::sin(2 * pi * 441.0 * static_cast<double>(i) / 11025.0 + 0.3);
    // Forward: frame t starts at t·hop of the signal, so centred output sample i is signal[i + n/2].
    Frames f;
    for (int t = 0; t < frames; ++t) {
        f.re.emplace_back(numFreqBins);
        f.im.emplace_back(numFreqBins);
        for (int k = 0; k < numFreqBins; ++k) {
            std::complex<double> sum = 0;
            for (int i = 0; i < n; ++i) {
                // A double-precision Hann window, while inverseSTFT uses the single-precision one,
                // so the reconstruction can only agree to within the 1e-4 tolerance.
                const double w = 0.5 - 0.5 * std::cos(2 * pi * i / (n - 1));
                sum += w * signal[t * hop + i] * std::polar(1.0, -2 * pi * k * i / n);
            }
            f.re[t][k] = static_cast<float>(sum.real());
            f.im[t][k] = static_cast<float>(sum.imag());
        }
    }
    const auto out = inverseSTFT(f.reViews(), f.imViews(), n, hop, true);
    ASSERT_EQ(out.size(), length);
    double worst = 0;
    // Skips the first and last n samples, where fewer frames overlap, and compares centred sample
    // i with signal[i + n/2].
    for (std::size_t i = n; i + n < length; ++i) worst = std::max(worst, std::abs(out[i] - signal[i + n / 2]));
    EXPECT_LT(worst, 1e-4);
}

TEST(InverseSTFT, WindowIsSymmetricAndPeaksInTheMiddle) {
    // With one frame whose bin 0 is 1, out[i]·512 = 1/w[i]: read the window back from the output.
    Frames f = randomFrames(1, numFreqBins, 2);
    for (auto& v : f.re[0]) v = 0;
    for (auto& v : f.im[0]) v = 0;
    f.re[0][0] = 1;
    const auto out = inverseSTFT(f.reViews(), f.imViews(), nFFT, hopLength, false);
    // 1/(512·out[i]) recovers w[i], so the window must mirror around the middle.
    for (int i = 1; i < 511; ++i) EXPECT_NEAR(1 / (512 * out[i]), 1 / (512 * out[511 - i]), 1e-6) << i;
    // The symmetric 512-point window peaks between samples 255 and 256, so w[255] is just under 1
    // and 1/w[255] just over it.
    EXPECT_LT(out[255] * 512, 1.0001f);
    EXPECT_GT(out[255] * 512, 1.0f);
}

namespace {
// The filter bank as upsampling plus 64-tap filters: each band gets three zeros after every
// sample, is convolved with g_b[4·(15 - t) + j] = H[j][b][t], and the sum is read from sample 60.
std::vector<double> upsampleAndFilter(const std::vector<std::vector<float>>& bands) {
    // n samples per band become 4n after upsampling; the 60 extra sums cover the filter delay that
    // is dropped at the end, leaving 4n outputs.
    const std::size_t n = bands[0].size(), up = 4 * n;
    std::vector<double> sum(up + 60, 0.0);
    for (int b = 0; b < 4; ++b) {
        std::vector<double> g(64);
        for (int j = 0; j < 4; ++j)
            for (int t = 0; t < 16; ++t) g[4 * (15 - t) + j] = subbandSynthesisFilters[j][b][t];
        std::vector<double> x(up, 0.0);
        for (std::size_t k = 0; k < n; ++k) x[4 * k] = bands[b][k];
        // Direct convolution; the i ≤ m test keeps m − i from wrapping below zero, and m − i < up
        // stops reads past the upsampled input.
        for (std::size_t m = 0; m < sum.size(); ++m)
            for (std::size_t i = 0; i < 64 && i <= m; ++i)
                if (m - i < up) sum[m] += g[i] * x[m - i];
    }
    return {sum.begin() + 60, sum.end()};
}
} // namespace

TEST(SynthesizeSubbands, MatchesUpsamplingAndThe64TapFilters) {
    // Lengths from a single sample up to 500, each band filled from a generator seeded by n.
    for (std::size_t n : {1u, 2u, 37u, 500u}) {
        std::mt19937 rng(static_cast<unsigned>(n));
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        std::vector<std::vector<float>> bands(4, std::vector<float>(n));
        for (auto& band : bands)
            for (auto& v : band) v = d(rng);
        const std::vector<std::span<const float>> views(bands.begin(), bands.end());
        expectNear(synthesizeSubbands(views), upsampleAndFilter(bands), 1e-5);
    }
}

TEST(SynthesizeSubbands, UnitSampleInBandZeroGivesTheFirstTaps) {
    const std::vector<float> one{1.0f}, zero{0.0f};
    const std::vector<std::span<const float>> bands{one, zero, zero, zero};
    const auto out = synthesizeSubbands(bands);
    ASSERT_EQ(out.size(), 4u);
    // With a unit sample, the reference sum is g[m], so out[j] = g[60 + j] = H[j][0][0], since
    // 4·(15 − 0) + j = 60 + j.
    for (int j = 0; j < 4; ++j) EXPECT_EQ(out[j], subbandSynthesisFilters[j][0][0]);
    const std::vector<float> empty;
    const std::vector<std::span<const float>> none{empty, empty, empty, empty};
    // Empty bands give an empty output rather than a filter tail.
    EXPECT_TRUE(synthesizeSubbands(none).empty());
}

namespace {
// Eight channels of frames × numFreqBins random values, frame t occupying the row at
// t·numFreqBins; channels listed in `silent` are zeroed.
std::vector<std::vector<float>> channels(int frames, unsigned seed, std::initializer_list<int> silent = {}) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<std::vector<float>> out(8, std::vector<float>(static_cast<std::size_t>(frames) * numFreqBins));
    for (auto& c : out)
        for (auto& v : c) v = d(rng);
    for (int c : silent) std::fill(out[c].begin(), out[c].end(), 0.0f);
    return out;
}
bool allZero(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}
} // namespace

TEST(ReconstructStereo, LengthIsFourHundredFortyPerFrameStepCutToTheTarget) {
    struct Case {
        int frames;
        std::size_t target, expected;
    } cases[] = {{0, 441000, 0}, {1, 441000, 0}, {2, 441000, 440}, {2, 100, 100}, {1003, 441000, 440880}, {1003, 1, 1}};
    for (const auto& c : cases) {
        const auto re = channels(c.frames, 3), im = channels(c.frames, 4);
        const auto out = reconstructStereo(re, im, c.frames, c.target);
        EXPECT_EQ(out.left.size(), c.expected) << c.frames << " frames, target " << c.target;
        EXPECT_EQ(out.right.size(), c.expected);
    }
}

TEST(ReconstructStereo, SidesOnlyHearTheirOwnChannels) {
    const int frames = 12;
    // Channels 4 to 7 silent: only the left side may carry sound, so channels 0 to 3 alone must
    // feed the left.
    auto re = channels(frames, 5, {4, 5, 6, 7}), im = channels(frames, 6, {4, 5, 6, 7});
    auto out = reconstructStereo(re, im, frames, 441000);
    EXPECT_FALSE(allZero(out.left));
    EXPECT_TRUE(allZero(out.right));

    re = channels(frames, 5, {0, 1, 2, 3}), im = channels(frames, 6, {0, 1, 2, 3});
    out = reconstructStereo(re, im, frames, 441000);
    EXPECT_TRUE(allZero(out.left));
    EXPECT_FALSE(allZero(out.right));

    // Each side is its sub-bands through the filter bank, channel by channel, cut to the target
    // wherever the target falls within a step of four samples.
    re = channels(frames, 8), im = channels(frames, 9);
    const auto sideOf = [&](int first) {
        std::vector<std::vector<float>> bands;
        for (int c = first; c < first + 4; ++c) {
            std::vector<std::span<const float>> r, i;
            for (int t = 0; t < frames; ++t) {
                // Row t of channel c sits at offset t·257, matching how channels lays the data
                // out.
                r.push_back(std::span<const float>(re[c]).subspan(t * 257, 257));
                i.push_back(std::span<const float>(im[c]).subspan(t * 257, 257));
            }
            bands.push_back(inverseSTFT(r, i, 512, 110, true));
        }
        const std::vector<std::span<const float>> views(bands.begin(), bands.end());
        return synthesizeSubbands(views);
    };
    const auto left = sideOf(0), right = sideOf(4);
    // Targets beyond, exactly at, and below the natural length, including 1001 and 3, which are
    // not multiples of four.
    for (std::size_t target : {std::size_t{441000}, left.size(), std::size_t{1001}, std::size_t{3}}) {
        out = reconstructStereo(re, im, frames, target);
        const std::size_t n = std::min(target, left.size());
        EXPECT_EQ(out.left, std::vector<float>(left.begin(), left.begin() + n)) << target;
        EXPECT_EQ(out.right, std::vector<float>(right.begin(), right.begin() + n)) << target;
    }
}
