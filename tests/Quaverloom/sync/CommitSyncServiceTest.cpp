// The commit sync on in-memory histories.

#include <gtest/gtest.h>

#include <map>

#include "AwaitFuture.h"
#include "CaptureStdout.h"
#include "CommitSyncFakes.h"

namespace qv {
namespace {

using namespace qv::test;
using BS = BranchSyncState;

// One song on one device against one server; `origin` stands for what other devices did.
struct Sync : ::testing::Test {
    FakeDatabase db;
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
    CommitSyncService service{server, "me", db};
    Uuid song = uuid(77);
    std::filesystem::path folder = db.songFolder("me", song);
    CommitDAG device; // the open song's graph

    // A shared beginning: the song and one track, on the server and the device.
    void SetUp() override {
        edit(device, {E::songCreated{uuid(900), "me", "Song", 120}, track(1, "Bass")}, "base");
        db.store(folder, device);
        server->publish(device);
        db.saveRemoteBranch(folder, RemoteBranch{"main", "origin", head(device, "main"), 1, {}});
    }
    // The server's line: a copy of the device's graph that other devices edit.
    CommitDAG serverCopy() {
        CommitDAG copy = device;
        return copy;
    }
    FetchResult fetch() { return await(service.fetch(song, std::nullopt)); }
    PullResult pull() { return await(service.pull(song, "main", device, std::nullopt)); }
    PushResult push() { return await(service.push(song, "main", std::nullopt)); }
};

// Catches: fetched commits or server heads not stored, the version a queued head update names left
// behind the stored head, states not computed, or known commits fetched again.
TEST_F(Sync, FetchStoresCommitsAndHeadsAndComputesStates) {
    CommitDAG other = serverCopy();
    edit(other, {E::trackVolumeChanged{uuid(1), 0.5}});
    edit(other, {E::trackVolumeChanged{uuid(1), 0.4}});
    server->publish(other);
    const FetchResult result = fetch();
    EXPECT_EQ(result.newCommitCount, 2);
    EXPECT_EQ(result.branchStates.at("main"), BS{BS::behind{2}});
    EXPECT_EQ(db.songs[folder].commits.size(), 3u);
    EXPECT_EQ(db.remoteBranch(folder, "origin", "main")->headCommitID, head(other, "main"));
    EXPECT_EQ(db.remoteBranch(folder, "origin", "main")->version, 2);
    EXPECT_EQ(db.branchVersion(folder, "main"), 2);
    EXPECT_EQ(service.status(), SyncStatus{});
    EXPECT_TRUE(service.lastFetchDate());
    EXPECT_EQ(fetch().newCommitCount, 0);
}

// Catches: a failed fetch that wipes the last states or reports success.
TEST_F(Sync, FailedFetchKeepsStateAndReportsText) {
    fetch();
    const auto date = service.lastFetchDate();
    server->failStatus = 503;
    const FetchResult result = fetch();
    EXPECT_TRUE(result.branchStates.empty());
    EXPECT_EQ(service.lastError(), "Server error (503)");
    EXPECT_EQ(service.status(), (SyncStatus{SyncStatus::error{"Server error (503)"}}));
    EXPECT_EQ(service.branchStates().at("main"), BS{BS::synced{}});
    EXPECT_EQ(service.lastFetchDate(), date);
}

// Catches: a commit whose parent is neither stored nor sent written into the song database.
TEST_F(Sync, FetchRefusesCommitsWithMissingParents) {
    server->extraAnswer.push_back(CommitDTO::fromCommit(rawCommit(std::string(64, 'c'), {std::string(64, 'd')})));
    server->branches["main"].first = std::string(64, 'c'); // a head not stored here: the commits are asked for
    fetch();
    EXPECT_EQ(service.lastError(), "Invalid server response");
    EXPECT_EQ(db.songs[folder].commits.size(), 1u);
}

// Catches: unknown edit kinds not flagged by the fetch, or such commits dropped.
TEST_F(Sync, FetchFlagsUnknownEvents) {
    CommitDAG other = serverCopy();
    edit(other, {DAWEvent{}});
    server->publish(other);
    const FetchResult result = fetch();
    EXPECT_TRUE(result.hasUnknownEvents);
    EXPECT_EQ(db.songs[folder].commits.size(), 2u);
}

// Catches: a push that sends commits the server has, forgets the version (for itself or for the
// queue's next head update), or pushes again after success; a server count replaced by the number sent.
TEST_F(Sync, PushSendsMissingCommitsThenHead) {
    edit(device, {E::tempoChanged{100}});
    edit(device, {E::tempoChanged{90}});
    db.store(folder, device);
    server->commits.push_back(CommitDTO::fromCommit(*device.getCommit(head(device, "main")))); // already there
    const PushResult result = push();
    ASSERT_TRUE(std::holds_alternative<PushResult::success>(result.value));
    EXPECT_EQ(std::get<PushResult::success>(result.value).pushedCommitCount, 1);
    EXPECT_EQ(std::get<PushResult::success>(result.value).newVersion, 2);
    EXPECT_EQ(server->branches["main"].first, head(device, "main").hash);
    EXPECT_EQ(db.remoteBranch(folder, "origin", "main")->version, 2);
    EXPECT_EQ(db.branchVersion(folder, "main"), 2);
    EXPECT_EQ(service.branchStates().at("main"), BS{BS::synced{}});
    const int before = server->requests;
    EXPECT_TRUE(std::holds_alternative<PushResult::upToDate>(push().value));
    EXPECT_EQ(server->requests, before);
}

// Catches: a push over a server line the device never saw (lost work on the server), or a
// refused head update that still moves the stored remote branch.
TEST_F(Sync, PushIsRejectedWhenTheServerMovedOn) {
    CommitDAG other = serverCopy();
    edit(other, {E::trackVolumeChanged{uuid(1), 0.5}});
    server->publish(other); // version 2 on the server; the device still believes 1
    edit(device, {E::tempoChanged{100}});
    db.store(folder, device);
    std::string log;
    PushResult result;
    log = captureStdout([&] { result = push(); });
    ASSERT_TRUE(result.isRejected());
    EXPECT_EQ(std::get<PushResult::rejected>(result.value).serverHead, head(other, "main"));
    EXPECT_EQ(std::get<PushResult::rejected>(result.value).serverVersion, 2);
    EXPECT_NE(log.find("push: CONFLICT - serverHead=" + head(other, "main").hash.substr(0, 8) + ", serverVersion=2"),
              std::string::npos);
    EXPECT_EQ(db.remoteBranch(folder, "origin", "main")->version, 1);

    // Once fetched, the stored remote head is not in the device's line: refused before sending.
    fetch();
    const int before = server->requests;
    EXPECT_TRUE(push().isRejected());
    EXPECT_EQ(server->requests, before);
}

// Catches: a push of a branch that does not exist reported as "up to date" (decision: failed).
TEST_F(Sync, PushOfAMissingBranchFails) {
    const PushResult result = await(service.push(song, "nope", std::nullopt));
    ASSERT_TRUE(std::holds_alternative<PushResult::failed>(result.value));
    EXPECT_EQ(describeError(std::get<PushResult::failed>(result.value).error), "Local branch not found");
    EXPECT_EQ(service.lastError(), "Local branch not found");
}

// Catches: a fast-forward that leaves the open graph behind, miscounts, or leaves the state stale.
TEST_F(Sync, PullFastForwards) {
    CommitDAG other = serverCopy();
    for (double v : {0.5, 0.4, 0.3})
        edit(other, {E::trackVolumeChanged{uuid(1), v}});
    server->publish(other);
    const PullResult result = pull();
    ASSERT_TRUE(std::holds_alternative<PullResult::fastForward>(result.value));
    EXPECT_EQ(std::get<PullResult::fastForward>(result.value).commitCount, 3);
    EXPECT_EQ(head(device, "main"), head(other, "main"));
    EXPECT_EQ(device.stateAt(head(device, "main")), other.stateAt(head(other, "main")));
    EXPECT_EQ(service.branchStates().at("main"), BS{BS::synced{}});
}

// Catches: diverged lines not merged, or merged with the wrong parents or author.
TEST_F(Sync, PullMergesDivergedLines) {
    CommitDAG other = serverCopy();
    edit(other, {E::trackVolumeChanged{uuid(1), 0.5}});
    server->publish(other);
    edit(device, {E::tempoChanged{100}});
    db.store(folder, device);
    const CommitID ours = head(device, "main");
    PullResult result;
    captureStdout([&] { result = pull(); });
    ASSERT_TRUE(std::holds_alternative<PullResult::merged>(result.value));
    const Commit& m = std::get<PullResult::merged>(result.value).mergeCommit;
    EXPECT_EQ(m.parentIDs, (std::vector<CommitID>{ours, head(other, "main")}));
    EXPECT_EQ(m.authorID, "me");
    const ProjectState merged = device.stateAt(head(device, "main"));
    EXPECT_EQ(merged.song->tempo, 100);
    EXPECT_DOUBLE_EQ(merged.tracks.at(uuid(1)).volume, 0.5);
}

// Catches: conflicts not handed over, a completion with pending conflicts, a completion after the
// branch moved on (decision: refused, nothing committed), or the merge commit missing a parent.
TEST_F(Sync, ConflictsAreCompletedOnlyWhenResolvedAndCurrent) {
    CommitDAG other = serverCopy();
    edit(other, {E::trackVolumeChanged{uuid(1), 0.5}});
    server->publish(other);
    edit(device, {E::trackVolumeChanged{uuid(1), 0.3}});
    db.store(folder, device);
    const PullResult result = pull();
    ASSERT_TRUE(result.hasConflicts());
    RemoteMergeConflictSet set = *result.conflictSet();
    EXPECT_EQ(set.remoteBranch, "origin/remote");
    EXPECT_EQ(set.localBranch, "main");
    EXPECT_EQ(service.status(), SyncStatus{SyncStatus::resolvingConflicts{}});
    ASSERT_TRUE(service.pendingConflicts());
    EXPECT_THROW(service.completeMerge(device, set), GitSyncError);
    EXPECT_TRUE(service.pendingConflicts());

    set.acceptAllRemote();
    CommitDAG moved = device;
    edit(moved, {E::tempoChanged{80}});
    const auto commitsBefore = moved.commitCount();
    try {
        service.completeMerge(moved, set);
        ADD_FAILURE() << "a stale set was completed";
    } catch (const GitSyncError& e) {
        EXPECT_EQ(e.kind(), GitSyncError::Kind::mergeFailed);
    }
    EXPECT_EQ(moved.commitCount(), commitsBefore);

    const Commit merge = service.completeMerge(device, set);
    EXPECT_EQ(merge.parentIDs.size(), 2u);
    EXPECT_FALSE(service.pendingConflicts());
    EXPECT_EQ(service.status(), SyncStatus{});
    EXPECT_DOUBLE_EQ(device.stateAt(head(device, "main")).tracks.at(uuid(1)).volume, 0.5);
}

// Catches: a branch only on the server not taken over, or one overwritten when the name exists.
TEST_F(Sync, RemoteOnlyBranchIsCreatedLocally) {
    CommitDAG other = serverCopy();
    other.createBranch("feature/x", "them");
    other.checkout("feature/x");
    edit(other, {E::tempoChanged{140}});
    server->publish(other, "feature/x");
    const PullResult result = await(service.pull(song, "feature/x", device, std::nullopt));
    ASSERT_TRUE(std::holds_alternative<PullResult::fastForward>(result.value));
    EXPECT_EQ(head(device, "feature/x"), head(other, "feature/x"));
    EXPECT_EQ(head(device, "main"), head(other, "main"));

    std::string log = captureStdout([&] {
        const PullResult again = service.createLocalBranchFromRemote(song, "feature/x", device, std::nullopt);
        EXPECT_TRUE(std::holds_alternative<PullResult::failed>(again.value));
    });
    EXPECT_NE(log.find("createLocalBranchFromRemote: Failed to create local branch 'feature/x' from remote"),
              std::string::npos);
}

// Catches: unrelated histories merged, or the failure not shown in status and lastError.
TEST_F(Sync, NoCommonAncestorIsAnError) {
    CommitDAG stranger;
    edit(stranger, {E::songCreated{uuid(901), "x", "Other", 90}});
    server->commits.clear();
    server->publish(stranger);
    edit(device, {E::tempoChanged{100}});
    db.store(folder, device);
    const PullResult result = pull();
    // Unrelated heads: the fetch cannot place them, so nothing is merged.
    EXPECT_FALSE(std::holds_alternative<PullResult::merged>(result.value));
    const PullResult forced = service.merge(song, "main", device, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<PullResult::failed>(forced.value));
    EXPECT_EQ(std::get<PullResult::failed>(forced.value).error->localizedDescription(),
              "Cannot merge: no common ancestor found");
    EXPECT_EQ(service.lastError(), "No common ancestor found");
    EXPECT_EQ(service.status(), (SyncStatus{SyncStatus::error{"No common ancestor found"}}));
}

} // namespace
} // namespace qv
