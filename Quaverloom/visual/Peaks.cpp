#include "visual/Peaks.h"

#include <algorithm>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#include <limits>
#include <utility>

namespace qv {

namespace {

// The lowest and highest of `n` values and a running pair (never NaN). Vector lanes where the CPU
// has them: the extremes of a set don't depend on the order they are met in. A NaN is passed over
// everywhere: the vector min and max keep their second operand, the running pair, as the scalar
// tests do; so the lanes start from the pair, never from a value that may be NaN.
std::pair<float, float> scalarExtremes(const float* v, std::size_t n, float lo, float hi) {
    for (std::size_t k = 0; k < n; ++k) {
        lo = v[k] < lo ? v[k] : lo;
        hi = v[k] > hi ? v[k] : hi;
    }
    return {lo, hi};
}

// Folds the lanes into the pair in lane order, then the rest of the values.
std::pair<float, float> finish(const float* lanesLo, const float* lanesHi, int lanes, const float* rest,
                               std::size_t n, float lo, float hi) {
    for (int j = 0; j < lanes; ++j) {
        lo = lanesLo[j] < lo ? lanesLo[j] : lo;
        hi = lanesHi[j] > hi ? lanesHi[j] : hi;
    }
    return scalarExtremes(rest, n, lo, hi);
}

#if defined(__x86_64__) || defined(__i386__)
// Four independent chains each way, so the lanes are not held up by one min's latency.
__attribute__((target("avx2"))) std::pair<float, float> avx2Extremes(const float* v, std::size_t n, float lo,
                                                                     float hi) {
    __m256 l[4], h[4];
    for (int j = 0; j < 4; ++j) {
        l[j] = _mm256_set1_ps(lo);
        h[j] = _mm256_set1_ps(hi);
    }
    std::size_t k = 0;
    for (; k + 32 <= n; k += 32)
        for (int j = 0; j < 4; ++j) {
            const __m256 a = _mm256_loadu_ps(v + k + 8 * j);
            l[j] = _mm256_min_ps(a, l[j]);
            h[j] = _mm256_max_ps(a, h[j]);
        }
    alignas(32) float lanes[2][32];
    for (int j = 0; j < 4; ++j) {
        _mm256_store_ps(lanes[0] + 8 * j, l[j]);
        _mm256_store_ps(lanes[1] + 8 * j, h[j]);
    }
    return finish(lanes[0], lanes[1], 32, v + k, n - k, lo, hi);
}

std::pair<float, float> sseExtremes(const float* v, std::size_t n, float lo, float hi) {
    __m128 l[4], h[4];
    for (int j = 0; j < 4; ++j) {
        l[j] = _mm_set1_ps(lo);
        h[j] = _mm_set1_ps(hi);
    }
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16)
        for (int j = 0; j < 4; ++j) {
            const __m128 a = _mm_loadu_ps(v + k + 4 * j);
            l[j] = _mm_min_ps(a, l[j]);
            h[j] = _mm_max_ps(a, h[j]);
        }
    alignas(16) float lanes[2][16];
    for (int j = 0; j < 4; ++j) {
        _mm_store_ps(lanes[0] + 4 * j, l[j]);
        _mm_store_ps(lanes[1] + 4 * j, h[j]);
    }
    return finish(lanes[0], lanes[1], 16, v + k, n - k, lo, hi);
}

const bool hasAvx2 = __builtin_cpu_supports("avx2");
#endif

std::pair<float, float> extremes(const float* v, std::size_t n, float lo, float hi) {
#if defined(__x86_64__) || defined(__i386__)
    if (n >= 64 && hasAvx2) return avx2Extremes(v, n, lo, hi);
    if (n >= 32) return sseExtremes(v, n, lo, hi);
#endif
    return scalarExtremes(v, n, lo, hi);
}

} // namespace

PeakBuckets::PeakBuckets(std::int64_t sampleCount, int target) {
    if (sampleCount <= 0 || target <= 0) return;
    samples_ = sampleCount;
    step_ = sampleCount >= target ? sampleCount / target : 1;
    const auto count = static_cast<std::size_t>((sampleCount + step_ - 1) / step_);
    lo_.assign(count, std::numeric_limits<float>::infinity());
    hi_.assign(count, -std::numeric_limits<float>::infinity());
}

void PeakBuckets::add(std::int64_t position, std::span<const float> values) {
    std::int64_t at = position;
    std::size_t i = 0;
    while (i < values.size()) {
        const auto bucket = static_cast<std::size_t>(at / step_);
        const std::int64_t bucketEnd = std::min<std::int64_t>((static_cast<std::int64_t>(bucket) + 1) * step_, samples_);
        const std::size_t n = std::min<std::size_t>(values.size() - i, static_cast<std::size_t>(bucketEnd - at));
        const auto [lo, hi] = extremes(values.data() + i, n, lo_[bucket], hi_[bucket]);
        lo_[bucket] = lo;
        hi_[bucket] = hi;
        i += n;
        at += static_cast<std::int64_t>(n);
    }
}

void PeakBuckets::fill(std::int64_t begin, std::int64_t end, float value) {
    if (begin >= end) return;
    for (auto b = static_cast<std::size_t>(begin / step_), last = static_cast<std::size_t>((end - 1) / step_); b <= last;
         ++b) {
        lo_[b] = std::min(lo_[b], value);
        hi_[b] = std::max(hi_[b], value);
    }
}

std::vector<Peak> PeakBuckets::take() {
    std::vector<Peak> peaks(lo_.size());
    // A broken file's infinite samples would make infinite peaks, and a bucket of nothing but NaN is
    // still inverted from its start (+inf, -inf). Peaks stay in order and within 120 dB over full
    // scale: far past anything drawn, and small enough that the view's arithmetic stays finite.
    constexpr float limit = 1e6f;
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        const float lo = std::clamp(lo_[i], -limit, limit), hi = std::clamp(hi_[i], -limit, limit);
        peaks[i] = lo <= hi ? Peak{lo, hi} : Peak{};
    }
    lo_.clear();
    hi_.clear();
    return peaks;
}

std::vector<Peak> computePeaks(std::span<const float> samples, int target) {
    PeakBuckets buckets(static_cast<std::int64_t>(samples.size()), target);
    if (buckets.bucketCount() == 0) return {};
    buckets.add(0, samples);
    return buckets.take();
}

std::vector<Peak> downsample(std::span<const Peak> peaks, int target) {
    if (peaks.empty() || target <= 0) return {};
    const std::size_t count = peaks.size();
    if (count <= static_cast<std::size_t>(target)) return {peaks.begin(), peaks.end()};
    const double ratio = static_cast<double>(count) / target;
    std::vector<Peak> out;
    out.reserve(static_cast<std::size_t>(target));
    for (int i = 0; i < target; ++i) {
        const auto s = static_cast<std::size_t>(i * ratio);
        const auto e = std::min(count, static_cast<std::size_t>((i + 1) * ratio));
        if (e <= s) continue;
        Peak p = peaks[s];
        for (std::size_t k = s + 1; k < e; ++k) {
            p.min = std::min(p.min, peaks[k].min);
            p.max = std::max(p.max, peaks[k].max);
        }
        out.push_back(p);
    }
    return out;
}

std::vector<Peak> columnPeaks(std::span<const Peak> peaks, std::uint32_t columns) {
    if (peaks.empty() || columns == 0) return {};
    std::vector<Peak> out(columns);
    const std::uint64_t count = peaks.size();
    for (std::uint64_t c = 0; c < columns; ++c) {
        const std::uint64_t first = std::min(count - 1, c * count / columns);
        const std::uint64_t last = std::min(count, std::max((c + 1) * count / columns, first + 1));
        Peak p = peaks[first];
        for (std::uint64_t k = first + 1; k < last; ++k)
            p = {std::min(p.min, peaks[k].min), std::max(p.max, peaks[k].max)};
        out[c] = p;
    }
    return out;
}

std::int64_t samplesPerPeakFor(std::int64_t sampleCount, int target) {
    if (sampleCount <= 0) return 0;
    return std::max<std::int64_t>(1, sampleCount / std::max(1, target));
}

} // namespace qv
