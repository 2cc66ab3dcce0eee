/*
 * Builds program sync orchestrators against a test sync server that SetUp starts with two users,
 * over the storage of StorageTest. configured() fills the orchestrator's options (server URL, a
 * fake shared-songs service, a settings file, an optional virtual clock, a song lookup over
 * `loaded`), configures it with a fixed token and pumps events until the server is reachable. A
 * test sets onVirtualTime before calling configured(), because the clock is chosen only there. The
 * other helpers make and edit songs, copy one into a collaborator's shared folder, and write
 * commits, branch heads and fragments straight into the server's record of a song.
 */
#pragma once

// The program's sync facade against the test sync server, over real storage in a data root of the
// test's own, with helpers to make, edit and publish songs.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "AwaitFuture.h"
#include "CaptureStdout.h"
#include "Fixtures.h"
#include "SyncFixture.h"
#include "collab/SharedSongs.h"
#include "project/SongProject.h"
#include "sync/SyncClock.h"
#include "sync/project/ServerSyncOrchestrator.h"

namespace qv::test {

// Answers from `songs` alone. Both fetch calls go through fetchSharedSongs, so fetchFails makes
// both fail, while loadCachedSongs still returns `songs`.
struct FakeSharedSongs : SharedSongsService {
    std::vector<SharedSongInfo> songs;
    bool fetchFails = false; // the server unreachable and nothing cached
    QFuture<std::vector<SharedSongInfo>> fetchSharedSongs(const std::string&) override {
        if (fetchFails) return chain::failed<std::vector<SharedSongInfo>>(std::runtime_error("Server unreachable"));
        return chain::ready(songs);
    }
    QFuture<std::vector<SharedSongInfo>> fetchSharedSongsFromServer(const std::string& userID) override {
        return fetchSharedSongs(userID);
    }
    std::vector<SharedSongInfo> loadCachedSongs(const std::string&) override { return songs; }
};

class Orchestrator : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        server.addUser("token-1", "user-1");
        server.addUser("token-2", "user-2");
        server.start();
    }
    void TearDown() override {
        // The orchestrators are destroyed first, while the server they were configured against
        // still runs.
        syncs.clear();
        server.stop();
        StorageTest::TearDown();
    }

    // `sharedSongs` in place of the fake `shared` when given.
    ServerSyncOrchestrator& configured(const std::string& user, SharedSongsService* sharedSongs = nullptr) {
        ServerSyncOrchestrator::Options options;
        options.serverURL = QUrl(QString::fromStdString(server.base() + "/"));
        options.watchNetwork = false;
        options.sharedSongs = sharedSongs ? sharedSongs : &shared;
        options.settingsFile = root / "settings.ini";
        // Without onVirtualTime the options' clock is left as it was, and the waits run on their
        // own.
        if (onVirtualTime) options.clock = &virtualTime;
        options.songChangedOnDisk = [this](const Uuid& id) { changedOnDisk.push_back(id); };
        // The sync finds only songs a test has pushed into `loaded`; for any other id the lookup
        // returns nullptr.
        options.songLookup = [this](const Uuid& id) -> std::shared_ptr<SongProject> {
            for (const auto& song : loaded)
                if (song->id() == id) return song;
            return nullptr;
        };
        syncs.push_back(std::make_unique<ServerSyncOrchestrator>(options));
        auto& sync = *syncs.back();
        // Any user other than "user-1" gets token-2.
        const std::string token = user == "user-1" ? "token-1" : "token-2";
        sync.configure(user, [token] { return chain::ready(std::optional<std::string>(token)); }, false);
        sync.fileSync()->setNetworkOnline(true);
        // EXPECT rather than ASSERT, so an unreachable server fails the test and the orchestrator
        // is still returned.
        EXPECT_TRUE(pumpUntil([&] { return sync.isServerReachable(); }));
        return sync;
    }

    std::shared_ptr<SongProject> newSong(const std::string& name, const std::string& user) {
        // The new song gets one saved edit, a "Bass" track, on top of what initNewSong makes.
        std::shared_ptr<SongProject> song = SongProject::initNewSong(name, UserProfile{user}, 120);
        editAndSave(*song, {track(1, "Bass")});
        return song;
    }
    // The collaborator user-1's copy of user-2's song, stored in its shared folder.
    std::shared_ptr<SongProject> sharedCopy(const SongProject& original) {
        const auto data = DatabaseManager::shared().loadVersionControlData(original.storageFolder());
        std::shared_ptr<SongProject> copy = SongProject::initLoadedSong(
            original.id(), UserProfile{"user-1"}, original.displayName(), original.createdAt(), data->commits,
            data->branches, data->snapshots, "main", data->tags);
        copy->setSharedSongOwnerID("user-2");
        copy->setOverrideStorageFolder(folders.sharedSongFolder("user-1", "user-2", original.id()));
        // Removes any earlier copy in the shared folder, so that saveProject writes this copy into
        // an empty folder.
        fs::remove_all(*copy->overrideStorageFolder());
        DatabaseManager::shared().saveProject(copy->saveData());
        return copy;
    }
    static TestSyncServer::Access serverAccess(AccessLevel level) {
        // The read case and any value outside the switch both end in read access.
        switch (level) {
        case AccessLevel::owner: return TestSyncServer::Access::owner;
        case AccessLevel::readWrite: return TestSyncServer::Access::readWrite;
        case AccessLevel::read: break;
        }
        return TestSyncServer::Access::read;
    }
    void shareWithUser1(const SongProject& original, AccessLevel level) {
        auto onServer = *server.song(original.id().toString());
        onServer.sharedWith = {{"user-1", serverAccess(level)}};
        server.putSong(original.id().toString(), onServer);
        // Replaces the fake's list with this one song, so user-1 is offered exactly it, at the
        // given level.
        shared.songs = {SharedSongInfo{original.id(), original.displayName(), "user-2", {}, {}, {}, level, Date::now()}};
    }
    // Another device's commits on the server's branch.
    void publish(const Uuid& songID, const CommitDAG& dag, const std::string& branch = "main") {
        auto song = *server.song(songID.toString());
        // Commits the server already holds are skipped, so publishing the same DAG twice adds none
        // of them again.
        for (const Commit& c : dag.allCommits())
            if (!song.hasCommit(c.id.hash)) song.commits.push_back(toJson(CommitDTO::fromCommit(c), DateForm::iso8601));
        auto& b = song.branches[branch];
        // The branch's version goes up by one on each publish (4 becomes 5), so the server's
        // branch counts as changed.
        b = {dag.getBranch(branch)->headCommitID.hash, b.version + 1};
        server.putSong(songID.toString(), song);
    }
    void putFragment(const Uuid& songID, const Uuid& fragment, const std::string& file) {
        auto song = *server.song(songID.toString());
        song.fragments[fragment.toString()] = {waveBytes(400), file};
        server.putSong(songID.toString(), song);
    }
    static void editAndSave(SongProject& song, std::vector<DAWEvent> events) {
        edit(song.dag(), std::move(events));
        song.updateCurrentState();
        DatabaseManager::shared().saveProject(song.saveData());
    }
    template <class T> T run(QFuture<T> future) {
        // A void future is only awaited; for other types the awaited value is returned. Either way
        // the wait is bounded by 30000 and the output is captured.
        if constexpr (std::is_void_v<T>) {
            captureStdout([&] { await(future, 30000); });
        } else {
            T value{};
            captureStdout([&] { value = await(future, 30000); });
            return value;
        }
    }
    // Runs a sync of all songs with no song here: the songs it took for new ones of the user.
    std::vector<Uuid> newSongsFound(ServerSyncOrchestrator& sync) {
        std::vector<Uuid> found;
        SyncOrchestrator::SyncAllCallbacks callbacks;
        callbacks.newSongs = [&](const std::vector<DiscoveredSong>& songs) {
            for (const auto& song : songs) found.push_back(song.id);
            return chain::done();
        };
        // An empty song list must give no per-song results, while the newSongs callback collects
        // the ids the sync discovered.
        EXPECT_EQ(run(sync.syncAll({}, callbacks)).size(), 0u);
        return found;
    }
    static std::vector<std::string> descriptions(const std::vector<SyncResult>& results) {
        std::vector<std::string> out;
        for (const auto& r : results) out.push_back(r.description());
        return out;
    }

    // The file sync's waits (retries, its queue-wide wait) come due only when a test moves this on.
    VirtualSyncClock virtualTime;
    bool onVirtualTime = false;
    TestSyncServer server;
    FakeSharedSongs shared;
    std::vector<std::unique_ptr<ServerSyncOrchestrator>> syncs;
    std::vector<Uuid> changedOnDisk;
    std::vector<std::shared_ptr<SongProject>> loaded; // what the sync finds by id
};

} // namespace qv::test
