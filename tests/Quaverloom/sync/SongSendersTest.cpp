// Two senders of one song's history (the commit sync and the file-sync queue) and the syncs of
// several songs on one commit sync service, on in-memory histories: who waits for whom, what each
// sends after the other, and whose failure a sync reports.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <set>

#include "AwaitFuture.h"
#include "CaptureStdout.h"
#include "CommitSyncFakes.h"
#include "TempDir.h"
#include "project/SongProject.h"

namespace qv {
namespace {

using namespace qv::test;

// The fake server, with the commits each push carried counted, a hook between a push's commits and
// its head update (where another sender's work lands), and branch lists held or refused by song.
struct SendersServer : FakeServer {
    std::int64_t commitsSent = 0;
    std::function<void()> afterCommits;
    std::map<Uuid, std::shared_ptr<QPromise<std::vector<RemoteBranchInfo>>>> heldBranches;
    std::set<Uuid> missingSongs; // answered 404
    std::set<Uuid> branchesAsked;

    QFuture<std::int64_t> pushCommits(Uuid song, std::vector<CommitDTO> sent) override {
        commitsSent += static_cast<std::int64_t>(sent.size());
        auto answer = FakeServer::pushCommits(song, std::move(sent));
        if (afterCommits) std::exchange(afterCommits, nullptr)();
        return answer;
    }
    QFuture<std::vector<RemoteBranchInfo>> fetchBranches(Uuid song) override {
        branchesAsked.insert(song);
        if (missingSongs.contains(song))
            return net::failedFuture<std::vector<RemoteBranchInfo>>(
                std::make_exception_ptr(SyncNetworkError(SyncNetworkError::Kind::notFound, 404)));
        if (const auto it = heldBranches.find(song); it != heldBranches.end()) return it->second->future();
        return FakeServer::fetchBranches(song);
    }
};

struct Senders : ::testing::Test {
    TempDir dir;
    FakeDatabase db;
    std::shared_ptr<SendersServer> server = std::make_shared<SendersServer>();
    SongSyncGate gate;
    CommitSyncService service{server, "me", db, gate};
    FakeQueue queue;
    Uuid song = uuid(77);
    std::filesystem::path folder = db.songFolder("me", song);
    CommitDAG device;

    // The song on the device and the server alike, its version known here.
    void SetUp() override {
        edit(device, {E::songCreated{uuid(900), "me", "Song", 120}, track(1, "Bass")}, "base");
        db.store(folder, device);
        server->publish(device);
        db.saveServerBranch(folder, RemoteBranch{"main", "origin", head(device, "main"), 1, {}});
    }
    PushResult push(const std::string& branch = "main") {
        PushResult result;
        captureStdout([&] { result = await(service.push(song, branch, std::nullopt)); });
        return result;
    }
    // Runs every event already posted, and those they post in turn: no timer, no wait.
    static void drainPosted() {
        for (int i = 0; i < 200; ++i) QCoreApplication::processEvents();
    }
};

// Faults caught: the commit sync taking a refusal whose server head is its own head for a
// rejection ("Push rejected - server has new changes"), when another sender (the queue's branch
// push) put that very head on the server between its commits and its head update; or giving up when
// that sender's head is an older one of the branch, which a push from the server's version
// completes. A head the device does not have stays a rejection, and leaves the stored head alone.
TEST_F(Senders, AHeadUpdateRefusedForTheServersHeadIsTakenAsWhatItIs) {
    const CommitID base = head(device, "main");
    edit(device, {E::tempoChanged{100}});
    const CommitID older = head(device, "main");
    edit(device, {E::tempoChanged{90}});
    db.store(folder, device);
    const CommitID local = head(device, "main");
    const std::string foreign(64, 'f');
    const struct {
        const char* what;
        std::string meanwhile; // the server's head at version 2 when the head update comes
        std::string result;
        std::string serverHeadAfter;
        CommitID storedHead;
        std::int64_t storedVersion;
    } cases[] = {
        {"the song's own head", local.hash, "success 2", local.hash, local, 2},
        {"an older head of the song's", older.hash, "success 3", local.hash, local, 3},
        {"a head made elsewhere", foreign, "rejected 2", foreign, base, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server->branches["main"] = {base.hash, 1};
        db.saveServerBranch(folder, RemoteBranch{"main", "origin", base, 1, {}});
        server->afterCommits = [&] { server->branches["main"] = {c.meanwhile, 2}; };
        const PushResult r = push();
        std::string got = "other";
        if (const auto* ok = std::get_if<PushResult::success>(&r.value)) got = "success " + std::to_string(ok->newVersion);
        if (const auto* no = std::get_if<PushResult::rejected>(&r.value)) got = "rejected " + std::to_string(no->serverVersion);
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(server->branches["main"].first, c.serverHeadAfter);
        EXPECT_EQ(db.remoteBranch(folder, "origin", "main")->headCommitID, c.storedHead);
        EXPECT_EQ(db.remoteBranch(folder, "origin", "main")->version, c.storedVersion);
    }
}

// Faults caught: the commit sync pushing while the queue holds the song (both send the same commits
// and heads at once), or reading what the server lacks before the queue's send it waited for was
// stored (sending it all again). The gate is left once the push is over.
TEST_F(Senders, APushWaitsForTheQueuesSendOfTheSongAndSendsOnlyWhatIsLeft) {
    edit(device, {E::tempoChanged{100}});
    db.store(folder, device);
    SongSyncGate::HoldPtr queueSending = gate.tryEnter(song);
    ASSERT_TRUE(queueSending);
    const int before = server->requests;
    QFuture<PushResult> pushing;
    captureStdout([&] {
        pushing = service.push(song, "main", std::nullopt);
        drainPosted();
    });
    EXPECT_EQ(server->requests, before) << "nothing is sent while the queue sends the song";
    EXPECT_FALSE(pushing.isFinished());
    // The queue's push lands and stores the head it put on the server.
    server->publish(device);
    db.saveServerBranch(folder, RemoteBranch{"main", "origin", head(device, "main"), 2, {}});
    queueSending.reset();
    PushResult r;
    captureStdout([&] { r = await(pushing); });
    EXPECT_TRUE(std::holds_alternative<PushResult::upToDate>(r.value));
    EXPECT_EQ(server->requests, before);
    EXPECT_EQ(server->commitsSent, 0);
    EXPECT_FALSE(gate.isHeld(song));
}

// Faults caught: a new branch's push sending the history it grew from again (which the server's
// head of another branch already reaches), or, when the branch adds nothing, sending no head at all.
TEST_F(Senders, ANewBranchSendsOnlyItsOwnCommitsAndItsHead) {
    ASSERT_TRUE(device.createBranch("idea", "me"));
    ASSERT_TRUE(device.checkout("idea"));
    db.store(folder, device);
    const std::int64_t sentBefore = server->commitsSent;
    ASSERT_TRUE(std::holds_alternative<PushResult::success>(push("idea").value));
    EXPECT_EQ(server->commitsSent - sentBefore, 0) << "a branch at a commit the server has sends none";
    EXPECT_EQ(server->branches["idea"].first, head(device, "idea").hash);

    edit(device, {E::tempoChanged{100}});
    edit(device, {E::tempoChanged{110}});
    db.store(folder, device);
    ASSERT_TRUE(device.createBranch("later", "me"));
    db.store(folder, device);
    ASSERT_TRUE(std::holds_alternative<PushResult::success>(push("idea").value));
    EXPECT_EQ(server->commitsSent - sentBefore, 2);
    ASSERT_TRUE(std::holds_alternative<PushResult::success>(push("later").value));
    EXPECT_EQ(server->commitsSent - sentBefore, 2) << "the new branch 'later' adds nothing to 'idea'";
    EXPECT_EQ(server->branches["later"].first, head(device, "idea").hash);
}

// Fault caught: the syncs of two new songs on one service reading one service-wide error: a song
// whose own fetch went through ends with the other song's failure ("Resource not found"), and sends
// neither its database nor its commits.
TEST_F(Senders, ASongsSyncEndsWithItsOwnFetchsOutcomeNotAnotherSongs) {
    std::unique_ptr<SongProject> first = SongProject::initNewSong("First", UserProfile{"me"}, 120);
    std::unique_ptr<SongProject> second = SongProject::initNewSong("Second", UserProfile{"me"}, 120);
    for (auto* song : {first.get(), second.get()}) {
        song->setOverrideStorageFolder(dir.path() / song->id().toString());
        edit(song->dag(), {track(1, "Bass")}, "track");
        song->updateCurrentState();
        db.store(db.songFolder("me", song->id()), song->dag());
    }
    server->commits.clear(); // a server without the fixture's song: its branch names are the fake's only ones
    server->branches.clear();
    auto held = std::make_shared<QPromise<std::vector<RemoteBranchInfo>>>();
    held->start();
    server->heldBranches[first->id()] = held;
    server->missingSongs.insert(second->id());
    QFuture<SyncResult> firstSync, secondSync;
    captureStdout([&] {
        firstSync = service.sync(first->id(), *first, queue);
        ASSERT_TRUE(pumpUntil([&] { return server->branchesAsked.contains(first->id()); }));
        secondSync = service.sync(second->id(), *second, queue);
        await(secondSync);
        // The first song's branches come once the second song's sync failed.
        held->addResult(std::vector<RemoteBranchInfo>{});
        held->finish();
        await(firstSync);
    });
    EXPECT_EQ(secondSync.result().description(), "Error: Resource not found");
    EXPECT_EQ(firstSync.result().description(), "Pushed 2 commits");
    EXPECT_EQ(server->branches["main"].first, head(first->dag(), "main").hash);
    EXPECT_NE(std::find(queue.calls.begin(), queue.calls.end(), "uploadDatabase First"), queue.calls.end());
}

// Fault caught: a save on a branch whose sync had to wait for the song's running sync, which the
// user left meanwhile: the sync that follows takes the current branch only, and the saved branch's
// commits and head never reach the server.
TEST_F(Senders, ABranchSavedOnAndLeftBeforeItsSyncIsPushedAfterTheCurrentOne) {
    std::unique_ptr<SongProject> project = SongProject::initNewSong("Demo", UserProfile{"me"}, 120);
    project->setOverrideStorageFolder(dir.path());
    const std::filesystem::path at = db.songFolder("me", project->id());
    server->commits.clear();
    server->branches.clear();
    server->publish(project->dag());
    db.store(at, project->dag());
    db.saveServerBranch(at, RemoteBranch{"main", "origin", head(project->dag(), "main"), 1, {}});
    ASSERT_TRUE(project->createBranch("idea"));
    ASSERT_TRUE(project->checkoutBranch("idea"));
    edit(project->dag(), {E::tempoChanged{100}});
    ASSERT_TRUE(project->checkoutBranch("main"));
    db.store(at, project->dag());
    SyncResult result;
    captureStdout([&] { result = await(service.sync(project->id(), *project, queue, std::nullopt, {"idea", "main"})); });
    EXPECT_EQ(result.description(), "Up to date");
    EXPECT_EQ(server->branches["idea"].first, head(project->dag(), "idea").hash);
    EXPECT_EQ(server->commitsSent, 1);
}

} // namespace
} // namespace qv
