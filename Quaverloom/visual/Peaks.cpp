#include "visual/Peaks.h"

#include <algorithm>
#include <limits>

namespace qv {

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
        float lo = lo_[bucket], hi = hi_[bucket];
        for (std::size_t k = i; k < i + n; ++k) {
            const float v = values[k];
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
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
    for (std::size_t i = 0; i < peaks.size(); ++i)
        peaks[i] = {lo_[i], hi_[i]};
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

std::int64_t samplesPerPeakFor(std::int64_t sampleCount, int target) {
    if (sampleCount <= 0) return 0;
    return std::max<std::int64_t>(1, sampleCount / std::max(1, target));
}

} // namespace qv
