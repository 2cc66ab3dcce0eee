// The audio engine's hot paths against their natural yardsticks:
//   render_32tracks_vs_128frame_period  one 128-frame block of 32 streamed tracks (reader work
//                                       included) against the 2.67 ms the block lasts at 48 kHz
//   export_mix_vs_sox                   a mix export of 8 tracks against `sox -m` of the same files
//   meter_vs_memcpy                     levels of 1024 stereo frames against copying them
//   record_split_vs_copy                splitting a 10-minute recording against copying the file (both
//                                       synced to disk, as fragment files are)
// Release builds use 5-minute tracks and a 10-minute recording; other builds shorten both so that
// smoke runs stay quick.

#include "BenchRatio.h"

#include "audio/AudioExportService.h"
#include "audio/AudioFileWriter.h"
#include "audio/AudioRecordingService.h"
#include "audio/engine/AudioGraph.h"
#include "audio/engine/FragmentStreamer.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

#ifdef NDEBUG
constexpr int kMixSeconds = 300;
constexpr int kRecordingSeconds = 600;
#else
constexpr int kMixSeconds = 20;
constexpr int kRecordingSeconds = 30;
#endif

// The files live in a song's audio folder: the export reads only files named there.
struct Folder {
    fs::path root, path;
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "qv-bench-audio-XXXXXX").string();
        root = mkdtemp(pattern.data());
        path = root / "audio";
        fs::create_directories(path);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Folder& folder() {
    static Folder f;
    return f;
}

// Mono 16-bit noise, written in pieces so memory stays small.
fs::path noiseFile(const std::string& name, int seconds, int rate = 48000, qv::SampleFormat format = qv::SampleFormat::pcm16) {
    const fs::path path = folder().path / name;
    if (fs::exists(path)) return path;
    qv::AudioFileWriter writer(path, {qv::AudioContainer::wav, format, {rate, 1}});
    std::vector<float> block(static_cast<std::size_t>(rate));
    std::uint32_t x = static_cast<std::uint32_t>(std::hash<std::string>{}(name));
    for (int s = 0; s < seconds; ++s) {
        for (auto& v : block) {
            x = x * 1664525u + 1013904223u;
            v = static_cast<float>(x >> 8) / 16777216.0f * 0.4f - 0.2f;
        }
        writer.write(block);
    }
    writer.close();
    return path;
}

int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_Render32Tracks(benchmark::State& state) {
    const int rate = 48000;
    qv::AudioGraph graph(rate, 128);
    qv::FragmentStreamer streamer(rate, qv::FragmentStreamer::Mode::manual);
    auto plan = std::make_unique<qv::GraphPlan>();
    for (int t = 0; t < 32; ++t) {
        const fs::path file = noiseFile("track" + std::to_string(t % 8) + ".wav", 10);
        std::vector<qv::StreamSegment> segments;
        for (int k = 0; k < 300; ++k) segments.push_back({file, static_cast<std::int64_t>(k) * 480000 + t, 0, 480000});
        qv::GraphTrack track;
        track.controls = std::make_shared<qv::TrackControls>();
        track.controls->pan.store(static_cast<float>(t % 5) * 0.2f - 0.4f);
        track.feed = streamer.addFeed(std::move(segments), std::int64_t{300} * 480000);
        plan->tracks.push_back(std::move(track));
    }
    graph.publish(std::move(plan));
    graph.setSpectrumWanted(true);
    graph.start(0);
    streamer.pump();
    std::vector<float> l(128), r(128);
    std::int64_t t = 0;
    for (auto _ : state) {
        // The reader's share: one pump per 32 blocks, as its thread would run.
        if ((t / 128) % 32 == 31) streamer.pump();
        std::memset(l.data(), 0, sizeof(float) * 128);
        std::memset(r.data(), 0, sizeof(float) * 128);
        graph.render(l.data(), r.data(), 128, t);
        benchmark::DoNotOptimize(l.data());
        t += 128;
    }
}
BENCHMARK(BM_Render32Tracks);

void BM_Period128(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(128.0 / 48000.0);
}
BENCHMARK(BM_Period128)->UseManualTime();

std::vector<fs::path> mixFiles() {
    std::vector<fs::path> files;
    for (int i = 0; i < 8; ++i) files.push_back(noiseFile("mix" + std::to_string(i) + "_0.wav", kMixSeconds));
    return files;
}

void BM_ExportMix(benchmark::State& state) {
    const auto files = mixFiles();
    std::vector<qv::ExportMixTrack> tracks;
    for (const auto& f : files)
        tracks.push_back({qv::Uuid::random(), {{f.filename().string(), 0.0, static_cast<double>(kMixSeconds)}}, 0.125, 0.0, {}});
    qv::AudioExportService service;
    const fs::path out = folder().path / "ours.wav";
    for (auto _ : state) service.exportMix(tracks, folder().path, out, true);
}
BENCHMARK(BM_ExportMix)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SoxMix(benchmark::State& state) {
    const auto files = mixFiles();
    std::vector<std::string> args{"sox", "-m"};
    for (const auto& f : files) args.push_back(f.string());
    for (const char* a : {"-c", "2", "-b", "24"}) args.push_back(a);
    args.push_back((folder().path / "sox.wav").string());
    for (auto _ : state)
        if (run(args) != 0) state.SkipWithError("sox failed");
}
BENCHMARK(BM_SoxMix)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Meter(benchmark::State& state) {
    std::vector<float> l(1024), r(1024);
    for (std::size_t i = 0; i < l.size(); ++i) l[i] = r[i] = std::sin(static_cast<float>(i));
    for (auto _ : state) {
        auto m = qv::trackMeterOf(qv::measureStereo(l.data(), r.data(), 1024));
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_Meter);

void BM_Memcpy(benchmark::State& state) {
    std::vector<float> l(1024), r(1024), dl(1024), dr(1024);
    for (auto _ : state) {
        std::memcpy(dl.data(), l.data(), sizeof(float) * 1024);
        std::memcpy(dr.data(), r.data(), sizeof(float) * 1024);
        benchmark::DoNotOptimize(dl.data());
        benchmark::DoNotOptimize(dr.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy);

fs::path recording() {
    // What a capture writes: float samples at the device rate. A capture file has long reached the
    // disk when its recording stops; so has this one before either side is timed, or the first
    // timed run would pay for writing it back.
    static const fs::path path = [] {
        auto file = noiseFile("temp_recording.wav", kRecordingSeconds, 48000, qv::SampleFormat::float32);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ::fsync(fd);
        ::close(fd);
        return file;
    }();
    return path;
}

void BM_RecordSplit(benchmark::State& state) {
    const fs::path source = recording();
    const fs::path out = folder().path / "split"; // a song folder: the pieces go to its audio folder
    const qv::Uuid clip = qv::Uuid::random();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out / "audio");
        state.ResumeTiming();
        qv::splitRecording(source, out, {{clip, 0}}, 10.0, {});
    }
}
BENCHMARK(BM_RecordSplit)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RecordCopy(benchmark::State& state) {
    const fs::path source = recording();
    const fs::path out = folder().path / "copy.wav";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
        fs::copy_file(source, out);
        // Fragment files are synced to disk when written; the copy is held to the same standard.
        const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
        ::fsync(fd);
        ::close(fd);
    }
}
BENCHMARK(BM_RecordCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    return qv::bench::runWithRatios(argc, argv,
                                    {{"render_32tracks_vs_128frame_period", "BM_Render32Tracks", "BM_Period128/manual_time"},
                                     {"export_mix_vs_sox", "BM_ExportMix/iterations:1", "BM_SoxMix/iterations:1"},
                                     {"meter_vs_memcpy", "BM_Meter", "BM_Memcpy"},
                                     {"record_split_vs_copy", "BM_RecordSplit/iterations:3", "BM_RecordCopy/iterations:3"}});
}
