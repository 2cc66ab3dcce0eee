#pragma once

#include <cstdint>
#include <vector>

namespace qv {

// The largest number of samples (frames times channels) this layer holds in one buffer: 1 GiB of
// float. Longer audio is streamed, never loaded whole.
inline constexpr std::int64_t kMaxBufferSamples = std::int64_t{1} << 28;

// Sample rate and channel count of audio held as 32-bit float.
struct AudioFormat {
    int sampleRate = 0;
    int channels = 0;

    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// Interleaved 32-bit float frames at one format.
struct AudioBuffer {
    AudioFormat format;
    std::vector<float> samples; // frames() * format.channels values, frame after frame

    std::int64_t frames() const {
        return format.channels > 0 ? static_cast<std::int64_t>(samples.size()) / format.channels : 0;
    }
    double duration() const {
        return format.sampleRate > 0 ? static_cast<double>(frames()) / format.sampleRate : 0.0;
    }
    float& at(std::int64_t frame, int channel) {
        return samples[static_cast<std::size_t>(frame * format.channels + channel)];
    }
    float at(std::int64_t frame, int channel) const {
        return samples[static_cast<std::size_t>(frame * format.channels + channel)];
    }

    // Throws AudioFileError (invalidArgument) past kMaxBufferSamples.
    static AudioBuffer silence(AudioFormat format, std::int64_t frames);
    // One channel as a mono buffer (a recording's selected input); an index outside the buffer
    // gives the buffer unchanged, so the caller's one-channel writer refuses it.
    AudioBuffer channel(int index) const;
};

// Remaps channels: equal counts copy, mono feeds every output channel, many-to-mono averages,
// otherwise the first channels are copied and any extra output channels are silent. `in` and `out`
// may be the same only when the counts are equal.
void mapChannels(const float* in, int inChannels, float* out, int outChannels, std::int64_t frames);

// Copies `source` into `target` from `targetStartFrame` on, replacing what is there. The start is
// clamped to 0 and the copy to the target's end; formats must match. Returns the frames copied.
std::int64_t overwriteFrames(AudioBuffer& target, const AudioBuffer& source, std::int64_t targetStartFrame);

} // namespace qv
