#pragma once

// 64 logarithmic bands from 20 Hz of a 1024-frame window: Hann window, real FFT, magnitudes as
// twice the discrete transform (the DC and Nyquist terms combined in bin 0), -80..0 dB mapped to 0..1.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace qv {

class SpectrumAnalyzer {
public:
    static constexpr std::size_t kSize = 1024;
    static constexpr std::size_t kBands = 64;

    SpectrumAnalyzer();
    ~SpectrumAnalyzer();
    SpectrumAnalyzer(const SpectrumAnalyzer&) = delete;
    SpectrumAnalyzer& operator=(const SpectrumAnalyzer&) = delete;

    const std::array<float, kSize>& window() const { return window_; }
    // Bands of mono samples (the first kSize are used, fewer are padded with zeros); empty when
    // there is nothing to analyse.
    std::vector<float> bands(std::span<const float> mono, double sampleRate);
    // The normalised value of every bin (0..511) of the last analysis.
    const std::array<float, kSize / 2>& bins() const { return bins_; }

    struct Band {
        double low, high;
        int firstBin, lastBin;
    };
    static Band band(std::size_t index, double sampleRate);

private:
    struct Plan;
    std::unique_ptr<Plan> plan_;
    std::array<float, kSize> window_{};
    std::array<float, kSize / 2> bins_{};
};

} // namespace qv
