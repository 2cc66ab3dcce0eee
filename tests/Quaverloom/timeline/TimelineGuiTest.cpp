// The timeline's real widgets under the virtual display, on a real song project.

#include <QDialog>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QTest>
#include <QTextDocumentFragment>
#include <QToolButton>
#include <QUrl>

#include <gtest/gtest.h>

#include <fstream>

#include "Screenshot.h"
#include "TimelineFixture.h"
#include "timeline/ClockView.h"
#include "timeline/TimelineCanvas.h"
#include "timeline/TimelineHeader.h"
#include "timeline/TimelinePopovers.h"
#include "timeline/TrackHeaderView.h"
#include "storage/TrackInputSettings.h"

using namespace qv;
using namespace qv::test;
using namespace qv::timeline;

namespace {

QAction* actionNamed(QMenu& menu, const QString& text) {
    for (auto* a : menu.actions())
        if (a->text() == text) return a;
    return nullptr;
}

QPointF centre(const QRectF& r) { return r.center(); }

// Sends a drop of `urls` at a viewport point the way a desktop drag would deliver it.
bool sendDrop(TimelineCanvas& canvas, const QList<QUrl>& urls, QPointF at) {
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(canvas.viewport(), &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(canvas.viewport(), &drop);
    return drop.isAccepted();
}

// Records the texts a painter draws on it: each text, its baseline's start and its width.
class TextRecorder : public QPaintDevice {
public:
    struct Text {
        QString text;
        QPointF at;
        double width;
    };
    std::vector<Text> texts;

    explicit TextRecorder(QSize size) : size_(size) { engine_.owner = this; }
    QPaintEngine* paintEngine() const override { return &engine_; }

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
        case PdmWidth: return size_.width();
        case PdmHeight: return size_.height();
        case PdmDpiX: case PdmDpiY: case PdmPhysicalDpiX: case PdmPhysicalDpiY: return 96;
        case PdmDepth: return 32;
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
        default: return QPaintDevice::metric(metric);
        }
    }

private:
    // Every feature, so the painter hands texts over as texts rather than as outlines.
    struct Engine : QPaintEngine {
        Engine() : QPaintEngine(AllFeatures) {}
        TextRecorder* owner = nullptr;
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState&) override {}
        Type type() const override { return User; }
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
        void drawPath(const QPainterPath&) override {}
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
        void drawRects(const QRectF*, int) override {}
        void drawLines(const QLineF*, int) override {}
        void drawEllipse(const QRectF&) override {}
        void drawPoints(const QPointF*, int) override {}
        void drawTextItem(const QPointF& at, const QTextItem& item) override {
            owner->texts.push_back({item.text(), at, item.width()});
        }
    };
    QSize size_;
    mutable Engine engine_;
};

// Records the rectangles the canvas repaints.
struct PaintSpy : QObject {
    std::vector<QRect> rects;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint)
            for (const auto& r : static_cast<QPaintEvent*>(e)->region()) rects.push_back(r);
        return false;
    }
};

} // namespace

// Faults: headers drift from their lanes at some zoom, clips sit at the wrong time, names render as
// markup, or the index disagrees with the project's own queries.
TEST(TimelineViews, SixteenTracksAtThreeZooms) {
    TimelineSong song;
    fillSixteenTracks(song);
    auto view = song.section();
    auto& canvas = *view->canvas();
    ASSERT_EQ(view->trackHeaders().size(), 16u);
    for (const auto& lane : canvas.index().lanes) {
        if (lane.track.isMIDI()) {
            EXPECT_EQ(lane.midiClips, song.project->midiClipsForTrack(lane.track.id));
            EXPECT_EQ(lane.deletedMIDIClips, song.project->deletedMIDIClipsForTrack(lane.track.id));
        } else {
            EXPECT_EQ(lane.clips, song.project->clipsForTrack(lane.track.id));
            EXPECT_EQ(lane.deletedClips, song.project->deletedClipsForTrack(lane.track.id));
        }
        EXPECT_EQ(lane.takes, song.project->getTakes(lane.track.id));
    }
    EXPECT_EQ(view->trackHeaders()[3]->nameLabel()->text(), "Track 4 <b>bold?</b> & co");
    EXPECT_EQ(view->trackHeaders()[3]->nameLabel()->textFormat(), Qt::PlainText);

    struct Zoom { double h, v; const char* name; };
    for (const auto& z : {Zoom{0.5, 0.5, "timeline_16_tracks_zoom_50"}, Zoom{1, 1, "timeline_16_tracks_zoom_100"},
                          Zoom{4, 2, "timeline_16_tracks_zoom_400"}}) {
        view->canvasState().setHorizontalZoom(z.h);
        view->canvasState().setVerticalZoom(z.v);
        QCoreApplication::processEvents();
        const double th = 120 * z.v, pitch = th + 1;
        const auto headers = view->trackHeaders();
        for (std::size_t i = 0; i < headers.size(); ++i) {
            EXPECT_EQ(headers[i]->geometry().top(), static_cast<int>(i * pitch)) << z.name << " row " << i;
            EXPECT_EQ(headers[i]->height(), static_cast<int>(th));
        }
        const auto clip = song.clipAt(song.track(4), 6.0);
        ASSERT_TRUE(clip);
        const QRectF box = canvas.clipRect(clip->id);
        EXPECT_DOUBLE_EQ(box.left(), 6.0 * 50 * z.h - canvas.horizontalScrollBar()->value()) << z.name;
        EXPECT_DOUBLE_EQ(box.top(), 4 * pitch + 16 - canvas.verticalScrollBar()->value()) << z.name;
        screenshot(*view, z.name);
    }
    // Scrolling the lanes shifts the ruler with them and the header column follows vertically.
    canvas.horizontalScrollBar()->setValue(500);
    canvas.verticalScrollBar()->setValue(300);
    QCoreApplication::processEvents();
    EXPECT_DOUBLE_EQ(view->canvasState().scrollOffsetX(), 500);
    EXPECT_EQ(view->trackHeaders()[0]->mapTo(view.get(), QPoint(0, 0)).y(),
              canvas.mapTo(view.get(), QPoint(0, 0)).y() - 300);
    screenshot(*view, "timeline_16_tracks_scrolled");
}

// Faults: a clip drag commits the wrong start or track, misses the save, or a short press commits.
TEST(TimelineViews, ClipDragsCommitThroughTheProject) {
    TimelineSong song;
    const auto tone = song.tone(2.0);
    song.project->addTrack("A", 1);
    song.project->addTrack("B", 1);
    song.project->addMIDITrack("M", 0, 0, 1);
    song.project->importAudio(tone, song.track(0), 2.0);
    auto view = song.section();
    auto& canvas = *view->canvas();
    auto* vp = canvas.viewport();
    const auto clip = song.clipAt(song.track(0), 2.0);
    ASSERT_TRUE(clip);

    QPoint at = centre(canvas.clipRect(clip->id)).toPoint();
    QTest::mousePress(vp, Qt::LeftButton, {}, at);
    QTest::mouseRelease(vp, Qt::LeftButton, {}, at + QPoint(3, 0));
    EXPECT_EQ(song.saves, 0);
    EXPECT_TRUE(song.clipAt(song.track(0), 2.0));

    QTest::mousePress(vp, Qt::LeftButton, {}, at);
    QTest::mouseMove(vp, at + QPoint(50, 0));
    QTest::mouseRelease(vp, Qt::LeftButton, {}, at + QPoint(100, 0));
    EXPECT_TRUE(song.clipAt(song.track(0), 4.0));
    EXPECT_EQ(song.saves, 1);

    at = centre(canvas.clipRect(clip->id)).toPoint();
    QTest::mousePress(vp, Qt::LeftButton, {}, at);
    QTest::mouseMove(vp, at + QPoint(0, 60));
    QTest::mouseMove(vp, at + QPoint(0, 130));
    screenshot(*view, "timeline_clip_dragged_down");
    QTest::mouseRelease(vp, Qt::LeftButton, {}, at + QPoint(0, 130));
    EXPECT_TRUE(song.project->clipsForTrack(song.track(0)).empty());
    EXPECT_TRUE(song.clipAt(song.track(1), 4.0));
    EXPECT_EQ(song.saves, 2);

    // Onto the MIDI lane: refused, nothing committed.
    at = centre(canvas.clipRect(clip->id)).toPoint();
    QTest::mousePress(vp, Qt::LeftButton, {}, at);
    QTest::mouseMove(vp, at + QPoint(40, 70));
    QTest::mouseRelease(vp, Qt::LeftButton, {}, at + QPoint(40, 130));
    EXPECT_TRUE(song.clipAt(song.track(1), 4.0));
    EXPECT_EQ(song.saves, 2);
}

// Faults: splitting is not saved (lost at quit), the menu offers split outside the clip, deleted
// clips cannot be restored, or restoring the last one leaves the popover open.
TEST(TimelineViews, ClipMenuSplitMuteDeleteRestore) {
    TimelineSong song;
    song.project->addTrack("A", 1);
    song.project->importAudio(song.tone(4.0), song.track(0), 1.0);
    auto view = song.section();
    auto& canvas = *view->canvas();
    auto clip = *song.clipAt(song.track(0), 1.0);

    song.project->setPlaybackPosition(1.0); // exactly at the start: no split
    auto menu = canvas.contextMenuAt(centre(canvas.clipRect(clip.id)));
    ASSERT_TRUE(menu);
    EXPECT_FALSE(actionNamed(*menu, "Split at playhead")->isEnabled());
    song.project->setPlaybackPosition(2.5);
    menu = canvas.contextMenuAt(centre(canvas.clipRect(clip.id)));
    actionNamed(*menu, "Split at playhead")->trigger();
    EXPECT_EQ(song.project->clipsForTrack(song.track(0)).size(), 2u);
    EXPECT_EQ(song.saves, 1);

    clip = *song.clipAt(song.track(0), 1.0);
    menu = canvas.contextMenuAt(centre(canvas.clipRect(clip.id)));
    actionNamed(*menu, "Mute")->trigger();
    EXPECT_TRUE(song.clipAt(song.track(0), 1.0)->isMuted);
    menu = canvas.contextMenuAt(centre(canvas.clipRect(clip.id)));
    ASSERT_TRUE(actionNamed(*menu, "Unmute"));
    actionNamed(*menu, "Delete")->trigger();
    EXPECT_EQ(song.saves, 3);
    screenshot(*view, "timeline_after_split_mute_delete");

    auto* header = view->trackHeaders()[0];
    ASSERT_TRUE(header->restoreButton()->isVisible());
    header->restoreButton()->click();
    ASSERT_TRUE(header->popover());
    auto* list = header->popover()->content();
    const auto labels = list->findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == "Clip at 0:01.0"; }));
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == "1.5s duration"; }));
    screenshot(*header->popover(), "timeline_deleted_clips_popover");
    list->findChild<QPushButton*>(QString::fromStdString("restore-" + clip.id.toString()))->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(song.clipAt(song.track(0), 1.0));
    EXPECT_EQ(song.saves, 4);
    EXPECT_EQ(header->popover(), nullptr);
}

// Faults: MIDI clips convert beats at the wrong tempo, a double click adds nothing or opens no
// editor, resize ignores the handle, or MIDI split is not saved.
TEST(TimelineViews, MIDILaneAddMoveResize) {
    TimelineSong song(90);
    song.project->addMIDITrack("Keys", 0, 0, 1);
    std::vector<Uuid> opened;
    TimelineHooks hooks;
    hooks.openMIDIEditor = [&](QWidget*, const Uuid& id) { opened.push_back(id); };
    auto view = song.section(false, hooks);
    auto& canvas = *view->canvas();
    auto* vp = canvas.viewport();
    QTest::mouseDClick(vp, Qt::LeftButton, {}, QPoint(100, 60));
    auto clips = song.project->midiClipsForTrack(song.track(0));
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_DOUBLE_EQ(clips[0].startBeat, 3.0);
    EXPECT_DOUBLE_EQ(clips[0].durationBeats, 4.0);
    EXPECT_EQ(opened, std::vector<Uuid>{clips[0].id});
    EXPECT_EQ(song.saves, 1);

    const QRectF box = canvas.clipRect(clips[0].id);
    EXPECT_DOUBLE_EQ(box.width(), 4 * (60.0 / 90) * 50);
    QPoint at = box.center().toPoint();
    QTest::mousePress(vp, Qt::LeftButton, {}, at);
    QTest::mouseMove(vp, at + QPoint(30, 0));
    QTest::mouseRelease(vp, Qt::LeftButton, {}, at + QPoint(50, 0)); // 1 s = 1.5 beats at 90
    EXPECT_DOUBLE_EQ(song.project->midiClipsForTrack(song.track(0))[0].startBeat, 4.5);

    const QRectF moved = canvas.clipRect(clips[0].id);
    at = QPoint(static_cast<int>(moved.right()) - 3, static_cast<int>(moved.center().y()));
    QTest::mousePress(vp, Qt::LeftButton, {}, at);
    QTest::mouseMove(vp, at - QPoint(20, 0));
    QTest::mouseRelease(vp, Qt::LeftButton, {}, at - QPoint(1000, 0));
    EXPECT_DOUBLE_EQ(song.project->midiClipsForTrack(song.track(0))[0].durationBeats, 0.25);
    EXPECT_EQ(song.saves, 3);

    song.project->resizeMIDIClip(clips[0].id, 4);
    song.project->setPlaybackPosition(4.0); // beat 6, inside
    auto menu = canvas.contextMenuAt(canvas.clipRect(clips[0].id).center());
    actionNamed(*menu, "Split at Playhead")->trigger();
    EXPECT_EQ(song.project->midiClipsForTrack(song.track(0)).size(), 2u);
    EXPECT_EQ(song.saves, 4);
    auto laneMenu = canvas.contextMenuAt(QPointF(900, 60));
    actionNamed(*laneMenu, "Add MIDI Clip at Start")->trigger();
    EXPECT_DOUBLE_EQ(song.project->midiClipsForTrack(song.track(0)).front().startBeat, 0.0);
    screenshot(*view, "timeline_midi_lane");
}

// Faults: a read-only song can still be edited from menus, drops, headers or drags.
TEST(TimelineViews, ReadOnlySongRefusesEdits) {
    TimelineSong song;
    fillSixteenTracks(song);
    const auto commits = song.project->dag().commits().size();
    auto view = song.section(true);
    auto& canvas = *view->canvas();
    const auto clip = song.clipAt(song.track(0), 0.0);
    ASSERT_TRUE(clip);
    const QPointF at = centre(canvas.clipRect(clip->id));
    EXPECT_EQ(canvas.contextMenuAt(at), nullptr);
    EXPECT_EQ(canvas.contextMenuAt(QPointF(900, 14 * 121 + 60 - canvas.verticalScrollBar()->value())), nullptr);
    EXPECT_FALSE(sendDrop(canvas, {QUrl::fromLocalFile(QString::fromStdString(song.tone(1.0, "ro.wav").string()))}, at));
    QTest::mousePress(canvas.viewport(), Qt::LeftButton, {}, at.toPoint());
    QTest::mouseMove(canvas.viewport(), at.toPoint() + QPoint(80, 0));
    QTest::mouseRelease(canvas.viewport(), Qt::LeftButton, {}, at.toPoint() + QPoint(100, 0));
    for (auto* header : view->trackHeaders()) {
        EXPECT_FALSE(header->deleteButton()->isVisible());
        EXPECT_FALSE(header->restoreButton()->isVisible());
        EXPECT_FALSE(header->muteButton()->isEnabled());
        EXPECT_FALSE(header->volumeSlider()->isEnabled());
        EXPECT_TRUE(header->contextActions().empty());
        header->beginRename();
        EXPECT_FALSE(header->nameField()->isVisible());
        EXPECT_EQ(QTextDocumentFragment::fromHtml(header->nameLabel()->toolTip()).toPlainText(),
                  header->nameLabel()->text());
    }
    EXPECT_EQ(song.project->dag().commits().size(), commits);
    EXPECT_EQ(song.saves, 0);
    screenshot(*view, "timeline_read_only");
    view->setReadOnly(false);
    EXPECT_TRUE(view->trackHeaders()[0]->deleteButton()->isVisible());
}

// Faults: the placeholder is missing on the armed track, drawn on another, or does not grow.
TEST(TimelineViews, RecordingPlaceholder) {
    TimelineSong song;
    song.project->addTrack("Armed", 1);
    song.project->addTrack("Other", 1);
    song.project->toggleTrackArmed(song.track(0));
    auto view = song.section();
    song.project->setPlaybackPosition(1.0);
    song.project->setIsRecording(true);
    song.project->setPlaybackPosition(5.0);
    QCoreApplication::processEvents();
    const QImage image = view->canvas()->viewport()->grab().toImage();
    const auto reddish = [&](int x, int y) {
        const QColor c = image.pixelColor(x, y);
        return c.red() > c.green() + 40 && c.red() > c.blue() + 40;
    };
    EXPECT_TRUE(reddish(60, 20)); // 1 s at 50 points, 16 below the top: inside the box
    EXPECT_TRUE(reddish(240, 110));
    EXPECT_FALSE(reddish(240, 121 + 60)); // the unarmed lane
    EXPECT_FALSE(reddish(300, 60));       // past the position
    EXPECT_TRUE(view->trackHeaders()[0]->armButton()->toolTip() == "Disarm track");
    screenshot(*view, "timeline_recording_placeholder");
    song.project->setIsRecording(false);
}

// Faults: dropped files are not imported where they land, other drags are accepted, a MIDI lane
// takes audio, or an unreadable file commits something.
TEST(TimelineViews, DropImportOfWavAndFlac) {
    TimelineSong song;
    song.project->addTrack("Audio", 1);
    song.project->addMIDITrack("Keys", 0, 0, 1);
    auto view = song.section();
    auto& canvas = *view->canvas();
    const auto wav = song.tone(1.0, "drop.wav");
    const auto flac = writeTone(song.dir.path() / "drop.flac", 1.5, 660);
    const auto url = [](const std::filesystem::path& p) { return QUrl::fromLocalFile(QString::fromStdString(p.string())); };

    ASSERT_TRUE(sendDrop(canvas, {url(wav), url(flac)}, QPointF(250, 60)));
    song.finishImports();
    const auto clips = song.project->clipsForTrack(song.track(0));
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_DOUBLE_EQ(clips[0].startTime, 5.0);
    EXPECT_DOUBLE_EQ(clips[1].startTime, 5.0);
    std::vector<double> durations{clips[0].duration, clips[1].duration};
    std::sort(durations.begin(), durations.end());
    EXPECT_NEAR(durations[0], 1.0, 0.01);
    EXPECT_NEAR(durations[1], 1.5, 0.01);
    EXPECT_EQ(song.saves, 2);
    EXPECT_TRUE(std::filesystem::exists(wav)); // the user's own files stay where they were

    // Two files of one name from different folders, in one drop: each is read from its own path.
    std::filesystem::create_directories(song.dir.path() / "a");
    std::filesystem::create_directories(song.dir.path() / "b");
    const auto sameA = writeTone(song.dir.path() / "a" / "same.wav", 0.5);
    const auto sameB = writeTone(song.dir.path() / "b" / "same.wav", 2.5);
    ASSERT_TRUE(sendDrop(canvas, {url(sameA), url(sameB)}, QPointF(500, 60)));
    song.finishImports();
    std::vector<double> same;
    for (const auto& c : song.project->clipsForTrack(song.track(0)))
        if (std::abs(c.startTime - 10.0) < 1e-9) same.push_back(c.duration);
    std::sort(same.begin(), same.end());
    ASSERT_EQ(same.size(), 2u);
    EXPECT_NEAR(same[0], 0.5, 0.01);
    EXPECT_NEAR(same[1], 2.5, 0.01);
    EXPECT_EQ(song.saves, 4);

    // While an audio file hovers over the lane, the lane is highlighted.
    QMimeData hovering;
    hovering.setUrls({url(wav)});
    QDragEnterEvent enter(QPoint(700, 60), Qt::CopyAction, &hovering, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(canvas.viewport(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    screenshot(*view, "timeline_drop_hover");
    QDragLeaveEvent leave;
    QApplication::sendEvent(canvas.viewport(), &leave);

    const auto commits = song.project->dag().commits().size();
    std::ofstream(song.dir.path() / "notes.txt") << "not audio";
    EXPECT_FALSE(sendDrop(canvas, {url(song.dir.path() / "notes.txt")}, QPointF(250, 60)));
    EXPECT_FALSE(sendDrop(canvas, {QUrl("https://example.com/a.wav")}, QPointF(250, 60)));
    EXPECT_FALSE(sendDrop(canvas, {url(wav), url(song.dir.path() / "notes.txt")}, QPointF(250, 60)));
    EXPECT_FALSE(sendDrop(canvas, {url(wav)}, QPointF(250, 121 + 60))); // MIDI lane
    // A file that vanished before the drop logs and commits nothing; the drop is still taken.
    EXPECT_TRUE(canvas.dropFiles({song.dir.path() / "missing.wav"}, QPointF(250, 60)));
    song.finishImports();
    EXPECT_EQ(song.project->dag().commits().size(), commits);
    EXPECT_EQ(song.saves, 4);
    screenshot(*view, "timeline_after_drop_import");
}

// Faults: a position update repaints the whole canvas instead of the two playhead strips, or does
// not repaint the strip the playhead moved to. The canvas is a GL surface here, which Qt repaints
// whole at every update: marks left in its kept frame show what the canvas painted again.
TEST(TimelineViews, PositionUpdateRepaintsOnlyPlayheadStrips) {
    TimelineSong song;
    fillSixteenTracks(song);
    auto view = song.section();
    QCoreApplication::processEvents();
    TimelineCanvas* canvas = view->canvas();
    auto* surface = canvas->glSurface();
    ASSERT_TRUE(surface);
    PaintSpy spy;
    surface->installEventFilter(&spy);
    // Waveforms arriving from their loads repaint whole lanes: let them settle first.
    for (int i = 0; i < 20; ++i) {
        spy.rects.clear();
        QTest::qWait(300);
        if (spy.rects.empty()) break;
    }
    surface->removeEventFilter(&spy);

    const QRgb mark = qRgb(255, 0, 255);
    const int y = 300, to = 150; // the playhead's column at 3 s
    surface->makeCurrent();
    QOpenGLFunctions& gl = *surface->context()->functions();
    gl.glEnable(GL_SCISSOR_TEST);
    gl.glClearColor(1, 0, 1, 1);
    for (const QRect r : {QRect(600, y, 20, 20), QRect(to - 10, y, 20, 20)}) {
        gl.glScissor(r.x(), surface->height() - r.bottom() - 1, r.width(), r.height());
        gl.glClear(GL_COLOR_BUFFER_BIT);
    }
    gl.glDisable(GL_SCISSOR_TEST);
    surface->doneCurrent();

    song.project->setPlaybackPosition(3.0);
    QCoreApplication::processEvents();
    ASSERT_EQ(canvas->playheadX(), to);
    const QImage frame = surface->grabFramebuffer();
    EXPECT_EQ(frame.pixel(610, y + 10), mark) << "away from the playhead";
    EXPECT_EQ(frame.pixel(to - 5, y + 10), mark) << "beside the new strip";
    EXPECT_EQ(frame.pixel(to, y + 10), qRgb(255, 59, 48)) << "the playhead";
}

// Faults: a ruler click does not seek, or seeks past the canvas.
TEST(TimelineViews, RulerClickSeeks) {
    TimelineSong song;
    song.project->addTrack("A", 1);
    auto view = song.section();
    auto* ruler = view->header()->ruler();
    QTest::mouseClick(ruler, Qt::LeftButton, {}, QPoint(100, 15));
    EXPECT_DOUBLE_EQ(song.project->playbackPosition(), 2.0);
    QTest::mousePress(ruler, Qt::LeftButton, {}, QPoint(100, 15));
    QTest::mouseMove(ruler, QPoint(-50, 15));
    QTest::mouseRelease(ruler, Qt::LeftButton, {}, QPoint(-50, 15));
    EXPECT_DOUBLE_EQ(song.project->playbackPosition(), 0.0);
    // The first paint can trail the show under load.
    EXPECT_TRUE(QTest::qWaitFor([&] { return ruler->paintedTicks() > 0; }, 5000));
    // Zoom buttons reach the canvas and the ruler through the shared state.
    view->header()->zoom()->horizontalPlus()->click();
    EXPECT_EQ(view->header()->zoom()->horizontalLabel()->text(), "125%");
    EXPECT_DOUBLE_EQ(view->canvas()->pixelsPerSecond(), 62.5);
    view->canvasState().setVerticalZoom(1.5);
    auto* bar = view->canvas()->horizontalScrollBar();
    bar->setValue(2000);
    const double centre = view->canvas()->viewport()->width() / 2.0;
    const double centreTime = (bar->value() + centre) / view->canvas()->pixelsPerSecond();
    view->header()->zoom()->resetButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->canvasState().verticalZoom() == 1.0; }, 5000));
    EXPECT_DOUBLE_EQ(view->canvasState().horizontalZoom(), 1.0);
    EXPECT_DOUBLE_EQ(view->canvasState().verticalZoom(), 1.0);
    // Reset keeps the time at the centre of the lanes, over all the animation's steps.
    EXPECT_NEAR((bar->value() + centre) / 50.0, centreTime, 0.51 / 50.0);
    EXPECT_DOUBLE_EQ(view->canvasState().scrollOffsetX(), bar->value());
}

// Faults: sliders moved by keyboard only preview (the edit is lost), a drag commits each step, a
// rename ignores Return/Escape, or arming saves.
TEST(TimelineViews, HeaderSlidersRenameAndArm) {
    TimelineSong song;
    song.project->addTrack("Bass", 1.0);
    auto view = song.section();
    auto* header = view->trackHeaders()[0];
    auto* slider = header->volumeSlider();
    slider->setSliderDown(true);
    slider->setValue(-30);
    slider->setValue(-60);
    EXPECT_EQ(song.saves, 0);
    slider->setSliderDown(false);
    EXPECT_NEAR(song.tracks()[0].volume, std::pow(10, -0.3), 1e-9);
    EXPECT_EQ(song.saves, 1);
    header = view->trackHeaders()[0];
    header->volumeSlider()->setFocus();
    QTest::keyClick(header->volumeSlider(), Qt::Key_PageDown); // −3 dB
    EXPECT_EQ(song.saves, 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return song.saves == 2; }, 5000));
    EXPECT_NEAR(song.tracks()[0].volume, std::pow(10, -0.45), 1e-9);
    EXPECT_EQ(song.saves, 2);
    EXPECT_EQ(view->trackHeaders()[0]->volumeLabel()->text(), "-9");
    // A wheel over the pan slider: previews, then commits after the pause.
    header = view->trackHeaders()[0];
    QWheelEvent wheel(QPointF(40, 5), header->panSlider()->mapToGlobal(QPointF(40, 5)), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(header->panSlider(), &wheel);
    EXPECT_EQ(song.saves, 2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return song.saves == 3; }, 5000));
    EXPECT_NE(song.tracks()[0].pan, 0.0);
    EXPECT_EQ(song.saves, 3);

    header = view->trackHeaders()[0];
    header->beginRename();
    QTest::keyClicks(header->nameField(), "  Lead  ");
    header->nameField()->setText("  Lead  ");
    QTest::keyClick(header->nameField(), Qt::Key_Return);
    EXPECT_EQ(song.tracks()[0].name, "Lead");
    EXPECT_EQ(song.saves, 4);
    header = view->trackHeaders()[0];
    header->beginRename();
    header->nameField()->setText("Other");
    QTest::keyClick(header->nameField(), Qt::Key_Escape);
    EXPECT_EQ(song.tracks()[0].name, "Lead");
    EXPECT_FALSE(header->nameField()->isVisible());

    header->armButton()->click();
    EXPECT_TRUE(song.project->isTrackArmed(song.track(0)));
    EXPECT_EQ(song.saves, 4);
    screenshot(*view, "timeline_header_armed");
}

// Catches: a header updated in place after a disarm keeping the armed tint, its unarmed colour
// taken from its own, already tinted palette.
TEST(TimelineViews, ADisarmedHeaderLooksAsOneNeverArmed) {
    TimelineSong song;
    song.project->addTrack("Bass", 1.0);
    auto view = song.section();
    auto* header = view->trackHeaders()[0];
    const QImage never = header->grab().toImage();
    header->armButton()->click();
    QCoreApplication::processEvents();
    ASSERT_EQ(view->trackHeaders()[0], header) << "the header is updated, not rebuilt";
    const QImage armed = header->grab().toImage();
    EXPECT_NE(armed.pixel(2, armed.height() - 2), never.pixel(2, never.height() - 2)) << "armed, it is tinted";
    header->armButton()->click();
    QCoreApplication::processEvents();
    ASSERT_FALSE(song.project->isTrackArmed(song.track(0)));
    ASSERT_EQ(view->trackHeaders()[0], header);
    const QImage disarmed = header->grab().toImage();
    screenshot(*view, "timeline_header_disarmed");
    EXPECT_TRUE(disarmed == never) << "background " << std::hex << disarmed.pixel(2, disarmed.height() - 2) << " for "
                               << never.pixel(2, never.height() - 2);
}

// Faults: the pickers report positions instead of ids, mark the wrong row, or show no device.
TEST(TimelineViews, TakeAndInputPickers) {
    ProjectState::Take a{Uuid::random(), Uuid::random(), "Take 10", 0}, b{Uuid::random(), a.trackID, "Take 2", 0};
    std::vector<Uuid> chosen;
    TakePickerView takes({a, b}, b.id, [&](const Uuid& id) { chosen.push_back(id); });
    takes.show();
    takes.findChild<QPushButton*>(QString::fromStdString("take-" + a.id.toString()))->click();
    EXPECT_EQ(chosen, std::vector<Uuid>{a.id});
    EXPECT_TRUE(takes.findChild<QPushButton*>(QString::fromStdString("take-" + b.id.toString()))->property("selected").toBool());
    screenshot(takes, "timeline_take_picker");

    std::vector<std::int64_t> channels;
    InputChannelPickerView inputs({{0, "In 1"}, {1, "In 2"}, {5, "Aux"}}, 9, "Interface",
                                  [&](std::int64_t c) { channels.push_back(c); });
    inputs.show();
    for (auto* row : inputs.findChildren<QPushButton*>())
        EXPECT_FALSE(row->property("selected").toBool());
    inputs.findChild<QPushButton*>("channel-5")->click();
    EXPECT_EQ(channels, std::vector<std::int64_t>{5});
    screenshot(inputs, "timeline_input_picker");

    // Through a header: two channels make the button active, the choice is stored for the track.
    TimelineSong song;
    song.project->addTrack("Vocal", 1);
    AudioInputService service([] { return InputDeviceInfo{"Interface", 2, {"Mic", "Line"}}; });
    auto store = TrackInputSettingsStore::temporary();
    TimelineSection::Options options;
    options.inputs = &service;
    options.inputSettings = store.get();
    TimelineSection view(*song.project, std::move(options));
    view.show();
    auto* header = view.trackHeaders()[0];
    ASSERT_TRUE(header->inputButton()->isEnabled());
    header->inputButton()->click();
    ASSERT_TRUE(header->popover());
    header->popover()->content()->findChild<QPushButton*>("channel-1")->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(store->inputChannel(song.track(0)), 1);
    EXPECT_TRUE(header->inputButton()->text().contains("Line"));
    EXPECT_EQ(header->popover(), nullptr);
}

// Faults: the input button cut at its end like a name, so beside a long effect name it reads
// "● Input …" and hides its channel number; or given no more room than a name.
TEST(TimelineViews, ALongEffectNameLeavesTheInputButtonItsChannelNumber) {
    struct Case {
        std::vector<std::string> channelNames;
        QString ending; // what the button shows last, before its chevron: the channel's number
        bool whole;
    };
    const Case cases[] = {
        {{}, QStringLiteral("Input 2"), true},
        {{"Scarlett 18i20 Mic/Line 1", "Scarlett 18i20 Mic/Line 12"}, QStringLiteral("12"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ending.toStdString());
        TimelineSong song;
        song.project->addTrack("Vocal", 1);
        song.project->importAudio(song.tone(1.0), song.track(0), 0.0); // a take: the row at its fullest
        song.project->addPlugin(song.track(0), 0x61756678, 1, 2,
                                "GLAME Butterworth Highpass, with a resonance of its very own");
        AudioInputService service([&] { return InputDeviceInfo{"Interface", 2, c.channelNames}; });
        auto store = TrackInputSettingsStore::temporary();
        store->setInputChannel(song.track(0), 1);
        TimelineSection::Options options;
        options.inputs = &service;
        options.inputSettings = store.get();
        TimelineSection view(*song.project, std::move(options));
        view.resize(1900, 500);
        view.show();
        QCoreApplication::processEvents();
        auto* header = view.trackHeaders()[0];
        ASSERT_TRUE(header->takeButton()->isVisible());
        EXPECT_TRUE(header->effectsButton()->isElided()) << "the effect's name gives way";
        ElidedButton* input = header->inputButton();
        const QString drawn = input->shownText();
        EXPECT_TRUE(drawn.endsWith(c.ending + QString::fromUtf8(" \u25BE"))) << drawn.toStdString();
        EXPECT_TRUE(drawn.startsWith(QString::fromUtf8("\u25CF "))) << drawn.toStdString();
        EXPECT_EQ(input->isElided(), !c.whole) << drawn.toStdString();
        // The row still fits the header.
        EXPECT_LE(input->mapTo(header, QPoint(input->width(), 0)).x(), header->width() - 8);
        screenshot(*header, c.whole ? "timeline_header_input_beside_long_effect"
                                    : "timeline_header_long_input_beside_long_effect");
    }
}

// Faults: the clock parses loosely, sends on Escape, or the stepper sends.
TEST(TimelineViews, ClockTempoField) {
    ClockView clock;
    std::vector<double> sent;
    clock.onTempoChange = [&](double t) { sent.push_back(t); };
    clock.setTempo(120.7);
    clock.setPlaybackPosition(65.43);
    clock.show();
    EXPECT_EQ(clock.tempoLabel()->text(), "120");
    EXPECT_EQ(clock.timeLabel()->text(), "01:05.43");
    for (const char* text : {"95.5", "19", "301", "abc", " 120"}) {
        clock.beginTempoEdit();
        EXPECT_EQ(clock.tempoField()->text(), "120");
        clock.tempoField()->setText(text);
        QTest::keyClick(clock.tempoField(), Qt::Key_Return);
        EXPECT_FALSE(clock.isEditingTempo());
    }
    EXPECT_EQ(sent, std::vector<double>{95.5});
    clock.beginTempoEdit();
    clock.stepUpButton()->click();
    EXPECT_EQ(clock.tempoField()->text(), "121");
    clock.tempoField()->setText("abc");
    clock.setTempo(100);
    clock.stepUpButton()->click();
    EXPECT_EQ(clock.tempoField()->text(), "101");
    QTest::keyClick(clock.tempoField(), Qt::Key_Escape);
    EXPECT_FALSE(clock.isEditingTempo());
    EXPECT_EQ(sent.size(), 1u);
    clock.setTransport(false, false, true, 3);
    EXPECT_EQ(clock.timeLabel()->text(), "-3");
    EXPECT_EQ(clock.barBeatLabel()->text(), "-3");
    screenshot(clock, "timeline_clock_counting_in");
    clock.setEditable(false);
    clock.beginTempoEdit();
    EXPECT_FALSE(clock.isEditingTempo());
}

// Faults (decision on saving every commit): choosing a take is committed but never saved, so it is
// lost at quit; or the picker stays open, or the header does not follow the selection.
TEST(TimelineViews, ChoosingATakeCommitsAndSaves) {
    TimelineSong song;
    song.project->addTrack("Vocal", 1);
    song.project->importAudio(song.tone(1.0), song.track(0), 0.0);
    const Uuid second = Uuid::random();
    song.seed({DAWEvent::takeAdded{second, song.track(0), "Take 2", 0.0}});
    auto view = song.section();
    auto* header = view->trackHeaders()[0];
    ASSERT_TRUE(header->takeButton()->isEnabled());
    EXPECT_TRUE(header->takeButton()->text().startsWith("Take 1"));
    header->takeButton()->click();
    ASSERT_TRUE(header->popover());
    screenshot(*header->popover(), "timeline_take_popover");
    header->popover()->content()->findChild<QPushButton*>(QString::fromStdString("take-" + second.toString()))->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(song.project->selectedTake(song.track(0))->id, second);
    EXPECT_EQ(song.saves, 1);
    EXPECT_EQ(header->popover(), nullptr);
    EXPECT_TRUE(view->trackHeaders()[0]->takeButton()->text().startsWith("Take 2"));
    EXPECT_TRUE(view->canvas()->index().lanes[0].clips.empty()); // the new take holds no clips
}

// Faults: a command calls the wrong operation, misses its save, or saves where nothing should be
// saved (arming). Each row runs one control and counts commits and saves.
TEST(TimelineViews, CommandTableWithSaveCalls) {
    TimelineSong song;
    song.project->addTrack("Audio", 1);
    song.project->addMIDITrack("Keys", 0, 0, 1);
    song.project->importAudio(song.tone(4.0), song.track(0), 0.0);
    const auto midiClip = *song.project->createMIDIClip(song.track(1), 0, 8);
    song.project->setInstrumentPlugin(song.track(1), 1, 2, 3, "Synth");
    auto view = song.section();
    auto& canvas = *view->canvas();
    song.project->setPlaybackPosition(1.0);
    const auto audioClip = song.project->clipsForTrack(song.track(0)).front().id;

    struct Row {
        const char* name;
        std::function<void()> run;
        int commits;
        int saves;
    };
    const auto header = [&](std::size_t i) { return view->trackHeaders()[i]; };
    const auto clipMenu = [&](const Uuid& id, const char* item) {
        return [&, id, item] {
            auto menu = canvas.contextMenuAt(canvas.clipRect(id).center());
            actionNamed(*menu, item)->trigger();
        };
    };
    const std::vector<Row> rows{
        {"arm", [&] { header(0)->armButton()->click(); }, 0, 0},
        {"mute", [&] { header(0)->muteButton()->click(); }, 1, 1},
        {"solo", [&] { header(1)->soloButton()->click(); }, 1, 1},
        {"remove instrument", [&] { header(1)->removeInstrumentButton()->click(); }, 1, 1},
        {"clip mute", clipMenu(audioClip, "Mute"), 1, 1},
        {"clip split", clipMenu(audioClip, "Split at playhead"), 1, 1},
        {"MIDI split", clipMenu(midiClip, "Split at Playhead"), 1, 1},
        {"MIDI delete", clipMenu(midiClip, "Delete"), 1, 1},
        {"duplicate", [&] { header(0)->contextActions()[0]->trigger(); }, 1, 1},
        {"delete track menu", [&] { header(2)->contextActions()[1]->trigger(); }, 1, 1},
        {"trash", [&] { header(0)->deleteButton()->click(); }, 1, 1},
    };
    for (const auto& row : rows) {
        const auto commits = song.project->dag().commits().size();
        const int saves = song.saves;
        row.run();
        QCoreApplication::processEvents();
        EXPECT_EQ(song.project->dag().commits().size() - commits, static_cast<std::size_t>(row.commits)) << row.name;
        EXPECT_EQ(song.saves - saves, row.saves) << row.name;
    }
    EXPECT_TRUE(song.project->isTrackArmed(song.track(0)) || song.tracks().size() == 1);
    EXPECT_EQ(song.tracks().size(), 1u); // the duplicate and the original audio track are gone

    // The deleted MIDI clip list reads in beats.
    const auto deleted = song.project->deletedMIDIClipsForTrack(song.tracks()[0].id);
    ASSERT_FALSE(deleted.empty());
    std::vector<Uuid> restored;
    DeletedClipsView list(deleted, [&](const Uuid& id) { restored.push_back(id); });
    const auto labels = list.findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == "Clip at beat 0.0"; }));
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == "2.0 beats"; }));
    DeletedClipsView empty(std::vector<MIDIClip>{}, [](const Uuid&) {});
    const auto emptyLabels = empty.findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(emptyLabels.begin(), emptyLabels.end(), [](QLabel* l) { return l->text() == "No deleted clips"; }));
}

// Faults: Ctrl+wheel does not zoom, or zooms the wrong axis with Shift.
TEST(TimelineViews, ControlWheelZooms) {
    TimelineSong song;
    song.project->addTrack("A", 1);
    auto view = song.section();
    auto* vp = view->canvas()->viewport();
    const auto wheel = [&](Qt::KeyboardModifiers mods) {
        QWheelEvent event(QPointF(300, 60), vp->mapToGlobal(QPointF(300, 60)), QPoint(), QPoint(0, 120), Qt::NoButton,
                          mods, Qt::NoScrollPhase, false);
        QApplication::sendEvent(vp, &event);
    };
    wheel(Qt::ControlModifier);
    EXPECT_GT(view->canvasState().horizontalZoom(), 1.0);
    EXPECT_DOUBLE_EQ(view->canvasState().verticalZoom(), 1.0);
    wheel(Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_GT(view->canvasState().verticalZoom(), 1.0);
    for (int i = 0; i < 50; ++i)
        wheel(Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(view->canvasState().horizontalZoom(), 4.0);
    // Over the header column the same wheel zooms the lanes.
    const double v = view->canvasState().verticalZoom();
    QWheelEvent overHeaders(QPointF(100, 5), view->headerColumn()->mapToGlobal(QPointF(100, 5)), QPoint(), QPoint(0, 120),
                            Qt::NoButton, Qt::ControlModifier | Qt::ShiftModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view->headerColumn(), &overHeaders);
    EXPECT_GT(view->canvasState().verticalZoom(), v);
}

// Faults: a zoom that keeps the scroll offset in pixels, so zooming out of a scrolled view shows
// empty canvas far from what was in view; a wheel that keeps some other time than the one under
// the pointer (the centre, the left edge), or rounding that adds up over the notches.
TEST(TimelineViews, ZoomKeepsTheTimeUnderThePointer) {
    TimelineSong song;
    song.project->addTrack("A", 1);
    auto view = song.section();
    auto* canvas = view->canvas();
    auto* bar = canvas->horizontalScrollBar();
    const auto timeAt = [&](double x) { return (bar->value() + x) / canvas->pixelsPerSecond(); };
    // Within the half pixel the scroll bar rounds to.
    const auto near = [&](double x, double time) { return std::abs(timeAt(x) - time) <= 0.51 / canvas->pixelsPerSecond(); };
    const auto wheel = [&](QWidget* target, QPointF at, int delta) {
        QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::ControlModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &event);
    };
    view->canvasState().setHorizontalZoom(4.0);
    QCoreApplication::processEvents();
    bar->setValue(14600); // 1:13 at the left edge
    const double width = canvas->viewport()->width();
    ASSERT_GT(width, 700);

    for (const double x : {300.0, 40.0, width - 20}) {
        SCOPED_TRACE(x);
        const double under = timeAt(x);
        for (int notch = 0; notch < 8; ++notch) {
            wheel(canvas->viewport(), QPointF(x, 60), -120);
            ASSERT_TRUE(near(x, under)) << "zooming out, notch " << notch << ": " << timeAt(x) << " s for " << under;
        }
        EXPECT_LT(view->canvasState().horizontalZoom(), 1.0);
        for (int notch = 0; notch < 8; ++notch) {
            wheel(canvas->viewport(), QPointF(x, 60), 120);
            ASSERT_TRUE(near(x, under)) << "zooming in, notch " << notch << ": " << timeAt(x) << " s for " << under;
        }
        EXPECT_NEAR(view->canvasState().horizontalZoom(), 4.0, 1e-9);
    }
    EXPECT_EQ(view->canvasState().scrollOffsetX(), bar->value()) << "the ruler follows";

    // Over the header column the wheel keeps the lanes' left edge.
    const double atLeft = timeAt(0);
    wheel(view->headerColumn(), QPointF(100, 5), -120);
    EXPECT_LT(view->canvasState().horizontalZoom(), 4.0);
    EXPECT_TRUE(near(0, atLeft)) << timeAt(0) << " s for " << atLeft;

    // The buttons keep the centre.
    for (QPushButton* button : {view->header()->zoom()->horizontalMinus(), view->header()->zoom()->horizontalPlus()}) {
        const double atCentre = timeAt(width / 2);
        button->click();
        EXPECT_TRUE(near(width / 2, atCentre)) << timeAt(width / 2) << " s for " << atCentre;
    }
    screenshot(*view, "timeline_zoomed_at_the_pointer");
}

// Faults: a missing instrument plug-in is not flagged, the stand-in picker's program change leaves the
// plug-in in place or skips the save, or names render as markup.
TEST(TimelineViews, MIDIHeaderInstrument) {
    TimelineSong song(120, true);
    song.project->addMIDITrack("Keys", 15, 129, 1);
    song.project->setInstrumentPlugin(song.track(0), 1, 2, 3, "Synth <i>x</i>");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !song.project->unavailablePluginIDs().empty(); }, 5000));
    auto view = song.section();
    QCoreApplication::processEvents();
    auto* header = view->trackHeaders()[0];
    EXPECT_EQ(header->instrumentButton()->text(), QString::fromUtf8("\u26A0 Synth <i>x</i>"));
    EXPECT_EQ(header->instrumentButton()->parentWidget()->toolTip(),
              QString::fromUtf8("Instrument plugin not installed \u2014 using GM sampler fallback"));
    EXPECT_EQ(header->channelBadge()->text(), "Ch 16");
    screenshot(*view, "timeline_midi_header_missing_instrument");

    header->instrumentButton()->click();
    ASSERT_TRUE(header->popover());
    auto* list = qobject_cast<QListWidget*>(header->popover()->content());
    ASSERT_TRUE(list);
    const auto commits = song.project->dag().commits().size();
    emit list->itemClicked(list->item(4));
    QCoreApplication::processEvents();
    EXPECT_EQ(song.project->dag().commits().size(), commits + 2); // the program, then the plug-in's removal
    EXPECT_EQ(song.saves, 1);
    EXPECT_EQ(song.tracks()[0].midiProgram, 4);
    EXPECT_FALSE(song.tracks()[0].instrumentPluginID);
    header = view->trackHeaders()[0];
    EXPECT_EQ(header->instrumentButton()->text(), "GM: Electric Piano 1");
    EXPECT_FALSE(header->removeInstrumentButton()->isVisible());
    EXPECT_EQ(header->popover(), nullptr);
}

// Fault: a section built from a shared song outlives it, or its views touch the song after it is gone.
TEST(TimelineViews, SharedSongStaysAliveWithTheSection) {
    auto project = std::shared_ptr<SongProject>(SongProject::initNewSong("Shared", kTimelineUser, 120));
    project->addTrack("A", 1);
    std::weak_ptr<SongProject> weak = project;
    auto view = std::make_unique<TimelineSection>(std::move(project), TimelineSection::Options{});
    view->show();
    QCoreApplication::processEvents();
    ASSERT_FALSE(weak.expired());
    view->trackHeaders()[0]->muteButton()->click();
    EXPECT_TRUE(weak.lock()->currentState().tracks.begin()->second.isMuted);
    view.reset();
    EXPECT_TRUE(weak.expired());
}

// Faults: a native pinch does not reach the zoom, is not damped, or its end keeps the last
// magnification; the note editor stand-in does not open without a piano roll.
TEST(TimelineViews, NativePinchAndEditorStandIn) {
    TimelineSong song;
    song.project->addMIDITrack("Keys", 0, 0, 1);
    const auto clip = *song.project->createMIDIClip(song.track(0), 0, 4);
    auto view = song.section();
    auto* vp = view->canvas()->viewport();
    const auto gesture = [&](Qt::NativeGestureType type, double value) {
        QNativeGestureEvent event(type, QPointingDevice::primaryPointingDevice(), 2, QPointF(300, 60), QPointF(300, 60),
                                  vp->mapToGlobal(QPointF(300, 60)), value, QPointF());
        QApplication::sendEvent(vp, &event);
    };
    gesture(Qt::BeginNativeGesture, 0);
    gesture(Qt::ZoomNativeGesture, 0.5); // total 1.5
    EXPECT_DOUBLE_EQ(view->canvasState().horizontalZoom(), 1.2);
    gesture(Qt::EndNativeGesture, 0);
    gesture(Qt::BeginNativeGesture, 0);
    gesture(Qt::ZoomNativeGesture, 0.5);
    EXPECT_DOUBLE_EQ(view->canvasState().horizontalZoom(), 1.2 * 1.2);

    view->canvas()->contextMenuAt(view->canvas()->clipRect(clip).center())->actions().front()->trigger();
    auto* sheet = view->canvas()->findChild<QDialog*>("midiEditorStandIn");
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    sheet->accept();
}

// Catches: the note count drawn from the clip's right edge over the duration drawn from its left, so a
// short clip reads "2.0s4 notes".
TEST(TimelineViews, MIDIClipHeaderKeepsDurationAndCountApart) {
    TimelineSong song;
    song.project->addMIDITrack("Keys", 0, 0, 1);
    const auto clip = *song.project->createMIDIClip(song.track(0), 0, 4); // 2 s at 120 BPM
    for (int n = 0; n < 4; ++n)
        song.project->addMIDINote(clip, 60 + n, 100, n, 0.5, 0);
    auto view = song.section();
    auto& canvas = *view->canvas();
    struct Row {
        double zoom;
        bool whole; // both texts fit
    };
    for (const Row row : {Row{1.0, true}, Row{0.5, false}, Row{0.25, false}}) {
        view->canvasState().setHorizontalZoom(row.zoom);
        QCoreApplication::processEvents();
        TextRecorder recorder(canvas.viewport()->size());
        QPainter painter(&recorder);
        painter.setFont(canvas.viewport()->font());
        canvas.paintContent(painter, canvas.viewport()->rect());
        painter.end();
        screenshot(*view, "timeline_midi_header_zoom_" + std::to_string(static_cast<int>(row.zoom * 100)));
        const QRectF box = canvas.clipRect(clip).adjusted(0, 0, -2, 0); // the gap before a next clip
        std::vector<TextRecorder::Text> inBox;
        for (const auto& text : recorder.texts)
            if (text.at.y() > box.top() && text.at.y() < box.top() + 30 && !text.text.isEmpty()) inBox.push_back(text);
        ASSERT_FALSE(inBox.empty()) << row.zoom;
        std::sort(inBox.begin(), inBox.end(), [](const auto& a, const auto& b) { return a.at.x() < b.at.x(); });
        const auto& duration = inBox.front();
        EXPECT_DOUBLE_EQ(duration.at.x(), box.left() + 4) << row.zoom;
        if (row.whole) {
            ASSERT_EQ(inBox.size(), 2u);
            EXPECT_EQ(duration.text, "2.0s");
            EXPECT_EQ(inBox[1].text, "4 notes");
            EXPECT_NEAR(inBox[1].at.x() + inBox[1].width, box.right() - 4, 0.5) << "the count from the right";
        }
        for (std::size_t i = 1; i < inBox.size(); ++i)
            EXPECT_GE(inBox[i].at.x(), inBox[i - 1].at.x() + inBox[i - 1].width + 8)
                << row.zoom << ": \"" << inBox[i - 1].text.toStdString() << "\" runs into \"" << inBox[i].text.toStdString() << "\"";
        for (const auto& text : inBox)
            EXPECT_LE(text.at.x() + text.width, box.right() - 4 + 0.5) << row.zoom << " " << text.text.toStdString();
        if (!row.whole) {
            for (const auto& text : inBox)
                EXPECT_TRUE(text.text == "2.0s" || text.text.endsWith(QChar(0x2026))) << text.text.toStdString();
        }
    }
}
