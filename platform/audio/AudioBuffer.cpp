/*
 * Builds and reshapes interleaved float buffers: silent buffers of a given length, one channel
 * pulled out as mono, channel remapping between raw sample arrays, and copying one buffer's frames
 * over part of another. silence checks its size against kMaxBufferSamples. overwriteFrames clamps
 * its copy to the target's frames, so it writes only inside the target vector.
 */
#include "audio/AudioBuffer.h"

#include "audio/AudioFileError.h"

#include <algorithm>
#include <cstring>

namespace qv {

AudioBuffer AudioBuffer::silence(AudioFormat format, std::int64_t frames) {
    // A negative frame count gives an empty buffer rather than an error.
    frames = std::max<std::int64_t>(frames, 0);
    // Dividing the limit by the channel count, rather than multiplying frames by it, keeps the
    // check itself from overflowing. Channels of 0 or fewer are refused before the division.
    if (format.channels <= 0 || frames > kMaxBufferSamples / format.channels)
        throw AudioFileError(AudioFileError::Kind::invalidArgument,
                             "Audio buffer of " + audio_detail::formatInt(frames) +
                                 " frames is too long or has no channels");
    AudioBuffer buffer;
    buffer.format = format;
    buffer.samples.assign(static_cast<std::size_t>(frames * format.channels), 0.0f);
    return buffer;
}

AudioBuffer AudioBuffer::channel(int index) const {
    // Already mono, or an index outside the buffer: a copy of the whole buffer comes back.
    if (format.channels == 1 || index < 0 || index >= format.channels) return *this;
    AudioBuffer mono;
    mono.format = {format.sampleRate, 1};
    const std::int64_t n = frames();
    mono.samples.resize(static_cast<std::size_t>(n));
    // E.g. a stereo buffer of 3 frames with index 1 gives the 3 samples at positions 1, 3 and 5.
    for (std::int64_t f = 0; f < n; ++f)
        mono.samples[static_cast<std::size_t>(f)] = at(f, index);
    return mono;
}

void mapChannels(const float* in, int inChannels, float* out, int outChannels, std::int64_t frames) {
    const auto n = static_cast<std::size_t>(frames);
    const auto ic = static_cast<std::size_t>(inChannels);
    const auto oc = static_cast<std::size_t>(outChannels);
    if (ic == oc) {
        // memmove rather than memcpy, because `in` and `out` may be the same array when the counts
        // are equal.
        std::memmove(out, in, n * ic * sizeof(float));
        return;
    }
    for (std::size_t f = 0; f < n; ++f) {
        const float* src = in + f * ic;
        float* dst = out + f * oc;
        if (ic == 1) {
            std::fill(dst, dst + oc, src[0]);
        } else if (oc == 1) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < ic; ++c)
                sum += src[c];
            // E.g. a stereo frame of 0.2 and 0.6 becomes 0.4.
            dst[0] = sum / static_cast<float>(ic);
        } else {
            for (std::size_t c = 0; c < oc; ++c)
                dst[c] = c < ic ? src[c] : 0.0f;
        }
    }
}

std::int64_t overwriteFrames(AudioBuffer& target, const AudioBuffer& source, std::int64_t targetStartFrame) {
    if (!(target.format == source.format))
        throw AudioFileError(AudioFileError::Kind::invalidArgument,
                             "Cannot copy audio between different formats");
    // E.g. a 100-frame target, start 90 and a 20-frame source copy 10 frames. A start past the
    // target's end leaves room at 0 or below, and nothing is copied.
    const std::int64_t start = std::max<std::int64_t>(targetStartFrame, 0);
    const std::int64_t room = target.frames() - start;
    const std::int64_t count = std::min(room, source.frames());
    if (count <= 0) return 0;
    const auto channels = static_cast<std::size_t>(target.format.channels);
    std::memcpy(target.samples.data() + static_cast<std::size_t>(start) * channels, source.samples.data(),
                static_cast<std::size_t>(count) * channels * sizeof(float));
    return count;
}

} // namespace qv
