#pragma once

// Separates the vocals of an audio file into a 16-bit stereo WAV stem at 44.1 kHz with an ONNX
// model: the input is read, resampled and run through the model in 10-second chunks, and each
// chunk's spectra are turned back into samples. Memory stays within a few chunks whatever the
// input's length; the stem grows in a temporary file beside the output and is renamed into place
// at the end, so a failure or a cancel leaves no stem.

#include "model/Error.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace qv::ml {
class InferenceBackend;
}

namespace qv::separation {

class VocalSeparationError : public Error {
public:
    enum class Kind { audioLoadFailed, resamplingFailed, modelCompilationFailed, inferenceError };

    VocalSeparationError(Kind kind, const std::string& message);
    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

private:
    Kind kind_;
    std::string message_;
};

// Thrown when the caller's cancellation check answers true before a chunk; never shown.
class SeparationCancelled : public Error {
public:
    SeparationCancelled()
        : Error("Vocal separation cancelled") {}
};

class VocalSeparationService {
public:
    static constexpr int sampleRate = 44100;
    static constexpr std::int64_t chunkSize = 441000;
    // The graph inside a model package folder.
    static constexpr const char* graphFileName = "model.onnx";

    using BackendFactory = std::function<std::unique_ptr<ml::InferenceBackend>()>;
    using Progress = std::function<void(double)>;
    using CancelCheck = std::function<bool()>;

    // The default backend is OpenCV's on a bounded number of threads.
    explicit VocalSeparationService(BackendFactory backendFactory = {});

    // Blocks its caller (never the main thread) while the heavy steps run on one process-wide
    // serial worker, so two separations take turns chunk by chunk. `progress` gets k/n after chunk
    // k of n, on the caller's thread. `model` is the package folder or the graph file itself.
    // Throws VocalSeparationError, SeparationCancelled, or the audio-file layer's AudioFileError
    // (writing the stem).
    void separateVocals(const std::filesystem::path& input, const std::filesystem::path& output,
                        const std::filesystem::path& model, const Progress& progress,
                        const CancelCheck& isCancelled = {}) const;

private:
    BackendFactory backendFactory_;
};

} // namespace qv::separation
