// MIDI's hot paths against their natural yardsticks:
//   midi_load_32_vs_bank_load                 32 General MIDI tracks rebuilt while the bank is held,
//                                             against one cold load of the same bank
//   midi_play_vs_sort                         `play` for 100,000 notes against sorting as many records
//   note_pairing_vs_sort                      pairing 20,000 recorded notes against sorting 40,000 stamps
//   midi_render_16tracks_vs_128frame_period   one 128-frame block of the engine with 16 sampler tracks
//                                             of 8 sounding notes each against the 2.67 ms the block
//                                             lasts at 48 kHz
//   piano_roll_paint_vs_fill                  painting a 64-bar clip of 5,000 notes against filling
//                                             the same image

#include "BenchRatio.h"

#include "midi/MIDINoteRecording.h"
#include "midi/MIDINoteScheduler.h"
#include "midi/MIDIPlaybackService.h"
#include "midi/editor/PianoRollCanvas.h"
#include "plugins/GMSampler.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <fluidsynth.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr int kRate = 48000;
const fs::path kBank = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// A private copy of the bank: FluidSynth shares sample data by file name, so loading the copy is
// a cold load every time while the held bank stays untouched.
const fs::path& coldCopy() {
    // The process id in the name keeps concurrent runs from sharing one copy. The copy is made
    // once and overwrites a leftover file of the same name.
    static const fs::path copy = [] {
        const auto p = fs::temp_directory_path() / ("qv-bench-bank-" + std::to_string(getpid()) + ".sf2");
        fs::copy_file(kBank, p, fs::copy_options::overwrite_existing);
        return p;
    }();
    return copy;
}

// A MIDI engine on a device that renders only when asked.
struct OfflineEngine {
    // The raw pointer is kept after output takes ownership, so benchmarks can drive render
    // themselves. It lives exactly as long as output.
    qv::ManualAudioDevice* device = new qv::ManualAudioDevice;
    // Members initialise in declaration order: the device exists before output takes it, and
    // output exists before the service is built on it.
    qv::AudioOutput output{std::unique_ptr<qv::AudioDevice>(device), {kRate, 128, 2, 0}};
    qv::MIDIPlaybackService service{output, qv::noEffects(), {kBank}};
};

std::unordered_map<qv::Uuid, qv::MIDITrackPlaybackConfig> gmTracks(int count) {
    std::unordered_map<qv::Uuid, qv::MIDITrackPlaybackConfig> tracks;
    for (int i = 0; i < count; ++i) {
        qv::MIDITrackPlaybackConfig c;
        // Programs step by 4: 32 tracks get 0, 4, …, 124, all distinct, and 16 tracks get 0 to 60.
        c.program = static_cast<std::uint8_t>(i * 4 % 128);
        tracks.emplace(qv::Uuid::random(), c);
    }
    return tracks;
}

// The whole-set load a song makes, every track rebuilt, with the bank held.
void BM_Load32Tracks(benchmark::State& state) {
    // Holding the bank for the whole run means each reload finds it already loaded; without it
    // there is nothing to measure, so the run is skipped.
    auto held = qv::GMSoundBank::acquire(kBank);
    if (!held) return state.SkipWithError("no bank");
    OfflineEngine engine;
    const auto tracks = gmTracks(32);
    for (auto _ : state) {
        // The same track set is loaded every iteration, so after the first iteration each load
        // replaces the tracks of the previous one.
        engine.service.loadTracks(tracks);
        benchmark::DoNotOptimize(engine.service.graph());
    }
}
BENCHMARK(BM_Load32Tracks)->Unit(benchmark::kMillisecond);

// The same with no synth left over by earlier tracks (the first load of a song): for the table only.
void BM_Load32TracksFirstTime(benchmark::State& state) {
    auto held = qv::GMSoundBank::acquire(kBank);
    if (!held) return state.SkipWithError("no bank");
    for (auto _ : state) {
        // The spare samplers are made and freed with the timer paused, so only the 32 samplers
        // that find no reusable synth are timed.
        state.PauseTiming();
        std::vector<std::unique_ptr<qv::GMSampler>> spare; // takes every synth kept for reuse
        for (int i = 0; i < 32; ++i) spare.push_back(std::make_unique<qv::GMSampler>(kRate, 4096, std::vector<fs::path>{kBank}));
        state.ResumeTiming();
        std::vector<std::unique_ptr<qv::GMSampler>> tracks;
        for (int i = 0; i < 32; ++i) {
            tracks.push_back(std::make_unique<qv::GMSampler>(kRate, 4096, std::vector<fs::path>{kBank}));
            tracks.back()->loadProgram(static_cast<std::uint8_t>(i * 4));
        }
        benchmark::DoNotOptimize(tracks.data());
        state.PauseTiming();
        tracks.clear();
        spare.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Load32TracksFirstTime)->Unit(benchmark::kMillisecond);

void BM_ColdBankLoad(benchmark::State& state) {
    const auto& file = coldCopy();
    // Passing a null handler for warnings keeps FluidSynth from printing during the loop.
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    for (auto _ : state) {
        fluid_settings_t* settings = new_fluid_settings();
        fluid_settings_setnum(settings, "synth.sample-rate", kRate);
        fluid_synth_t* synth = new_fluid_synth(settings);
        // Settings and synth are created and deleted each iteration, so the timing covers a whole
        // cold load, not the sample parsing alone.
        benchmark::DoNotOptimize(fluid_synth_sfload(synth, file.c_str(), 1));
        delete_fluid_synth(synth);
        delete_fluid_settings(settings);
    }
}
BENCHMARK(BM_ColdBankLoad)->Unit(benchmark::kMillisecond);

// Deals notes round-robin to 16 tracks, 6,250 each for 100,000, with pitches 36 to 83 over 600
// seconds. The fixed seed gives every run the same notes.
std::vector<qv::MIDITrackNotes> randomNotes(std::size_t count) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> time(0.0, 600.0), length(0.05, 2.0);
    std::vector<qv::MIDITrackNotes> tracks(16);
    for (auto& t : tracks) t.trackID = qv::Uuid::random();
    for (std::size_t i = 0; i < count; ++i)
        tracks[i % 16].notes.push_back({qv::Uuid::random(), static_cast<std::uint8_t>(36 + i % 48), 100, time(rng), length(rng), 0});
    return tracks;
}

void BM_Play100k(benchmark::State& state) {
    const auto tracks = randomNotes(100000);
    qv::MIDINoteScheduler scheduler(kRate);
    for (auto _ : state) {
        scheduler.play(tracks, 0.0);
        benchmark::DoNotOptimize(scheduler.idle());
    }
}
BENCHMARK(BM_Play100k)->Unit(benchmark::kMillisecond);

struct Record {
    double time;
    std::uint32_t track;
    std::uint8_t pitch;
    std::uint8_t velocity;
    double duration;
};

// Uses the same seed and time range as randomNotes. Sorting a fresh copy each iteration keeps the
// input unsorted, so the copy is part of the timed cost.
void BM_Sort100kRecords(benchmark::State& state) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> time(0.0, 600.0);
    std::vector<Record> records(100000);
    for (auto& r : records) r = {time(rng), 1, 60, 100, 0.5};
    for (auto _ : state) {
        auto copy = records;
        std::stable_sort(copy.begin(), copy.end(), [](const Record& a, const Record& b) { return a.time < b.time; });
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_Sort100kRecords)->Unit(benchmark::kMillisecond);

using namespace std::chrono;

void BM_Pair20k(benchmark::State& state) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> pitch(36, 96), channel(0, 1);
    std::uniform_real_distribution<double> length(0.05, 1.0);
    const auto start = steady_clock::now();
    std::vector<qv::MIDINoteOnEvent> ons;
    std::vector<qv::MIDINoteOffEvent> offs;
    // Note-ons come 30 ms apart over 600 seconds, so they are already in time order. Their
    // note-offs come 0.05 to 1 second later, so offs can fall out of order.
    for (int i = 0; i < 20000; ++i) {
        const auto t = start + milliseconds(i * 30);
        const auto p = static_cast<std::uint8_t>(pitch(rng)), c = static_cast<std::uint8_t>(channel(rng));
        ons.push_back({p, 90, c, t});
        offs.push_back({p, c, t + duration_cast<steady_clock::duration>(duration<double>(length(rng)))});
    }
    // Sorted once outside the timing, so pairRecordedNotes gets offs in time order just as it gets
    // ons. Together that is 40,000 stamps, the count BM_Sort40kStamps sorts.
    std::sort(offs.begin(), offs.end(), [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
    for (auto _ : state) benchmark::DoNotOptimize(qv::pairRecordedNotes(ons, offs, start));
}
BENCHMARK(BM_Pair20k)->Unit(benchmark::kMillisecond);

void BM_Sort40kStamps(benchmark::State& state) {
    std::mt19937 rng(5);
    // Spans 0 to 600 seconds in nanoseconds, the same span as the paired notes.
    std::uniform_int_distribution<std::int64_t> ns(0, 600'000'000'000);
    std::vector<steady_clock::time_point> stamps(40000);
    for (auto& s : stamps) s = steady_clock::time_point(nanoseconds(ns(rng)));
    for (auto _ : state) {
        auto copy = stamps;
        std::sort(copy.begin(), copy.end());
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_Sort40kStamps)->Unit(benchmark::kMillisecond);

// The engine's block: events into 16 samplers, their mixers, the service mixer and master gain.
void BM_Render16Tracks(benchmark::State& state) {
    OfflineEngine engine;
    auto tracks = gmTracks(16);
    // Every track gets the same program so that all 16 hold their notes through each block.
    for (auto& [id, c] : tracks) c.program = 48; // strings: held notes keep sounding
    engine.service.loadTracks(tracks);
    int t = 0;
    for (const auto& [id, c] : tracks) {
        // Track t holds pitches 48+t to 69+t in steps of 3: 8 notes each, 128 in all, from 48 up
        // to 84 on the sixteenth track.
        for (int n = 0; n < 8; ++n) engine.service.noteOn(id, static_cast<std::uint8_t>(48 + t + n * 3), 100);
        ++t;
    }
    // One block is rendered untimed first, so the note starts are not part of the timed blocks.
    engine.device->render(128);
    for (auto _ : state) benchmark::DoNotOptimize(engine.device->render(128).data());
}
BENCHMARK(BM_Render16Tracks)->Unit(benchmark::kMicrosecond);

void BM_Period128(benchmark::State& state) {
    // With manual time, each iteration reports exactly one block's length: 128 / 48000 ≈ 2.67 ms.
    for (auto _ : state) state.SetIterationTime(128.0 / kRate);
}
BENCHMARK(BM_Period128)->UseManualTime()->Unit(benchmark::kMicrosecond);

// 64 bars at the zoom that shows them whole, every row of the grid.
qv::PianoRollLayout wholeClip() {
    qv::PianoRollLayout layout;
    layout.horizontalZoom = 0.25;
    // 256 beats are 64 four-beat bars, all of which the quarter zoom is meant to show.
    layout.clipDurationBeats = 256;
    return layout;
}

void BM_PaintPianoRoll(benchmark::State& state) {
    const auto layout = wholeClip();
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> pitch(24, 96), velocity(1, 127);
    std::uniform_real_distribution<double> start(0, 255), length(0.25, 2);
    std::vector<qv::MIDINote> notes(5000);
    for (auto& n : notes)
        n = {qv::Uuid::random(), {}, static_cast<std::uint8_t>(pitch(rng)), static_cast<std::uint8_t>(velocity(rng)), start(rng), length(rng)};
    // Notes are sorted by start beat, with one note selected so that the selection drawing is
    // timed too.
    std::sort(notes.begin(), notes.end(), [](auto& a, auto& b) { return a.startBeat < b.startBeat; });
    QImage image(static_cast<int>(layout.gridWidth()), static_cast<int>(layout.gridHeight()), QImage::Format_ARGB32_Premultiplied);
    const std::unordered_set<qv::Uuid> selected{notes[10].id};
    for (auto _ : state) {
        // The fill is inside the timed loop, so BM_FillImage's time is the part of this one that
        // is not piano-roll painting.
        image.fill(Qt::white);
        QPainter painter(&image);
        qv::paintPianoRoll(painter, image.rect(), layout, notes, selected, std::nullopt);
    }
}
BENCHMARK(BM_PaintPianoRoll)->Unit(benchmark::kMillisecond);

void BM_FillImage(benchmark::State& state) {
    const auto layout = wholeClip();
    QImage image(static_cast<int>(layout.gridWidth()), static_cast<int>(layout.gridHeight()), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        image.fill(Qt::white);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_FillImage)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Always offscreen, so the benchmarks run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int rc = qv::bench::runWithRatios(argc, argv,
                                            {{"midi_load_32_vs_bank_load", "BM_Load32Tracks", "BM_ColdBankLoad"},
                                             {"midi_play_vs_sort", "BM_Play100k", "BM_Sort100kRecords"},
                                             {"note_pairing_vs_sort", "BM_Pair20k", "BM_Sort40kStamps"},
                                             {"midi_render_16tracks_vs_128frame_period", "BM_Render16Tracks",
                                              "BM_Period128/manual_time"},
                                             {"piano_roll_paint_vs_fill", "BM_PaintPianoRoll", "BM_FillImage"}});
    std::error_code ec;
    // Calling coldCopy here makes the copy if no benchmark did, and then removes it. The
    // error_code form reports a failed removal through ec rather than by throwing.
    fs::remove(coldCopy(), ec);
    return rc;
}
