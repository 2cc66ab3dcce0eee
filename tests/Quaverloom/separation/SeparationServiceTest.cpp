/*
 * Runs the vocal separation service end to end: each test writes an input WAV and an ONNX
 * separation graph into a temporary folder, calls separateVocals and reads the 16-bit stem back.
 * The results are checked against the stem helpers' expected chunks, covering chunk placement with
 * margins and fades, progress reports per chunk, peak clamping, mono resampling, and errors or
 * cancellation leaving no file. Two test backends replace inference through the service's factory.
 * One returns fixed values in different memory layouts to check that outputs are read through
 * their strides. The other gives a model whose whole-file answer is known, so chunk boundaries can
 * be checked for seams.
 */
#include "../../platform/ml/OnnxGraph.h"

#include "StemExpectations.h"
#include "TempDir.h"
#include "audio/AudioFile.h"
#include "audio/AudioFileWriter.h"
#include "ml/InferenceBackend.h"
#include "separation/StemReconstruction.h"
#include "separation/VocalSeparationService.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <span>

#include <fftw3.h>

using namespace qv;
using namespace qv::separation;
namespace fs = std::filesystem;
namespace onnx = qv::test::onnx;

namespace {

using namespace qv::test::stem;

// A temporary folder holding a model package "Pkg" with model.onnx built from the given graph
// description, plus an "audio" folder that should end up holding only the stem.
struct Fixture {
    qv::test::TempDir dir;
    fs::path package() const { return dir.path() / "Pkg"; }
    explicit Fixture(onnx::SeparationGraph graph = {}) {
        fs::create_directories(package());
        onnx::writeSeparationGraph(package() / "model.onnx", graph);
        fs::create_directories(dir.path() / "audio");
    }
    fs::path stem() const { return dir.path() / "audio" / "stem.wav"; }
    // Only the stem, never a leftover temporary file.
    std::vector<std::string> audioFolder() const {
        std::vector<std::string> names;
        // Names are sorted so the comparison does not depend on directory iteration order.
        for (const auto& e : fs::directory_iterator(dir.path() / "audio")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Deinterleaves `count` frames of channel c starting at frame `from`; frame i's sample sits at
// i·channels + c.
std::vector<float> channel(const std::vector<float>& interleaved, int channels, int c, std::int64_t from, std::int64_t count) {
    std::vector<float> out;
    for (std::int64_t i = from; i < from + count; ++i) out.push_back(interleaved[static_cast<std::size_t>(i * channels + c)]);
    return out;
}

} // namespace

TEST(VocalSeparation, ChunksKeepTheirPlaceAndProgressCountsThem) {
    constexpr std::int64_t margin = VocalSeparationService::chunkMargin, fade = VocalSeparationService::chunkFade,
                           step = VocalSeparationService::chunkStep;
    struct Case {
        std::int64_t frames;
        std::vector<double> progress;
    } cases[] = {{0, {}},
                 {chunk - margin, {1.0}},
                 {chunk - margin + 1, {0.5, 1.0}}, // its last frames are in the first chunk's margin
                 {chunk, {0.5, 1.0}},
                 {step + chunk - margin + 1, {1.0 / 3, 2.0 / 3, 1.0}}};
    Fixture f({.frames = 40}); // 440·39 samples per chunk: the rest of each chunk is padding
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        const auto input = tone(c.frames, 2, 44100);
        writeInput(f.dir.path() / "in.wav", input, 2, 44100);
        std::vector<double> progress;
        VocalSeparationService().separateVocals(f.dir.path() / "in.wav", f.stem(), f.package(),
                                                [&](double p) { progress.push_back(p); });
        EXPECT_EQ(progress, c.progress);
        const Stem stem = readStem(f.stem());
        EXPECT_EQ(stem.channels, 2);
        EXPECT_EQ(stem.rate, 44100);
        EXPECT_EQ(stem.bits, 16);
        // The stem keeps the input's frame count, whatever the number of chunks.
        ASSERT_EQ(stem.samples.size(), static_cast<std::size_t>(2 * c.frames));
        EXPECT_EQ(f.audioFolder(), std::vector<std::string>{"stem.wav"});
        // Each chunk holds the graph's answer for its own frames, outside the margins and fades
        // it shares with its neighbours.
        const auto count = static_cast<std::int64_t>(c.progress.size());
        for (std::int64_t k = 0; k < count; ++k) {
            // Chunk k starts at k·step and covers up to chunk frames, the last one possibly
            // shorter.
            const std::int64_t start = k * step, n = std::min(chunk, c.frames - start);
            const auto want = expectedChunk(channel(input, 2, 0, start, n), channel(input, 2, 1, start, n), 40);
            // Interior chunks own only the span between the margin and fade at each end; the first
            // chunk starts at 0 and the last runs to its end.
            const std::int64_t from = k == 0 ? 0 : margin + fade, to = k + 1 == count ? n : chunk - margin - fade;
            StereoSignal own{{want.left.begin() + from, want.left.begin() + to}, {want.right.begin() + from, want.right.begin() + to}};
            expectStemMatches(stem, start + from, own);
            if (n == chunk) {
                EXPECT_GT(std::abs(want.left[2000]), 0.0f);
                // Sample 440·39 is the first one past what the 40-frame graph covers.
                EXPECT_EQ(want.left[440 * 39], 0.0f); // padding
            }
        }
    }
}

TEST(VocalSeparation, FullChunkThroughTheRealGraphClampsItsPeaks) {
    Fixture f;
    // Amplitude 400 pushes the float input far beyond ±1, so the stem must clamp.
    const auto input = tone(chunk, 2, 44100, 400.0f); // a float file beyond full scale
    writeInput(f.dir.path() / "in.wav", input, 2, 44100);
    VocalSeparationService().separateVocals(f.dir.path() / "in.wav", f.stem(), f.package(), {});
    const auto want = expectedChunk(channel(input, 2, 0, 0, chunk), channel(input, 2, 1, 0, chunk), 1003);
    const Stem stem = readStem(f.stem());
    ASSERT_EQ(stem.samples.size(), 2u * chunk);
    // The whole file is one chunk, so it owns everything up to its trailing margin and fade.
    const std::int64_t own = chunk - VocalSeparationService::chunkMargin - VocalSeparationService::chunkFade;
    expectStemMatches(stem, 0, {{want.left.begin(), want.left.begin() + own}, {want.right.begin(), want.right.begin() + own}});
    // Counts expected samples exactly at ±1, showing the clamp is reached but does not cover the
    // whole signal.
    const auto peaks = std::count(want.left.begin(), want.left.end(), 1.0f) + std::count(want.left.begin(), want.left.end(), -1.0f);
    EXPECT_GT(peaks, 0) << "the fixture should reach the clamp";
    EXPECT_LT(peaks, 400000) << "and not only the clamp";
}

TEST(VocalSeparation, MonoAt48kIsResampledAndFeedsBothSides) {
    Fixture f({.frames = 40});
    // Ten seconds of mono at 48 kHz; after resampling, the stem must hold exactly chunk stereo
    // frames.
    writeInput(f.dir.path() / "in.wav", tone(480000, 1, 48000), 1, 48000);
    std::vector<double> progress;
    VocalSeparationService().separateVocals(f.dir.path() / "in.wav", f.stem(), f.package(),
                                            [&](double p) { progress.push_back(p); });
    EXPECT_EQ(progress, (std::vector<double>{0.5, 1.0}));
    const Stem stem = readStem(f.stem());
    ASSERT_EQ(stem.samples.size(), 2u * chunk);
    EXPECT_EQ(stem.bits, 16);
    bool sound = false;
    for (std::size_t i = 0; i < chunk; ++i) {
        // Mono input feeds both sides, so every frame's left and right samples must be equal.
        ASSERT_EQ(stem.samples[2 * i], stem.samples[2 * i + 1]) << i;
        sound = sound || stem.samples[2 * i] != 0.0f;
    }
    EXPECT_TRUE(sound);
}

TEST(VocalSeparation, FailuresAndCancelLeaveNoStem) {
    Fixture f({.frames = 40});
    writeInput(f.dir.path() / "in.wav", tone(chunk + 5, 2, 44100), 2, 44100);
    onnx::writeSeparationGraph(f.dir.path() / "bins256.onnx", {.frames = 40, .bins = 256});
    onnx::writeSeparationGraph(f.dir.path() / "real_only.onnx", {.frames = 40, .withImag = false});
    // A file that is not a valid model, to trigger a compilation failure.
    std::ofstream(f.dir.path() / "corrupt.onnx") << "garbage";
    using K = VocalSeparationError::Kind;
    struct Case {
        fs::path input, model;
        K kind;
        std::string message;
    } cases[] = {
        {"in.wav", "bins256.onnx", K::inferenceError, "Inference error: Unexpected freq bins: 256"},
        {"in.wav", "real_only.onnx", K::inferenceError, "Inference error: Model output missing separated_real/separated_imag"},
        {"in.wav", "corrupt.onnx", K::modelCompilationFailed, "Model compilation failed: "},
        {"missing.wav", "Pkg", K::audioLoadFailed, "Audio load failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        try {
            VocalSeparationService().separateVocals(f.dir.path() / c.input, f.stem(), f.dir.path() / c.model, {});
            ADD_FAILURE() << "no error";
        } catch (const VocalSeparationError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            // rfind at position 0 checks that the message starts with the expected prefix.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        // A failed run must leave no stem and no temporary file.
        EXPECT_TRUE(f.audioFolder().empty());
    }

    int chunks = 0;
    // The cancel callback turns true once the first chunk has reported progress; the run must then
    // throw SeparationCancelled without reporting a second chunk.
    EXPECT_THROW(VocalSeparationService().separateVocals(f.dir.path() / "in.wav", f.stem(), f.package(),
                                                         [&](double) { ++chunks; }, [&] { return chunks == 1; }),
                 SeparationCancelled);
    EXPECT_EQ(chunks, 1);
    EXPECT_TRUE(f.audioFolder().empty());
}

namespace {
// Answers with the same values in any memory layout: `order` lists the dimensions from the
// slowest-varying to the fastest in memory.
class LayoutBackend : public ml::InferenceBackend {
public:
    // `order` lists tensor dimensions from the largest stride to the smallest.
    explicit LayoutBackend(std::array<int, 4> order)
        : order_(order) {}
    std::optional<std::string> load(const fs::path&) override { return std::nullopt; }
    std::optional<std::string> run(const std::string&, const ml::Tensor&, const std::vector<std::string>& names,
                                   std::map<std::string, ml::Tensor>& outputs) override {
        const std::vector<std::int64_t> shape{1, 9, 30, 257};
        for (const auto& name : names) {
            ml::Tensor t = ml::Tensor::zeros(shape);
            std::int64_t stride = 1;
            // Strides are built from the innermost listed dimension outward, e.g. order {0, 3, 2,
            // 1} gives the channel dimension stride 1, frames 9 and bins 270.
            for (int k = 3; k >= 0; --k) t.strides[order_[k]] = stride, stride *= shape[order_[k]];
            for (int c = 0; c < 9; ++c)
                for (int fr = 0; fr < 30; ++fr)
                    for (int b = 0; b < 257; ++b)
                        t.mutableData()[c * t.strides[1] + fr * t.strides[2] + b * t.strides[3]] =
                            static_cast<float>(std::sin(c * 1.3 + fr * 0.07 + b * 0.11 + (name == "separated_imag")));
            outputs[name] = t;
        }
        return std::nullopt;
    }

private:
    std::array<int, 4> order_;
};
} // namespace

TEST(VocalSeparation, ReadsOutputsThroughTheirStrides) {
    Fixture f;
    writeInput(f.dir.path() / "in.wav", tone(20000, 2, 44100), 2, 44100);
    std::vector<std::vector<float>> stems;
    // Row-major, and two permuted layouts that must yield identical stems.
    for (std::array<int, 4> order : {std::array{0, 1, 2, 3}, std::array{0, 3, 2, 1}, std::array{2, 0, 3, 1}}) {
        VocalSeparationService([order] { return std::make_unique<LayoutBackend>(order); })
            .separateVocals(f.dir.path() / "in.wav", f.stem(), f.package(), {});
        stems.push_back(readStem(f.stem()).samples);
    }
    ASSERT_EQ(stems[0].size(), 40000u);
    // Frame 5000's left sample must carry sound, so equality between layouts is not just silence.
    EXPECT_NE(stems[0][2 * 5000], 0.0f);
    EXPECT_EQ(stems[1], stems[0]);
    EXPECT_EQ(stems[2], stems[0]);
}

namespace {
// A model whose spectra are the centred short-time transforms of its input's four polyphase
// components: its stem is the sub-band synthesis filter applied to the input, a fixed filter whose
// answer for the whole file needs no chunks at all.
class PolyphaseBackend : public ml::InferenceBackend {
public:
    // One FFTW plan and buffer pair, allocated once and reused for every frame; the destructor
    // releases them.
    PolyphaseBackend() {
        frame_ = fftwf_alloc_real(nFFT);
        bins_ = fftwf_alloc_complex(numFreqBins);
        plan_ = fftwf_plan_dft_r2c_1d(nFFT, frame_, bins_, FFTW_ESTIMATE);
    }
    ~PolyphaseBackend() override {
        fftwf_destroy_plan(plan_);
        fftwf_free(frame_);
        fftwf_free(bins_);
    }
    std::optional<std::string> load(const fs::path&) override { return std::nullopt; }
    std::optional<std::string> run(const std::string&, const ml::Tensor& input, const std::vector<std::string>&,
                                   std::map<std::string, ml::Tensor>& outputs) override {
        // Each band gets every numSubbands-th input sample; 1 + bandLength/hop frames cover a band
        // with centred frames.
        const std::int64_t samples = input.shape[2], bandLength = samples / numSubbands;
        const std::int64_t frames = 1 + bandLength / hopLength;
        ml::Tensor re = ml::Tensor::zeros({1, numChannels, frames, numFreqBins});
        ml::Tensor im = ml::Tensor::zeros({1, numChannels, frames, numFreqBins});
        for (int side = 0; side < 2; ++side)
            for (int band = 0; band < numSubbands; ++band) {
                const int c = side * numSubbands + band;
                for (std::int64_t t = 0; t < frames; ++t) {
                    for (int i = 0; i < nFFT; ++i) {
                        // Frame t is centred on band sample t·hop, so its first half reaches
                        // before the start, where zeros are used, as in a centred transform.
                        const std::int64_t k = t * hopLength - nFFT / 2 + i;
                        // Band `band` of side `side` reads input sample numSubbands·k + band
                        // through the input's strides.
                        const float x = k >= 0 && k < bandLength ? input.data[side * input.strides[1] + (numSubbands * k + band) * input.strides[2]] : 0.0f;
                        frame_[i] = x * static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / (nFFT - 1)));
                    }
                    fftwf_execute(plan_);
                    for (int b = 0; b < numFreqBins; ++b) {
                        // Output channel side·numSubbands + band; the bin index is added without a
                        // stride because zeros gives this tensor a contiguous last dimension.
                        const std::int64_t at = c * re.strides[1] + t * re.strides[2] + b;
                        re.mutableData()[at] = bins_[b][0];
                        im.mutableData()[at] = bins_[b][1];
                    }
                }
            }
        outputs["separated_real"] = re;
        outputs["separated_imag"] = im;
        return std::nullopt;
    }

private:
    float* frame_;
    fftwf_complex* bins_;
    fftwf_plan plan_;
};
} // namespace

// Fault caught: chunks run one after another with nothing shared, so the frames at each chunk's end
// (where the spectra stop short and the synthesis filter reads past the chunk) are wrong or
// silent: a click every ten seconds. Across every boundary the stem must be what the model gives
// for the whole input at once.
TEST(VocalSeparation, ChunkBoundariesLeaveNoTrace) {
    Fixture f;
    // Sized to need three chunks, as the three progress reports confirm.
    const std::int64_t frames = 2 * VocalSeparationService::chunkSize + 4004;
    auto input = tone(frames, 2, 44100, 0.5f);
    // A second tone added across the interleaved samples, so the left and right channels differ.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] += 0.3f * static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
    writeInput(f.dir.path() / "in.wav", input, 2, 44100);
    std::vector<double> progress;
    VocalSeparationService([] { return std::make_unique<PolyphaseBackend>(); })
        .separateVocals(f.dir.path() / "in.wav", f.stem(), f.package(), [&](double p) { progress.push_back(p); });
    EXPECT_EQ(progress, (std::vector<double>{1.0 / 3, 2.0 / 3, 1.0}));
    const Stem stem = readStem(f.stem());
    ASSERT_EQ(stem.samples.size(), input.size());

    for (int side = 0; side < 2; ++side) {
        std::vector<std::vector<float>> bands(numSubbands, std::vector<float>(static_cast<std::size_t>(frames / numSubbands)));
        for (std::size_t k = 0; k < bands[0].size(); ++k)
            for (int b = 0; b < numSubbands; ++b) bands[b][k] = input[2 * (numSubbands * k + b) + side];
        const std::vector<std::span<const float>> views(bands.begin(), bands.end());
        // The reference is the synthesis filter run over the whole file in one go, with no chunk
        // boundaries.
        const auto whole = synthesizeSubbands(views);
        ASSERT_EQ(whole.size(), static_cast<std::size_t>(frames));
        double worst = 0, loudest = 0;
        std::int64_t at = -1;
        for (std::size_t i = 0; i < whole.size(); ++i) {
            // The stem is 16-bit: half a step of rounding.
            const double error = std::abs(stem.samples[2 * i + side] - std::clamp(whole[i], -1.0f, 1.0f));
            if (error > worst) worst = error, at = static_cast<std::int64_t>(i);
            loudest = std::max(loudest, double(std::abs(whole[i])));
        }
        // Half a 16-bit step is 0.5/32768 ≈ 1.5e-5, on top of a 1e-4 allowance for float error.
        EXPECT_LT(worst, 1e-4 + 0.5 / 32768) << "side " << side << " at frame " << at;
        // Ensures the comparison runs over an audible signal rather than near-silence.
        EXPECT_GT(loudest, 0.1);
    }
}
