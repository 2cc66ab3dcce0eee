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

using namespace qv;
using namespace qv::separation;
namespace fs = std::filesystem;
namespace onnx = qv::test::onnx;

namespace {

using namespace qv::test::stem;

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
        for (const auto& e : fs::directory_iterator(dir.path() / "audio")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

std::vector<float> channel(const std::vector<float>& interleaved, int channels, int c, std::int64_t from, std::int64_t count) {
    std::vector<float> out;
    for (std::int64_t i = from; i < from + count; ++i) out.push_back(interleaved[static_cast<std::size_t>(i * channels + c)]);
    return out;
}

} // namespace

TEST(VocalSeparation, ChunksKeepTheirPlaceAndProgressCountsThem) {
    struct Case {
        std::int64_t frames;
        std::vector<double> progress;
    } cases[] = {{0, {}}, {chunk, {1.0}}, {chunk + 1, {0.5, 1.0}}};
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
        ASSERT_EQ(stem.samples.size(), static_cast<std::size_t>(2 * c.frames));
        EXPECT_EQ(f.audioFolder(), std::vector<std::string>{"stem.wav"});
        for (std::int64_t start = 0; start < c.frames; start += chunk) {
            const std::int64_t n = std::min(chunk, c.frames - start);
            const auto want = expectedChunk(channel(input, 2, 0, start, n), channel(input, 2, 1, start, n), 40);
            expectStemMatches(stem, start, want);
            if (n == chunk) {
                EXPECT_GT(std::abs(want.left[1000]), 0.0f);
                EXPECT_EQ(want.left[440 * 39], 0.0f); // padding
            }
        }
    }
}

TEST(VocalSeparation, FullChunkThroughTheRealGraphClampsItsPeaks) {
    Fixture f;
    const auto input = tone(chunk, 2, 44100, 400.0f); // a float file beyond full scale
    writeInput(f.dir.path() / "in.wav", input, 2, 44100);
    VocalSeparationService().separateVocals(f.dir.path() / "in.wav", f.stem(), f.package(), {});
    const auto want = expectedChunk(channel(input, 2, 0, 0, chunk), channel(input, 2, 1, 0, chunk), 1003);
    const Stem stem = readStem(f.stem());
    ASSERT_EQ(stem.samples.size(), 2u * chunk);
    expectStemMatches(stem, 0, want);
    const auto peaks = std::count(want.left.begin(), want.left.end(), 1.0f) + std::count(want.left.begin(), want.left.end(), -1.0f);
    EXPECT_GT(peaks, 0) << "the fixture should reach the clamp";
    EXPECT_LT(peaks, 400000) << "and not only the clamp";
    EXPECT_EQ(stem.samples[2 * 440880], 0.0f); // 440·1002 samples, then padding to the chunk's length
}

TEST(VocalSeparation, MonoAt48kIsResampledAndFeedsBothSides) {
    Fixture f({.frames = 40});
    writeInput(f.dir.path() / "in.wav", tone(480000, 1, 48000), 1, 48000);
    std::vector<double> progress;
    VocalSeparationService().separateVocals(f.dir.path() / "in.wav", f.stem(), f.package(),
                                            [&](double p) { progress.push_back(p); });
    EXPECT_EQ(progress, std::vector<double>{1.0});
    const Stem stem = readStem(f.stem());
    ASSERT_EQ(stem.samples.size(), 2u * chunk);
    EXPECT_EQ(stem.bits, 16);
    bool sound = false;
    for (std::size_t i = 0; i < chunk; ++i) {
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
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        EXPECT_TRUE(f.audioFolder().empty());
    }

    int chunks = 0;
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
    explicit LayoutBackend(std::array<int, 4> order)
        : order_(order) {}
    std::optional<std::string> load(const fs::path&) override { return std::nullopt; }
    std::optional<std::string> run(const std::string&, const ml::Tensor&, const std::vector<std::string>& names,
                                   std::map<std::string, ml::Tensor>& outputs) override {
        const std::vector<std::int64_t> shape{1, 9, 30, 257};
        for (const auto& name : names) {
            ml::Tensor t = ml::Tensor::zeros(shape);
            std::int64_t stride = 1;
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
    for (std::array<int, 4> order : {std::array{0, 1, 2, 3}, std::array{0, 3, 2, 1}, std::array{2, 0, 3, 1}}) {
        VocalSeparationService([order] { return std::make_unique<LayoutBackend>(order); })
            .separateVocals(f.dir.path() / "in.wav", f.stem(), f.package(), {});
        stems.push_back(readStem(f.stem()).samples);
    }
    ASSERT_EQ(stems[0].size(), 40000u);
    EXPECT_NE(stems[0][2 * 5000], 0.0f);
    EXPECT_EQ(stems[1], stems[0]);
    EXPECT_EQ(stems[2], stems[0]);
}
