/*
 * Isolates the vocal stem of an audio file by running the model over overlapping stereo windows
 * and writing the result as 16-bit WAV. StereoReader yields exactly the input's length in
 * working-format frames; each window's model output is shape-checked, turned back into samples by
 * reconstructStereo, cut at its margins and cross-faded with the previous window's held-back tail.
 * Every step touching the file, the backend or the writer runs on the shared processing queue, so
 * steps from concurrent separations never run at the same time. Output goes to a hidden partial
 * file that is renamed onto the target only after a successful close.
 */
#include "separation/VocalSeparationService.h"

#include "audio/AudioConverter.h"
#include "audio/AudioFile.h"
#include "audio/AudioFileError.h"
#include "audio/AudioFileWriter.h"
#include "ml/InferenceBackend.h"
#include "model/Uuid.h"
#include "separation/SerialWorker.h"
#include "separation/StemReconstruction.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

namespace qv::separation {

namespace fs = std::filesystem;
using Kind = VocalSeparationError::Kind;

namespace {

constexpr AudioFormat workingFormat{VocalSeparationService::sampleRate, 2};
// A chunk needs about 1003 frames; far more would only cost memory, as the result is cut to the chunk.
constexpr std::int64_t maxFrames = 4096;

// The input as consecutive stereo frames at 44.1 kHz, read and converted a block at a time; exactly
// `total()` frames, the converter's last few frames trimmed or padded.
class StereoReader {
public:
    explicit StereoReader(const fs::path& path)
        : file_(open(path)) {
        const AudioFormat format = file_.format();
        const std::int64_t frames = wrap(Kind::audioLoadFailed, [&] { return file_.frames(); });
        if (frames >= (std::int64_t{1} << 32)) throw VocalSeparationError(Kind::audioLoadFailed, "The file is too long");
        // Only a rate change alters the frame count; a channel-count change alone keeps it, yet
        // still creates a converter below because the formats differ.
        total_ = format.sampleRate == workingFormat.sampleRate
                     ? frames
                     : convertedFrameCount(frames, format.sampleRate, workingFormat.sampleRate);
        if (format != workingFormat)
            converter_.emplace(wrap(Kind::resamplingFailed, [&] { return AudioConverter(format, workingFormat); }));
    }

    std::int64_t total() const { return total_; }

    // The next `frames` frames into `left` and `right`.
    void next(std::int64_t frames, float* left, float* right) {
        // Counts interleaved floats, two per stereo frame.
        const auto want = static_cast<std::size_t>(frames) * 2;
        while (pending_.size() - used_ < want && !ended_) refill();
        const std::size_t have = std::min(want, pending_.size() - used_);
        const float* in = pending_.data() + used_;
        for (std::size_t i = 0; i < static_cast<std::size_t>(frames); ++i) {
            // Frames missing after the input ends are written as zeros, so the caller always gets
            // `frames` frames.
            left[i] = 2 * i < have ? in[2 * i] : 0.0f;
            right[i] = 2 * i + 1 < have ? in[2 * i + 1] : 0.0f;
        }
        used_ += have;
        // Consumed samples are erased only after more than 2^20 floats have been used, which keeps
        // erasing rare; deliveredBefore_ keeps the erased frames so delivered() still counts from
        // the start.
        if (used_ > (std::size_t{1} << 20)) {
            deliveredBefore_ += static_cast<std::int64_t>(used_ / 2);
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used_));
            used_ = 0;
        }
    }

private:
    static AudioFile open(const fs::path& path) {
        return wrap(Kind::audioLoadFailed, [&] { return AudioFile::open(path); });
    }

    // Turns an AudioFileError from `f` into a VocalSeparationError of `kind` with the same text;
    // other exceptions pass through.
    template <typename F>
    static auto wrap(Kind kind, F&& f) -> decltype(f()) {
        try {
            return f();
        } catch (const AudioFileError& e) {
            throw VocalSeparationError(kind, e.what());
        }
    }

    void refill() {
        constexpr std::int64_t block = 1 << 16;
        const int channels = file_.channels();
        block_.resize(static_cast<std::size_t>(block * channels));
        const std::int64_t got = wrap(Kind::audioLoadFailed, [&] { return file_.read(readFrame_, block_); });
        readFrame_ += got;
        // A short read marks the end; a file whose length is a multiple of the block ends on the
        // next read, which returns 0 frames.
        const bool end = got < block;
        // Without a converter the format already equals workingFormat, so the raw block is stereo
        // and goes in as is.
        if (!converter_) {
            pending_.insert(pending_.end(), block_.begin(), block_.begin() + static_cast<std::ptrdiff_t>(got * channels));
        } else {
            wrap(Kind::resamplingFailed, [&] { converter_->process(block_.data(), got, end, pending_); });
        }
        ended_ = end;
        // Frames past the exact length (the converter's filter tail) are never delivered.
        const auto limit = static_cast<std::size_t>(total_ - delivered()) * 2 + used_;
        if (pending_.size() > limit) pending_.resize(limit);
    }
    std::int64_t delivered() const { return deliveredBefore_ + static_cast<std::int64_t>(used_ / 2); }

    AudioFile file_;
    std::optional<AudioConverter> converter_;
    std::int64_t total_ = 0, readFrame_ = 0, deliveredBefore_ = 0;
    std::vector<float> block_, pending_;
    std::size_t used_ = 0;
    bool ended_ = false;
};

// Reads one output through its own strides into eight frame-major channels of frames·257 values.
std::vector<std::vector<float>> channelsOf(const ml::Tensor& t, std::int64_t frames) {
    std::vector<std::vector<float>> channels(numChannels, std::vector<float>(static_cast<std::size_t>(frames) * numFreqBins));
    for (int c = 0; c < numChannels; ++c) {
        float* out = channels[c].data();
        for (std::int64_t f = 0; f < frames; ++f) {
            // Each value is located through the tensor's strides: dimension 1 selects the channel,
            // 2 the frame and 3 the bin, at batch index 0.
            const float* row = t.data + c * t.strides[1] + f * t.strides[2];
            for (int b = 0; b < numFreqBins; ++b) *out++ = row[b * t.strides[3]];
        }
    }
    return channels;
}

// Bins contiguous in memory are read in place; any other layout is gathered first.
StereoSignal reconstructFrom(const ml::Tensor& real, const ml::Tensor& imag, std::int64_t frames, std::int64_t n) {
    const auto target = static_cast<std::size_t>(n);
    // Spans need contiguous bins, so any other bin stride is copied out through channelsOf first.
    if (real.strides[3] != 1 || imag.strides[3] != 1)
        return reconstructStereo(channelsOf(real, frames), channelsOf(imag, frames), static_cast<int>(frames), target);
    const auto inPlace = [](const ml::Tensor& t) {
        return [&t](int c, std::size_t f) {
            return std::span<const float>(t.data + c * t.strides[1] + static_cast<std::int64_t>(f) * t.strides[2],
                                          numFreqBins);
        };
    };
    return reconstructStereo(inPlace(real), inPlace(imag), static_cast<int>(frames), target);
}

// Windows of chunkSize frames, each starting chunkStep after the previous one, until one reaches
// the end with no margin left to cut; none for an empty input.
std::int64_t chunkCount(std::int64_t total) {
    using S = VocalSeparationService;
    // Example with chunkSize 10, chunkMargin 2, chunkStep 6: total 8 gives beyondFirst 0 and one
    // chunk; total 9 gives 1 + ceil(1/6) = 2.
    if (total <= 0) return 0;
    const std::int64_t beyondFirst = total - (S::chunkSize - S::chunkMargin);
    return beyondFirst <= 0 ? 1 : 1 + (beyondFirst + S::chunkStep - 1) / S::chunkStep;
}

// Dimension 1 may hold more than eight channels; only the first eight are read.
bool fitsSeparation(const ml::Tensor& t, std::int64_t frames) {
    return t.shape.size() == 4 && t.strides.size() == 4 && t.shape[0] >= 1 && t.shape[1] >= numChannels &&
           t.shape[2] == frames && t.shape[3] == numFreqBins;
}

} // namespace

VocalSeparationService::VocalSeparationService(BackendFactory backendFactory)
    : backendFactory_(backendFactory ? std::move(backendFactory) : [] { return ml::makeOpenCvBackend(4); }) {}

void VocalSeparationService::separateVocals(const fs::path& input, const fs::path& output, const fs::path& model,
                                            const ProgressHandler& progress, const CancelCheck& isCancelled) {
    std::unique_ptr<StereoReader> reader;
    // Building the reader here opens the file and raises its load errors before any output file
    // exists.
    runOnProcessingQueue([&] { reader = std::make_unique<StereoReader>(input); });

    std::unique_ptr<ml::InferenceBackend> backend;
    runOnProcessingQueue([&] {
        backend = backendFactory_();
        // A directory is taken to hold graphFileName; any other path is loaded directly.
        const fs::path graph = fs::is_directory(model) ? model / graphFileName : model;
        if (auto error = backend->load(graph)) throw VocalSeparationError(Kind::modelCompilationFailed, *error);
    });

    const std::int64_t total = reader->total();
    const std::int64_t chunks = chunkCount(total);
    // A random id keeps concurrent separations to the same output apart; the finished file appears
    // under `output` only through the final rename.
    const fs::path partial = output.parent_path() / ("." + output.filename().string() + "." + Uuid::random().toString() + ".partial");
    // Declared outside the try so the catch can replace it before the partial file is removed.
    AudioFileWriter writer;
    try {
        runOnProcessingQueue([&] {
            writer = AudioFileWriter(partial, {AudioContainer::wav, SampleFormat::pcm16, workingFormat});
        });
        // Left samples occupy the first chunkSize floats and right the next chunkSize, as the
        // pointers below assume.
        ml::Tensor waveform = ml::Tensor::zeros({1, 2, chunkSize});
        // The input of the window being run: it keeps the previous window's last frames, so each
        // window reads only its new frames.
        std::vector<float> windowLeft(static_cast<std::size_t>(chunkSize)), windowRight(windowLeft.size());
        std::int64_t windowFrames = 0;
        std::vector<float> interleaved, tailLeft, tailRight;
        for (std::int64_t k = 0; k < chunks; ++k) {
            if (isCancelled && isCancelled()) throw SeparationCancelled();
            const std::int64_t start = k * chunkStep;
            // Only the last window can be shorter than chunkSize.
            const std::int64_t n = std::min(chunkSize, total - start);
            const bool last = k + 1 == chunks;
            runOnProcessingQueue([&] {
                if (k > 0) {
                    // Example with chunkSize 10 and chunkStep 6: a full previous window keeps its
                    // last 4 frames at the front, and 6 new frames are read after them.
                    const std::int64_t kept = windowFrames - chunkStep;
                    std::copy_n(windowLeft.begin() + chunkStep, kept, windowLeft.begin());
                    std::copy_n(windowRight.begin() + chunkStep, kept, windowRight.begin());
                    windowFrames = kept;
                }
                reader->next(n - windowFrames, windowLeft.data() + windowFrames, windowRight.data() + windowFrames);
                windowFrames = n;
                float* left = waveform.mutableData();
                float* right = left + chunkSize;
                std::copy_n(windowLeft.begin(), n, left);
                std::copy_n(windowRight.begin(), n, right);
                // A short last chunk reaches the model padded with silence.
                std::fill(left + n, left + chunkSize, 0.0f);
                std::fill(right + n, right + chunkSize, 0.0f);

                std::map<std::string, ml::Tensor> outputs;
                if (auto error = backend->run("waveform", waveform, {"separated_real", "separated_imag"}, outputs))
                    throw VocalSeparationError(Kind::inferenceError, *error);
                const auto re = outputs.find("separated_real"), im = outputs.find("separated_imag");
                if (re == outputs.end() || im == outputs.end())
                    throw VocalSeparationError(Kind::inferenceError, "Model output missing separated_real/separated_imag");
                const ml::Tensor& real = re->second;
                if (real.shape.size() == 4 && real.shape[3] != numFreqBins)
                    throw VocalSeparationError(Kind::inferenceError, "Unexpected freq bins: " + std::to_string(real.shape[3]));
                // The frame count comes from the model's output, not from n; reconstruction then
                // cuts the samples to n.
                const std::int64_t frames = real.shape.size() == 4 ? real.shape[2] : 0;
                // maxFrames bounds what the output tensors may ask reconstruction to allocate.
                if (!fitsSeparation(real, frames) || !fitsSeparation(im->second, frames) || frames > maxFrames)
                    throw VocalSeparationError(Kind::inferenceError, "Unexpected output shape");

                auto stem = reconstructFrom(real, im->second, frames, n);
                // A result shorter than the chunk is padded with silence.
                stem.left.resize(static_cast<std::size_t>(n), 0.0f);
                stem.right.resize(static_cast<std::size_t>(n), 0.0f);
                // The chunk's edges are cut where a neighbour covers them, and the neighbours'
                // shared frames cross-fade: the model's output at a chunk's ends, which hears only
                // one side, never reaches the stem.
                const std::int64_t from = k == 0 ? 0 : chunkMargin;
                const std::int64_t to = last ? n : chunkSize - chunkMargin;
                // For every window but the last, the final chunkFade samples of the kept range are
                // held back as the tail to blend with the next window.
                const std::int64_t handOver = last ? to : to - chunkFade;
                // Sized once: grown a sample at a time, it would be copied into ever larger blocks.
                interleaved.resize(static_cast<std::size_t>(2 * std::max<std::int64_t>(0, handOver - from)));
                float* out = interleaved.data();
                for (std::int64_t i = from; i < handOver; ++i) {
                    float l = stem.left[static_cast<std::size_t>(i)], r = stem.right[static_cast<std::size_t>(i)];
                    if (k > 0 && i - from < chunkFade) {
                        const auto j = static_cast<std::size_t>(i - from);
                        // Weights sit at sample centres, e.g. chunkFade 4 gives 0.125, 0.375,
                        // 0.625, 0.875, moving from the tail towards the new window and never
                        // reaching exactly 0 or 1.
                        const float w = (static_cast<float>(j) + 0.5f) / static_cast<float>(chunkFade);
                        l = tailLeft[j] + w * (l - tailLeft[j]);
                        r = tailRight[j] + w * (r - tailRight[j]);
                    }
                    // Clamped before the 16-bit conversion; NaN becomes silence.
                    const auto clamp = [](float x) { return std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f); };
                    *out++ = clamp(l);
                    *out++ = clamp(r);
                }
                // The last window has handOver equal to `to`, so its tail is empty.
                tailLeft.assign(stem.left.begin() + handOver, stem.left.begin() + to);
                tailRight.assign(stem.right.begin() + handOver, stem.right.begin() + to);
                writer.write(interleaved);
            });
            // Reported on the calling thread after each window, e.g. 4 chunks report 0.25, 0.5,
            // 0.75 and 1.
            if (progress) progress(static_cast<double>(k + 1) / static_cast<double>(chunks));
        }
        runOnProcessingQueue([&] {
            // Closed before the rename, so the file under `output` is complete once it appears.
            writer.close();
            fs::rename(partial, output);
        });
    } catch (...) {
        writer = AudioFileWriter();
        std::error_code ec;
        // The error_code overload means a failed removal, or a partial file that was never
        // created, does not replace the exception rethrown below.
        fs::remove(partial, ec);
        throw;
    }
}

} // namespace qv::separation
