// Vocal separation's hot paths against the library calls they are built on.

#include "BenchRatio.h"
#include "OnnxGraph.h"
#include "ZipBuilder.h"

#include "audio/AudioFileWriter.h"
#include "ml/InferenceBackend.h"
#include "separation/StemReconstruction.h"
#include "separation/VocalSeparationService.h"
#include "separation/ZipReader.h"

#include <fftw3.h>
#include <zlib.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::separation;

namespace {

// Both BM_InverseSTFT and BM_FftwTransforms run over all these frames, so they do the same number
// of inverse transforms.
constexpr int frames = 1003;

// A spectrogram of random values in [-1, 1), seed 1, so every run sees the same input; the views
// alias the rows, which must not be resized afterwards.
struct Spectra {
    std::vector<std::vector<float>> re, im;
    std::vector<std::span<const float>> reViews, imViews;
    Spectra() {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> d(-1, 1);
        for (int t = 0; t < frames; ++t) {
            re.emplace_back(numFreqBins), im.emplace_back(numFreqBins);
            for (int k = 0; k < numFreqBins; ++k) re[t][k] = d(rng), im[t][k] = d(rng);
        }
        reViews.assign(re.begin(), re.end()), imViews.assign(im.begin(), im.end());
    }
};
// Built on the first call, before that benchmark's timing loop, and shared by every later caller.
const Spectra& spectra() {
    static const Spectra s;
    return s;
}

void BM_InverseSTFT(benchmark::State& state) {
    const auto& s = spectra();
    for (auto _ : state) benchmark::DoNotOptimize(inverseSTFT(s.reViews, s.imViews, nFFT, hopLength, true));
}

// The same 1003 transforms, each spectrum copied in and executed, with nothing around them.
void BM_FftwTransforms(benchmark::State& state) {
    const auto& s = spectra();
    auto* in = fftwf_alloc_complex(numFreqBins);
    auto* out = fftwf_alloc_real(nFFT);
    // The plan is made once, outside the timed loop; FFTW_ESTIMATE picks it without trial runs on
    // the buffers.
    fftwf_plan plan = fftwf_plan_dft_c2r_1d(nFFT, in, out, FFTW_ESTIMATE);
    for (auto _ : state)
        for (int t = 0; t < frames; ++t) {
            // The input is refilled before every execute, since a complex-to-real transform may
            // overwrite its input.
            for (int k = 0; k < numFreqBins; ++k) in[k][0] = s.re[t][k], in[k][1] = s.im[t][k];
            fftwf_execute(plan);
            benchmark::DoNotOptimize(out[0]);
        }
    fftwf_destroy_plan(plan);
    fftwf_free(in), fftwf_free(out);
}

constexpr std::size_t bandLength = 110250; // a chunk's sub-band signals

// Four random bands, seed 2, each 64 samples longer than bandLength so a 64-sample window starting
// below bandLength stays inside: BM_InnerProduct's last window starts at bandLength − 1 and ends
// at bandLength + 62.
std::vector<std::vector<float>> bands() {
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> d(-1, 1);
    std::vector<std::vector<float>> b(4, std::vector<float>(bandLength + 64));
    for (auto& band : b)
        for (auto& v : band) v = d(rng);
    return b;
}

void BM_SubbandSynthesis(benchmark::State& state) {
    const auto b = bands();
    std::vector<std::span<const float>> views;
    // The views trim each band to bandLength, leaving out the 64 spare samples.
    for (const auto& band : b) views.push_back(std::span<const float>(band).first(bandLength));
    for (auto _ : state) benchmark::DoNotOptimize(synthesizeSubbands(views));
}

// As many multiply-adds: 64 per output sample, 4·n outputs.
void BM_InnerProduct(benchmark::State& state) {
    const auto b = bands();
    std::vector<float> taps(64, 0.01f), out(4 * bandLength);
    for (auto _ : state) {
        // Output k reads band k % 4 from sample k / 4, interleaving the four bands; k = 5, for
        // one, takes band 1 from sample 1.
        for (std::size_t k = 0; k < out.size(); ++k) {
            const float* x = b[k % 4].data() + k / 4;
            out[k] = std::inner_product(x, x + 64, taps.data(), 0.0f);
        }
        benchmark::DoNotOptimize(out.data());
    }
}

// One directory entry and eight 8 MiB parts of random letters a to c, zipped into a folder named
// with the process id and removed with it; each part's raw deflate stream and size are also kept
// for BM_ZlibInflate.
struct Archive {
    fs::path dir = fs::temp_directory_path() / ("qv_bench_zip_" + std::to_string(::getpid()));
    std::vector<std::vector<std::uint8_t>> deflated;
    std::vector<std::size_t> sizes;
    Archive() {
        fs::create_directories(dir);
        std::mt19937 rng(3);
        std::vector<qv::test::ZipItem> items{{.name = "Pkg/"}};
        for (int i = 0; i < 8; ++i) { // 64 MiB of content
            std::vector<std::uint8_t> content(8 << 20);
            for (auto& c : content) c = static_cast<std::uint8_t>('a' + rng() % 3);
            // Compressed and measured before the content is moved into the zip item, which leaves
            // the vector moved-from.
            deflated.push_back(qv::test::rawDeflate(content, 1));
            sizes.push_back(content.size());
            items.push_back({.name = "Pkg/part" + std::to_string(i) + ".bin", .content = std::move(content), .method = 8});
        }
        const auto zip = qv::test::buildZip(items);
        std::ofstream(dir / "model.zip", std::ios::binary).write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
    }
    ~Archive() { fs::remove_all(dir); }
};
Archive& archive() {
    static Archive a;
    return a;
}

// Deleting the extracted folder runs with the clock paused, so only its creation and the
// extraction are timed.
void BM_ZipExtract(benchmark::State& state) {
    auto& a = archive();
    for (auto _ : state) {
        const auto out = a.dir / "out";
        fs::create_directories(out);
        unzipArchive(a.dir / "model.zip", out);
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
    }
}

void BM_ZlibInflate(benchmark::State& state) {
    auto& a = archive();
    // One buffer the size of each part, so a single Z_FINISH call has room for a whole part.
    std::vector<std::uint8_t> out(8 << 20);
    for (auto _ : state)
        for (std::size_t i = 0; i < a.deflated.size(); ++i) {
            z_stream zs{};
            // A negative window size makes zlib read raw deflate data with no zlib header or
            // trailer.
            inflateInit2(&zs, -MAX_WBITS);
            zs.next_in = a.deflated[i].data();
            zs.avail_in = static_cast<uInt>(a.deflated[i].size());
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            inflate(&zs, Z_FINISH);
            inflateEnd(&zs);
            benchmark::DoNotOptimize(out.data());
        }
}

// A folder named with the process id holding the graph from writeSeparationGraph and a stereo
// 16-bit 44100 Hz WAV of a sine, removed with the folder.
struct ChunkFixture {
    fs::path dir = fs::temp_directory_path() / ("qv_bench_chunk_" + std::to_string(::getpid()));
    ChunkFixture() {
        fs::create_directories(dir / "Pkg");
        qv::test::onnx::writeSeparationGraph(dir / "Pkg/model.onnx");
        // The longest input one chunk covers: a chunkSize-frame input would leave its last margin
        // to a second chunk, and the model would run twice.
        std::vector<float> samples(2 * (VocalSeparationService::chunkSize - VocalSeparationService::chunkMargin));
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(static_cast<float>(i) * 0.01f);
        AudioFileWriter writer(dir / "in.wav", {AudioContainer::wav, SampleFormat::pcm16, {44100, 2}});
        writer.write(samples);
        writer.close();
    }
    ~ChunkFixture() { fs::remove_all(dir); }
};
ChunkFixture& chunkFixture() {
    static ChunkFixture f;
    return f;
}

// A new service per iteration, so its construction is timed with the separation itself.
void BM_SeparateOneChunk(benchmark::State& state) {
    auto& f = chunkFixture();
    for (auto _ : state) VocalSeparationService().separateVocals(f.dir / "in.wav", f.dir / "stem.wav", f.dir / "Pkg", {});
}

// Runs the model alone on a zero input of one chunk's length, with a fresh output map each
// iteration.
void BM_InferenceAlone(benchmark::State& state) {
    auto& f = chunkFixture();
    auto backend = ml::makeOpenCvBackend(4);
    backend->load(f.dir / "Pkg/model.onnx");
    const auto input = ml::Tensor::zeros({1, 2, VocalSeparationService::chunkSize});
    {
        // The network allocates its buffers on its first run; measure the steady state.
        std::map<std::string, ml::Tensor> out;
        backend->run("waveform", input, {"separated_real", "separated_imag"}, out);
    }
    for (auto _ : state) {
        std::map<std::string, ml::Tensor> out;
        backend->run("waveform", input, {"separated_real", "separated_imag"}, out);
        benchmark::DoNotOptimize(out);
    }
}

// Milliseconds of wall-clock time, three repetitions, aggregates only; median() builds its names
// from these settings, so the two must change together.
void configure(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_InverseSTFT)->Apply(configure);
BENCHMARK(BM_FftwTransforms)->Apply(configure);
BENCHMARK(BM_SubbandSynthesis)->Apply(configure);
BENCHMARK(BM_InnerProduct)->Apply(configure);
// Iterations(1) runs each repetition once and adds /iterations:1 to the reported name, which
// median(name, true) expects.
BENCHMARK(BM_ZipExtract)->Apply(configure)->Iterations(1);
BENCHMARK(BM_ZlibInflate)->Apply(configure)->Iterations(1);
BENCHMARK(BM_SeparateOneChunk)->Apply(configure)->Iterations(1);
BENCHMARK(BM_InferenceAlone)->Apply(configure)->Iterations(1);

std::string median(const std::string& name, bool fixed = false) {
    return name + (fixed ? "/iterations:1" : "") + "/repeats:3/real_time_median";
}

} // namespace

int main(int argc, char** argv) {
    // Each entry names a ratio and the two result names it compares, the program's path first and
    // the library baseline second.
    return qv::bench::runWithRatios(
        argc, argv,
        {{"istft_vs_fftw", median("BM_InverseSTFT"), median("BM_FftwTransforms")},
         {"synthesis_vs_inner_product", median("BM_SubbandSynthesis"), median("BM_InnerProduct")},
         {"zip_extract_vs_inflate", median("BM_ZipExtract", true), median("BM_ZlibInflate", true)},
         {"chunk_vs_inference", median("BM_SeparateOneChunk", true), median("BM_InferenceAlone", true)}});
}
