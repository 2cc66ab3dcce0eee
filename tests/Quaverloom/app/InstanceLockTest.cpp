/*
 * Checks the one-instance lock by starting the instance child program as processes of its own and
 * watching their output, exit codes and the data root. `child` gives each process the test's data
 * root, a fresh home with its own config and data folders, and a screenshot path; TearDown kills
 * any child still running and deletes those homes. One test has a second start refused while this
 * process holds the lock, and compares `snapshot` of the songs before and after. The others quit
 * during the first plug-in scan, and take over the lock of a killed holder.
 */
#include <QProcess>

#include <map>

#include "AppTestSupport.h"
#include "app/InstanceLock.h"

namespace qv::test {
namespace {

// Every file and folder below `root`, with each file's bytes and modification time.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string key = fs::relative(entry.path(), root).string();
        // The lock file is left out, so only the songs' own files and folders are compared.
        if (key == instanceLockFileName) continue;
        if (!entry.is_regular_file()) {
            entries[key] = "(folder)";
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        // The modification time goes into the value, so a rewrite with the very same bytes still
        // makes the two snapshots differ.
        entries[key] = std::to_string(entry.last_write_time().time_since_epoch().count()) + ":" + bytes.str();
    }
    return entries;
}

class InstanceLockTest : public LibraryTest {
protected:
    // The child program with the test's data root and a home of its own, so its settings are fresh.
    QProcess* child(const QStringList& arguments, const std::map<QString, QString>& extra = {}) {
        auto* process = new QProcess();
        // The fixture owns the process; the returned pointer stays valid until TearDown clears
        // `children_`.
        children_.emplace_back(process);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QUAVERLOOM_DATA_DIR", QString::fromStdString(root.string()));
        // The home sits beside the root, e.g. root `/tmp/r` gives `/tmp/r-home`; every call yields
        // the same path, so `homes_` may hold it more than once.
        const fs::path home = root.parent_path() / (root.filename().string() + "-home");
        fs::create_directories(home);
        homes_.push_back(home);
        env.insert("HOME", QString::fromStdString(home.string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((home / ".config").string()));
        env.insert("XDG_DATA_HOME", QString::fromStdString((home / ".local/share").string()));
        env.insert("QV_SCREENSHOT",
                   QString::fromStdString((fs::path(QV_TEST_BINARY_DIR) / "screenshots" / "already-running.png").string()));
        for (const auto& [name, value] : extra)
            env.insert(name, value);
        process->setProcessEnvironment(env);
        // Kept apart so that stdout holds only the child's own lines ("held", "box: …", "main
        // window") to match on.
        process->setProcessChannelMode(QProcess::SeparateChannels);
        process->start(QStringLiteral(QV_INSTANCE_CHILD), arguments);
        EXPECT_TRUE(process->waitForStarted());
        return process;
    }
    void TearDown() override {
        for (auto& process : children_) {
            // The "hold" child loops forever, so it has to be killed here or the test would leave
            // it running.
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished();
            }
        }
        children_.clear();
        // With the error code, a home already removed (as the scan test does) does not throw.
        std::error_code ec;
        for (const auto& home : homes_)
            fs::remove_all(home, ec);
        LibraryTest::TearDown();
    }

private:
    std::vector<std::unique_ptr<QProcess>> children_;
    std::vector<fs::path> homes_;
};

TEST_F(InstanceLockTest, ASecondStartOnTheSameSongsSaysSoAndLeavesThemAlone) {
    fs::create_directories(fs::path(QV_TEST_BINARY_DIR) / "screenshots");
    const InstanceLock first(root);
    ASSERT_EQ(first.outcome(), InstanceLock::Outcome::acquired);
    storeSong(deviceProfile(), "Mine", 1000);
    auto& vm = makeModel();
    vm.loadProjects();
    ASSERT_EQ(vm.localSongProjects().size(), 1u);
    const auto before = snapshot(root);

    QProcess* second = child({"start"});
    // A sanitized start of the whole program can take long on a loaded machine.
    ASSERT_TRUE(second->waitForFinished(120000));
    const QString out = QString::fromUtf8(second->readAllStandardOutput());
    const QString err = QString::fromUtf8(second->readAllStandardError());
    EXPECT_EQ(second->exitCode(), 1) << out.toStdString() << err.toStdString();
    EXPECT_TRUE(out.startsWith("box: plain " + alreadyRunningMessage(root))) << out.toStdString();
    // The child prints this only after three seconds of a start that went on, so its absence means
    // the program stopped before that point.
    EXPECT_FALSE(out.contains("main window"));
    EXPECT_TRUE(err.contains(alreadyRunningMessage(root))) << err.toStdString();
    EXPECT_EQ(snapshot(root), before) << "the second start touched no song";

    // The first instance still holds the data root and works on its songs.
    EXPECT_EQ(InstanceLock(root).outcome(), InstanceLock::Outcome::heldByAnother);
    // The first instance can still save under its lock; the save's log is swallowed.
    captureStdout([&] { vm.saveSong(vm.localSongProjects()[0]); });
}

// A first start's plug-in scan, held before a plug-in, while the user quits at once: the program must
// stop and join it before main returns, or it reads on while the crypto library is taken down.
TEST_F(InstanceLockTest, AQuitDuringTheFirstPluginScanEndsTheScanBeforeTheProgramEnds) {
    for (int run = 0; run < 2; ++run) {
        // The plug-in folder gives the scan plug-ins to reach, so it can be held before one of
        // them.
        QProcess* program = child({"quit-while-scanning"}, {{"LV2_PATH", "/usr/lib/lv2"}});
        ASSERT_TRUE(program->waitForFinished(120000));
        const QString out = QString::fromUtf8(program->readAllStandardOutput());
        const QString err = QString::fromUtf8(program->readAllStandardError());
        EXPECT_EQ(program->exitStatus(), QProcess::NormalExit) << err.toStdString();
        EXPECT_EQ(program->exitCode(), 0) << err.toStdString();
        EXPECT_TRUE(out.contains("scan thread ended")) << out.toStdString();
        // The home is deleted so that the second run's scan is again a first one, with fresh
        // settings.
        fs::remove_all(root.parent_path() / (root.filename().string() + "-home"));
    }
}

TEST_F(InstanceLockTest, TheLockOfAKilledProgramIsTakenOver) {
    QProcess* holder = child({"hold"});
    ASSERT_TRUE(holder->waitForReadyRead(30000));
    ASSERT_EQ(holder->readLine().trimmed(), "held");
    EXPECT_EQ(InstanceLock(root).outcome(), InstanceLock::Outcome::heldByAnother);
    holder->kill();
    ASSERT_TRUE(holder->waitForFinished());
    // Takeover is checked against a lock file that is still there, not against one that is
    // missing.
    ASSERT_TRUE(fs::exists(root / instanceLockFileName)) << "a killed program leaves its lock behind";
    const InstanceLock next(root);
    EXPECT_EQ(next.outcome(), InstanceLock::Outcome::acquired);
    // The file's first line is the holder's process id, here this test process.
    std::ifstream lockFile(root / instanceLockFileName);
    std::string pid;
    std::getline(lockFile, pid);
    EXPECT_EQ(pid, std::to_string(getpid()));
}

} // namespace
} // namespace qv::test
