/*
 * Opens an audio file with the first decoder that takes it and reads frame ranges from it. When
 * the decoder cannot tell the length up front, the length is learned lazily. open tries
 * openSndfile, then openFfmpeg as mp3, and falls back to openFfmpeg as mp4 only when the file is
 * unreadable and begins like an MP4 box. info, read and readRange share info_ and known_. Once a
 * read runs off the end of a stream of unknown length, the position there becomes the length, and
 * later reads are clamped to it. Also holds integer formatting for error messages and
 * seconds-to-frames conversions.
 */
#include "audio/AudioFile.h"

#include "audio/AudioFileError.h"
#include "audio/Decoder.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

namespace qv {

namespace audio_detail {

// 24 chars hold any int64 with its sign, which needs at most 20, so to_chars cannot run short.
std::string formatInt(std::int64_t value) {
    std::array<char, 24> text{};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
    return std::string(text.data(), end);
}

AudioFileError tooLongToLoad(const std::filesystem::path& path, std::int64_t frames) {
    return AudioFileError(AudioFileError::Kind::invalidArgument, "Audio file " + displayName(path) +
                                                                     " is too long to load at once (" +
                                                                     formatInt(frames) + " frames)");
}

namespace {

// MP4-family files begin with a box whose type is one of these; nothing else goes to FFmpeg.
bool looksLikeMp4(const std::filesystem::path& path) {
    // Reads the first 8 bytes: a box's type is bytes 4 to 7, after its 4-byte size. A file shorter
    // than 8 bytes never counts as MP4.
    std::ifstream in(path, std::ios::binary);
    std::array<char, 8> head{};
    if (!in.read(head.data(), head.size())) return false;
    for (const char* box : {"ftyp", "moov", "mdat", "wide", "free", "skip"})
        if (std::memcmp(head.data() + 4, box, 4) == 0) return true;
    return false;
}

} // namespace
} // namespace audio_detail

using audio_detail::displayName;
using audio_detail::formatInt;

AudioFile AudioFile::open(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw AudioFileError(AudioFileError::Kind::notFound, "Audio file not found: " + displayName(path));
    std::unique_ptr<audio_detail::Decoder> decoder;
    try {
        // When openSndfile gives no decoder, openFfmpeg is tried as mp3; an exception from either
        // is handled below.
        decoder = audio_detail::openSndfile(path);
        if (!decoder) decoder = audio_detail::openFfmpeg(path, audio_detail::FfmpegContainer::mp3);
    } catch (const AudioFileError& e) {
        // Any other error kind, or an unreadable file that does not look like MP4, is rethrown
        // unchanged.
        if (e.kind() != AudioFileError::Kind::unreadable || !audio_detail::looksLikeMp4(path)) throw;
        decoder = audio_detail::openFfmpeg(path, audio_detail::FfmpegContainer::mp4);
    }
    return AudioFile(path, std::move(decoder));
}

AudioFile::AudioFile(std::filesystem::path path, std::unique_ptr<audio_detail::Decoder> decoder)
    : path_(std::move(path))
    , decoder_(std::move(decoder))
    , info_(decoder_->info())
    , known_(decoder_->lengthExact()) {}

AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;
AudioFile::~AudioFile() = default;

const AudioFileInfo& AudioFile::info() const {
    if (!known_) {
        // Decodes from wherever the stream is to its end, once.
        std::vector<float> scratch(static_cast<std::size_t>(8192) * static_cast<std::size_t>(channels()));
        while (decoder_->read(scratch.data(), 8192) > 0) {
        }
        learnLength(decoder_->position());
    }
    return info_;
}

void AudioFile::learnLength(std::int64_t endFrame) const {
    info_.frames = endFrame;
    known_ = true;
}

FrameRange AudioFile::clamp(const FrameRange& range) const {
    const std::int64_t frames = this->frames();
    const std::int64_t start = std::clamp<std::int64_t>(range.start, 0, frames);
    const std::int64_t rest = frames - start;
    // A missing count means to the end. E.g. with 1000 frames, start 990 and count 50 give {990,
    // 10}, and a start of -5 becomes 0.
    const std::int64_t count = range.count ? std::clamp<std::int64_t>(*range.count, 0, rest) : rest;
    return {start, count};
}

std::int64_t AudioFile::read(std::int64_t startFrame, std::span<float> out) {
    const auto channels = static_cast<std::size_t>(info_.format.channels);
    // With an unknown length only the start is clamped, and the request runs until the stream
    // stops giving frames.
    const FrameRange range = known_ ? clamp({startFrame, static_cast<std::int64_t>(out.size() / channels)})
                                    : FrameRange{std::max<std::int64_t>(startFrame, 0),
                                                 static_cast<std::int64_t>(out.size() / channels)};
    const std::int64_t want = *range.count;
    if (want == 0) return 0;
    decoder_->seek(range.start);
    std::int64_t done = 0;
    // If the seek did not land on the start, nothing is read and the shortfall handling below
    // applies.
    if (decoder_->position() == range.start) {
        while (done < want) {
            const std::int64_t got =
                decoder_->read(out.data() + static_cast<std::size_t>(done) * channels, want - done);
            if (got <= 0) break;
            done += got;
        }
    }
    // A short read is an error when the length is known. When the length is unknown, the short
    // read is how the length is found, and the frames read so far are returned.
    if (done < want) {
        if (!known_) {
            learnLength(decoder_->position()); // the stream ended here: that is its length
            return done;
        }
        throw AudioFileError(AudioFileError::Kind::readFailed,
                             "Could not read audio file " + displayName(path_) + ": it ends at frame " +
                                 formatInt(range.start + done) + " of " + formatInt(info_.frames));
    }
    return done;
}

AudioBuffer AudioFile::readRange(const FrameRange& range) {
    // A length still unknown is not measured first: the range is read to wherever the stream ends.
    const FrameRange clamped = known_ ? clamp(range)
                                      : FrameRange{std::max<std::int64_t>(range.start, 0),
                                                   range.count ? std::max<std::int64_t>(*range.count, 0)
                                                               : std::numeric_limits<std::int64_t>::max()};
    const std::int64_t count = *clamped.count;
    const std::int64_t limit = kMaxBufferSamples / info_.format.channels;
    // Known lengths are checked once up front; unknown lengths are checked chunk by chunk inside
    // the loop.
    if (known_ && count > limit) throw audio_detail::tooLongToLoad(path_, count);
    AudioBuffer buffer;
    buffer.format = info_.format;
    // Grown chunk by chunk, so a header that overstates the length costs no more than the real data.
    constexpr std::int64_t chunk = 65536;
    const auto channels = static_cast<std::size_t>(info_.format.channels);
    for (std::int64_t done = 0; done < count;) {
        const std::int64_t n = std::min(chunk, count - done);
        // An unknown length with no count starts at the int64 maximum, so this check is what stops
        // an endless stream from filling memory.
        if (done + n > limit) throw audio_detail::tooLongToLoad(path_, done + n);
        const std::size_t old = buffer.samples.size();
        buffer.samples.resize(old + static_cast<std::size_t>(n) * channels);
        const std::int64_t got =
            read(clamped.start + done,
                 std::span<float>(buffer.samples.data() + old, static_cast<std::size_t>(n) * channels));
        done += got;
        // A short chunk ends the range; the unread tail of the chunk is cut off, so the buffer
        // holds only frames actually read.
        if (got < n) {
            buffer.samples.resize(old + static_cast<std::size_t>(got) * channels);
            break;
        }
    }
    return buffer;
}

std::int64_t framesForSeconds(double seconds, int sampleRate) {
    // !(seconds > 0.0) is true for NaN as well as for zero and negatives, so all of them give 0.
    if (!(seconds > 0.0) || sampleRate <= 0) return 0; // also NaN
    const double frames = seconds * sampleRate;
    constexpr double limit = 4611686018427387904.0; // 2^62: far past any file, safely inside int64
    // E.g. 1.5 s at 44100 Hz is 66150 frames, while 0.00001 s gives 0.441, which truncates to 0.
    return frames >= limit ? static_cast<std::int64_t>(limit) : static_cast<std::int64_t>(std::trunc(frames));
}

std::int64_t fragmentFrames(double start, double duration, int sampleRate) {
    // Both ends are rounded to frames and subtracted rather than rounding the duration alone. E.g.
    // a start of 0.1 s and a duration of 0.2 s at 44100 Hz give 13230 - 4410 = 8820. Fragments
    // whose ends meet exactly therefore add up with no gap or overlap.
    if (!std::isfinite(start) || !(duration > 0.0) || !std::isfinite(duration) || sampleRate <= 0) return 0;
    constexpr double limit = 4611686018427387904.0; // 2^62, as above: the difference stays inside int64
    const auto frame = [&](double seconds) {
        // Clamping to plus or minus 2^62 before the cast keeps huge or infinite products defined;
        // the difference of two such values stays inside int64.
        return static_cast<std::int64_t>(std::clamp(std::round(seconds * sampleRate), -limit, limit));
    };
    return std::max<std::int64_t>(0, frame(start + duration) - frame(start));
}

} // namespace qv
