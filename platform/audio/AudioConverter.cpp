/*
 * Implements AudioConverter on libsoxr. The constructor checks both formats and creates a
 * resampler only when the rates differ. process remaps channels into a member scratch buffer,
 * feeds the filter, and grows the caller's output vector as it goes. On the last call it drains
 * the filter. convertedFrameCount gives the exact length a conversion should have. convertBuffer
 * converts a whole buffer in one call and then trims or pads the result to that length.
 */
#include "audio/AudioConverter.h"

#include "audio/AudioFileError.h"

#include <soxr.h>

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

// Splitting frames into q and r keeps every product small. Results too large to hold are capped at
// half the int64 range: q * toRate is then at most that cap, and the remainder term is below
// toRate.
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
    // E.g. 100001 frames from 44100 to 48000 Hz: q = 2, r = 11801, giving 96000 + 11801 * 48000 /
    // 44100 = 96000 + 12844 = 108844.
    return q * toRate + r * toRate / fromRate;
}

void AudioConverter::StateDeleter::operator()(soxr* state) const {
    soxr_delete(state);
}

AudioConverter::AudioConverter(AudioFormat from, AudioFormat to)
    : from_(from)
    , to_(to) {
    checkFormat(from);
    checkFormat(to);
    // Equal rates leave state_ empty; process then passes the remapped frames straight through.
    if (from.sampleRate == to.sampleRate) return;
    const double ratio = static_cast<double>(to.sampleRate) / from.sampleRate;
    if (ratio > 256.0 || ratio < 1.0 / 256.0)
        throw AudioFileError(AudioFileError::Kind::conversionFailed,
                             "Cannot convert audio from " + formatInt(from.sampleRate) + " Hz to " +
                                 formatInt(to.sampleRate) + " Hz");
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // Flat to 95% of the lower Nyquist frequency (20.9 kHz at 44.1 kHz) rather than soxr's 91%,
    // whose roll-off starts inside the audible band; this costs no speed.
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    quality.passband_end = 0.95;
    // One thread: the engine and the interface share the machine with an import.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    // The resampler runs at to.channels because channels are remapped before the rate is changed.
    state_.reset(soxr_create(from.sampleRate, to.sampleRate, static_cast<unsigned>(to.channels), &error, &io,
                             &quality, &runtime));
    if (!state_ || error)
        throw AudioFileError(AudioFileError::Kind::conversionFailed,
                             std::string("Cannot start sample-rate conversion: ") +
                                 (error ? error : "no memory"));
}

AudioConverter::AudioConverter(AudioConverter&&) noexcept = default;
AudioConverter& AudioConverter::operator=(AudioConverter&&) noexcept = default;
AudioConverter::~AudioConverter() = default;

void AudioConverter::process(const float* in, std::int64_t frames, bool endOfInput, std::vector<float>& out) {
    frames = std::max<std::int64_t>(frames, 0);
    // After an endOfInput call the filter still holds the old stream's state; clearing it makes
    // this call start a new stream rather than continue the old one.
    if (flushed_ && state_) soxr_clear(state_.get()); // a new stream after a flush
    flushed_ = endOfInput;

    const auto outChannels = static_cast<std::size_t>(to_.channels);
    const float* source = in;
    // Remapped frames go into mapped_, reused across calls, so the caller's input is left
    // untouched.
    if (from_.channels != to_.channels && frames > 0) {
        mapped_.resize(static_cast<std::size_t>(frames) * outChannels);
        mapChannels(in, from_.channels, mapped_.data(), to_.channels, frames);
        source = mapped_.data();
    }
    // Without a resampler nothing is held back, so endOfInput has nothing to flush.
    if (!state_) {
        if (frames > 0)
            out.insert(out.end(), source, source + static_cast<std::size_t>(frames) * outChannels);
        return;
    }

    const double ratio = static_cast<double>(to_.sampleRate) / from_.sampleRate;
    std::int64_t remaining = frames;
    // The input first, then (at the end) empty calls drain the filter until it gives nothing more.
    for (bool draining = false;;) {
        // Room for the converted input plus 1024 frames for what the filter releases. E.g. 1000
        // frames from 44100 to 48000 Hz give 1088 + 1024 = 2112 frames.
        const auto capacity = static_cast<std::int64_t>(static_cast<double>(remaining) * ratio) + 1024;
        const std::size_t old = out.size();
        // out grows to the full capacity before the call and shrinks to what was made after it. On
        // an error it returns to its old size, so the caller keeps only finished output.
        out.resize(old + static_cast<std::size_t>(capacity) * outChannels);
        std::size_t used = 0, made = 0;
        const soxr_error_t error =
            soxr_process(state_.get(), draining ? nullptr : source, static_cast<std::size_t>(remaining),
                         &used, out.data() + old, static_cast<std::size_t>(capacity), &made);
        if (error) {
            out.resize(old);
            throw AudioFileError(AudioFileError::Kind::conversionFailed,
                                 std::string("Sample-rate conversion failed: ") + error);
        }
        out.resize(old + made * outChannels);
        if (!draining) {
            source += used * outChannels;
            remaining -= static_cast<std::int64_t>(used);
            // soxr may take only part of the input in one call; the loop feeds the rest before it
            // drains.
            if (remaining > 0) continue;
            if (!endOfInput) break;
            // Draining passes null input, which tells soxr the input has ended; the loop stops at
            // the first call that makes no frames.
            draining = true;
        } else if (made == 0) {
            break;
        }
    }
}

AudioBuffer convertBuffer(const AudioBuffer& buffer, AudioFormat target) {
    if (buffer.format == target) return buffer;
    // The expected length is checked before a converter is built, so an over-long request fails
    // before any resampling work.
    const std::int64_t expected =
        convertedFrameCount(buffer.frames(), buffer.format.sampleRate, target.sampleRate);
    AudioBuffer result = AudioBuffer::silence(target, 0);
    if (expected > kMaxBufferSamples / std::max(target.channels, 1))
        throw AudioFileError(AudioFileError::Kind::invalidArgument,
                             "Audio of " + formatInt(expected) + " frames is too long to convert at once");
    AudioConverter converter(buffer.format, target);
    // Reserves the expected length plus the same 1024-frame slack process adds to its capacity, so
    // the single process call needs no regrowth.
    result.samples.reserve(static_cast<std::size_t>(expected + 1024) *
                           static_cast<std::size_t>(target.channels));
    converter.process(buffer.samples.data(), buffer.frames(), true, result.samples);
    // Cuts any extra frames the filter produced, or pads a short tail with silence, so the result
    // is exactly convertedFrameCount frames.
    result.samples.resize(static_cast<std::size_t>(expected) * static_cast<std::size_t>(target.channels),
                          0.0f);
    return result;
}

} // namespace qv
