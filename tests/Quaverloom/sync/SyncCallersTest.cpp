// The program's own callers of its sync, each driven as a user reaches it, with the real sync against
// the test sync server and a second machine of its own beside the program: the song screen's merge
// that needs a take from the server, the song screen's cancel of the sync's conflicts, and the save
// of a song someone shared for editing.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "ProgramScreens.h"
#include "sync/SyncQueue.h"
#include "sync/SyncStatusViews.h"
#include "Screenshot.h"

namespace qv {
namespace {

using namespace test;

class SyncCallers : public ProgramScreens {
protected:
    // Runs `then` once, the moment the screen's merge line says the merge from 'feature' is done, while
    // the returned watch lives: the line shows for 3 s only, which polling on a loaded machine can miss.
    struct Watch {
        QMetaObject::Connection connection;
        ~Watch() { QObject::disconnect(connection); }
    };
    [[nodiscard]] static std::unique_ptr<Watch> watchMergeDone(SongDetailView& screen, std::function<void()> then) {
        auto* vm = &screen.viewModel();
        auto watch = std::make_unique<Watch>();
        watch->connection = QObject::connect(vm, &SongDetailViewModel::changed, vm,
                                             [vm, fired = false, then = std::move(then)]() mutable {
                                                 if (fired || vm->mergeMessage() != "Merge complete from 'feature'")
                                                     return;
                                                 fired = true;
                                                 then();
                                             });
        return watch;
    }
};

// Fault caught: the sync's download of the takes a merge brought in does nothing (or is not waited
// for): the song screen says the merge is done while the take exists only on the server.
TEST_F(SyncCallers, AMergedBranchsTakeIsFetchedBeforeTheSongScreenSaysTheMergeIsDone) {
    Client other(server.base());
    std::shared_ptr<SongProject> there;
    const auto song = songFromOtherMachine(other, there);
    ASSERT_TRUE(song) << "the first sync brings the song";
    const Uuid id = there->id();

    // The other machine records a take on a branch of its own and sends both.
    ASSERT_TRUE(there->createBranch("feature"));
    ASSERT_TRUE(there->checkoutBranch("feature"));
    const Uuid take = Uuid::random();
    const std::string recorded = waveFile(700);
    fs::create_directories(there->audioFolder());
    std::ofstream(there->audioFolder() / "take.wav", std::ios::binary) << recorded;
    other.editAndSave(*there, {track(2, "Vox"), E::takeAdded{uuid(8), uuid(2), "Take 1", 0},
                               E::takeSelected{uuid(2), uuid(8)}, E::clipAdded{uuid(9), uuid(8), 0, 1},
                               E::fragmentAdded{take, uuid(9), "take.wav", 0, 0.01}});
    captureStdout([&] { await(other.sync->queueFragmentUpload(id, "Duet", take, "take.wav")); });
    ASSERT_EQ(other.syncAll({there}), std::vector<std::string>{"Pushed 1 commit"});
    other.waitForQueue();
    ASSERT_EQ(server.song(id.toString())->fragments.at(take.toString()).bytes, recorded);

    // Here, a save's sync of the song takes the branch over; its take stays on the server.
    edit(song->dag(), {E::tempoChanged{100}});
    song->updateCurrentState();
    EXPECT_TRUE(quietly([&] { library().saveSong(song); },
                        [&] { return song->dag().getBranch("feature") && quiet(); }));
    const fs::path file = song->audioFolder() / "take.wav";
    ASSERT_TRUE(song->dag().getBranch("feature"));
    ASSERT_FALSE(fs::exists(file));

    // The merge on the song screen, everything the preview offers taken.
    SongDetailView* screen = openScreen(id);
    ASSERT_TRUE(screen);
    ASSERT_TRUE(click("mergeButton"));
    ASSERT_TRUE(click("mergeSourceButton", QStringLiteral("feature")));
    std::optional<std::string> mergeDone; // the take's bytes when the screen said so
    const auto watch = watchMergeDone(*screen, [&] { mergeDone = fs::exists(file) ? fileBytes(file) : "(missing)"; });
    ASSERT_TRUE(click("mergeApplySelected"));
    ASSERT_TRUE(song->currentState().fragments.contains(take)) << "the merge took the take into main";
    // The first moment the screen says the merge is done, the take is on this machine.
    EXPECT_TRUE(quietly([] {}, [&] { return mergeDone.has_value(); }))
        << screen->viewModel().mergeMessage().value_or("(none)");
    const std::string atDone = mergeDone.value_or("(never)");
    EXPECT_TRUE(atDone == recorded) << atDone.substr(0, 16);
    EXPECT_EQ(server.requestCount("GET /api/songs/" + id.toString() + "/fragments/" + take.toString()), 1);
    // The sync of the merge's save, joined until it ends.
    captureStdout([&] { await(sync->syncProject(song), 30000); });
}

// Fault caught: a take recorded on the merged branch on a track both branches share comes only
// when its clip is ticked: a merge of something else leaves it out and never fetches its audio.
TEST_F(SyncCallers, ATakeOnASharedTrackComesWithAMergeOfSomethingElseAndIsFetched) {
    Client other(server.base());
    std::shared_ptr<SongProject> there;
    const auto song = songFromOtherMachine(other, there);
    ASSERT_TRUE(song) << "the first sync brings the song";
    const Uuid id = there->id();

    // The other machine records a take on the shared track on a branch of its own, and changes
    // the tempo there.
    ASSERT_TRUE(there->createBranch("feature"));
    ASSERT_TRUE(there->checkoutBranch("feature"));
    const Uuid take = Uuid::random();
    const std::string recorded = waveFile(500);
    fs::create_directories(there->audioFolder());
    std::ofstream(there->audioFolder() / "take.wav", std::ios::binary) << recorded;
    other.editAndSave(*there, {E::takeAdded{uuid(8), uuid(1), "Take 1", 0}, E::clipAdded{uuid(9), uuid(8), 0, 1},
                               E::fragmentAdded{take, uuid(9), "take.wav", 0, 0.01}, E::tempoChanged{90}});
    captureStdout([&] { await(other.sync->queueFragmentUpload(id, "Duet", take, "take.wav")); });
    other.syncAll({there});
    other.waitForQueue();
    ASSERT_EQ(server.song(id.toString())->fragments.at(take.toString()).bytes, recorded);
    ASSERT_EQ(server.song(id.toString())->branches.count("feature"), 1u);

    // Here, a save's sync of the song takes the branch over.
    edit(song->dag(), {track(2, "Keys")});
    song->updateCurrentState();
    EXPECT_TRUE(quietly([&] { library().saveSong(song); },
                        [&] { return song->dag().getBranch("feature") && quiet(); }));
    ASSERT_TRUE(song->dag().getBranch("feature"));
    const fs::path file = song->audioFolder() / "take.wav";

    // The merge on the song screen with nothing ticked but the tempo.
    SongDetailView* screen = openScreen(id);
    ASSERT_TRUE(screen);
    ASSERT_TRUE(click("mergeButton"));
    ASSERT_TRUE(click("mergeSourceButton", QStringLiteral("feature")));
    ASSERT_TRUE(click("mergeSelectNone"));
    QCheckBox* tempo = nullptr;
    for (auto* row : app->mainWindow().findChildren<QWidget*>(QStringLiteral("tempoChangeRow")))
        if (row->isVisible()) tempo = row->findChild<QCheckBox*>();
    ASSERT_TRUE(tempo);
    captureStdout([&] {
        tempo->click();
        drainEvents();
    });
    bool mergeDone = false;
    const auto watch = watchMergeDone(*screen, [&] { mergeDone = true; });
    ASSERT_TRUE(click("mergeApplySelected"));
    EXPECT_EQ(song->currentState().song->tempo, 90);
    ASSERT_TRUE(song->currentState().fragments.contains(take)) << "the take came with the merge";
    EXPECT_TRUE(quietly([] {}, [&] { return mergeDone; })) << screen->viewModel().mergeMessage().value_or("(none)");
    EXPECT_TRUE(fs::exists(file) && fileBytes(file) == recorded) << "its audio was fetched";
    captureStdout([&] { await(sync->syncProject(song), 30000); });
}

// Fault caught: the sync keeps the conflicts the user cancelled on the song screen (its commit sync
// still holds the set and still says it is resolving conflicts).
TEST_F(SyncCallers, ConflictsCancelledOnTheSongScreenAreClearedInTheSync) {
    Client other(server.base());
    std::shared_ptr<SongProject> there;
    const auto song = songFromOtherMachine(other, there);
    ASSERT_TRUE(song) << "the first sync brings the song";
    const Uuid id = there->id();

    // The same property changed on both machines: this machine's save meets the other's change.
    other.editAndSave(*there, {E::trackVolumeChanged{uuid(1), 0.9}});
    ASSERT_EQ(other.syncAll({there}), std::vector<std::string>{"Pushed 1 commit"});
    library().setSelectedSongID(std::nullopt);
    edit(song->dag(), {E::trackVolumeChanged{uuid(1), 0.2}});
    song->updateCurrentState();
    EXPECT_TRUE(quietly([&] { library().saveSong(song); },
                        [&] { return library().pendingConflictsBySong().contains(id) && quiet(); }));
    ASSERT_TRUE(sync->pendingConflicts());
    EXPECT_EQ(sync->commitSyncService()->status().description(), "Resolving conflicts...");
    const CommitID localHead = head(song->dag(), "main");

    // The song screen shows them; the user cancels.
    ASSERT_TRUE(openScreen(id));
    ASSERT_TRUE(click("cancelConflictResolution"));
    EXPECT_FALSE(button("cancelConflictResolution")) << "the sheet closed";
    EXPECT_FALSE(sync->pendingConflicts());
    EXPECT_FALSE(sync->hasPendingConflicts());
    EXPECT_EQ(sync->commitSyncService()->status().description(), "Idle");
    EXPECT_EQ(head(song->dag(), "main"), localHead) << "a cancel merges nothing";
}

// Fault caught: a save of a song shared for editing queues no upload of its database into the
// owner's song (or the user's own database upload instead): the owner never gets the edit.
TEST_F(SyncCallers, ASavedSharedSongsDatabaseIsQueuedAndReachesTheOwner) {
    Client owner(server.base(), "user-2", "token-2");
    std::shared_ptr<SongProject> theirs = SongProject::initNewSong("Theirs", UserProfile{"user-2"}, 120);
    owner.keepHere(*theirs);
    owner.editAndSave(*theirs, {track(1, "Bass")});
    ASSERT_EQ(owner.syncAll({theirs}), std::vector<std::string>{"Pushed 2 commits"});
    owner.waitForQueue();
    const Uuid id = theirs->id();
    auto onServer = *server.song(id.toString());
    ASSERT_TRUE(onServer.database);
    onServer.sharedWith = {{"user-1", TestSyncServer::Access::readWrite}};
    server.putSong(id.toString(), onServer);
    const SharedSongInfo info{
        id,         "Theirs", "user-2", std::nullopt, std::nullopt, std::nullopt, AccessLevel::readWrite,
        Date::now()};
    shared.server = shared.cache = {info};
    const std::string upload = "PUT /api/songs/" + id.toString() + "/database";
    const std::int64_t ownerUploads = server.requestCount(upload);
    // This machine's copy, where the shared-song screen puts what it downloads.
    projects.saveProjectToFolder(theirs->saveData(), folders.sharedSongFolder("user-1", "user-2", id));

    startProgram();
    const auto opened = library().sharedSongProject(info, *auth.profile);
    ASSERT_TRUE(opened);
    // Offline, the save's upload waits in the queue's database on disk.
    const std::string operationID = "upload-shared-db-user-2-" + id.toString();
    const auto queuedOnDisk = [&] {
        SQLite::Database db(SyncQueue::fileFor(root, "user-1").string(), SQLite::OPEN_READONLY);
        SQLite::Statement count(db, "SELECT count(*) FROM queue WHERE operation_id = ?");
        count.bind(1, operationID);
        return count.executeStep() && count.getColumn(0).getInt() > 0;
    };
    sync->fileSync()->setNetworkOnline(false);
    opened->addTrack("Guitar", 1.0);
    EXPECT_TRUE(quietly([&] { library().saveSong(opened); }, queuedOnDisk)) << operationID;
    EXPECT_EQ(server.requestCount(upload), ownerUploads) << "nothing is sent offline";

    // Back online it is sent into the owner's song, and the owner's machine fetches the edit.
    EXPECT_TRUE(quietly([&] { sync->fileSync()->setNetworkOnline(true); },
                        [&] { return !queuedOnDisk() && quiet(); }));
    EXPECT_EQ(server.requestCount(upload), ownerUploads + 1);
    captureStdout([&] { await(owner.sync->queueDatabaseDownload(id, "Theirs")); });
    owner.waitForQueue();
    const auto fetched = owner.load(id);
    ASSERT_TRUE(fetched);
    std::vector<std::string> names;
    for (const auto& [trackID, t] : fetched->currentState().tracks)
        names.push_back(t.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Bass", "Guitar"}));
}

// Fault caught: a commit sync the server refuses only logged (the sync status says "Synced" over
// it), shown without the song's name, or shown still after the song has synced.
TEST_F(SyncCallers, ARefusedPushShowsInTheSyncStatusWithTheSongUntilItsSyncGoesThrough) {
    Client owner(server.base(), "user-2", "token-2");
    std::shared_ptr<SongProject> theirs = SongProject::initNewSong("Theirs", UserProfile{"user-2"}, 120);
    owner.keepHere(*theirs);
    owner.editAndSave(*theirs, {track(1, "Bass")});
    ASSERT_EQ(owner.syncAll({theirs}), std::vector<std::string>{"Pushed 2 commits"});
    owner.waitForQueue();
    const Uuid id = theirs->id();
    const auto share = [&](TestSyncServer::Access onServer, AccessLevel listed) {
        auto song = *server.song(id.toString());
        song.sharedWith = {{"user-1", onServer}};
        server.putSong(id.toString(), song);
        shared.server = shared.cache = {SharedSongInfo{id, "Theirs", "user-2", std::nullopt, std::nullopt,
                                                       std::nullopt, listed, Date::now()}};
    };
    share(TestSyncServer::Access::read, AccessLevel::read);
    projects.saveProjectToFolder(theirs->saveData(), folders.sharedSongFolder("user-1", "user-2", id));

    startProgram();
    auto* status = app->mainWindow().findChild<SyncStatusIndicator*>();
    ASSERT_TRUE(status);
    ASSERT_TRUE(quietly([] {}, [&] { return status->model().identifier == "syncStatus_synced"; }, 10000))
        << status->model().identifier;
    const auto opened = library().sharedSongProject(shared.server[0], *auth.profile);
    ASSERT_TRUE(opened);

    // An edit of the read-only song: its push is refused, and the status says so, naming the song.
    opened->addTrack("Guitar", 1.0);
    EXPECT_TRUE(quietly([&] { library().saveSong(opened); },
                        [&] { return quiet() && status->model().identifier == "syncStatus_error"; }, 10000))
        << status->shownText().toStdString();
    EXPECT_EQ(status->shownText().toStdString(), "Theirs: Access denied");
    EXPECT_NE(status->model().helpText.find("Theirs: Access denied"), std::string::npos);
    screenshot(app->mainWindow(), "sync-status-refused-push");

    // A sync of all songs that cannot send it either keeps saying so.
    refresh();
    // The indicator takes the run's end from the status's next change, not at the run's last step.
    EXPECT_TRUE(quietly([] {}, [&] { return status->shownText() == "Theirs: Access denied"; }, 10000))
        << status->shownText().toStdString();

    // The owner lets the user edit: the next save's sync goes through and the error goes.
    share(TestSyncServer::Access::readWrite, AccessLevel::readWrite);
    const auto sent = [&] { return server.song(id.toString())->branches.at("main").head == head(opened->dag(), "main").hash; };
    EXPECT_TRUE(quietly([&] { library().saveSong(opened); },
                        [&] { return quiet() && sent() && status->model().identifier == "syncStatus_synced"; }, 10000))
        << status->shownText().toStdString();
    EXPECT_EQ(status->shownText().toStdString(), "Synced");
}

// Fault caught: a save's sync of the song that the sync of all songs is syncing joins it with the
// same future and takes over its one continuation: the sync of all songs never ends, the status says
// "Syncing Duet..." for good, and the refresh waits for ever.
TEST_F(SyncCallers, ASavesSyncThatJoinsTheSyncOfAllSongsLetsBothEnd) {
    Client other(server.base());
    std::shared_ptr<SongProject> there;
    const auto song = songFromOtherMachine(other, there);
    ASSERT_TRUE(song) << "the first sync brings the song";
    const Uuid id = there->id();
    other.editAndSave(*there, {E::tempoChanged{80}});
    ASSERT_EQ(other.syncAll({there}), std::vector<std::string>{"Pushed 1 commit"});

    // The song's sync within the refresh waits in its fetch while the user saves an edit.
    server.holdRequests("POST /api/songs/" + id.toString() + "/commits/fetch");
    QFuture<void> refreshed;
    ASSERT_TRUE(quietly([&] { refreshed = library().refreshSync(*auth.profile); },
                        [&] { return server.heldCount() == 1; }));
    EXPECT_EQ(sync->syncPhase(), "Syncing Duet...");
    edit(song->dag(), {track(2, "Keys")});
    song->updateCurrentState();
    captureStdout([&] {
        library().saveSong(song);
        drainEvents();
    });
    server.releaseHeld();
    EXPECT_TRUE(quietly([] {}, [&] { return refreshed.isFinished() && quiet(); }, 60000));
    EXPECT_FALSE(sync->isSyncingAll());
    EXPECT_EQ(sync->syncPhase(), std::nullopt);
    auto* status = app->mainWindow().findChild<SyncStatusIndicator*>();
    ASSERT_TRUE(status);
    EXPECT_TRUE(quietly([] {}, [&] { return status->model().identifier == "syncStatus_synced"; }, 10000))
        << status->shownText().toStdString();
    // Nothing is left stuck: the next refresh runs and ends too, and brings the save's edit over.
    refresh();
    EXPECT_EQ(library().findProject(id).get(), song.get()) << "one song, one object";
    EXPECT_TRUE(song->currentState().tracks.contains(uuid(2))) << "the save's edit";
    EXPECT_EQ(server.song(id.toString())->branches.at("main").head, head(song->dag(), "main").hash);
}

// Faults caught: the library reading its songs again while a save's sync of one runs (the start's
// sync ending, a refresh that found a song new here) builds a second copy of that song: the sync
// pulls the other machine's branch into the first, the song screen opens on the second, which lacks
// it, and an edit made there is refused on save or sets back on disk and on the server what the sync
// had saved. One song, one object.
TEST_F(SyncCallers, ASongReadAgainWhileItsSyncRunsStaysTheOneCopyThatTheScreenShowsAndSends) {
    Client other(server.base());
    std::shared_ptr<SongProject> there;
    ASSERT_TRUE(songFromOtherMachine(other, there)) << "the first sync brings the song";
    const Uuid id = there->id();
    struct Road {
        const char* name;
        std::function<void()> reads;
        std::function<bool()> done; // the songs were read again
    };
    Uuid arrived;
    const std::vector<Road> roads{
        {"the library reads its songs again", [&] { library().reloadProjects(); }, [] { return true; }},
        {"a refresh finds a song new here",
         [&] {
             const std::shared_ptr<SongProject> song =
                 SongProject::initNewSong("Arrived", UserProfile{"user-1"}, 120);
             other.keepHere(*song);
             other.editAndSave(*song, {track(1, "Bass")});
             other.syncAll({song});
             arrived = song->id();
             library().refreshSync(*auth.profile);
         },
         [&] { return library().findProject(arrived) != nullptr; }},
    };
    int n = 0;
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        const std::string branch = "feature-" + std::to_string(++n);
        // The song off screen, as when another song is open.
        captureStdout([&] {
            library().setSelectedSongID(std::nullopt);
            drainEvents();
        });
        const SongProjectPtr song = library().findProject(id);
        ASSERT_TRUE(song);
        // The other machine sends a branch of its own.
        ASSERT_TRUE(there->createBranch(branch));
        ASSERT_TRUE(there->checkoutBranch(branch));
        other.editAndSave(*there, {E::tempoChanged{90.0 + n}});
        other.syncAll({there});
        ASSERT_TRUE(server.song(id.toString())->branches.contains(branch));

        // A save's sync here waits in its fetch while the library reads its songs again.
        server.holdRequests("POST /api/songs/" + id.toString() + "/commits/fetch");
        edit(song->dag(), {track(10 + n, "Keys")});
        song->updateCurrentState();
        ASSERT_TRUE(quietly([&] { library().saveSong(song); }, [&] { return server.heldCount() == 1; }));
        ASSERT_TRUE(quietly(road.reads, road.done));
        server.releaseHeld();
        ASSERT_TRUE(quietly([] {}, [&] { return song->dag().getBranch(branch) && quiet(); }, 60000))
            << "the save's sync never pulled the branch";

        // One copy: the sync's is the library's and the screen's, with what was pulled.
        EXPECT_EQ(library().findProject(id).get(), song.get()) << "a second copy is listed";
        SongDetailView* screen = openScreen(id);
        ASSERT_TRUE(screen);
        EXPECT_EQ(screen->project().get(), song.get());
        EXPECT_TRUE(screen->project()->dag().getBranch(branch)) << "the screen lacks the pulled branch";

        // A rename on the screen is saved and sent, over what the sync saved.
        const std::string name = "Duet " + std::to_string(n);
        captureStdout([&] {
            screen->viewModel().beginSongNameEdit();
            screen->viewModel().setEditedSongName(name);
            screen->viewModel().commitSongNameEdit(); // saved, then synced
        });
        const auto sent = [&] {
            const auto main = screen->project()->dag().getBranch("main");
            return main && server.song(id.toString())->branches.at("main").head == main->headCommitID.hash;
        };
        EXPECT_TRUE(quietly([] {}, [&] { return sent() && quiet(); }))
            << screen->viewModel().saveError().value_or("the rename never reached the server");
        EXPECT_EQ(screen->viewModel().saveError(), std::nullopt);
        const auto stored = projects.loadProject(folders.songFolder("user-1", id), UserProfile{"user-1"});
        ASSERT_TRUE(stored);
        const auto onDisk = SongProject::fromStored(*stored);
        EXPECT_EQ(onDisk->displayName(), name);
        EXPECT_TRUE(onDisk->dag().getBranch(branch)) << "the pulled branch is gone from disk";
        EXPECT_EQ(head(onDisk->dag(), "main"), head(song->dag(), "main"));
    }
}

// Fault caught: a song its owner deleted on the other machine coming back: this machine's sync of
// all songs creates it again on the server (the other machine then shows it again after a
// restart), or keeps it in the library, on its open screen and in its folder.
TEST_F(SyncCallers, ASongDeletedOnTheOtherMachineLeavesHereAndStaysGone) {
    Client other(server.base());
    std::shared_ptr<SongProject> there;
    const auto song = songFromOtherMachine(other, there);
    ASSERT_TRUE(song) << "the first sync brings the song";
    const Uuid id = there->id();
    ASSERT_TRUE(openScreen(id));
    other.storage.deleteProject("user-1", id);
    captureStdout([&] { await(other.sync->fileSync()->enqueue({SyncOperation::DeleteSong{id}})); });
    other.waitForQueue();
    ASSERT_FALSE(server.song(id.toString()));

    refresh();
    EXPECT_FALSE(library().findProject(id));
    EXPECT_FALSE(fs::exists(folders.songFolder("user-1", id)));
    auto* detail = qobject_cast<SongDetailView*>(app->mainWindow().mainContent()->contentView()->detailWidget());
    EXPECT_TRUE(!detail || detail->project()->id() != id) << "its screen stays open";
    screenshot(app->mainWindow(), "sync-song-deleted-elsewhere");
    EXPECT_FALSE(server.song(id.toString())) << "created again on the server";

    // Both machines started again: it stays gone everywhere.
    closeProgram();
    startProgram();
    other.restart();
    EXPECT_EQ(other.syncAll({}), std::vector<std::string>{});
    EXPECT_FALSE(library().findProject(id));
    EXPECT_FALSE(fs::exists(folders.songFolder("user-1", id)));
    EXPECT_FALSE(server.song(id.toString()));
    EXPECT_TRUE(other.discovered.empty());
}

} // namespace
} // namespace qv
