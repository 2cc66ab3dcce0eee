#pragma once

// The vocal separation services as an open song reaches them. Both are called away from the main
// thread, block until done and report progress (0 to 1) through the callback; they throw on failure.

#include <filesystem>
#include <functional>
#include <string>

#include "model/Error.h"

namespace qv {

using ProgressHandler = std::function<void(double)>;

class ModelDownloadServiceProtocol {
public:
    virtual ~ModelDownloadServiceProtocol() = default;
    // The separation model ready for use, downloaded first when missing.
    virtual std::filesystem::path ensureModel(const ProgressHandler& progress) = 0;
};

class VocalSeparationServiceProtocol {
public:
    virtual ~VocalSeparationServiceProtocol() = default;
    // Writes the vocal stem of `input` to `output` as a WAV file.
    virtual void separateVocals(const std::filesystem::path& input, const std::filesystem::path& output,
                                const std::filesystem::path& model, const ProgressHandler& progress) = 0;
};

class VocalSeparationError : public Error {
public:
    enum class Kind { audioLoadFailed };

    static VocalSeparationError audioLoadFailed(const std::string& message) {
        return VocalSeparationError(Kind::audioLoadFailed, "Audio load failed: " + message);
    }
    Kind kind() const { return kind_; }

private:
    VocalSeparationError(Kind kind, std::string description)
        : Error(std::move(description))
        , kind_(kind) {}
    Kind kind_;
};

// Thrown inside an isolation that was cancelled; never logged.
class IsolationCancelled : public Error {
public:
    IsolationCancelled()
        : Error("Vocal isolation cancelled") {}
};

} // namespace qv
