// Clip peaks, their loading and cache, one analyzer frame, and one GL frame of 200 clip waveforms,
// each against the plainest work of the same size.

#include "BenchRatio.h"
#include "VirtualDisplay.h"
#include "audio/AudioFileWriter.h"
#include "visual/GlSupport.h"
#include "visual/SpectrumFrame.h"
#include "visual/WaveformCache.h"
#include "visual/WaveformRenderer.h"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>

#include <fftw3.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdlib.h>

namespace {

namespace fs = std::filesystem;
using qv::Peak;

// Ten minutes at 48 kHz.
const std::vector<float>& tenMinutes() {
    static const std::vector<float> samples = [] {
        // 10 × 60 × 48,000 = 28,800,000 floats, about 115 MB, built once: a fast sine scaled by a
        // slow one.
        std::vector<float> s(10 * 60 * 48000);
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.0123) * std::sin(static_cast<double>(i) * 1e-5));
        return s;
    }();
    return samples;
}

void peaks(benchmark::State& state) {
    const auto& samples = tenMinutes();
    for (auto _ : state)
        benchmark::DoNotOptimize(qv::computePeaks(samples, 32768).data());
}
BENCHMARK(peaks)->Unit(benchmark::kMillisecond);

void memcpySamples(benchmark::State& state) {
    const auto& samples = tenMinutes();
    // The destination is allocated once, outside timing, and ClobberMemory keeps each copy from
    // being dropped as unused.
    std::vector<float> copy(samples.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), samples.data(), samples.size() * sizeof(float));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(memcpySamples)->Unit(benchmark::kMillisecond);

// Sixty ten-second fragments of one clip, back to back.
struct Fragments {
    fs::path folder;
    std::vector<qv::ProjectState::Fragment> records;
    qv::Uuid clip = qv::Uuid::random();

    Fragments() {
        // mkdtemp replaces the six X's with a fresh name and creates the folder, writing into the
        // array, so it must be a writable char array rather than a literal.
        char pattern[] = "/tmp/qv-bench-visual-XXXXXX";
        folder = mkdtemp(pattern);
        // A fixed seed makes the files the same on every run; each holds 480,000 mono float
        // samples, 10 s at 48 kHz, so the 60 together match the 28,800,000 samples of tenMinutes.
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> value(-0.8f, 0.8f);
        qv::AudioBuffer buffer;
        buffer.format = {48000, 1};
        buffer.samples.resize(480000);
        for (int i = 0; i < 60; ++i) {
            for (auto& s : buffer.samples)
                s = value(rng);
            const std::string name = "f" + std::to_string(i) + ".wav";
            qv::writeAudioFile(folder / name, buffer, qv::AudioContainer::wav, qv::SampleFormat::float32);
            // Record i starts at 10 s × i and lasts 10 s, all on the one clip.
            records.push_back({qv::Uuid::random(), clip, name, 10.0 * i, 10.0});
        }
    }
    // The folder is removed when the function static is destroyed at exit.
    ~Fragments() { fs::remove_all(folder); }
};
Fragments& fragments() {
    static Fragments f;
    return f;
}

void waveformLoad(benchmark::State& state) {
    auto& f = fragments();
    const qv::WaveformDataLoader loader;
    for (auto _ : state)
        benchmark::DoNotOptimize(loader.load(f.clip, f.records, f.folder, 32768).peaks.data());
}
BENCHMARK(waveformLoad)->Unit(benchmark::kMillisecond);

void sndfileRead(benchmark::State& state) {
    auto& f = fragments();
    std::vector<float> buffer;
    for (auto _ : state) {
        // The baseline opens and reads every file whole, as floats, into one buffer; the files are
        // all the same size, so after the first the resize does not allocate.
        for (const auto& r : f.records) {
            SF_INFO info{};
            SNDFILE* file = sf_open((f.folder / r.audioFileURL).c_str(), SFM_READ, &info);
            buffer.resize(static_cast<std::size_t>(info.frames * info.channels));
            benchmark::DoNotOptimize(sf_readf_float(file, buffer.data(), info.frames));
            sf_close(file);
        }
    }
}
BENCHMARK(sndfileRead)->Unit(benchmark::kMillisecond);

std::vector<Peak> randomPeaks(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(0, 1);
    // 32,768 peaks, each minimum the negative of its maximum; the same seed gives the same peaks.
    std::vector<Peak> p(32768);
    for (auto& x : p) {
        const float v = value(rng);
        x = {-v, v};
    }
    return p;
}

void displayHit(benchmark::State& state) {
    const auto peaks = randomPeaks(1);
    // The loader hands back canned data without reading the disk; it captures peaks by reference,
    // which holds because peaks is declared first and so outlives the cache.
    qv::WaveformCache cache([&](const qv::Uuid& clip, const auto&, const auto&, int target) {
        qv::WaveformData d;
        d.id = qv::waveformDataID(clip, target);
        d.peaks = peaks;
        d.samplesPerPeak = 1;
        return d;
    });
    const qv::Uuid clip = qv::Uuid::random();
    // The first request is waited on outside timing, so every timed call is a hit on data already
    // cached.
    cache.displayData(clip, {}, "/x").waitForFinished();
    for (auto _ : state)
        benchmark::DoNotOptimize(cache.displayData(clip, {}, "/x").takeResult().peaks.data());
}
BENCHMARK(displayHit)->Unit(benchmark::kMicrosecond);

void copyPeaks(benchmark::State& state) {
    const auto peaks = randomPeaks(1);
    for (auto _ : state) {
        std::vector<Peak> copy = peaks;
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(copyPeaks)->Unit(benchmark::kMicrosecond);

// One analyzer frame with the particle count held at its cap: 256 full bands shed more than die.
void spectrumFrame(benchmark::State& state) {
    double now = 1.0;
    // The system reads time from now, which the benchmark advances by 1/60 s a frame; 200 warm-up
    // frames, 3.33 s of it, come before timing.
    qv::ParticleSystem system([&] { return now; });
    qv::SpectrumFrame frame;
    const std::vector<float> levels(256, 0.95f);
    for (int i = 0; i < 200; ++i, now += 1.0 / 60.0)
        system.update(levels, 1200, 800);
    for (auto _ : state) {
        now += 1.0 / 60.0;
        system.update(levels, 1200, 800);
        frame.update(system, 1200, 800, 1.0);
        benchmark::DoNotOptimize(frame.particleBuffer().data());
    }
    // The particle count of the last frame, so the result shows whether the cap was reached.
    state.counters["particles"] = static_cast<double>(frame.particleCount());
}
BENCHMARK(spectrumFrame)->Unit(benchmark::kMicrosecond);

void fftw1024(benchmark::State& state) {
    float* in = fftwf_alloc_real(1024);
    fftwf_complex* out = fftwf_alloc_complex(513);
    // FFTW_MEASURE overwrites the arrays while it plans, so the input is filled only after
    // planning; 1,024 real inputs give 513 complex outputs, N/2 + 1.
    const fftwf_plan plan = fftwf_plan_dft_r2c_1d(1024, in, out, FFTW_MEASURE);
    for (int i = 0; i < 1024; ++i)
        in[i] = static_cast<float>(std::sin(i * 0.1));
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out[3][0]);
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}
BENCHMARK(fftw1024)->Unit(benchmark::kMicrosecond);

// The timeline's waveform pass over a 1280 x 800 frame with 200 clips (20 lanes of 10 clips,
// 128 x 40 pixels): each clip hands the renderer its display set of 32768 peaks reduced once to its
// columns, as the canvas does, and names the one colour of its body, its track's tint mixed over
// the lane, as the background.
struct GlFrame {
    QOffscreenSurface surface;
    QOpenGLContext context;
    std::unique_ptr<QOpenGLFramebufferObject> target;
    qv::WaveformRenderer renderer;
    std::vector<qv::WaveformData> data;
    std::vector<qv::WaveformRenderer::Item> items;
    bool ok = false;

    GlFrame() {
        surface.create();
        // On any failure here ok stays false and both GL benchmarks skip with an error instead of
        // drawing.
        if (!context.create() || !context.makeCurrent(&surface)) return;
        target = std::make_unique<QOpenGLFramebufferObject>(1280, 800);
        target->bind();
        if (!renderer.initialize(context)) return;
        data.resize(200);
        const QColor tints[] = {QColor(255, 149, 0), QColor(52, 199, 89), QColor(10, 132, 255), QColor(191, 90, 242)};
        for (int i = 0; i < 200; ++i) {
            data[i].id = qv::waveformDataID(qv::Uuid::random(), 32768);
            // Each clip's peaks are reduced to 128 columns, the width of its rectangle; revisions
            // start at 1.
            data[i].peaks = qv::columnPeaks(randomPeaks(static_cast<unsigned>(i)), 128);
            data[i].revision = static_cast<std::uint64_t>(i) + 1;
            const QColor& tint = tints[(i / 10) % 4];
            // Clip i sits in column i % 10 and row i / 10, so 10 × 128 = 1,280 by 20 × 40 = 800
            // fills the frame; clips 3, 10, 17, ... (i % 7 == 3) get 0.5 where the rest get 1.0.
            items.push_back({QRect((i % 10) * 128, (i / 10) * 40, 128, 40), &data[i], tint, i % 7 == 3 ? 0.5 : 1.0, 1.0,
                             1.0f, body(tint)});
        }
        draw(); // the uploads happen once, before timing
        ok = true;
    }
    // The colour the frame is cleared to, and a clip body's colour over it.
    static QColor background() { return QColor::fromRgbF(0.1f, 0.1f, 0.12f); }
    static QColor body(const QColor& tint) {
        const QColor under = background();
        // 79% background and 21% tint per channel: with a background red of 0.1 and a tint red of
        // 1.0 the body's red is 0.079 + 0.21 = 0.289.
        const auto mix = [](float a, float b) { return a * 0.79f + b * 0.21f; };
        return QColor::fromRgbF(mix(under.redF(), tint.redF()), mix(under.greenF(), tint.greenF()),
                                mix(under.blueF(), tint.blueF()));
    }
    void clear() {
        auto& gl = *context.extraFunctions();
        const QColor c = background();
        gl.glClearColor(c.redF(), c.greenF(), c.blueF(), 1);
        gl.glClear(GL_COLOR_BUFFER_BIT);
    }
    void draw() {
        clear();
        renderer.draw(items, {1280, 800});
    }
    void finish() { context.extraFunctions()->glFinish(); }
    ~GlFrame() {
        // The renderer and framebuffer are released with the context current, before doneCurrent.
        if (!context.makeCurrent(&surface)) return;
        renderer.release();
        target.reset();
        context.doneCurrent();
    }
};
// Made on first use and dropped before the application object goes.
std::unique_ptr<GlFrame>& glFrameHolder() {
    static std::unique_ptr<GlFrame> frame;
    return frame;
}
GlFrame& glFrame() {
    // Built by the first benchmark that asks, so a run filtered to other benchmarks never creates
    // a GL context.
    if (!glFrameHolder()) glFrameHolder() = std::make_unique<GlFrame>();
    return *glFrameHolder();
}

void waveformFrame(benchmark::State& state) {
    auto& f = glFrame();
    if (!f.ok) return state.SkipWithError("no OpenGL 3.3 context");
    for (auto _ : state) {
        f.draw();
        // glFinish waits for the GPU, so the time covers the drawing and not just its submission.
        f.finish();
    }
}
BENCHMARK(waveformFrame)->Unit(benchmark::kMillisecond);

void clearFrame(benchmark::State& state) {
    auto& f = glFrame();
    if (!f.ok) return state.SkipWithError("no OpenGL 3.3 context");
    for (auto _ : state) {
        f.clear();
        f.finish();
    }
}
BENCHMARK(clearFrame)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    qv::test::restartUnderDisplayOnce(argc, argv, QV_VISUAL_LEAK_SUPPRESSIONS);
    qv::configureOpenGL();
    QGuiApplication app(argc, argv);
    const int status = qv::bench::runWithRatios(argc, argv,
                                    {{"peaks_vs_memcpy", "peaks", "memcpySamples"},
                                     {"waveform_load_vs_sndfile", "waveformLoad", "sndfileRead"},
                                     {"display_hit_vs_copy", "displayHit", "copyPeaks"},
                                     {"spectrum_frame_vs_fftw", "spectrumFrame", "fftw1024"},
                                     {"waveform_frame_vs_clear", "waveformFrame", "clearFrame"}});
    // The frame's GL objects go here, while the application object still exists, rather than in
    // the static destructor after main returns.
    glFrameHolder().reset();
    return status;
}
