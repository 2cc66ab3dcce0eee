// The program started again after a crash that took the work its queue kept in memory (the queue's
// store refused it: a full disk): what the song folders hold and the server lacks is found and sent.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <fstream>

#include "ProgramSync.h"
#include "SyncClient.h"
#include "sync/SyncQueue.h"
#include "sync/SyncStatusPresenter.h"

namespace qv {
namespace {

using namespace test;

class StartRecovery : public ProgramSync {
protected:
    void TearDown() override {
        quit();
        ProgramSync::TearDown();
    }
    // The program started and shown, signed in, with its first sync of all songs over.
    void start() { launch(); }
    void quit() { closeProgram(); }
    bool settled(int ms = 60000) {
        bool done = false;
        captureStdout([&] {
            done = waitFor(
                [&] {
                    return !sync->isSyncingAll() && !sync->fileSync()->isSyncing() &&
                           sync->pendingOperations() == 0 && !sync->commitSyncService()->status().isActive();
                },
                ms);
        });
        return done;
    }
    ContentViewModel& library() { return app->mainWindow().mainContent()->contentView()->viewModel(); }
    void save(SongProject& song) {
        song.updateCurrentState();
        DatabaseManager::shared().saveProject(song.saveData());
    }
    void writeTake(const SongProject& song, const std::string& name, const std::string& bytes) {
        fs::create_directories(song.audioFolder());
        std::ofstream(song.audioFolder() / name, std::ios::binary) << bytes;
    }
    std::string serverHead(const Uuid& id, const std::string& branch) {
        const auto song = server.song(id.toString());
        if (!song || !song->branches.contains(branch)) return {};
        return song->branches.at(branch).head;
    }
    // From here the queue's store refuses every entry, as on a full disk, until the trigger is dropped.
    std::unique_ptr<SQLite::Database> refuseStores() {
        auto db = std::make_unique<SQLite::Database>(sync->fileSync()->queue().file().string(), SQLite::OPEN_READWRITE);
        db->exec("CREATE TRIGGER refuse BEFORE INSERT ON queue BEGIN SELECT RAISE(ABORT, 'database or disk is "
                 "full'); END");
        return db;
    }
    // A take written into the song's folder and added to its current branch by `author`.
    Uuid recordTake(SongProject& song, const std::string& author, const std::string& file, const std::string& bytes) {
        const Uuid take = Uuid::random();
        writeTake(song, file, bytes);
        song.dag().addCommit(Commit::make({head(song.dag(), song.dag().currentBranch()->name)}, author,
                                          {E::fragmentAdded{take, uuid(9), file, 0, 0.01}}, "Record"));
        save(song);
        return take;
    }
    std::string serverTake(const Uuid& id, const Uuid& fragment) {
        const auto song = server.song(id.toString());
        if (!song || !song->fragments.contains(fragment.toString())) return {};
        return song->fragments.at(fragment.toString()).bytes;
    }
};

// Faults caught: the start of the program sending only what the current branch of each song shows
// (a take recorded on another branch, and that branch's head, never reach the server while the
// badge says "Synced"), or saying nothing of a take that can no longer be sent.
TEST_F(StartRecovery, WhatTheQueueLostInACrashIsFoundOnDiskAndSentAtTheNextStart) {
    const Uuid id = storeSong(UserProfile{"user-1"}, "Crash", 800000000);
    start();
    ASSERT_TRUE(settled());
    ASSERT_TRUE(server.song(id.toString())) << "the first start sends the song";
    const auto song = library().findProject(id);
    ASSERT_TRUE(song);

    // From here the queue's store refuses every entry, as on a full disk.
    SQLite::Database refusing(sync->fileSync()->queue().file().string(), SQLite::OPEN_READWRITE);
    refusing.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON queue BEGIN SELECT RAISE(ABORT, 'database or disk is "
        "full'); END");

    // A branch made and a take recorded on it, its upload and push queued; then back on main, an
    // edit with a take whose file has gone since (its upload can never be sent), its push queued.
    ASSERT_TRUE(song->createBranch("idea"));
    ASSERT_TRUE(song->checkoutBranch("idea"));
    const Uuid take = Uuid::random();
    const std::string recorded = waveFile(800);
    captureStdout([&] {
        writeTake(*song, "take.wav", recorded);
        edit(song->dag(), {track(1, "Vox"), E::takeAdded{uuid(8), uuid(1), "Take 1", 0},
                           E::clipAdded{uuid(9), uuid(8), 0, 10},
                           E::fragmentAdded{take, uuid(9), "take.wav", 0, 0.01}});
        save(*song);
        await(sync->queueFragmentUpload(id, "Crash", take, "take.wav"));
        await(sync->queueProjectPush(song));
        ASSERT_TRUE(song->checkoutBranch("main"));
        edit(song->dag(), {track(2, "Keys"), E::takeAdded{uuid(10), uuid(2), "Take 1", 0},
                           E::clipAdded{uuid(11), uuid(10), 0, 10},
                           E::fragmentAdded{uuid(7), uuid(11), "gone.wav", 0, 0.01}});
        save(*song);
        await(sync->queueProjectPush(song));
    });
    EXPECT_GE(sync->fileSync()->unstoredOperations(), 4);
    EXPECT_TRUE(waitFor([&] {
        return presentIndicator(library().syncIndicatorInputs()).identifier == "syncStatus_unstored";
    }, 10000)) << "the badge says the work waits in memory";
    const std::string mainHead = head(song->dag(), "main").hash;
    const std::string ideaHead = head(song->dag(), "idea").hash;

    quit();
    refusing.exec("DROP TRIGGER refuse");
    ASSERT_NE(serverHead(id, "main"), mainHead);
    ASSERT_EQ(serverTake(id, take), "");

    start();
    EXPECT_TRUE(settled(120000));
    EXPECT_TRUE(serverTake(id, take) == recorded) << "the take the queue lost";
    EXPECT_EQ(serverHead(id, "idea"), ideaHead) << "a branch that is not the current one";
    EXPECT_EQ(serverHead(id, "main"), mainHead);

    // The take that cannot be sent is said in the badge, not "Synced".
    const std::string said =
        "The song \"Crash\" cannot sync its file \"gone.wav\": it is neither on this computer nor on the server";
    EXPECT_TRUE(waitFor([&] { return presentIndicator(library().syncIndicatorInputs()).text == said; }, 10000))
        << presentIndicator(library().syncIndicatorInputs()).text.value_or("(none)");
}

// Fault caught: the look for lost work queuing again what the queue holds, is sending or has sent
// while the sync of all songs runs: a take uploaded twice, a branch's commits POSTed twice.
TEST_F(StartRecovery, WorkTheQueueIsSendingDuringTheLookForLostWorkIsSentOnce) {
    const Uuid id = storeSong(UserProfile{"user-1"}, "Busy", 800000000);
    start();
    ASSERT_TRUE(settled());
    const auto song = library().findProject(id);
    ASSERT_TRUE(song);

    // Offline, a save's takes and a branch's push wait in the queue on disk; the last take's upload
    // is refused by the store, so the program ends holding it in memory and the next start looks for
    // lost work.
    sync->fileSync()->setNetworkOnline(false);
    ASSERT_TRUE(song->createBranch("idea"));
    ASSERT_TRUE(song->checkoutBranch("idea"));
    const std::vector<std::string> names{"a.wav", "b.wav", "c.wav", "d.wav"};
    std::vector<Uuid> takes;
    std::unique_ptr<SQLite::Database> refusing;
    captureStdout([&] {
        edit(song->dag(), {track(1, "Vox"), E::takeAdded{uuid(8), uuid(1), "Take 1", 0},
                           E::clipAdded{uuid(9), uuid(8), 0, 10}});
        for (const std::string& name : names)
            takes.push_back(recordTake(*song, "user-1", name, waveFile(40000)));
        for (std::size_t i = 0; i < 3; ++i) await(sync->queueFragmentUpload(id, "Busy", takes[i], names[i]));
        await(sync->queueProjectPush(song));
        refusing = refuseStores();
        await(sync->queueFragmentUpload(id, "Busy", takes[3], names[3]));
    });
    ASSERT_EQ(sync->fileSync()->unstoredOperations(), 1);
    ASSERT_TRUE(song->checkoutBranch("main"));
    save(*song);
    std::vector<std::string> branchCommits;
    for (const Commit& c : song->dag().allCommits())
        if (!server.song(id.toString())->hasCommit(c.id.hash)) branchCommits.push_back(c.id.hash);
    ASSERT_EQ(branchCommits.size(), 5u);
    const std::string ideaHead = head(song->dag(), "idea").hash;
    quit();
    refusing->exec("DROP TRIGGER refuse");

    // Each answer is slow, so the queue is still sending the stored work when the start's sync of all
    // songs looks for what the server lacks.
    server.setDelay(std::chrono::milliseconds(150));
    start();
    EXPECT_TRUE(settled(120000));
    server.setDelay(std::chrono::milliseconds(0));
    const std::string fragments = "POST /api/songs/" + id.toString() + "/fragments/";
    for (const Uuid& take : takes)
        EXPECT_EQ(server.requestCount(fragments + take.toString()), 1) << take.toString();
    EXPECT_EQ(serverTake(id, takes[3]).size(), waveFile(40000).size()) << "the take the queue lost";
    for (const std::string& hash : branchCommits)
        EXPECT_EQ(server.commitPosts(hash), 1) << hash;
    EXPECT_EQ(serverHead(id, "idea"), ideaHead);
}

// Faults caught: the look for lost work queuing again a branch's commits that the queue is sending,
// or has sent since the look began (the status it reads shows heads, not commits): each POSTed
// twice. No push of the branch's head is queued (the queue may have lost it, as a crash leaves it
// marked), so the commits' own entry is all that tells the look they are on their way.
TEST_F(StartRecovery, CommitsTheQueueIsSendingOrSentDuringTheLookAreSentOnce) {
    const Uuid id = storeSong(UserProfile{"user-1"}, "Busy", 800000000);
    const std::string status = "GET /api/sync/status";
    for (const std::string road : {"sending", "sent"}) {
        SCOPED_TRACE(road);
        start();
        ASSERT_TRUE(settled());
        const auto song = library().findProject(id);
        ASSERT_TRUE(song);
        // Commits on a branch of their own; the current branch stays level with the server, so the
        // song's own sync sends nothing.
        ASSERT_TRUE(song->createBranch(road));
        ASSERT_TRUE(song->checkoutBranch(road));
        captureStdout([&] {
            for (int i = 0; i < 3; ++i) edit(song->dag(), {E::tempoChanged{(road == "sent" ? 80.0 : 70.0) + i}});
        });
        const std::string branchHead = head(song->dag(), road).hash;
        ASSERT_TRUE(song->checkoutBranch("main"));
        save(*song);
        std::vector<std::string> branchCommits;
        for (const Commit& c : song->dag().allCommits())
            if (!server.song(id.toString())->hasCommit(c.id.hash)) branchCommits.push_back(c.id.hash);
        ASSERT_EQ(branchCommits.size(), 3u);
        const auto allPostedOnce = [&] {
            return std::all_of(branchCommits.begin(), branchCommits.end(),
                               [&](const std::string& hash) { return server.commitPosts(hash) == 1; });
        };
        const auto lookedAgain = [&] {
            sync->fileSync()->queue().workLost();
            library().refreshSync(*auth.profile);
        };
        const auto lookDone = [&] { return !sync->fileSync()->queue().mayHaveLostWork(); };

        if (road == "sending") {
            // The commits' upload held by the server while the look runs.
            server.holdRequests("POST /api/songs/" + id.toString() + "/commits");
            ASSERT_TRUE(quietly([&] { sync->fileSync()->queuePushCommits(id, std::nullopt); },
                                [&] { return server.heldCount() == 1; }));
            ASSERT_TRUE(quietly(lookedAgain, lookDone));
            server.releaseHeld();
        } else {
            // The sync of all songs asks for the status, then the look asks for its own: held, it
            // waits while the commits go.
            server.holdRequests(status);
            const std::int64_t asked = server.requestCount(status);
            ASSERT_TRUE(quietly(lookedAgain, [&] { return server.heldCount() == 1; }));
            server.releaseHeld();
            server.holdRequests(status);
            ASSERT_TRUE(quietly([] {}, [&] { return server.heldCount() == 1; }));
            ASSERT_EQ(server.requestCount(status), asked + 2);
            ASSERT_TRUE(quietly([&] { sync->fileSync()->queuePushCommits(id, std::nullopt); },
                                [&] { return allPostedOnce() && sync->pendingOperations() == 0; }));
            server.releaseHeld();
            ASSERT_TRUE(quietly([] {}, lookDone));
        }
        EXPECT_TRUE(settled());
        for (const std::string& hash : branchCommits)
            EXPECT_EQ(server.commitPosts(hash), 1) << hash;
        EXPECT_EQ(serverHead(id, road), branchHead) << "the look sends the head the store refused";
        quit();
    }
}

// Faults caught: the look for lost work passing over songs shared with the user, so a collaborator's
// take lost at a crash never reaches the owner's song while its history names it; or sending the take
// but not the commit that names it (left to the song's own sync, which does not run for a song not
// opened since the start), so the owner's sync says "Up to date" and never shows the take.
TEST_F(StartRecovery, ASharedSongsLostTakeReachesTheOwner) {
    server.addUser("token-2", "user-2");
    Client owner(server.base(), "user-2", "token-2");
    std::shared_ptr<SongProject> theirs = SongProject::initNewSong("Theirs", UserProfile{"user-2"}, 120);
    owner.keepHere(*theirs);
    owner.editAndSave(*theirs, {track(1, "Bass"), E::takeAdded{uuid(8), uuid(1), "Take 1", 0},
                                E::clipAdded{uuid(9), uuid(8), 0, 10}});
    ASSERT_EQ(owner.syncAll({theirs}), std::vector<std::string>{"Pushed 2 commits"});
    owner.waitForQueue();
    const Uuid id = theirs->id();
    auto onServer = *server.song(id.toString());
    onServer.sharedWith = {{"user-1", TestSyncServer::Access::readWrite}};
    server.putSong(id.toString(), onServer);
    const SharedSongInfo info{id, "Theirs", "user-2", std::nullopt, std::nullopt, std::nullopt,
                              AccessLevel::readWrite, Date::now()};
    shared.server = shared.cache = {info};
    projects.saveProjectToFolder(theirs->saveData(), folders.sharedSongFolder("user-1", "user-2", id));

    start();
    ASSERT_TRUE(settled());
    const auto song = library().sharedSongProject(info, *auth.profile);
    ASSERT_TRUE(song);
    // The collaborator records a take; its upload is refused by the store and the program ends.
    auto refusing = refuseStores();
    const std::string recorded = waveFile(700);
    Uuid take;
    captureStdout([&] {
        take = recordTake(*song, "user-1", "mine.wav", recorded);
        await(sync->queueSharedFragmentUpload("user-2", id, "Theirs", take, "mine.wav"));
    });
    ASSERT_GE(sync->fileSync()->unstoredOperations(), 1);
    const std::string recordedHead = head(song->dag(), "main").hash;
    quit();
    refusing->exec("DROP TRIGGER refuse");
    ASSERT_EQ(serverTake(id, take), "");
    ASSERT_NE(serverHead(id, "main"), recordedHead);

    // Started again, the song is not opened.
    start();
    EXPECT_TRUE(settled(120000));
    EXPECT_FALSE(library().findProject(id));
    EXPECT_TRUE(serverTake(id, take) == recorded) << "the owner's song holds the collaborator's take";
    EXPECT_EQ(server.requestCount("POST /api/songs/" + id.toString() + "/fragments/"), 1)
        << "the owner's own takes are theirs to send";
    EXPECT_EQ(serverHead(id, "main"), recordedHead) << "the commit that names the take";

    // The owner's next sync brings the take into the song as the collaborator recorded it.
    EXPECT_EQ(owner.syncAll({theirs}), std::vector<std::string>{"Pulled 1 commit"});
    EXPECT_TRUE(theirs->currentState().fragments.contains(take));
}

} // namespace
} // namespace qv
