#pragma once

// The two services a vocal isolation uses, their errors and the cancellation they share. Both
// services are called away from the main thread, block until done and report progress (0 to 1)
// through the callback; they throw on failure.

#include <filesystem>
#include <functional>
#include <string>

#include "model/Error.h"

namespace qv::separation {

using ProgressHandler = std::function<void(double)>;
// Answers true once the caller no longer wants the result.
using CancelCheck = std::function<bool()>;

class ModelDownloadServiceProtocol {
public:
    virtual ~ModelDownloadServiceProtocol() = default;
    // The separation model ready for use, downloaded first when missing.
    virtual std::filesystem::path ensureModel(const ProgressHandler& progress) = 0;
};

class VocalSeparationServiceProtocol {
public:
    virtual ~VocalSeparationServiceProtocol() = default;
    // Writes the vocal stem of `input` to `output` as a WAV file. `isCancelled` is asked before
    // each chunk; a cancelled separation throws SeparationCancelled and leaves no file at `output`.
    virtual void separateVocals(const std::filesystem::path& input, const std::filesystem::path& output,
                                const std::filesystem::path& model, const ProgressHandler& progress,
                                const CancelCheck& isCancelled = {}) = 0;
};

class VocalSeparationError : public Error {
public:
    enum class Kind { audioLoadFailed, resamplingFailed, modelCompilationFailed, inferenceError };

    VocalSeparationError(Kind kind, const std::string& message)
        : Error(prefix(kind) + message)
        , kind_(kind)
        , message_(message) {}
    static VocalSeparationError audioLoadFailed(const std::string& message) {
        return {Kind::audioLoadFailed, message};
    }
    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

private:
    static std::string prefix(Kind kind) {
        switch (kind) {
        case Kind::audioLoadFailed: return "Audio load failed: ";
        case Kind::resamplingFailed: return "Resampling failed: ";
        case Kind::modelCompilationFailed: return "Model compilation failed: ";
        case Kind::inferenceError: return "Inference error: ";
        }
        return {};
    }
    Kind kind_;
    std::string message_;
};

// Thrown once a cancellation check answers true; never shown to the user.
class SeparationCancelled : public Error {
public:
    SeparationCancelled()
        : Error("Vocal separation cancelled") {}
};

} // namespace qv::separation
