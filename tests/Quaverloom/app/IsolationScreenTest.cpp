// "Isolate vocals" from a clip's menu in the program's main window, with the isolation services the
// program uses, on a display of the test's own.

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QToolButton>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

#include "MainWindowRig.h"
#include "PrivateDisplay.h" // no other program's window lies over ours in the screenshot
#include "Screenshot.h"
#include "app/ContentView.h"
#include "project/SongProject.h"
#include "timeline/TimelineCanvas.h"

namespace qv::test {
namespace {

// A short 16-bit mono WAVE file.
void writeWave(const fs::path& path) {
    const auto le = [](std::uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
        return out;
    };
    std::string data;
    for (int i = 0; i < 44100 / 2; ++i) data += le(static_cast<std::uint32_t>((i % 100) * 300), 2);
    std::ofstream(path, std::ios::binary) << "RIFF" << le(36 + static_cast<std::uint32_t>(data.size()), 4) << "WAVEfmt "
                                          << le(16, 4) << le(1, 2) << le(1, 2) << le(44100, 4) << le(88200, 4)
                                          << le(2, 2) << le(16, 2) << "data"
                                          << le(static_cast<std::uint32_t>(data.size()), 4) << data;
}

class IsolationScreen : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        // The model folder is this test's own and empty, and this build publishes no model.
        if (const char* value = std::getenv("XDG_DATA_HOME")) savedDataHome = value;
        setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
    }
    void TearDown() override {
        MainWindowTest::TearDown();
        if (savedDataHome) setenv("XDG_DATA_HOME", savedDataHome->c_str(), 1);
        else unsetenv("XDG_DATA_HOME");
    }

    // The one widget of that class and name on screen now; rebuilt copies waiting for deletion are
    // hidden and do not count.
    template <class W> W* shown(const char* name) {
        for (W* w : window->findChildren<W*>(QString::fromLatin1(name)))
            if (w->isVisible()) return w;
        return nullptr;
    }

    std::optional<std::string> savedDataHome;
    std::shared_ptr<SongProject> song;
};

// Catches: an isolation that cannot run (no model published, a fragment refused by the rule for a
// song's audio files) telling only the log, so that the user sees a progress bar come and go and
// nothing else.
TEST_F(IsolationScreen, AnIsolationThatCannotRunSaysWhyOnTheSongScreen) {
    captureStdout([&] {
        window = std::make_unique<MainWindow>(auth, [this] {
            makeModel();
            return model.release(); // the view owns it
        });
        window->resize(1100, 760);
        window->show();
        drainEvents();
        window->mainContent()->contentView()->findChild<QToolButton*>("addSongButton")->click();
        drainEvents();
    });
    auto& songs = window->mainContent()->contentView()->viewModel().localSongProjects();
    ASSERT_EQ(songs.size(), 1u);
    song = songs[0];
    const fs::path take = root / "take.wav";
    writeWave(take);
    bool imported = false;
    captureStdout([&] {
        song->addTrack("Vocals", 0.8);
        imported = song->importAudio(take, song->currentState().tracks.begin()->first, 1.0);
    });
    ASSERT_TRUE(imported);
    ASSERT_EQ(song->currentState().fragments.size(), 1u);
    const auto& fragment = song->currentState().fragments.begin()->second;
    const Uuid clip = fragment.clipID;
    const fs::path fragmentFile = song->audioFolder() / fragment.audioFileURL;
    TimelineCanvas* canvas = nullptr;
    ASSERT_TRUE(waitFor([&] {
        canvas = window->findChild<TimelineCanvas*>();
        return canvas && canvas->isVisible() && !canvas->clipRect(clip).isEmpty();
    }, 10000));
    const auto commits = song->dag().commits().size();

    const struct {
        const char* name;
        std::function<void()> prepare;
        std::string reason; // what the screen and the log give after the program's own words
    } cases[] = {
        {"no model is published", [] {}, "Model download failed: No separation model is published for this build"},
        {"the fragment links out of the song",
         [&] {
             fs::copy_file(fragmentFile, root / "elsewhere.wav");
             fs::remove(fragmentFile);
             fs::create_symlink(root / "elsewhere.wav", fragmentFile);
         },
         "Audio load failed: The path " + fs::canonical(root).string() + "/elsewhere.wav lies outside "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const auto menu = canvas->contextMenuAt(canvas->clipRect(clip).center());
        ASSERT_TRUE(menu);
        QAction* isolate = nullptr;
        for (auto* action : menu->actions())
            if (action->text() == "Isolate vocals") isolate = action;
        ASSERT_TRUE(isolate && isolate->isEnabled());
        QLabel* text = nullptr;
        const std::string log = captureStdout([&] {
            isolate->trigger();
            waitFor([&] {
                text = shown<QLabel>("songSaveErrorText");
                return text && !song->isIsolatingVocals();
            }, 20000);
        });
        ASSERT_TRUE(text) << "nothing on screen says why\n" << log;
        EXPECT_EQ(text->text().toStdString().rfind("Could not isolate vocals: " + c.reason, 0), 0u)
            << text->text().toStdString();
        EXPECT_NE(log.find("[SongProject] ERROR: isolateVocals: Failed \u2014 " + c.reason), std::string::npos) << log;
        EXPECT_EQ(song->dag().commits().size(), commits);
        if (&c == &cases[0]) screenshot(*window, "isolation-cannot-run");

        // Dismissed, the message leaves the screen.
        captureStdout([&] {
            shown<QToolButton>("songSaveErrorClose")->click();
            drainEvents();
        });
        EXPECT_FALSE(shown<QLabel>("songSaveErrorText"));
    }
}

} // namespace
} // namespace qv::test
