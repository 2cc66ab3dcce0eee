// Quitting with the keyboard as a user does: the program started anew in a process of its own with an
// empty home, on the test's own display without a window manager, and Ctrl+Q sent once through the X
// server (XTest) to whichever of its windows has the keyboard.

#include "../plugins/X11Probe.h"
#include "PrivateDisplay.h"
#include "TempDir.h"
#include "X11TopLevels.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

constexpr auto startGuard = 120s; // a sanitized first start on a loaded machine
constexpr auto quitGuard = 60s;

class QuitKeysTest : public ::testing::Test {
protected:
    // The program, with `arguments` for the test child's extra window, waited for until its first
    // window is mapped.
    void start(const QStringList& arguments = {}, const QString& lv2Path = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const auto folder = [this](const char* name) {
            return QString::fromStdString((home_ / name).string());
        };
        env.insert("HOME", QString::fromStdString(home_.path().string()));
        env.insert("XDG_CONFIG_HOME", folder(".config"));
        env.insert("XDG_DATA_HOME", folder(".local/share"));
        env.insert("XDG_CACHE_HOME", folder(".cache"));
        env.remove("QUAVERLOOM_DATA_DIR");
        if (!lv2Path.isEmpty()) env.insert("LV2_PATH", lv2Path);
        program_.setProcessEnvironment(env);
        program_.setProcessChannelMode(QProcess::SeparateChannels);
        program_.start(QStringLiteral(QV_QUIT_CHILD), arguments);
        ASSERT_TRUE(program_.waitForStarted());
        const auto first = windows_.waitForFirst(static_cast<pid_t>(program_.processId()), startGuard);
        ASSERT_TRUE(first) << "no window was mapped" << output() << stacks();
        first_ = *first;
    }

    // The first line of the program's standard output that holds `text`, once it is written.
    std::string waitForLine(const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + startGuard;
        for (;;) {
            while (program_.canReadLine()) {
                const std::string line = program_.readLine().toStdString();
                out_ += line;
                if (line.find(text) != std::string::npos) return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !program_.waitForReadyRead(static_cast<int>(left.count()))) {
                ADD_FAILURE() << "the program never wrote \"" << text << "\"" << output();
                return {};
            }
        }
    }

    static void pressCtrlQ() {
        ASSERT_EQ(
            QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+q")}),
            0);
    }

    void expectEnds() {
        ASSERT_TRUE(program_.waitForFinished(static_cast<int>(std::chrono::milliseconds(quitGuard).count())))
            << "still running " << quitGuard.count() << " s after Ctrl+Q" << output();
        EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit) << output();
        EXPECT_EQ(program_.exitCode(), 0) << output();
    }

    // Where the program's threads are, for a start that showed nothing: hung, or only starved.
    std::string stacks() {
        QProcess gdb;
        gdb.start(QStringLiteral("gdb"), {QStringLiteral("-p"), QString::number(program_.processId()),
                                          QStringLiteral("-batch"), QStringLiteral("-ex"),
                                          QStringLiteral("thread apply all bt")});
        if (!gdb.waitForFinished(static_cast<int>(std::chrono::milliseconds(startGuard).count())))
            return "\n--- gdb gave no stacks";
        return "\n--- the program's threads:\n" + gdb.readAllStandardOutput().right(16000).toStdString();
    }

    std::string output() {
        out_ += program_.readAllStandardOutput().toStdString();
        return "\n--- standard output:\n" + out_ + "\n--- standard error:\n" +
               program_.readAllStandardError().right(4000).toStdString();
    }

    void TearDown() override {
        if (program_.state() == QProcess::NotRunning) return;
        program_.kill();
        program_.waitForFinished();
    }

    TempDir home_;
    X11TopLevels windows_; // before the program starts, so none of its windows is missed
    QProcess program_;
    std::uintptr_t first_ = 0;
    std::string out_;
};

// When Ctrl+Q comes: a time after the first window shows (the user's timing), or once the welcome
// song, which a first start opens by itself, is ready to play. Where the pointer is: outside the
// window, where the keys reach it only once it has taken the keyboard, but for a key pressed as the
// window maps (nothing could take the keyboard before it), which goes to the window under the pointer.
struct Moment {
    const char* name;
    std::chrono::milliseconds afterShown;
    bool onceSongReady = false;
    bool pointerOutside = true;
};
void PrintTo(const Moment& moment, std::ostream* out) {
    *out << moment.name;
}

class QuitAtFirstStart : public QuitKeysTest, public ::testing::WithParamInterface<Moment> {};

// Faults caught: the song screen's first GL view joining the main window once it is on screen, which
// makes Qt replace the window (the one shown is unmapped and another mapped) and leaves the keyboard on
// the root window, so Ctrl+Q goes nowhere; a main window that never takes the keyboard where no window
// manager gives it, or takes it only once the program's busy start lets it hear of the map (the
// welcome song's preparation held the main thread for a second): with the pointer outside the
// window, the keys go nowhere until then.
TEST_P(QuitAtFirstStart, CtrlQEndsTheProgramAndTheFirstWindowShownIsTheOneKept) {
    windows_.parkPointer();
    ASSERT_NO_FATAL_FAILURE(start());
    if (GetParam().pointerOutside)
        ASSERT_FALSE(windows_.pointerOver(first_)) << "the window lies under the pointer, which gives it the keys";
    else
        windows_.pointAt(first_);
    if (GetParam().onceSongReady)
        waitForLine("Eager playback preparation complete");
    else
        std::this_thread::sleep_for(GetParam().afterShown);
    windows_.update();
    EXPECT_EQ(windows_.mapped(), std::vector{first_});
    EXPECT_TRUE(windows_.unmapped().empty()) << "the first window was unmapped before Ctrl+Q";
    pressCtrlQ();
    expectEnds();
    windows_.update();
    EXPECT_EQ(windows_.mapped(), std::vector{first_}) << "another window was mapped";
}

INSTANTIATE_TEST_SUITE_P(Moments, QuitAtFirstStart,
                         ::testing::Values(Moment{"AtOnce", 0ms, false, false}, Moment{"After200ms", 200ms},
                                           Moment{"After500ms", 500ms}, Moment{"After1s", 1000ms},
                                           Moment{"After1500ms", 1500ms}, Moment{"OnceTheSongIsReady", 0ms, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Fault caught: the main window taking the keyboard only once the program's loop hears of the map: a
// start still busy then (the welcome song's preparation held it for a second) lets the keys pressed
// meanwhile, with the pointer outside the window, go nowhere. The program holds itself, as such a
// start would, from its window's show until the test lets it go.
TEST_F(QuitKeysTest, CtrlQPressedWhileTheStartIsBusyPastTheMapEndsTheProgram) {
    windows_.parkPointer();
    ASSERT_NO_FATAL_FAILURE(start({QStringLiteral("held-at-show")}));
    waitForLine("quit-child: held");
    ASSERT_FALSE(windows_.pointerOver(first_)) << "the window lies under the pointer, which gives it the keys";
    ASSERT_TRUE(windows_.waitForKeyboard(first_, 10s)) << "the held program's window has not the keyboard";
    pressCtrlQ();
    program_.write("\n");
    program_.closeWriteChannel();
    expectEnds();
}

// Fault caught: Quit's shortcut bound to the main window alone, so the window with the keyboard ignores it.
TEST_F(QuitKeysTest, CtrlQInTheSpectrumAnalyzerEndsTheProgram) {
    ASSERT_NO_FATAL_FAILURE(start({QStringLiteral("spectrum")}));
    waitForLine("quit-child: spectrum");
    pressCtrlQ();
    expectEnds();
}

class QuitFromPluginEditor : public QuitKeysTest {
protected:
    // The X window the interface's parent holds the interface in, once the editor has the keyboard.
    std::uintptr_t openEditor() {
        start({QStringLiteral("plugin-editor")}, QStringLiteral(QV_TEST_LV2_DIR));
        std::istringstream line(waitForLine("quit-child: editor"));
        std::string word, editor, hostWord;
        std::uintptr_t host = 0;
        line >> word >> word >> editor >> hostWord >> host;
        return host;
    }
};

// Fault caught: Quit's shortcut bound to the main window alone.
TEST_F(QuitFromPluginEditor, CtrlQInTheEditorWindowEndsTheProgram) {
    ASSERT_NE(openEditor(), 0u);
    pressCtrlQ();
    expectEnds();
}

// Fault caught: the keys going to the plug-in's own interface once it holds the keyboard, as an
// interface that reads keys itself does (the test's connection plays it): another X client, which
// takes Ctrl+Q before the program sees it.
TEST_F(QuitFromPluginEditor, CtrlQEndsTheProgramWhileThePluginsOwnInterfaceHasTheKeyboard) {
    const std::uintptr_t host = openEditor();
    ASSERT_NE(host, 0u);
    const std::uintptr_t interface = x11LastChild(host);
    ASSERT_NE(interface, 0u) << "the interface made no window";
    windows_.takeKeyboard(interface);
    pressCtrlQ();
    expectEnds();
}

} // namespace
} // namespace qv::test
