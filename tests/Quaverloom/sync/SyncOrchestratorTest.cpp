// The program's sync facade against the test sync server, over real storage in a data root of the
// test's own: configuration, queue requests, the sync of one song and of all songs, shared songs.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <fstream>

#include "OrchestratorFixture.h"

namespace qv::test {
namespace {

// Catches: an unconfigured facade touching absent services, or reporting a run it never made.
TEST_F(Orchestrator, UnconfiguredRequestsAreDroppedWithANeutralAnswer) {
    ServerSyncOrchestrator sync;
    const auto song = newSong("Alone", "user-1");
    std::string log = captureStdout([&] {
        EXPECT_EQ(descriptions(await(sync.syncAll({song}, {}))), std::vector<std::string>{"Error: SyncService not configured"});
        EXPECT_EQ(await(sync.syncProject(song)).description(), "Error: SyncService not configured");
        await(sync.queueSongUpload(song->id(), "Alone"));
        EXPECT_TRUE(await(sync.queuedOperations()).empty());
        EXPECT_FALSE(await(sync.reconcile({})).has_value());
    });
    EXPECT_NE(log.find("syncAll: SyncService not configured"), std::string::npos);
    EXPECT_FALSE(sync.syncPhase());
    EXPECT_FALSE(sync.isSyncing());
    EXPECT_FALSE(sync.isConfigured());
}

// Catches: an address taken from the environment that is plain http to another machine, or a
// value that is no address at all.
TEST_F(Orchestrator, TheSyncAddressComesFromTheEnvironmentOnlyWhenSafe) {
    const QUrl builtIn = syncServerURL(nullptr);
    EXPECT_EQ(builtIn.scheme(), "https");
    const struct {
        const char* value;
        const char* expected; // null: the built-in address
    } cases[] = {
        {"https://sync.example.org/", "https://sync.example.org/"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
        {"http://[::1]:9/", "http://[::1]:9/"},
        {"http://sync.example.org/", nullptr},
        {"http://localhost:8080/", nullptr},
        {"ftp://127.0.0.1/", nullptr},
        {"not a url", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        QUrl got;
        captureStdout([&] { got = syncServerURL(c.value); });
        EXPECT_EQ(got, c.expected ? QUrl(c.expected) : builtIn);
    }
}

// Catches: a sync of all songs that does not push a new song or reports it wrongly, a phase left
// behind, or a second run over unchanged songs that is not "Up to date".
TEST_F(Orchestrator, SyncAllCreatesPushesAndThenFindsNothingToDo) {
    auto& sync = configured("user-1");
    const auto song = newSong("First", "user-1");
    std::vector<std::string> phases;
    ServerSyncOrchestrator::SyncAllCallbacks callbacks;
    callbacks.songSynced = [&](const std::shared_ptr<SongProject>&, const SyncResult&) {
        phases.push_back(sync.syncPhase().value_or(""));
        return QtFuture::makeReadyFuture();
    };
    EXPECT_EQ(descriptions(run(sync.syncAll({song}, callbacks))), std::vector<std::string>{"Pushed 2 commits"});
    EXPECT_EQ(phases, std::vector<std::string>{"Syncing First..."});
    const auto onServer = server.song(song->id().toString());
    ASSERT_TRUE(onServer);
    EXPECT_EQ(onServer->branches.at("main").head, head(song->dag(), "main").hash);
    EXPECT_FALSE(sync.syncPhase());
    EXPECT_FALSE(sync.isSyncingAll());

    // The run's one status document lists the song and its branches: nothing else is asked.
    server.clearLog();
    EXPECT_EQ(descriptions(run(sync.syncAll({song}, {}))), std::vector<std::string>{"Up to date"});
    EXPECT_EQ(server.requestCount("GET /api/sync/status"), 1);
    EXPECT_EQ(server.requestCount("GET /api/songs"), 0);
    EXPECT_EQ(server.requestCount("POST"), 0);
}

// An unchanged song is answered from its branch heads, and from the last answer while its database
// file stays as it was; files written long ago take that road. Catches: a kept answer used after
// the file changed (a local edit reported "Up to date" and never pushed), or states taken from the
// heads when a server head differs from the local one (an error instead of the pull).
TEST_F(Orchestrator, UnchangedSongsAreRecognisedAndAChangeOnEitherSideStillSyncs) {
    auto& sync = configured("user-1");
    const auto local = newSong("Edited here", "user-1");
    const auto remote = newSong("Edited elsewhere", "user-1");
    ASSERT_EQ(descriptions(run(sync.syncAll({local, remote}, {}))),
              (std::vector<std::string>{"Pushed 2 commits", "Pushed 2 commits"}));
    const auto settle = [](const SongProject& song, int secondsAgo) {
        fs::last_write_time(DatabaseManager::shared().databasePath(song.storageFolder()),
                            fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
    };
    settle(*local, 60);
    settle(*remote, 60);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        server.clearLog();
        EXPECT_EQ(descriptions(run(sync.syncAll({local, remote}, {}))),
                  (std::vector<std::string>{"Up to date", "Up to date"}));
        EXPECT_EQ(server.requestCount(), 1);
    }

    // The edit was saved a while before this sync.
    editAndSave(*local, {E::tempoChanged{90}});
    settle(*local, 30);
    CommitDAG elsewhere = remote->dag();
    edit(elsewhere, {E::tempoChanged{80}});
    publish(remote->id(), elsewhere);
    EXPECT_EQ(descriptions(run(sync.syncAll({local, remote}, {}))),
              (std::vector<std::string>{"Pushed 1 commit", "Pulled 1 commit"}));
    EXPECT_EQ(server.song(local->id().toString())->branches.at("main").head, head(local->dag(), "main").hash);
    EXPECT_EQ(head(remote->dag(), "main"), head(elsewhere, "main"));
    EXPECT_EQ(descriptions(run(sync.syncAll({local, remote}, {}))),
              (std::vector<std::string>{"Up to date", "Up to date"}));
}

// Catches: a second sync of all songs, or a second request for a song being synced, starting work
// of its own instead of joining the running one.
TEST_F(Orchestrator, ASecondRequestJoinsTheRunningSync) {
    auto& sync = configured("user-1");
    const auto song = newSong("Joined", "user-1");
    server.clearLog();
    auto first = sync.syncAll({song}, {});
    auto second = sync.syncAll({song}, {});
    EXPECT_EQ(descriptions(run(second)), std::vector<std::string>{"Pushed 2 commits"});
    EXPECT_EQ(descriptions(run(first)), std::vector<std::string>{"Pushed 2 commits"});
    EXPECT_EQ(server.requestCount("GET /api/sync/status"), 1);

    editAndSave(*song, {E::tempoChanged{90}});
    server.clearLog();
    auto one = sync.syncProject(song);
    auto two = sync.syncProject(song);
    EXPECT_EQ(run(two).description(), "Pushed 1 commit");
    EXPECT_EQ(run(one).description(), "Pushed 1 commit");
    EXPECT_EQ(server.requestCount("PUT /api/songs/" + song->id().toString() + "/branches/main"), 1);
}

// Catches: a song shared read-only being pushed, an access level read from nowhere, a shared song
// missing from the cached list (a revoked share) taken for one that may be pushed, or a refusal of
// the server shown as anything but "Access denied".
TEST_F(Orchestrator, ASongSharedReadOnlyIsNeverPushed) {
    auto& owner = configured("user-2");
    const auto original = newSong("Shared", "user-2");
    ASSERT_EQ(run(owner.syncProject(original)).description(), "Pushed 2 commits");

    const struct {
        AccessLevel level;
        bool sharedOnServer;
        const char* expected;
        bool reachesServer;
        bool listed;
        bool queued;
    } cases[] = {
        {AccessLevel::read, true, "Error: Access denied", false, true, false},
        {AccessLevel::readWrite, false, "Error: Access denied", false, true, true},
        {AccessLevel::readWrite, true, "Error: Access denied", false, false, false},
        {AccessLevel::readWrite, true, "Pushed 1 commit", true, true, true},
    };
    auto& sync = configured("user-1");
    for (const auto& c : cases) {
        SCOPED_TRACE(toString(c.level));
        auto onServer = *server.song(original->id().toString());
        onServer.sharedWith.clear();
        if (c.sharedOnServer) onServer.sharedWith["user-1"] = serverAccess(c.level);
        server.putSong(original->id().toString(), onServer);
        shared.songs = {SharedSongInfo{original->id(), "Shared", "user-2", {}, {}, {}, c.level, Date::now()}};
        if (!c.listed) shared.songs.clear();

        // The collaborator's copy, in its shared folder, with one edit of its own.
        const auto copy = sharedCopy(*original);
        editAndSave(*copy, {E::tempoChanged{77}});

        server.clearLog();
        EXPECT_EQ(run(sync.syncProject(copy)).description(), c.expected);
        EXPECT_EQ(server.requestCount("PUT /api/songs/" + original->id().toString() + "/branches/main") > 0,
                  c.reachesServer);
        // A queued push too: held offline, so the queue shows what was asked.
        captureStdout([&] { sync.fileSync()->setNetworkOnline(false); });
        run(sync.queueProjectPush(copy));
        EXPECT_EQ(!run(sync.queuedOperations()).empty(), c.queued);
        run(sync.fileSync()->clearQueue());
        captureStdout([&] { sync.fileSync()->setNetworkOnline(true); });
        ASSERT_TRUE(pumpUntil([&] { return sync.isServerReachable(); }));
    }
}

// Catches: the audio a merge of a shared song still lacks fetched into the user's own folder, where
// the song is never loaded from (the merged song then plays silence).
TEST_F(Orchestrator, AMergeOfASharedSongFetchesItsMissingAudioIntoTheSharedFolder) {
    auto& owner = configured("user-2");
    const auto original = newSong("Band", "user-2");
    ASSERT_EQ(run(owner.syncProject(original)).description(), "Pushed 2 commits");
    shareWithUser1(*original, AccessLevel::readWrite);
    auto& sync = configured("user-1");
    const auto copy = sharedCopy(*original);
    editAndSave(*copy, {E::tempoChanged{77}});

    // The owner records a take and pushes it with its audio.
    const Uuid fragment = Uuid::random();
    editAndSave(*original, {E::takeAdded{uuid(7), uuid(1), "Take 1", 0}, E::clipAdded{uuid(9), uuid(7), 0, 0.01},
                            E::fragmentAdded{fragment, uuid(9), "take.wav", 0, 0.01}});
    ASSERT_EQ(run(owner.syncProject(original)).description(), "Pushed 1 commit");
    putFragment(original->id(), fragment, "take.wav");

    server.clearLog();
    EXPECT_EQ(run(sync.syncProject(copy)).description(), "Merged 1 commit");
    const std::string id = original->id().toString();
    EXPECT_TRUE(synccheck::isCompleteWave(folders.sharedSongFolder("user-1", "user-2", original->id()) / "audio" / "take.wav"));
    EXPECT_FALSE(fs::exists(folders.songFolder("user-1", original->id()) / "audio"));
    EXPECT_EQ(server.requestCount("GET /api/songs/" + id + "/fragments/" + fragment.toString()), 1);
}

// Catches: the sync of all songs reading a shared song's audio from the user's own folder (what is
// there is fetched again on every run), or fetching what is missing into that folder.
TEST_F(Orchestrator, SyncAllReadsAndFillsTheFolderASharedSongWasLoadedFrom) {
    server.setStatusListsSharedSongs(true);
    auto& owner = configured("user-2");
    const auto original = newSong("Band", "user-2");
    const Uuid present = Uuid::random(), missing = Uuid::random();
    editAndSave(*original, {E::fragmentAdded{present, uuid(8), "here.wav", 0, 0.01},
                            E::fragmentAdded{missing, uuid(9), "gone.wav", 0, 0.01}});
    ASSERT_EQ(run(owner.syncProject(original)).description(), "Pushed 3 commits");
    putFragment(original->id(), present, "here.wav");
    putFragment(original->id(), missing, "gone.wav");
    shareWithUser1(*original, AccessLevel::readWrite);

    auto& sync = configured("user-1");
    const auto copy = sharedCopy(*original);
    fs::create_directories(copy->audioFolder());
    std::ofstream(copy->audioFolder() / "here.wav", std::ios::binary) << waveBytes(400);

    server.clearLog();
    EXPECT_EQ(descriptions(run(sync.syncAll({copy}, {}))), std::vector<std::string>{"Up to date"});
    const std::string fragments = "GET /api/songs/" + original->id().toString() + "/fragments/";
    EXPECT_EQ(server.requestCount(fragments + present.toString()), 0);
    EXPECT_EQ(server.requestCount(fragments + missing.toString()), 1);
    EXPECT_TRUE(synccheck::isCompleteWave(copy->audioFolder() / "gone.wav"));
    EXPECT_FALSE(fs::exists(folders.songFolder("user-1", original->id())));

    // With all its audio there, a second run finds nothing to fetch.
    std::vector<SyncResult> again;
    const std::string log = captureStdout([&] { again = await(sync.syncAll({copy}, {}), 30000); });
    EXPECT_EQ(descriptions(again), std::vector<std::string>{"Up to date"});
    EXPECT_EQ(log.find("Reconciliation found changes"), std::string::npos);
}

// Catches: a song shared with the user that the server's status lists taken for a new song of the
// user's own (fetched into their own songs folder, where the library offers it as theirs and an edit
// is pushed onto the owner's main), also when the songs shared with the user cannot be had; or
// every listed song left aside, the user's own from another device too.
TEST_F(Orchestrator, ASharedSongTheStatusListsIsNeverStoredAsTheUsersOwn) {
    server.setStatusListsSharedSongs(true);
    auto& owner = configured("user-2");
    const auto theirs = newSong("Band", "user-2");
    ASSERT_EQ(run(owner.syncProject(theirs)).description(), "Pushed 2 commits");
    run(owner.queueSongUpload(theirs->id(), "Band"));
    run(owner.fileSync()->waitForSync(20));
    ASSERT_TRUE(server.song(theirs->id().toString())->database);
    shareWithUser1(*theirs, AccessLevel::readWrite);

    // The user's own song, on the server from another device only.
    auto& sync = configured("user-1");
    const auto mine = newSong("Mine", "user-1");
    ASSERT_EQ(run(sync.syncProject(mine)).description(), "Pushed 2 commits");
    run(sync.queueSongUpload(mine->id(), "Mine"));
    run(sync.fileSync()->waitForSync(20));
    const fs::path mineHere = folders.songFolder("user-1", mine->id());
    fs::remove_all(mineHere);

    const fs::path theirsAsOwn = folders.songFolder("user-1", theirs->id());
    const std::string theirsOnServer = "GET /api/songs/" + theirs->id().toString();
    for (const bool listUnknown : {false, true}) {
        SCOPED_TRACE(listUnknown ? "shared list unknown" : "shared list known");
        shared.fetchFails = listUnknown;
        std::vector<Uuid> found;
        SyncOrchestrator::SyncAllCallbacks callbacks;
        callbacks.newSongs = [&](const std::vector<DiscoveredSong>& songs) {
            for (const auto& song : songs) found.push_back(song.id);
            return chain::done();
        };
        server.clearLog();
        run(sync.syncAll({}, callbacks));
        EXPECT_FALSE(fs::exists(theirsAsOwn));
        EXPECT_EQ(server.requestCount(theirsOnServer), 0) << "nothing of it fetched";
        if (listUnknown) {
            EXPECT_TRUE(found.empty()) << "whose a listed song is cannot be known";
        } else {
            EXPECT_EQ(found, std::vector<Uuid>{mine->id()});
            EXPECT_TRUE(fs::exists(folders.databasePath(mineHere)));
        }
        fs::remove_all(mineHere);
    }
}

// Catches: a branch push the queue had refused (another device moved the branch) dropped without a
// commit sync of the song, so its commits never reach the server's branch.
TEST_F(Orchestrator, ARefusedQueuedPushLeadsToACommitSyncOfThatSong) {
    auto& sync = configured("user-1");
    const auto song = newSong("Moves", "user-1");
    loaded.push_back(song);
    ASSERT_EQ(run(sync.syncProject(song)).description(), "Pushed 2 commits");
    CommitDAG elsewhere = song->dag();
    edit(elsewhere, {E::tempoChanged{90}});
    publish(song->id(), elsewhere);

    editAndSave(*song, {E::trackPanChanged{uuid(1), -0.5}});
    run(sync.queueProjectPush(song));
    const std::string id = song->id().toString();
    captureStdout([&] {
        EXPECT_TRUE(pumpUntil([&] {
            return song->dag().commits().at(head(song->dag(), "main")).parentIDs.size() == 2 &&
                   server.song(id)->branches.at("main").head == head(song->dag(), "main").hash;
        }, 30000));
    });
    EXPECT_EQ(song->currentState().song->tempo, 90);
    EXPECT_DOUBLE_EQ(song->currentState().tracks.at(uuid(1)).pan, -0.5);
}

// Catches: a head update queued ahead of the upload of its commits, or queued for a head that is
// not stored yet: the server refuses a head it lacks.
TEST_F(Orchestrator, AQueuedPushPutsTheCommitsBeforeTheirHead) {
    auto& sync = configured("user-1");
    captureStdout([&] { sync.fileSync()->setNetworkOnline(false); });
    const auto song = newSong("Queued", "user-1");
    run(sync.queueProjectPush(song));
    const auto queued = run(sync.queuedOperations());
    ASSERT_EQ(queued.size(), 2u);
    const auto* commits = std::get_if<SyncOperation::PushCommits>(&queued[0].operation.value);
    const auto* branch = std::get_if<SyncOperation::PushBranchHead>(&queued[1].operation.value);
    ASSERT_TRUE(commits && branch);
    EXPECT_EQ(branch->head, head(song->dag(), "main").hash);
    EXPECT_NE(std::find(commits->commitHashes.begin(), commits->commitHashes.end(), branch->head),
              commits->commitHashes.end());

    run(sync.fileSync()->clearQueue());
    edit(song->dag(), {E::tempoChanged{80}}); // made, not saved
    captureStdout([&] { run(sync.queueProjectPush(song)); });
    EXPECT_TRUE(run(sync.queuedOperations()).empty());
}

// Catches: a save's push sending the whole history again (each save of a long song costing as much
// as its history), or, sending less, leaving the server without a commit it lacks: those of a branch
// whose head is not pushed, or those of saves whose push waited offline across a restart. Each
// commit reaches the server once, and the server ends with every commit and the heads it had before.
TEST_F(Orchestrator, ASavesPushSendsOnlyWhatTheServersHeadsDoNotReach) {
    ServerSyncOrchestrator* sync = &configured("user-1");
    const auto song = newSong("Long", "user-1");
    captureStdout([&] {
        for (int i = 0; i < 200; ++i) edit(song->dag(), {E::tempoChanged{60.0 + i % 80}});
    });
    editAndSave(*song, {E::tempoChanged{150}});
    ASSERT_EQ(run(sync->syncProject(song)).description(),
              "Pushed " + std::to_string(song->dag().allCommits().size()) + " commits");
    const std::string id = song->id().toString();
    const auto pushAndWait = [&] {
        run(sync->queueProjectPush(song));
        run(sync->fileSync()->waitForSync(60));
    };
    const struct {
        const char* what;
        std::function<void()> steps;
    } roads[] = {
        {"one new commit",
         [&] {
             editAndSave(*song, {E::tempoChanged{151}});
             pushAndWait();
         }},
        {"two saves offline, sent after a restart",
         [&] {
             captureStdout([&] { sync->fileSync()->setNetworkOnline(false); });
             for (const double tempo : {152.0, 153.0}) {
                 editAndSave(*song, {E::tempoChanged{tempo}});
                 run(sync->queueProjectPush(song));
             }
             syncs.clear();
             sync = &configured("user-1");
             run(sync->fileSync()->waitForSync(60));
         }},
        // Last: until a head reaches them, the branch's commits go with every push.
        {"a branch whose head is not pushed, then a commit on the current one",
         [&] {
             ASSERT_TRUE(song->createBranch("idea"));
             ASSERT_TRUE(song->checkoutBranch("idea"));
             editAndSave(*song, {E::tempoChanged{154}});
             editAndSave(*song, {E::tempoChanged{155}});
             ASSERT_TRUE(song->checkoutBranch("main"));
             editAndSave(*song, {E::tempoChanged{156}});
             pushAndWait();
         }},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.what);
        road.steps();
        EXPECT_EQ(sync->pendingOperations(), 0);
        std::vector<std::string> notOnce; // sent more than once, or missing on the server
        const auto onServer = *server.song(id);
        for (const Commit& c : song->dag().allCommits())
            if (server.commitPosts(c.id.hash) != 1 || !onServer.hasCommit(c.id.hash))
                notOnce.push_back(c.id.hash.substr(0, 8) + " posted " + std::to_string(server.commitPosts(c.id.hash)));
        EXPECT_EQ(notOnce, std::vector<std::string>{}) << notOnce.size() << " of " << song->dag().allCommits().size();
        EXPECT_EQ(onServer.commits.size(), song->dag().allCommits().size());
        EXPECT_EQ(onServer.branches.size(), 1u);
        EXPECT_EQ(onServer.branches.at("main").head, head(song->dag(), "main").hash);
    }
}

// Catches: a shared song's queued head push without its owner: the server's new branch version goes
// into the user's own folder, the shared copy keeps the old one and its next push is refused.
TEST_F(Orchestrator, AQueuedPushOfASharedSongKeepsTheBranchVersionInItsFolder) {
    auto& owner = configured("user-2");
    const auto original = newSong("Band", "user-2");
    ASSERT_EQ(run(owner.syncProject(original)).description(), "Pushed 2 commits");
    shareWithUser1(*original, AccessLevel::readWrite);
    auto& sync = configured("user-1");
    const auto copy = sharedCopy(*original);
    const std::string id = original->id().toString();
    const fs::path sharedFolder = folders.sharedSongFolder("user-1", "user-2", original->id());
    // The copy takes the server's branches, versions included, through the queue.
    run(sync.queueSongPull(original->id(), std::nullopt, "user-2"));
    run(sync.fileSync()->waitForSync(20));
    ASSERT_EQ(DatabaseManager::shared().branchVersion(sharedFolder, "main"), server.song(id)->branches.at("main").version);
    for (const double tempo : {77.0, 78.0}) {
        SCOPED_TRACE(tempo);
        editAndSave(*copy, {E::tempoChanged{tempo}});
        run(sync.queueProjectPush(copy));
        run(sync.fileSync()->waitForSync(20));
        const auto branch = server.song(id)->branches.at("main");
        EXPECT_EQ(branch.head, head(copy->dag(), "main").hash);
        EXPECT_EQ(DatabaseManager::shared().branchVersion(sharedFolder, "main"), branch.version);
    }
    EXPECT_FALSE(fs::exists(folders.songFolder("user-1", original->id()))) << "the own folder was written";
}

// Catches: the library never told of commits the queue pulled into a song's stored history, so the
// open song goes on showing the old state.
TEST_F(Orchestrator, APullThroughTheQueueTellsTheLibraryWhichSongChanged) {
    auto& sync = configured("user-1");
    const auto song = newSong("Pulled", "user-1");
    ASSERT_EQ(run(sync.syncProject(song)).description(), "Pushed 2 commits");
    CommitDAG elsewhere = song->dag();
    edit(elsewhere, {E::tempoChanged{90}});
    publish(song->id(), elsewhere);

    changedOnDisk.clear();
    run(sync.queueSongPull(song->id(), std::nullopt, std::nullopt));
    bool told = false;
    captureStdout([&] { told = pumpUntil([&] { return !changedOnDisk.empty(); }, 30000); });
    ASSERT_TRUE(told);
    EXPECT_EQ(changedOnDisk.front(), song->id());
    const auto stored = DatabaseManager::shared().loadVersionControlData(song->storageFolder());
    EXPECT_EQ(stored->branches.at("main").headCommitID, head(elsewhere, "main"));
}

// Catches: a fragment recorded as uploaded when its upload was only queued (a failed upload would
// then never be tried again), or a record shared between users.
TEST_F(Orchestrator, AFragmentCountsAsUploadedOnlyOnceTheServerTookIt) {
    auto& sync = configured("user-1");
    const auto song = newSong("Takes", "user-1");
    const Uuid fragment = Uuid::random();
    fs::create_directories(song->audioFolder());
    std::ofstream(song->audioFolder() / "take.wav", std::ios::binary) << waveBytes(400);

    server.setHealthStatus(503);
    sync.fileSync()->setNetworkOnline(false);
    captureStdout([&] {
        await(sync.queueSongUpload(song->id(), "Takes"));
        await(sync.queueFragmentUpload(song->id(), "Takes", fragment, "take.wav"));
    });
    EXPECT_FALSE(sync.isFragmentSynced(song->id(), fragment));

    server.setHealthStatus(200);
    captureStdout([&] {
        sync.fileSync()->setNetworkOnline(true);
        await(sync.fileSync()->waitForSync(20), 30000);
    });
    ASSERT_TRUE(server.song(song->id().toString()));
    EXPECT_EQ(server.song(song->id().toString())->fragments.size(), 1u);
    EXPECT_TRUE(sync.isFragmentSynced(song->id(), fragment));
    run(sync.queueFragmentUpload(song->id(), "Takes", fragment, "take.wav"));
    EXPECT_TRUE(run(sync.queuedOperations()).empty());

    auto& other = configured("user-2");
    EXPECT_FALSE(other.isFragmentSynced(song->id(), fragment));
}

// Catches: a fragment upload answered 200 by a page that is not the server's (a captive portal)
// recorded as uploaded, its entry gone, so that the take is never sent again.
TEST_F(Orchestrator, AFragmentAnsweredByAPortalPageIsSentAgain) {
    auto& sync = configured("user-1");
    const auto song = newSong("Takes", "user-1");
    const Uuid fragment = Uuid::random();
    fs::create_directories(song->audioFolder());
    std::ofstream(song->audioFolder() / "take.wav", std::ios::binary) << waveBytes(400);
    run(sync.queueSongUpload(song->id(), "Takes"));
    captureStdout([&] { await(sync.fileSync()->waitForSync(20), 30000); });
    ASSERT_TRUE(server.song(song->id().toString()));

    server.setHostile(TestSyncServer::Hostile::htmlBody);
    run(sync.queueFragmentUpload(song->id(), "Takes", fragment, "take.wav"));
    captureStdout([&] {
        pumpUntil([&] {
            const auto queued = sync.fileSync()->queue().operations();
            return queued.size() == 1 && queued.front().retryCount >= 1;
        });
    });
    EXPECT_EQ(run(sync.queuedOperations()).size(), 1u);
    EXPECT_FALSE(sync.isFragmentSynced(song->id(), fragment));

    server.setHostile(TestSyncServer::Hostile::none);
    captureStdout([&] { await(sync.fileSync()->waitForSync(20), 30000); });
    EXPECT_TRUE(run(sync.queuedOperations()).empty());
    EXPECT_TRUE(sync.isFragmentSynced(song->id(), fragment));
}

// Catches: a collaborator's fragment queued again at every save after the owner's song took it.
TEST_F(Orchestrator, ASharedFragmentIsQueuedOnlyUntilItsUploadSucceeded) {
    auto& owner = configured("user-2");
    const auto original = newSong("Shared", "user-2");
    ASSERT_EQ(run(owner.syncProject(original)).description(), "Pushed 2 commits");
    auto onServer = *server.song(original->id().toString());
    onServer.sharedWith = {{"user-1", TestSyncServer::Access::readWrite}};
    server.putSong(original->id().toString(), onServer);

    auto& sync = configured("user-1");
    const auto folder = folders.sharedSongFolder("user-1", "user-2", original->id());
    fs::create_directories(folder / "audio");
    std::ofstream(folder / "audio" / "take.wav", std::ios::binary) << waveBytes(400);
    const Uuid fragment = Uuid::random();
    run(sync.queueSharedFragmentUpload("user-2", original->id(), "Shared", fragment, "take.wav"));
    captureStdout([&] { await(sync.fileSync()->waitForSync(20), 30000); });
    ASSERT_EQ(server.song(original->id().toString())->fragments.size(), 1u);
    EXPECT_TRUE(sync.isFragmentSynced(original->id(), fragment));

    run(sync.queueSharedFragmentUpload("user-2", original->id(), "Shared", fragment, "take.wav"));
    EXPECT_TRUE(run(sync.queuedOperations()).empty());
}

// A queued transfer of a song holds the song (its gate). Meanwhile the commit sync of that song
// writes nothing to it, pushes nothing of it, and finishes once the transfer let go; other songs
// sync on. Catches: the import of fetched commits written while the song is held, beside the
// transfer; a push sending the song's commits or head beside the queue's own sends of it; a gate
// that holds back every song.
TEST_F(Orchestrator, ACommitSyncWritesASongOnlyOnceItsTransfersLetGo) {
    auto& sync = configured("user-1");
    const auto pulled = newSong("Pulled", "user-1");
    const auto pushed = newSong("Pushed", "user-1");
    const auto other = newSong("Other", "user-1");
    ASSERT_EQ(descriptions(run(sync.syncAll({pulled, pushed, other}, {}))),
              std::vector<std::string>(3, "Pushed 2 commits"));

    auto& storage = DatabaseManager::shared();
    CommitDAG elsewhere = pulled->dag(), otherElsewhere = other->dag();
    edit(elsewhere, {E::tempoChanged{90}});
    edit(otherElsewhere, {E::tempoChanged{70}});
    const std::string theirs = head(elsewhere, "main").hash;
    const auto storedHead = [&](const SongProject& song) {
        return storage.loadVersionControlData(song.storageFolder())->branches.at("main").headCommitID.hash;
    };
    const struct {
        std::function<void()> change;
        std::shared_ptr<SongProject> held;
        std::function<bool()> reached; // the held song's sync got as far as it goes while the song is held
        std::string unsent;            // a request it leaves until the song is free
        std::function<bool()> stored;
        std::vector<std::string> expected;
    } cases[] = {
        {[&] {
             publish(pulled->id(), elsewhere);
             publish(other->id(), otherElsewhere);
         },
         pulled, [&] { return server.requestCount("POST /api/songs/" + pulled->id().toString() + "/commits/fetch") > 0; },
         "",
         [&] {
             return storage.commitHashes(pulled->storageFolder()).contains(theirs) ||
                    storage.remoteBranch(pulled->storageFolder(), "origin", "main")->headCommitID.hash == theirs;
         },
         {"Pulled 1 commit", "Up to date", "Pulled 1 commit"}},
        {[&] { editAndSave(*pushed, {E::tempoChanged{80}}); }, pushed,
         [&] { return SongSyncGate::shared().waiting(pushed->id()) > 0; },
         "PUT /api/songs/" + pushed->id().toString() + "/branches/main",
         [&] { return storage.branchVersion(pushed->storageFolder(), "main") != 1; },
         {"Up to date", "Up to date", "Pushed 1 commit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held->displayName());
        c.change();
        SongSyncGate::HoldPtr transfer = SongSyncGate::shared().tryEnter(c.held->id());
        ASSERT_TRUE(transfer);
        server.clearLog();
        // The held song last: the others are synced while it is held.
        std::vector<std::shared_ptr<SongProject>> songs{other};
        for (const auto& song : {pulled, pushed})
            if (song != c.held) songs.push_back(song);
        songs.push_back(c.held);
        QFuture<std::vector<SyncResult>> syncing = sync.syncAll(songs, {});
        bool reached = false, early = false;
        captureStdout([&] {
            reached = pumpUntil(c.reached, 20000);
            early = pumpUntil([&] { return syncing.isFinished() || c.stored(); }, 1000);
        });
        EXPECT_TRUE(reached);
        EXPECT_FALSE(early) << "written while the song was held";
        if (!c.unsent.empty()) {
            EXPECT_EQ(server.requestCount(c.unsent), 0) << "sent while the song was held";
        }
        EXPECT_EQ(storedHead(*other), head(otherElsewhere, "main").hash);
        transfer.reset();
        EXPECT_EQ(descriptions(run(syncing)), c.expected);
        EXPECT_TRUE(c.stored());
    }
    EXPECT_EQ(head(pulled->dag(), "main").hash, theirs);
    EXPECT_EQ(storedHead(*pulled), theirs);
    EXPECT_EQ(storedHead(*other), head(otherElsewhere, "main").hash);
}

// The queue already took the server's commits; the pull-and-push merges them in memory and saves
// the merge only once a transfer of the song in flight let go of it. Catches: the merge saved
// while the song is held.
TEST_F(Orchestrator, APullAndPushSavesItsMergeOnlyOnceTheSongIsFree) {
    auto& sync = configured("user-1");
    const auto song = newSong("Merged", "user-1");
    ASSERT_EQ(run(sync.syncProject(song)).description(), "Pushed 2 commits");
    CommitDAG elsewhere = song->dag();
    edit(elsewhere, {E::tempoChanged{90}});
    publish(song->id(), elsewhere);
    editAndSave(*song, {E::trackPanChanged{uuid(1), -0.5}});
    run(sync.queueSongPull(song->id(), std::nullopt, std::nullopt));
    run(sync.fileSync()->waitForSync(20));
    const auto stored = [&] { return DatabaseManager::shared().commitHashes(song->storageFolder()).size(); };
    ASSERT_EQ(stored(), 4u); // the queue took the server's commit

    SongSyncGate::HoldPtr transfer = SongSyncGate::shared().tryEnter(song->id());
    ASSERT_TRUE(transfer);
    QFuture<ServerSyncOrchestrator::CommitSyncResult> syncing = sync.pullAndPush(song);
    captureStdout([&] {
        pumpUntil([&] { return song->dag().commits().size() == 5; }, 20000);
        pumpUntil([] { return false; }, 300);
    });
    EXPECT_EQ(song->dag().commits().size(), 5u); // merged in memory
    EXPECT_FALSE(syncing.isFinished());
    EXPECT_EQ(stored(), 4u) << "saved while the song was held";
    transfer.reset();
    EXPECT_EQ(run(syncing).valueText(), "merged(commitCount: 1)");
    EXPECT_EQ(stored(), 5u);
    EXPECT_EQ(server.song(song->id().toString())->branches.at("main").head, head(song->dag(), "main").hash);
}

// The fast-forward's save holds the song only while it writes: the audio the new commits need is
// downloaded after it by the queue, whose transfer of the song needs the song. Catches: the song
// held from the save on through the wait for the download (the download waits out the queue's
// time limit and the sync returns without the audio).
TEST_F(Orchestrator, TheAudioAFastForwardNeedsArrivesBeforeTheSyncReturns) {
    auto& sync = configured("user-1");
    const auto song = newSong("Forward", "user-1");
    ASSERT_EQ(run(sync.syncProject(song)).description(), "Pushed 2 commits");
    CommitDAG elsewhere = song->dag();
    const Uuid fragment = Uuid::random();
    edit(elsewhere, {E::takeAdded{uuid(7), uuid(1), "Take 1", 0}, E::clipAdded{uuid(9), uuid(7), 0, 0.01},
                     E::fragmentAdded{fragment, uuid(9), "take.wav", 0, 0.01}});
    publish(song->id(), elsewhere);
    putFragment(song->id(), fragment, "take.wav");

    std::optional<SyncResult> result;
    captureStdout([&] {
        try {
            result = await(sync.syncProject(song), 20000);
        } catch (const std::exception&) {
        }
    });
    ASSERT_TRUE(result) << "the sync did not return in time";
    EXPECT_EQ(result->description(), "Pulled 1 commit");
    EXPECT_TRUE(synccheck::isCompleteWave(song->audioFolder() / "take.wav"));
}

// Catches: the wait for the takes a sync fetches held back by other work in the queue (here another
// song's take whose file is away, which waits there until it is back): a merge was then said to be
// done only when the queue-wide wait gave up, 30 s later.
TEST_F(Orchestrator, MissingTakesAreWaitedForWhateverElseTheQueueHolds) {
    onVirtualTime = true;
    auto& sync = configured("user-1");
    const auto other = newSong("Other", "user-1");
    captureStdout(
        [&] { sync.fileSync()->queueUploadFragment(other->id(), "Other", Uuid::random(), "away.wav"); });
    ASSERT_TRUE(pumpUntil([&] { return !sync.fileSync()->waitingReasons().empty(); }))
        << "the away take waits";

    const auto song = newSong("Here", "user-1");
    const Uuid fragment = Uuid::random();
    editAndSave(*song, {E::takeAdded{uuid(7), uuid(1), "Take 1", 0}, E::clipAdded{uuid(9), uuid(7), 0, 0.01},
                        E::fragmentAdded{fragment, uuid(9), "take.wav", 0, 0.01}});
    TestSyncServer::Song onServer;
    onServer.owner = "user-1";
    onServer.name = "Here";
    server.putSong(song->id().toString(), onServer);
    putFragment(song->id(), fragment, "take.wav");

    QFuture<void> done;
    bool came = false;
    const std::string log = captureStdout([&] {
        done = sync.downloadMissingFragments(song);
        // The queue's passes come between the away take's tries; its time stops at 20 s, short of the
        // 30 s after which a wait for the whole queue gave up.
        for (int step = 0; step < 200 && !done.isFinished(); ++step) {
            virtualTime.advance(std::chrono::milliseconds(100));
            pumpUntil([&] { return done.isFinished(); }, 5);
        }
        came = pumpUntil([&] { return done.isFinished(); }, 20000);
    });
    ASSERT_TRUE(came) << "the wait never ended with other work left in the queue\n" << log;
    EXPECT_TRUE(synccheck::isCompleteWave(song->audioFolder() / "take.wav"));
    EXPECT_EQ(sync.fileSync()->pendingOperations(), 1) << "the away take is still queued";
}

// Catches: a configure that empties the persisted queue (work of an earlier run lost) unless asked.
TEST_F(Orchestrator, ConfigureKeepsPersistedWorkUnlessAskedToClear) {
    auto& sync = configured("user-1");
    captureStdout([&] { sync.fileSync()->setNetworkOnline(false); });
    const Uuid id = Uuid::random();
    captureStdout([&] { await(sync.queueSongUpload(id, "Kept")); });
    captureStdout([&] {
        sync.configure("user-1", [] { return chain::ready(std::optional<std::string>("token-1")); }, false);
        pumpUntil([] { return false; }, 50);
    });
    EXPECT_EQ(run(sync.queuedOperations()).size(), 2u);
    captureStdout([&] {
        sync.configure("user-1", [] { return chain::ready(std::optional<std::string>("token-1")); }, true);
        pumpUntil([] { return false; }, 50);
    });
    EXPECT_TRUE(run(sync.queuedOperations()).empty());
}

} // namespace
} // namespace qv::test
