// The sync of one open song, on in-memory histories: the fakes of CommitSyncServiceTest plus a
// queue that records what the sync asked of it.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <fstream>

#include "AwaitFuture.h"
#include "CaptureStdout.h"
#include "CommitSyncFakes.h"
#include "TempDir.h"
#include "project/SongProject.h"

namespace qv {
namespace {

using namespace qv::test;

struct SongSync : ::testing::Test {
    TempDir dir;
    FakeDatabase db;
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
    SongSyncGate gate;
    CommitSyncService service{server, "me", db, gate};
    FakeQueue queue;
    std::unique_ptr<SongProject> project = SongProject::initNewSong("Demo", UserProfile{"me"}, 120);
    std::filesystem::path folder;

    void SetUp() override {
        project->setOverrideStorageFolder(dir.path());
        folder = db.songFolder("me", project->id());
        edit(project->dag(), {track(1, "Bass")}, "track");
        project->updateCurrentState();
        db.store(folder, project->dag());
    }
    // The server holds what the device holds; the device knows the version.
    void shareWithServer() {
        server->publish(project->dag());
        db.saveRemoteBranch(folder, RemoteBranch{"main", "origin", head(project->dag(), "main"), 1, {}});
    }
    SyncResult sync() {
        SyncResult result;
        captureStdout([&] { result = await(service.sync(project->id(), *project, queue)); });
        return result;
    }
};

// Catches: a new song's creation or database upload not queued, or its commits not pushed.
TEST_F(SongSync, NewSongIsCreatedUploadedAndPushed) {
    const SyncResult result = sync();
    EXPECT_EQ(result.description(), "Pushed 2 commits");
    EXPECT_EQ(queue.calls, (std::vector<std::string>{"createSong Demo", "wait 15", "uploadDatabase Demo", "wait 15"}));
    EXPECT_EQ(server->branches["main"].first, head(project->dag(), "main").hash);
}

// Catches (decision): a failed fetch ending in "up to date" or in a push; it must be an error.
TEST_F(SongSync, FailedFetchIsAnError) {
    shareWithServer();
    edit(project->dag(), {E::tempoChanged{90}});
    db.store(folder, project->dag());
    server->failStatus = 500;
    const SyncResult result = sync();
    EXPECT_EQ(result.description(), "Error: Server error (500)");
    server->failStatus.reset();
    EXPECT_NE(server->branches["main"].first, head(project->dag(), "main").hash);
    EXPECT_EQ(std::count(queue.calls.begin(), queue.calls.end(), "uploadDatabase Demo"), 0);
}

// Catches (decision): a current branch that exists only on the server ending in "no common
// ancestor" because it was created but not saved before the next fetch.
TEST_F(SongSync, RemoteOnlyCurrentBranchCountsAsSynced) {
    shareWithServer();
    CommitDAG other = project->dag();
    other.createBranch("feature/x", "them");
    other.checkout("feature/x");
    edit(other, {E::tempoChanged{140}});
    server->publish(other, "feature/x");
    project->dag().setCurrentBranchName("feature/x");
    const SyncResult result = sync();
    EXPECT_EQ(result.description(), "Up to date");
    EXPECT_EQ(head(project->dag(), "feature/x"), head(other, "feature/x"));
    EXPECT_EQ(db.saves, 1);
    EXPECT_EQ(project->currentState().song->tempo, 140);
}

// Catches (decision): a failed save after taking the server's commits reported as success.
TEST_F(SongSync, FailedSaveAfterFastForwardIsAnError) {
    shareWithServer();
    CommitDAG other = project->dag();
    edit(other, {E::tempoChanged{100}});
    server->publish(other);
    db.failSaves = true;
    const SyncResult result = sync();
    EXPECT_EQ(result.description(), "Error: disk full");
}

// Catches (decision): a merge reported as one commit whatever came from the server, or not pushed.
TEST_F(SongSync, MergeIsPushedAndCountsTheServersCommits) {
    shareWithServer();
    CommitDAG other = project->dag();
    edit(other, {E::trackVolumeChanged{uuid(1), 0.5}});
    edit(other, {E::trackVolumeChanged{uuid(1), 0.4}});
    server->publish(other);
    edit(project->dag(), {E::tempoChanged{100}});
    db.store(folder, project->dag());
    const SyncResult result = sync();
    EXPECT_EQ(result.description(), "Merged 2 commits");
    EXPECT_EQ(server->branches["main"].first, head(project->dag(), "main").hash);
    EXPECT_EQ(project->dag().getCommit(head(project->dag(), "main"))->parentIDs.size(), 2u);
    EXPECT_EQ(db.saves, 1);
}

// Catches: conflicts saved, pushed or lost instead of handed to the user.
TEST_F(SongSync, ConflictsAreHandedOver) {
    shareWithServer();
    CommitDAG other = project->dag();
    edit(other, {E::trackVolumeChanged{uuid(1), 0.5}});
    server->publish(other);
    edit(project->dag(), {E::trackVolumeChanged{uuid(1), 0.3}});
    db.store(folder, project->dag());
    const auto serverHead = server->branches["main"];
    const SyncResult result = sync();
    ASSERT_TRUE(result.hasConflicts());
    EXPECT_EQ(result.description(), "1 conflict to resolve");
    EXPECT_EQ(service.status(), SyncStatus{SyncStatus::resolvingConflicts{}});
    EXPECT_EQ(server->branches["main"], serverHead);
    EXPECT_EQ(db.saves, 0);
}

// Catches: a shared song created or uploaded as the user's own, or unknown events pushed over.
TEST_F(SongSync, SharedSongsAndUnknownEvents) {
    project->setSharedSongOwnerID("owner-1");
    folder = db.sharedSongFolder("me", "owner-1", project->id());
    db.store(folder, project->dag());
    sync();
    EXPECT_TRUE(queue.calls.empty());

    CommitDAG other = project->dag();
    edit(other, {DAWEvent{}});
    server->publish(other);
    queue.calls.clear();
    const SyncResult result = sync();
    EXPECT_EQ(result.description(), "Up to date");
    EXPECT_TRUE(project->hasUnknownEvents());
}

// The file-sync queue holds a song's gate across its transfers of the song; the sync makes each of
// its writes to the song's stored history while holding it too, and lets it go after. Catches: any
// one write made outside the gate (the import of fetched commits, a server head stored after a fetch
// or a push, the save after a fast-forward, after a merge or after taking a branch from the server),
// or the gate kept after the sync.
TEST_F(SongSync, EveryWriteHoldsTheSong) {
    std::vector<std::string> writes, unheld;
    db.onWrite = [&](const char* write) {
        writes.push_back(write);
        if (!gate.isHeld(project->id())) unheld.push_back(write);
    };
    const auto step = [&](const char* expected) {
        writes.clear();
        unheld.clear();
        EXPECT_EQ(sync().description(), expected);
        EXPECT_EQ(unheld, std::vector<std::string>{});
        EXPECT_FALSE(gate.isHeld(project->id()));
        return writes;
    };
    using W = std::vector<std::string>;
    const W head = {"saveRemoteBranch", "setBranchVersion"};
    const auto join = [](std::initializer_list<W> parts) {
        W out;
        for (const W& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    EXPECT_EQ(step("Pushed 2 commits"), head);

    CommitDAG other = project->dag();
    edit(other, {E::tempoChanged{100}});
    server->publish(other);
    EXPECT_EQ(step("Pulled 1 commit"), join({{"importCommitDTOs"}, head, {"saveProject"}}));

    other = project->dag();
    edit(other, {E::trackVolumeChanged{uuid(1), 0.5}});
    server->publish(other);
    edit(project->dag(), {E::tempoChanged{90}});
    db.store(folder, project->dag());
    EXPECT_EQ(step("Merged 1 commit"), join({{"importCommitDTOs"}, head, {"saveProject"}, head}));

    other = project->dag();
    other.createBranch("feature/x", "them");
    other.checkout("feature/x");
    edit(other, {E::tempoChanged{140}});
    server->publish(other, "feature/x");
    project->dag().setCurrentBranchName("feature/x");
    EXPECT_EQ(step("Up to date"), join({{"importCommitDTOs"}, head, {"saveProject"}}));
}

// Catches: present fragments downloaded again, missing ones skipped, a name that storage's one rule
// refuses (one leaving the audio folder, one holding a backslash or a control character) fetched,
// fragments looked for in a folder other than the song's own, or a wait for the whole queue.
TEST_F(SongSync, MissingFragmentsAreQueuedFromTheSongsFolder) {
    const Uuid clip = uuid(50);
    edit(project->dag(), {E::fragmentAdded{uuid(61), clip, "here.wav", 0, 1}, E::fragmentAdded{uuid(62), clip, "gone.wav", 0, 1},
                          E::fragmentAdded{uuid(63), clip, "../../escape.wav", 0, 1},
                          E::fragmentAdded{uuid(64), clip, "..\\escape.wav", 0, 1},
                          E::fragmentAdded{uuid(65), clip, "bell\a.wav", 0, 1}});
    project->updateCurrentState();
    std::filesystem::create_directories(dir / "audio");
    std::ofstream(dir / "audio" / "here.wav") << "RIFF";
    await(service.downloadMissingFragments(*project, queue));
    EXPECT_EQ(queue.calls, (std::vector<std::string>{"downloadFragment gone.wav"}));
}

// Catches: the wait ending before every one of the song's downloads has (a merge then says it is
// done while a take is still on its way), or never ending once they all have.
TEST_F(SongSync, TheMissingFragmentsAreWaitedForEachToTheEnd) {
    const Uuid clip = uuid(50);
    edit(project->dag(), {E::fragmentAdded{uuid(61), clip, "one.wav", 0, 1},
                          E::fragmentAdded{uuid(62), clip, "two.wav", 0, 1}});
    project->updateCurrentState();
    queue.holdDownloads = true;
    const QFuture<void> done = service.downloadMissingFragments(*project, queue);
    ASSERT_EQ(queue.heldDownloads.size(), 2u) << "both queued at once, not one after the other";
    queue.heldDownloads[1]->finish();
    QCoreApplication::processEvents();
    EXPECT_FALSE(done.isFinished()) << "one download is still under way";
    queue.heldDownloads[0]->finish();
    await(done);
}

} // namespace
} // namespace qv
