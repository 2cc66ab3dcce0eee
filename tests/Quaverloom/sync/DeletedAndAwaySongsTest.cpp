// The sync of songs that are not all here: a song whose database is away for a while, and a song
// deleted while work for it runs. The program's sync against the test sync server, over real storage.

#include <gtest/gtest.h>

#include <set>

#include "OrchestratorFixture.h"

namespace qv::test {
namespace {

class SongsNotAllHere : public Orchestrator {
protected:
    // Everything under `dir`, as paths relative to it.
    static std::set<std::string> filesUnder(const fs::path& dir) {
        std::set<std::string> names;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            names.insert(fs::relative(it->path(), dir).string());
        return names;
    }
    // Deleted as the library deletes a song: its folder goes, then its delete is queued.
    void deleteHere(ServerSyncOrchestrator& sync, const SongProject& song) {
        DatabaseManager::shared().deleteProject("user-1", song.id());
        run(sync.fileSync()->enqueue({SyncOperation::DeleteSong{song.id()}}));
    }
    // Moves the song's database (and its -wal and -shm) aside, as a restore or a file-sync tool does.
    fs::path parkDatabase(const fs::path& folder) {
        const fs::path database = DatabaseManager::shared().databasePath(folder);
        const fs::path parked = root / "parked";
        fs::create_directories(parked);
        for (const char* suffix : {"", "-wal", "-shm"})
            if (fs::exists(database.string() + suffix))
                fs::rename(database.string() + suffix, parked / (database.filename().string() + suffix));
        return parked;
    }
    // Brings it back as a restore by copy does: a file of the same name in the folder by then is kept.
    static void restoreDatabase(const fs::path& parked, const fs::path& folder) {
        for (const auto& entry : fs::directory_iterator(parked))
            fs::copy_file(entry.path(), folder / entry.path().filename(), fs::copy_options::skip_existing);
        fs::remove_all(parked);
    }
    bool quiet(ServerSyncOrchestrator& sync, int ms = 60000) {
        bool came = false;
        captureStdout([&] {
            came = pumpUntil([&] { return !sync.isSyncing() && sync.pendingOperations() == 0; }, ms);
        });
        return came;
    }
};

// Catches: a sync of a song whose database is away (moved by a restore or a file-sync tool) making a
// new song.sqlite in its folder from the server's commits (the song then no longer loads), fetching
// its takes under their ids, queuing work that can only wait, saying nothing or the merge's
// "no common ancestor", or leaving the branch shown "Synced"; and a song that does not sync again
// once its database is back.
TEST_F(SongsNotAllHere, ASongWhoseDatabaseIsAwayStepsAsideAndSyncsOnceItIsBack) {
    auto& sync = configured("user-1");
    const auto song = newSong("Away", "user-1");
    const Uuid take = Uuid::random();
    editAndSave(*song, {E::fragmentAdded{take, uuid(9), "take.wav", 0, 0.01}});
    ASSERT_EQ(run(sync.syncProject(song)).description(), "Pushed 3 commits");
    ASSERT_EQ(sync.branchState("main"), (BranchSyncState{BranchSyncState::synced{}}));
    putFragment(song->id(), take, "take.wav");
    CommitDAG elsewhere = song->dag();
    edit(elsewhere, {E::tempoChanged{80}});
    publish(song->id(), elsewhere);

    const fs::path folder = song->storageFolder();
    const fs::path parked = parkDatabase(folder);
    const auto before = filesUnder(folder);

    const std::string reason = "Local file not found: \"song.sqlite\" of the song \"Away\"";
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "sync of all songs" : "the song's own sync");
        const SyncResult result = all ? run(sync.syncAll({song}, {})).at(0) : run(sync.syncProject(song));
        ASSERT_TRUE(quiet(sync));
        EXPECT_EQ(result.description(), "Error: " + reason);
        EXPECT_EQ(filesUnder(folder), before) << "written into the song's folder";
        EXPECT_EQ(sync.commitSyncService()->status(), (SyncStatus{SyncStatus::error{reason}}));
        EXPECT_EQ(sync.commitSyncService()->lastError(), reason);
        EXPECT_FALSE(sync.branchState("main").is<BranchSyncState::synced>());
        EXPECT_TRUE(run(sync.queuedOperations()).empty());
    }

    restoreDatabase(parked, folder);
    EXPECT_EQ(run(sync.syncProject(song)).description(), "Pulled 1 commit");
    const auto stored = DatabaseManager::shared().loadProject(folder, UserProfile{"user-1"});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->history.branches.at("main").headCommitID, head(elsewhere, "main"));
    EXPECT_EQ(sync.branchState("main"), (BranchSyncState{BranchSyncState::synced{}}));
}

// Catches: a song deleted here coming back: synced by a sync of all songs that began before the delete
// (created again on the server, its database upload waiting aside for ever), written back into its
// folder by its own sync that was fetching at the delete, by its database or take download that
// was running at the delete and was tried again, or by its queued branch push answered after the
// delete. The other song of the run still syncs.
TEST_F(SongsNotAllHere, ASongDeletedWhileWorkForItRunsStaysDeletedHereAndOnTheServer) {
    auto& sync = configured("user-1");
    enum class During { syncOfAllSongs, songSync, databaseDownload, takeDownload, branchPush };
    for (const During during : {During::syncOfAllSongs, During::songSync, During::databaseDownload,
                                During::takeDownload, During::branchPush}) {
        SCOPED_TRACE(static_cast<int>(during));
        const auto gone = newSong("Gone", "user-1");
        const auto kept = newSong("Kept", "user-1");
        const Uuid take = Uuid::random();
        editAndSave(*gone, {E::fragmentAdded{take, uuid(9), "take.wav", 0, 0.01}});
        ASSERT_EQ(descriptions(run(sync.syncAll({gone, kept}, {}))),
                  (std::vector<std::string>{"Pushed 3 commits", "Pushed 2 commits"}));
        ASSERT_TRUE(quiet(sync));
        ASSERT_TRUE(server.song(gone->id().toString())->database);
        putFragment(gone->id(), take, "take.wav");
        if (during == During::syncOfAllSongs) editAndSave(*kept, {E::tempoChanged{90}});
        if (during == During::songSync) {
            CommitDAG elsewhere = gone->dag();
            edit(elsewhere, {E::tempoChanged{80}});
            publish(gone->id(), elsewhere);
        }

        const std::string songPath = "/api/songs/" + gone->id().toString();
        QFuture<std::vector<SyncResult>> syncAll;
        QFuture<SyncResult> songSync;
        switch (during) {
        case During::syncOfAllSongs:
            server.holdRequests("GET /api/sync/status");
            syncAll = sync.syncAll({gone, kept}, {});
            break;
        case During::songSync:
            // Its fetch of the other device's commit is answered before the delete reaches the server.
            server.holdRequests("POST " + songPath + "/commits/fetch");
            songSync = sync.syncProject(gone);
            break;
        case During::databaseDownload:
            server.holdRequests("GET " + songPath + "/database");
            sync.queueDatabaseDownload(gone->id(), "Gone");
            break;
        case During::branchPush:
            // Its answer is taken after the delete: the branch's new version has no song to go into.
            editAndSave(*gone, {E::tempoChanged{70}});
            server.holdRequests("PUT " + songPath + "/branches/main");
            sync.queueProjectPush(gone);
            break;
        case During::takeDownload:
            server.holdRequests("GET " + songPath + "/fragments/" + take.toString());
            sync.queueFragmentDownload(gone->id(), "Gone", take, "take.wav");
            break;
        }
        bool held = false;
        captureStdout([&] { held = pumpUntil([&] { return server.heldCount() == 1; }, 30000); });
        ASSERT_TRUE(held);
        if (during == During::songSync) sync.fileSync()->setNetworkOnline(false);
        deleteHere(sync, *gone);
        if (during == During::syncOfAllSongs) {
            // The delete reaches the server before the run reads its status.
            captureStdout([&] { pumpUntil([&] { return !server.song(gone->id().toString()); }, 30000); });
            ASSERT_FALSE(server.song(gone->id().toString()));
        }
        server.releaseHeld();
        if (during == During::syncOfAllSongs) {
            EXPECT_EQ(descriptions(run(syncAll)), std::vector<std::string>{"Pushed 1 commit"});
        }
        if (during == During::songSync) {
            EXPECT_EQ(run(songSync).description(), "Error: Local file not found: \"song.sqlite\" of the song \"Gone\"");
            sync.fileSync()->setNetworkOnline(true);
        }
        ASSERT_TRUE(quiet(sync)) << "work of the deleted song waits";

        EXPECT_FALSE(fs::exists(folders.songFolder("user-1", gone->id()))) << "written back here";
        EXPECT_FALSE(server.song(gone->id().toString())) << "created again on the server";
        EXPECT_EQ(server.song(kept->id().toString())->branches.at("main").head, head(kept->dag(), "main").hash);
        EXPECT_TRUE(fs::exists(DatabaseManager::shared().databasePath(kept->storageFolder())));
    }
}

// Catches: a branch push whose answer comes while the song's database is away writing the branch's
// new version into a new song.sqlite (a file with nothing else, which the song cannot load from and
// which a restore by copy keeps), and the push not taken as done once the database is back.
TEST_F(SongsNotAllHere, ABranchPushAnsweredWhileTheDatabaseIsAwayWritesNothing) {
    auto& sync = configured("user-1");
    const auto song = newSong("Away", "user-1");
    ASSERT_EQ(run(sync.syncProject(song)).description(), "Pushed 2 commits");
    ASSERT_TRUE(quiet(sync));
    editAndSave(*song, {E::tempoChanged{70}});
    const std::string id = song->id().toString();
    server.holdRequests("PUT /api/songs/" + id + "/branches/main");
    run(sync.queueProjectPush(song));
    bool held = false;
    captureStdout([&] { held = pumpUntil([&] { return server.heldCount() == 1; }, 30000); });
    ASSERT_TRUE(held);

    const fs::path folder = song->storageFolder();
    const fs::path parked = parkDatabase(folder);
    const auto before = filesUnder(folder);
    server.releaseHeld();
    const std::string reason = "Local file not found: \"song.sqlite\" of the song \"Away\"";
    const auto waitsForIt = [&] {
        const auto queued = sync.fileSync()->queue().operations();
        return queued.size() == 1 && queued[0].lastError == reason;
    };
    bool waits = false;
    captureStdout([&] { waits = pumpUntil(waitsForIt, 30000); });
    ASSERT_TRUE(waits) << "the answer was taken and the push waits for the database";
    EXPECT_EQ(server.song(id)->branches.at("main").head, head(song->dag(), "main").hash);
    EXPECT_EQ(filesUnder(folder), before) << "written into the song's folder";

    restoreDatabase(parked, folder);
    ASSERT_TRUE(quiet(sync));
    EXPECT_EQ(DatabaseManager::shared().branchVersion(folder, "main"), server.song(id)->branches.at("main").version);
    const auto stored = DatabaseManager::shared().loadProject(folder, UserProfile{"user-1"});
    ASSERT_TRUE(stored) << "the song loads";
    EXPECT_EQ(stored->history.branches.at("main").headCommitID, head(song->dag(), "main"));
}

// Catches: the marks of deleted songs kept in memory only: after a restart while the delete is still
// on its way, the sync of all songs finds the song on the server, takes it for a new one and fetches
// it back (or makes its folder again), and work for it is queued again.
TEST_F(SongsNotAllHere, ADeleteStillOnItsWayAtARestartKeepsTheSongDeleted) {
    const auto song = newSong("Gone", "user-1");
    const std::string songPath = "/api/songs/" + song->id().toString();
    {
        auto& before = configured("user-1");
        ASSERT_EQ(descriptions(run(before.syncAll({song}, {}))), std::vector<std::string>{"Pushed 2 commits"});
        ASSERT_TRUE(quiet(before));
        before.fileSync()->setNetworkOnline(false);
        deleteHere(before, *song);
        syncs.clear(); // the program ends with the delete queued
    }
    server.holdRequests("DELETE " + songPath);
    auto& sync = configured("user-1");
    bool held = false;
    captureStdout([&] { held = pumpUntil([&] { return server.heldCount() == 1; }, 30000); });
    ASSERT_TRUE(held) << "the queue sends the delete";

    server.clearLog();
    EXPECT_EQ(newSongsFound(sync), std::vector<Uuid>{});
    run(sync.queueDatabaseDownload(song->id(), "Gone"));
    EXPECT_EQ(run(sync.queuedOperations()).size(), 1u) << "only the delete waits";

    server.releaseHeld();
    ASSERT_TRUE(quiet(sync));
    EXPECT_FALSE(server.song(song->id().toString()));
    EXPECT_FALSE(fs::exists(folders.songFolder("user-1", song->id())));
    EXPECT_EQ(server.requestCount("GET " + songPath), 0);
}

} // namespace
} // namespace qv::test
