#pragma once

// Turns the separation model's spectral output back into samples. Pure functions, single
// precision, run on the caller's thread.

#include <array>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace qv::separation {

inline constexpr int nFFT = 512;
inline constexpr int hopLength = 110;
inline constexpr int numFreqBins = nFFT / 2 + 1;
inline constexpr int numSubbands = 4;
inline constexpr int synthesisTaps = 16;
inline constexpr int numChannels = 2 * numSubbands; // left sub-bands 0-3, right sub-bands 4-7

// H[j][b][t]: output phase j, sub-band b, tap t. The model's own band split fixes these values.
using SynthesisFilters = std::array<std::array<std::array<float, synthesisTaps>, numSubbands>, numSubbands>;
extern const SynthesisFilters subbandSynthesisFilters;

// One channel's frames: frame t is real[t] + i·imag[t], each holding at least nFFT/2 + 1 bins.
// Overlap-add with a symmetric Hann window, normalised by the summed squared window; `center`
// trims nFFT/2 samples at each end. Returns nFFT + (T-1)·hop samples, or that minus nFFT when centred.
std::vector<float> inverseSTFT(std::span<const std::span<const float>> real,
                               std::span<const std::span<const float>> imag, int nFFT, int hopLength,
                               bool center);

// Four sub-band signals of equal length n at a quarter of the rate into one signal of 4·n samples.
std::vector<float> synthesizeSubbands(std::span<const std::span<const float>> bands);

struct StereoSignal {
    std::vector<float> left;
    std::vector<float> right;
};

// Eight frame-major channels of numFrames·257 values each into (left, right), both
// min(440·(T-1), targetLength) samples long.
StereoSignal reconstructStereo(std::span<const std::vector<float>> realChannels,
                               std::span<const std::vector<float>> imagChannels, int numFrames,
                               std::size_t targetLength);

// The same over frames read in place: the 257 bins of (channel, frame), or an empty span when the
// input lacks them (the result is then empty).
using FrameLookup = std::function<std::span<const float>(int channel, std::size_t frame)>;
StereoSignal reconstructStereo(const FrameLookup& real, const FrameLookup& imag, int numFrames,
                               std::size_t targetLength);

} // namespace qv::separation
