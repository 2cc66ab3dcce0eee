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

    double duration() const {
        return format.sampleRate > 0 ? static_cast<double>(frames) / format.sampleRate : 0.0;
    }
};

// A frame range from outside; `count` absent means to the end of the file.
struct FrameRange {
    std::int64_t start = 0;
    std::optional<std::int64_t> count;
};

// An audio file open for reading. WAV, AIFF, FLAC, Ogg, CAF and MP3 are read with libsndfile;
// MP4-family files (M4A: AAC, ALAC) with FFmpeg when libsndfile cannot read them. Not thread-safe:
// one owner at a time.
class AudioFile {
public:
    // Throws AudioFileError: notFound, unreadable; readFailed when an M4A cannot be decoded to its
    // end (its length is learnt by decoding).
    static AudioFile open(const std::filesystem::path& path);

    AudioFile(AudioFile&&) noexcept;
    AudioFile& operator=(AudioFile&&) noexcept;
    ~AudioFile();

    const std::filesystem::path& path() const { return path_; }
    const AudioFileInfo& info() const { return info_; }
    std::int64_t frames() const { return info_.frames; }
    int sampleRate() const { return info_.format.sampleRate; }
    int channels() const { return info_.format.channels; }
    double duration() const { return info_.duration(); }

    // The range clamped to the file: negative starts become 0, counts stop at the end.
    FrameRange clamp(const FrameRange& range) const;

    // Reads interleaved frames from `startFrame` into `out` (whole frames only), stopping at the
    // end of the file. Returns the frames read. Throws AudioFileError (readFailed) when the file
    // ends before its stated length or cannot be decoded.
    std::int64_t read(std::int64_t startFrame, std::span<float> out);

    // The clamped range as one buffer at the file's format. Throws AudioFileError (readFailed;
    // invalidArgument when the range is too long to hold in memory).
    AudioBuffer readRange(const FrameRange& range = {});

private:
    AudioFile(std::filesystem::path path, std::unique_ptr<audio_detail::Decoder> decoder);

    std::filesystem::path path_;
    std::unique_ptr<audio_detail::Decoder> decoder_;
    AudioFileInfo info_;
};

// Frame index of a time in seconds: truncated toward zero; negative or NaN gives 0 and very
// large values saturate, so no outside double reaches an integer conversion unchecked.
std::int64_t framesForSeconds(double seconds, int sampleRate);

} // namespace qv
