#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qv {

// The lowest and highest sample value over one run of samples.
struct Peak {
    float min = 0.0f;
    float max = 0.0f;

    friend bool operator==(const Peak&, const Peak&) = default;
};
static_assert(sizeof(Peak) == 8);

inline constexpr int waveformTargetPeakCount = 32768;

// The buckets of N samples for a target of T peaks: `step` samples each from sample 0 on, the last
// one shorter when N is no multiple of step. Fed sample by sample, run by run or with constant
// stretches in any order, so a clip can be reduced fragment by fragment without ever holding its
// samples; the peaks come out the same as from one pass over a whole sample array.
class PeakBuckets {
public:
    PeakBuckets(std::int64_t sampleCount, int target);

    std::int64_t sampleCount() const { return samples_; }
    std::int64_t step() const { return step_; }
    std::int64_t bucketCount() const { return static_cast<std::int64_t>(lo_.size()); }

    // Samples [position, position + values.size()).
    void add(std::int64_t position, std::span<const float> values);
    // The same value over samples [begin, end): cost in buckets touched, not in samples.
    void fill(std::int64_t begin, std::int64_t end, float value);

    // The peaks; every sample must have been fed at least once.
    std::vector<Peak> take();

private:
    std::int64_t samples_ = 0;
    std::int64_t step_ = 1;
    std::vector<float> lo_;
    std::vector<float> hi_;
};

// One peak per bucket of `samples` (see PeakBuckets); empty for no samples or a target of 0 or less.
std::vector<Peak> computePeaks(std::span<const float> samples, int target);

// Exactly `target` peaks, each the extremes of its share of `peaks`; the peaks unchanged when there
// are no more than `target`, none for a target of 0 or less.
std::vector<Peak> downsample(std::span<const Peak> peaks, int target);

// Peaks reduced to `columns` columns for drawing: column c takes peaks [c P / C, (c + 1) P / C), at least
// one each; none without peaks or columns.
std::vector<Peak> columnPeaks(std::span<const Peak> peaks, std::uint32_t columns);

// How many samples one of the peaks summarises: max(1, N / max(1, T)), 0 without samples.
std::int64_t samplesPerPeakFor(std::int64_t sampleCount, int target);

} // namespace qv
