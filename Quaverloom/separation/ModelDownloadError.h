#pragma once

#include "model/Error.h"

#include <string>

namespace qv {

// Failures of fetching and unpacking the separation model; what() is the text the user sees.
class ModelDownloadError : public Error {
public:
    enum class Kind { downloadFailed, unzipFailed };

    static ModelDownloadError downloadFailed(const std::string& message) {
        return {Kind::downloadFailed, "Model download failed: ", message};
    }
    static ModelDownloadError unzipFailed(const std::string& message) {
        return {Kind::unzipFailed, "Model extraction failed: ", message};
    }
    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

private:
    ModelDownloadError(Kind kind, const char* prefix, const std::string& message)
        : Error(prefix + message)
        , kind_(kind)
        , message_(message) {}
    Kind kind_;
    std::string message_;
};

} // namespace qv
