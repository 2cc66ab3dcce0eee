// The program of a collaborator on a song another user shares with them, started as the user starts
// it: its sync against the test sync server, its list of shared songs from the test collaboration
// server, the two kept to one state (the share, its level, the song itself) as one server keeps it.
// The owner works on a machine of their own beside it.

#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>

#include <SQLiteCpp/SQLiteCpp.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "ProgramSync.h"
#include "Screenshot.h"
#include "SyncClient.h"
#include "TestCollabServer.h"
#include "collab/SharedSongsCache.h"
#include "collab/SharedSongsClient.h"
#include "collab/UserApiClient.h"
#include "collab/views/SharedSongScreen.h"
#include "song/SongDetailView.h"
#include "song/SongDetailViewModel.h"
#include "sync/SyncQueue.h"
#include "sync/SyncStatusViews.h"

namespace qv {
namespace {

using namespace test;

class Collaborator : public ProgramSync {
protected:
    void SetUp() override {
        server.addUser("token-2", "user-2"); // the owner
        ProgramSync::SetUp();
        collab.tokens = {{"token", "user-1"}};
        collab.users = {{"user-1", {"user-1", "Uma", "uma@example.com"}},
                        {"user-2", {"user-2", "Olivia", "olivia@example.com"}}};
        collab.start();
        api = std::make_unique<UserApiClient>(QUrl(QString::fromStdString(collab.base() + "/")),
                                              [] { return QtFuture::makeReadyFuture(std::string("token")); });
        UserApiClient::setShared(api.get());
        cache = std::make_unique<SharedSongsCache>(&folders);
        SharedSongsCache::setShared(cache.get());
        list = std::make_unique<SharedSongsClient>(api.get(), cache.get(), &folders);
        SharedSongsService::setShared(list.get());
        sharedSongs = list.get();
    }
    void TearDown() override {
        quit();
        SharedSongsService::setShared(nullptr);
        SharedSongsCache::setShared(nullptr);
        UserApiClient::setShared(nullptr);
        list.reset();
        ProgramSync::TearDown();
    }

    // The program started and shown, signed in as user-1, its first sync of all songs over.
    void start() {
        launch();
        refresh();
    }
    // Once the sync has come to rest.
    void quit() {
        if (!app) return;
        quietly([] {}, [&] { return quiet(); });
        closeProgram();
    }
    ContentView& content() { return *app->mainWindow().mainContent()->contentView(); }
    ContentViewModel& library() { return content().viewModel(); }
    SyncStatusIndicator& status() { return *app->mainWindow().findChild<SyncStatusIndicator*>(); }
    bool quiet() const {
        return !sync->isSyncingAll() && !sync->fileSync()->isSyncing() &&
               !sync->commitSyncService()->status().isActive();
    }
    // The sync badge's refresh, waited for with whatever sync it started.
    void refresh() {
        QFuture<void> refreshed;
        EXPECT_TRUE(quietly(
            [&] { refreshed = library().refreshSync(*auth.profile); },
            [&] { return refreshed.isFinished() && !library().isLoadingSharedSongs() && quiet(); }, 60000));
    }
    QString rowName(const Uuid& id) const { return "sharedSongRow_" + QString::fromStdString(id.toString()); }

    // The owner's song "Theirs" of one track, on the server, shared with user-1 for editing; user-1's
    // copy where the shared song's screen keeps it.
    Uuid ownersSong(Client& owner) {
        std::shared_ptr<SongProject> theirs = SongProject::initNewSong("Theirs", UserProfile{"user-2"}, 120);
        owner.keepHere(*theirs);
        owner.editAndSave(*theirs, {track(1, "Bass")});
        EXPECT_EQ(owner.syncAll({theirs}), std::vector<std::string>{"Pushed 2 commits"});
        owner.waitForQueue();
        const Uuid id = theirs->id();
        {
            std::lock_guard guard(collab.lock);
            auto& song = collab.songs[id.toString()];
            song.owner = "user-2";
            song.name = "Theirs";
            song.database = *server.song(id.toString())->database;
        }
        share(id, AccessLevel::readWrite);
        projects.saveProjectToFolder(theirs->saveData(), folders.sharedSongFolder("user-1", "user-2", id));
        return id;
    }
    // The share as one server keeps it, on both servers; none: the owner ended it.
    void share(const Uuid& id, std::optional<AccessLevel> level) {
        auto song = *server.song(id.toString());
        song.sharedWith.erase("user-1");
        if (level)
            song.sharedWith["user-1"] = *level == AccessLevel::read ? TestSyncServer::Access::read
                                                                    : TestSyncServer::Access::readWrite;
        server.putSong(id.toString(), song);
        std::lock_guard guard(collab.lock);
        auto& access = collab.songs[id.toString()].access;
        access.erase("user-1");
        if (level) access["user-1"] = *level == AccessLevel::read ? "read" : "read_write";
    }
    // The shared song opened from the sidebar, its song screen loaded.
    SharedSongScreen* open(const Uuid& id) {
        SharedSongScreen* screen = nullptr;
        const bool opened = quietly([] {},
                                    [&] {
                                        if (!screen) {
                                            QListWidgetItem* row = content().rowFor(rowName(id));
                                            if (!row) return false;
                                            content().sidebar()->setCurrentItem(row);
                                            screen =
                                                dynamic_cast<SharedSongScreen*>(content().detailWidget());
                                        }
                                        return screen && screen->project() && songScreen(*screen) &&
                                               !songScreen(*screen)->viewModel().isLoading();
                                    });
        return opened ? screen : nullptr;
    }
    static SongDetailView* songScreen(SharedSongScreen& screen) {
        for (auto* view : screen.findChildren<SongDetailView*>())
            if (view->isVisible()) return view;
        return nullptr;
    }
    static QString shownText(QWidget& widget, const char* name) {
        auto* label = widget.findChild<QLabel*>(QString::fromLatin1(name));
        return label && label->isVisible() ? label->text() : QString();
    }
    // An edit on the song screen, saved by it as the user's edits are, on a branch of the user's own
    // (the owner's main branch is protected).
    void editOn(SharedSongScreen& screen) {
        const auto& project = screen.project();
        if (project->dag().currentBranch()->name != "mine") {
            ASSERT_TRUE(project->createBranch("mine"));
            ASSERT_TRUE(project->checkoutBranch("mine"));
        }
        captureStdout([&] {
            songScreen(screen)->viewModel().addAudioTrack();
            drainEvents();
        });
    }
    // A take recorded on the song screen, on a branch of the user's own, and saved as the screen saves
    // it after the record button's stop.
    Uuid recordInto(SharedSongScreen& screen, const std::string& file, const std::string& bytes) {
        const auto& project = screen.project();
        if (project->dag().currentBranch()->name != "mine") {
            EXPECT_TRUE(project->createBranch("mine"));
            EXPECT_TRUE(project->checkoutBranch("mine"));
        }
        const Uuid take = Uuid::random();
        fs::create_directories(project->audioFolder());
        std::ofstream(project->audioFolder() / file, std::ios::binary) << bytes;
        captureStdout([&] {
            edit(project->dag(), {E::fragmentAdded{take, uuid(9), file, 0, 0.01}});
            project->updateCurrentState();
            library().saveSong(project);
            drainEvents();
        });
        return take;
    }
    std::int64_t storedRows() const {
        SQLite::Database db(SyncQueue::fileFor(root, "user-1").string(), SQLite::OPEN_READONLY);
        SQLite::Statement count(db, "SELECT count(*) FROM queue");
        count.executeStep();
        return count.getColumn(0).getInt64();
    }
    // Whether the sync status comes to show `identifier` (and `text` when given) within a while; the
    // library copies the status once a second.
    bool statusComesTo(const std::string& identifier, const std::optional<std::string>& text = std::nullopt) {
        return quietly([] {},
                       [&] {
                           return quiet() && status().model().identifier == identifier &&
                                  (!text || status().model().text == text);
                       },
                       10000);
    }
    std::string statusSaid() {
        return status().model().identifier + ": " + status().model().text.value_or("");
    }
    // The owner's song put in the user's own library, where its delete is offered; the program
    // started and the delete asked, which only the owner may do. Nothing when the library did not
    // list the song.
    std::optional<Uuid> deleteOwnersSong(Client& owner) {
        const Uuid id = ownersSong(owner);
        projects.saveProjectToFolder(owner.load(id)->saveData(), folders.songFolder("user-1", id));
        start();
        const auto theirs = library().findProject(id);
        if (!theirs) return std::nullopt;
        captureStdout([&] { library().deleteSong(theirs); });
        return id;
    }

    TestCollabServer collab;
    std::unique_ptr<UserApiClient> api;
    std::unique_ptr<SharedSongsCache> cache;
    std::unique_ptr<SharedSongsClient> list;
};

// Faults caught: the open screen of a song whose owner ended the share or deleted it kept showing it
// and taking edits after the refresh dropped it from the sidebar; the work queued for it asked again
// for ever against 403 or 404 ("1 pending", across restarts too); the song coming back into the
// library at the next start; the end of its work ("Access denied …", "… is no longer on the server")
// left red in the status for a song the user can no longer reach.
TEST_F(Collaborator, ASongNoLongerSharedLeavesTheScreenAndItsQueuedWorkEndsOnceLeavingNoError) {
    struct Case {
        std::string what;
        bool deleted; // else the owner ended the share
        bool refusedLate; // the refusal comes after the refreshed list dropped the song
    };
    for (const Case& c : std::vector<Case>{
             {"share ended", false, false}, {"song deleted", true, false}, {"refused once left", false, true}}) {
        SCOPED_TRACE(c.what);
        Client owner(server.base(), "user-2", "token-2");
        const Uuid id = ownersSong(owner);
        start();
        SharedSongScreen* screen = open(id);
        ASSERT_TRUE(screen);

        // Offline, an edit's upload into the owner's song waits in the queue on disk.
        sync->fileSync()->setNetworkOnline(false);
        editOn(*screen);
        ASSERT_TRUE(quietly([] {}, [&] { return storedRows() == 1 && quiet(); }));

        // The owner ends the share, or deletes the song; the collaborator is back online and refreshes.
        if (c.deleted) {
            captureStdout([&] { await(owner.sync->fileSync()->queueDeleteSong(id)); });
            owner.waitForQueue();
            ASSERT_FALSE(server.song(id.toString()));
            std::lock_guard guard(collab.lock);
            collab.songs.erase(id.toString());
        } else {
            share(id, std::nullopt);
        }
        server.clearLog();
        const std::string upload = "PUT /api/songs/" + id.toString() + "/database";
        if (c.refusedLate) server.holdRequests(upload);
        sync->fileSync()->setNetworkOnline(true);
        if (c.refusedLate) {
            QFuture<void> refreshed;
            ASSERT_TRUE(quietly([&] { refreshed = library().refreshSync(*auth.profile); },
                                [&] {
                                    return server.heldCount() == 1 && !library().isLoadingSharedSongs() &&
                                           !library().findProject(id);
                                },
                                60000));
            server.releaseHeld();
            ASSERT_TRUE(quietly([] {}, [&] { return refreshed.isFinished() && quiet(); }, 60000));
        } else {
            refresh();
        }

        // The screen says so and holds no song; the sidebar neither lists nor selects it.
        EXPECT_TRUE(screen->hasLeftSong());
        EXPECT_EQ(content().detailWidget(), screen);
        EXPECT_EQ(shownText(*screen, "sharedSongLeft").toStdString(),
                  "\u201CTheirs\u201D is no longer shared with you: its owner ended the share or deleted the "
                  "song.");
        drainEvents();
        EXPECT_FALSE(screen->findChild<SongDetailView*>()) << "the song can still be edited";
        EXPECT_FALSE(content().rowFor(rowName(id)));
        EXPECT_FALSE(content().sidebar()->currentItem());
        EXPECT_FALSE(library().findProject(id));
        // Its queued work ended with the one reason, asked once.
        EXPECT_EQ(sync->pendingOperations(), 0);
        EXPECT_EQ(storedRows(), 0);
        EXPECT_TRUE(sync->fileSync()->waitingReasons().empty());
        EXPECT_EQ(server.requestCount(upload), 1);
        EXPECT_TRUE(statusComesTo("syncStatus_synced")) << statusSaid();
        screenshot(app->mainWindow(),
                   std::string("collaborator-song-left-") + (c.deleted ? "deleted" : "unshared") +
                       (c.refusedLate ? "-late" : ""));

        // Started again, nothing of it waits or comes back.
        quit();
        start();
        EXPECT_EQ(sync->pendingOperations(), 0);
        EXPECT_FALSE(content().rowFor(rowName(id)));
        EXPECT_TRUE(statusComesTo("syncStatus_synced")) << statusSaid();
        quit();
    }
}

// Faults caught: an upload the server refuses because the owner made the song read-only kept as
// "1 pending … Click to sync now" and asked for ever, hiding "Access denied"; the song screen going on
// showing the refused edit as if the owner's song held it.
TEST_F(Collaborator, AnEditTheOwnerNoLongerAllowsEndsSayingAccessDeniedAndTheScreenSaysItWentNoFurther) {
    Client owner(server.base(), "user-2", "token-2");
    const Uuid id = ownersSong(owner);
    start();
    SharedSongScreen* screen = open(id);
    ASSERT_TRUE(screen);
    const auto serverBefore = *server.song(id.toString());

    // The owner makes the song read-only; the collaborator, not told yet, adds a track.
    share(id, AccessLevel::read);
    server.clearLog();
    editOn(*screen);
    EXPECT_TRUE(statusComesTo("syncStatus_error", "Access denied for the song \"Theirs\"")) << statusSaid();
    EXPECT_EQ(sync->pendingOperations(), 0);
    EXPECT_EQ(server.requestCount("PUT /api/songs/" + id.toString() + "/database"), 1) << "asked again";
    const auto serverAfter = *server.song(id.toString());
    EXPECT_EQ(serverAfter.database, serverBefore.database);
    EXPECT_EQ(serverAfter.commits, serverBefore.commits);
    EXPECT_EQ(serverAfter.branches, serverBefore.branches);

    // The screen takes the new level and says the edit went no further.
    EXPECT_TRUE(quietly([] {},
                        [&] {
                            return !shownText(*screen, "sharedSongNotice").isEmpty() && songScreen(*screen) &&
                                   !songScreen(*screen)->viewModel().isLoading();
                        }));
    EXPECT_EQ(
        shownText(*screen, "sharedSongNotice").toStdString(),
        "The owner made this song read-only for you: changes you made stay on this computer and are not "
        "sent.");
    EXPECT_EQ(screen->sharedSong().accessLevel, AccessLevel::read);
    screenshot(app->mainWindow(), "collaborator-edit-refused");
}

// Faults caught: a refusal left red once its cause went: the owner gave edit access back and the
// refused edit went through, yet "Access denied …" stayed through refreshes until the next edit; a
// refusal that still holds cleared by a refresh while the edit is not sent.
TEST_F(Collaborator, ARefusedEditsErrorLeavesOnceItGoesThroughAndStaysWhileItDoesNot) {
    const std::string refused = "Access denied for the song \"Theirs\"";
    for (const bool givenBack : {true, false}) {
        SCOPED_TRACE(givenBack ? "edit access given back" : "still read-only");
        Client owner(server.base(), "user-2", "token-2");
        const Uuid id = ownersSong(owner);
        start();
        SharedSongScreen* screen = open(id);
        ASSERT_TRUE(screen);
        share(id, AccessLevel::read);
        editOn(*screen);
        ASSERT_TRUE(statusComesTo("syncStatus_error", refused)) << statusSaid();
        const auto sent = [&] { return server.song(id.toString())->branches.contains("mine"); };
        ASSERT_FALSE(sent());

        if (givenBack) {
            share(id, AccessLevel::readWrite);
            // The refresh that takes the level back queues the edit again, and the queue sends it.
            refresh();
            ASSERT_TRUE(quietly([] {}, [&] { return sent() && quiet(); })) << "the edit never went through";
        }
        refresh();
        if (givenBack)
            EXPECT_TRUE(statusComesTo("syncStatus_synced")) << statusSaid();
        else
            EXPECT_TRUE(statusComesTo("syncStatus_error", refused)) << statusSaid();
        EXPECT_EQ(sent(), givenBack);
        quit();
    }
}

// Faults caught: a song the user deleted on purpose leaving its commit sync's failure ("Song 3:
// Resource not found") in the sync status for good; a delete the server refuses (the song is
// another user's) asked for ever and said as "Server error: 403 for the song "Song C7D4279C"".
TEST_F(Collaborator, TheUsersOwnDeleteLeavesNoErrorAndARefusedOneSaysWhyNamingTheSong) {
    start();
    // A new song deleted while its first sync still waits for the server to create it.
    server.holdRequests("POST /api/songs");
    ASSERT_TRUE(quietly([&] { library().createSong(); },
                        [&] { return server.heldCount() == 1 && library().songProjects().size() == 1; }));
    const auto song = library().songProjects().front();
    captureStdout([&] {
        library().deleteSong(song);
        server.releaseHeld();
    });
    EXPECT_TRUE(quietly([] {}, [&] { return quiet() && sync->pendingOperations() == 0; }));
    EXPECT_TRUE(statusComesTo("syncStatus_synced")) << statusSaid();
    EXPECT_FALSE(server.song(song->id().toString()));
    quit();

    // The owner's song, in the user's own library: only its owner may delete it.
    Client owner(server.base(), "user-2", "token-2");
    const auto deleted = deleteOwnersSong(owner);
    ASSERT_TRUE(deleted);
    const Uuid id = *deleted;
    EXPECT_TRUE(statusComesTo("syncStatus_error", "Access denied for the song \"Theirs\"")) << statusSaid();
    EXPECT_EQ(sync->pendingOperations(), 0);
    EXPECT_TRUE(server.song(id.toString()));
}

// Faults caught: a delete the server refuses (the song is the owner's) keeping the song marked
// deleted: a take recorded in it afterwards refused by the queue itself ("Not queuing …: its song
// was deleted") while its commit reaches the owner, who then holds a commit naming audio that never
// arrives, for good and after a restart too; the song not shown again; the refusal not said.
TEST_F(Collaborator, ARefusedDeleteTakesItselfBackAndTheSongsTakesReachTheOwner) {
    Client owner(server.base(), "user-2", "token-2");
    const auto deleted = deleteOwnersSong(owner);
    ASSERT_TRUE(deleted);
    const Uuid id = *deleted;
    EXPECT_TRUE(statusComesTo("syncStatus_error", "Access denied for the song \"Theirs\"")) << statusSaid();
    ASSERT_TRUE(server.song(id.toString()));

    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "after the refusal");
        if (restarted) {
            quit();
            start();
        }
        EXPECT_TRUE(content().rowFor(rowName(id))) << "the song is not shown";
        SharedSongScreen* screen = open(id);
        ASSERT_TRUE(screen);
        const std::string file = restarted ? "second.wav" : "first.wav";
        const std::string recorded = waveFile(restarted ? 700 : 600);
        const Uuid take = recordInto(*screen, file, recorded);
        const auto onServer = [&] {
            const auto song = server.song(id.toString());
            return song && song->fragments.contains(take.toString()) &&
                   song->fragments.at(take.toString()).bytes == recorded;
        };
        EXPECT_TRUE(quietly([] {}, [&] { return quiet() && sync->pendingOperations() == 0 && onServer(); }, 60000))
            << "the take never reached the owner's song";

        // The owner's next sync brings the commit and the take's audio.
        const auto ownersCopy = owner.load(id);
        ASSERT_TRUE(ownersCopy);
        owner.syncAll({ownersCopy});
        owner.waitForQueue();
        const auto stored = owner.storage.loadProject(owner.storage.songFolder("user-2", id), UserProfile{"user-2"});
        ASSERT_TRUE(stored);
        ASSERT_TRUE(stored->history.branches.contains("mine"));
        bool heard = false;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(ownersCopy->audioFolder(), ec))
            heard = heard || fileBytes(entry.path()) == recorded;
        EXPECT_TRUE(heard) << "the owner has the commit without the take's audio";
    }
}

} // namespace
} // namespace qv
