// "Shared with Me" in the program of a collaborator while the shared-songs request fails: its sync
// against the test sync server, its list from the test collaboration server, the two kept to one
// state as one server keeps it, and the owner on a machine of their own.

#include <gtest/gtest.h>

#include <QListWidget>

#include <algorithm>

#include "ProgramSync.h"
#include "ScreenCapture.h"
#include "SyncClient.h"
#include "TestCollabServer.h"
#include "collab/SharedSongsCache.h"
#include "collab/SharedSongsClient.h"
#include "collab/UserApiClient.h"

namespace qv {
namespace {

using namespace test;

class SharedListFailure : public ProgramSync {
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
        freshCache();
    }
    void TearDown() override {
        quit();
        SharedSongsService::setShared(nullptr);
        SharedSongsCache::setShared(nullptr);
        UserApiClient::setShared(nullptr);
        list.reset();
        ProgramSync::TearDown();
    }
    // The cache and the shared-songs client as a program starting afresh has them: nothing in memory.
    void freshCache() {
        list.reset();
        cache = std::make_unique<SharedSongsCache>(&folders);
        SharedSongsCache::setShared(cache.get());
        list = std::make_unique<SharedSongsClient>(api.get(), cache.get(), &folders);
        SharedSongsService::setShared(list.get());
        sharedSongs = list.get();
    }

    void start() {
        launch();
        refresh();
    }
    void quit() {
        if (!app) return;
        quietly([] {}, [&] { return quiet(); });
        closeProgram();
    }
    ContentView& content() { return *app->mainWindow().mainContent()->contentView(); }
    ContentViewModel& library() { return content().viewModel(); }
    bool quiet() const {
        return !sync->isSyncingAll() && !sync->fileSync()->isSyncing() &&
               !sync->commitSyncService()->status().isActive();
    }
    void refresh() {
        QFuture<void> refreshed;
        EXPECT_TRUE(quietly(
            [&] { refreshed = library().refreshSync(*auth.profile); },
            [&] { return refreshed.isFinished() && !library().isLoadingSharedSongs() && quiet(); }, 60000));
    }
    // The names under "Shared with Me", as the sidebar has them, and as the library lists them.
    std::vector<std::string> sidebarRows() {
        std::vector<std::string> names;
        for (const auto& [id, name] : songs)
            if (content().rowFor("sharedSongRow_" + QString::fromStdString(id.toString()))) names.push_back(name);
        return names;
    }
    std::vector<std::string> listed() {
        std::vector<std::string> names;
        for (const auto& info : library().sharedSongs()) names.push_back(info.songName);
        std::sort(names.begin(), names.end());
        return names;
    }

    // The owner's song `name`, on both servers and shared with user-1 for editing; opened on this
    // machine once, as the shared-song screen does: its folder and its "shared_metadata.json".
    Uuid ownersSong(Client& owner, const std::string& name) {
        std::shared_ptr<SongProject> song = SongProject::initNewSong(name, UserProfile{"user-2"}, 120);
        owner.keepHere(*song);
        owner.editAndSave(*song, {track(1, "Bass")});
        EXPECT_EQ(owner.syncAll({song}), std::vector<std::string>{"Pushed 2 commits"});
        owner.waitForQueue();
        const Uuid id = song->id();
        auto onServer = *server.song(id.toString());
        onServer.sharedWith["user-1"] = TestSyncServer::Access::readWrite;
        server.putSong(id.toString(), onServer);
        {
            std::lock_guard guard(collab.lock);
            auto& listed = collab.songs[id.toString()];
            listed.owner = "user-2";
            listed.name = name;
            listed.database = *onServer.database;
            listed.access["user-1"] = "read_write";
        }
        projects.saveProjectToFolder(song->saveData(), folders.sharedSongFolder("user-1", "user-2", id));
        list->saveSharedMetadata("user-1", SharedSongInfo{id, name, "user-2", "Olivia", std::nullopt, std::nullopt,
                                                          AccessLevel::readWrite, Date::now()});
        songs.emplace_back(id, name);
        return id;
    }
    void listRequestFails(bool fails) {
        std::lock_guard guard(collab.lock);
        collab.intercept = [fails](const httplib::Request& req, httplib::Response& res) {
            if (!fails || req.path != "/api/shared-songs") return false;
            res.status = 503;
            return true;
        };
    }

    TestCollabServer collab;
    std::unique_ptr<UserApiClient> api;
    std::unique_ptr<SharedSongsCache> cache;
    std::unique_ptr<SharedSongsClient> list;
    std::vector<std::pair<Uuid, std::string>> songs;
};

// Fault caught: while the shared-songs request failed, a song whose owner ended the share and one the
// owner deleted came back under "Shared with Me" from their folders left on disk (the deleted one
// opening editable against a server without it), in the running program and after a restart. A
// failed request shows the songs the server last listed, nothing more.
TEST_F(SharedListFailure, ASongNoLongerSharedOrDeletedIsNotListedWhileTheListCannotBeFetched) {
    Client owner(server.base(), "user-2", "token-2");
    ownersSong(owner, "Kept");
    const Uuid unshared = ownersSong(owner, "Unshared");
    const Uuid deleted = ownersSong(owner, "Deleted");
    start();
    EXPECT_EQ(listed(), (std::vector<std::string>{"Deleted", "Kept", "Unshared"}));

    // The owner ends one share and deletes the other song; the refresh that follows drops both.
    {
        auto song = *server.song(unshared.toString());
        song.sharedWith.erase("user-1");
        server.putSong(unshared.toString(), song);
        std::lock_guard guard(collab.lock);
        collab.songs[unshared.toString()].access.erase("user-1");
    }
    captureStdout([&] { await(owner.sync->fileSync()->queueDeleteSong(deleted)); });
    owner.waitForQueue();
    ASSERT_FALSE(server.song(deleted.toString()));
    {
        std::lock_guard guard(collab.lock);
        collab.songs.erase(deleted.toString());
    }
    refresh();
    ASSERT_EQ(listed(), std::vector<std::string>{"Kept"});
    for (const Uuid& gone : {unshared, deleted})
        ASSERT_TRUE(fs::exists(folders.sharedSongFolder("user-1", "user-2", gone) / "song.sqlite"))
            << "the folders stay on disk";

    // Now the list cannot be had: the running program, then one started afresh.
    listRequestFails(true);
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "started again" : "running");
        if (restarted) {
            quit();
            freshCache();
            start();
        } else {
            refresh();
        }
        EXPECT_EQ(listed(), std::vector<std::string>{"Kept"}) << "the songs the server last listed";
        EXPECT_EQ(sidebarRows(), std::vector<std::string>{"Kept"});
        EXPECT_FALSE(library().findProject(unshared));
        EXPECT_FALSE(library().findProject(deleted));
    }
    saveCapture(screenCapture(app->mainWindow()), "shared-with-me-while-the-list-fails");
}

} // namespace
} // namespace qv
