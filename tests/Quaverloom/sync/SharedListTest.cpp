// The sync of all songs of a collaborator whose server status lists the songs shared with them, with
// the program's own shared-songs client and cache against the test collaboration server.

#include <gtest/gtest.h>

#include "OrchestratorFixture.h"
#include "TestCollabServer.h"
#include "collab/SharedSongsCache.h"
#include "collab/SharedSongsClient.h"
#include "collab/UserApiClient.h"

namespace qv::test {
namespace {

class SharedList : public Orchestrator {
protected:
    void SetUp() override {
        Orchestrator::SetUp();
        server.setStatusListsSharedSongs(true);
        collab.tokens = {{"token-1", "user-1"}};
        collab.start();
        api = std::make_unique<UserApiClient>(QUrl(QString::fromStdString(collab.base() + "/")),
                                              [] { return QtFuture::makeReadyFuture(std::string("token-1")); });
        client = std::make_unique<SharedSongsClient>(api.get(), &cache, &folders);
    }
    void TearDown() override {
        Orchestrator::TearDown();
        client.reset();
        api.reset();
        collab.stop();
    }
    // The owner user-2's song, pushed, and shared with user-1 for editing on both servers.
    std::shared_ptr<SongProject> sharedSong(const std::string& name) {
        auto& owner = configured("user-2");
        const auto song = newSong(name, "user-2");
        EXPECT_EQ(run(owner.syncProject(song)).description(), "Pushed 2 commits");
        auto onServer = *server.song(song->id().toString());
        onServer.sharedWith = {{"user-1", TestSyncServer::Access::readWrite}};
        server.putSong(song->id().toString(), onServer);
        TestCollabServer::Song listed;
        listed.owner = "user-2";
        listed.name = name;
        listed.access = {{"user-1", "read_write"}};
        std::lock_guard lock(collab.lock);
        collab.songs[song->id().toString()] = listed;
        return song;
    }

    TestCollabServer collab;
    SharedSongsCache cache{&folders};
    std::unique_ptr<UserApiClient> api;
    std::unique_ptr<SharedSongsClient> client; // the program's own, with a cache
};

// Catches: a failed shared-songs request answered from the cache deciding what is the user's own: a
// song shared since the cache was written is downloaded into the user's own songs (its next edit is
// then pushed as the owner's, onto the owner's protected main). Without a list fetched now, no song
// unknown here is taken; with one, the shared songs are still told apart.
TEST_F(SharedList, ASharedSongIsNeverStoredAsTheUsersOwnWhenTheListCannotBeFetched) {
    const auto older = sharedSong("Old share");
    ASSERT_EQ(run(client->fetchSharedSongs("user-1")).size(), 1u) << "the cache holds the older share";
    const auto newer = sharedSong("New share");
    auto& sync = configured("user-1", client.get());

    for (const bool listFails : {true, false}) {
        SCOPED_TRACE(listFails ? "the shared-songs request fails" : "the list comes");
        {
            std::lock_guard lock(collab.lock);
            collab.intercept = [listFails](const httplib::Request&, httplib::Response& res) {
                if (listFails) res.status = 503;
                return listFails;
            };
        }
        server.clearLog();
        EXPECT_EQ(newSongsFound(sync), std::vector<Uuid>{});
        bool quiet = false;
        captureStdout([&] {
            quiet = pumpUntil([&] { return !sync.isSyncing() && sync.pendingOperations() == 0; }, 30000);
        });
        ASSERT_TRUE(quiet);
        for (const auto& song : {older, newer}) {
            EXPECT_FALSE(fs::exists(folders.songFolder("user-1", song->id()))) << song->displayName();
            EXPECT_EQ(server.requestCount("GET /api/songs/" + song->id().toString()), 0) << song->displayName();
        }
    }
    EXPECT_EQ(cache.entries().size(), 2u) << "the list that came is the cache's";
}

} // namespace
} // namespace qv::test
