// The timeline canvas against its baselines: a 6-hour song paints like a 5-minute one, a paint costs
// a small multiple of filling the viewport, a playhead tick a small part of a paint, the index a
// small multiple of copying the records it groups, and a scroll step over 64 tracks costs what one
// over 8 does (what is visible, not the song).

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollBar>

#include <cstdlib>
#include <memory>

#include "BenchRatio.h"
#include "timeline/CanvasIndex.h"
#include "timeline/CanvasState.h"
#include "timeline/TimelineCanvas.h"
#include "visual/WaveformCache.h"

using namespace qv;
using namespace qv::timeline;

namespace {

// The viewport every paint covers and the size of each target image; Canvas and Lanes make their
// widget 20 larger in both directions so the view itself keeps this size.
constexpr int kWidth = 1920, kHeight = 1080;

// 32 tracks (28 audio, 4 MIDI) of back-to-back 10-second clips, two fragments each; MIDI clips of
// 16 beats with 32 notes.
ProjectState song(double seconds) {
    ProjectState state;
    state.song = ProjectState::Song{Uuid::random(), "user", "Bench", 120};
    // Tracks 7, 15, 23 and 31 (t % 8 == 7) are MIDI and the other 28 are audio, so every song from
    // this function has 32 tracks, each with one selected take.
    for (int t = 0; t < 32; ++t) {
        ProjectState::Track track;
        track.id = Uuid::random();
        track.name = "Track " + std::to_string(t);
        track.order = t;
        track.color = allTrackColors()[static_cast<std::size_t>(t % 8)];
        track.trackType = t % 8 == 7 ? TrackType::midi : TrackType::audio;
        state.tracks[track.id] = track;
        const ProjectState::Take take{Uuid::random(), track.id, "Take 1", 0};
        state.takes[take.id] = take;
        state.selectedTakes[track.id] = take.id;
        if (track.isMIDI()) {
            // beat * 0.5 is the clip's start in seconds at half a second a beat, so for 21,600 s
            // clips start at beats 0, 16, ... 43,184, which is 2,700 clips of 8 s, each with
            // pitches 40 to 71 half a beat apart.
            for (double beat = 0; beat * 0.5 < seconds; beat += 16) {
                const MIDIClip clip{Uuid::random(), take.id, beat, 16, false, std::nullopt};
                state.midiClips[clip.id] = clip;
                for (int n = 0; n < 32; ++n) {
                    const MIDINote note{Uuid::random(), clip.id, static_cast<std::uint8_t>(40 + n), 100, n * 0.5, 0.4, 0};
                    state.midiNotes[note.id] = note;
                }
            }
            // A MIDI track gets no audio clips.
            continue;
        }
        // For 21,600 s this makes 2,160 clips per audio track, each with two 5-second fragments
        // starting at 0 and 5; with seconds of 0 neither loop runs, leaving only tracks and takes.
        for (double start = 0; start < seconds; start += 10) {
            const ProjectState::Clip clip{Uuid::random(), take.id, start, 10, false, std::nullopt};
            state.clips[clip.id] = clip;
            for (int f = 0; f < 2; ++f) {
                const ProjectState::Fragment fragment{Uuid::random(), clip.id, "f.wav", f * 5.0, 5.0};
                state.fragments[fragment.id] = fragment;
            }
        }
    }
    return state;
}

// The peaks of a 10-second clip at 48 kHz, made up rather than read: the paint is measured, not the disk.
WaveformData madeUpPeaks(const Uuid& clipID, const WaveformCache::Fragments&, const std::filesystem::path&, int target) {
    WaveformData data;
    data.id = waveformDataID(clipID, target);
    data.peaks.resize(static_cast<std::size_t>(target));
    for (std::size_t i = 0; i < data.peaks.size(); ++i) {
        // A rectified sine gives a maximum between 0 and 0.9 and a minimum of 0.8 of it, negated;
        // the same clip and target always give the same peaks.
        const auto v = static_cast<float>(0.9 * std::abs(std::sin(static_cast<double>(i) * 0.002)));
        data.peaks[i] = {-v * 0.8f, v};
    }
    data.sampleRate = 48000;
    data.duration = 10;
    // Integer division, so a target of 32,768 gives 14 samples per peak rather than 14.65.
    data.samplesPerPeak = 480000 / target;
    return data;
}

// Members are destroyed in reverse order, so canvas goes before the context and cache it was
// handed pointers to.
struct Canvas {
    CanvasState state;
    WaveformCache waveforms{madeUpPeaks};
    TimelineContext context;
    std::unique_ptr<TimelineCanvas> canvas;
    QImage image{kWidth, kHeight, QImage::Format_ARGB32_Premultiplied};

    // At zoom 4 waveforms are lines; at 1 bars.
    explicit Canvas(double seconds, double zoom = 4.0) {
        context.waveforms = &waveforms;
        canvas = std::make_unique<TimelineCanvas>(state, &context);
        canvas->resize(kWidth + 20, kHeight + 20);
        state.setHorizontalZoom(zoom);
        // The duration runs 10 s past the end of the last audio clip: for 300 s the last clip
        // covers 290 to 300 and the duration is 310.
        canvas->setDuration(seconds + 10);
        canvas->setIndex(std::make_shared<CanvasIndex>(CanvasIndex::build(song(seconds))));
        // Half the scroll bar's maximum puts the view in the middle of the song, so both the
        // 6-hour and the 5-minute songs are painted mid-song rather than at their start.
        canvas->horizontalScrollBar()->setValue(canvas->horizontalScrollBar()->maximum() / 2);
        // The playhead goes to mid-song plus one second, 10,801 s for six hours, the same middle
        // the scroll position shows; BM_playhead_tick reads its x from here.
        canvas->setPlayback(seconds / 2 + 1, 0);
        // Every visible clip's waveform in place before anything is timed.
        paint(QRect(0, 0, kWidth, kHeight));
        // Waiting for the loads and then processing events keeps load completions out of the timed
        // loops.
        waveforms.waitForLoads();
        QCoreApplication::processEvents();
    }
    void paint(const QRect& rect) {
        QPainter p(&image);
        canvas->paintContent(p, rect);
    }
};

// Each accessor builds its canvas on the first call and keeps it for the run, so BM_paint_6h and
// BM_playhead_tick share one six-hour canvas and neither times the setup.
Canvas& sixHours() {
    static Canvas c(6 * 3600);
    return c;
}
Canvas& fiveMinutes() {
    static Canvas c(300);
    return c;
}

void BM_paint_6h(benchmark::State& state) {
    auto& c = sixHours();
    for (auto _ : state)
        c.paint(QRect(0, 0, kWidth, kHeight));
}
void BM_paint_6h_bars(benchmark::State& state) {
    // Its own six-hour canvas at zoom 1, built on first use like the others.
    static Canvas c(6 * 3600, 1.0);
    for (auto _ : state)
        c.paint(QRect(0, 0, kWidth, kHeight));
}
void BM_paint_5min(benchmark::State& state) {
    auto& c = fiveMinutes();
    for (auto _ : state)
        c.paint(QRect(0, 0, kWidth, kHeight));
}
void BM_fill_viewport(benchmark::State& state) {
    // The baseline: a painter on an image of the same size and format fills the whole viewport,
    // with the painter made and ended each iteration just as Canvas::paint does.
    QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter p(&image);
        p.fillRect(QRect(0, 0, kWidth, kHeight), QColor(240, 240, 240));
    }
}
// One 60 Hz tick: the old and the new playhead strips.
void BM_playhead_tick(benchmark::State& state) {
    auto& c = sixHours();
    // x is read once and the playhead never moves during the loop, so each iteration repaints the
    // same two 3-pixel strips, x - 1 to x + 1 and x to x + 2.
    const int x = c.canvas->playheadX();
    for (auto _ : state) {
        c.paint(QRect(x - 1, 0, 3, kHeight));
        c.paint(QRect(x, 0, 3, kHeight));
    }
}

// `tracks` audio tracks of 20 back-to-back 10-second clips each.
ProjectState lanes(int tracks) {
    // Each track spans 200 s with one fragment covering each clip whole; tracks differ only in id,
    // name, order and colour, so the 64-track and 8-track songs hold the same content per track.
    ProjectState state;
    state.song = ProjectState::Song{Uuid::random(), "user", "Bench", 120};
    for (int t = 0; t < tracks; ++t) {
        ProjectState::Track track;
        track.id = Uuid::random();
        track.name = "Track " + std::to_string(t);
        track.order = t;
        track.color = allTrackColors()[static_cast<std::size_t>(t % 8)];
        state.tracks[track.id] = track;
        const ProjectState::Take take{Uuid::random(), track.id, "Take 1", 0};
        state.takes[take.id] = take;
        state.selectedTakes[track.id] = take.id;
        for (int c = 0; c < 20; ++c) {
            const ProjectState::Clip clip{Uuid::random(), take.id, c * 10.0, 10, false, std::nullopt};
            state.clips[clip.id] = clip;
            const ProjectState::Fragment fragment{Uuid::random(), clip.id, "f.wav", 0, 10};
            state.fragments[fragment.id] = fragment;
        }
    }
    return state;
}

// A 1920 x 1080 view of the lanes at zoom 1, scrolled into the middle of the song.
struct Lanes {
    CanvasState state;
    WaveformCache waveforms{madeUpPeaks};
    TimelineContext context;
    std::unique_ptr<TimelineCanvas> canvas;
    QImage image{kWidth, kHeight, QImage::Format_ARGB32_Premultiplied};
    // The sign flips on every scroll, so the time scroll bar alternates between two values 20
    // apart and never walks to an end of its range.
    int step = 20;

    explicit Lanes(int tracks) {
        context.waveforms = &waveforms;
        canvas = std::make_unique<TimelineCanvas>(state, &context);
        canvas->resize(kWidth + 20, kHeight + 20); // the scroll bars take the 20 beyond the view
        // 210 s covers the 200 s each lane holds, plus 10.
        canvas->setDuration(210);
        canvas->setIndex(std::make_shared<CanvasIndex>(CanvasIndex::build(lanes(tracks))));
        canvas->horizontalScrollBar()->setValue(canvas->horizontalScrollBar()->maximum() / 2);
        // Scrolled halfway down too, so with 64 tracks the view shows lanes from the middle of the
        // list rather than the first ones.
        canvas->verticalScrollBar()->setValue(canvas->verticalScrollBar()->maximum() / 2);
        for (int i = 0; i < 2; ++i) { // every clip a step reaches has its peaks before timing
            // The pair visits both positions the flipping step reaches and leaves step at its
            // starting sign; the outer repeat paints both again once the first pass's loads are
            // in.
            scroll();
            scroll();
            waveforms.waitForLoads();
            QCoreApplication::processEvents();
        }
    }
    // One step of the time scroll bar and the repaint of the view it brings.
    void scroll() {
        step = -step;
        canvas->horizontalScrollBar()->setValue(canvas->horizontalScrollBar()->value() + step);
        QPainter p(&image);
        canvas->paintContent(p, QRect(0, 0, kWidth, kHeight));
    }
};

// Each of the three lane benchmarks owns its own function-static Lanes, so BM_scroll_64_tracks and
// BM_paint_64_tracks build separate 64-track canvases.
void BM_scroll_64_tracks(benchmark::State& state) {
    static Lanes lanes(64);
    for (auto _ : state)
        lanes.scroll();
}
void BM_scroll_8_tracks(benchmark::State& state) {
    static Lanes lanes(8);
    for (auto _ : state)
        lanes.scroll();
}
void BM_paint_64_tracks(benchmark::State& state) {
    static Lanes lanes(64);
    for (auto _ : state) {
        // Paints without touching the scroll bars, so against BM_fill_viewport it prices the
        // lanes' content alone.
        QPainter p(&lanes.image);
        lanes.canvas->paintContent(p, QRect(0, 0, kWidth, kHeight));
    }
}

// 100,000 fragments and 100,000 notes.
const ProjectState& indexSong() {
    // Built once on first call; song(0) runs neither clip loop, leaving 32 tracks and their takes
    // to hang the new clips on.
    static const ProjectState state = [] {
        ProjectState s = song(0);
        const auto tracks = s.takes;
        std::vector<Uuid> audioTakes, midiTakes;
        for (const auto& [id, take] : tracks)
            (s.tracks[take.trackID].isMIDI() ? midiTakes : audioTakes).push_back(id);
        // Clip c goes to audio take c % 28 at 3c seconds, and its ten fragments are added with
        // offsets falling from 2.7 to 0; 10,000 clips of 10 fragments give 100,000 fragments.
        for (int c = 0; c < 10000; ++c) {
            const ProjectState::Clip clip{Uuid::random(), audioTakes[static_cast<std::size_t>(c) % audioTakes.size()],
                                          c * 3.0, 3.0, false, std::nullopt};
            s.clips[clip.id] = clip;
            for (int f = 0; f < 10; ++f) {
                const ProjectState::Fragment fragment{Uuid::random(), clip.id, "f.wav", (9 - f) * 0.3, 0.3};
                s.fragments[fragment.id] = fragment;
            }
        }
        // 1,000 MIDI clips of 64 beats at beat 64c, dealt round the 4 MIDI takes, each with 100
        // notes whose pitch n starts at (99 - n) half-beats, so pitch 0 is at 49.5 and pitch 99 at
        // 0; 100,000 notes in all.
        for (int c = 0; c < 1000; ++c) {
            const MIDIClip clip{Uuid::random(), midiTakes[static_cast<std::size_t>(c) % midiTakes.size()], c * 64.0,
                                64, false, std::nullopt};
            s.midiClips[clip.id] = clip;
            for (int n = 0; n < 100; ++n) {
                const MIDINote note{Uuid::random(), clip.id, static_cast<std::uint8_t>(n), 90, (99 - n) * 0.5, 0.5, 0};
                s.midiNotes[note.id] = note;
            }
        }
        return s;
    }();
    return state;
}

void BM_index_build(benchmark::State& state) {
    const auto& s = indexSong();
    for (auto _ : state)
        benchmark::DoNotOptimize(CanvasIndex::build(s));
}
void BM_copy_records(benchmark::State& state) {
    const auto& s = indexSong();
    // The baseline copies the same 100,000 fragments and 100,000 notes into reserved vectors, one
    // pass each, which is the copying the index build is set against.
    for (auto _ : state) {
        std::vector<ProjectState::Fragment> fragments;
        fragments.reserve(s.fragments.size());
        for (const auto& [id, f] : s.fragments)
            fragments.push_back(f);
        std::vector<MIDINote> notes;
        notes.reserve(s.midiNotes.size());
        for (const auto& [id, n] : s.midiNotes)
            notes.push_back(n);
        benchmark::DoNotOptimize(fragments.data());
        benchmark::DoNotOptimize(notes.data());
    }
}

BENCHMARK(BM_paint_6h);
BENCHMARK(BM_paint_6h_bars);
BENCHMARK(BM_paint_5min);
BENCHMARK(BM_fill_viewport);
BENCHMARK(BM_playhead_tick);
BENCHMARK(BM_scroll_64_tracks);
BENCHMARK(BM_scroll_8_tracks);
BENCHMARK(BM_paint_64_tracks);
BENCHMARK(BM_index_build)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_copy_records)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Painting into an image needs the application object, not a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    // Each entry names a ratio, then the benchmark measured and the one it is measured against,
    // matching the pairs the file's opening comment lists.
    return qv::bench::runWithRatios(argc, argv,
                                    {{"canvas_paint_6h_vs_5min", "BM_paint_6h", "BM_paint_5min"},
                                     {"canvas_paint_vs_fill", "BM_paint_6h", "BM_fill_viewport"},
                                     {"playhead_tick_vs_full_paint", "BM_playhead_tick", "BM_paint_6h"},
                                     {"canvas_index_vs_copy", "BM_index_build", "BM_copy_records"},
                                     {"timeline_scroll_64_vs_8_tracks", "BM_scroll_64_tracks", "BM_scroll_8_tracks"},
                                     {"timeline_paint_vs_fill", "BM_paint_64_tracks", "BM_fill_viewport"}});
}
