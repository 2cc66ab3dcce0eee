#include <chrono>
#include <csignal>
#include <random>
#include <sys/wait.h>

#include "StorageFixtures.h"

namespace qv::test {
namespace {

using CrashSafety = StorageTest;

struct HistoryShape {
    std::set<std::string> commits, snapshots;
    std::map<std::string, std::string> branches, tags;
    std::string currentBranch;
    bool operator==(const HistoryShape&) const = default;
};

HistoryShape shapeOf(const VersionControlData& data, const std::string& currentBranch) {
    HistoryShape shape;
    for (const auto& [id, c] : data.commits)
        shape.commits.insert(id.hash);
    for (const auto& [id, s] : data.snapshots)
        shape.snapshots.insert(id.hash);
    for (const auto& [name, b] : data.branches)
        shape.branches[name] = b.headCommitID.hash;
    for (const auto& [name, t] : data.tags)
        shape.tags[name] = t.commitID.hash;
    shape.currentBranch = currentBranch;
    return shape;
}

TEST_F(CrashSafety, ASaveKilledAtAnyMomentLeavesTheOldOrTheNewSongWhole) {
    const UserProfile user{"user-1"};
    auto before = SongFixture::basic();
    auto after = before;
    after.name = "Renamed";
    after.currentBranch = "idea";
    for (int n = 4; n < 250; ++n) {
        ProjectState::Take take{Uuid::random(), Uuid::random(), "Take " + std::to_string(n), n * 0.5};
        after.addCommit(n, {n - 1}, {DAWEvent::takeAdded{take.id, take.trackID, take.name, take.startTime}});
        if (n % 100 == 0) {
            ProjectState state;
            for (int i = 0; i < 50; ++i)
                state.takes[Uuid::random()] = take;
            after.addSnapshot(n, state);
        }
    }
    after.setBranch("main", 249);
    after.setBranch("idea", 200);
    after.addTag("release", 249);

    const fs::path folder = folders.songFolder(user.id, before.id);
    const fs::path pristine = root / "pristine";
    service.saveProject(before.saveData());
    fs::copy(folder, pristine, fs::copy_options::recursive);
    const HistoryShape oldShape = shapeOf(before.history, before.currentBranch);
    const HistoryShape newShape = shapeOf(after.history, after.currentBranch);

    // Saves in a child process, killed after `killAfter` (none: runs to the end). Gives the time from
    // the fork to the child's end, and whether it finished by itself.
    auto saveInChild = [&](std::optional<long> killAfter) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0) {
            try {
                service.saveProject(after.saveData());
            } catch (...) {
                _exit(1);
            }
            _exit(0);
        }
        if (killAfter) {
            std::this_thread::sleep_for(std::chrono::microseconds(*killAfter));
            kill(child, SIGKILL);
        }
        int status = 0;
        waitpid(child, &status, 0);
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                .count();
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
        return micros;
    };
    // How long a whole save in a child takes here, so the kills spread over all of it. The pace of a
    // loaded machine changes as the rounds go: past the first 40, rounds go on until both outcomes
    // have occurred, moving the span towards the one missing.
    long saveMicros = saveInChild(std::nullopt);

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    int sawOld = 0, sawNew = 0;
    for (int round = 0; round < 40 || ((sawOld == 0 || sawNew == 0) && round < 400); ++round) {
        if (round >= 40) saveMicros += (sawNew == 0 ? 1 : -1) * saveMicros / 4;
        fs::remove_all(folder);
        fs::copy(pristine, folder, fs::copy_options::recursive);
        const long wait = std::uniform_int_distribution<long>(0, saveMicros + saveMicros / 4)(random);

        saveInChild(wait);

        const auto loaded = service.loadProject(folder, user);
        ASSERT_TRUE(loaded) << "seed " << seed << ", round " << round << ", after " << wait << " us";
        const HistoryShape shape = shapeOf(loaded->history, loaded->currentBranchName);
        const bool isOld = shape == oldShape, isNew = shape == newShape;
        ASSERT_TRUE(isOld || isNew) << "seed " << seed << ", round " << round << ", after " << wait
                                    << " us: " << shape.commits.size() << " commits";
        sawOld += isOld;
        sawNew += isNew;
        const SongMetadata record = readSongMetadata(folders.metadataURL(folder));
        EXPECT_TRUE(record.name == "Demo" || record.name == "Renamed");
        EXPECT_EQ(record.id, before.id);

        // The interrupted save leaves nothing in the way of the next one.
        if (round % 8 == 0) {
            service.saveProject(after.saveData());
            const auto again = service.loadProject(folder, user);
            ASSERT_TRUE(again);
            EXPECT_EQ(shapeOf(again->history, again->currentBranchName), newShape);
            // What killed saves left beside the record is cleared.
            EXPECT_EQ(treeOf(folder), (std::vector<std::string>{"metadata.json", "song.sqlite"}));
        }
    }
    // Both outcomes occurred, so the kills really landed before, during and after the save.
    EXPECT_GT(sawOld, 0) << "seed " << seed;
    EXPECT_GT(sawNew, 0) << "seed " << seed;
}

} // namespace
} // namespace qv::test
