#include "GlTestSupport.h"

#include "CaptureStdout.h"
#include "ScreenCapture.h"
#include "visual/FrameTicker.h"
#include "visual/SpectrumAnalyzerView.h"

#include <QLabel>
#include <QProcess>
#include <QOpenGLWidget>
#include <QScreen>
#include <QThread>

#include <cmath>

namespace qv {
namespace {

TEST(FrameTicker, AStalledLoopGetsOneTickAndStopEndsThem) {
    int ticks = 0;
    FrameTicker ticker([&] { ++ticks; });
    ticker.start();
    QThread::msleep(250); // the main thread is busy for ~15 frames
    QCoreApplication::processEvents();
    EXPECT_LE(ticks, 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ticks >= 3; }, 20000));
    ticker.stop();
    const int stopped = ticks;
    QTest::qWait(80);
    EXPECT_EQ(ticks, stopped);
}

TEST(SpectrumAnalyzer, FrequencyLabelsSitOnTheLogAxis) {
    EXPECT_DOUBLE_EQ(frequencyLabelPosition(20, 1000), 0.0);
    EXPECT_DOUBLE_EQ(frequencyLabelPosition(20000, 1000), 1000.0);
    EXPECT_NEAR(frequencyLabelPosition(200, 1000), 1000.0 / 3, 1e-9);
    EXPECT_NEAR(frequencyLabelPosition(1000, 1000), 1000 * std::log2(50.0) / std::log2(1000.0), 1e-9);
    EXPECT_NEAR(frequencyLabelPosition(5000, 1000), 799.3, 0.1);
    // A band-limited feed (32 kHz: top edge 16 kHz) moves them.
    EXPECT_NEAR(frequencyLabelPosition(1000, 1000, 16000), 1000 * std::log2(50.0) / std::log2(800.0), 1e-9);
}

class Analyzer : public ::testing::Test {
protected:
    SpectrumDataProvider provider;
    double now = 10.0;
    SpectrumAnalyzerView view{provider, [this] { return now; }, {}};

    QLabel* label(const QString& text) {
        for (auto* l : view.findChildren<QLabel*>())
            if (l->text() == text) return l;
        return nullptr;
    }
};

TEST_F(Analyzer, KeysPlaceholderAndTicker) {
    test::showAndWait(view, {400, 250});
    EXPECT_TRUE(view.isTicking());
    EXPECT_FALSE(view.hasActiveAudio());
    int toggles = 0;
    QTest::keyClick(&view, Qt::Key_Space); // no song yet: nothing
    provider.setOnTogglePlayback([&] { ++toggles; });
    QTest::keyClick(&view, Qt::Key_Space);
    EXPECT_EQ(toggles, 1);
    const auto out = test::captureStdout([&] {
        QTest::keyClick(&view, Qt::Key_P);
        QTest::keyClick(&view, Qt::Key_P);
    });
    EXPECT_EQ(out, "[Spectrum] Particles DISABLED\n[Spectrum] Particles ENABLED\n");

    // The first tick with levels hides the placeholder for good.
    provider.setSpectrumData(std::vector<float>(64, 0.5f));
    // Guards only: ticks come late on a loaded machine.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.hasActiveAudio(); }, 30000));
    provider.setSpectrumData({}); // a pause: the particles go, the line stays
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.particleSystem().particles().empty(); }, 30000));
    EXPECT_TRUE(view.hasActiveAudio());
    EXPECT_FALSE(view.particleSystem().smoothedSpectrum().empty());

    // Hidden, it stops ticking.
    view.hide();
    EXPECT_FALSE(view.isTicking());
    const double last = view.particleSystem().lastUpdateTime();
    now += 1;
    QTest::qWait(60);
    EXPECT_EQ(view.particleSystem().lastUpdateTime(), last);
}

TEST_F(Analyzer, LabelsStayInsideAtTheMinimumSize) {
    test::showAndWait(view, {400, 250});
    ASSERT_EQ(view.size(), QSize(400, 250));
    for (const char* text : {"+20 dB", "0 dB", "-20 dB", "-40 dB", "-60 dB", "20 Hz", "200 Hz", "1 kHz", "5 kHz", "20 kHz"}) {
        QLabel* l = label(QString::fromLatin1(text));
        ASSERT_NE(l, nullptr) << text;
        const QRect r(l->mapTo(&view, QPoint(0, 0)), l->size());
        EXPECT_TRUE(view.rect().contains(r)) << text;
    }
    const double canvasHeight = view.canvasSize().height();
    auto centre = [&](const char* text) { return QRectF(label(QString::fromLatin1(text))->geometry()).center(); };
    EXPECT_NEAR(centre("+20 dB").y(), 8, 1);
    EXPECT_NEAR(centre("0 dB").y(), canvasHeight * 0.2 - 4, 1);
    EXPECT_NEAR(centre("1 kHz").x(), frequencyLabelPosition(1000, 400), 1);
    EXPECT_NEAR(centre("200 Hz").x(), 400.0 / 3, 1);
}

TEST_F(Analyzer, SweepScreenshot) {
    test::showAndWait(view, {600, 400});
    QTest::qWait(100);
    test::saveScreenshot(view.screen()->grabWindow(view.winId()).toImage(), "analyzer_placeholder");
    // A tone sweeping up through the bands over a noise floor.
    for (int frame = 0; frame < 90; ++frame) {
        std::vector<float> levels(64);
        const double centre = 4 + frame * 0.55;
        for (int b = 0; b < 64; ++b) {
            const double d = (b - centre) / 3.0;
            levels[b] = static_cast<float>(std::clamp(0.95 * std::exp(-d * d) + 0.25 - 0.003 * b, 0.0, 1.0));
        }
        provider.setSpectrumData(levels);
        now += 1.0 / 60.0;
        view.tick();
    }
    QTest::qWait(50);
    const QImage shot = view.screen()->grabWindow(view.winId()).toImage();
    test::saveScreenshot(shot, "analyzer_sweep");
    EXPECT_FALSE(view.particleSystem().particles().empty());
    EXPECT_TRUE(label("Play audio to see the spectrum")->isHidden() ||
                !label("Play audio to see the spectrum")->isVisibleTo(&view));
}

// Faults: the window composing something other than the spectrum's frame (black, a stale or
// flipped picture), or a frame drawn outside the widget's own framebuffer.
TEST_F(Analyzer, TheScreenShowsAPlayingSine) {
    test::showAndWait(view, {600, 400});
    auto* gl = qobject_cast<QOpenGLWidget*>(view.surface());
    ASSERT_TRUE(gl) << "the virtual display offers OpenGL 3.3";
    // A 1 kHz sine: one band far above a quiet floor.
    std::vector<float> levels(64, 0.05f);
    levels[40] = 0.95f;
    levels[39] = levels[41] = 0.5f;
    provider.setSpectrumData(levels);
    for (int frame = 0; frame < 30; ++frame) {
        now += 1.0 / 60.0;
        view.tick();
    }
    const QImage frame = gl->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    QImage shown;
    // On a loaded machine the server may still show an earlier frame for a moment.
    (void)QTest::qWaitFor([&] {
        shown = test::screenCapture(*gl);
        return test::differingShare(shown, frame, 40) < 0.01;
    }, 5000);
    test::saveCapture(shown, "analyzer_sine_on_screen");
    EXPECT_LT(test::differingShare(shown, frame, 40), 0.01);
    // The peak of the line stands where band 40 is, well above the floor's line.
    int brightest = 0, peakRow = -1;
    const int x = static_cast<int>(std::lround((40 + 0.5) / 64.0 * gl->width()));
    for (int y = 0; y < shown.height(); ++y)
        for (int dx = -3; dx <= 3; ++dx)
            if (const int g = qGray(shown.pixel(std::clamp(x + dx, 0, shown.width() - 1), y)); g > brightest) {
                brightest = g;
                peakRow = y;
            }
    EXPECT_GT(brightest, 150);
    EXPECT_LT(peakRow, shown.height() / 2) << "the peak in the upper half, not flipped";
}

// Run by the next test in a child process on a platform without OpenGL.
TEST_F(Analyzer, DISABLED_WithoutOpenGLTheSpectrumIsPainted) {
    view.resize(600, 400);
    view.show();
    EXPECT_FALSE(qobject_cast<QOpenGLWidget*>(view.surface()));
    std::vector<float> levels(64, 0.05f);
    levels[40] = 0.95f;
    provider.setSpectrumData(levels);
    for (int frame = 0; frame < 30; ++frame) {
        now += 1.0 / 60.0;
        view.tick();
    }
    const QImage image = view.surface()->grab().toImage();
    int brightest = 0;
    for (int y = 0; y < image.height(); ++y)
        brightest = std::max(brightest, qGray(image.pixel(image.width() * 81 / 128, y)));
    EXPECT_GT(brightest, 150) << "the line at band 40";
}

// Faults: the analyzer makes a GL widget where the platform has none (the program ends when the
// song screen's "Spectrum" button opens it).
TEST(SpectrumAnalyzerWithoutGL, OpensAndPaints) {
    QProcess child;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_also_run_disabled_tests", "--gtest_filter=Analyzer.DISABLED_WithoutOpenGLTheSpectrumIsPainted"});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

} // namespace
} // namespace qv
