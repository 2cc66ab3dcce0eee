#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <fstream>
#include <functional>
#include <map>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <QMenu>
#include <QProgressBar>
#include <QSemaphore>

#include "AudioFixtures.h"
#include "PrivateDisplay.h" // Space is a window-wide shortcut: no other program may take the keyboard
#include "ScreenCapture.h"
#include "RecordingDoubles.h"
#include "Screenshot.h"
#include "SongScreenDoubles.h"
#include "midi/editor/MIDISourcePicker.h"
#include "song/SongControls.h"
#include "song/SongDetailView.h"
#include "history/DAGViewer.h"
#include "song/SongSheets.h"
#include "timeline/CanvasState.h"
#include "timeline/ClockView.h"
#include "timeline/TimelineCanvas.h"
#include "timeline/TimelineGeometry.h"
#include "timeline/TimelineHeader.h"
#include "timeline/TimelineSection.h"
#include "timeline/TrackHeaderView.h"
#include "ui/UserText.h"
#include "visual/SpectrumData.h"

namespace qv::test {
namespace {

class Library : public SongLibraryAccess {
public:
    int cleared = 0;
    void clearSongSelection() override { ++cleared; }
    std::optional<RemoteMergeConflictSet> takeSongConflicts(const Uuid&) override { return std::nullopt; }
    void showFeedbackForm(QWidget*) override {}
};

class SongScreen : public ::testing::Test {
protected:
    Doubles d;
    FakeSync sync;
    Library library;
    std::shared_ptr<SongProject> project;
    std::unique_ptr<FakeRecording> recording;
    std::unique_ptr<SongDetailView> screen;
    std::shared_ptr<ExportSavePanel> savePanel;
    std::shared_ptr<BeatClock> beatClock; // the program's timer when unset
    int saves = 0, deletes = 0;

    void open(std::optional<SharedSongInfo> shared = std::nullopt) {
        screen.reset();
        if (!project) {
            project = std::shared_ptr<SongProject>(fixtureSong(d).release());
            recording = std::make_unique<FakeRecording>(*project);
        }
        SongDetailServices services;
        services.sync = &sync;
        services.recording = recording.get();
        services.savePanel = savePanel;
        if (beatClock) services.beatClock = beatClock;
        const auto save = [this](const auto&) { ++saves; };
        SongDetailView::Action remove;
        if (!shared) remove = [this](const auto&) { ++deletes; };
        screen = std::make_unique<SongDetailView>(project, save, save, remove, shared, &library, nullptr, services);
        screen->resize(900, 760);
        screen->show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->viewModel().isLoading(); }, 2000));
        settle();
    }
    void settle() {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    template <class W = QWidget> W* find(const char* name) { return screen->findChild<W*>(QString::fromLatin1(name)); }
    // Settles, and lets the widgets a rebuild replaced go, so `find` sees only what is on screen.
    void settleAndFlush() {
        settle();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

// Catches: a screen shown without its loading step, a Play button disabled on a song with audio,
// the deleted tracks not listed or their restore not committed and saved.
TEST_F(SongScreen, StandardLayoutAndDeletedTracks) {
    open();
    EXPECT_TRUE(project->isLoaded());
    auto* play = find<TransportButton>("playButton");
    ASSERT_TRUE(play);
    EXPECT_TRUE(play->isEnabled());
    EXPECT_FALSE(find<TransportButton>("recordButton")->isEnabled()) << "nothing armed";
    ASSERT_TRUE(find<QLabel>("armHint"));
    EXPECT_EQ(find<QLabel>("songTempo")->text(), "120 BPM");
    ASSERT_TRUE(find<QWidget>("dangerZone"));
    qv::test::screenshot(*screen, "song-standard");

    auto* header = find<QToolButton>("deletedTracksHeader");
    ASSERT_TRUE(header);
    EXPECT_EQ(header->text(), "Deleted Tracks (1)");
    EXPECT_FALSE(find<QLabel>("deletedTrackTime")) << "collapsed at first";
    header->click();
    settle();
    auto* when = find<QLabel>("deletedTrackTime");
    ASSERT_TRUE(when);
    EXPECT_TRUE(when->text().startsWith("Deleted ")) << when->text().toStdString();
    auto* scroll = find<QScrollArea>("songColumnScroll");
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    qv::test::screenshot(*screen, "song-deleted-tracks");
    const auto commits = commitCount(*project);
    find<QPushButton>("restoreTrackButton")->click();
    settle();
    EXPECT_EQ(commitCount(*project), commits + 1);
    EXPECT_TRUE(project->currentState().tracks.at(ids::deletedTrack).isActive());
    EXPECT_EQ(saves, 1);
    EXPECT_FALSE(find<QToolButton>("deletedTracksHeader")) << "no deleted track left";
}

// Catches: mixer strips out of order, a fader drag that commits per movement, a level report that
// rebuilds the screen instead of repainting the meters.
TEST_F(SongScreen, MixerLayoutFaderAndMeters) {
    open();
    find<QToolButton>("mixerToggle")->click();
    settle();
    ASSERT_TRUE(find<QSplitter>("mixerLayout"));
    ASSERT_TRUE(find<QWidget>("compactTransport"));
    const auto strips = screen->findChildren<QWidget*>("channelStrip");
    ASSERT_EQ(strips.size(), 3);
    std::vector<std::string> names;
    for (auto* s : strips)
        names.push_back(s->findChild<WrappingLabel*>("stripName")->text().toStdString());
    EXPECT_EQ(names, (std::vector<std::string>{"Vocals", "Keys", "Empty"}));

    const int rebuilds = screen->rebuildCount();
    project->audioLevelsDidUpdate({{ids::audioTrack, TrackAudioLevel{-12.f, -3.f}}});
    project->audioMasterLevelDidUpdate(StereoAudioLevel{-20.f, -10.f, -30.f, -15.f});
    settle();
    EXPECT_EQ(screen->rebuildCount(), rebuilds) << "a level report repaints only the meters";
    auto* meter = strips[0]->findChild<LevelMeter*>("trackMeter");
    ASSERT_TRUE(meter);
    EXPECT_DOUBLE_EQ(meter->bars()[0].rms, meterRatio(-12.f));
    EXPECT_DOUBLE_EQ(find<LevelMeter>("masterMeter")->bars()[1].peak, meterRatio(-15.f));
    qv::test::screenshot(*screen, "song-mixer");

    auto* fader = strips[0]->findChild<VolumeFader*>("trackFader");
    ASSERT_TRUE(fader);
    const auto commits = commitCount(*project);
    d.playback.paused = true; // previews reach a running engine only
    d.playback.volumes.clear();
    QTest::mousePress(fader, Qt::LeftButton, {}, QPoint(15, 60));
    for (int y : {50, 40, 30}) {
        QMouseEvent move(QEvent::MouseMove, QPointF(15, y), fader->mapToGlobal(QPointF(15, y)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(fader, &move);
    }
    EXPECT_EQ(commitCount(*project), commits) << "no commit while dragging";
    QTest::mouseRelease(fader, Qt::LeftButton, {}, QPoint(15, 30));
    settle();
    EXPECT_EQ(commitCount(*project), commits + 1);
    EXPECT_EQ(saves, 1);
    EXPECT_GE(d.playback.volumes.size(), 4u) << "previews reached the engine";
    const double expected = dbToGain(faderDragDB(30 - 14, 120 - 14));
    EXPECT_NEAR(project->currentState().tracks.at(ids::audioTrack).volume, expected, 1e-9);

    // The master strip changes the engine only, and is saved so the change survives a quit.
    auto* master = find<VolumeFader>("masterFader");
    ASSERT_TRUE(master);
    const auto before = commitCount(*project);
    QTest::mousePress(master, Qt::LeftButton, {}, QPoint(15, 100));
    QTest::mouseRelease(master, Qt::LeftButton, {}, QPoint(15, 100));
    settle();
    EXPECT_EQ(commitCount(*project), before);
    EXPECT_EQ(saves, 2);
    EXPECT_NEAR(project->masterVolume(), dbToGain(faderDragDB(100 - 14, 120 - 14)), 1e-6);
}

// The real timeline, as the application plugs it in, for as long as a test lives.
class TimelinePlugged {
public:
    TimelinePlugged() {
        SongDetailView::setTimelineFactory([](const std::shared_ptr<SongProject>& project, bool readOnly,
                                              SongDetailView::Action, QWidget* parent) -> QWidget* {
            TimelineSection::Options options;
            options.isReadOnly = readOnly;
            return new TimelineSection(project, std::move(options), parent);
        });
    }
    ~TimelinePlugged() { SongDetailView::setTimelineFactory({}); }
};

// Catches: a rebuild after an edit that makes a new timeline (zoom back to 1, scroll back to 0), a
// timeline squeezed into a small pane of the song column, or one that does not fill the mixer's pane.
TEST_F(SongScreen, TimelineKeepsZoomAndScrollAcrossRebuildsAndGetsItsRoom) {
    const TimelinePlugged plugged;
    open();
    auto* section = qobject_cast<TimelineSection*>(screen->timeline());
    ASSERT_TRUE(section);
    auto* canvas = section->canvas();
    const int lanes = static_cast<int>(section->trackHeaders().size());
    ASSERT_EQ(lanes, 3);
    // The song column shows every track at full height: the timeline does not scroll them itself.
    EXPECT_GE(canvas->viewport()->height(), lanes * timeline::rowPitch(timeline::trackHeight(1.0)));
    EXPECT_EQ(canvas->verticalScrollBar()->maximum(), 0);

    section->canvasState().setHorizontalZoom(4.0);
    settle();
    ASSERT_GT(canvas->horizontalScrollBar()->maximum(), 300);
    canvas->horizontalScrollBar()->setValue(300);
    settle();
    ASSERT_EQ(section->canvasState().scrollOffsetX(), 300);
    const int rebuilds = screen->rebuildCount();
    project->renameTrack(ids::audioTrack, "Lead"); // a commit the layout shows: the screen rebuilds
    settle();
    ASSERT_GT(screen->rebuildCount(), rebuilds);
    EXPECT_EQ(screen->timeline(), section) << "the same timeline widget";
    EXPECT_EQ(section->canvasState().horizontalZoom(), 4.0);
    EXPECT_EQ(section->canvasState().scrollOffsetX(), 300);
    EXPECT_EQ(canvas->horizontalScrollBar()->value(), 300);
    EXPECT_TRUE(section->isVisible());
    qv::test::screenshot(*screen, "song-standard-timeline");

    // A taller zoom grows the timeline in the column instead of scrolling it inside a small pane.
    section->canvasState().setVerticalZoom(1.5);
    settle();
    EXPECT_GE(canvas->viewport()->height(), lanes * timeline::rowPitch(timeline::trackHeight(1.5)));

    // The mixer layout takes the same timeline, filling the pane below the compact transport.
    find<QToolButton>("mixerToggle")->click();
    settle();
    EXPECT_EQ(screen->timeline(), section);
    auto* pane = find<QWidget>("timelinePane");
    ASSERT_TRUE(pane && pane->isAncestorOf(section));
    EXPECT_GE(section->height(), pane->height() - find<QWidget>("compactTransport")->height() - 2);
    EXPECT_EQ(section->canvasState().scrollOffsetX(), 300);
    qv::test::screenshot(*screen, "song-mixer-timeline");

    // Read-only after a checkout: the same timeline, told so.
    find<QToolButton>("mixerToggle")->click();
    settle();
    const auto& dag = project->dag();
    project->checkoutCommit(dag.commits().at(dag.currentBranch()->headCommitID).parentIDs.front());
    settle();
    ASSERT_TRUE(screen->viewModel().isEditingRestricted());
    EXPECT_EQ(screen->timeline(), section);
    EXPECT_TRUE(section->isReadOnly());
}

// Counts the paints of a widget and everything in it.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) {
        widget->installEventFilter(this);
        for (auto* child : widget->findChildren<QWidget*>())
            child->installEventFilter(this);
    }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// Catches: an edit that rebuilds the whole screen (new strips, new rows), rows or strips of other
// tracks restyled and repainted by it, the ruler repainted, or the lanes repainted whole, so the
// other tracks' clips are drawn again (the MIDI clip is drawn each time its lane is painted; the audio
// clip's kept picture, or its waveform on the GL path, is drawn again only if its lane is).
TEST_F(SongScreen, AMuteSetsItsOwnRowAndLeavesTheOthersAsTheyWere) {
    const TimelinePlugged plugged;
    open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    auto* section = qobject_cast<TimelineSection*>(screen->timeline());
    ASSERT_TRUE(section);
    const auto headerOf = [&](const Uuid& track) -> TrackHeaderView* {
        for (auto* h : section->trackHeaders())
            if (h->trackID() == track) return h;
        return nullptr;
    };
    const auto stripOf = [&](const Uuid& track) -> QWidget* {
        for (auto* s : screen->findChildren<QWidget*>("channelStrip"))
            if (s->isVisible() && s->property("trackID").toString() == QString::fromStdString(track.toString()))
                return s;
        return nullptr;
    };
    for (const bool mixer : {false, true}) {
        SCOPED_TRACE(mixer ? "mixer" : "standard layout");
        if (mixer) find<QToolButton>("mixerToggle")->click();
        settleAndFlush();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !section->visibleRegion().isEmpty(); }));
        settleAndFlush();
        const bool wasMuted = project->currentState().tracks.at(ids::emptyTrack).isMuted;
        const auto headers = section->trackHeaders();
        std::map<Uuid, QWidget*> strips;
        for (const auto& id : {ids::audioTrack, ids::midiTrack, ids::emptyTrack})
            strips[id] = stripOf(id);
        if (mixer) { ASSERT_TRUE(strips[ids::emptyTrack]); }
        QWidget* mute = mixer ? strips[ids::emptyTrack]->findChild<QToolButton*>("muteButton")
                              : static_cast<QWidget*>(headerOf(ids::emptyTrack)->muteButton());
        PaintCounter vocals(headerOf(ids::audioTrack)), keys(headerOf(ids::midiTrack)), muted(mute),
            ruler(section->header()->ruler());
        std::vector<std::unique_ptr<PaintCounter>> otherStrips;
        if (mixer)
            for (const auto& id : {ids::audioTrack, ids::midiTrack})
                otherStrips.push_back(std::make_unique<PaintCounter>(strips[id]));
        const auto clipDrawings = section->canvas()->drawingsOf(ids::clip);
        const auto midiDrawings = section->canvas()->drawingsOf(ids::midiClip);
        ASSERT_GT(midiDrawings, 0u) << "the lanes were painted";
        const int rebuilds = screen->rebuildCount();

        QTest::mouseClick(mute, Qt::LeftButton);
        settleAndFlush();
        ASSERT_TRUE(QTest::qWaitFor([&] { return muted.paints > 0; })) << "the mute shows its new state";
        settleAndFlush();

        EXPECT_NE(project->currentState().tracks.at(ids::emptyTrack).isMuted, wasMuted);
        EXPECT_EQ(screen->rebuildCount(), rebuilds) << "the layout was not rebuilt";
        EXPECT_EQ(section->trackHeaders(), headers) << "the same rows";
        for (const auto& [id, strip] : strips)
            EXPECT_EQ(stripOf(id), strip) << "the same strip";
        if (mixer) {
            EXPECT_EQ(mute->toolTip(), wasMuted ? "Mute" : "Unmute") << "the strip's toggle shows the new state";
        }
        EXPECT_EQ(vocals.paints, 0) << "the Vocals row was not repainted";
        EXPECT_EQ(keys.paints, 0) << "the Keys row was not repainted";
        for (const auto& strip : otherStrips)
            EXPECT_EQ(strip->paints, 0) << "another track's strip was not repainted";
        EXPECT_EQ(ruler.paints, 0) << "the ruler was not repainted";
        EXPECT_EQ(section->canvas()->drawingsOf(ids::clip), clipDrawings) << "the audio clip was not drawn again";
        EXPECT_EQ(section->canvas()->drawingsOf(ids::midiClip), midiDrawings) << "the MIDI clip was not drawn again";
    }
}

// What the screen shows, widget by widget in tree order: the visible ones outside the timeline (a
// screen's timeline has state of its own) with their texts, looks and values.
std::vector<std::string> shownWidgets(QWidget& root) {
    std::vector<std::string> lines;
    std::function<void(QWidget*, int)> walk = [&](QWidget* w, int depth) {
        if (w != &root && (w->isWindow() || !w->isVisibleTo(&root) || qobject_cast<TimelineSection*>(w))) return;
        // Scroll bars come and go with the sizes of a layout still settling.
        if (w->objectName().startsWith("qt_scrollarea_") && w->objectName() != "qt_scrollarea_viewport") return;
        std::string line = std::string(static_cast<std::size_t>(depth), ' ') + w->metaObject()->className() + " " +
                           w->objectName().toStdString() + " text=" + w->property("text").toString().toStdString() +
                           " tip=" + w->toolTip().toStdString() + " style=" + w->styleSheet().toStdString() +
                           (w->isEnabled() ? "" : " disabled");
        if (auto* fader = qobject_cast<VolumeFader*>(w)) line += " value=" + std::to_string(fader->value());
        if (auto* button = qobject_cast<TransportButton*>(w)) line += button->isActive() ? " active" : "";
        lines.push_back(line);
        for (auto* child : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            walk(child, depth + 1);
    };
    walk(&root, 0);
    return lines;
}

// The first line where two descriptions part, with both sides; empty when they are the same.
std::string firstDifference(const std::vector<std::string>& shown, const std::vector<std::string>& built) {
    for (std::size_t i = 0; i < std::max(shown.size(), built.size()); ++i) {
        const std::string a = i < shown.size() ? shown[i] : "(none)", b = i < built.size() ? built[i] : "(none)";
        if (a != b) return "line " + std::to_string(i) + "\n  shown: " + a + "\n  built: " + b;
    }
    return {};
}

// Catches: an edit the layout shows (a name, the tempo, a track added or deleted, the master chain)
// taken for one set in place, or a value set in place that differs from what a build shows (a fader,
// a mute or solo toggle). After each edit the screen must show what it shows built anew.
TEST_F(SongScreen, EditsShowWhatARebuildShows) {
    const TimelinePlugged plugged;
    open();
    struct Edit {
        const char* name;
        std::function<void(SongProject&, int pass)> apply;
    };
    // Each pass sets other values than the one before, so every edit changes something.
    const std::vector<Edit> edits = {
        {"mute", [](SongProject& p, int) { p.toggleTrackMute(ids::audioTrack); }},
        {"solo", [](SongProject& p, int) { p.toggleTrackSolo(ids::midiTrack); }},
        {"track volume", [](SongProject& p, int pass) { p.setTrackVolume(ids::audioTrack, 0.5 - 0.1 * pass); }},
        {"master volume", [](SongProject& p, int pass) { p.setMasterVolume(0.6 + 0.1 * pass); }},
        {"pan", [](SongProject& p, int pass) { p.setTrackPan(ids::midiTrack, pass ? -0.3 : 0.3); }},
        {"clip moved", [](SongProject& p, int pass) { p.moveClip(ids::clip, 6.0 + pass); }},
        {"clip muted", [](SongProject& p, int) { p.toggleClipMute(ids::clip); }},
        {"rename", [](SongProject& p, int pass) { p.renameTrack(ids::emptyTrack, pass ? "Bass" : "Bass & Co"); }},
        {"tempo", [](SongProject& p, int pass) { p.setTempo(96 + pass); }},
        {"master plug-in", [](SongProject& p, int) { p.addMasterPlugin(1635083896, 1, 2, "Delay"); }},
        {"master bypass",
         [](SongProject& p, int) { p.toggleMasterPluginBypass(p.currentState().masterPlugins().at(0).id); }},
        {"track deleted", [](SongProject& p, int) { p.deleteTrack(ids::emptyTrack); }},
        {"track restored", [](SongProject& p, int) { p.restoreTrack(ids::emptyTrack); }},
        {"track added", [](SongProject& p, int) { p.addTrack("New", 0.9); }},
    };
    for (const bool mixer : {false, true}) {
        screen->viewModel().setIsMixerMode(mixer);
        settleAndFlush();
        for (const auto& edit : edits) {
            SCOPED_TRACE(std::string(mixer ? "mixer, " : "standard layout, ") + edit.name);
            const auto before = commitCount(*project);
            const double masterVolume = project->masterVolume();
            edit.apply(*project, mixer);
            ASSERT_TRUE(commitCount(*project) > before || project->masterVolume() != masterVolume) << "an edit";
            settleAndFlush();
            const auto shown = shownWidgets(*screen);
            // The truth: the same screen built again from the song and its view model.
            const int rebuilds = screen->rebuildCount();
            emit screen->viewModel().changed();
            settleAndFlush();
            ASSERT_GT(screen->rebuildCount(), rebuilds);
            EXPECT_EQ(firstDifference(shown, shownWidgets(*screen)), "");
        }
    }
}

// A separation that holds until released, then ends as a cancelled one does.
class HeldSeparation : public VocalSeparationServiceProtocol {
public:
    void separateVocals(const std::filesystem::path&, const std::filesystem::path&, const std::filesystem::path&,
                        const ProgressHandler&, const CancelCheck& isCancelled) override {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return released_; });
        if (isCancelled && isCancelled()) throw IsolationCancelled();
        throw Error("released without a cancel");
    }
    void release() {
        const std::lock_guard lock(m_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
};

class ReadyModel : public ModelDownloadServiceProtocol {
public:
    std::filesystem::path ensureModel(const ProgressHandler& progress) override {
        progress(1.0);
        return "/models/separation.model";
    }
};

// Catches: no progress in the toolbar while vocals are isolated, a progress that does not follow
// the job, or a cancel button that leaves the job (and its progress) running.
TEST_F(SongScreen, VocalIsolationProgressAndCancel) {
    TempDir folder;
    d.storage.root = folder.path();
    auto separation = std::make_shared<HeldSeparation>();
    auto services = d.services();
    services.makeVocalSeparation = [separation] { return separation; };
    services.makeModelDownload = [] { return std::make_shared<ReadyModel>(); };
    project = std::shared_ptr<SongProject>(SongProject::initNewSong("Demo", kUser, 120.0, services).release());
    seed(*project, {DAWEvent::trackAdded{ids::audioTrack, project->id(), "Vocals", 0, 0.8, Date{1}, TrackColor::cyan},
                    DAWEvent::takeAdded{ids::audioTake, ids::audioTrack, "Take 1", 0.0},
                    DAWEvent::takeSelected{ids::audioTrack, ids::audioTake},
                    DAWEvent::clipAdded{ids::clip, ids::audioTake, 0.0, 1.0},
                    DAWEvent::fragmentAdded{ids::fragment, ids::clip, "frag.wav", 0.0, 1.0}});
    std::filesystem::create_directories(project->audioFolder());
    writeSndfile(project->audioFolder() / "frag.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1,
                 sine(48000, 1, 48000, 440.0));
    recording = std::make_unique<FakeRecording>(*project);
    open();
    EXPECT_FALSE(find<QLabel>("isolationProgress"));

    auto future = project->isolateVocals(ids::clip);
    // The model is ready: the separation starts at 30 %.
    ASSERT_TRUE(QTest::qWaitFor([&] { return project->vocalIsolationProgress() >= 0.29; }, 10000));
    settle();
    auto* label = find<QLabel>("isolationProgress");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), "Isolating vocals 30%");
    auto* bar = find<QProgressBar>("isolationProgressBar");
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->value(), 300);
    qv::test::screenshot(*screen, "song-isolation-progress");

    auto* cancel = find<QToolButton>("cancelIsolationButton");
    ASSERT_TRUE(cancel);
    cancel->click();
    EXPECT_FALSE(project->hasVocalIsolationTask()) << "the button cancels the job";
    separation->release();
    waitFor(future);
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(project->isIsolatingVocals());
    EXPECT_FALSE(find<QLabel>("isolationProgress")) << "the progress leaves the toolbar when the job ends";
    EXPECT_EQ(project->currentState().tracks.size(), 1u) << "nothing committed after the cancel";
}

// Catches: an export menu without the mix or a track, a track name taken as a mnemonic, a menu
// still enabled while an export runs, or an export that asks nothing before it runs.
TEST_F(SongScreen, ExportMenu) {
    const auto owned = std::make_shared<FakeExporter>();
    auto& exporter = *owned;
    auto panel = std::make_shared<FakeSavePanel>();
    panel->answer = "/tmp/qv-song-export-test.wav";
    auto services = d.services();
    services.exporter = owned;
    project = std::shared_ptr<SongProject>(fixtureSong(d).release());
    project = std::shared_ptr<SongProject>(
        SongProject::initLoadedSong(project->id(), kUser, std::nullopt, Date{0}, project->dag().commits(),
                                    project->dag().branches(), {}, "main", {}, services)
            .release());
    project->renameTrack(ids::audioTrack, "Lead & Harmony");
    recording = std::make_unique<FakeRecording>(*project);
    savePanel = panel;
    open();

    auto* button = find<QToolButton>("exportButton");
    ASSERT_TRUE(button && button->isEnabled());
    QMenu* menu = button->menu();
    ASSERT_TRUE(menu);
    QStringList texts;
    QMenu* trackMenu = nullptr;
    for (auto* action : menu->actions()) {
        if (action->isSeparator()) continue;
        texts << action->text();
        if (action->menu()) trackMenu = action->menu();
    }
    EXPECT_EQ(texts, (QStringList{"Export Mix", "Export Track"}));
    ASSERT_TRUE(trackMenu);
    QStringList tracks;
    for (auto* action : trackMenu->actions())
        tracks << action->text();
    EXPECT_EQ(tracks, (QStringList{"Lead && Harmony", "Keys", "Empty"}));

    // Open it as the user does and look at it.
    bool shown = false;
    QTimer::singleShot(200, [&] {
        if (auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            shown = true;
            qv::test::screenshot(*screen->window(), "song-export-menu-window");
            qv::test::screenshot(*popup, "song-export-menu");
            popup->close();
        }
    });
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
    EXPECT_TRUE(shown);

    trackMenu->actions().at(0)->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return exporter.tracks == 1 && !screen->viewModel().isExporting(); }, 5000));
    ASSERT_EQ(panel->suggested.size(), 1u);
    EXPECT_EQ(panel->suggested[0], "Demo - Lead & Harmony.wav");

    screen->viewModel().setIsExporting(true);
    settle();
    button = find<QToolButton>("exportButton");
    EXPECT_EQ(button->text(), "Exporting\u2026");
    for (auto* action : button->menu()->actions())
        if (!action->isSeparator()) {
            EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
        }
    qv::test::screenshot(*screen, "song-exporting");
}

// Catches: the split layout shown without a second branch, or not shown with one.
TEST_F(SongScreen, SplitLayout) {
    open();
    ASSERT_TRUE(project->createBranch("idea"));
    screen->viewModel().toggleSplitMode();
    settle();
    ASSERT_TRUE(find<QSplitter>("splitLayout"));
    EXPECT_EQ(find<QLabel>("leftBranchHeader")->text(), "main");
    qv::test::screenshot(*screen, "song-split");
}

// Catches: an overlay that swallows the click meant to cancel the count-in, or that stays after it.
TEST_F(SongScreen, CountInOverlayLetsTheRecordButtonCancel) {
    // The count-in holds on its first beat: on a loaded machine a real one may end before the click.
    beatClock = std::make_shared<VirtualBeatClock>();
    open();
    project->armTrack(ids::audioTrack);
    settle();
    auto* record = find<TransportButton>("recordButton");
    ASSERT_TRUE(record->isEnabled());
    QTest::mouseClick(record, Qt::LeftButton);
    settle();
    auto* overlay = find<CountInOverlay>("countInOverlay");
    ASSERT_TRUE(overlay);
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_EQ(overlay->beat(), 4);
    EXPECT_TRUE(screen->viewModel().isCountInClockRunning());
    qv::test::screenshot(*screen, "song-count-in");
    // A click where the record button sits goes through the overlay.
    record = find<TransportButton>("recordButton");
    const QPoint at = record->mapTo(screen.get(), record->rect().center());
    QWidget* hit = screen->childAt(at);
    EXPECT_EQ(hit, record);
    QTest::mouseClick(record, Qt::LeftButton);
    settle();
    EXPECT_EQ(recording->cancels, 1);
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_FALSE(screen->viewModel().isCountInClockRunning());
}

// Catches: a read-only shared song offering record, rename, add-track, delete, a live fader, the MIDI
// input or an editable tempo.
TEST_F(SongScreen, ReadOnlySharedSong) {
    SharedSongInfo info;
    info.songID = Uuid::random();
    info.songName = "Demo";
    info.ownerName = "Ann <b>Owner</b>";
    info.accessLevel = AccessLevel::read;
    open(info);
    EXPECT_FALSE(find<TransportButton>("recordButton"));
    EXPECT_FALSE(find<MIDISourcePickerButton>("midiSourcePicker"));
    auto* clock = find<ClockView>("clock");
    ASSERT_TRUE(clock);
    QTest::mouseClick(clock->tempoLabel(), Qt::LeftButton);
    EXPECT_FALSE(clock->isEditingTempo()) << "the tempo of a read-only song is not edited";
    EXPECT_FALSE(find<QToolButton>("addTrackButton"));
    EXPECT_FALSE(find<QWidget>("dangerZone"));
    EXPECT_FALSE(find<QPushButton>("newBranchButton"));
    EXPECT_FALSE(find<QToolButton>("shareButton"));
    EXPECT_FALSE(find<QToolButton>("renameSongButton")->isVisible());
    EXPECT_EQ(find<QLabel>("accessBadge")->text(), "Read Only");
    EXPECT_EQ(find<ElidedLabel>("sharedByLine")->text(), "Shared by Ann <b>Owner</b>");
    qv::test::screenshot(*screen, "song-read-only-shared");
    find<QToolButton>("mixerToggle")->click();
    settle();
    for (auto* fader : screen->findChildren<VolumeFader*>())
        EXPECT_TRUE(fader->isDisabledLook()) << "the master strip too";
    for (auto* mute : screen->findChildren<QToolButton*>("muteButton"))
        EXPECT_FALSE(mute->isEnabled());
    qv::test::screenshot(*screen, "song-read-only-shared-mixer");
}

// Catches: the sheets not opening on their triggers, opening again for a growing set, or "Switch
// Song" not leaving the song.
TEST_F(SongScreen, MissingPluginsAndUpdateRequiredSheets) {
    open();
    const Uuid effect = Uuid::random(), instrument = Uuid::random();
    seed(*project, {DAWEvent::pluginAdded{effect, ids::audioTrack, 0x61756678, 1, 2, 0, "Old Reverb"},
                    DAWEvent::pluginAdded{instrument, ids::midiTrack, 0x61756d75, 3, 4, -1, "Vintage Synth"}});
    d.plugins.unavailable = {effect, instrument};
    project->checkPluginAvailability();
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->openSheet("missingPluginsSheet") != nullptr; }, 20000));
    auto* missing = screen->openSheet("missingPluginsSheet");
    ASSERT_TRUE(missing);
    QTest::qWait(50);
    qv::test::screenshot(*missing, "sheet-missing-plugins");
    missing->findChild<QPushButton*>("missingPluginsOK")->click();
    settle();
    EXPECT_FALSE(screen->viewModel().showingUnavailablePlugins());

    project->setHasUnknownEvents(true);
    settle();
    auto* update = screen->openSheet("updateRequiredSheet");
    ASSERT_TRUE(update);
    QTest::qWait(50);
    qv::test::screenshot(*update, "sheet-update-required");
    QTest::keyClick(update, Qt::Key_Return);
    settle();
    EXPECT_TRUE(screen->openSheet("updateRequiredSheet")) << "Return does not press OK";
    QTest::keyClick(update, Qt::Key_Escape, Qt::ControlModifier);
    settle();
    EXPECT_EQ(library.cleared, 1);
    EXPECT_FALSE(screen->viewModel().showingUpdateRequired());
    EXPECT_FALSE(find<TransportButton>("recordButton")) << "read-only from now on";
}

// Catches: toolbar sheets that never open or whose closing leaves their flag set, and an export
// error alert whose dismissal keeps the error (so a later failure would not show).
TEST_F(SongScreen, HistorySheetAndExportErrorAlert) {
    open();
    find<QToolButton>("historyButton")->click();
    settle();
    auto* history = screen->openSheet("historySheet");
    ASSERT_TRUE(history);
    ASSERT_TRUE(history->findChild<DAGViewer*>());
    EXPECT_EQ(history->findChild<DAGViewer*>()->layout().nodes.size(), 2u);
    history->findChild<QPushButton*>("dagViewerDone")->click();
    settle();
    EXPECT_FALSE(screen->viewModel().showingDAGViewer());

    screen->viewModel().setExportError("No audio to export");
    settle();
    auto* alert = qobject_cast<QMessageBox*>(screen->openSheet("exportErrorAlert"));
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), "No audio to export");
    EXPECT_EQ(alert->textFormat(), Qt::PlainText);
    alert->button(QMessageBox::Ok)->click();
    settle();
    EXPECT_FALSE(screen->viewModel().exportError());
    screen->viewModel().setExportError("second");
    settle();
    EXPECT_TRUE(screen->openSheet("exportErrorAlert")) << "a later failure shows again";
}

// Catches: a song deleted on a name that is not typed exactly, or not deleted when it is, also when
// an accent arrives decomposed.
TEST_F(SongScreen, DeleteSheetWithDecomposedInput) {
    project = std::shared_ptr<SongProject>(fixtureSong(d).release());
    recording = std::make_unique<FakeRecording>(*project);
    project->renameSong("Caf\u00e9");
    open();
    find<QPushButton>("deleteSongButton")->click();
    settle();
    auto* sheet = qobject_cast<DeleteSongSheet*>(screen->openSheet("deleteSongSheet"));
    ASSERT_TRUE(sheet);
    QTest::keyClicks(sheet->field(), "caf");
    EXPECT_FALSE(sheet->deleteButton()->isEnabled());
    EXPECT_TRUE(sheet->mismatch()->isVisibleTo(sheet));
    qv::test::screenshot(*sheet, "sheet-delete-mismatch");
    sheet->field()->clear();
    // Typed as a keyboard sends it: the letter, then the combining accent.
    QTest::keyClicks(sheet->field(), "Cafe");
    QKeyEvent accent(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(QChar(0x0301)));
    QApplication::sendEvent(sheet->field(), &accent);
    ASSERT_EQ(sheet->field()->text(), QString::fromUtf8("Cafe\u0301"));
    EXPECT_TRUE(sheet->deleteButton()->isEnabled());
    sheet->deleteButton()->click();
    settle();
    EXPECT_EQ(deletes, 1);
    EXPECT_FALSE(screen->openSheet("deleteSongSheet"));
    EXPECT_EQ(screen->viewModel().deleteConfirmationName(), "");
}

// Catches: the space bar firing while the user types a name with a space in it.
TEST_F(SongScreen, SpaceNeverFiresWhileTypingInAField) {
    open();
    screen->viewModel().setShowingCreateBranch(true);
    settle();
    auto* field = find<QLineEdit>("branchNameField");
    ASSERT_TRUE(field);
    screen->activateWindow();
    // Shortcuts answer only in the active window; activation is asynchronous on X.
    ASSERT_TRUE(QTest::qWaitForWindowActive(screen.get()));
    field->setFocus();
    QTest::keyClicks(field, "a b");
    settle();
    EXPECT_EQ(field->text(), "a b");
    EXPECT_FALSE(project->pendingPlaybackStartRequest());
    find<QPushButton>("cancelBranchButton")->setFocus();
    QTest::keyClick(screen.get(), Qt::Key_Space);
    settle();
    EXPECT_TRUE(project->pendingPlaybackStartRequest()) << "outside a field, space plays";
}

// Catches: Space bound to the song screen's children only, so a focused toolbar button outside it
// (the Sign In button) takes the key and opens its sheet while playback goes on; and the spectrum
// window's play/pause never installed by the screen's loading step.
TEST_F(SongScreen, SpacePlaysAndPausesWithTheFocusAnywhereInTheWindow) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* signIn = new QPushButton(QStringLiteral("Sign In"), &window);
    layout->addWidget(signIn);
    int signInClicks = 0;
    QObject::connect(signIn, &QPushButton::clicked, [&] { ++signInClicks; });
    open();
    layout->addWidget(screen.get());
    window.resize(900, 800);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    signIn->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), signIn);

    QTest::keyClick(signIn, Qt::Key_Space);
    settle();
    EXPECT_TRUE(project->pendingPlaybackStartRequest()) << "the first press plays";
    project->setIsPlaying(true); // the engine has started
    QTest::keyClick(signIn, Qt::Key_Space);
    settle();
    EXPECT_FALSE(project->isPlaying()) << "the second press pauses";
    EXPECT_EQ(signInClicks, 0) << "the focused button never sees the key";

    // The spectrum window's toggle acts on this song; after the song has gone it does nothing.
    project->stopPlayback();
    ASSERT_FALSE(project->isPlaying());
    SpectrumDataProvider::shared().togglePlayback();
    EXPECT_TRUE(project->isPlaying());
    layout->removeWidget(screen.get());
    screen->setParent(nullptr);
    screen.reset();
    recording.reset();
    std::weak_ptr<SongProject> weak = project;
    project.reset();
    ASSERT_TRUE(weak.expired());
    SpectrumDataProvider::shared().togglePlayback();
}

// A song of one long audio clip, `seconds` long, with its file.
std::shared_ptr<SongProject> longSong(Doubles& d, const SongProjectServices& services, double seconds) {
    auto song = std::shared_ptr<SongProject>(SongProject::initNewSong("Long", kUser, 120.0, services).release());
    seed(*song, {DAWEvent::trackAdded{ids::audioTrack, song->id(), "Vocals", 0, 0.8, Date{1}, TrackColor::cyan},
                 DAWEvent::takeAdded{ids::audioTake, ids::audioTrack, "Take 1", 0.0},
                 DAWEvent::takeSelected{ids::audioTrack, ids::audioTake},
                 DAWEvent::clipAdded{ids::clip, ids::audioTake, 0.0, seconds},
                 DAWEvent::fragmentAdded{ids::fragment, ids::clip, "long.wav", 0.0, seconds}});
    std::filesystem::create_directories(song->audioFolder());
    const int rate = 48000;
    writeSndfile(song->audioFolder() / "long.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, 2,
                 sine(rate, 2, static_cast<std::int64_t>(seconds * rate), 220.0));
    (void)d;
    return song;
}

// Catches: an export rendered on the GUI thread (the window frozen, "Exporting…" never painted,
// every progress report arriving after the file is written) and a screen blanked while it runs.
TEST_F(SongScreen, ExportRunsInTheBackgroundAndShowsItsProgress) {
    TempDir folder;
    d.storage.root = folder.path();
    auto services = d.services();
    services.exporter = std::make_shared<AudioExportService>();
    // Three minutes: a build without the sanitizers exported one minute in a quarter second, too
    // short to see a frozen window by.
    project = longSong(d, services, 180.0);
    recording = std::make_unique<FakeRecording>(*project);
    auto panel = std::make_shared<FakeSavePanel>();
    const auto destination = folder.path() / "mix.wav";
    panel->answer = destination;
    savePanel = panel;
    open();

    int ticks = 0, ticksWhileExporting = 0;
    std::vector<int> shown; // the bar's values seen while the export runs
    QTimer clock;
    QObject::connect(&clock, &QTimer::timeout, [&] {
        ++ticks;
        if (!screen->viewModel().isExporting()) return;
        ++ticksWhileExporting;
        if (auto* bar = find<QProgressBar>("exportProgressBar"); bar && bar->isVisible()) shown.push_back(bar->value());
    });
    clock.start(10);
    screen->viewModel().beginMixExport();
    ASSERT_TRUE(screen->viewModel().isExporting());
    settle();
    EXPECT_EQ(find<QToolButton>("exportButton")->text(), "Exporting\u2026");
    EXPECT_TRUE(find<QWidget>("transport") && find<QWidget>("transport")->isVisible()) << "the screen stays";
    qv::test::screenshot(*screen, "song-exporting-live");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->viewModel().isExporting(); }, 120000));
    settle();
    EXPECT_FALSE(screen->viewModel().exportError()) << screen->viewModel().exportError().value_or("");
    ASSERT_TRUE(std::filesystem::exists(destination));
    // A frozen loop fires a timer once after the freeze, however long it lasted.
    EXPECT_GE(ticksWhileExporting, 3) << ticks << " ticks";
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](int v) { return v > 0 && v < 1000; }))
        << "a progress between 0 and 1 was on screen before the end";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(find<QProgressBar>("exportProgressBar")) << "the bar goes with the export";
}

// Reports the steps given (in thousandths), each once the test lets it, and the end likewise;
// writes nothing.
class SteppedExporter : public AudioExporting {
public:
    std::vector<std::int64_t> steps;
    QSemaphore gate;

    void exportTrack(const std::vector<ExportFragment>&, const std::filesystem::path&, const std::filesystem::path&,
                     double, const std::optional<std::vector<ExportPluginConfig>>&,
                     const ExportProgressHandler&) override {
        ADD_FAILURE() << "only mix exports here";
    }
    void exportMix(const std::vector<ExportMixTrack>&, const std::filesystem::path&, const std::filesystem::path&,
                   bool, const std::vector<ExportPluginConfig>&, double, const ExportProgressHandler& progress) override {
        for (const std::int64_t step : steps) {
            if (!gate.tryAcquire(1, 20000)) return void(ADD_FAILURE() << "the next report was never let go");
            progress({step, 1000, 0});
        }
        if (!gate.tryAcquire(1, 20000)) ADD_FAILURE() << "the end was never let go";
    }
};

// The columns of the bar's middle row that differ from the empty bar's: its drawn length.
int drawnLength(const QImage& bar, const QImage& empty) {
    const int y = bar.height() / 2;
    int length = 0;
    for (int x = 0; x < bar.width(); ++x)
        if (qAbs(qGray(bar.pixel(x, y)) - qGray(empty.pixel(x, y))) > 24) ++length;
    return length;
}

// Catches: the export bar given each report but redrawn only when its value has moved by a style's
// chunk (9 % of a 100 px bar), so the screen shows it in jumps.
TEST_F(SongScreen, TheExportBarIsDrawnAtEachReport) {
    TempDir folder;
    const auto owned = std::make_shared<SteppedExporter>();
    auto& exporter = *owned;
    for (int i = 1; i <= 12; ++i)
        exporter.steps.push_back(30 * i); // 3 px a step
    exporter.steps.push_back(1000);
    auto services = d.services();
    services.exporter = owned;
    project = longSong(d, services, 2.0);
    recording = std::make_unique<FakeRecording>(*project);
    auto panel = std::make_shared<FakeSavePanel>();
    panel->answer = folder.path() / "mix.wav";
    savePanel = panel;
    open();
    screen->viewModel().beginMixExport();
    settleAndFlush();
    auto* bar = find<QProgressBar>("exportProgressBar");
    ASSERT_TRUE(bar && bar->isVisible());
    const QImage empty = screenCapture(*bar);
    int full = 0;
    std::vector<std::pair<double, int>> seen; // fraction reported, length on screen
    for (const std::int64_t step : exporter.steps) {
        const double f = static_cast<double>(step) / 1000;
        exporter.gate.release();
        ASSERT_TRUE(QTest::qWaitFor([&] { return screen->viewModel().exportProgress() == f; }, 20000));
        const QImage shot = screenCapture(*bar);
        seen.emplace_back(f, drawnLength(shot, empty));
        if (step == 1000) {
            full = seen.back().second;
            saveCapture(shot, "export-bar-full");
        } else if (seen.size() == 5) {
            saveCapture(shot, "export-bar-15-percent");
        }
    }
    ASSERT_GT(full, 80) << "the full bar is drawn across";
    for (const auto& [f, length] : seen)
        EXPECT_NEAR(length, f * full, 2.0) << "at " << f;
    exporter.gate.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->viewModel().isExporting(); }, 20000));
}

// Writes a file as the user drops it, so each failure comes with its reason.
struct BadDrop {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path& dir)> make;
    const char* reason;
};

// Catches: a dropped file that cannot be imported changing nothing on screen (only the log told),
// a commit or a file left in audio/ for it, or a reason that names the wrong fault.
TEST_F(SongScreen, AFailedImportSaysWhyAndChangesNothing) {
    const TimelinePlugged plugged;
    TempDir folder, sources;
    d.storage.root = folder.path();
    open();
    std::filesystem::create_directories(project->audioFolder());
    const auto audioBefore = std::distance(std::filesystem::directory_iterator(project->audioFolder()), {});
    const std::vector<BadDrop> drops{
        {"text renamed .wav",
         [](const auto& dir) {
             std::ofstream(dir / "notes.wav") << "These are my lyrics, not audio.\n";
             return dir / "notes.wav";
         },
         "it is not an audio file this program can read"},
        {"empty file",
         [](const auto& dir) {
             std::ofstream(dir / "empty.wav");
             return dir / "empty.wav";
         },
         "the file is empty"},
        {"folder",
         [](const auto& dir) {
             std::filesystem::create_directories(dir / "takes.wav");
             return dir / "takes.wav";
         },
         "it is a folder, not an audio file"},
        {"dangling symlink",
         [](const auto& dir) {
             std::filesystem::create_symlink(dir / "gone.wav", dir / "link.wav");
             return dir / "link.wav";
         },
         "the file cannot be read"},
        {"unreadable file",
         [](const auto& dir) {
             writeSndfile(dir / "locked.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, sine(48000, 1, 4800, 440.0));
             std::filesystem::permissions(dir / "locked.wav", std::filesystem::perms::none);
             return dir / "locked.wav";
         },
         "the file cannot be read"},
    };
    auto* section = qobject_cast<TimelineSection*>(screen->timeline());
    ASSERT_TRUE(section);
    auto* canvas = section->canvas();
    const QPointF lane(40, timeline::rowPitch(timeline::trackHeight(1.0)) / 2);
    for (const auto& drop : drops) {
        SCOPED_TRACE(drop.name);
        const auto file = drop.make(sources.path());
        // With rights that read any file (root) there is no such file to drop.
        if (std::string(drop.name) == "unreadable file" && ::access(file.c_str(), R_OK) == 0) continue;
        screen->viewModel().setImportError(std::nullopt);
        const auto commits = commitCount(*project);
        LogCapture log;
        canvas->dropFiles({file}, lane);
        const bool ended = QTest::qWaitFor([&] { return !project->audioImport(); }, 20000);
        settle();
        const auto logged = log.text();
        ASSERT_TRUE(ended) << logged;
        EXPECT_EQ(commitCount(*project), commits);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(project->audioFolder()), {}), audioBefore);
        auto* bar = find<QWidget>("songSaveError");
        ASSERT_TRUE(bar && bar->isVisible());
        auto* text = find<QLabel>("songSaveErrorText");
        EXPECT_EQ(text->textFormat(), Qt::PlainText);
        const std::string shown = text->text().toStdString();
        EXPECT_NE(shown.find(file.filename().string()), std::string::npos) << shown;
        EXPECT_NE(shown.find(drop.reason), std::string::npos) << shown;
    }
    qv::test::screenshot(*screen, "song-import-failed");
    find<QToolButton>("songSaveErrorClose")->click();
    settle();
    EXPECT_FALSE(find<QWidget>("songSaveError")->isVisible());
}

// Catches: an import that runs with nothing on the song screen, a bar that does not follow the
// conversion, or one that stays once the clip is in.
TEST_F(SongScreen, ABackgroundImportShowsItsProgress) {
    const TimelinePlugged plugged;
    TempDir folder, sources;
    d.storage.root = folder.path();
    QSemaphore gate;
    std::atomic<bool> held{false};
    auto services = d.services();
    services.convertImport = [&](const std::filesystem::path& source, const std::filesystem::path& target,
                                 const ConversionProgress& progress) {
        return convertAudioFile(source, target, {AudioContainer::wav, SampleFormat::pcm16}, [&](double f) {
            progress(f);
            if (f > 0.0 && f < 1.0 && !held.exchange(true)) gate.tryAcquire(1, 10000);
        });
    };
    project = std::shared_ptr<SongProject>(SongProject::initNewSong("Demo", kUser, 120.0, services).release());
    seed(*project, {DAWEvent::trackAdded{ids::audioTrack, project->id(), "Vocals", 0, 0.8, Date{1}, TrackColor::cyan}});
    recording = std::make_unique<FakeRecording>(*project);
    open();
    const auto file = sources.path() / "long take.wav";
    writeSndfile(file, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, sine(44100, 1, 3 * 44100, 220.0));
    auto* section = qobject_cast<TimelineSection*>(screen->timeline());
    ASSERT_TRUE(section);
    section->canvas()->dropFiles({file}, QPointF(40, timeline::rowPitch(timeline::trackHeight(1.0)) / 2));

    ASSERT_TRUE(QTest::qWaitFor([&] { return held && screen->viewModel().importProgress() &&
                                             screen->viewModel().importProgress()->progress > 0.0; }, 10000));
    settleAndFlush();
    const auto running = screen->viewModel().importProgress();
    EXPECT_LT(running->progress, 1.0);
    EXPECT_EQ(running->text, "Importing \u201clong take.wav\u201d\u2026");
    auto* label = find<QLabel>("importProgressText");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text().toStdString(), running->text);
    auto* bar = find<QProgressBar>("importProgressBar");
    ASSERT_TRUE(bar);
    EXPECT_GT(bar->value(), 0);
    EXPECT_LT(bar->value(), 1000);
    qv::test::screenshot(*screen, "song-import-progress");
    qv::test::saveCapture(qv::test::screenCapture(*screen), "song-import-progress-on-screen");

    gate.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !project->audioImport(); }, 20000));
    settleAndFlush();
    EXPECT_FALSE(find<QProgressBar>("importProgressBar")) << "the bar goes with the import";
    ASSERT_EQ(project->clipsForTrack(ids::audioTrack).size(), 1u);
    EXPECT_DOUBLE_EQ(project->clipsForTrack(ids::audioTrack)[0].duration, 3.0);
}

// Catches: a transport that plays to the null device without a word on screen, or a notice that
// stays once a device is open.
TEST_F(SongScreen, NoAudioDeviceIsShownQuietly) {
    bool silent = true;
    SongDetailView::setSilentOutputCheck([&] { return silent; });
    open();
    auto* notice = find<QLabel>("silentOutputNotice");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text(), "No audio output device: playback is silent");
    qv::test::screenshot(*screen, "song-silent-output");
    silent = false;
    project->setIsPlaying(true); // any change that redraws the transport
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(find<QLabel>("silentOutputNotice"));
    SongDetailView::setSilentOutputCheck({});
}

// Catches: "Exit & Return to HEAD" with its "&" taken as a mnemonic, Return in the New Branch
// field doing nothing, and Rename leaving the old name unselected, so typing appends to it.
TEST_F(SongScreen, SmallFlowsOfTheBranchBarAndTheName) {
    open();
    const auto& dag = project->dag();
    project->checkoutCommit(dag.commits().at(dag.currentBranch()->headCommitID).parentIDs.front());
    settleAndFlush();
    auto* exit = find<QPushButton>("exitToHead");
    ASSERT_TRUE(exit);
    EXPECT_TRUE(QKeySequence::mnemonic(exit->text()).isEmpty()) << exit->text().toStdString();
    exit->click();
    settleAndFlush();

    screen->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(screen.get()));
    find<QPushButton>("newBranchButton")->click();
    settleAndFlush();
    auto* field = find<QLineEdit>("branchNameField");
    ASSERT_TRUE(field);
    field->setFocus();
    QTest::keyClicks(field, "idea");
    QTest::keyClick(field, Qt::Key_Return);
    settleAndFlush();
    EXPECT_EQ(project->currentBranchName(), "idea") << "Return creates the branch";
    EXPECT_FALSE(find<QLineEdit>("branchNameField"));

    find<QToolButton>("renameSongButton")->click();
    settleAndFlush();
    auto* name = find<QLineEdit>("songNameField");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->selectedText(), "Demo");
    QTest::keyClicks(name, "Anthem");
    QTest::keyClick(name, Qt::Key_Return);
    settleAndFlush();
    EXPECT_EQ(project->displayName(), "Anthem");
}

// Catches: a mixer S button wired to mute, the Restore button offered on a read-only song, the
// Export menu disabled on a song whose tracks are all deleted, and Return in the delete sheet's
// name field deleting the song (its Delete button made the default).
TEST_F(SongScreen, TestsTheReviewFoundMissing) {
    open();
    find<QToolButton>("mixerToggle")->click();
    settleAndFlush();
    auto* strip = screen->findChildren<QWidget*>("channelStrip").at(0);
    strip->findChild<QToolButton*>("soloButton")->click();
    settleAndFlush();
    const auto& vocals = project->currentState().tracks.at(ids::audioTrack);
    EXPECT_TRUE(vocals.isSolo);
    EXPECT_FALSE(vocals.isMuted);
    find<QToolButton>("mixerToggle")->click();
    settleAndFlush();

    for (const auto& [id, track] : project->currentState().activeTracks())
        project->deleteTrack(id);
    settleAndFlush();
    ASSERT_TRUE(project->currentState().activeTracks().empty());
    EXPECT_TRUE(find<QToolButton>("exportButton")->isEnabled()) << "deleted tracks count as tracks";

    find<QPushButton>("deleteSongButton")->click();
    settleAndFlush();
    auto* sheet = qobject_cast<DeleteSongSheet*>(screen->openSheet("deleteSongSheet"));
    ASSERT_TRUE(sheet);
    EXPECT_FALSE(sheet->deleteButton()->isDefault());
    EXPECT_FALSE(sheet->deleteButton()->autoDefault());
    sheet->field()->setFocus();
    QTest::keyClicks(sheet->field(), "Demo");
    ASSERT_TRUE(sheet->deleteButton()->isEnabled());
    QTest::keyClick(sheet->field(), Qt::Key_Return);
    settleAndFlush();
    EXPECT_EQ(deletes, 0) << "Return in the name field never deletes";
    sheet->findChild<QPushButton*>("deleteSongCancel")->click();
    settleAndFlush();

    SharedSongInfo info;
    info.songID = Uuid::random();
    info.songName = "Demo";
    info.ownerName = "Ann";
    info.accessLevel = AccessLevel::read;
    open(info);
    find<QToolButton>("deletedTracksHeader")->click();
    settleAndFlush();
    EXPECT_TRUE(find<QLabel>("deletedTrackTime")) << "the list is open";
    EXPECT_FALSE(find<QPushButton>("restoreTrackButton")) << "no Restore on a read-only song";
}

// The song project with a recorder and a microphone that only note what they are asked, and each
// track's input channel from a lookup the test controls.
struct RecordingSongDoubles : Doubles {
    FakeRecorder recorder;
    FakeMicrophone microphone;
    std::map<Uuid, std::int64_t> channels;
    SongProjectServices services() {
        auto s = Doubles::services();
        s.recorder = &recorder;
        s.microphone = &microphone;
        s.inputChannel = [this](const Uuid& track) { return channels.contains(track) ? channels[track] : 0; };
        return s;
    }
};

// The screen with no recording control of its own, as the shell builds it.
std::unique_ptr<SongDetailView> plainScreen(const std::shared_ptr<SongProject>& project, FakeSync& sync,
                                            SongLibraryAccess& library, std::shared_ptr<BeatClock> clock) {
    SongDetailServices services;
    services.sync = &sync;
    services.beatClock = std::move(clock);
    auto screen = std::make_unique<SongDetailView>(project, [](const auto&) {}, [](const auto&) {},
                                                   [](const auto&) {}, std::nullopt, &library, nullptr, services);
    screen->resize(900, 760);
    screen->show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !screen->viewModel().isLoading(); }, 20000)) << "the song screen loaded";
    drainEvents();
    return screen;
}

// Catches: the record button left on the "not available" stand-in or an adapter that skips the
// project, a count-in whose last beat does not start the capture, a stop that never reaches the
// recorder, and the track's chosen input channel not reaching the recorder.
TEST(SongScreenRecording, TheRecordButtonRecordsThroughTheProject) {
    RecordingSongDoubles d;
    FakeSync sync;
    Library library;
    auto clock = std::make_shared<VirtualBeatClock>();
    auto project = std::shared_ptr<SongProject>(fixtureSong(d).release());
    d.channels[ids::audioTrack] = 3;
    auto screen = plainScreen(project, sync, library, clock);
    project->armTrack(ids::audioTrack);
    drainEvents();
    auto record = [&] { return screen->findChild<TransportButton*>("recordButton"); };
    ASSERT_TRUE(record() && record()->isEnabled());

    QTest::mouseClick(record(), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(d.recorder.prepares, 1);
    EXPECT_TRUE(project->isCountingIn());
    ASSERT_EQ(d.recorder.inputs.size(), 1u);
    EXPECT_EQ(d.recorder.inputs[0].channel, 3);
    EXPECT_EQ(d.recorder.starts, 0) << "not before the count-in ends";

    clock->advanceTo(4 * 60.0 / project->tempo());
    drainEvents();
    EXPECT_EQ(d.recorder.starts, 1);
    EXPECT_TRUE(project->isRecording());
    qv::test::screenshot(*screen, "song-recording-through-project");

    QTest::mouseClick(record(), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(d.recorder.stops, 1);
    EXPECT_FALSE(project->isRecording());
    EXPECT_FALSE(screen->findChild<QLabel*>("recordingError"));
    screen.reset();
}

// Catches: the project's recording error not shown because the adapter drops its change signal.
TEST(SongScreenRecording, TheProjectsRecordingErrorIsShown) {
    RecordingSongDoubles d;
    d.recorder.throwOnPrepare = true;
    FakeSync sync;
    Library library;
    auto project = std::shared_ptr<SongProject>(fixtureSong(d).release());
    auto screen = plainScreen(project, sync, library, std::make_shared<VirtualBeatClock>());
    project->armTrack(ids::audioTrack);
    drainEvents();
    QTest::mouseClick(screen->findChild<TransportButton*>("recordButton"), Qt::LeftButton);
    drainEvents();
    EXPECT_FALSE(project->isCountingIn());
    ASSERT_TRUE(project->recordingError());
    auto* error = screen->findChild<QLabel*>("recordingError");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), QStringLiteral("Recording error: ") + QString::fromStdString(*project->recordingError()));
    EXPECT_NE(error->text(), "Recording error: Recording is not available in this version.");
    screen.reset();
}

} // namespace
} // namespace qv::test
