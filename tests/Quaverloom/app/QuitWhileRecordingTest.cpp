// The program quit in the middle of a take, as a user quits it, then started again: both runs are
// the program itself in a process of its own, recording from a JACK server this test starts.

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include "../audio/JackServer.h"
#include "PrivateDisplay.h" // the child's Ctrl+Q must reach its own window, no other program's
#include "TempDir.h"
#include "audio/engine/AudioDevice.h"
#include "audio/engine/AudioOutput.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Waits until a stream opens on the server; it takes a moment to come up.
bool answers(const JackServer& server) {
    if (!server.started()) return false;
    QElapsedTimer wait;
    wait.start();
    while (wait.elapsed() < 20000) {
        auto device = std::make_unique<RtAudioDevice>("jack", true);
        RtAudioDevice* rt = device.get();
        AudioOutput output(std::move(device), DeviceConfig{48000, 256, 2, 0});
        if (output.ensureOpen().empty() && rt->backend() == "jack") return true;
        QThread::msleep(100);
    }
    return false;
}

struct ProgramRun {
    int exitCode = -1;
    QString out, err;
};

// The child program on `home`'s data folder and settings, as a user's own start of it.
ProgramRun runProgram(const fs::path& home, const QStringList& arguments, bool checkLeaks = true) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!checkLeaks) env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
    env.insert("QUAVERLOOM_DATA_DIR", QString::fromStdString((home / "data").string()));
    env.insert("HOME", QString::fromStdString(home.string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((home / ".config").string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((home / ".local/share").string()));
    env.insert("XDG_CACHE_HOME", QString::fromStdString((home / ".cache").string()));
    env.insert("LV2_PATH", QString::fromStdString((home / "lv2").string())); // no plug-ins to scan
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(QV_TAKE_CHILD), arguments);
    ProgramRun run;
    // A sanitized start of the whole program can take long on a loaded machine; this only ends a hang.
    if (!process.waitForFinished(240000)) {
        process.kill();
        process.waitForFinished();
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Faults caught: the program ending with a take under way abandons it (its temporary file deleted,
// nothing committed), or saves it only into the song in memory, so the next start has neither the
// take, its files nor its commit; the window's close ending the program the same way.
TEST(QuitWhileRecording, TheNextStartHasTheTakeItsFilesAndItsCommit) {
    JackServer jack(256);
    ASSERT_TRUE(answers(jack)) << "jackd could not be started";
    for (const char* road : {"ctrl-q", "close"}) {
        SCOPED_TRACE(road);
        TempDir home;
        fs::create_directories(home.path() / "lv2");

        // A JACK client opened in the program (one probe of the server is enough, with or without a
        // take) leaves 240 bytes behind in a library LeakSanitizer cannot name, so it cannot be
        // suppressed: the run that records goes without the leak check, the next start keeps it.
        const ProgramRun recorded = runProgram(home.path(), {"record", road}, false);
        const auto take = QRegularExpression("^take (\\S+) (\\S+)$", QRegularExpression::MultilineOption)
                              .match(recorded.out);
        ASSERT_TRUE(take.hasMatch()) << "no take was recorded\n"
                                     << recorded.out.toStdString() << recorded.err.toStdString();
        EXPECT_TRUE(recorded.out.contains("ended 0"))
            << recorded.out.toStdString() << recorded.err.toStdString();
        EXPECT_EQ(recorded.exitCode, 0) << recorded.err.toStdString();

        const ProgramRun again = runProgram(home.path(), {"report", take.captured(1), take.captured(2)});
        EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
        EXPECT_TRUE(again.out.contains("take listed")) << again.out.toStdString() << again.err.toStdString();
        const auto files = QRegularExpression("fragments (\\d+) files (\\d+) frames (\\d+)").match(again.out);
        ASSERT_TRUE(files.hasMatch()) << again.out.toStdString();
        EXPECT_GE(files.captured(1).toInt(), 1) << "the take holds no fragment";
        EXPECT_EQ(files.captured(2), files.captured(1)) << "a fragment's file is missing";
        // The recorder's clock ran a second; the server's frames are what the files hold.
        EXPECT_GT(files.captured(3).toLongLong(), 0) << "the files hold no audio";
        EXPECT_TRUE(again.out.contains("finish commits 1")) << again.out.toStdString();
    }
}

} // namespace
} // namespace qv::test
