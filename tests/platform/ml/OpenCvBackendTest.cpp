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
    for (std::int64_t i = 0; i < in.elementCount(); ++i) in.mutableData()[i] = static_cast<float>(i % 100003) * 1e-3f;
    return in;
}
float at(const Tensor& t, std::int64_t c, std::int64_t f, std::int64_t b) {
    return t.data[c * t.strides[1] + f * t.strides[2] + b * t.strides[3]];
}
} // namespace

TEST(OpenCvBackend, RunsAnOnnxGraphMadeByTheTest) {
    qv::test::TempDir dir;
    const auto path = dir.path() / "model.onnx";
    onnx::writeSeparationGraph(path);
    auto backend = makeOpenCvBackend(2);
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
    ASSERT_EQ(backend->run("waveform", ramp(), {"separated_real", "separated_imag"}, out), std::nullopt);
    EXPECT_EQ(out.count("separated_real"), 1u);
    EXPECT_EQ(out.count("separated_imag"), 0u);

    std::ofstream(dir.path() / "corrupt.onnx") << "not a graph at all";
    EXPECT_NE(backend->load(dir.path() / "corrupt.onnx"), std::nullopt);
    EXPECT_NE(backend->load(dir.path() / "missing.onnx"), std::nullopt);
    EXPECT_NE(backend->run("waveform", ramp(), {"separated_real"}, out), std::nullopt); // a failed load leaves none
}
