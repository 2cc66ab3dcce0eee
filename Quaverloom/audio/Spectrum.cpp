/*
 * Turns up to 1024 mono samples into 64 levels from 0 to 1. The constructor fills the window and
 * builds one FFTW plan over buffers the Plan owns. bands() fills that buffer, runs the plan, keeps
 * each bin's value in bins_, and gives each band the loudest bin in band()'s range. bands() reuses
 * the buffers without taking the mutex, so calls on one analyzer must not overlap.
 */
#include "audio/Spectrum.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>
#include <numbers>

namespace qv {

namespace {
// FFTW's planner is not thread-safe.
std::mutex plannerMutex;
} // namespace

struct SpectrumAnalyzer::Plan {
    float* in = nullptr;
    fftwf_complex* out = nullptr;
    fftwf_plan plan = nullptr;
    ~Plan() {
        std::lock_guard lock(plannerMutex);
        if (plan) fftwf_destroy_plan(plan);
        fftwf_free(in);
        fftwf_free(out);
    }
};

SpectrumAnalyzer::SpectrumAnalyzer()
    : plan_(std::make_unique<Plan>()) {
    for (std::size_t n = 0; n < kSize; ++n)
        window_[n] = static_cast<float>(0.8165 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / kSize)));
    std::lock_guard lock(plannerMutex);
    plan_->in = fftwf_alloc_real(kSize);
    plan_->out = fftwf_alloc_complex(kSize / 2 + 1);
    // When either allocation fails the plan stays null, and bands() then returns an empty vector
    // instead of running.
    if (plan_->in && plan_->out)
        plan_->plan = fftwf_plan_dft_r2c_1d(static_cast<int>(kSize), plan_->in, plan_->out, FFTW_ESTIMATE);
}

SpectrumAnalyzer::~SpectrumAnalyzer() = default;

SpectrumAnalyzer::Band SpectrumAnalyzer::band(std::size_t k, double r) {
    const double log20 = std::log2(20.0);
    const double upper = std::min(20000.0, r / 2.0);
    const double span = std::log2(upper) - log20;
    const double width = r / static_cast<double>(kSize);
    Band b;
    // For 48000 Hz, upper is 20000, span is log2(1000) and bins are 46.875 Hz wide. Band 0 runs
    // from 20 to about 22.3 Hz, all inside bin 0, and band 63 ends at bin 426.
    b.low = std::pow(2.0, log20 + span * static_cast<double>(k) / kBands);
    b.high = std::pow(2.0, log20 + span * static_cast<double>(k + 1) / kBands);
    b.firstBin = std::max(0, static_cast<int>(b.low / width));
    b.lastBin = std::min(static_cast<int>(kSize / 2) - 1, static_cast<int>(b.high / width));
    return b;
}

std::vector<float> SpectrumAnalyzer::bands(std::span<const float> mono, double sampleRate) {
    // The negated comparison also rejects a NaN rate. At 40 Hz or more the upper edge is at least
    // 20 Hz, so span is never negative.
    if (!plan_->plan || mono.empty() || !(sampleRate >= 40.0)) return {};
    for (std::size_t i = 0; i < kSize; ++i) plan_->in[i] = (i < mono.size() ? mono[i] : 0.0f) * window_[i];
    fftwf_execute(plan_->plan);
    const auto* X = plan_->out;
    // Bin 0 carries DC and Nyquist together, every value twice the transform (the packed form).
    const double dc = 2.0 * X[0][0], nyquist = 2.0 * X[kSize / 2][0];
    for (std::size_t k = 0; k < kSize / 2; ++k) {
        const double magnitude = k == 0 ? std::hypot(dc, nyquist) : 2.0 * std::hypot(X[k][0], X[k][1]);
        const double m = magnitude / 512.0;
        // A magnitude of 512 gives m of 1 and v of 1 (0 dB). An m of 0.0001 gives -80 dB and v of
        // 0, and quieter bins clamp to 0.
        double v = m > 0 ? (20.0 * std::log10(m) + 80.0) / 80.0 : 0.0;
        if (std::isnan(v)) v = 0.0;
        bins_[k] = static_cast<float>(std::clamp(v, 0.0, 1.0));
    }
    std::vector<float> result(kBands, 0.0f);
    for (std::size_t b = 0; b < kBands; ++b) {
        const Band edges = band(b, sampleRate);
        float best = 0.0f;
        for (int bin = edges.firstBin; bin <= edges.lastBin; ++bin) best = std::max(best, bins_[static_cast<std::size_t>(bin)]);
        result[b] = best;
    }
    return result;
}

} // namespace qv
