#include "SyncFixture.h"

#include <algorithm>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "CaptureStdout.h"
#include "UnsendableBranchNames.h"
#include "sync/SyncStatusPresenter.h"

using namespace qv;
using namespace qv::test;
using O = SyncOperation;

namespace {
std::int64_t retriesOf(QueuedFileSyncService& s, const std::string& operationID) {
    for (const auto& e : s.queue().operations())
        if (e.operation.id() == operationID) return e.retryCount;
    return -1;
}

// While it lives, the calling thread reads and writes files as their owner would, even as root (who
// would read a file of mode 000): its file-access overrides leave its effective capabilities.
class AsFileOwner {
public:
    AsFileOwner() {
        if (::geteuid() != 0) return;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~AsFileOwner() {
        if (dropped_) ::syscall(SYS_capset, &header_, saved_);
    }
    AsFileOwner(const AsFileOwner&) = delete;
    AsFileOwner& operator=(const AsFileOwner&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

// Requests other than health checks.
std::int64_t asked(const TestSyncServer& server) {
    return server.requestCount() - server.requestCount("GET /health");
}

// Rows of the queue's database file that hold the operation: what a restart would find.
int storedRows(QueuedFileSyncService& s, const std::string& operationID) {
    SQLite::Database db(s.queue().file().string(), SQLite::OPEN_READONLY);
    SQLite::Statement rows(db, "SELECT count(*) FROM queue WHERE operation_id = ?");
    rows.bind(1, operationID);
    rows.executeStep();
    return rows.getColumn(0).getInt();
}

} // namespace

// Catches: retries that do not wait their 2 s, a run that never gives up on a failing server, or an
// entry dropped for its retry count.
TEST_F(FileSyncTest, ThreeServerErrorsMarkTheServerUnreachable) {
    auto& s = make();
    s.setNetworkOnline(true);
    ASSERT_TRUE(drive([&] { return s.isServerReachable() && !s.isSyncing(); }));
    server.setHostile(TestSyncServer::Hostile::serverErrors);
    server.clearLog();
    const SyncOperation pull{O::PullTags{Uuid::random()}};
    s.enqueue(pull);
    ASSERT_TRUE(pumpUntil([&] { return retriesOf(s, pull.id()) == 1; }));
    EXPECT_EQ(server.requestCount("GET /api"), 1);
    clock.advance(1900ms);
    settle();
    EXPECT_EQ(server.requestCount("GET /api"), 1) << "retried before its wait";
    clock.advance(200ms);
    ASSERT_TRUE(pumpUntil([&] { return retriesOf(s, pull.id()) == 2; }));
    ASSERT_TRUE(drive([&] { return !s.isSyncing(); }, 10000));
    EXPECT_EQ(retriesOf(s, pull.id()), 3);
    EXPECT_FALSE(s.isServerReachable());
    EXPECT_EQ(s.lastError(), "Server unreachable");
    EXPECT_EQ(s.pendingOperations(), 1);
    EXPECT_EQ(server.requestCount("GET /api"), 3);
}

// Catches: each mended row of the outcome table going back to a loss or a spin: a 404 on an upload
// dropping the work, a missing token retried for ever, a refused head push retried, a refusal (403)
// retried for ever or holding up other songs.
TEST_F(FileSyncTest, OutcomeTable) {
    SongFixture song = saveSong();
    auto& s = make();
    s.setNetworkOnline(true);
    ASSERT_TRUE(drive([&] { return s.isServerReachable() && !s.isSyncing(); }));

    // A 404 on a pull removes the entry at once.
    s.enqueue({O::PullTags{Uuid::random()}});
    ASSERT_TRUE(drained(s, 1000));
    EXPECT_EQ(s.lastError(), std::nullopt);

    // A 404 on an upload keeps it and creates the song first; then both succeed.
    s.enqueue({O::UploadDatabase{song.id, "Demo"}});
    ASSERT_TRUE(drained(s, 10000));
    ASSERT_TRUE(server.song(song.id.toString()));
    EXPECT_TRUE(server.song(song.id.toString())->database);
    EXPECT_EQ(server.song(song.id.toString())->name, "Demo");

    // No token: the run ends, the entry is untouched, nothing is sent, nothing spins.
    token.reset();
    server.clearLog();
    const SyncOperation push{O::PushCommits{song.id, {hashOf(1).hash}, std::nullopt}};
    s.enqueue(push);
    ASSERT_TRUE(drive([&] { return !s.isSyncing(); }, 1000));
    EXPECT_EQ(s.lastError(), "Not authenticated");
    EXPECT_EQ(retriesOf(s, push.id()), 0);
    drive([] { return false; }, 30000);
    EXPECT_EQ(server.requestCount("POST"), 0);
    token = "token-1";
    ASSERT_TRUE(drained(s, 70000)); // the polling loop picks it up again
    EXPECT_EQ(server.song(song.id.toString())->commits.size(), 1u);

    // A head push the server refuses: removed, the server's branch kept, the commit sync asked.
    await(s.execute({O::PushCommits{song.id, {hashOf(1).hash, hashOf(2).hash, hashOf(3).hash}, std::nullopt}}, "token-1"));
    auto remote = *server.song(song.id.toString());
    remote.branches["main"] = {hashOf(2).hash, 4};
    server.putSong(song.id.toString(), remote);
    s.enqueue({O::PushBranchHead{song.id, "main", hashOf(3).hash, 1}});
    ASSERT_TRUE(drained(s, 1000));
    EXPECT_EQ(commitSyncRequests, std::vector<Uuid>{song.id});
    EXPECT_EQ(BranchService::shared().branchVersion(songFolder("user-1", song.id), "main"), 4);
    EXPECT_EQ(BranchService::shared().remoteBranch(songFolder("user-1", song.id), "origin", "main")->headCommitID,
              hashOf(2));
    EXPECT_EQ(server.song(song.id.toString())->branches.at("main").version, 4);

    // Another user's song answers 403: the entry ends at once saying so, and the rest goes on.
    TestSyncServer::Song foreign;
    foreign.owner = "user-2";
    const Uuid foreignID = Uuid::random();
    server.putSong(foreignID.toString(), foreign);
    server.clearLog();
    s.enqueue({O::PullTags{foreignID}});
    s.enqueue({O::PushTag{song.id, "v2", hashOf(3).hash}});
    ASSERT_TRUE(drained(s, 5000));
    EXPECT_EQ(server.song(song.id.toString())->tags.count("v2"), 1u);
    EXPECT_EQ(server.requestCount("GET /api/songs/" + foreignID.toString()), 1);
    EXPECT_EQ(s.lastError(), "Access denied for the song \"Song " + foreignID.toString().substr(0, 8) + "\"");
    EXPECT_TRUE(s.isServerReachable()); // 403 is not the server's fault
}

// Catches: connection failures that never give up, or a server back on its port that is never noticed,
// or work lost or doubled across the outage.
TEST_F(FileSyncTest, ServerDownThenUpOnTheSamePort) {
    SongFixture a = saveSong();
    SongFixture b = saveSong();
    auto& s = make();
    s.setNetworkOnline(true);
    ASSERT_TRUE(drive([&] { return s.isServerReachable() && !s.isSyncing(); }));
    server.stop();
    for (const SongFixture* song : {&a, &b}) {
        s.enqueue({O::CreateSong{song->id, "Song"}});
        s.enqueue({O::UploadDatabase{song->id, "Song"}});
        s.queuePushCommits(song->id, std::nullopt);
    }
    ASSERT_TRUE(drive([&] { return !s.isServerReachable() && !s.isSyncing(); }, 20000));
    EXPECT_EQ(s.lastError(), "Server unreachable");
    EXPECT_EQ(s.pendingOperations(), 6);
    drive([] { return false; }, 40000); // health checks every 15 s, nothing answers
    server.start();
    ASSERT_TRUE(drained(s, 60000));
    EXPECT_TRUE(s.isServerReachable());
    EXPECT_GE(server.requestCount("GET /health"), 1);
    for (const SongFixture* song : {&a, &b}) {
        const auto remote = server.song(song->id.toString());
        ASSERT_TRUE(remote);
        EXPECT_EQ(remote->commits.size(), 3u);
        EXPECT_TRUE(remote->database);
    }
    EXPECT_EQ(server.requestCount("POST /api/songs"), 2 + 2); // two creates, two commit pushes
}

// Catches: work attempted or files written while offline.
TEST_F(FileSyncTest, OfflineSendsAndWritesNothing) {
    auto& s = make();
    s.setNetworkOnline(false);
    const auto before = treeOf(root);
    server.clearLog();
    s.enqueue({O::DownloadDatabase{Uuid::random(), "Song"}});
    s.syncNow();
    drive([] { return false; }, 90000);
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(treeOf(root), before);
    EXPECT_EQ(s.lastError(), "Offline");
    EXPECT_EQ(s.pendingOperations(), 1);
    EXPECT_FALSE(s.isSyncing());
}

// Catches: waitForSync that never returns, or returns before the queue drained.
TEST_F(FileSyncTest, WaitForSyncTimesOutOrDrains) {
    auto& s = make();
    s.setNetworkOnline(false);
    s.enqueue({O::PullTags{Uuid::random()}});
    auto waiting = s.waitForSync(60.0);
    drive([&] { return waiting.isFinished(); }, 59000);
    EXPECT_FALSE(waiting.isFinished());
    ASSERT_TRUE(drive([&] { return waiting.isFinished(); }, 2000));
    s.setNetworkOnline(true);
    auto draining = s.waitForSync(60.0);
    ASSERT_TRUE(drive([&] { return draining.isFinished(); }, 20000));
    EXPECT_EQ(s.queue().count(), 0);
}

// Catches: a fragment fetched ahead of its turn taking its name before the entry in front of it has
// succeeded, leaving the queue with it, being fetched again on every retry of that entry, or staying
// beside the fragment once taken.
TEST_F(FileSyncTest, FragmentFetchedAheadWaitsForItsTurn) {
    const Uuid song = Uuid::random(), a = Uuid::random(), b = Uuid::random();
    TestSyncServer::Song remote;
    remote.owner = "user-1";
    remote.fragments[a.toString()] = {"<html>not audio</html>", ""};
    remote.fragments[b.toString()] = {waveBytes(5000, 'b'), ""};
    server.putSong(song.toString(), remote);
    const fs::path audio = audioFolder(songFolder("user-1", song));
    const SyncOperation first{O::DownloadFragment{song, "Song", a, std::nullopt}};
    const SyncOperation second{O::DownloadFragment{song, "Song", b, std::nullopt}};
    const std::string requestsOfB = "GET /api/songs/" + song.toString() + "/fragments/" + b.toString();

    auto& s = make();
    s.setNetworkOnline(true);
    ASSERT_TRUE(drive([&] { return s.isServerReachable() && !s.isSyncing(); }));
    s.enqueue(first);
    s.enqueue(second);
    ASSERT_TRUE(pumpUntil([&] { return retriesOf(s, first.id()) == 1 && server.requestCount(requestsOfB) == 1; }));
    settle(200);
    EXPECT_FALSE(fs::exists(audio / (b.toString() + ".wav"))) << "took its name ahead of the entry in front";
    const auto waiting = s.queue().operations();
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(waiting[0].operation.id(), first.id());
    EXPECT_EQ(waiting[1].operation.id(), second.id());

    remote.fragments[a.toString()] = {waveBytes(5000, 'a'), ""};
    server.putSong(song.toString(), remote);
    ASSERT_TRUE(drained(s));
    EXPECT_EQ(readText(audio / (a.toString() + ".wav")), waveBytes(5000, 'a'));
    EXPECT_EQ(readText(audio / (b.toString() + ".wav")), waveBytes(5000, 'b'));
    EXPECT_EQ(server.requestCount(requestsOfB), 1);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(audio)) files.push_back(e.path().filename().string());
    std::vector<std::string> expected{a.toString() + ".wav", b.toString() + ".wav"};
    std::sort(files.begin(), files.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);
}

// Catches: a write the server refuses with 403 (a read-only collaborator's upload, commit push, head
// move, tag or delete) kept queued and asked again for ever ("1 pending" over "Access denied"),
// marking the server unreachable, saying "Server error: 403" or a song name the user never saw, each
// of the song's other writes asked and refused in turn, a fetch the share still allows ended with
// them, or the local copy touched; and a test server that lets a reader write.
TEST_F(FileSyncTest, WritesRefusedWith403EndSayingAccessDeniedAndLoseNothing) {
    SongFixture song = saveSong("user-2");
    auto& owner = make("user-2");
    for (const auto& op : std::vector<SyncOperation>{{O::CreateSong{song.id, "Demo"}},
                                                     {O::UploadDatabase{song.id, "Demo"}},
                                                     {O::PushCommits{song.id, {hashOf(1).hash, hashOf(2).hash}, std::nullopt}},
                                                     {O::PushBranchHead{song.id, "main", hashOf(2).hash, 0}},
                                                     {O::PushTag{song.id, "v1", hashOf(2).hash}}})
        await(owner.execute(op, "token-2"));
    const Uuid fragment = Uuid::random();
    auto remote = *server.song(song.id.toString());
    remote.sharedWith["user-1"] = TestSyncServer::Access::read;
    remote.fragments[fragment.toString()] = {waveBytes(100), "take.wav"};
    server.putSong(song.id.toString(), remote);
    const auto serverBefore = *server.song(song.id.toString());

    SongFixture copy = song;
    copy.userID = "user-1";
    copy.addCommit(4, {3}, {}, "mine");
    copy.setBranch("main", 4);
    const fs::path shared = folders.sharedSongFolder("user-1", "user-2", song.id);
    SongSaveData data = copy.saveData();
    data.overrideStorageFolder = shared;
    service.saveProjectToFolder(data, shared);
    writeText(audioFolder(shared) / "mine.wav", waveBytes(60));
    const auto localBefore = treeOf(shared);
    const std::string databaseBefore = readText(folders.databasePath(shared));

    auto& s = make("user-1");
    s.setNetworkOnline(true);
    ASSERT_TRUE(drive([&] { return s.isServerReachable() && !s.isSyncing(); }));
    // Tags and fragment deletes carry no owner: their song is named from the owner's folder it is in.
    const std::string inShared = " of the song \"Demo\"";
    const std::string ownerless = " for the song \"Demo\"";
    const std::vector<std::pair<SyncOperation, std::string>> writes = {
        {{O::UploadSharedDatabase{"user-2", song.id, "Demo"}}, " for the song \"Demo\""},
        {{O::UploadSharedFragment{"user-2", song.id, "Demo", Uuid::random(), "mine.wav"}},
         " for \"audio/mine.wav\"" + inShared},
        {{O::PushCommits{song.id, {hashOf(3).hash, hashOf(4).hash}, "user-2"}}, " for the song \"Demo\""},
        {{O::PushBranchHead{song.id, "main", hashOf(4).hash, 1, "user-2"}}, " for the song \"Demo\""},
        {{O::PushTag{song.id, "v2", hashOf(3).hash}}, ownerless},
        {{O::DeleteTag{song.id, "v1"}}, ownerless},
        {{O::DeleteFragment{song.id, fragment}}, ownerless},
    };
    for (const auto& [op, named] : writes) {
        SCOPED_TRACE(op.id());
        server.clearLog();
        s.enqueue(op);
        ASSERT_TRUE(drained(s, 10000)) << "a refused write is kept";
        EXPECT_EQ(s.lastError(), "Access denied" + named);
        EXPECT_TRUE(s.waitingReasons().empty());
        EXPECT_EQ(asked(server), 1) << "asked once";
        EXPECT_TRUE(s.isServerReachable()) << "a refusal is not the server's fault";
    }
    EXPECT_TRUE(commitSyncRequests.empty());

    // Offline, a save's uploads and a fetch of the song wait; back online, the first refusal ends the
    // song's other writes unasked, under its one reason, and the fetch the share allows goes on.
    s.setNetworkOnline(false);
    const Uuid theirs = Uuid::random();
    remote = *server.song(song.id.toString());
    remote.fragments[theirs.toString()] = {waveBytes(80), "theirs.wav"};
    server.putSong(song.id.toString(), remote);
    s.enqueue(writes[0].first);
    s.enqueue(writes[1].first);
    s.enqueue({O::DownloadFragment{song.id, "Demo", theirs, "theirs.wav", "user-2"}});
    s.enqueue(writes[2].first);
    server.clearLog();
    s.setNetworkOnline(true);
    ASSERT_TRUE(drained(s, 10000));
    EXPECT_EQ(server.requestCount("PUT /api/songs/"), 1);
    EXPECT_EQ(server.requestCount("POST /api/songs/"), 0) << "the song's other writes were asked";
    EXPECT_EQ(server.requestCount("GET /api/songs/" + song.id.toString() + "/fragments/" + theirs.toString()),
              1);
    // The song's history names no such take: it is kept under its id.
    const fs::path fetched = audioFolder(shared) / (theirs.toString() + ".wav");
    EXPECT_EQ(readText(fetched), waveBytes(80));
    EXPECT_EQ(s.lastError(), "Access denied" + writes[0].second);

    const auto after = *server.song(song.id.toString());
    EXPECT_EQ(after.database, serverBefore.database);
    EXPECT_EQ(after.commits, serverBefore.commits);
    EXPECT_EQ(after.branches, serverBefore.branches);
    EXPECT_EQ(after.fragments.size(), 2u);
    EXPECT_EQ(after.tags.size(), 1u);
    EXPECT_TRUE(after.tags.contains("v1"));
    fs::remove(fetched);
    EXPECT_EQ(treeOf(shared), localBefore);
    EXPECT_EQ(readText(folders.databasePath(shared)), databaseBefore);

    // Given the right, the same work queued again goes through.
    remote = *server.song(song.id.toString());
    remote.sharedWith["user-1"] = TestSyncServer::Access::readWrite;
    server.putSong(song.id.toString(), remote);
    for (const auto& write : writes) s.enqueue(write.first);
    ASSERT_TRUE(drained(s, 60000));
    EXPECT_EQ(server.song(song.id.toString())->branches.at("main").head, hashOf(4).hash);
    EXPECT_TRUE(server.song(song.id.toString())->tags.contains("v2"));
    EXPECT_EQ(s.lastError(), std::nullopt);

    // Only its owner deletes the song: a collaborator's delete ends naming it as the user knew it,
    // though nothing here holds its name any more.
    fs::remove_all(shared);
    s.rememberSongName(song.id, "Demo");
    s.enqueue({O::DeleteSong{song.id}});
    ASSERT_TRUE(drained(s, 10000));
    EXPECT_EQ(s.lastError(), "Access denied for the song \"Demo\"");
    EXPECT_TRUE(server.song(song.id.toString()));
}

// Catches: the work of a shared song its owner deleted (the server answers 404) retried for ever,
// each entry asked in turn, said as "Server error: 404", or still waiting after a restart.
TEST_F(FileSyncTest, WorkOfASharedSongItsOwnerDeletedEndsAtOnceSayingSo) {
    SongFixture song = saveSong("user-2");
    const fs::path shared = folders.sharedSongFolder("user-1", "user-2", song.id);
    SongSaveData data = song.saveData();
    data.overrideStorageFolder = shared;
    service.saveProjectToFolder(data, shared);
    writeText(audioFolder(shared) / "mine.wav", waveBytes(60));
    std::string left;
    {
        auto& s = make("user-1");
        for (const SyncOperation& op : std::vector<SyncOperation>{
                 {O::UploadSharedDatabase{"user-2", song.id, "Demo"}},
                 {O::UploadSharedFragment{"user-2", song.id, "Demo", Uuid::random(), "mine.wav"}},
                 {O::PushCommits{song.id, {hashOf(3).hash}, "user-2"}},
                 {O::PushBranchHead{song.id, "main", hashOf(3).hash, 1, "user-2"}}})
            s.enqueue(op);
        s.setNetworkOnline(true);
        ASSERT_TRUE(drained(s, 10000));
        EXPECT_EQ(asked(server), 1) << "asked once";
        EXPECT_EQ(s.lastError(), "The song \"Demo\" is no longer on the server");
        EXPECT_TRUE(s.isServerReachable());
        services.clear();
    }
    auto& again = make("user-1");
    EXPECT_EQ(again.pendingOperations(), 0) << "waiting across a restart";
}

// Catches: a song's later entry running while an earlier one of the same song backs off (its head
// moved before its commits, a tag before the upload it names), while other songs' work goes on.
TEST_F(FileSyncTest, ASongsLaterEntriesWaitForItsEarlierFailingOne) {
    SongFixture own = saveSong();
    SongFixture other = saveSong();
    auto& s = make();
    s.setNetworkOnline(true);
    ASSERT_TRUE(drive([&] { return s.isServerReachable() && !s.isSyncing(); }));
    await(s.execute({O::CreateSong{own.id, "Own"}}, "token-1"));
    // The server refuses a head it lacks the commit of (400) until the commit is there.
    const SyncOperation first{O::PushBranchHead{own.id, "main", hashOf(3).hash, 0}};
    const SyncOperation later{O::PushTag{own.id, "v1", hashOf(3).hash}};
    s.enqueue(first);
    s.enqueue(later);
    ASSERT_TRUE(drive([&] { return retriesOf(s, first.id()) == 3; }, 20000));
    s.enqueue({O::CreateSong{other.id, "Other"}});
    ASSERT_TRUE(drive([&] { return server.song(other.id.toString()).has_value(); }, 5000))
        << "other songs wait too";
    ASSERT_TRUE(drive([&] { return retriesOf(s, first.id()) == 5; }, 120000));
    const std::string tags = "/api/songs/" + own.id.toString() + "/tags";
    EXPECT_EQ(server.requestCount("POST " + tags), 0) << "the later entry ran before the failing one";
    EXPECT_EQ(retriesOf(s, later.id()), 0);

    auto remote = *server.song(own.id.toString());
    remote.commits.push_back(nlohmann::json{{"hash", hashOf(3).hash}});
    server.putSong(own.id.toString(), remote);
    ASSERT_TRUE(drained(s, 300000));
    const auto log = server.requestLog();
    const std::string head = "PUT /api/songs/" + own.id.toString() + "/branches/main";
    const auto lastPush = std::find(log.rbegin(), log.rend(), head);
    const auto firstTag = std::find(log.begin(), log.end(), "POST " + tags);
    ASSERT_NE(lastPush, log.rend());
    ASSERT_NE(firstTag, log.end());
    EXPECT_LT(log.rend() - lastPush - 1, firstTag - log.begin()) << "tagged before the head went through";
    EXPECT_EQ(server.song(own.id.toString())->branches.at("main").head, hashOf(3).hash);
    EXPECT_TRUE(server.song(own.id.toString())->tags.contains("v1"));
}

// Catches: a back-off that does not double (a constant wait) or that grows past ten minutes.
TEST_F(FileSyncTest, BackOffDoublesFromTenSecondsUpToTenMinutes) {
    SongFixture song = saveSong();
    auto& s = make();
    s.setNetworkOnline(true);
    ASSERT_TRUE(drive([&] { return s.isServerReachable() && !s.isSyncing(); }));
    await(s.execute({O::CreateSong{song.id, "Demo"}}, "token-1"));
    // A head whose commit the server lacks is refused (400) every time.
    const SyncOperation refused{O::PushBranchHead{song.id, "main", hashOf(3).hash, 0}};
    s.enqueue(refused);
    ASSERT_TRUE(drive([&] { return retriesOf(s, refused.id()) == 3; }, 20000));
    // Time stands still while a run that a poll began is under way, until it has sent the head again
    // or ended on the back-off: how long the machine takes to send adds no virtual seconds. A run held
    // after a failure ends on the clock alone, inside the advance.
    int runsBegun = 0;
    bool syncing = s.isSyncing();
    QObject::connect(&s, &QueuedFileSyncService::changed, &s, [&] {
        if (s.isSyncing() && !syncing) ++runsBegun;
        syncing = s.isSyncing();
    });
    const std::string request = "PUT /api/songs/" + song.id.toString() + "/branches/main";
    const auto nextTry = [&](int limitSeconds) {
        const std::int64_t before = retriesOf(s, refused.id());
        const std::int64_t sent = server.requestCount(request);
        for (int second = 0; second < limitSeconds; ++second) {
            const int begun = runsBegun;
            clock.advance(1000ms);
            if (runsBegun == begun) continue;
            if (!pumpUntil([&] { return server.requestCount(request) > sent || !s.isSyncing(); }, 20000)) return false;
            if (server.requestCount(request) > sent)
                return pumpUntil([&] { return retriesOf(s, refused.id()) > before; }, 20000);
        }
        return false;
    };
    // The first wait (10 s) may end at the idle poll; from then on the active poll (every 10 s) tries
    // again once the back-off has passed.
    double last = clock.now().secondsSince2001;
    ASSERT_TRUE(nextTry(120));
    EXPECT_GE(clock.now().secondsSince2001 - last, 10.0);
    last = clock.now().secondsSince2001;
    for (const double wait : {20.0, 40.0, 80.0, 160.0, 320.0, 600.0, 600.0}) {
        SCOPED_TRACE(wait);
        ASSERT_TRUE(nextTry(700));
        const double gap = clock.now().secondsSince2001 - last;
        EXPECT_GE(gap, wait);
        EXPECT_LE(gap, wait + 22.0); // the next poll, or the one after when a run still held the first
        last = clock.now().secondsSince2001;
    }
}

// Catches: work that can never succeed retried for ever and, once it backs off, holding back every
// later take of its song: a branch whose name no request path can carry (the forms the song screen
// once let a user make), a file name that leaves the audio folder, a take over the size cap (retried
// for hours, naming neither song nor file). Each must end at once without a request, say why (not
// "Invalid server response" for a request never sent; the song and the file for a file), and let the
// song's next take reach the server.
TEST_F(FileSyncTest, WorkThatCanNeverSucceedEndsSayingWhyAndTheSongsNextTakeGoes) {
    SongFixture song = saveSong();
    auto& s = make();
    s.setNetworkOnline(true);
    ASSERT_TRUE(drive([&] { return s.isServerReachable() && !s.isSyncing(); }));
    for (const SyncOperation& op : std::vector<SyncOperation>{
             {O::CreateSong{song.id, "Demo"}},
             {O::PushCommits{song.id, {hashOf(1).hash, hashOf(2).hash, hashOf(3).hash}, std::nullopt}}})
        await(s.execute(op, "token-1"));
    const std::string songPath = "/api/songs/" + song.id.toString();
    const fs::path audio = audioFolder(songFolder("user-1", song.id));

    struct Case {
        std::string what;
        SyncOperation operation;
        std::string reason;
    };
    std::vector<Case> cases;
    for (const auto& [name, reason] : unsendableBranchNames())
        cases.push_back({"branch " + name.substr(0, 8), {O::PushBranchHead{song.id, name, hashOf(3).hash, 0}}, reason});
    cases.push_back({"name leaves the audio folder",
                     {O::UploadFragment{song.id, "Demo", Uuid::random(), "../song.sqlite"}},
                     "The song \"Demo\" cannot sync its file \"../song.sqlite\": The fragment file name "
                     "\"../song.sqlite\" cannot be used as a folder or file name."});
    // An imported take longer than the sync accepts, sparse here.
    writeText(audio / "long.wav", waveBytes(100));
    fs::resize_file(audio / "long.wav", std::uintmax_t(SyncLimits::fragment) + 1);
    cases.push_back({"take over the size cap",
                     {O::UploadFragment{song.id, "Demo", Uuid::random(), "long.wav"}},
                     "The song \"Demo\" cannot sync its file \"audio/long.wav\": it is larger than the sync "
                     "accepts (512 MiB)"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.clearLog();
        const Uuid take = Uuid::random();
        writeText(audio / (take.toString() + ".wav"), waveBytes(100));
        bool drainedInTime = false;
        const std::string log = captureStdout([&] {
            s.enqueue(c.operation);
            s.enqueue({O::UploadFragment{song.id, "Demo", take, take.toString() + ".wav"}});
            drainedInTime = drained(s, 10 * 60 * 1000);
        });
        ASSERT_TRUE(drainedInTime) << "the song's next take is held back";
        EXPECT_EQ(server.song(song.id.toString())->fragments.count(take.toString()), 1u);
        EXPECT_EQ(server.requestCount("PUT " + songPath + "/branches"), 0);
        EXPECT_EQ(server.requestCount("POST " + songPath + "/fragments"), 1) << "only the next take is sent";
        EXPECT_EQ(s.lastError(), c.reason);
        EXPECT_NE(log.find("Giving up on operation " + c.operation.id() + ": " + c.reason), std::string::npos) << log;
        EXPECT_TRUE(s.isServerReachable());
    }

    // The reason stays until a later run moves work again.
    const Uuid take = Uuid::random();
    writeText(audio / (take.toString() + ".wav"), waveBytes(100));
    s.enqueue({O::UploadFragment{song.id, "Demo", take, take.toString() + ".wav"}});
    ASSERT_TRUE(drained(s));
    EXPECT_EQ(s.lastError(), std::nullopt);
}

// Catches: work whose file is only away for a while ended for good at its first attempt (the upload
// of a take moved away and back, of a take linked inside the song whose target is away, of a shared
// song's database), kept in memory only, holding back the song's later work while it waits, not
// retried once the file is back, failing without naming the song and the file, or left out of what the
// sync status says waits; and the same for a
// take that cannot be read for a while and a download into a song whose own audio link leads nowhere
// for a while, which held back the song's later work as a generic failure naming nothing.
TEST_F(FileSyncTest, WorkWhoseFileIsAwayWaitsAsideAndGoesWhenItIsBack) {
    SongFixture own = saveSong();
    const fs::path audio = audioFolder(songFolder("user-1", own.id));
    SongFixture shared = SongFixture::basic();
    const fs::path sharedFolder = folders.sharedSongFolder("user-1", "user-2", shared.id);
    SongSaveData data = shared.saveData();
    data.overrideStorageFolder = sharedFolder;
    service.saveProjectToFolder(data, sharedFolder);
    TestSyncServer::Song remote;
    remote.owner = "user-2";
    remote.sharedWith["user-1"] = TestSyncServer::Access::readWrite;
    server.putSong(shared.id.toString(), remote);
    // A song whose audio folder is a link to a folder of its own.
    SongFixture linkedSong = saveSong();
    const fs::path linkedFolder = songFolder("user-1", linkedSong.id);
    fs::create_directories(linkedFolder / "takes");
    fs::create_directory_symlink("takes", audioFolder(linkedFolder));
    const Uuid remoteTake = Uuid::random();
    TestSyncServer::Song linkedRemote;
    linkedRemote.owner = "user-1";
    linkedRemote.fragments[remoteTake.toString()] = {waveBytes(100), "remote.wav"};
    server.putSong(linkedSong.id.toString(), linkedRemote);

    writeText(audio / "take.wav", waveBytes(100));
    writeText(audio.parent_path() / "takes" / "linked.wav", waveBytes(100));
    fs::create_symlink("../takes/linked.wav", audio / "linked.wav");
    writeText(audio / "locked.wav", waveBytes(100));
    writeText(audio / "next.wav", waveBytes(100));
    writeText(audioFolder(sharedFolder) / "next.wav", waveBytes(100));

    auto& s = make();
    s.setNetworkOnline(true);
    ASSERT_TRUE(drive([&] { return s.isServerReachable() && !s.isSyncing(); }));
    await(s.execute({O::CreateSong{own.id, "Demo"}}, "token-1"));
    // Root reads a file of any mode; this thread checks files as their user would.
    const AsFileOwner user;

    struct Case {
        std::string what;
        SyncOperation waiting;
        fs::path away;
        bool unreadable; // made unreadable in place rather than moved away
        std::string reason;
        std::string request;
        SyncOperation later; // of the same song, with its file there
        std::string laterRequest;
    };
    const Uuid take = Uuid::random(), linked = Uuid::random(), locked = Uuid::random(), next1 = Uuid::random(),
               next2 = Uuid::random(), next3 = Uuid::random(), next4 = Uuid::random();
    const auto fragmentPost = [](const Uuid& song, const Uuid& fragment) {
        return "POST /api/songs/" + song.toString() + "/fragments/" + fragment.toString();
    };
    const std::vector<Case> cases = {
        {"take moved away and back",
         {O::UploadFragment{own.id, "Demo", take, "take.wav"}},
         audio / "take.wav",
         false,
         "Local file not found: \"audio/take.wav\" of the song \"Demo\"",
         fragmentPost(own.id, take),
         {O::UploadFragment{own.id, "Demo", next1, "next.wav"}},
         fragmentPost(own.id, next1)},
        {"link target away",
         {O::UploadFragment{own.id, "Demo", linked, "linked.wav"}},
         audio.parent_path() / "takes" / "linked.wav",
         false,
         "Local file not found: \"audio/linked.wav\" of the song \"Demo\"",
         fragmentPost(own.id, linked),
         {O::UploadFragment{own.id, "Demo", next2, "next.wav"}},
         fragmentPost(own.id, next2)},
        {"shared song's database away",
         {O::UploadSharedDatabase{"user-2", shared.id, "Shared"}},
         folders.databasePath(sharedFolder),
         false,
         "Local file not found: \"song.sqlite\" of the song \"Shared\"",
         "PUT /api/songs/" + shared.id.toString() + "/database",
         {O::UploadSharedFragment{"user-2", shared.id, "Shared", next3, "next.wav"}},
         fragmentPost(shared.id, next3)},
        {"take unreadable for a while",
         {O::UploadFragment{own.id, "Demo", locked, "locked.wav"}},
         audio / "locked.wav",
         true,
         "Local file cannot be read: \"audio/locked.wav\" of the song \"Demo\"",
         fragmentPost(own.id, locked),
         {O::UploadFragment{own.id, "Demo", next4, "next.wav"}},
         fragmentPost(own.id, next4)},
        {"download while the song's audio link leads nowhere",
         {O::DownloadFragment{linkedSong.id, "Second", remoteTake, "remote.wav"}},
         linkedFolder / "takes",
         false,
         "Local file cannot be reached: \"audio/" + remoteTake.toString() +
             ".wav\" of the song \"Second\" (the link \"audio\" leads nowhere)",
         "GET /api/songs/" + linkedSong.id.toString() + "/fragments/" + remoteTake.toString(),
         {O::PushCommits{linkedSong.id, {hashOf(1).hash, hashOf(2).hash, hashOf(3).hash}, std::nullopt}},
         "POST /api/songs/" + linkedSong.id.toString() + "/commits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path parked = c.away.string() + ".parked";
        if (c.unreadable) fs::permissions(c.away, fs::perms::none);
        else fs::rename(c.away, parked);
        bool failed = false;
        const std::string log = captureStdout([&] {
            s.enqueue(c.waiting);
            s.enqueue(c.later);
            failed = pumpUntil([&] { return retriesOf(s, c.waiting.id()) == 1; });
        });
        ASSERT_TRUE(failed);
        EXPECT_EQ(s.queue().operations().back().operation.id(), c.waiting.id())
            << "not behind the song's later work";
        EXPECT_EQ(s.lastError(), c.reason);
        EXPECT_NE(log.find("Keeping operation " + c.waiting.id() + " until its file is back: " + c.reason),
                  std::string::npos)
            << log;
        ASSERT_TRUE(drive([&] { return server.requestCount(c.laterRequest) == 1; }, 10000))
            << "the song's later work waits for the file";
        // Retried while away, into the back-off; on disk all along.
        ASSERT_TRUE(drive([&] { return retriesOf(s, c.waiting.id()) >= 3 && !s.isSyncing(); }, 30000));
        EXPECT_EQ(storedRows(s, c.waiting.id()), 1);
        EXPECT_EQ(s.queue().operations().back().lastError, c.reason);
        // The sync status says what waits and why, whatever the last error now says.
        EXPECT_EQ(s.waitingReasons(), std::vector<std::string>{c.reason});
        const IndicatorModel status = presentIndicator({true, s.isOnline(), s.isServerReachable(), s.isSyncing(),
                                                        s.pendingOperations(), std::nullopt, std::nullopt,
                                                        s.unstoredOperations(), s.waitingReasons()});
        EXPECT_EQ(status.text, "1 pending");
        EXPECT_NE(status.helpText.find("Waiting:\n" + c.reason + "\n"), std::string::npos) << status.helpText;
        // Work of the song queued while it backs off goes too.
        s.enqueue(c.later);
        ASSERT_TRUE(drive([&] { return server.requestCount(c.laterRequest) == 2; }, 5000))
            << "the song's new work waits for the file";
        EXPECT_EQ(server.requestCount(c.request), 0);

        if (c.unreadable) fs::permissions(c.away, fs::perms::owner_read | fs::perms::owner_write);
        else fs::rename(parked, c.away);
        ASSERT_TRUE(drained(s, 15 * 60 * 1000)) << "not retried once back";
        EXPECT_EQ(server.requestCount(c.request), 1);
    }
    EXPECT_TRUE(synccheck::isCompleteWave(audioFolder(linkedFolder) / (remoteTake.toString() + ".wav")));
}

// Catches: fragment work in a song whose audio folder links outside it retried for ever (the
// download was) and holding back the song's later push, touching the outside folder, or ending
// without naming the song and the file.
TEST_F(FileSyncTest, FragmentWorkThroughAnAudioFolderLinkedOutsideEndsAndTheSongsPushGoes) {
    SongFixture song = saveSong();
    const fs::path folder = songFolder("user-1", song.id);
    const fs::path outside = root / "outside";
    fs::remove_all(audioFolder(folder));
    writeText(outside / "take.wav", waveBytes(100));
    fs::create_directory_symlink(outside, audioFolder(folder));
    const Uuid remoteTake = Uuid::random();
    TestSyncServer::Song remote;
    remote.owner = "user-1";
    remote.fragments[remoteTake.toString()] = {waveBytes(100), "remote.wav"};
    server.putSong(song.id.toString(), remote);
    const std::string songPath = "/api/songs/" + song.id.toString();
    const std::string leaves = "The path " + fs::canonical(outside).string() + " lies outside " +
                               fs::canonical(folder).string() + ".";

    auto& s = make();
    s.setNetworkOnline(true);
    ASSERT_TRUE(drive([&] { return s.isServerReachable() && !s.isSyncing(); }));
    const struct {
        std::string what;
        SyncOperation operation;
        std::string file; // as the song would name it
    } cases[] = {
        {"download",
         {O::DownloadFragment{song.id, "Demo", remoteTake, "remote.wav"}},
         remoteTake.toString() + ".wav"},
        {"upload", {O::UploadFragment{song.id, "Demo", Uuid::random(), "take.wav"}}, "take.wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.clearLog();
        const std::string reason = "The song \"Demo\" cannot sync its file \"" + c.file + "\": " + leaves;
        bool drainedInTime = false;
        const std::string log = captureStdout([&] {
            s.enqueue(c.operation);
            s.enqueue(
                {O::PushCommits{song.id, {hashOf(1).hash, hashOf(2).hash, hashOf(3).hash}, std::nullopt}});
            drainedInTime = drained(s, 10 * 60 * 1000);
        });
        ASSERT_TRUE(drainedInTime) << "the song's push is held back";
        EXPECT_EQ(server.requestCount("POST " + songPath + "/commits"), 1);
        EXPECT_EQ(server.song(song.id.toString())->commits.size(), 3u);
        EXPECT_EQ(server.requestCount("GET " + songPath + "/fragments"), 0);
        EXPECT_EQ(server.requestCount("POST " + songPath + "/fragments"), 0);
        EXPECT_EQ(s.lastError(), reason);
        EXPECT_NE(log.find("Giving up on operation " + c.operation.id() + ": " + reason), std::string::npos)
            << log;
    }
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(outside))
        files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"take.wav"});
}

// Catches: work queued while the queue's database refuses writes (a full disk) dropped without a word,
// the status not saying it waits in memory, or the work never stored and sent once writes succeed.
TEST_F(FileSyncTest, WorkTheQueueCannotStoreIsKeptSaidAndStoredOnceItCan) {
    SongFixture song = saveSong();
    writeText(audioFolder(songFolder("user-1", song.id)) / "take.wav", waveBytes(100));
    auto& s = make();
    s.setNetworkOnline(true);
    ASSERT_TRUE(drive([&] { return s.isServerReachable() && !s.isSyncing(); }));
    SQLite::Database refusing(s.queue().file().string(), SQLite::OPEN_READWRITE);
    refusing.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON queue BEGIN SELECT RAISE(ABORT, 'database or disk is "
        "full'); END");
    const auto status = [&] {
        return presentIndicator({true, s.isOnline(), s.isServerReachable(), s.isSyncing(),
                                 s.pendingOperations(), s.lastError(), std::nullopt, s.unstoredOperations()});
    };

    const Uuid take = Uuid::random();
    captureStdout([&] {
        s.enqueue({O::UploadFragment{song.id, "Demo", take, "take.wav"}});
        s.enqueue({O::CreateSong{song.id, "Demo"}});
        drive([] { return false; }, 30000); // polls try to store again, and fail
    });
    EXPECT_EQ(s.unstoredOperations(), 2);
    EXPECT_EQ(s.pendingOperations(), 2);
    EXPECT_EQ(status().text, "2 not saved to disk");
    EXPECT_EQ(status().identifier, "syncStatus_unstored");
    EXPECT_EQ(server.requestCount("POST"), 0);

    refusing.exec("DROP TRIGGER refuse");
    ASSERT_TRUE(drained(s, 90000)); // the next poll stores it
    EXPECT_EQ(s.unstoredOperations(), 0);
    EXPECT_EQ(status().text, "Synced");
    EXPECT_EQ(server.song(song.id.toString())->fragments.count(take.toString()), 1u);
    EXPECT_EQ(server.song(song.id.toString())->name, "Demo");
}

// Catches: work sent while the queue's database refuses to delete its row (a full disk) kept as an
// entry and sent again at once, over and over, until the disk has room; or its row left on disk once
// it has. Each entry reaches the server exactly once.
TEST_F(FileSyncTest, WorkDoneWhileItsRowCannotBeDeletedIsSentOnce) {
    SongFixture song = saveSong();
    writeText(audioFolder(songFolder("user-1", song.id)) / "take.wav", waveBytes(100));
    auto& s = make();
    s.setNetworkOnline(true);
    ASSERT_TRUE(drive([&] { return s.isServerReachable() && !s.isSyncing(); }));
    await(s.execute({O::CreateSong{song.id, "Demo"}}, "token-1"));
    SQLite::Database refusing(s.queue().file().string(), SQLite::OPEN_READWRITE);
    refusing.exec(
        "CREATE TRIGGER refuse BEFORE DELETE ON queue BEGIN SELECT RAISE(ABORT, 'database or disk is "
        "full'); END");

    const Uuid take = Uuid::random();
    const SyncOperation upload{O::UploadFragment{song.id, "Demo", take, "take.wav"}};
    const SyncOperation database{O::UploadDatabase{song.id, "Demo"}};
    const std::string songPath = "/api/songs/" + song.id.toString();
    server.clearLog();
    captureStdout([&] {
        s.enqueue(upload);
        s.enqueue(database);
        drive([] { return false; }, 30000);
    });
    EXPECT_EQ(server.requestCount("POST " + songPath + "/fragments/" + take.toString()), 1);
    EXPECT_EQ(server.requestCount("PUT " + songPath + "/database"), 1);
    EXPECT_EQ(server.requestLog().size(), 2u);
    EXPECT_EQ(s.pendingOperations(), 0);
    EXPECT_EQ(storedRows(s, upload.id()), 1);
    EXPECT_EQ(storedRows(s, database.id()), 1);

    // Work queued meanwhile is new work and goes too, once.
    s.enqueue(upload);
    drive([] { return false; }, 10000);
    EXPECT_EQ(server.requestCount("POST " + songPath + "/fragments/" + take.toString()), 2);

    refusing.exec("DROP TRIGGER refuse");
    ASSERT_TRUE(drive([&] { return storedRows(s, upload.id()) == 0 && storedRows(s, database.id()) == 0; }, 70000))
        << "the rows stay once the disk has room";
    EXPECT_EQ(server.requestLog().size(), 3u);
    EXPECT_EQ(s.queue().unremovedRows(), 0);
}

// Catches: a song deleted here leaving its queued work behind: the uploads of its files wait aside
// for ever ("1 pending" never clears), its download writes the deleted song back into its folder;
// or work for it queued after the delete (by a run begun before it) being taken. Only the delete is
// sent; another song's work stays.
TEST_F(FileSyncTest, DeletingASongDropsItsWaitingWorkAndSendsOnlyTheDelete) {
    SongFixture gone = saveSong();
    SongFixture other = saveSong();
    writeText(audioFolder(songFolder("user-1", other.id)) / "keep.wav", waveBytes(100));
    auto& s = make();
    s.setNetworkOnline(true);
    ASSERT_TRUE(drive([&] { return s.isServerReachable() && !s.isSyncing(); }));
    await(s.execute({O::CreateSong{gone.id, "Gone"}}, "token-1"));
    await(s.execute({O::CreateSong{other.id, "Other"}}, "token-1"));
    s.setNetworkOnline(false);

    const Uuid take = Uuid::random(), kept = Uuid::random();
    s.enqueue({O::UploadFragment{gone.id, "Gone", take, "take.wav"}});
    s.enqueue({O::DownloadFragment{gone.id, "Gone", Uuid::random(), "remote.wav", std::nullopt}});
    s.enqueue({O::UploadDatabase{gone.id, "Gone"}});
    s.enqueue({O::UploadFragment{other.id, "Other", kept, "keep.wav"}});
    fs::remove_all(songFolder("user-1", gone.id)); // deleted here, as the library does before queuing
    s.enqueue({O::DeleteSong{gone.id}});
    // What a run begun before the delete still asks for the song.
    s.enqueue({O::CreateSong{gone.id, "Gone"}});
    s.enqueue({O::UploadDatabase{gone.id, "Gone"}});
    std::vector<std::string> waiting;
    for (const QueuedOperation& entry : await(s.queuedOperations())) waiting.push_back(entry.operation.id());
    EXPECT_EQ(waiting, (std::vector<std::string>{SyncOperation{O::UploadFragment{other.id, "Other", kept, "keep.wav"}}.id(),
                                                 SyncOperation{O::DeleteSong{gone.id}}.id()}));

    server.clearLog();
    captureStdout([&] {
        s.setNetworkOnline(true);
        ASSERT_TRUE(drive([&] { return s.isServerReachable() && s.pendingOperations() == 0; }, 60000));
    });
    EXPECT_FALSE(server.song(gone.id.toString())) << "the song is deleted on the server";
    EXPECT_EQ(server.requestCount("POST /api/songs/" + other.id.toString() + "/fragments/" + kept.toString()), 1);
    for (const std::string& request : server.requestLog())
        if (request.find(gone.id.toString()) != std::string::npos) {
            EXPECT_EQ(request.rfind("DELETE ", 0), 0u) << request;
        }
    EXPECT_FALSE(fs::exists(songFolder("user-1", gone.id))) << "nothing written back into the deleted song";
}

// Catches: the song's own database briefly away (a restore, a file-sync tool) dropping its upload as
// "not yet on disk" (a new song then listed by the server without its database), its commit push
// reading no commits and counting that as sent (the branch push behind it then refused for ever), or
// the branch push writing a new, empty database in its place; or any of them holding back the song's
// take. Each waits aside and is sent once the database is back: the server ends with every commit.
TEST_F(FileSyncTest, WorkOnTheSongsDatabaseWaitsWhileItIsAwayAndSendsEveryCommitOnceBack) {
    auto& s = make();
    s.setNetworkOnline(true);
    ASSERT_TRUE(drive([&] { return s.isServerReachable() && !s.isSyncing(); }));
    const std::string reason = "Local file not found: \"song.sqlite\" of the song \"Demo\"";
    for (const bool onServer : {true, false}) {
        SCOPED_TRACE(onServer ? "song already on the server" : "new song");
        SongFixture song = saveSong();
        const fs::path database = folders.databasePath(songFolder("user-1", song.id));
        const fs::path audio = audioFolder(songFolder("user-1", song.id));
        writeText(audio / "take.wav", waveBytes(100));
        await(s.execute({O::CreateSong{song.id, "Demo"}}, "token-1"));
        if (onServer) {
            await(s.execute({O::PushCommits{song.id, {hashOf(1).hash}, std::nullopt}}, "token-1"));
            await(s.execute({O::UploadDatabase{song.id, "Demo"}}, "token-1"));
        }
        const std::string songPath = "/api/songs/" + song.id.toString();
        const auto takeSent = [&](const Uuid& take) {
            return server.requestCount("POST " + songPath + "/fragments/" + take.toString());
        };
        server.clearLog();

        fs::rename(database, database.string() + ".parked");
        const std::vector<SyncOperation> databaseWork = {
            {O::UploadDatabase{song.id, "Demo"}},
            {O::PushCommits{song.id, {hashOf(1).hash, hashOf(2).hash, hashOf(3).hash}, std::nullopt}},
            {O::PushBranchHead{song.id, "main", hashOf(3).hash, 0}},
        };
        const Uuid take1 = Uuid::random(), take2 = Uuid::random(), take3 = Uuid::random();
        bool firstTake = false, backingOff = false, secondTake = false;
        captureStdout([&] {
            for (const auto& op : databaseWork) s.enqueue(op);
            s.enqueue({O::UploadFragment{song.id, "Demo", take1, "take.wav"}});
            firstTake = drive([&] { return takeSent(take1) == 1; }, 10000);
            // Retried while away, into the back-off; the song's new take still goes.
            backingOff = drive([&] { return retriesOf(s, databaseWork.back().id()) >= 3 && !s.isSyncing(); }, 60000);
            s.enqueue({O::UploadFragment{song.id, "Demo", take2, "take.wav"}});
            secondTake = drive([&] { return takeSent(take2) == 1 && s.pendingOperations() == 3; }, 10000);
        });
        EXPECT_TRUE(firstTake) << "the take waits for the database";
        ASSERT_TRUE(backingOff);
        EXPECT_TRUE(secondTake) << "the new take waits for the database";
        for (const auto& entry : s.queue().operations()) {
            EXPECT_EQ(storedRows(s, entry.operation.id()), 1);
            EXPECT_EQ(entry.lastError, reason) << entry.operation.id();
        }
        EXPECT_EQ(s.pendingOperations(), 3);
        EXPECT_EQ(server.requestCount("PUT " + songPath + "/database"), 0);
        EXPECT_EQ(server.requestCount("POST " + songPath + "/commits"), 0);
        EXPECT_EQ(server.requestCount("PUT " + songPath + "/branches"), 0);
        EXPECT_FALSE(fs::exists(database)) << "made anew while away";

        fs::rename(database.string() + ".parked", database);
        bool sent = false;
        captureStdout([&] {
            s.enqueue({O::UploadFragment{song.id, "Demo", take3, "take.wav"}});
            sent = drained(s, 15 * 60 * 1000);
        });
        ASSERT_TRUE(sent) << "not sent once back";
        const auto remote = *server.song(song.id.toString());
        EXPECT_EQ(remote.commits.size(), 3u);
        EXPECT_TRUE(remote.database);
        ASSERT_TRUE(remote.branches.count("main"));
        EXPECT_EQ(remote.branches.at("main").head, hashOf(3).hash);
        EXPECT_EQ(server.requestCount("PUT " + songPath + "/database"), 1);
        EXPECT_EQ(server.requestCount("POST " + songPath + "/commits"), 1);
        EXPECT_EQ(server.requestCount("PUT " + songPath + "/branches"), 1);
        EXPECT_EQ(takeSent(take3), 1);
        EXPECT_EQ(s.lastError(), std::nullopt);
    }
}
