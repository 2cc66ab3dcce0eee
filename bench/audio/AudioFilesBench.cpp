// Audio-file import and sample-rate conversion against FFmpeg's command-line tool doing the same
// work on the same files in the same run. Release builds measure 20 minutes of stereo 48 kHz
// audio; other builds (the test run's smoke pass) one minute, so they finish quickly.

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "audio/AudioFileOps.h"
#include "audio/AudioFileWriter.h"

extern char** environ;

namespace {

#ifdef NDEBUG
constexpr int kSeconds = 20 * 60;
#else
constexpr int kSeconds = 60;
#endif

// Runs the ffmpeg tool (found on PATH, no shell) quietly; throws when it fails.
void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"});
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the ffmpeg tool failed (Debian package ffmpeg)");
}

// The fixture, made once per process: a stereo 48 kHz 16-bit WAV of music-like content (a chord
// with a slow tremolo and a little noise) and the same audio as AAC in M4A.
struct Fixture {
    std::filesystem::path dir, wav, m4a;

    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-bench-audio-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
        dir = pattern;
        wav = dir / "source.wav";
        m4a = dir / "source.m4a";
        const qv::AudioFormat format{48000, 2};
        qv::AudioFileWriter writer(wav, {qv::AudioContainer::wav, qv::SampleFormat::pcm16, format});
        std::vector<float> block(static_cast<std::size_t>(format.sampleRate) * 2);
        std::uint32_t noise = 1;
        for (int second = 0; second < kSeconds; ++second) {
            for (int n = 0; n < format.sampleRate; ++n) {
                const double t = second + static_cast<double>(n) / format.sampleRate;
                const double chord = std::sin(2 * M_PI * 220 * t) + 0.7 * std::sin(2 * M_PI * 277.2 * t) +
                                     0.5 * std::sin(2 * M_PI * 329.6 * t) +
                                     0.2 * std::sin(2 * M_PI * 3520 * t);
                const double tremolo = 0.6 + 0.4 * std::sin(2 * M_PI * 0.3 * t);
                noise = noise * 1664525u + 1013904223u;
                const double hiss = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.02;
                block[2 * n] = static_cast<float>(0.25 * chord * tremolo + hiss);
                block[2 * n + 1] = static_cast<float>(0.25 * chord * (1.0 - 0.3 * tremolo) - hiss);
            }
            writer.write(block);
        }
        writer.close();
    }
    // Encoded only when a benchmark asks for it.
    const std::filesystem::path& aac() {
        if (!std::filesystem::exists(m4a))
            ffmpeg({"-i", wav.string(), "-c:a", "aac", "-b:a", "192k", m4a.string()});
        return m4a;
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void importFile(benchmark::State& state, const std::filesystem::path& source) {
    const auto out = fixture().dir / "imported.wav";
    for (auto _ : state)
        qv::convertAudioFile(source, out, {qv::AudioContainer::wav, qv::SampleFormat::pcm16});
}

void BM_ImportWav(benchmark::State& state) {
    importFile(state, fixture().wav);
}

void BM_ImportM4a(benchmark::State& state) {
    importFile(state, fixture().aac());
}

// FFmpeg's decode of the WAV, written as the same 16-bit WAV an import writes.
void BM_FfmpegDecodeWav(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state)
        ffmpeg({"-i", f.wav.string(), "-c:a", "pcm_s16le", (f.dir / "ffmpeg.wav").string()});
}

void BM_Resample48kTo44k1(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state)
        qv::convertAudioFile(f.wav, f.dir / "resampled.wav",
                             {qv::AudioContainer::wav, qv::SampleFormat::pcm16, 44100, std::nullopt});
}

void BM_FfmpegResample48kTo44k1(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state)
        ffmpeg({"-i", f.wav.string(), "-ar", "44100", "-c:a", "pcm_s16le",
                (f.dir / "ffmpeg-44k1.wav").string()});
}

// Wall time (the ffmpeg tool runs in a child process); the median of three single runs, as a
// shared machine's load comes and goes.
void configure(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
}

BENCHMARK(BM_ImportWav)->Apply(configure);
BENCHMARK(BM_ImportM4a)->Apply(configure);
BENCHMARK(BM_FfmpegDecodeWav)->Apply(configure);
BENCHMARK(BM_Resample48kTo44k1)->Apply(configure);
BENCHMARK(BM_FfmpegResample48kTo44k1)->Apply(configure);

} // namespace

// The medians' names, as the ratio lines take them.
std::string median(const char* benchmark) {
    return std::string(benchmark) + "/iterations:1/repeats:3/real_time_median";
}

int main(int argc, char** argv) {
    return qv::bench::runWithRatios(
        argc, argv,
        {{"resample_48k_to_44k1_vs_ffmpeg", median("BM_Resample48kTo44k1"),
          median("BM_FfmpegResample48kTo44k1")},
         {"import_m4a_vs_wav", median("BM_ImportM4a"), median("BM_ImportWav")},
         {"import_wav_vs_ffmpeg_decode", median("BM_ImportWav"), median("BM_FfmpegDecodeWav")}});
}
