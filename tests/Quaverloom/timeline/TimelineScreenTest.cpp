// What the X server shows of the timeline's lanes, against the same state painted on the raster
// path, and hits and drops after the lanes were scrolled.

#include <QApplication>
#include <QFontMetricsF>
#include <QMimeData>
#include <QOpenGLWidget>
#include <QPainter>
#include <QScrollArea>
#include <QDialog>
#include <QToolTip>
#include <QSlider>
#include <QWheelEvent>
#include <QScrollBar>
#include <QSpontaneKeyEvent>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "ScreenCapture.h"
#include "TimelineFixture.h"
#include "timeline/TimelineCanvas.h"
#include "timeline/TimelineText.h"
#include "timeline/TrackHeaderView.h"
#include "visual/WaveformCache.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace qv;
using namespace qv::test;
using namespace qv::timeline;

namespace {

// The lanes as the raster path paints them: the picture the screen must show.
QImage rasterLanes(TimelineCanvas& canvas) {
    QWidget* viewport = canvas.viewport();
    const double scale = viewport->devicePixelRatioF();
    QImage image(viewport->size() * scale, QImage::Format_RGB32);
    image.setDevicePixelRatio(scale);
    QPainter painter(&image);
    painter.setFont(viewport->font());
    canvas.paintContent(painter, viewport->rect());
    painter.end();
    image.setDevicePixelRatio(1);
    return image;
}

// The share of a clip's waveform pixels that differ from the clip body below them: its ink.
double ink(const QImage& image, const QRectF& box) {
    const QRect area = box.adjusted(6, 24, -6, -6).toRect() & image.rect();
    long inked = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y), body = image.pixelColor(x, static_cast<int>(box.bottom()) - 2);
            inked += std::abs(c.red() - body.red()) + std::abs(c.green() - body.green()) +
                         std::abs(c.blue() - body.blue()) > 60;
        }
    }
    return area.isEmpty() ? 0 : static_cast<double>(inked) / (area.width() * area.height());
}

} // namespace

// Faults: the GL frame drawn into framebuffer 0 instead of the widget's own, a flipped y, or the
// window composing something else where the lanes are (a GL widget set as a scroll area's
// viewport shows the window's backing store, upside down, once the section moves to another
// parent, as the song screen's rebuilds move it).
TEST(TimelineScreen, TheLanesOnScreenShowTheSong) {
    TimelineSong song;
    song.project->addTrack("Audio 1", 0.8);
    song.project->addTrack("Audio 2", 0.8);
    song.project->addMIDITrack("Keys", 0, 0, 0.8);
    const auto tone = song.tone(6.0);
    song.project->importAudio(tone, song.track(0), 1.0);
    song.project->importAudio(tone, song.track(1), 4.0);
    const auto midi = song.project->createMIDIClip(song.track(2), 2, 8);
    for (int n = 0; n < 16; ++n)
        song.project->addMIDINote(*midi, 40 + (n * 5) % 50, 100, n * 0.5, 0.4, 0);

    // The window the song screen builds: the section placed in a column, then moved into the
    // column of a rebuilt area while shown.
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* first = new QWidget(&window);
    auto* firstLayout = new QVBoxLayout(first);
    layout->addWidget(first);
    TimelineSection::Options options;
    options.onSave = [&song](SongProject&) { ++song.saves; };
    auto* section = new TimelineSection(*song.project, std::move(options), first);
    firstLayout->addWidget(section);
    window.resize(1100, 620);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (int rebuild = 0; rebuild < 2; ++rebuild) {
        auto* scroll = new QScrollArea(&window);
        scroll->setWidgetResizable(true);
        auto* column = new QWidget(scroll);
        auto* columnLayout = new QVBoxLayout(column);
        section->setParent(column);
        section->setFixedHeight(520);
        columnLayout->addWidget(section);
        scroll->setWidget(column);
        QWidget* old = layout->itemAt(0)->widget();
        delete layout->replaceWidget(old, scroll);
        old->hide();
        old->deleteLater();
        section->show();
        QCoreApplication::processEvents();
    }
    TimelineCanvas& canvas = *section->canvas();
    ASSERT_TRUE(canvas.glSurface()) << "the virtual display offers OpenGL 3.3";

    const QRectF clip0 = canvas.clipRect(song.clipAt(song.track(0), 1.0)->id);
    const QRectF clip1 = canvas.clipRect(song.clipAt(song.track(1), 4.0)->id);
    const QRectF notes = canvas.clipRect(*midi);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ink(rasterLanes(canvas), clip0) > 0.15; }, 10000)) << "waveform loaded";
    QImage expected = rasterLanes(canvas);
    QImage shown;
    // The GL frame follows the load by a repaint.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        shown = screenCapture(*canvas.viewport());
        return differingShare(shown, expected, 40) < 0.02;
    }, 20000)) << "the GL frame caught up with the lanes";
    saveCapture(shown, "timeline_lanes_on_screen");
    saveCapture(expected, "timeline_lanes_raster");
    EXPECT_LT(differingShare(shown, expected, 40), 0.02);
    for (const QRectF& box : {clip0, clip1, notes}) {
        const QRect r = box.toAlignedRect() & expected.rect();
        EXPECT_LT(differingShare(shown.copy(r), expected.copy(r), 40), 0.05) << "clip at " << box.x() << "," << box.y();
    }
    EXPECT_GT(ink(shown, clip1), 0.15) << "the second clip's waveform on screen";
}

// Faults: a click or a drop after scrolling uses the point as if the lanes were not scrolled
// (the wrong clip selected, the file placed at the wrong time or on the wrong track).
TEST(TimelineScreen, ClicksAndDropsAfterScrolling) {
    TimelineSong song;
    for (int i = 0; i < 8; ++i)
        song.project->addTrack("Track " + std::to_string(i), 0.8);
    const auto tone = song.tone(2.0);
    for (int i = 0; i < 8; ++i)
        for (double start : {0.0, 20.0, 40.0})
            song.project->importAudio(tone, song.track(static_cast<std::size_t>(i)), start + i);
    auto view = song.section();
    TimelineCanvas& canvas = *view->canvas();
    canvas.horizontalScrollBar()->setValue(900); // 18 s
    canvas.verticalScrollBar()->setValue(static_cast<int>(3 * rowPitch(trackHeight(1.0))) + 7);
    QCoreApplication::processEvents();

    // The clip of track 5 at 25 s is on screen after the scroll; so is track 4's at 24 s.
    const auto target = song.clipAt(song.track(5), 25.0);
    ASSERT_TRUE(target);
    const QRectF box = canvas.clipRect(target->id);
    ASSERT_TRUE(canvas.viewport()->rect().contains(box.center().toPoint()));
    EXPECT_EQ(canvas.hitAt(box.center()).clipID, target->id);
    const auto at = box.center().toPoint();
    QTest::mousePress(canvas.viewport(), Qt::LeftButton, {}, at);
    QTest::mouseMove(canvas.viewport(), at + QPoint(100, 0));
    QTest::mouseRelease(canvas.viewport(), Qt::LeftButton, {}, at + QPoint(100, 0));
    EXPECT_NEAR(song.clipAt(song.track(5), 27.0).value_or(ProjectState::Clip{}).duration, 2.0, 1e-6)
        << "the clip under the pointer moved by 100 points (2 s)";

    // A drop 150 points right of the view's edge, in the lane of track 6.
    const double laneY = 6 * rowPitch(trackHeight(1.0)) - canvas.verticalScrollBar()->value() + 60;
    const QPointF drop(150, laneY);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(song.tone(1.0, "drop.wav").string()))});
    QDragEnterEvent enter(drop.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(canvas.viewport(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent dropEvent(drop, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(canvas.viewport(), &dropEvent);
    EXPECT_TRUE(dropEvent.isAccepted());
    song.finishImports();
    EXPECT_TRUE(song.clipAt(song.track(6), (900 + 150) / 50.0)) << "dropped at 21 s on track 6";
}

namespace {

// 1 s of a 3 Hz sine at 0.8, 1 s of silence, 1 s of a full-scale 4 Hz square.
double knownSignal(double t) {
    if (t < 1.0) return 0.8 * std::sin(2 * M_PI * 3 * t);
    if (t < 2.0) return 0.0;
    return std::fmod(t - 2.0, 0.25) < 0.125 ? 1.0 : -1.0;
}

std::filesystem::path writeKnownSignal(const std::filesystem::path& path) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) throw std::runtime_error("cannot write " + path.string());
    std::vector<float> samples(3 * 44100);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(knownSignal(static_cast<double>(i) / 44100));
    sf_write_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
    return path;
}

// Columns whose drawn bar (the rows that differ from the body below the waveform) misses the
// signal's reach over the column's time, over the columns of `area` in view.
std::vector<std::string> wrongColumns(const QImage& image, const QRectF& area, double seconds, int viewWidth) {
    std::vector<std::string> wrong;
    const double middle = area.center().y(), reach = area.height() / 2 * 0.9;
    const int first = std::max(static_cast<int>(std::ceil(area.left())) + 1, 0);
    const int last = std::min(static_cast<int>(std::floor(area.right())) - 2, viewWidth - 1);
    for (int x = first; x <= last; ++x) {
        const double t0 = (x - area.left()) / area.width() * seconds, t1 = (x + 1 - area.left()) / area.width() * seconds;
        // Columns across a change of segment or square edge land on either side by rounding.
        const auto near = [&](double edge) { return std::abs(t0 - edge) < 3 * (t1 - t0) || std::abs(t1 - edge) < 3 * (t1 - t0); };
        bool skip = near(1.0) || near(2.0);
        for (double e = 2.0; e < 3.0; e += 0.125) skip = skip || near(e);
        if (skip) continue;
        // The bar must reach the signal's extremes over the column, give or take the neighbouring
        // columns' share (the peaks' columns need not meet the pixels' exactly).
        const auto reachOver = [](double from, double to) {
            double lo = 0, hi = 0;
            for (double t = std::max(from, 0.0); t < to; t += 1.0 / 44100) {
                lo = std::min(lo, knownSignal(t));
                hi = std::max(hi, knownSignal(t));
            }
            return std::pair{lo, hi};
        };
        const double dt = t1 - t0;
        const auto [outerLo, outerHi] = reachOver(t0 - dt, t1 + dt);
        const auto [innerLo, innerHi] = reachOver(t0 + dt / 4, t1 - dt / 4);
        int drawnTop = -1, drawnBottom = -1;
        const QColor body = image.pixelColor(x, static_cast<int>(area.bottom()) + 2);
        for (int y = static_cast<int>(area.top()); y <= static_cast<int>(area.bottom()); ++y) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - body.red()) + std::abs(c.green() - body.green()) + std::abs(c.blue() - body.blue()) > 40) {
                if (drawnTop < 0) drawnTop = y;
                drawnBottom = y + 1;
            }
        }
        const double slack = 1.5;
        const bool ok = drawnTop >= 0 && drawnTop >= middle - outerHi * reach - slack &&
                        drawnTop <= middle - innerHi * reach + slack && drawnBottom <= middle - outerLo * reach + slack &&
                        drawnBottom >= middle - innerLo * reach - slack;
        if (!ok)
            wrong.push_back(std::to_string(x) + ": drawn " + std::to_string(drawnTop) + ".." + std::to_string(drawnBottom) +
                            ", reach " + std::to_string(middle - innerHi * reach) + ".." +
                            std::to_string(middle - innerLo * reach) + " to " + std::to_string(middle - outerHi * reach) +
                            ".." + std::to_string(middle - outerLo * reach));
    }
    return wrong;
}

} // namespace

// Faults: one value per column past zoom 2 (ties to the positive side: a comb for the sine, DC for
// the square), on the GL path or the raster one.
TEST(TimelineScreen, WaveformColumnsReachTheSignalsMinimumAndMaximumAtEveryZoom) {
    TimelineSong song;
    song.project->addTrack("Known", 0.8);
    song.project->importAudio(writeKnownSignal(song.dir.path() / "known.wav"), song.track(0), 0.5);
    auto view = song.section();
    TimelineCanvas& canvas = *view->canvas();
    ASSERT_TRUE(canvas.glSurface());
    const Uuid clip = song.clipAt(song.track(0), 0.5)->id;
    QFont font = canvas.viewport()->font();
    font.setPointSizeF(8);
    const double header = QFontMetricsF(font).height();
    for (const double zoom : {1.0, 2.0, 2.01, 4.0, 16.0}) {
        view->canvasState().setHorizontalZoom(zoom);
        const double pps = pixelsPerSecond(zoom);
        for (const double from : {0.0, 1.7}) { // the sine; the silence and the square
            if (from > 0 && 3 * pps < canvas.viewport()->width()) continue; // all in view already
            canvas.horizontalScrollBar()->setValue(static_cast<int>((0.5 + from) * pps));
            const QRectF box = canvas.clipRect(clip);
            const QRectF area = box.adjusted(4, 4 + header + 2, -4, -4);
            const auto ready = [&] { return ink(canvas.glSurface()->grabFramebuffer(), box) > 0.02; };
            ASSERT_TRUE(QTest::qWaitFor(ready, 10000)) << zoom;
            const QImage gl = canvas.glSurface()->grabFramebuffer();
            const QImage raster = rasterLanes(canvas);
            const std::string name = "timeline_known_signal_zoom_" + std::to_string(zoom).substr(0, 4) +
                                     (from > 0 ? "_square" : "");
            saveCapture(gl, name);
            for (const auto& [path, image] : {std::pair{"GL", gl}, std::pair{"raster", raster}}) {
                const auto wrong = wrongColumns(image, area, 3.0, canvas.viewport()->width());
                EXPECT_TRUE(wrong.empty()) << path << " at zoom " << zoom << ", " << wrong.size() << " columns, first "
                                           << (wrong.empty() ? "" : wrong.front());
            }
        }
    }
}

namespace {

double luminance(const QColor& c) {
    const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

} // namespace

// Faults: clip labels in one fixed colour (white on a pastel body reads at 1.2:1), or the two
// halves of a split drawn as one box.
TEST(TimelineScreen, ClipLabelsStandOutAndSplitHalvesAreTwoClips) {
    TimelineSong song;
    for (int i = 0; i < 8; ++i)
        song.project->addTrack("Track " + std::to_string(i), 0.8);
    const auto tone = song.tone(6.0);
    for (int i = 0; i < 8; ++i)
        song.project->importAudio(tone, song.track(static_cast<std::size_t>(i)), 1.0);
    song.project->toggleClipMute(song.clipAt(song.track(7), 1.0)->id);
    song.project->setPlaybackPosition(4.0);
    song.project->splitClip(song.clipAt(song.track(0), 1.0)->id);
    song.project->setPlaybackPosition(12.0); // the playhead away from the seam
    auto view = song.section();
    view->resize(1200, 1000);
    TimelineCanvas& canvas = *view->canvas();
    QTest::qWait(200);
    const QImage shown = screenCapture(*canvas.viewport());
    saveCapture(shown, "timeline_labels_and_split");

    QFont font = canvas.viewport()->font();
    font.setPointSizeF(8);
    const QFontMetricsF metrics(font);
    for (std::size_t track = 0; track < 8; ++track) {
        const auto clip = song.clipAt(song.track(track), track == 0 ? 4.0 : 1.0);
        ASSERT_TRUE(clip);
        const QRectF box = canvas.clipRect(clip->id);
        const QString label = QString::fromStdString(formatClipDuration(clip->duration));
        const QRect text = QRectF(box.left() + 4, box.top() + 4, metrics.horizontalAdvance(label), metrics.height()).toRect();
        const QColor body = shown.pixelColor(static_cast<int>(box.center().x()), text.center().y());
        double best = 1;
        for (int y = text.top(); y <= text.bottom(); ++y)
            for (int x = text.left(); x <= text.right(); ++x)
                best = std::max(best, contrast(shown.pixelColor(x, y), body));
        EXPECT_GE(best, 4.5) << "track " << track << ", body " << body.name().toStdString();
    }

    // The split at 4 s: the first half ends where the second begins, with the lane between them.
    const QRectF second = canvas.clipRect(song.clipAt(song.track(0), 4.0)->id);
    const int seam = static_cast<int>(std::lround(second.left())), y = static_cast<int>(second.top() + 10);
    const QColor lane = shown.pixelColor(seam, static_cast<int>(second.top()) - 4); // the lane above the boxes
    const auto near = [](const QColor& a, const QColor& b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 20;
    };
    EXPECT_TRUE(near(shown.pixelColor(seam - 1, y), lane)) << "a gap before the second half";
    EXPECT_FALSE(near(shown.pixelColor(seam - 12, y), lane)) << "the first half's body";
    EXPECT_FALSE(near(shown.pixelColor(seam + 12, y), lane)) << "the second half's body";
}

// Faults: the lanes' surface as tall as all 64 rows (past the texture limit at vertical zoom 2),
// the time scroll bar or ruler out of the section, headers not in step with the lanes.
TEST(TimelineScreen, SixtyFourTracksScrollUnderTheRuler) {
    TimelineSong song;
    for (int i = 0; i < 64; ++i)
        song.project->addTrack("Track " + std::to_string(i), 0.8);
    const auto tone = song.tone(2.0);
    for (int i = 0; i < 64; ++i)
        song.project->importAudio(tone, song.track(static_cast<std::size_t>(i)), i * 0.25);
    auto view = song.section();
    view->setFixedHeight(900); // the song screen gives it the view's height
    view->canvasState().setVerticalZoom(2.0);
    QCoreApplication::processEvents();
    TimelineCanvas& canvas = *view->canvas();
    ASSERT_TRUE(canvas.glSurface());
    EXPECT_LE(canvas.glSurface()->height(), canvas.viewport()->height());
    EXPECT_LE(canvas.viewport()->height(), 900);
    const QRect inSection(canvas.horizontalScrollBar()->mapTo(view.get(), QPoint(0, 0)), canvas.horizontalScrollBar()->size());
    EXPECT_TRUE(view->rect().contains(inSection)) << "the time scroll bar in view";
    EXPECT_TRUE(canvas.horizontalScrollBar()->isVisible());
    EXPECT_GT(canvas.verticalScrollBar()->maximum(), 0) << "the lanes scroll";

    canvas.verticalScrollBar()->setValue(40 * static_cast<int>(rowPitch(trackHeight(2.0))));
    QCoreApplication::processEvents();
    const QPoint header = view->trackHeaders()[40]->mapTo(view.get(), QPoint(0, 0));
    const QPoint lane = canvas.viewport()->mapTo(view.get(), QPoint(0, 0));
    EXPECT_EQ(header.y(), lane.y()) << "header 40 beside lane 40";
    EXPECT_EQ(canvas.hitAt(QPointF(10, 10)).lane, 40);
    const QImage shown = screenCapture(*view);
    saveCapture(shown, "timeline_64_tracks_scrolled");
}

// Faults: the empty answer for a missing fragment file kept for good (a downloaded file or a
// finished recording never shows its waveform), or a rewritten file's old peaks kept.
TEST(TimelineScreen, AFragmentFileThatAppearsOrChangesLaterIsDrawn) {
    TimelineSong song;
    song.project->addTrack("Late", 0.8);
    song.project->importAudio(song.tone(4.0), song.track(0), 1.0);
    const auto clip = song.clipAt(song.track(0), 1.0);
    ASSERT_TRUE(clip);
    const auto& fragment = song.project->currentState().fragments.begin()->second;
    const auto file = song.project->audioFolder() / fragment.audioFileURL;
    ASSERT_TRUE(std::filesystem::exists(file));
    const auto away = song.dir.path() / "away.wav";
    std::filesystem::rename(file, away); // not downloaded yet

    auto view = song.section();
    TimelineCanvas& canvas = *view->canvas();
    const QRectF box = canvas.clipRect(clip->id);
    const auto picture = [&] { return canvas.glSurface() ? canvas.glSurface()->grabFramebuffer() : rasterLanes(canvas); };
    QTest::qWait(500);
    EXPECT_LT(ink(picture(), box), 0.05) << "placeholder bars only";

    std::filesystem::rename(away, file); // the download lands
    EXPECT_TRUE(QTest::qWaitFor([&] { return ink(picture(), box) > 0.15; }, 10000)) << "the waveform after the file came";

    // Rewritten as silence in place: the waveform follows.
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* out = sf_open(file.c_str(), SFM_WRITE, &info);
    ASSERT_TRUE(out);
    const std::vector<float> silence(4 * 44100, 0.0f);
    sf_write_float(out, silence.data(), static_cast<sf_count_t>(silence.size()));
    sf_close(out);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ink(picture(), box) < 0.05; }, 10000)) << "the silence after the rewrite";
}

// Faults: a MIDI header taller than its row (an inner scroll bar, the pan slider cut), or the
// header's inner scroll area keeping the wheel from the lanes.
TEST(TimelineScreen, HeadersFitTheirRowAndPassTheWheelOn) {
    TimelineSong song;
    song.project->addTrack("Audio", 0.8);
    for (int i = 0; i < 12; ++i)
        song.project->addMIDITrack("Keys " + std::to_string(i), 0, 0, 0.8);
    auto view = song.section();
    QCoreApplication::processEvents();
    for (std::size_t i : {0u, 1u}) {
        TrackHeaderView* header = view->trackHeaders()[i];
        auto* inner = header->findChild<QScrollArea*>();
        ASSERT_TRUE(inner);
        EXPECT_EQ(inner->verticalScrollBar()->maximum(), 0) << "header " << i << " scrolls inside its row";
        EXPECT_LE(inner->widget()->sizeHint().height(), header->height()) << "header " << i;
        for (auto* slider : header->findChildren<QSlider*>()) {
            const QRect r(slider->mapTo(header, QPoint(0, 0)), slider->size());
            EXPECT_TRUE(header->rect().contains(r)) << "header " << i << " cuts a slider";
        }
    }
    saveCapture(screenCapture(*view), "timeline_midi_headers");

    TimelineCanvas& canvas = *view->canvas();
    ASSERT_GT(canvas.verticalScrollBar()->maximum(), 0);
    QWidget* target = view->trackHeaders()[1]->findChild<QScrollArea*>()->viewport();
    const QPointF at(5, 5);
    QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&wheel); // as from the window system: it travels up to a taker
    QApplication::instance()->notify(target, &wheel);
    EXPECT_GT(canvas.verticalScrollBar()->value(), 0) << "the lanes scrolled";
}

// Faults: a tooltip over a sheet of the GL window composed as an empty black box (the commit
// graph's hover tip), its text missing.
TEST(TimelineScreen, ATooltipOverASheetOfTheGlWindowShowsItsText) {
    TimelineSong song;
    song.project->addTrack("Audio", 0.8);
    auto view = song.section();
    ASSERT_TRUE(view->canvas()->glSurface());
    QDialog sheet(view.get());
    sheet.resize(400, 300);
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    QToolTip::showText(sheet.mapToGlobal(QPoint(100, 100)), QStringLiteral("<p>Add track: Drums</p>"), &sheet);
    QWidget* tip = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (auto* w : QApplication::topLevelWidgets())
            if (w->inherits("QTipLabel") && w->isVisible()) tip = w;
        return tip != nullptr;
    }, 3000));
    const QImage shown = screenCapture(*tip);
    saveCapture(shown, "timeline_sheet_tooltip");
    const QImage rendered = tip->grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_LT(differingShare(shown, rendered, 40), 0.05) << "the screen shows the tip as it renders";
    int dark = 0, light = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            (qGray(shown.pixel(x, y)) < 100 ? dark : light)++;
    EXPECT_GT(light, dark) << "a tip, not a black box";
    EXPECT_GT(dark, 10) << "its text";
    QToolTip::hideText();
}

// Catches: a canvas that counts on Qt to repaint its GL surface when shown again, so the repaint a
// background import's commit asked for, dropped when the song screen's rebuild hid the section,
// never comes: the frame on screen lacks the new clip until something else (a zoom) repaints it.
TEST(TimelineScreen, ABackgroundImportShowsItsClipThroughTheScreensRebuild) {
    TimelineSong song;
    song.project->addTrack("Audio", 0.8);
    song.project->addTrack("Other", 0.8);
    // Peaks that arrive only at the end: their arrival would repaint the lanes by itself.
    std::atomic<bool> release{false};
    WaveformCache peaks([&](const Uuid&, const WaveformCache::Fragments&, const std::filesystem::path&, int) {
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return WaveformData{};
    });
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } releaseAtEnd{release};
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* column = new QWidget(&window);
    auto* columnLayout = new QVBoxLayout(column);
    layout->addWidget(column);
    TimelineSection::Options options;
    options.onSave = [&song](SongProject&) { ++song.saves; };
    options.waveforms = &peaks;
    auto* section = new TimelineSection(*song.project, std::move(options), column);
    columnLayout->addWidget(section);
    // As the song screen does after each change of the song: the section moved into a new column.
    int rebuilds = 0;
    QObject::connect(song.project.get(), &SongProject::currentStateChanged, &window, [&] {
        QTimer::singleShot(0, &window, [&] {
            auto* fresh = new QWidget(&window);
            auto* freshLayout = new QVBoxLayout(fresh);
            section->setParent(fresh);
            freshLayout->addWidget(section);
            section->show();
            QWidget* old = layout->itemAt(0)->widget();
            delete layout->replaceWidget(old, fresh);
            old->hide();
            old->deleteLater();
            ++rebuilds;
        });
    });
    window.resize(1000, 500);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    TimelineCanvas& canvas = *section->canvas();
    ASSERT_TRUE(canvas.glSurface());
    screenCapture(*canvas.viewport());

    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(song.tone(2.0, "drop.wav").string()))});
    QDragEnterEvent enter(QPoint(300, 60), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(canvas.viewport(), &enter);
    QDropEvent drop(QPointF(300, 60), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(canvas.viewport(), &drop);
    ASSERT_TRUE(drop.isAccepted());
    song.finishImports();
    const auto clip = song.clipAt(song.track(0), 6.0);
    ASSERT_TRUE(clip);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rebuilds >= 1; }, 10000));
    // Waited for as it lands on screen; a repaint that never comes leaves the frame without the clip.
    const QRect box = canvas.clipRect(clip->id).toAlignedRect();
    QImage shown, expected;
    static_cast<void>(QTest::qWaitFor(
        [&] {
            expected = rasterLanes(canvas);
            shown = screenCapture(*canvas.viewport());
            return differingShare(shown.copy(box), expected.copy(box), 40) < 0.05;
        },
        10000)); // judged below, with the picture saved
    saveCapture(shown, "timeline_background_import_on_screen");
    EXPECT_LT(differingShare(shown.copy(box), expected.copy(box), 40), 0.05) << "the new clip on screen";
}
