#include "audio/AudioConverter.h"

#include "audio/AudioFileError.h"

#include <samplerate.h>

#include <algorithm>
#include <limits>

namespace qv {

using audio_detail::formatInt;

namespace {

constexpr int kMaxChannels = 256;

void checkFormat(AudioFormat format) {
    if (format.sampleRate <= 0 || format.channels <= 0 || format.channels > kMaxChannels)
        throw AudioFileError(AudioFileError::Kind::invalidArgument,
                             "Invalid audio format: " + formatInt(format.sampleRate) + " Hz, " +
                                 formatInt(format.channels) + " channels");
}

} // namespace

std::int64_t convertedFrameCount(std::int64_t frames, int fromRate, int toRate) {
    if (fromRate <= 0 || toRate <= 0)
        throw AudioFileError(AudioFileError::Kind::invalidArgument,
                             "Invalid sample rate: " + formatInt(fromRate) + " Hz to " + formatInt(toRate) +
                                 " Hz");
    if (frames <= 0) return 0;
    // Split so nothing overflows: frames = q * fromRate + r.
    const std::int64_t q = frames / fromRate;
    const std::int64_t r = frames % fromRate;
    if (q > std::numeric_limits<std::int64_t>::max() / 2 / toRate)
        return std::numeric_limits<std::int64_t>::max() / 2;
    return q * toRate + r * toRate / fromRate;
}

void AudioConverter::StateDeleter::operator()(SRC_STATE_tag* state) const {
    src_delete(state);
}

AudioConverter::AudioConverter(AudioFormat from, AudioFormat to)
    : from_(from)
    , to_(to) {
    checkFormat(from);
    checkFormat(to);
    if (from.sampleRate == to.sampleRate) return;
    const double ratio = static_cast<double>(to.sampleRate) / from.sampleRate;
    if (!src_is_valid_ratio(ratio))
        throw AudioFileError(AudioFileError::Kind::conversionFailed,
                             "Cannot convert audio from " + formatInt(from.sampleRate) + " Hz to " +
                                 formatInt(to.sampleRate) + " Hz");
    int error = 0;
    state_.reset(src_new(SRC_SINC_MEDIUM_QUALITY, to.channels, &error));
    if (!state_)
        throw AudioFileError(AudioFileError::Kind::conversionFailed,
                             std::string("Cannot start sample-rate conversion: ") + src_strerror(error));
}

AudioConverter::AudioConverter(AudioConverter&&) noexcept = default;
AudioConverter& AudioConverter::operator=(AudioConverter&&) noexcept = default;
AudioConverter::~AudioConverter() = default;

void AudioConverter::process(const float* in, std::int64_t frames, bool endOfInput, std::vector<float>& out) {
    frames = std::max<std::int64_t>(frames, 0);
    if (flushed_ && state_) src_reset(state_.get()); // a new stream after a flush
    flushed_ = endOfInput;

    const auto outChannels = static_cast<std::size_t>(to_.channels);
    const float* source = in;
    if (from_.channels != to_.channels && frames > 0) {
        mapped_.resize(static_cast<std::size_t>(frames) * outChannels);
        mapChannels(in, from_.channels, mapped_.data(), to_.channels, frames);
        source = mapped_.data();
    }
    if (!state_) {
        if (frames > 0)
            out.insert(out.end(), source, source + static_cast<std::size_t>(frames) * outChannels);
        return;
    }

    const double ratio = static_cast<double>(to_.sampleRate) / from_.sampleRate;
    std::int64_t remaining = frames;
    for (;;) {
        const auto capacity = static_cast<std::int64_t>(static_cast<double>(remaining) * ratio) + 1024;
        const std::size_t old = out.size();
        out.resize(old + static_cast<std::size_t>(capacity) * outChannels);
        SRC_DATA data{};
        data.data_in = source;
        data.input_frames = static_cast<long>(remaining);
        data.data_out = out.data() + old;
        data.output_frames = static_cast<long>(capacity);
        data.src_ratio = ratio;
        data.end_of_input = endOfInput ? 1 : 0;
        const int error = src_process(state_.get(), &data);
        if (error != 0) {
            out.resize(old);
            throw AudioFileError(AudioFileError::Kind::conversionFailed,
                                 std::string("Sample-rate conversion failed: ") + src_strerror(error));
        }
        out.resize(old + static_cast<std::size_t>(data.output_frames_gen) * outChannels);
        source += static_cast<std::size_t>(data.input_frames_used) * outChannels;
        remaining -= data.input_frames_used;
        const bool stalled = data.input_frames_used == 0 && data.output_frames_gen == 0;
        if (remaining == 0 && (!endOfInput || data.output_frames_gen == 0)) break;
        if (stalled) break;
    }
}

AudioBuffer convertBuffer(const AudioBuffer& buffer, AudioFormat target) {
    if (buffer.format == target) return buffer;
    const std::int64_t expected =
        convertedFrameCount(buffer.frames(), buffer.format.sampleRate, target.sampleRate);
    AudioBuffer result = AudioBuffer::silence(target, 0);
    if (expected > kMaxBufferSamples / std::max(target.channels, 1))
        throw AudioFileError(AudioFileError::Kind::invalidArgument,
                             "Audio of " + formatInt(expected) + " frames is too long to convert at once");
    AudioConverter converter(buffer.format, target);
    result.samples.reserve(static_cast<std::size_t>(expected + 1024) *
                           static_cast<std::size_t>(target.channels));
    converter.process(buffer.samples.data(), buffer.frames(), true, result.samples);
    result.samples.resize(static_cast<std::size_t>(expected) * static_cast<std::size_t>(target.channels),
                          0.0f);
    return result;
}

} // namespace qv
