#pragma once

// Internal to qv_audio_files: the two back ends behind AudioFile.

#include "audio/AudioFile.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace qv::audio_detail {

class Decoder {
public:
    virtual ~Decoder() = default;
    virtual AudioFileInfo info() const = 0;
    // Positions the next read; frame is within [0, frames].
    virtual void seek(std::int64_t frame) = 0;
    // Reads up to `frames` interleaved frames; fewer only at the real end of the stream.
    virtual std::int64_t read(float* out, std::int64_t frames) = 0;
};

// Throws AudioFileError(unreadable) with libsndfile's reason when it cannot open the file.
std::unique_ptr<Decoder> openSndfile(const std::filesystem::path& path);
// MP4-family containers only; throws AudioFileError(unreadable) otherwise.
std::unique_ptr<Decoder> openFfmpeg(const std::filesystem::path& path);

} // namespace qv::audio_detail
