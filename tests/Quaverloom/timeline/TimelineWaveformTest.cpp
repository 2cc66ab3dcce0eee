// Audio clips on the real timeline canvas draw their waveform from the program's peak cache: a
// placeholder until the peaks arrive, then bars (a line zoomed in) that follow the audio, and new
// peaks after the song invalidates the clip's waveform.

#include <QOpenGLWidget>
#include <QProcess>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <thread>

#include "Screenshot.h"
#include "TimelineFixture.h"
#include "timeline/CanvasIndex.h"
#include "timeline/CanvasState.h"
#include "timeline/TimelineCanvas.h"
#include "visual/WaveformCache.h"

using namespace qv;
using namespace qv::test;

namespace {

// A mono file of `seconds` whose sample at time t is `wave(t)`.
void writeWave(const std::filesystem::path& path, double seconds, const std::function<double(double)>& wave) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_TRUE(file);
    std::vector<float> samples(static_cast<std::size_t>(seconds * 44100));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(wave(static_cast<double>(i) / 44100));
    sf_write_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

// Two seconds of a loud tone and two of silence, or the other way round.
void writeHalves(const std::filesystem::path& path, bool loudFirst) {
    writeWave(path, 4, [loudFirst](double t) {
        const double since = loudFirst ? t : t - 2;
        return since >= 0 && since < 2 ? 0.8 * std::sin(2 * M_PI * 220 * since) : 0.0;
    });
}

// How many pixels of column x, below the label, differ from the clip body beside the waveform.
int ink(const QImage& image, const QRectF& box, int x) {
    const int reference = static_cast<int>(box.left()) + 2;
    int count = 0;
    for (int y = static_cast<int>(box.top()) + 22; y < static_cast<int>(box.bottom()) - 6; ++y) {
        const QColor a = image.pixelColor(x, y), b = image.pixelColor(reference, y);
        count += std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) > 40;
    }
    return count;
}

// Mean ink over the middle stretch of each half of the clip.
std::pair<double, double> halves(TimelineCanvas& canvas, const Uuid& clipID) {
    const QImage image = canvas.viewport()->grab().toImage();
    const QRectF box = canvas.clipRect(clipID);
    double first = 0, second = 0;
    const int span = static_cast<int>(box.width() / 2);
    int n = 0;
    for (int dx = span / 4; dx < span * 3 / 4; ++dx, ++n) {
        first += ink(image, box, static_cast<int>(box.left()) + dx);
        second += ink(image, box, static_cast<int>(box.left()) + span + dx);
    }
    return {first / n, second / n};
}

struct Loads {
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> count{0};
};

} // namespace

// Faults: the body stays a plain box, the waveform is drawn before its peaks exist, the halves are
// swapped or scaled away, zoomed-in clips lose their line, an invalidated clip keeps its old picture.
TEST(TimelineWaveforms, ClipBodyFollowsItsAudio) {
    TimelineSong song;
    song.project->addTrack("Voice", 0.8);
    const auto source = song.dir.path() / "halves.wav";
    writeHalves(source, true);
    ASSERT_TRUE(song.project->importAudio(source, song.track(0), 0.5));
    const auto clip = song.project->clipsForTrack(song.track(0)).front();

    auto loads = std::make_shared<Loads>();
    WaveformCache cache([loads](const Uuid& id, const WaveformCache::Fragments& fragments,
                                const std::filesystem::path& folder, int target) {
        loads->opened.wait();
        ++loads->count;
        return WaveformDataLoader().load(id, fragments, folder, target);
    });
    TimelineContext context;
    context.project = song.project.get();
    context.waveforms = &cache;
    CanvasState state;
    TimelineCanvas canvas(state, &context);
    canvas.resize(1100, 200);
    canvas.setDuration(12);
    canvas.setIndex(std::make_shared<timeline::CanvasIndex>(timeline::CanvasIndex::build(song.project->currentState())));
    canvas.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&canvas));

    // Loading: the placeholder's faint bars look alike over both halves.
    const auto [loadingLoud, loadingQuiet] = halves(canvas, clip.id);
    EXPECT_LT(std::abs(loadingLoud - loadingQuiet), 4.0);
    screenshot(canvas, "timeline_waveform_loading");
    loads->gate.set_value();

    struct Zoom {
        double zoom;
        const char* name;
    };
    for (const Zoom z : {Zoom{4.0, "timeline_waveform_line"}, Zoom{1.0, "timeline_waveform_bars"}}) {
        SCOPED_TRACE(z.name);
        state.setHorizontalZoom(z.zoom);
        canvas.horizontalScrollBar()->setValue(0); // a zoom keeps the centre's time: back to the clip
        double loud = 0, quiet = 0;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            std::tie(loud, quiet) = halves(canvas, clip.id);
            return loud > 20;
        }, 5000)) << loud;
        EXPECT_LT(quiet, 3.0); // silence is a hairline through the middle
        screenshot(canvas, z.name);
    }
    EXPECT_EQ(loads->count, 1); // a zoom reuses the peaks

    // The song rewrites the clip's audio and invalidates its waveform: the picture turns round.
    const auto& fragments = canvas.index().fragments(clip.id);
    ASSERT_EQ(fragments.size(), 1u);
    writeHalves(song.project->audioFolder() / fragments.front().audioFileURL, false);
    cache.invalidate(clip.id);
    double loud = 0, quiet = 0;
    EXPECT_TRUE(QTest::qWaitFor([&] {
        std::tie(quiet, loud) = halves(canvas, clip.id);
        return loud > 20 && quiet < 3;
    }, 5000)) << loud << " " << quiet;
    EXPECT_EQ(loads->count, 2);
    screenshot(canvas, "timeline_waveform_after_invalidation");
}

namespace {

// A song of four tracks with three clips each, over a cache whose loads of `slow` wait for `release`
// and whose load of `silent` finds no audio.
struct DozenClips {
    TimelineSong song;
    std::vector<ProjectState::Clip> clips; // track by track, by start
    Uuid slow, silent, muted;
    std::atomic<bool> released{false};
    WaveformCache cache{[this](const Uuid& id, const WaveformCache::Fragments& fragments,
                               const std::filesystem::path& folder, int target) {
        while (id == slow && !released)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (id == silent) return WaveformData{waveformDataID(id, target), {}, 0, 44100, 0, 0};
        return WaveformDataLoader().load(id, fragments, folder, target);
    }};
    TimelineContext context;
    CanvasState state;
    std::unique_ptr<TimelineCanvas> canvas;

    DozenClips() {
        const auto write = [&](const std::string& name, double seconds, std::function<double(double)> wave) {
            const auto path = song.dir.path() / name;
            writeWave(path, seconds, wave);
            return path;
        };
        const std::vector<std::filesystem::path> files{
            write("halves.wav", 4, [](double t) { return t < 2 ? 0.8 * std::sin(2 * M_PI * 220 * t) : 0.0; }),
            write("slow.wav", 4, [](double t) { return 0.8 * std::sin(2 * M_PI * 0.75 * t); }),
            write("plucks.wav", 3, [](double t) { return std::sin(2 * M_PI * 110 * t) * std::exp(-std::fmod(t, 0.5) * 6); }),
            write("swell.wav", 3.5, [](double t) { return std::sin(2 * M_PI * 330 * t) * t / 3.5; }),
        };
        for (int track = 0; track < 4; ++track)
            song.project->addTrack("Track " + std::to_string(track + 1), 0.8);
        for (int track = 0; track < 4; ++track)
            for (int n = 0; n < 3; ++n)
                EXPECT_TRUE(song.project->importAudio(files[static_cast<std::size_t>((track + n) % 4)],
                                                      song.track(static_cast<std::size_t>(track)), 0.2 + n * 5.0));
        for (int track = 0; track < 4; ++track)
            for (const auto& clip : song.project->clipsForTrack(song.track(static_cast<std::size_t>(track))))
                clips.push_back(clip);
        muted = clips[4].id;
        song.project->toggleClipMute(muted);
        silent = clips[8].id;
        slow = clips[11].id; // painted last: the cache's one worker reaches it after the others
        context.project = song.project.get();
        context.waveforms = &cache;
        canvas = std::make_unique<TimelineCanvas>(state, &context);
        canvas->resize(1000, 520);
        canvas->setDuration(16);
        canvas->setIndex(std::make_shared<timeline::CanvasIndex>(timeline::CanvasIndex::build(song.project->currentState())));
        canvas->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(canvas.get()));
    }
    ~DozenClips() { released = true; cache.waitForLoads(); }

    QImage picture() const { return canvas->viewport()->grab().toImage(); }
    // Mean ink per column over the middle half of a stretch of the clip (fractions of its width).
    double inkOver(const Uuid& clip, double from, double to, QRectF box = {}) const {
        const QImage image = picture();
        if (box.isEmpty()) box = canvas->clipRect(clip);
        const double left = box.left() + box.width() * (from + (to - from) / 4);
        const double right = box.left() + box.width() * (to - (to - from) / 4);
        double sum = 0;
        int n = 0;
        for (int x = static_cast<int>(left); x < static_cast<int>(right); ++x, ++n)
            sum += ink(image, box, x);
        return n ? sum / n : 0;
    }
    bool loaded() const {
        for (const auto& clip : clips)
            if (clip.id != slow && clip.id != silent && clip.id != muted && inkOver(clip.id, 0, 0.5) < 2)
                return false;
        return true;
    }
};

// Pixels of two pictures of one size that differ by more than 2 levels in a channel.
int differingPixels(const QImage& a, const QImage& b) {
    int count = 0;
    for (int y = 0; y < std::min(a.height(), b.height()); ++y)
        for (int x = 0; x < std::min(a.width(), b.width()); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            count += std::abs(qRed(p) - qRed(q)) > 2 || std::abs(qGreen(p) - qGreen(q)) > 2 ||
                     std::abs(qBlue(p) - qBlue(q)) > 2;
        }
    return a.size() == b.size() ? count : -1;
}

// How strongly the waveform is mixed into the clip body in column x: 0 the body, 1 the tint itself,
// on the channel where the two differ most, at the most strongly inked row near the box's middle
// (where the body's gradient is at its mean).
double mix(const QImage& image, const QRectF& box, int x, const QColor& tint) {
    double strongest = 0;
    for (int y = static_cast<int>(box.center().y()) - 10; y <= static_cast<int>(box.center().y()) + 10; ++y) {
        const QColor wave = image.pixelColor(x, y), body = image.pixelColor(static_cast<int>(box.left()) + 2, y);
        double best = 0, result = 0;
        for (auto channel : {&QColor::red, &QColor::green, &QColor::blue}) {
            const double span = (tint.*channel)() - (body.*channel)();
            if (std::abs(span) > std::abs(best)) {
                best = span;
                result = ((wave.*channel)() - (body.*channel)()) / span;
            }
        }
        strongest = std::max(strongest, result);
    }
    return strongest;
}

QColor trackTint(const TimelineSong& song, std::size_t track) {
    const auto rgb = rgbComponents(song.tracks().at(track).color);
    return QColor::fromRgbF(static_cast<float>(rgb.red), static_cast<float>(rgb.green), static_cast<float>(rgb.blue));
}

} // namespace

// The song screen's timeline with a dozen clips: bars, a muted clip, one still loading and one
// without audio, then zoomed in past 2 (still bars: every column holds many samples).
TEST(TimelineWaveforms, ADozenClipsAtTwoZooms) {
    DozenClips song;
    // Under the virtual display the clip area is the GL surface, so the pictures here are its.
    ASSERT_TRUE(song.canvas->glSurface());
    const bool loaded = QTest::qWaitFor([&] { return song.loaded(); }, 10000);
    ASSERT_TRUE(loaded);
    // Playhead ticks repaint strips of the kept frame: across waveforms, labels and lanes the
    // picture stays the one a whole repaint gives (a strip's waveform drawn outside its strip, or
    // not at all, or an old playhead left behind, would show).
    for (const double at : {0.9, 2.5, 5.6, 6.1}) {
        song.canvas->setPlayback(at, 0);
        QCoreApplication::processEvents();
    }
    const QImage strips = song.picture();
    const QSize size = song.canvas->size();
    song.canvas->resize(size + QSize(1, 0)); // a new framebuffer: painted whole
    QCoreApplication::processEvents();
    song.canvas->resize(size);
    QCoreApplication::processEvents();
    EXPECT_EQ(differingPixels(strips, song.picture()), 0); // a level of gradient rounding aside
    screenshot(*song.canvas, "timeline_dozen_bars");
    song.state.setHorizontalZoom(2.5);
    song.canvas->horizontalScrollBar()->setValue(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return song.inkOver(song.clips[0].id, 0, 0.5) > 20; }, 5000));
    screenshot(*song.canvas, "timeline_dozen_zoomed");

    // The same song in the timeline section, with its headers and ruler, peaks from the program's cache.
    const auto section = song.song.section();
    TimelineCanvas* canvas = section->canvas();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const QImage image = canvas->viewport()->grab().toImage();
        return std::ranges::all_of(std::array{song.clips[0].id, song.clips[10].id}, [&](const Uuid& id) {
            const QRectF box = canvas->clipRect(id);
            return ink(image, box, static_cast<int>(box.left() + box.width() / 4)) > 20;
        });
    }, 10000));
    screenshot(*section, "timeline_section_dozen");
}

// Faults: a muted clip's waveform drawn at full strength, or its half taken twice; the tint mixed
// over the wrong colour.
TEST(TimelineWaveforms, AMutedClipShowsItsWaveformAtHalfStrength) {
    DozenClips song;
    ASSERT_TRUE(QTest::qWaitFor([&] { return song.loaded(); }, 10000));
    const QImage image = song.picture();
    struct Case {
        const char* name;
        std::size_t clip;
        QColor tint;
        double strength;
    };
    for (const Case c : {Case{"plain", 3, trackTint(song.song, 1), 0.8}, Case{"muted", 4, QColor(142, 142, 147), 0.4}}) {
        SCOPED_TRACE(c.name);
        const QRectF box = song.canvas->clipRect(song.clips[c.clip].id);
        for (const double at : {0.3, 0.5, 0.7})
            EXPECT_NEAR(mix(image, box, static_cast<int>(box.left() + box.width() * at), c.tint), c.strength, 0.07);
    }
}

// Faults: a line (one value per column) taken past zoom 2 while every column stands for many
// samples: the waveform then lies about the signal.
TEST(TimelineWaveforms, AtEveryZoomTheWaveformIsBars) {
    DozenClips song;
    const Uuid slow = song.clips[3].id; // a slow sine: bars fill to the middle, a line is a hairline
    for (const double zoom : {2.0, 2.01, 1.0, 3.0, 4.0}) {
        SCOPED_TRACE(zoom);
        song.state.setHorizontalZoom(zoom);
        song.canvas->horizontalScrollBar()->setValue(0);
        double ink = 0;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            ink = song.inkOver(slow, 0, 1);
            return ink > 0.8;
        }, 5000));
        EXPECT_GT(ink, 10) << "bars";
    }
}

// Faults: the clip being dragged loses its waveform (left out of the GL pass), or the waveform
// stays where the clip was.
TEST(TimelineWaveforms, ADraggedClipCarriesItsWaveform) {
    DozenClips song;
    ASSERT_TRUE(QTest::qWaitFor([&] { return song.loaded(); }, 10000));
    const Uuid clip = song.clips[0].id; // loud, then silent
    const QRectF box = song.canvas->clipRect(clip);
    const QPoint press = box.center().toPoint(), shift(750, 0);
    QWidget* viewport = song.canvas->viewport();
    QTest::mousePress(viewport, Qt::LeftButton, {}, press);
    QTest::mouseMove(viewport, press + QPoint(20, 0));
    QTest::mouseMove(viewport, press + shift);
    const QRectF moved = box.translated(shift);
    // Waited for as the dragged frame is drawn; judged below.
    static_cast<void>(QTest::qWaitFor(
        [&] { return song.inkOver(clip, 0, 0.5, moved) > 20 && song.inkOver(clip, 0, 0.5, box) < 1; }, 5000));
    EXPECT_GT(song.inkOver(clip, 0, 0.5, moved), 20);
    EXPECT_LT(song.inkOver(clip, 0.5, 1, moved), 3);
    EXPECT_LT(song.inkOver(clip, 0, 0.5, box), 1); // nothing left behind
    screenshot(*song.canvas, "timeline_dragged_clip");
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, press + shift);
}

// Run by the next test in a child process on a platform without OpenGL.
TEST(TimelineWaveforms, DISABLED_WithoutOpenGLThePaintedWaveformsStay) {
    DozenClips song;
    EXPECT_FALSE(song.canvas->glSurface());
    EXPECT_TRUE(QTest::qWaitFor([&] { return song.loaded(); }, 10000));
    EXPECT_GT(song.inkOver(song.clips[0].id, 0, 0.5), 20);
    EXPECT_LT(song.inkOver(song.clips[0].id, 0.5, 1), 3);
    CanvasState state;
    TimelineCanvas second(state, &song.context); // the error is told once
    second.show();
    QCoreApplication::processEvents();
}

// Faults: a GL widget made where the platform has no OpenGL (the program crashes), no waveforms
// painted then, the error not told or told by every canvas.
TEST(TimelineWaveforms, WithoutOpenGLTheTimelineStillPaintsItsWaveforms) {
    QProcess child;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_also_run_disabled_tests",
                 "--gtest_filter=TimelineWaveforms.DISABLED_WithoutOpenGLThePaintedWaveformsStay"});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    EXPECT_EQ(output.count("[Waveform] ERROR: OpenGL device unavailable — waveform rendering disabled"), 1)
        << output.toStdString();
}
