#pragma once

// Separates the vocals of an audio file into a 16-bit stereo WAV stem at 44.1 kHz with an ONNX
// model: the input is read, resampled and run through the model in overlapping 10-second chunks,
// and each chunk's spectra are turned back into samples and joined with a short cross-fade. Memory stays within a few chunks whatever the
// input's length; the stem grows in a temporary file beside the output and is renamed into place
// at the end, so a failure or a cancel leaves no stem.

#include "separation/SeparationServices.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace qv::ml {
class InferenceBackend;
}

namespace qv::separation {

class VocalSeparationService final : public VocalSeparationServiceProtocol {
public:
    static constexpr int sampleRate = 44100;
    static constexpr std::int64_t chunkSize = 441000;
    // Chunks overlap: each one's first and last `chunkMargin` frames (where the model hears only
    // one side, and the spectra's frames stop short of the chunk's end) are left to its neighbours,
    // and the next `chunkFade` frames on either side cross-fade with them.
    static constexpr std::int64_t chunkMargin = 1024;
    static constexpr std::int64_t chunkFade = 1024;
    static constexpr std::int64_t chunkStep = chunkSize - 2 * chunkMargin - chunkFade;
    // The graph inside a model package folder.
    static constexpr const char* graphFileName = "model.onnx";

    using BackendFactory = std::function<std::unique_ptr<ml::InferenceBackend>()>;

    // The default backend is OpenCV's on a bounded number of threads.
    explicit VocalSeparationService(BackendFactory backendFactory = {});

    // Blocks its caller (never the main thread) while the heavy steps run on one process-wide
    // serial worker, so two separations take turns chunk by chunk. `progress` gets k/n after chunk
    // k of n, on the caller's thread. `model` is the package folder or the graph file itself.
    // Throws VocalSeparationError, SeparationCancelled, or the audio-file layer's AudioFileError
    // (writing the stem).
    void separateVocals(const std::filesystem::path& input, const std::filesystem::path& output,
                        const std::filesystem::path& model, const ProgressHandler& progress,
                        const CancelCheck& isCancelled = {}) override;

private:
    BackendFactory backendFactory_;
};

} // namespace qv::separation
