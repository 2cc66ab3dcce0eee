// The program ended in the middle of a take, as a user, the system or another program ends it, then
// started again: both runs are the program itself in a process of its own, recording from a JACK
// server this test starts.

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <limits>
#include <memory>
#include <ostream>
#include <string_view>
#include <vector>

#include "../audio/JackServer.h"
#include "../audio/JackAnswers.h"
#include "TakeChildEnvironment.h"
#include "PrivateDisplay.h" // the child's Ctrl+Q must reach its own window, no other program's
#include "SessionManagerStandIn.h"
#include "TempDir.h"
#include "audio/engine/AudioDevice.h"
#include "audio/engine/AudioOutput.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// How the program is ended: done by the program itself as the user does it ("ctrl-q", "close"), or
// from outside once it is ready: a signal, its main window destroyed by another X client, or the
// desktop session's logout through its session manager. `child` is the child's road argument.
struct Road {
    enum class Session {
        none,
        logout,      // "save yourself" for a shutdown, then "die"
        killedAfter, // "save yourself", then the process killed (the X server gone, the session's
                     // processes ended) without "die": only what the save kept is left
    };
    const char* name;
    const char* child = "outside"; // "again": the program sends itself SIGINT once more as the take stops
    int signal = 0;
    bool destroyWindow = false;
    Session session = Session::none;
    bool sheet = false; // a sheet that refuses a close (only its presenter closes it) is open
    bool quits() const { return session != Session::killedAfter; }
    QStringList arguments(const char* state) const {
        QStringList list{state, child};
        if (sheet) list << "sheet";
        return list;
    }
};
const Road ctrlQ{"CtrlQ", "ctrl-q"}, closed{"Close", "close"}, term{"SIGTERM", "outside", SIGTERM},
    interrupt{"SIGINT", "outside", SIGINT}, hangUp{"SIGHUP", "outside", SIGHUP},
    interruptTwice{"SIGINTTwice", "again", SIGINT}, destroyed{"WindowDestroyed", "outside", 0, true},
    logout{"SessionLogout", "outside", 0, false, Road::Session::logout},
    killedAfterSave{"SessionSaveThenKilled", "outside", 0, false, Road::Session::killedAfter},
    termOverSheet{"SIGTERMWithASheetOpen", "outside", SIGTERM, false, Road::Session::none, true};

// The child program on `home`'s data folder and settings, as a user's own start of it.
class Program {
public:
    Program(const fs::path& home, const QStringList& arguments, bool checkLeaks = true,
            const std::string& sessionManager = {}) {
        QProcessEnvironment env = takeChildEnvironment(home, checkLeaks);
        env.remove("SESSION_MANAGER");
        if (!sessionManager.empty()) env.insert("SESSION_MANAGER", QString::fromStdString(sessionManager));
        process_.setProcessEnvironment(env);
        process_.start(QStringLiteral(QV_TAKE_CHILD), arguments);
        guard_.start();
    }
    ~Program() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        process_.waitForFinished();
    }

    // The first line written from now on that matches `pattern`; none when the program ends first.
    QRegularExpressionMatch waitForLine(const QRegularExpression& pattern) {
        for (;;) {
            while (process_.canReadLine()) {
                const QString line = QString::fromUtf8(process_.readLine());
                out_ += line;
                if (auto match = pattern.match(line); match.hasMatch()) return match;
            }
            if (!process_.waitForReadyRead(left())) return {};
        }
    }

    static constexpr int hung = std::numeric_limits<int>::min();
    // Waits for the end: the exit status, minus the signal's number when a signal ended the program,
    // or `hung`.
    int finish() {
        if (!process_.waitForFinished(left())) {
            process_.kill();
            process_.waitForFinished();
            return hung;
        }
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -process_.exitCode();
    }

    pid_t pid() const { return static_cast<pid_t>(process_.processId()); }
    const QString& out() {
        out_ += QString::fromUtf8(process_.readAllStandardOutput());
        return out_;
    }
    std::string output() {
        return "\n--- standard output:\n" + out().toStdString() + "\n--- standard error:\n" +
               QString::fromUtf8(process_.readAllStandardError()).right(6000).toStdString();
    }

private:
    // A sanitized start of the whole program can take long on a loaded machine; this only ends a hang.
    int left() const { return std::max<int>(1, 240000 - static_cast<int>(guard_.elapsed())); }

    QProcess process_;
    QElapsedTimer guard_;
    QString out_;
};

// Takes `road` once the child has said it is ready; `session` is the one it registered with.
void endFromOutside(Program& program, const Road& road, SessionManagerStandIn* session) {
    const auto ready = program.waitForLine(QRegularExpression("^ready (\\d+)$"));
    ASSERT_TRUE(ready.hasMatch()) << "the program was never ready" << program.output();
    if (road.signal) {
        ASSERT_EQ(::kill(program.pid(), road.signal), 0);
    }
    if (road.destroyWindow) {
        ASSERT_EQ(
            QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("windowclose"), ready.captured(1)}),
            0);
    }
    if (road.session == Road::Session::none) return;
    ASSERT_TRUE(session->saveForLogout(std::chrono::minutes(2)))
        << "the program did not save" << program.output();
    if (road.session == Road::Session::logout)
        session->die();
    else
        ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
}

// A session manager for the roads through one; none for the others.
std::unique_ptr<SessionManagerStandIn> sessionFor(const Road& road) {
    if (road.session == Road::Session::none) return nullptr;
    auto session = std::make_unique<SessionManagerStandIn>();
    if (session->address().empty()) ADD_FAILURE() << "the session manager could not listen";
    return session;
}

// The program ended through its quit, by the road taken, not by its own guard against a hang.
void expectQuit(Program& program) {
    EXPECT_EQ(program.finish(), 0) << program.output();
    EXPECT_TRUE(program.out().contains("ended 0")) << program.output();
    EXPECT_FALSE(program.out().contains("stuck at"))
        << "the road did not end the program" << program.output();
}

std::vector<fs::path> captureFilesIn(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename().string().starts_with("temp_")) found.push_back(entry.path());
    return found;
}

class QuitWhileRecording : public ::testing::TestWithParam<const Road*> {};

// Faults caught: the program ending with a take under way abandons it (its temporary file left or
// deleted, nothing committed), or saves it only into the song in memory, so the next start has
// neither the take, its files nor its commit; a signal (a shutdown, a logout, Ctrl+C, kill) ending
// the process at once, with no save, or a second one cutting the save off; the main window
// destroyed by another program leaving the program running and recording with no window; a
// session's save that leaves the take recording, lost when the session then kills the program; a
// window refusing its close stopping the quit; an end that skips the window's frame.
TEST_P(QuitWhileRecording, TheNextStartHasTheTakeItsFilesAndItsCommit) {
    const Road& road = *GetParam();
    JackServer jack(256);
    ASSERT_TRUE(answers(jack)) << "jackd could not be started";
    TempDir home;
    fs::create_directories(home.path() / "lv2");

    // A JACK client opened in the program (one probe of the server is enough, with or without a
    // take) leaves 240 bytes behind in a library LeakSanitizer cannot name, so it cannot be
    // suppressed: the run that records goes without the leak check, the next start keeps it.
    QString songID, takeID;
    {
        const auto session = sessionFor(road);
        Program recorded(home.path(), road.arguments("record"), false, session ? session->address() : "");
        const auto take = recorded.waitForLine(QRegularExpression("^take (\\S+) (\\S+)$"));
        ASSERT_TRUE(take.hasMatch()) << "no take was recorded" << recorded.output();
        songID = take.captured(1);
        takeID = take.captured(2);
        if (road.signal || road.destroyWindow || road.session != Road::Session::none) {
            ASSERT_NO_FATAL_FAILURE(endFromOutside(recorded, road, session.get()));
        }
        if (road.quits()) {
            expectQuit(recorded);
            if (road.child == std::string_view("again")) {
                EXPECT_TRUE(recorded.out().contains("signal again"))
                    << "no second signal came" << recorded.output();
            }
        } else {
            EXPECT_EQ(recorded.finish(), -SIGKILL) << recorded.output();
        }
    }
    EXPECT_EQ(captureFilesIn(home.path() / "data"), std::vector<fs::path>{}) << "a capture file was left";

    Program again(home.path(), {"report", songID, takeID});
    EXPECT_EQ(again.finish(), 0) << again.output();
    const QString out = again.out();
    if (road.quits()) {
        EXPECT_TRUE(out.contains("frame stored")) << "the window's frame was not kept" << again.output();
    }
    EXPECT_TRUE(out.contains("take listed")) << again.output();
    const auto files = QRegularExpression("fragments (\\d+) files (\\d+) frames (\\d+)").match(out);
    ASSERT_TRUE(files.hasMatch()) << again.output();
    EXPECT_GE(files.captured(1).toInt(), 1) << "the take holds no fragment";
    EXPECT_EQ(files.captured(2), files.captured(1)) << "a fragment's file is missing";
    // The recorder's clock ran a second; the server's frames are what the files hold.
    EXPECT_GT(files.captured(3).toLongLong(), 0) << "the files hold no audio";
    EXPECT_TRUE(out.contains("finish commits 1")) << again.output();
}

INSTANTIATE_TEST_SUITE_P(Roads, QuitWhileRecording,
                         ::testing::Values(&ctrlQ, &closed, &term, &interrupt, &hangUp, &interruptTwice,
                                           &destroyed, &logout, &killedAfterSave, &termOverSheet),
                         [](const auto& info) { return std::string(info.param->name); });

struct Moment {
    const char* state; // the child's "stopped" or "playing"
    const Road* road;
};
void PrintTo(const Moment& moment, std::ostream* out) {
    *out << moment.state << " " << moment.road->name;
}

class QuitFromOutside : public ::testing::TestWithParam<Moment> {};

// Faults caught: a signal, the window's destruction or a logout handled only while recording (the
// program killed by the signal, or left running with no window) or ending the program other than
// through its quit when there is no take to save, stopped or playing.
TEST_P(QuitFromOutside, EndsTheProgramWhenNothingRecords) {
    JackServer jack(256);
    ASSERT_TRUE(answers(jack)) << "jackd could not be started";
    TempDir home;
    fs::create_directories(home.path() / "lv2");
    const auto session = sessionFor(*GetParam().road);
    Program program(home.path(), GetParam().road->arguments(GetParam().state), false,
                    session ? session->address() : "");
    ASSERT_NO_FATAL_FAILURE(endFromOutside(program, *GetParam().road, session.get()));
    expectQuit(program);
}

INSTANTIATE_TEST_SUITE_P(Moments, QuitFromOutside,
                         ::testing::Values(Moment{"stopped", &term}, Moment{"stopped", &interrupt},
                                           Moment{"stopped", &hangUp}, Moment{"stopped", &destroyed},
                                           Moment{"stopped", &logout}, Moment{"playing", &term},
                                           Moment{"playing", &interrupt}, Moment{"playing", &hangUp},
                                           Moment{"playing", &destroyed}),
                         [](const auto& info) {
                             return std::string(info.param.state) + "_" + info.param.road->name;
                         });

// Fault caught: the signals still caught once the loop has ended and the takes are saved, so a quit
// that hangs after that (a thread that never joins) ignores every signal but SIGKILL.
TEST(QuitFromOutsideAfterTheSave, ASignalEndsAQuitThatHangs) {
    JackServer jack(256);
    ASSERT_TRUE(answers(jack)) << "jackd could not be started";
    TempDir home;
    fs::create_directories(home.path() / "lv2");
    Program program(home.path(), {"stopped", "ctrl-q", "hang"}, false);
    ASSERT_TRUE(program.waitForLine(QRegularExpression("^ended 0$")).hasMatch()) << program.output();
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    EXPECT_EQ(program.finish(), -SIGTERM) << program.output();
}

} // namespace
} // namespace qv::test
