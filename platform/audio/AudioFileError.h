#pragma once

#include "model/Error.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace qv {

// Every failure of the audio-file layer; what() is a message fit to show or log as it stands.
class AudioFileError : public Error {
public:
    enum class Kind {
        notFound,         // no regular file at the path
        unreadable,       // not an audio file this layer can decode
        readFailed,       // the file opened but its audio could not be read (damaged, truncated)
        writeFailed,      // the output could not be created or written
        unsupported,      // a container or sample format this layer does not write
        invalidArgument,  // a frame, range or format that does not fit the file
        conversionFailed, // sample-rate conversion refused the rates
    };

    AudioFileError(Kind kind, std::string message)
        : Error(std::move(message))
        , kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

namespace audio_detail {
// The file name alone: messages never carry whole paths.
inline std::string displayName(const std::filesystem::path& path) {
    return path.filename().string();
}
// Decimal, whatever the process locale.
std::string formatInt(std::int64_t value);
// invalidArgument: `frames` of the file are more than one buffer may hold.
AudioFileError tooLongToLoad(const std::filesystem::path& path, std::int64_t frames);
} // namespace audio_detail

} // namespace qv
