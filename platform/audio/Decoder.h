#pragma once

// Internal to qv_audio_files: the two back ends behind AudioFile.

#include "audio/AudioFile.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qv::audio_detail {

// Decoders deliver channels in WAV channel-mask order (front left, front right, centre, LFE, back
// left, back right, ...) wherever the file or its codec names the speakers, whatever the codec's
// own order; files that name none keep their order.
class Decoder {
public:
    virtual ~Decoder() = default;
    // frames is the stated length when lengthExact(), otherwise an estimate or upper bound.
    virtual AudioFileInfo info() const = 0;
    virtual bool lengthExact() const = 0;
    // Positions the next read; frame >= 0. Past the end of the stream the position stops at its end.
    virtual void seek(std::int64_t frame) = 0;
    // Reads up to `frames` interleaved frames; fewer only at the real end of the stream.
    virtual std::int64_t read(float* out, std::int64_t frames) = 0;
    virtual std::int64_t position() const = 0;
};

// Throws AudioFileError(unreadable) with libsndfile's reason when it cannot open the file. Returns
// none for MPEG audio, whose length libsndfile can only estimate (and then cuts reads short at).
std::unique_ptr<Decoder> openSndfile(const std::filesystem::path& path);

enum class FfmpegContainer { mp4, mp3 };
// The one container named; throws AudioFileError(unreadable) for anything else.
std::unique_ptr<Decoder> openFfmpeg(const std::filesystem::path& path, FfmpegContainer container);

// The channel mask WAV assumes for a channel count when a file names none (0 for mono and stereo).
std::uint64_t defaultChannelMask(int channels);
// libsndfile's speaker positions for a mask, in mask order; empty when one cannot be named.
std::vector<int> channelMapOfMask(std::uint64_t mask);

} // namespace qv::audio_detail
