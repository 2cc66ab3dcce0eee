#pragma once

// Small fixtures for engine tests: signals written as float WAV files, test processors, and an
// offline renderer over a graph and a manual reader.

#include "audio/AudioFileWriter.h"
#include "audio/Processor.h"
#include "audio/engine/AudioGraph.h"
#include "audio/engine/FragmentStreamer.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <vector>

namespace qv::test {

// Mono float WAV of `frames` samples given by `f(n)`.
inline std::filesystem::path writeSignal(const std::filesystem::path& path, int rate, std::int64_t frames,
                                         const std::function<float(std::int64_t)>& f, int channels = 1) {
    std::vector<float> samples(static_cast<std::size_t>(frames * channels));
    for (std::int64_t n = 0; n < frames; ++n)
        for (int c = 0; c < channels; ++c) samples[static_cast<std::size_t>(n * channels + c)] = f(n);
    AudioFileWriter writer(path, {AudioContainer::wav, SampleFormat::float32, {rate, channels}});
    writer.write(samples);
    writer.close();
    return path;
}

inline float noise(std::int64_t n) {
    // Deterministic, broadband, never repeating within a test's length.
    std::uint32_t x = static_cast<std::uint32_t>(n) * 2654435761u + 12345u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return static_cast<float>(x % 20001) / 20000.0f - 0.5f;
}

inline float sine(std::int64_t n, double hz, int rate, double amplitude = 0.5) {
    return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / rate));
}

// Delays every channel by a fixed number of frames and says so.
class DelayProcessor final : public Processor {
public:
    explicit DelayProcessor(std::uint32_t frames)
        : delay_(frames)
        , lines_(2, std::vector<float>(frames + 1, 0.0f)) {}
    std::uint32_t channelCount() const noexcept override { return 2; }
    std::uint32_t maxBlockFrames() const noexcept override { return 64; }
    void process(float* const* planes, std::uint32_t frames, std::span<const MidiEvent>) noexcept override {
        if (delay_ == 0) return;
        for (std::uint32_t i = 0; i < frames; ++i) {
            for (int c = 0; c < 2; ++c) {
                auto& line = lines_[static_cast<std::size_t>(c)];
                const float out = line[pos_];
                line[pos_] = planes[c][i];
                planes[c][i] = out;
            }
            pos_ = (pos_ + 1) % delay_;
        }
    }
    std::uint32_t latencyFrames() const noexcept override { return delay_; }
    void reset() noexcept override {
        for (auto& l : lines_) std::fill(l.begin(), l.end(), 0.0f);
        pos_ = 0;
    }

private:
    std::uint32_t delay_;
    std::vector<std::vector<float>> lines_;
    std::uint32_t pos_ = 0;
};

// Multiplies by a gain (a "plug-in" whose effect is easy to see).
class GainProcessor final : public Processor {
public:
    explicit GainProcessor(float gain)
        : gain_(gain) {}
    std::uint32_t channelCount() const noexcept override { return 2; }
    std::uint32_t maxBlockFrames() const noexcept override { return 4096; }
    void process(float* const* planes, std::uint32_t frames, std::span<const MidiEvent>) noexcept override {
        for (int c = 0; c < 2; ++c)
            for (std::uint32_t i = 0; i < frames; ++i) planes[c][i] *= gain_;
    }
    std::uint32_t latencyFrames() const noexcept override { return 0; }
    void reset() noexcept override {}

private:
    float gain_;
};

struct Stereo {
    std::vector<float> left, right;
    std::size_t size() const { return left.size(); }
};

// Renders `frames` frames from frame 0 in the given block sizes (cycled), pumping the reader
// before each block.
inline Stereo renderOffline(AudioGraph& graph, FragmentStreamer& streamer, std::int64_t frames,
                            const std::vector<std::uint32_t>& blocks) {
    Stereo out{std::vector<float>(static_cast<std::size_t>(frames)), std::vector<float>(static_cast<std::size_t>(frames))};
    std::int64_t t = 0;
    for (std::size_t b = 0; t < frames; ++b) {
        const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(blocks[b % blocks.size()], frames - t));
        streamer.pump();
        graph.render(out.left.data() + t, out.right.data() + t, n, t);
        t += n;
    }
    return out;
}

inline double peakOf(const std::vector<float>& v, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    double p = 0;
    for (std::size_t i = from; i < std::min(to, v.size()); ++i) p = std::max(p, static_cast<double>(std::fabs(v[i])));
    return p;
}

} // namespace qv::test
