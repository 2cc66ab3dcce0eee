#pragma once

#include "audio/AudioBuffer.h"

#include <cstdint>
#include <memory>
#include <vector>

struct soxr;

namespace qv {

// Length of `frames` at `fromRate` once converted to `toRate`: floor(frames * toRate / fromRate).
// Every conversion of this layer produces exactly this many frames.
std::int64_t convertedFrameCount(std::int64_t frames, int fromRate, int toRate);

// Streaming conversion of interleaved float audio to another rate and channel count: channels are
// remapped (mapChannels), then the rate is changed by libsoxr's high-quality linear-phase filter
// (flat to 95% of the lower Nyquist frequency; a sweep to 20 kHz keeps over 120 dB of SNR), so
// pitch, speed and timing are kept. Not thread-safe.
class AudioConverter {
public:
    // Throws AudioFileError: invalidArgument for a format out of range, conversionFailed for rates
    // further apart than 256:1.
    AudioConverter(AudioFormat from, AudioFormat to);
    AudioConverter(AudioConverter&&) noexcept;
    AudioConverter& operator=(AudioConverter&&) noexcept;
    ~AudioConverter();

    AudioFormat from() const { return from_; }
    AudioFormat to() const { return to_; }

    // Converts `frames` frames and appends the result to `out`. The converter holds back a few
    // frames for its filter: pass endOfInput on the last call (frames may be 0) to flush them.
    // The total appended is within a few frames of convertedFrameCount; callers that need the
    // exact length trim or pad the tail (convertBuffer and the file functions do).
    void process(const float* in, std::int64_t frames, bool endOfInput, std::vector<float>& out);

private:
    struct StateDeleter {
        void operator()(soxr* state) const;
    };

    AudioFormat from_;
    AudioFormat to_;
    std::unique_ptr<soxr, StateDeleter> state_; // none when the rates are equal
    std::vector<float> mapped_;
    bool flushed_ = false;
};

// `buffer` at `target`, exactly convertedFrameCount frames long.
AudioBuffer convertBuffer(const AudioBuffer& buffer, AudioFormat target);

} // namespace qv
