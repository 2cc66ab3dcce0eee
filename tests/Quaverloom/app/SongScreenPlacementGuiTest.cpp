// The song screen as the program a user starts builds it: the application object with its real main
// window, song library, timeline, audio output and MIDI engine, on a display of its own. Only the MIDI
// sequencer is a fake one, with a keyboard the test plays.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <chrono>
#include <cstdlib>
#include <span>

#include "AppTestSupport.h"
#include "PrivateDisplay.h" // the clicks and keys below must reach our window, no other program's
#include "ScreenCapture.h"
#include "app/ContentView.h"
#include "app/MainWindow.h"
#include "app/QuaverloomApp.h"
#include "history/BottomToolbar.h"
#include "midi/FakeMidiBackend.h"
#include "midi/MIDIInputService.h"
#include "midi/editor/MIDISourcePicker.h"
#include "project/SongProject.h"
#include "song/SongControls.h"
#include "song/SongDetailView.h"
#include "storage/TrackInputSettings.h"
#include "timeline/ClockView.h"
#include "timeline/TimelineCanvas.h"
#include "timeline/TimelineSection.h"
#include "timeline/TrackHeaderView.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kKeyboard = midiSourceID(20, 0);

class SilentDelegate : public AppDelegate {
public:
    void applicationDidFinishLaunching() override {}
};

// The widget the user sees at the centre of `w`: it, or one of its children, answers a click there.
bool shownAtItsCentre(QWidget* w) {
    if (!w || !w->isVisible() || w->width() <= 0 || w->height() <= 0) return false;
    QWidget* hit = QApplication::widgetAt(w->mapToGlobal(w->rect().center()));
    return hit && (hit == w || w->isAncestorOf(hit));
}

class SongScreenInTheProgram : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qv-placement-XXXXXX";
        home = fs::path(mkdtemp(pattern));
        fs::create_directories(home / "lv2");
        setenv("QUAVERLOOM_DATA_DIR", (home / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("LV2_PATH", (home / "lv2").c_str(), 1); // no plug-ins to scan: the views are the subject
        setUserDefaults(&defaults);
        defaults.setBool(defaultSongSeededKey, true);
        auto backend = std::make_unique<FakeMidiBackend>();
        sequencer = backend.get();
        sequencer->sourceList = {{kKeyboard, {std::string("Keystation"), std::string("M-Audio")}}};
        midi = std::make_unique<MIDIInputService>(std::move(backend));
        MIDIInputService::setShared(midi.get());

        QuaverloomApp::Factories f;
        f.delegate = [] { return std::make_unique<SilentDelegate>(); };
        f.authRepository = [this]() -> AuthRepository& { return auth; };
        f.settingsStore = [] { return TrackInputSettingsStore::temporary(); };
        f.updater = [] { return std::make_unique<SilentUpdater>(); };
        f.startUpdater = [](Updater&) {};
        captureStdout([&] {
            app = std::make_unique<QuaverloomApp>(f);
            window = &app->mainWindow();
            window->resize(1280, 900);
            window->show();
            window->activateWindow();
        });
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    }
    void TearDown() override {
        captureStdout([&] {
            app.reset();
            drainEvents();
        });
        MIDIInputService::setShared(nullptr);
        midi.reset();
        setUserDefaults(nullptr);
        for (const char* v : {"QUAVERLOOM_DATA_DIR", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "LV2_PATH"})
            unsetenv(v);
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    ContentView& content() { return *window->mainContent()->contentView(); }

    // A new song from the library's add button, with an audio track and a MIDI track, open on screen.
    SongDetailView& openSongWithTwoTracks() {
        captureStdout([&] {
            content().findChild<QToolButton*>("addSongButton")->click();
            drainEvents();
        });
        song = content().viewModel().localSongProjects().at(0);
        captureStdout([&] {
            song->addTrack("Vocals", 0.8);
            song->addMIDITrack("Keys", 0, 0, 1.0);
        });
        detail = qobject_cast<SongDetailView*>(content().detailWidget());
        EXPECT_TRUE(detail);
        EXPECT_TRUE(waitFor([&] { return !detail->viewModel().isLoading() && shown<TimelineSection>(); }, 10000));
        settle();
        // Without a window manager nothing gives the window back the keyboard after the library's
        // menus and popups: the user's click on it would.
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window));
        return *detail;
    }

    // The one widget of that class (and name) on screen now; rebuilt copies waiting for deletion are
    // hidden and do not count.
    template <class W = QWidget> W* shown(const char* name = nullptr) {
        for (W* w : window->findChildren<W*>(name ? QString::fromLatin1(name) : QString()))
            if (w->isVisible()) return w;
        return nullptr;
    }
    void settle() {
        drainEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        drainEvents();
    }
    TrackHeaderView* header(const Uuid& track) {
        for (auto* h : shown<TimelineSection>()->trackHeaders())
            if (h->trackID() == track) return h;
        return nullptr;
    }
    Uuid trackNamed(const std::string& name) {
        for (const auto& [id, t] : song->currentState().tracks)
            if (t.name == name) return id;
        return {};
    }
    // One message from the keyboard, stamped now, as the sequencer's receive thread hands it over;
    // returns the stamp.
    std::chrono::steady_clock::time_point play(std::uint8_t status, std::uint8_t pitch, std::uint8_t velocity) {
        const std::uint32_t word = umpChannelVoiceWord(status, pitch, velocity);
        MidiPacketListBuilder packets;
        packets.add(0, std::span<const std::uint32_t>(&word, 1));
        const auto now = std::chrono::steady_clock::now();
        EXPECT_TRUE(sequencer->deliver(packets.list(
            kKeyboard, std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count())));
        return now;
    }
    // The track's meter, in decibels: -60 for silence, lower before any reading.
    double peakOf(const Uuid& track) {
        const auto& levels = song->trackAudioLevels();
        const auto it = levels.find(track);
        return it == levels.end() ? -200.0 : it->second.peak;
    }

    fs::path home;
    InMemoryUserDefaults defaults;
    TestAuthRepository auth;
    FakeMidiBackend* sequencer = nullptr;
    std::unique_ptr<MIDIInputService> midi;
    std::unique_ptr<QuaverloomApp> app;
    MainWindow* window = nullptr;
    std::shared_ptr<SongProject> song;
    SongDetailView* detail = nullptr;
};

// Catches: a view of the song screen that the program stops placing (the clock or the MIDI input
// button's construction removed, the compact clock left out of the mixer layout, the transport
// built but laid under another widget), in either layout.
TEST_F(SongScreenInTheProgram, EveryViewOfTheSongScreenIsOnScreenInBothLayouts) {
    openSongWithTwoTracks();
    const char* standard[] = {"songTitle", "transport", "stopButton", "playButton", "recordButton", "clock",
                              "midiSourcePicker", "armHint", "historyButton", "exportButton", "addTrackButton"};
    for (const char* name : standard)
        EXPECT_TRUE(shownAtItsCentre(shown(name))) << name << " is not on screen in the song column";
    EXPECT_TRUE(shownAtItsCentre(shown<ClockView>())) << "the clock, by its class";
    EXPECT_TRUE(shownAtItsCentre(shown<MIDISourcePickerButton>())) << "the MIDI input button, by its class";
    EXPECT_TRUE(shownAtItsCentre(shown<BottomToolbar>()));
    auto* section = shown<TimelineSection>();
    ASSERT_TRUE(section);
    EXPECT_TRUE(shownAtItsCentre(section->canvas()));
    ASSERT_EQ(section->trackHeaders().size(), 2u);
    for (auto* h : section->trackHeaders()) EXPECT_TRUE(shownAtItsCentre(h->armButton()));
    EXPECT_EQ(shown<ClockView>()->tempoLabel()->text(), "120");
    EXPECT_EQ(shown<MIDISourcePickerButton>()->findChild<QLabel*>("sourceName")->text(), "MIDI Input");
    saveCapture(screenCapture(*window), "song-screen-standard-layout");

    // The mixer layout: the compact transport with its own clock, the branch badge and the strips.
    QTest::mouseClick(shown<BottomToolbar>()->mixerButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return shown("mixerPane") != nullptr; }));
    settle();
    for (const char* name : {"compactTransport", "compactClock", "branchBadge", "timelinePane", "mixerPane",
                             "masterFader"})
        EXPECT_TRUE(shownAtItsCentre(shown(name))) << name << " is not on screen in the mixer layout";
    EXPECT_FALSE(shown("midiSourcePicker")) << "the compact row has no MIDI input button";
    EXPECT_EQ(window->findChildren<VolumeFader*>("trackFader").size() >= 2, true);
    saveCapture(screenCapture(*window), "song-screen-mixer-layout");
}

// Catches: a tempo typed into the clock that commits nothing or twice, or a clock whose edit a
// rebuild (the playhead, a state change) throws away.
TEST_F(SongScreenInTheProgram, TheClockCommitsOneTempoChange) {
    openSongWithTwoTracks();
    auto* clock = shown<ClockView>();
    ASSERT_TRUE(clock);
    const auto commits = song->dag().commits().size();
    QTest::mouseClick(clock->tempoLabel(), Qt::LeftButton);
    ASSERT_TRUE(clock->isEditingTempo());
    ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == clock->tempoField(); }));
    // A state change while the user types: the field keeps its text and focus.
    captureStdout([&] { song->toggleTrackArmed(trackNamed("Keys")); });
    settle();
    ASSERT_EQ(shown<ClockView>(), clock) << "the clock being edited is the one still shown";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(QApplication::focusWidget(), "96");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    settle();
    EXPECT_EQ(song->tempo(), 96.0);
    EXPECT_EQ(song->dag().commits().size(), commits + 1) << "one tempo change, one commit";
    EXPECT_EQ(shown<ClockView>()->tempoLabel()->text(), "96");
    EXPECT_FALSE(shown<ClockView>()->isEditingTempo());
}

// Catches: the MIDI input button bound to another input than the one recording listens to, live
// monitoring not started (an armed track silent while played), notes committed on the wrong beats,
// the clock not counting in, or the recording not heard when played back.
TEST_F(SongScreenInTheProgram, AMIDITakeIsRecordedThroughTheSourceChosenOnScreen) {
    openSongWithTwoTracks();
    const Uuid keys = trackNamed("Keys");
    captureStdout([&] {
        song->setTempo(90);
        // Backing that plays while the take records, far after it: the take itself stays the only sound.
        song->addMIDITrack("Pad", 0, 88, 1.0);
        const auto clip = song->createMIDIClip(trackNamed("Pad"), 64, 4);
        ASSERT_TRUE(clip);
        song->addMIDINote(*clip, 48, 80, 64, 2, 0);
    });
    settle();

    // With no source chosen, Record says where to choose one.
    QTest::mouseClick(header(keys)->armButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return song->isTrackArmed(keys); }));
    settle();
    QTest::mouseClick(shown<TransportButton>("recordButton"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return shown<QLabel>("recordingError") != nullptr; }, 8000));
    EXPECT_TRUE(shown<QLabel>("recordingError")->text().contains("MIDI Input button"))
        << shown<QLabel>("recordingError")->text().toStdString();

    // The source is chosen in the popover of the button beside the clock.
    auto* picker = shown<MIDISourcePickerButton>();
    QTest::mouseClick(picker, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return picker->popover() && picker->popover()->isVisible(); }));
    QPushButton* row = nullptr;
    for (auto* b : picker->popover()->findChildren<QPushButton*>())
        for (auto* l : b->findChildren<QLabel*>())
            if (l->text() == "Keystation") row = b;
    ASSERT_TRUE(row) << "the keyboard is listed";
    saveCapture(screenCapture(*picker->popover()), "midi-source-popover");
    QTest::mouseClick(row, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return midi->isListening(); }));
    QTest::keyClick(picker->popover(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(shown<MIDISourcePickerButton>()->findChild<QLabel*>("sourceName")->text(), "M-Audio - Keystation");

    // Record: the clock counts in, then the take runs.
    QTest::mouseClick(shown<TransportButton>("recordButton"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return song->isCountingIn(); }));
    bool countedIn = false;
    waitFor([&] {
        auto* clock = shown<ClockView>();
        countedIn = clock && clock->timeLabel()->text().startsWith('-');
        return countedIn || !song->isCountingIn();
    }, 8000);
    EXPECT_TRUE(countedIn) << "the clock shows the beats left while counting in";
    ASSERT_TRUE(waitFor([&] { return song->isRecording(); }, 8000));
    ASSERT_TRUE(midi->recordingStartTime());
    const auto started = *midi->recordingStartTime();
    // The backing loads, then sounds: the take's time counts from when its start was heard.
    ASSERT_TRUE(waitFor([&] { return song->isPlaying(); }, 8000));
    const auto backingSeen = std::chrono::steady_clock::now();
    saveCapture(screenCapture(*window), "song-screen-recording-midi");

    // Two notes, about a beat (2/3 s at 90) apart; the first is heard while held. What is checked
    // below is timed from the notes' own stamps, so a slow machine only moves them.
    QTest::qWait(300);
    const auto firstAt = play(0x90, 60, 100);
    EXPECT_TRUE(waitFor([&] { return peakOf(keys) > -40; }, 5000)) << "the armed track is silent while held";
    while (std::chrono::steady_clock::now() - firstAt < 400ms) QTest::qWait(1);
    const auto firstOff = play(0x80, 60, 0);
    const auto secondDue = std::max(firstAt + 667ms, firstOff + 100ms);
    while (std::chrono::steady_clock::now() < secondDue) QTest::qWait(1);
    const auto secondAt = play(0x90, 64, 90);
    QTest::qWait(300);
    play(0x80, 64, 0);
    QTest::qWait(200);
    QTest::mouseClick(shown<TransportButton>("recordButton"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !song->isRecording(); }, 8000));
    settle();

    std::vector<MIDINote> notes;
    for (const auto& [id, n] : song->currentState().midiNotes)
        if (n.pitch != 48) notes.push_back(n); // the backing's own note
    ASSERT_EQ(notes.size(), 2u);
    std::sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.startBeat < b.startBeat; });
    EXPECT_EQ(notes[0].pitch, 60);
    EXPECT_EQ(notes[1].pitch, 64);
    EXPECT_EQ(notes[1].velocity, 90);
    // On the beats played, at the song's 90 BPM (1.5 beats a second).
    const auto beats = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count() * 1.5; };
    EXPECT_NEAR(notes[1].startBeat - notes[0].startBeat, beats(firstAt, secondAt), 0.002);
    EXPECT_NEAR(notes[0].durationBeats, beats(firstAt, firstOff), 0.002);
    // Counted from when the take's start was heard: after the input started, and no later than the
    // backing's first frame (a hundredth of a second after it started playing; the null device has
    // no latency).
    EXPECT_LE(notes[0].startBeat, beats(started, firstAt) + 0.002);
    EXPECT_GE(notes[0].startBeat, beats(backingSeen, firstAt) - beats(0.0s, 0.02s));

    // Played back, the take sounds through the track's instrument.
    song->stopPlayback();
    settle();
    QTest::mouseClick(shown<TransportButton>("playButton"), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return peakOf(keys) > -40; }, 5000)) << "the recorded notes are silent";
    song->stopPlayback();
    settle();
}

// Catches: a keyboard unplugged while chosen that the button goes on showing as heard, or a Record
// that then waits on it.
TEST_F(SongScreenInTheProgram, ASourceThatDisappearsIsNoLongerShownOrHeard) {
    openSongWithTwoTracks();
    auto* picker = shown<MIDISourcePickerButton>();
    QTest::mouseClick(picker, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return picker->popover() != nullptr; }));
    for (auto* b : picker->popover()->findChildren<QPushButton*>())
        for (auto* l : b->findChildren<QLabel*>())
            if (l->text() == "Keystation") QTest::mouseClick(b, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return midi->isListening(); }));
    QTest::keyClick(picker->popover(), Qt::Key_Escape);
    sequencer->sourceList.clear();
    ASSERT_TRUE(sequencer->announce());
    ASSERT_TRUE(waitFor([&] { return !midi->isListening() && !midi->selectedSource(); }));
    settle();
    EXPECT_EQ(shown<MIDISourcePickerButton>()->findChild<QLabel*>("sourceName")->text(), "MIDI Input");
    EXPECT_EQ(shown<MIDISourcePickerButton>()->toolTip(), "Select MIDI input device");
}

} // namespace
} // namespace qv::test
