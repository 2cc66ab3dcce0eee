/*
 * Runs the OpenCV inference backend on ONNX files written by OnnxGraph.h. Their outputs are known
 * copies of input samples, so every check compares exact floats. The tests cover a full run,
 * missing outputs and bad files, and whether a result kept from one run survives later runs that
 * reuse buffers.
 */
#include "OnnxGraph.h"

#include "TempDir.h"
#include "ml/InferenceBackend.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace qv::ml;
namespace onnx = qv::test::onnx;

namespace {
Tensor ramp() {
    Tensor in = Tensor::zeros({1, 2, 441000});
    // Values cycle every 100003 samples, so nearby positions hold distinct values and a shifted
    // copy shows up.
    for (std::int64_t i = 0; i < in.elementCount(); ++i) in.mutableData()[i] = static_cast<float>(i % 100003) * 1e-3f;
    return in;
}
// Reads element [0, c, f, b] through the tensor's strides, so the check does not depend on how the
// output is laid out.
float at(const Tensor& t, std::int64_t c, std::int64_t f, std::int64_t b) {
    return t.data[c * t.strides[1] + f * t.strides[2] + b * t.strides[3]];
}
} // namespace

TEST(OpenCvBackend, RunsAnOnnxGraphMadeByTheTest) {
    qv::test::TempDir dir;
    const auto path = dir.path() / "model.onnx";
    onnx::writeSeparationGraph(path);
    auto backend = makeOpenCvBackend(2);
    // load and run return nullopt on success and an error otherwise.
    ASSERT_EQ(backend->load(path), std::nullopt);
    const Tensor in = ramp();
    std::map<std::string, Tensor> out;
    ASSERT_EQ(backend->run("waveform", in, {"separated_real", "separated_imag"}, out), std::nullopt);
    ASSERT_EQ(out.size(), 2u);
    const Tensor& re = out.at("separated_real");
    const Tensor& im = out.at("separated_imag");
    EXPECT_EQ(re.shape, (std::vector<std::int64_t>{1, 8, 1003, 257}));
    EXPECT_EQ(im.shape, re.shape);
    const std::int64_t span = 1003 * 257;
    for (std::int64_t c : {0, 1, 6, 7})
        for (auto [f, b] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {500, 17}, {1002, 256}}) {
            // i is the frame-major offset within a side. At c = 7, f = 1002, b = 256 it is 257770,
            // the last offset of the span, so the imaginary check reads index 441000 + 441000 −
            // 257771 + 257770 = 881999, the input's last sample.
            const std::int64_t side = c % 2, i = f * 257 + b;
            EXPECT_EQ(at(re, c, f, b), in.data[side * 441000 + i]) << c << " " << f << " " << b;
            EXPECT_EQ(at(im, c, f, b), in.data[side * 441000 + 441000 - span + i]);
        }
}

TEST(OpenCvBackend, ReportsWhatAGraphLacksAndBadFiles) {
    qv::test::TempDir dir;
    auto backend = makeOpenCvBackend(1);
    std::map<std::string, Tensor> out;
    EXPECT_NE(backend->run("waveform", ramp(), {"separated_real"}, out), std::nullopt); // nothing loaded

    onnx::writeSeparationGraph(dir.path() / "real_only.onnx", {.withImag = false});
    ASSERT_EQ(backend->load(dir.path() / "real_only.onnx"), std::nullopt);
    // Asking for an output the graph lacks is not an error; that name is simply absent from out.
    ASSERT_EQ(backend->run("waveform", ramp(), {"separated_real", "separated_imag"}, out), std::nullopt);
    EXPECT_EQ(out.count("separated_real"), 1u);
    EXPECT_EQ(out.count("separated_imag"), 0u);

    std::ofstream(dir.path() / "corrupt.onnx") << "not a graph at all";
    EXPECT_NE(backend->load(dir.path() / "corrupt.onnx"), std::nullopt);
    EXPECT_NE(backend->load(dir.path() / "missing.onnx"), std::nullopt);
    EXPECT_NE(backend->run("waveform", ramp(), {"separated_real"}, out), std::nullopt); // a failed load leaves none
}

// Runs write into the buffers of the run before when no one holds them any more; a result still held
// must keep its values.
TEST(OpenCvBackend, AResultHeldAcrossRunsKeepsItsValues) {
    qv::test::TempDir dir;
    onnx::writeSeparationGraph(dir.path() / "model.onnx");
    auto backend = makeOpenCvBackend(2);
    ASSERT_EQ(backend->load(dir.path() / "model.onnx"), std::nullopt);
    const Tensor first = ramp(), second = ramp();
    // first holds values of 0 and up, while second holds −2x − 1, which is at most −1, so no value
    // from one run can pass for the other's.
    for (std::int64_t i = 0; i < second.elementCount(); ++i) second.mutableData()[i] = -2.0f * first.data[i] - 1.0f;
    const auto expectFrom = [](const Tensor& in, const std::map<std::string, Tensor>& out, const char* what) {
        const Tensor& re = out.at("separated_real");
        const Tensor& im = out.at("separated_imag");
        for (std::int64_t c : {0, 3, 7})
            for (std::int64_t i : {std::int64_t{0}, std::int64_t{12345}, std::int64_t{1003 * 257 - 1}}) {
                const std::int64_t side = c % 2, f = i / 257, b = i % 257;
                EXPECT_EQ(at(re, c, f, b), in.data[side * 441000 + i]) << what << " " << c << " " << i;
                EXPECT_EQ(at(im, c, f, b), in.data[side * 441000 + 441000 - 1003 * 257 + i]) << what;
            }
    };
    std::map<std::string, Tensor> held;
    ASSERT_EQ(backend->run("waveform", first, {"separated_real", "separated_imag"}, held), std::nullopt);
    for (int run = 0; run < 3; ++run) {
        // A result dropped before the run, as a caller's per-run map is; then the other input.
        std::map<std::string, Tensor> out;
        ASSERT_EQ(backend->run("waveform", second, {"separated_real", "separated_imag"}, out), std::nullopt);
        expectFrom(second, out, "new");
        expectFrom(first, held, "held");
        // The new result must sit in storage other than the one still held.
        EXPECT_NE(out.at("separated_real").data, held.at("separated_real").data);
    }
    // Only the real part let go: the imaginary part held must survive the run that reuses the real one.
    held.erase("separated_real");
    std::map<std::string, Tensor> out;
    ASSERT_EQ(backend->run("waveform", second, {"separated_real", "separated_imag"}, out), std::nullopt);
    expectFrom(second, out, "after partial release");
    const Tensor& im = held.at("separated_imag");
    // Channel 5 reads side 1, and f = 1002, b = 256 is the span's last offset, so it maps to
    // first's final sample. Channel 2 at the origin maps to side 0's imaginary start, index 441000
    // − 257771.
    EXPECT_EQ(at(im, 5, 1002, 256), first.data[441000 + 441000 - 1]);
    EXPECT_EQ(at(im, 2, 0, 0), first.data[441000 - 1003 * 257]);
}
