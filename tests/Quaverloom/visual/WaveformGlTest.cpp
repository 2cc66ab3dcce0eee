#include "GlTestSupport.h"

#include "CaptureStdout.h"
#include "log/Logger.h"

#include "visual/GlSupport.h"
#include "visual/WaveformView.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace qv {
namespace {

using test::gray;

TEST(WaveformGeometry, UniformBytesAndCounts) {
    const auto u = waveformUniforms({1000, 400}, 2.0f, colorComponents(Qt::red), 400, true);
    unsigned char bytes[64];
    std::memcpy(bytes, &u, sizeof bytes);
    auto f32 = [&](int at) {
        float v;
        std::memcpy(&v, bytes + at, 4);
        return v;
    };
    auto u32 = [&](int at) {
        std::uint32_t v;
        std::memcpy(&v, bytes + at, 4);
        return v;
    };
    EXPECT_EQ(f32(0), 1000.0f);
    EXPECT_EQ(f32(4), 400.0f);
    EXPECT_EQ(f32(8), 2.0f);
    EXPECT_EQ(f32(16), 1.0f);
    EXPECT_EQ(f32(20), 0.0f);
    EXPECT_EQ(f32(24), 0.0f);
    EXPECT_FLOAT_EQ(f32(28), 0.8f);
    EXPECT_EQ(u32(32), 400u);
    EXPECT_EQ(u32(36), 400u);
    EXPECT_FLOAT_EQ(f32(40), 0.9f);
    EXPECT_EQ(f32(44), 8.0f);
    EXPECT_EQ(f32(48), 2.0f);
    EXPECT_EQ(u32(52), 1u);

    EXPECT_EQ(waveformUniforms({1000, 400}, 2.0f, {}, 100, false).visibleCount, 100u);
    // Bars for peaks that stand for many samples, at any spread; a line only through single
    // samples fewer than the points.
    EXPECT_EQ(waveformUniforms({1000, 400}, 2.0f, {}, 100, false).lineMode, 0u);
    EXPECT_EQ(waveformUniforms({1000, 400}, 2.0f, {}, 100, true).lineMode, 1u);
    EXPECT_EQ(waveformUniforms({1000, 400}, 2.0f, {}, 500, true).lineMode, 0u);
    EXPECT_EQ(waveformUniforms({1, 400}, 2.0f, {}, 100, false).visibleCount, 1u);
    struct Case {
        int width;
        std::uint32_t bars, line;
    };
    // Bars are built from runs of 16 columns; a line has a segment between neighbouring columns.
    for (const auto& c : {Case{1, 1, 1}, Case{2, 1, 1}, Case{3, 1, 2}, Case{16, 1, 15}, Case{17, 2, 16}, Case{500, 32, 499}}) {
        EXPECT_EQ(waveformInstanceCount(waveformUniforms({c.width, 10}, 1.0f, {}, 32768, true)), c.bars) << c.width;
        const auto samples = static_cast<std::uint32_t>(c.width);
        EXPECT_EQ(waveformInstanceCount(waveformUniforms({2 * c.width, 10}, 1.0f, {}, samples, true)), c.line) << c.width;
    }
    const auto red = colorComponents(Qt::red);
    EXPECT_EQ(red, (std::array<float, 4>{1, 0, 0, 0.8f}));
}

// Every lit pixel (row centre inside its column's bar, as the fragment shader decides) is drawn
// exactly once, solid quads hold lit pixels only, and quiet runs keep quads of their own height.
TEST(WaveformGeometry, BarQuadsCoverTheLitPixelsOnce) {
    const float height = 40;
    std::vector<BarQuad> quads;
    float shaded = 0;
    const auto check = [&](const std::vector<std::pair<float, float>>& bars, const std::string& name) {
        quads = barQuads(bars, height);
        std::vector<int> drawn(bars.size() * 40, 0);
        shaded = 0;
        for (const auto& q : quads) {
            EXPECT_LT(q.first, q.end) << name;
            EXPECT_LE(q.end, bars.size()) << name;
            EXPECT_EQ(q.top, std::floor(q.top)) << name; // whole rows
            EXPECT_EQ(q.bottom, std::floor(q.bottom)) << name;
            shaded += static_cast<float>(q.end - q.first) * (q.bottom - q.top);
            for (auto c = q.first; c < q.end; ++c)
                for (int r = static_cast<int>(q.top); r < static_cast<int>(q.bottom); ++r) {
                    ++drawn[c * 40 + static_cast<std::size_t>(r)];
                    const float y = static_cast<float>(r) + 0.5f;
                    if (q.solid) {
                        ASSERT_TRUE(y >= bars[c].first && y <= bars[c].second) << name << " column " << c << " row " << r;
                    }
                }
        }
        for (std::size_t c = 0; c < bars.size(); ++c)
            for (int r = 0; r < 40; ++r) {
                const float y = static_cast<float>(r) + 0.5f;
                const bool lit = y >= bars[c].first && y <= bars[c].second;
                ASSERT_LE(drawn[c * 40 + static_cast<std::size_t>(r)], 1) << name << " column " << c << " row " << r;
                if (lit) { ASSERT_EQ(drawn[c * 40 + static_cast<std::size_t>(r)], 1) << name << " column " << c << " row " << r; }
            }
    };

    // Loud throughout: one quad over all columns, nearly all of it solid.
    check(std::vector<std::pair<float, float>>(128, {2.3f, 37.6f}), "loud");
    float solid = 0;
    for (const auto& q : quads) {
        EXPECT_EQ(q.first, 0u);
        EXPECT_EQ(q.end, 128u);
        if (q.solid) solid += static_cast<float>(q.end - q.first) * (q.bottom - q.top);
    }
    EXPECT_GE(solid, 128.0f * 33);
    // Ragged ends around a solid middle: cut quads above and below it.
    std::vector<std::pair<float, float>> ragged(128);
    for (std::size_t c = 0; c < ragged.size(); ++c)
        ragged[c] = {2.3f + static_cast<float>(c % 4), 37.6f - static_cast<float>(c % 3)};
    check(ragged, "ragged");
    EXPECT_EQ(std::count_if(quads.begin(), quads.end(), [](const BarQuad& q) { return !q.solid; }), 2);

    // Quiet, one loud run, quiet: the quiet stretches are not drawn at the loud run's height.
    std::vector<std::pair<float, float>> bars(96, {19.5f, 20.5f});
    for (int c = 48; c < 64; ++c)
        bars[static_cast<std::size_t>(c)] = {1.0f, 39.0f};
    check(bars, "quiet loud quiet");
    EXPECT_LT(shaded, 16 * 40 + 80 * 4);

    // Bars ending on row centres and edges, a zero-height bar, bars beyond the drawable.
    check({{20.5f, 20.5f}, {0.5f, 39.5f}, {-5, 50}, {10, 10}, {3.49f, 3.51f}, {0, 40}, {39.5f, 45}}, "edges");

    std::mt19937 rng(4);
    std::uniform_real_distribution<float> value(-2, 42);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::pair<float, float>> random(1 + rng() % 300);
        for (auto& [top, bottom] : random) {
            top = value(rng);
            bottom = top + std::abs(value(rng)) * (round % 3 == 0 ? 0.05f : 1.0f);
        }
        check(random, "random " + std::to_string(round));
    }
}

TEST(WaveformGeometry, DrawableRuleAndPlaceholderBars) {
    EXPECT_EQ(targetDrawableSize({500, 100}, 2.0), QSize(1000, 200));
    EXPECT_EQ(targetDrawableSize({10000, 200}, 2.0), QSize(16384, 400));
    EXPECT_EQ(resolvedDrawableSize({1000, 400}, {1080, 440}), QSize(1000, 400));
    EXPECT_EQ(resolvedDrawableSize({1000, 400}, {1101, 400}), QSize(1101, 400));
    EXPECT_EQ(resolvedDrawableSize({1000, 400}, {1000, 451}), QSize(1000, 451));
    EXPECT_EQ(resolvedDrawableSize({0, 400}, {1000, 401}), QSize(1000, 401));

    const auto bars = placeholderBars({10, 100});
    ASSERT_EQ(bars.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(bars[i].x(), 3.0 * i);
        EXPECT_EQ(bars[i].width(), 2.0);
        EXPECT_GE(bars[i].height(), 10.0 - 1e-9);
        EXPECT_LE(bars[i].height(), 40.0 + 1e-9);
        EXPECT_DOUBLE_EQ(bars[i].center().y(), 50.0);
    }
    EXPECT_TRUE(placeholderBars({2, 100}).empty());
    EXPECT_EQ(placeholderBars({30, 5})[0].height(), 4.0); // never under 4 points
}

TEST(GlSetUp, FailuresAreLoggedOnceAndNeverRetried) {
    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    ASSERT_TRUE(context.create());
    ASSERT_TRUE(context.makeCurrent(&surface));
    const Logger logger("Waveform");
    const ProgramNames missing{"noSuchVertex", "noSuchFragment", "waveform"};
    const auto out = test::captureStdout([&] {
        EXPECT_EQ(sharedProgram(context, missing, logger), 0u);
        EXPECT_EQ(sharedProgram(context, missing, logger), 0u);
    });
    EXPECT_EQ(out, "[Waveform] ERROR: OpenGL shader functions not found: noSuchVertex/noSuchFragment\n");
    EXPECT_NE(sharedProgram(context, {"waveformVertex", "waveformFragment", "waveform"}, logger), 0u);
    context.doneCurrent();

    // A context that is not OpenGL 3.3 core draws nothing and says so once.
    QSurfaceFormat legacy;
    legacy.setVersion(2, 1);
    legacy.setProfile(QSurfaceFormat::NoProfile);
    QOpenGLContext old;
    old.setFormat(legacy);
    ASSERT_TRUE(old.create());
    ASSERT_NE(old.format().profile(), QSurfaceFormat::CoreProfile);
    const Logger spectrum("Spectrum");
    const auto once = test::captureStdout([&] {
        EXPECT_FALSE(hasOpenGL33(old, "spectrum", spectrum));
        EXPECT_FALSE(hasOpenGL33(old, "spectrum", spectrum));
    });
    EXPECT_EQ(once, "[Spectrum] ERROR: OpenGL device unavailable — spectrum rendering disabled\n");
}

// A plain surface (black unless set), so what the renderer drew is what the framebuffer holds.
class BlackSurface : public WaveformSurface {
public:
    QColor fill = Qt::black;

protected:
    void paintBackground(QPainter& painter) override { painter.fillRect(rect(), fill); }
};

class WaveformGl : public ::testing::Test {
protected:
    test::PeakSource source;
    WaveformCache cache{source.function()};
    BlackSurface surface;

    std::unique_ptr<AsyncWaveformView> view(const Uuid& clip, double zoom = 1.0, bool muted = false,
                                            AsyncWaveformView::Fragments fragments = {}) {
        auto v = std::make_unique<AsyncWaveformView>(clip, std::move(fragments), "/audio", Qt::white, muted, zoom,
                                                     cache);
        return v;
    }
    void waitLoaded(const AsyncWaveformView& v) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !v.isLoading(); }, 5000));
    }
    // Rows lit (brighter than the background) in one pixel column.
    static std::pair<int, int> litRows(const QImage& image, int x, int threshold = 40) {
        int first = -1, last = -1;
        for (int y = 0; y < image.height(); ++y)
            if (gray(image, x, y) > threshold) {
                if (first < 0) first = y;
                last = y;
            }
        return {first, last};
    }
};

TEST_F(WaveformGl, BarsFollowThePeaksColumnByColumn) {
    const Uuid clip = Uuid::random();
    std::vector<Peak> ramp;
    for (int i = 0; i < 200; ++i)
        ramp.push_back({-i / 200.0f, i / 200.0f});
    source.set(clip, ramp);
    auto v = view(clip);
    surface.setClips({{QRectF(0, 0, 200, 100), v.get()}});
    test::showAndWait(surface, {200, 100});
    waitLoaded(*v);
    const QImage image = surface.grabFramebuffer();
    for (int x : {20, 60, 100, 150, 199}) {
        const auto [top, bottom] = litRows(image, x);
        const double reach = 50 * 0.9 * x / 200.0;
        EXPECT_NEAR(top, 50 - reach, 1.5) << "column " << x;
        EXPECT_NEAR(bottom, 50 + reach, 1.5) << "column " << x;
    }
    EXPECT_NEAR(gray(image, 150, 50), 255 * 0.8, 3); // white at alpha 0.8 over black
}

TEST_F(WaveformGl, LineAgainstBarsAndMutedOpacity) {
    const Uuid a = Uuid::random(), b = Uuid::random(), c = Uuid::random();
    // Single samples (the source's peaks are one sample each): as many as the points draw bars,
    // half as many a line between them; the zoom decides nothing.
    const std::vector<Peak> flat(100, Peak{0.5f, 0.5f});
    for (const auto& id : {a, c})
        source.set(id, flat);
    source.set(b, std::vector<Peak>(50, Peak{0.5f, 0.5f}));
    auto bars = view(a, 4.0), line = view(b, 1.0), muted = view(c, 1.0, true);
    surface.setClips({{QRectF(0, 0, 100, 100), bars.get()},
                      {QRectF(100, 0, 100, 100), line.get()},
                      {QRectF(200, 0, 100, 100), muted.get()}});
    test::showAndWait(surface, {300, 100});
    for (auto* v : {bars.get(), line.get(), muted.get()})
        waitLoaded(*v);
    const QImage image = surface.grabFramebuffer();
    // Level 0.5 sits at y = 50 - 0.5 x 45 = 27.5. Bars fill from it down to the middle; a line doesn't.
    EXPECT_GT(gray(image, 50, 40), 150);
    EXPECT_GT(gray(image, 150, 27), 150);
    EXPECT_LT(gray(image, 150, 40), 10);
    EXPECT_NEAR(gray(image, 50, 40), 255 * 0.8, 3);
    EXPECT_NEAR(gray(image, 250, 40), 255 * 0.4, 3);
    test::saveScreenshot(image, "waveform_bars_line_muted");
}

// A clip that names the colour under it is written opaque: it must look exactly as if blended.
// Fault caught: the frame's alpha under a waveform left below 1 (blended or written opaque), which
// Qt, taking the frame as premultiplied, composes into wrong, overflowing colours in any grab.
TEST_F(WaveformGl, AKnownBackgroundLooksAsIfBlended) {
    surface.fill = QColor(40, 90, 160);
    const std::vector<Peak> flat(100, Peak{-0.5f, 0.5f});
    std::vector<std::unique_ptr<AsyncWaveformView>> views;
    std::vector<WaveformSurface::Clip> clips;
    for (int i = 0; i < 4; ++i) {
        const Uuid id = Uuid::random();
        source.set(id, flat);
        views.push_back(view(id, 1.0, i % 2 == 1));
        views.back()->setColor(QColor(255, 149, 0));
        // Blended, blended muted, opaque, opaque muted.
        clips.push_back({QRectF(i * 100, 0, 100, 100), views.back().get(), i < 2 ? QColor() : surface.fill});
    }
    surface.setClips(clips);
    test::showAndWait(surface, {400, 100});
    for (const auto& v : views)
        waitLoaded(*v);
    const QImage image = surface.grabFramebuffer();
    for (int i = 0; i < 2; ++i) {
        const double alpha = 0.8 * (i == 1 ? 0.5 : 1.0);
        const QRgb blended = image.pixel(50 + 100 * i, 50), opaque = image.pixel(250 + 100 * i, 50);
        EXPECT_NEAR(qRed(blended), 255 * alpha + 40 * (1 - alpha), 2) << i;
        EXPECT_NEAR(qGreen(blended), 149 * alpha + 90 * (1 - alpha), 2) << i;
        EXPECT_NEAR(qBlue(blended), 0 * alpha + 160 * (1 - alpha), 2) << i;
        EXPECT_NEAR(qRed(opaque), qRed(blended), 1) << i;
        EXPECT_NEAR(qGreen(opaque), qGreen(blended), 1) << i;
        EXPECT_NEAR(qBlue(opaque), qBlue(blended), 1) << i;
        // Outside the bars both leave the background alone.
        EXPECT_EQ(image.pixel(50 + 100 * i, 5), image.pixel(250 + 100 * i, 5)) << i;
        EXPECT_EQ(image.pixel(250 + 100 * i, 5), surface.fill.rgb()) << i;
    }
    for (const int x : {50, 150, 250, 350})
        EXPECT_EQ(test::frameAlpha(surface, x, 50), 255) << "clip at " << x;
    test::saveScreenshot(image, "waveform_known_background");
}

// The surface's own background is the palette's base; placeholders are faint white bars over it.
TEST_F(WaveformGl, DefaultBackgroundAndPlaceholderBars) {
    WaveformSurface plain;
    QPalette palette = plain.palette();
    palette.setColor(QPalette::Base, QColor(30, 60, 90));
    plain.setPalette(palette);
    const Uuid withPeaks = Uuid::random(), without = Uuid::random();
    source.set(withPeaks, std::vector<Peak>(100, Peak{-0.5f, 0.5f}));
    auto wave = view(withPeaks), none = view(without);
    plain.setClips({{QRectF(0, 0, 100, 100), wave.get(), QColor(30, 60, 90)}, {QRectF(100, 0, 100, 100), none.get()}});
    test::showAndWait(plain, {200, 100});
    waitLoaded(*wave);
    waitLoaded(*none);
    ASSERT_EQ(none->content(), AsyncWaveformView::Content::placeholder);
    const QImage image = plain.grabFramebuffer();
    EXPECT_EQ(image.pixel(50, 5), qRgb(30, 60, 90));
    EXPECT_EQ(image.pixel(150, 5), qRgb(30, 60, 90));
    EXPECT_NEAR(qRed(image.pixel(50, 50)), 255 * 0.8 + 30 * 0.2, 2); // white bars written opaque
    EXPECT_NEAR(qBlue(image.pixel(50, 50)), 255 * 0.8 + 90 * 0.2, 2);
    // Placeholder bar 0 spans x 100 to 102; without audio it is white at 0.3 x 0.3.
    EXPECT_NEAR(qRed(image.pixel(101, 50)), 255 * 0.09 + 30 * 0.91, 2);
    EXPECT_NEAR(qBlue(image.pixel(101, 50)), 255 * 0.09 + 90 * 0.91, 2);
    EXPECT_EQ(image.pixel(102, 50), qRgb(30, 60, 90)); // the gap between bars
    palette.setColor(QPalette::Base, QColor(90, 30, 60));
    plain.setPalette(palette);
    EXPECT_EQ(plain.grabFramebuffer().pixel(150, 5), qRgb(90, 30, 60));
}

TEST_F(WaveformGl, ChangedAudioOfTheSameClipReachesTheScreen) {
    const Uuid clip = Uuid::random();
    source.set(clip, std::vector<Peak>(100, Peak{-0.2f, 0.2f}));
    auto v = view(clip);
    surface.setClips({{QRectF(0, 0, 100, 100), v.get()}});
    test::showAndWait(surface, {100, 100});
    waitLoaded(*v);
    EXPECT_LT(gray(surface.grabFramebuffer(), 50, 20), 10);
    const auto uploads = surface.renderer().uploads();
    surface.grabFramebuffer();
    EXPECT_EQ(surface.renderer().uploads(), uploads); // nothing new: the buffer stays

    // A split: the clip keeps its id and data id, its fragments change and its peaks are new.
    source.set(clip, std::vector<Peak>(100, Peak{-0.9f, 0.9f}));
    cache.invalidate(clip);
    v->setFragments({{Uuid::random(), clip, "left.wav", 0.0, 1.0}});
    waitLoaded(*v);
    EXPECT_EQ(v->waveformData()->id, clip.toString() + ":32768");
    EXPECT_GT(gray(surface.grabFramebuffer(), 50, 20), 150);
}

} // namespace
} // namespace qv
