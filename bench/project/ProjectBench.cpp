// One edit (its commit and the state refresh) on a long history against the same edit on a short
// one, both songs holding 50 tracks; the playback data of a large song against one grouping pass
// over its fragments; a fast start of a prepared 32-track song against the engine's start lead;
// the wait from the end of the count-in until a MIDI take is heard, for the first take of a fresh
// process against a later take of the same process.

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <thread>
#include <unordered_map>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "audio/AudioFileWriter.h"
#include "audio/AudioPlaybackService.h"
#include "audio/engine/AudioDevice.h"
#include "audio/engine/AudioOutput.h"
#include "midi/MIDIPlaybackService.h"
#include "project/SongProject.h"

namespace {

using qv::SongProject;

struct Song {
    std::unique_ptr<SongProject> project;
    std::vector<qv::Uuid> tracks;
};

Song makeSong(std::size_t commits) {
    Song s;
    s.project = SongProject::initNewSong("Bench", qv::UserProfile{"bench-user", {}, {}, {}}, 120.0);
    s.project->setIsPlaying(true); // no playback preparation timers
    for (int i = 0; i < 50; ++i)
        s.project->addTrack("Track " + std::to_string(i), 1.0);
    for (const auto& [id, track] : s.project->currentState().tracks)
        s.tracks.push_back(id);
    for (std::size_t i = s.project->dag().commits().size(); i < commits; ++i) {
        s.project->setTrackVolume(s.tracks[i % s.tracks.size()], 0.5 + 0.001 * static_cast<double>(i % 400));
        if (i % 256 == 0) QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    return s;
}

// Every edit adds a commit, so the short song is rebuilt (untimed) every `rebuildEvery` edits to
// stay near its length; the long one grows by at most a tenth over the run.
void runEdits(benchmark::State& state, std::size_t commits, std::size_t rebuildEvery) {
    static std::map<std::size_t, Song> songs;
    auto* song = &songs.try_emplace(commits, makeSong(commits)).first->second;
    std::size_t i = 0;
    for (auto _ : state) {
        if (rebuildEvery && i > 0 && i % rebuildEvery == 0) {
            state.PauseTiming();
            songs[commits] = makeSong(commits);
            song = &songs[commits];
            state.ResumeTiming();
        }
        song->project->setTrackVolume(song->tracks[i % song->tracks.size()],
                                      0.25 + 0.001 * static_cast<double>(i % 500));
        QCoreApplication::processEvents();
        ++i;
    }
    state.counters["commits"] = static_cast<double>(song->project->dag().commits().size());
}

void BM_Edit_10kCommits(benchmark::State& state) {
    runEdits(state, 10000, 0);
}
void BM_Edit_100Commits(benchmark::State& state) {
    runEdits(state, 100, 20);
}

BENCHMARK(BM_Edit_10kCommits)->Unit(benchmark::kMicrosecond)->Iterations(1000);
BENCHMARK(BM_Edit_100Commits)->Unit(benchmark::kMicrosecond)->Iterations(1000);

// `tracks` audio tracks of one take each, `clipsPerTrack` clips of `fragmentsPerClip` fragments.
std::unique_ptr<SongProject> soundingSong(int tracks, int clipsPerTrack, int fragmentsPerClip,
                                          qv::SongProjectServices services = {}) {
    auto p = SongProject::initNewSong("Bench", qv::UserProfile{"bench-user", {}, {}, {}}, 120.0, services);
    std::vector<qv::DAWEvent> events;
    for (int t = 0; t < tracks; ++t) {
        const auto track = qv::Uuid::random(), take = qv::Uuid::random();
        events.push_back(qv::DAWEvent::trackAdded{track, p->id(), "T", t, 1.0, qv::Date{1.0}, qv::TrackColor::cyan});
        events.push_back(qv::DAWEvent::takeAdded{take, track, "Take 1", 0.0});
        for (int c = 0; c < clipsPerTrack; ++c) {
            const auto clip = qv::Uuid::random();
            events.push_back(qv::DAWEvent::clipAdded{clip, take, 10.0 * c, 10.0});
            for (int f = 0; f < fragmentsPerClip; ++f)
                events.push_back(qv::DAWEvent::fragmentAdded{qv::Uuid::random(), clip, "f.wav",
                                                             10.0 * f / fragmentsPerClip, 10.0 / fragmentsPerClip});
        }
    }
    const auto head = p->dag().currentBranch()->headCommitID;
    p->dag().addCommit(qv::Commit::make({head}, "bench-user", std::move(events), "bench"));
    p->updateCurrentState();
    QCoreApplication::processEvents();
    return p;
}

SongProject& largeSong() {
    static auto song = soundingSong(20, 50, 100); // 1,000 clips, 100,000 fragments
    return *song;
}

void BM_PlaybackData_1kClips_100kFragments(benchmark::State& state) {
    auto& song = largeSong();
    for (auto _ : state)
        benchmark::DoNotOptimize(song.buildPlaybackData());
}

// The least any conversion must do: visit each fragment once and file it under its clip.
void BM_GroupFragmentsByClip_100k(benchmark::State& state) {
    const auto& fragments = largeSong().currentState().fragments;
    for (auto _ : state) {
        std::unordered_map<qv::Uuid, std::vector<const qv::ProjectState::Fragment*>> byClip;
        for (const auto& [id, fragment] : fragments)
            byClip[fragment.clipID].push_back(&fragment);
        benchmark::DoNotOptimize(byClip);
    }
}

BENCHMARK(BM_PlaybackData_1kClips_100kFragments)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_GroupFragmentsByClip_100k)->Unit(benchmark::kMillisecond)->Iterations(20);

// A prepared 32-track song on an offline device: the fast start seeks, re-applies the mix,
// lines the tracks up and starts the run, all inside the press of the play control.
void BM_FastStart_32Tracks(benchmark::State& state) {
    const auto folder = std::filesystem::temp_directory_path() / ("qv-bench-" + qv::Uuid::random().toString());
    std::filesystem::create_directories(folder / "audio");
    {
        std::vector<float> second(48000, 0.1f);
        qv::AudioFileWriter writer(folder / "audio" / "f.wav",
                                   {qv::AudioContainer::wav, qv::SampleFormat::float32, {48000, 1}});
        writer.write(second);
        writer.close();
    }
    qv::AudioOutput output(std::make_unique<qv::ManualAudioDevice>(), {48000, 256, 2, 0});
    {
        qv::AudioPlaybackService engine(output);
        qv::SongProjectServices services;
        services.playback = &engine;
        auto song = soundingSong(32, 1, 1, services);
        song->setOverrideStorageFolder(folder);
        song->setIsLoaded(true);
        song->preparePlaybackIfNeeded();
        for (auto _ : state) {
            song->startPlayback();
            state.PauseTiming();
            if (!song->isPlaying()) state.SkipWithError("the fast start did not play");
            song->stopPlayback();
            state.ResumeTiming();
        }
    }
    std::filesystem::remove_all(folder);
}

// The lead with which the engine schedules a run's first frame.
void BM_StartLead_10ms(benchmark::State& state) {
    for (auto _ : state)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

BENCHMARK(BM_FastStart_32Tracks)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();
BENCHMARK(BM_StartLead_10ms)->Unit(benchmark::kMicrosecond)->Iterations(20)->UseRealTime();

// The availability check a state refresh runs, every plug-in already answered, against looking
// the same 20 components up in a catalogue of installed plug-ins.
struct PluginCatalogue {
    struct Hash {
        std::size_t operator()(const qv::PluginComponentDescription& c) const noexcept {
            return (std::size_t{c.componentType} * 0x9E3779B97F4A7C15ull) ^ (std::size_t{c.componentSubType} << 17) ^
                   (std::size_t{c.componentManufacturer} * 0xC2B2AE3D27D4EB4Full);
        }
    };
    std::unordered_map<qv::PluginComponentDescription, std::string, Hash> installed;
    PluginCatalogue() {
        for (std::uint32_t i = 0; i < 500; ++i) installed.emplace(qv::PluginComponentDescription{0x61756678, i, 0x51564c4d}, "Effect " + std::to_string(i));
    }
};

void BM_AvailabilityCheck_20Plugins_Cached(benchmark::State& state) {
    static Song song = [] {
        Song s = makeSong(0);
        for (std::uint32_t i = 0; i < 20; ++i)
            s.project->addPlugin(s.tracks[i % 4], 0x61756678, i * 7, 0x51564c4d, "Effect " + std::to_string(i));
        QCoreApplication::processEvents(); // the first answers fill the cache
        return s;
    }();
    for (auto _ : state) {
        song.project->refreshPluginAvailability();
        benchmark::DoNotOptimize(song.project->unavailablePluginIDs().size());
    }
}

void BM_CatalogueLookup_20(benchmark::State& state) {
    static const PluginCatalogue catalogue;
    std::vector<qv::PluginComponentDescription> wanted;
    for (std::uint32_t i = 0; i < 20; ++i) wanted.push_back({0x61756678, i * 7, 0x51564c4d});
    for (auto _ : state) {
        std::size_t found = 0;
        for (const auto& c : wanted) found += catalogue.installed.count(c);
        benchmark::DoNotOptimize(found);
    }
}

BENCHMARK(BM_AvailabilityCheck_20Plugins_Cached)->Iterations(200000);
BENCHMARK(BM_CatalogueLookup_20)->Iterations(200000);

// ---- the first MIDI take of a process ----

// The device the program falls back to (real-time blocks, no latency), noting when the first
// non-silent frame of each side leaves it: left carries the backing, right the armed track's
// monitoring.
class HeardDevice final : public qv::AudioDevice, private qv::AudioCallback {
public:
    std::string open(const qv::DeviceConfig& config, qv::AudioCallback* callback) override {
        callback_ = callback;
        return inner_.open(config, this);
    }
    std::string start() override { return inner_.start(); }
    void stop() override { inner_.stop(); }
    void close() override { inner_.close(); }
    bool isRunning() const override { return inner_.isRunning(); }
    int sampleRate() const override { return inner_.sampleRate(); }
    std::uint32_t blockFrames() const override { return inner_.blockFrames(); }
    std::uint32_t outputLatencyFrames() const override { return 0; }
    std::uint32_t inputLatencyFrames() const override { return 0; }
    std::string name() const override { return "Heard"; }

    // Device times (seconds on the steady clock) of the first frame heard on each side since `watch`,
    // and of the last block begun.
    std::atomic<double> left{-1}, right{-1}, lastBlock{-1};
    double blockSeconds() const { return static_cast<double>(inner_.blockFrames()) / inner_.sampleRate(); }
    void watch() {
        left = -1;
        right = -1;
        watching_ = true;
    }

private:
    void process(const float* const* input, int inputChannels, float* const* output, int outputChannels,
                 std::uint32_t frames) noexcept override {
        const double blockTime = inner_.clockTime();
        lastBlock = blockTime;
        callback_->process(input, inputChannels, output, outputChannels, frames);
        if (!watching_ || outputChannels < 2) return;
        const auto note = [&](const float* plane, std::atomic<double>& heard) {
            if (heard >= 0) return;
            for (std::uint32_t i = 0; i < frames; ++i)
                if (std::fabs(plane[i]) > 1e-4f) {
                    heard = blockTime + static_cast<double>(i) / inner_.sampleRate();
                    return;
                }
        };
        note(output[0], left);
        note(output[1], right);
    }

    qv::NullAudioDevice inner_;
    qv::AudioCallback* callback_ = nullptr;
    std::atomic<bool> watching_{false};
};

// The performer's keyboard, always listening; notes arrive on the main thread as the input's do.
class Keyboard final : public qv::MIDIInputServiceProtocol {
public:
    NoteOn noteOn;
    NoteOff noteOff;
    bool isListening() const override { return true; }
    void setOnNoteOn(NoteOn c) override { noteOn = std::move(c); }
    void setOnNoteOff(NoteOff c) override { noteOff = std::move(c); }
    void startRecording() override { start = qv::MIDITimestamp::clock::now(); }
    std::pair<std::vector<qv::MIDINoteOnEvent>, std::vector<qv::MIDINoteOffEvent>> stopRecording() override {
        start.reset();
        return {};
    }
    std::optional<qv::MIDITimestamp> recordingStartTime() const override { return start; }
    void play(std::uint8_t pitch, bool on) {
        QTimer::singleShot(0, [this, pitch, on] {
            if (on && noteOn) noteOn(pitch, 100, 0);
            if (!on && noteOff) noteOff(pitch, 0);
        });
    }

private:
    std::optional<qv::MIDITimestamp> start;
};

double steadyNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool waitUntil(const std::function<bool()>& done, double seconds) {
    const double until = steadyNow() + seconds;
    while (!done()) {
        if (steadyNow() > until) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

constexpr const char* kFirstTakeChild = "--first-midi-take-child";
constexpr int kLaterTakes = 2;

// In a process of its own: a song with an audio backing (panned left) and an empty MIDI track
// (panned right), opened and prepared as the song screen does, the MIDI track armed and Record
// pressed at once; the performer plays a note on the count-in's end, and strikes it again every
// 10 ms until it is heard (a note played before the track's instrument is in is lost: a first take
// whose bank read outlasts the count-in is heard once the instrument can sound). Prints the wait
// from the end of the count-in until both the backing and that note are heard, for the first take
// and for `kLaterTakes` more. The waits below are guards against a hang only: a loaded machine
// makes them longer, never failed.
int runFirstTakeChild() {
    const auto folder = std::filesystem::temp_directory_path() / ("qv-bench-take-" + qv::Uuid::random().toString());
    std::filesystem::create_directories(folder / "audio");
    {
        std::vector<float> backing(48000 * 8, 0.1f);
        qv::AudioFileWriter writer(folder / "audio" / "backing.wav",
                                   {qv::AudioContainer::wav, qv::SampleFormat::float32, {48000, 1}});
        writer.write(backing);
        writer.close();
    }
    auto* device = new HeardDevice;
    qv::AudioOutput output(std::unique_ptr<qv::AudioDevice>(device), {48000, 256, 2, 0});
    Keyboard keyboard;
    std::vector<double> waits;
    {
        qv::AudioPlaybackService audio(output);
        qv::MIDIPlaybackService midi(output);
        qv::SongProjectServices services;
        services.playback = &audio;
        services.midiPlayback = &midi;
        services.midiInput = &keyboard;
        auto song = SongProject::initNewSong("Bench", qv::UserProfile{"bench-user", {}, {}, {}}, 120.0, services);
        const auto backing = qv::Uuid::random(), take = qv::Uuid::random(), clip = qv::Uuid::random();
        song->dag().addCommit(qv::Commit::make(
            {song->dag().currentBranch()->headCommitID}, "bench-user",
            {qv::DAWEvent::trackAdded{backing, song->id(), "Backing", 0, 1.0, qv::Date{1.0}, qv::TrackColor::cyan},
             qv::DAWEvent::takeAdded{take, backing, "Take 1", 0.0}, qv::DAWEvent::clipAdded{clip, take, 0.0, 8.0},
             qv::DAWEvent::fragmentAdded{qv::Uuid::random(), clip, "backing.wav", 0.0, 8.0}},
            "bench"));
        song->updateCurrentState();
        song->addMIDITrack("Keys", 0, 0, 1.0);
        qv::Uuid keys;
        for (const auto& [id, t] : song->currentState().tracks)
            if (t.isMIDI()) keys = id;
        song->setTrackPan(backing, -1.0);
        song->setTrackPan(keys, 1.0);
        song->setOverrideStorageFolder(folder);
        song->setIsLoaded(true);
        song->preparePlaybackIfNeeded();
        QCoreApplication::processEvents();

        double countInEnd = 0;
        QTimer strikeAgain;
        strikeAgain.setInterval(10);
        QObject::connect(&strikeAgain, &QTimer::timeout, [&] {
            if (device->right >= 0) return strikeAgain.stop();
            keyboard.play(60, true);
        });
        QObject::connect(song.get(), &SongProject::isCountingInChanged, [&] {
            if (song->isCountingIn()) return;
            countInEnd = steadyNow();
            keyboard.play(60, true); // on the downbeat
            strikeAgain.start();
        });
        for (int take = 0; take <= kLaterTakes; ++take) {
            device->watch();
            song->setPlaybackPosition(0.0);
            if (!song->isTrackArmed(keys)) song->armTrack(keys);
            // Record is pressed half a block after a device block begins, for every take: a count-in
            // lasts a whole number of blocks, so each then ends at the same place in its block and
            // only the take's own lateness tells the takes apart. (Pressed as the device opens, the
            // first take's count-in would always end just after a block began, the later ones
            // anywhere in one.)
            const double seen = device->lastBlock;
            if (!waitUntil([&] { return device->lastBlock > seen; }, 300.0)) {
                std::fprintf(stderr, "take %d: the device plays no blocks\n", take);
                return 1;
            }
            std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(device->lastBlock + device->blockSeconds() / 2))));
            song->startCountIn();
            if (!waitUntil([&] { return device->left >= 0 && device->right >= 0; }, 300.0)) {
                std::fprintf(stderr, "take %d was never heard\n", take);
                return 1;
            }
            waits.push_back(std::max(device->left.load(), device->right.load()) - countInEnd);
            strikeAgain.stop();
            keyboard.play(60, false);
            waitUntil([] { return false; }, 0.3);
            song->stopRecording();
            song->stopPlayback();
            waitUntil([] { return false; }, 0.6);
        }
    }
    std::filesystem::remove_all(folder);
    for (const double w : waits) std::printf("take-wait %.6f\n", w);
    return 0;
}

std::optional<std::vector<double>> runChild() {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel); // why a take failed, if one does
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kFirstTakeChild)});
    // However long a loaded machine takes: the child's own guards end a hang.
    if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return std::nullopt;
    std::vector<double> waits;
    // The song's log shares the output: only the marked lines are the waits.
    for (const auto& line : QString::fromUtf8(child.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
        if (line.startsWith(QStringLiteral("take-wait "))) waits.push_back(line.mid(10).toDouble());
    if (waits.size() != kLaterTakes + 1) return std::nullopt;
    return waits;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The waits of `kTakeProcesses` processes, run once for both benchmarks: the first takes, the later ones.
constexpr int kTakeProcesses = 6;
const std::optional<std::pair<std::vector<double>, std::vector<double>>>& takeWaits() {
    static const auto waits = []() -> std::optional<std::pair<std::vector<double>, std::vector<double>>> {
        std::pair<std::vector<double>, std::vector<double>> all;
        for (int i = 0; i < kTakeProcesses; ++i) {
            const auto one = runChild();
            if (!one) return std::nullopt;
            all.first.push_back(one->front());
            all.second.insert(all.second.end(), one->begin() + 1, one->end());
        }
        return all;
    }();
    return waits;
}

// One iteration, timed as the median wait: the wait falls anywhere in a device block, and the
// median of a few processes is steadier than their mean.
void BM_FirstMIDITakeStart(benchmark::State& state) {
    for (auto _ : state) {
        if (!takeWaits()) return state.SkipWithError("a take process failed");
        state.SetIterationTime(median(takeWaits()->first));
    }
}

void BM_LaterMIDITakeStart(benchmark::State& state) {
    for (auto _ : state) {
        if (!takeWaits()) return state.SkipWithError("a take process failed");
        state.SetIterationTime(median(takeWaits()->second));
    }
}

BENCHMARK(BM_FirstMIDITakeStart)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_LaterMIDITakeStart)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], kFirstTakeChild) == 0) return runFirstTakeChild();
    return qv::bench::runWithRatios(
        argc, argv,
        {{"edit_10k_vs_100", "BM_Edit_10kCommits/iterations:1000", "BM_Edit_100Commits/iterations:1000"},
         {"playback_data_vs_grouping", "BM_PlaybackData_1kClips_100kFragments/iterations:20",
          "BM_GroupFragmentsByClip_100k/iterations:20"},
         {"fast_start_vs_start_lead", "BM_FastStart_32Tracks/iterations:200/real_time",
          "BM_StartLead_10ms/iterations:20/real_time"},
         {"availability_vs_lookup", "BM_AvailabilityCheck_20Plugins_Cached/iterations:200000",
          "BM_CatalogueLookup_20/iterations:200000"},
         {"first_midi_take_start_vs_later", "BM_FirstMIDITakeStart/iterations:1/manual_time",
          "BM_LaterMIDITakeStart/iterations:1/manual_time"}});
}
