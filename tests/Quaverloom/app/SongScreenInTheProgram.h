#pragma once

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

using namespace std::chrono_literals;

inline constexpr std::uint32_t kKeyboard = midiSourceID(20, 0);

class SilentDelegate : public AppDelegate {
public:
    void applicationDidFinishLaunching() override {}
};

// The widget the user sees at the centre of `w`: it, or one of its children, answers a click there.
inline bool shownAtItsCentre(QWidget* w) {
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
    // Arms the track with its button in the timeline, as a user does.
    void arm(const Uuid& track) {
        QTest::mouseClick(header(track)->armButton(), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return song->isTrackArmed(track); }));
        settle();
    }
    void pressRecord() {
        QTest::mouseClick(shown<TransportButton>("recordButton"), Qt::LeftButton);
        settle();
    }
    // Opens the popover of the MIDI input button on screen, as a user does: the keyboard's row in
    // it, none when it is not listed.
    QPushButton* openKeyboardRow() {
        auto* picker = shown<MIDISourcePickerButton>();
        if (!picker) return nullptr;
        QTest::mouseClick(picker, Qt::LeftButton);
        if (!waitFor([&] { return picker->popover() && picker->popover()->isVisible(); })) return nullptr;
        QPushButton* row = nullptr;
        for (auto* b : picker->popover()->findChildren<QPushButton*>())
            for (auto* l : b->findChildren<QLabel*>())
                if (l->text() == "Keystation") row = b;
        return row;
    }
    // Chooses the keyboard in that popover, as a user does.
    void chooseKeyboard() {
        QPushButton* row = openKeyboardRow();
        ASSERT_TRUE(row);
        // Nothing of the popover's rows is read after the click: choosing rebuilds them, deleting
        // this one and its labels.
        QTest::mouseClick(row, Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return midi->isListening(); }));
        QTest::keyClick(shown<MIDISourcePickerButton>()->popover(), Qt::Key_Escape);
        settle();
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

} // namespace qv::test
