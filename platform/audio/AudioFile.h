#pragma once

#include "audio/AudioBuffer.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

namespace qv {

namespace audio_detail {
class Decoder;
}

// What an audio file holds, as it is decoded (32-bit float at the file's own rate and channels).
struct AudioFileInfo {
    std::int64_t frames = 0;
    AudioFormat format;
    // The speakers of a file of more than two channels as WAV's channel mask, its bits in channel
    // order; 0 when the file names none (WAV's default for the count then holds).
    std::uint64_t channelMask = 0;

    double duration() const {
        return format.sampleRate > 0 ? static_cast<double>(frames) / format.sampleRate : 0.0;
    }
};

// A frame range from outside; `count` absent means to the end of the file.
struct FrameRange {
    std::int64_t start = 0;
    std::optional<std::int64_t> count;
};

// An audio file open for reading. WAV, AIFF, FLAC, Ogg and CAF are read with libsndfile; MP3 and
// MP4-family files (M4A: AAC, ALAC) with FFmpeg, decoded on a thread of their own a few blocks
// ahead of the reader. Channels come in WAV channel-mask order wherever the file or its codec names
// the speakers, whatever the codec's own order. Not thread-safe: one owner at a time.
//
// A length is taken as exact only where the format states it (PCM containers, FLAC, Ogg). MP3 and
// M4A are measured by decoding: read() and readRange() stream to wherever the decoder ends, and the
// length functions decode to the end once when asked before that.
class AudioFile {
public:
    // Throws AudioFileError: notFound, unreadable.
    static AudioFile open(const std::filesystem::path& path);

    AudioFile(AudioFile&&) noexcept;
    AudioFile& operator=(AudioFile&&) noexcept;
    ~AudioFile();

    const std::filesystem::path& path() const { return path_; }
    // The length functions throw AudioFileError (readFailed) when a file measured by decoding
    // cannot be decoded to its end.
    const AudioFileInfo& info() const;
    std::int64_t frames() const { return info().frames; }
    AudioFormat format() const { return info_.format; }
    std::uint64_t channelMask() const { return info_.channelMask; }
    int sampleRate() const { return info_.format.sampleRate; }
    int channels() const { return info_.format.channels; }
    double duration() const { return info().duration(); }
    // True once the length is known without decoding further.
    bool lengthKnown() const { return known_; }

    // The range clamped to the file: negative starts become 0, counts stop at the end.
    FrameRange clamp(const FrameRange& range) const;

    // Reads interleaved frames from `startFrame` into `out` (whole frames only), stopping at the
    // end of the file. Returns the frames read. Throws AudioFileError (readFailed) when the file
    // ends before its stated length, cannot be decoded, or decodes to more than 24 hours.
    std::int64_t read(std::int64_t startFrame, std::span<float> out);

    // The clamped range as one buffer at the file's format. Throws AudioFileError (readFailed;
    // invalidArgument when the range is too long to hold in memory).
    AudioBuffer readRange(const FrameRange& range = {});

private:
    AudioFile(std::filesystem::path path, std::unique_ptr<audio_detail::Decoder> decoder);

    void learnLength(std::int64_t endFrame) const;

    std::filesystem::path path_;
    std::unique_ptr<audio_detail::Decoder> decoder_;
    mutable AudioFileInfo info_; // frames: exact once known_
    mutable bool known_ = false;
};

// Frame index of a time in seconds: truncated toward zero; negative or NaN gives 0 and very
// large values saturate, so no outside double reaches an integer conversion unchecked.
std::int64_t framesForSeconds(double seconds, int sampleRate);

// Frames a fragment placed at `start` for `duration` seconds plays, counted at `sampleRate`: from
// the frame its start rounds to up to the frame its end rounds to. Fragments whose times came from
// frame counts meet at one frame, so pieces of one file add up to it (a duration like n / rate can
// read back a hair under n frames). A start that is not finite, or no duration, gives 0; very
// large values saturate.
std::int64_t fragmentFrames(double start, double duration, int sampleRate);

} // namespace qv
