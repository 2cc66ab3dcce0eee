// Files dragged from another window onto the song screen's timeline, with the pointer moved by the X
// server of this program's own display, and what that server shows of the lanes afterwards.

#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <sndfile.h>

#include <cmath>
#include <functional>
#include <vector>

#include "MainWindowRig.h"
#include "ScreenCapture.h"
#include "app/ContentView.h"
#include "app/MainWindow.h"
#include "app/SongScreenWiring.h"
#include "song/SongDetailView.h"
#include "storage/TrackInputSettings.h"
#include "timeline/TimelineCanvas.h"
#include "timeline/TimelineSection.h"

namespace qv::test {
namespace {

fs::path writeTone(const fs::path& path, double seconds) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return {};
    std::vector<float> samples(static_cast<std::size_t>(seconds * info.samplerate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 330.0 * static_cast<double>(i) / info.samplerate));
    sf_write_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
    return path;
}

// The pointer as a person moves it: through the X server (XTest), not as events handed to a widget.
void pointer(const QStringList& actions) {
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), actions), 0) << actions.join(' ').toStdString();
}
QString number(int v) { return QString::number(v); }

// A window that a file is dragged out of, as a file manager's: a press starts the drag, and
// `during` runs from within it (the drag's own event loop).
class FileSource : public QWidget {
public:
    QList<QUrl> urls;
    std::function<void()> during;
    bool ended = false;

protected:
    void mousePressEvent(QMouseEvent*) override {
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        data->setUrls(urls);
        drag->setMimeData(data);
        QPixmap icon(16, 16);
        icon.fill(Qt::darkGray);
        drag->setPixmap(icon);
        if (during) QTimer::singleShot(0, this, during);
        drag->exec(Qt::CopyAction);
        ended = true;
    }
};

// The lanes as the raster path paints them: what the screen must show.
QImage rasterLanes(TimelineCanvas& canvas) {
    QWidget* viewport = canvas.viewport();
    QImage image(viewport->size(), QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setFont(viewport->font());
    canvas.paintContent(painter, viewport->rect());
    painter.end();
    return image;
}

class TimelineDropScreen : public MainWindowTest {
protected:
    // The main window at the screen's top-left showing a new song: an audio track above a MIDI track.
    TimelineSection* openSong() {
        captureStdout([&] {
            window = std::make_unique<MainWindow>(auth, [this] {
                makeModel();
                return model.release(); // the view owns it
            });
            window->move(0, 0);
            window->resize(1100, 760);
            window->show();
            drainEvents();
            window->mainContent()->contentView()->findChild<QToolButton*>("addSongButton")->click();
            drainEvents();
        });
        auto& vm = window->mainContent()->contentView()->viewModel();
        if (vm.localSongProjects().size() != 1) return nullptr;
        song = vm.localSongProjects()[0];
        song->addTrack("Vocals", 0.8);
        song->addMIDITrack("Keys", 0, 0, 1.0);
        TimelineSection* section = nullptr;
        waitFor([&] { return (section = window->findChild<TimelineSection*>()) && section->trackHeaders().size() == 2; });
        drainEvents();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return section;
    }
    // Where a point of a lane lies on the screen: `x` points into the lanes, `dy` from the lane's top.
    QPoint onScreen(TimelineSection& section, int lane, int x, int dy) {
        TimelineCanvas& canvas = *section.canvas();
        const int top = lane * 121 - canvas.verticalScrollBar()->value();
        return canvas.viewport()->mapToGlobal(QPoint(x - canvas.horizontalScrollBar()->value(), top + dy));
    }

    std::shared_ptr<SongProject> song;
};

// Catches: a drag whose enter is refused over a MIDI lane, so the canvas gets none of the moves that
// bring it over an audio lane and the drop there is refused.
TEST_F(TimelineDropScreen, AFileThatEntersOverAMIDILaneDropsOnTheAudioLane) {
    TimelineSection* section = openSong();
    ASSERT_TRUE(section);
    ASSERT_EQ(section->canvas()->index().lanes.size(), 2u);
    ASSERT_FALSE(section->canvas()->index().lanes[0].track.isMIDI());
    ASSERT_TRUE(section->canvas()->index().lanes[1].track.isMIDI());
    const auto audioTrack = section->canvas()->index().lanes[0].track.id;
    const auto wav = writeTone(root / "dropped.wav", 2.0);
    ASSERT_FALSE(wav.empty());
    const auto commits = song->dag().commits().size();

    FileSource source;
    source.urls = {QUrl::fromLocalFile(QString::fromStdString(wav.string()))};
    source.setGeometry(1300, 100, 200, 200);
    source.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&source));
    if (auto* column = window->findChild<QScrollArea*>("songColumnScroll")) {
        column->ensureWidgetVisible(section->canvas(), 0, 0);
        drainEvents();
    }
    // Into the lanes over the MIDI lane, along it, up onto the audio lane at 6 s, and let go there.
    const QPoint midi = onScreen(*section, 1, 260, 60), audio = onScreen(*section, 0, 300, 60);
    for (const QPoint at : {midi, audio}) {
        QWidget* under = window->childAt(window->mapFromGlobal(at));
        ASSERT_TRUE(under && section->canvas()->isAncestorOf(under)) << "the lanes are on screen at " << at.x() << "," << at.y();
    }
    std::vector<QStringList> steps{{"mousemove", number(midi.x()), number(midi.y())},
                                   {"mousemove", number(midi.x() + 20), number(midi.y())},
                                   {"mousemove", number(audio.x()), number(midi.y() - 40)},
                                   {"mousemove", number(audio.x()), number(audio.y())},
                                   {"mouseup", "1"}};
    source.during = [&] {
        for (const auto& step : steps) {
            pointer(step);
            QTest::qWait(150);
        }
    };
    pointer({"mousemove", number(1400), number(200)});
    QTest::qWait(100);
    pointer({"mousedown", "1"});
    ASSERT_TRUE(waitFor([&] { return source.ended; }, 10000));
    ASSERT_TRUE(waitFor([&] { return !song->audioImport(); }, 20000));
    drainEvents();

    const auto clips = song->clipsForTrack(audioTrack);
    ASSERT_EQ(clips.size(), 1u) << "the drop on the audio lane is imported";
    EXPECT_NEAR(clips[0].startTime, 6.0, 0.05);
    EXPECT_NEAR(clips[0].duration, 2.0, 0.01);
    EXPECT_EQ(song->dag().commits().size(), commits + 1);

    // Shown: what the server shows of the clip is what the canvas paints of it.
    TimelineCanvas& canvas = *section->canvas();
    const QRect box = canvas.clipRect(clips[0].id).toAlignedRect();
    ASSERT_FALSE(box.isEmpty());
    QImage shown, expected;
    static_cast<void>(QTest::qWaitFor([&] {
        expected = rasterLanes(canvas);
        shown = screenCapture(*canvas.viewport());
        return differingShare(shown.copy(box), expected.copy(box), 40) < 0.05;
    }, 5000)); // judged below, with the pictures saved
    saveCapture(shown, "timeline_drop_after_midi_lane");
    EXPECT_LT(differingShare(shown.copy(box), expected.copy(box), 40), 0.05);
    // The clip is there at all: its box differs from the empty lane beside it.
    EXPECT_GT(differingShare(shown.copy(box), shown.copy(box.translated(box.width() + 20, 0)), 40), 0.3);
}

} // namespace
} // namespace qv::test
