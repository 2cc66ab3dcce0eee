// A machine that reaches the test sync server through something in front of it (a proxy, a portal, a
// gateway whose path moved) that answers some requests with a 404 of its own. Such an answer never
// takes a song, a file or queued work away; once everything passes again, everything reaches the
// server.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>

#include "StandInProxy.h"
#include "SyncClient.h"

namespace qv {
namespace {

using namespace qv::test;
namespace fs = std::filesystem;

// The 404s in front of the server: a page, plain text, and one that looks like the server's own.
struct StrayAnswer {
    const char* what;
    StandInProxy::Answer answer;
    bool looksLikeTheServers; // the queue's rule for the server's 404 drops the entry, and it is sent again
};
const std::vector<StrayAnswer> strayAnswers = {
    {"an HTML page", StandInProxy::notFoundPage(), false},
    {"plain text", {404, "Not Found", "text/plain"}, false},
    {"no body", {404, "", ""}, true},
};

// user-1's machine behind a stand-in proxy, with songs it synced before the proxy misbehaves.
struct BehindAProxy {
    TestSyncServer server;
    std::optional<StandInProxy> proxy;
    std::optional<Client> here;

    BehindAProxy() {
        server.addUser("token-1", "user-1");
        server.start();
        proxy.emplace(server.port());
        here.emplace(proxy->base());
    }
    // A song of one track, synced; with `take`, a take recorded and sent with it.
    std::shared_ptr<SongProject> syncedSong(const std::string& name, bool take = false) {
        std::shared_ptr<SongProject> song = SongProject::initNewSong(name, UserProfile{"user-1"}, 120);
        here->keepHere(*song);
        here->editAndSave(*song, {track(1, "Bass")});
        if (take) {
            const Uuid id = recordTake(*song, name + ".wav", 300);
            captureStdout([&] { await(here->sync->queueFragmentUpload(song->id(), name, id, name + ".wav")); });
        }
        EXPECT_EQ(here->syncAll({song}), std::vector<std::string>{take ? "Pushed 3 commits" : "Pushed 2 commits"});
        here->waitForQueue();
        return song;
    }
    // A take written into the song's folder and committed, as the record button's stop leaves it.
    Uuid recordTake(SongProject& song, const std::string& file, int samples) {
        const Uuid take = Uuid::random();
        fs::create_directories(song.audioFolder());
        std::ofstream(song.audioFolder() / file, std::ios::binary) << waveFile(samples);
        here->editAndSave(song, {E::fragmentAdded{take, uuid(9), file, 0, 0.01}});
        return take;
    }
    bool quiet() {
        bool came = false;
        captureStdout([&] {
            came = pumpUntil([&] { return !here->sync->isSyncing() && here->sync->pendingOperations() == 0; }, 60000);
        });
        return came;
    }
    std::vector<QueuedOperation> queued() {
        std::vector<QueuedOperation> list;
        captureStdout([&] { list = await(here->sync->queuedOperations()); });
        return list;
    }
    // The song here as stored, and on the server, with everything this machine made.
    void expectEverywhere(const SongProject& song, const std::vector<std::pair<Uuid, std::string>>& takes) {
        SCOPED_TRACE(song.displayName());
        const fs::path folder = here->storage.songFolder("user-1", song.id());
        const auto stored = here->storage.loadProject(folder, UserProfile{"user-1"});
        ASSERT_TRUE(stored) << "the song left this machine";
        EXPECT_EQ(stored->history.branches.at("main").headCommitID, head(song.dag(), "main"));
        EXPECT_FALSE(here->sync->fileSync()->isSongDeleted(song.id()));
        const auto onServer = server.song(song.id().toString());
        ASSERT_TRUE(onServer) << "the song left the server";
        EXPECT_EQ(onServer->branches.at("main").head, head(song.dag(), "main").hash);
        for (const auto& [take, file] : takes) {
            EXPECT_EQ(fileBytes(song.audioFolder() / file), waveFile(300)) << file << " here";
            ASSERT_TRUE(onServer->fragments.contains(take.toString())) << file << " on the server";
            EXPECT_TRUE(onServer->fragments.at(take.toString()).bytes == waveFile(300)) << file << " on the server";
        }
    }
};

// Catches: a take's upload answered 404 once by something in front of the server taken for the song
// deleted on another device: the song's folder removed with the take and its unsent commit, the song
// marked deleted so that it never comes back; or, for a 404 that looks like the server's own, the
// dropped upload never sent again.
TEST(StrayNotFound, OneTakeUploadAnsweredWithA404RemovesNothing) {
    for (const StrayAnswer& stray : strayAnswers) {
        SCOPED_TRACE(stray.what);
        BehindAProxy machine;
        const auto song = machine.syncedSong("Kept", true);
        const auto before = *machine.server.song(song->id().toString());
        const Uuid take = machine.recordTake(*song, "new.wav", 300);
        const std::string upload = "/api/songs/" + song->id().toString() + "/fragments/" + take.toString();
        auto once = std::make_shared<std::atomic<int>>(0);
        machine.proxy->setRule([&, once](const httplib::Request& request) -> std::optional<StandInProxy::Answer> {
            if (request.method == "POST" && request.path == upload && (*once)++ == 0) return stray.answer;
            return std::nullopt;
        });
        captureStdout([&] { await(machine.here->sync->queueFragmentUpload(song->id(), "Kept", take, "new.wav")); });
        ASSERT_TRUE(machine.quiet());
        ASSERT_EQ(machine.proxy->answered(), 1);
        EXPECT_TRUE(fs::exists(song->audioFolder() / "new.wav")) << "the take went";
        EXPECT_FALSE(machine.here->sync->fileSync()->isSongDeleted(song->id()));
        if (!stray.looksLikeTheServers)
            EXPECT_EQ(machine.server.song(song->id().toString())->fragments.size(), before.fragments.size() + 1)
                << "an answer that is not the server's ended the upload";

        EXPECT_EQ(machine.here->syncAll({song}), std::vector<std::string>{"Pushed 1 commit"});
        ASSERT_TRUE(machine.quiet());
        machine.expectEverywhere(*song, {{take, "new.wav"}});
        EXPECT_TRUE(machine.queued().empty());
        EXPECT_EQ(machine.here->syncAll({song}), std::vector<std::string>{"Up to date"});
    }
}

// Catches: a sync of all songs without the server's status (every /api request answered 404 by
// something in front, /health passing) asking each song by itself and removing every synced song here
// on the 404, its unsent commits and takes with it; queued work ended on such answers; a song
// marked deleted that never returns after a restart once the server answers again.
TEST(StrayNotFound, EveryApiRequestAnswered404WhileHealthPassesRemovesNothing) {
    for (const StrayAnswer& stray : strayAnswers) {
        SCOPED_TRACE(stray.what);
        BehindAProxy machine;
        const auto one = machine.syncedSong("One", true);
        const auto two = machine.syncedSong("Two");
        // Offline, an edit of one and a take in the other wait in the queue.
        machine.here->sync->fileSync()->setNetworkOnline(false);
        machine.here->editAndSave(*one, {E::tempoChanged{90}});
        const Uuid take = machine.recordTake(*two, "two.wav", 300);
        captureStdout([&] {
            await(machine.here->sync->queueProjectPush(one));
            await(machine.here->sync->queueFragmentUpload(two->id(), "Two", take, "two.wav"));
        });
        const std::size_t waiting = machine.queued().size();
        ASSERT_EQ(waiting, 3u);

        machine.proxy->setRule([&](const httplib::Request& request) -> std::optional<StandInProxy::Answer> {
            if (request.path.starts_with("/api")) return stray.answer;
            return std::nullopt;
        });
        captureStdout([&] { machine.here->sync->fileSync()->setNetworkOnline(true); });
        for (int start = 0; start < 2; ++start) {
            SCOPED_TRACE(start == 0 ? "running" : "after a restart");
            if (start == 1) machine.here->restart();
            const auto results = machine.here->syncAll({one, two});
            ASSERT_EQ(results.size(), 2u);
            for (const std::string& result : results) EXPECT_TRUE(result.starts_with("Error")) << result;
            for (const auto& song : {one, two}) {
                const fs::path folder = machine.here->storage.songFolder("user-1", song->id());
                const auto stored = machine.here->storage.loadProject(folder, UserProfile{"user-1"});
                ASSERT_TRUE(stored) << song->displayName() << " left this machine";
                EXPECT_EQ(stored->history.branches.at("main").headCommitID, head(song->dag(), "main"));
                EXPECT_FALSE(machine.here->sync->fileSync()->isSongDeleted(song->id()));
            }
            EXPECT_EQ(fileBytes(two->audioFolder() / "two.wav"), waveFile(300));
            if (!stray.looksLikeTheServers) EXPECT_EQ(machine.queued().size(), waiting) << "queued work ended";
        }
        ASSERT_GT(machine.proxy->answered(), 0);

        // Everything passes again; the program is started again, as a user would after such a day.
        machine.proxy->passEverything();
        machine.here->restart();
        // The queue sends what waits in it as the sync of all songs runs, which may find the branch
        // moved under its own push meanwhile: what counts is where everything ends.
        EXPECT_EQ(machine.here->syncAll({one, two}).size(), 2u);
        ASSERT_TRUE(machine.quiet());
        machine.expectEverywhere(*one, {});
        machine.expectEverywhere(*two, {{take, "two.wav"}});
        EXPECT_TRUE(machine.queued().empty());
    }
}

// Catches: a song's delete answered with a 404 page by something in front of the server taken as
// done: the server keeps the song, the other devices keep it, and this device never sends the delete
// again.
TEST(StrayNotFound, ADeleteAnsweredWithA404PageIsSentAgain) {
    BehindAProxy machine;
    const auto song = machine.syncedSong("Gone");
    const std::string path = "/api/songs/" + song->id().toString();
    auto once = std::make_shared<std::atomic<int>>(0);
    machine.proxy->setRule([path, once](const httplib::Request& request) -> std::optional<StandInProxy::Answer> {
        if (request.method == "DELETE" && request.path == path && (*once)++ == 0) return StandInProxy::notFoundPage();
        return std::nullopt;
    });
    machine.here->storage.deleteProject("user-1", song->id());
    captureStdout([&] { await(machine.here->sync->fileSync()->enqueue({SyncOperation::DeleteSong{song->id()}})); });
    ASSERT_TRUE(machine.quiet());
    EXPECT_EQ(machine.proxy->answered(), 1);
    EXPECT_FALSE(machine.server.song(song->id().toString())) << "the delete never reached the server";
    EXPECT_EQ(machine.here->syncAll({}), std::vector<std::string>{});
    EXPECT_TRUE(machine.here->discovered.empty());
}

} // namespace
} // namespace qv
