// A new song's first sync against the test sync server while the queue is slow to send the song's
// creation, on the queue's virtual time.

#include <gtest/gtest.h>

#include "OrchestratorFixture.h"

namespace qv {
namespace {

using namespace qv::test;
using namespace std::chrono_literals;

// Fault caught: a new song's sync going on to ask the server for the song once a wait for the whole
// queue gave up (15 s) while the song's creation was still being sent behind other work, as under
// load: the server answers 404, the sync ends red with "Resource not found" and sends neither the
// song's database nor its commits.
TEST_F(Orchestrator, ANewSongsSyncWaitsForItsOwnCreationHoweverLongTheQueueTakes) {
    onVirtualTime = true;
    auto& sync = configured("user-1");
    const auto song = newSong("Late", "user-1");
    const std::string id = song->id().toString();
    server.holdRequests("POST /api/songs");
    QFuture<SyncResult> synced;
    // Drives the queue's time in steps of 100 ms, with the events each step brings.
    const auto drive = [&](int steps) {
        for (int step = 0; step < steps && !synced.isFinished(); ++step) {
            virtualTime.advance(100ms);
            pumpUntil([&] { return synced.isFinished(); }, 5);
        }
    };
    captureStdout([&] {
        synced = sync.syncProject(song);
        ASSERT_TRUE(pumpUntil([&] { return server.heldCount() == 1; })) << "the creation is being sent";
        drive(300); // 30 s of the queue's time: twice the wait for the whole queue
    });
    EXPECT_FALSE(synced.isFinished()) << synced.result().description();
    EXPECT_EQ(server.requestCount("GET /api/songs/" + id + "/branches"), 0) << "asked before it was created";

    server.releaseHeld();
    captureStdout([&] {
        drive(600);
        pumpUntil([&] { return synced.isFinished(); }, 30000);
    });
    ASSERT_TRUE(synced.isFinished());
    EXPECT_EQ(synced.result().description(), "Pushed 2 commits");
    const auto onServer = server.song(id);
    ASSERT_TRUE(onServer);
    EXPECT_TRUE(onServer->database) << "its database is sent";
    const auto main = onServer->branches.find("main");
    EXPECT_TRUE(main != onServer->branches.end() && main->second.head == head(song->dag(), "main").hash);
    EXPECT_EQ(sync.commitSyncError(), std::nullopt);
}

} // namespace
} // namespace qv
