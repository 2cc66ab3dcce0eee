/*
 * Builds a four-lane timeline of twelve clips, paints lane and clip boxes under one GL pass of
 * waveforms, and screenshots it at two scales. Each clip is an AsyncWaveformView loading through a
 * WaveformCache whose loader holds back one clip until a flag is set, so its still-loading state
 * can be checked and captured. The surface gets its clip list from `layout`, which must run again
 * whenever the scale changes.
 */
#include "GlTestSupport.h"
#include "WaveformFixtures.h"

#include "TempDir.h"
#include "visual/WaveformView.h"

#include <QPainter>

#include <atomic>
#include <cmath>
#include <numbers>
#include <random>
#include <thread>

namespace qv {
namespace {

// What the timeline canvas will look like: lanes and clip boxes painted under one GL pass of
// waveforms.
class TimelineSurface : public WaveformSurface {
public:
    // Each clip's rectangle and lane colour, filled by `layout` and drawn by paintBackground.
    std::vector<std::pair<QRectF, QColor>> boxes;

    // A box's fill seen over its lane: the one colour under its waveform.
    static QColor body(const QColor& colour) {
        // Mixes 78% lane with 22% colour, as the 0.22-alpha fill lands on a lane; orange (255,
        // 149, 0) gives (86, 62, 34).
        const QColor lane(38, 38, 44);
        const auto mix = [](int under, int top) { return static_cast<int>(std::lround(under * 0.78 + top * 0.22)); };
        return QColor(mix(lane.red(), colour.red()), mix(lane.green(), colour.green()), mix(lane.blue(), colour.blue()));
    }

protected:
    void paintBackground(QPainter& painter) override {
        painter.fillRect(rect(), QColor(28, 28, 32));
        // Lanes are 80 high on an 82 pitch, so a 2-point gap of the darker background separates
        // them; four lanes fill the 328-point height.
        for (int lane = 0; lane < 4; ++lane)
            painter.fillRect(QRectF(0, lane * 82, width(), 80), QColor(38, 38, 44));
        painter.setRenderHint(QPainter::Antialiasing);
        for (const auto& [box, colour] : boxes) {
            QColor fill = colour;
            fill.setAlphaF(0.22);
            painter.setPen(colour.darker(130));
            painter.setBrush(fill);
            // The half-point inset puts the one-pixel pen on pixel centres inside the box.
            painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        }
    }
};

// Picks one of five shapes by kind % 5, seeding the noise with kind so each clip's audio is
// repeatable; samples are clamped to [-1, 1].
std::vector<float> synth(int kind, int frames, int rate) {
    std::vector<float> s(static_cast<std::size_t>(frames));
    std::mt19937 rng(static_cast<unsigned>(kind));
    std::normal_distribution<float> noise(0, 0.25f);
    for (int i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double beat = std::fmod(t, 0.5);
        double v = 0;
        switch (kind % 5) {
        // A 110 Hz pluck every 0.5 s that decays as exp(-6 x time since the pluck).
        case 0: v = std::sin(2 * std::numbers::pi * 110 * t) * std::exp(-beat * 6); break;            // plucks
        case 1: v = noise(rng) * (0.3 + 0.7 * std::sin(std::numbers::pi * t / 2) * std::sin(std::numbers::pi * t / 2)); break;
        case 2: v = std::sin(2 * std::numbers::pi * (50 + 200 * t) * t) * std::min(1.0, t);      break; // chirp
        case 3: v = (beat < 0.05 ? noise(rng) * 3 : 0.0) + 0.1 * std::sin(2 * std::numbers::pi * 60 * t); break;
        case 4: v = 0.6 * std::sin(2 * std::numbers::pi * 220 * t) * std::sin(std::numbers::pi * t / 3); break;
        }
        s[static_cast<std::size_t>(i)] = static_cast<float>(std::clamp(v, -1.0, 1.0));
    }
    return s;
}

TEST(TimelineScreenshot, ADozenClipsAsBarsThenAsLines) {
    test::TempDir dir;
    const auto audio = dir / "audio";
    std::filesystem::create_directories(audio);
    const Uuid slow = Uuid::random();
    std::atomic<bool> released{false};
    WaveformCache cache([&](const Uuid& clip, const std::vector<ProjectState::Fragment>& f,
                            const std::filesystem::path& folder, int target) {
        // Polls every 5 ms while this is the held-back clip and not yet released; any other clip
        // loads at once.
        while (clip == slow && !released)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return WaveformDataLoader().load(clip, f, folder, target);
    });

    const QColor colours[] = {QColor(255, 149, 0), QColor(52, 199, 89), QColor(10, 132, 255), QColor(191, 90, 242)};
    struct Placed {
        int lane;
        double start, length;
        bool muted;
    };
    // Lane, start and length in seconds, and muted, per clip; clips 2 and 8 are muted.
    const Placed placed[12] = {{0, 0.2, 3.0, false}, {0, 3.6, 4.0, false},  {0, 8.2, 3.5, true},  {1, 0.0, 5.0, false},
                               {1, 5.4, 2.5, false}, {1, 8.5, 4.0, false},  {2, 1.0, 4.5, false}, {2, 6.0, 3.0, false},
                               {2, 9.5, 3.0, true},  {3, 0.5, 3.5, false},  {3, 4.5, 3.0, false}, {3, 8.0, 4.0, false}};
    constexpr int rate = 22050;
    TimelineSurface surface;
    std::vector<std::unique_ptr<AsyncWaveformView>> views;
    std::vector<WaveformSurface::Clip> clips;
    auto layout = [&](double pointsPerSecond) {
        clips.clear();
        surface.boxes.clear();
        for (std::size_t i = 0; i < views.size(); ++i) {
            // Clip 0 at 100 points per second: box x 20, y 2, width 300; inset 2, 14, 2, 2, its
            // waveform starts at x 22, spans y 16 to 76, middle 46.
            const QRectF box(placed[i].start * pointsPerSecond, placed[i].lane * 82 + 2, placed[i].length * pointsPerSecond, 76);
            surface.boxes.emplace_back(box, colours[placed[i].lane]);
            clips.push_back({box.adjusted(2, 14, -2, -2), views[i].get(), TimelineSurface::body(colours[placed[i].lane])});
        }
        surface.setClips(clips);
    };
    for (int i = 0; i < 12; ++i) {
        // Clip 11 is the held-back one; clip 10 below points at a file that is not written.
        const Uuid clip = i == 11 ? slow : Uuid::random();
        std::vector<ProjectState::Fragment> fragments;
        if (i == 10) {
            fragments.push_back({Uuid::random(), clip, "missing.wav", 0.0, 3.0}); // a clip whose audio is gone
        } else {
            const int frames = static_cast<int>(placed[i].length * rate);
            fragments.push_back(test::writeFragment(audio, "c" + std::to_string(i) + ".wav", rate, 1,
                                                    synth(i, frames, rate), 0.0, clip));
        }
        views.push_back(std::make_unique<AsyncWaveformView>(clip, fragments, audio, colours[placed[i].lane],
                                                            placed[i].muted, 1.0, cache));
    }
    layout(100);
    test::showAndWait(surface, {1280, 328});
    // Only the first eleven are awaited, since clip 11 cannot finish until released.
    for (int i = 0; i < 11; ++i)
        ASSERT_TRUE(QTest::qWaitFor([&] { return !views[i]->isLoading(); }, 10000)) << i;
    EXPECT_EQ(views[0]->content(), AsyncWaveformView::Content::waveform);
    EXPECT_EQ(views[2]->opacity(), 0.5);  // muted
    EXPECT_EQ(views[10]->content(), AsyncWaveformView::Content::placeholder);
    EXPECT_EQ(views[10]->opacity(), 0.3); // no audio
    EXPECT_EQ(views[11]->opacity(), 0.5); // still loading
    const QImage bars = surface.grabFramebuffer();
    test::saveScreenshot(bars, "timeline_bars");
    // The plucked clip (waveform from x = 22, middle at y = 46) is tall at a pluck's attack and
    // nearly flat just before the next one.
    EXPECT_GT(test::gray(bars, 24, 26), test::gray(bars, 66, 26) + 40);

    // Zoom 8 matches the layout at 800 = 100 x 8 points per second.
    for (auto& v : views)
        v->setHorizontalZoom(8.0);
    layout(800);
    const QImage lines = surface.grabFramebuffer();
    test::saveScreenshot(lines, "timeline_lines");
    // Lets the held-back load return so clip 11 finishes before the cache and views go out of
    // scope.
    released = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !views[11]->isLoading(); }, 10000));
}

} // namespace
} // namespace qv
