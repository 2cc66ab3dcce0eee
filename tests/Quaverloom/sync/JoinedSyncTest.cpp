// Requests for a sync that is running already, each caller with a continuation of its own as the
// program's callers attach them. The program's sync against the test sync server.

#include <gtest/gtest.h>

#include <QObject>

#include <algorithm>

#include "OrchestratorFixture.h"

namespace qv::test {
namespace {

// Catches: a request joining a running sync (the song's own, or the sync of all songs) handed the
// first request's future, whose one continuation the joiner's replaces: the first caller never
// hears the end (the sync of all songs stays "Syncing ..." for good), or the joiner never does.
TEST_F(Orchestrator, EveryCallerOfARunningSyncHearsItsEnd) {
    auto& sync = configured("user-1");
    const auto song = newSong("Joined", "user-1");
    ASSERT_EQ(run(sync.syncProject(song)).description(), "Pushed 2 commits");
    CommitDAG elsewhere = song->dag();
    edit(elsewhere, {E::tempoChanged{80}});
    publish(song->id(), elsewhere);
    // The song's sync waits in its fetch while the others join.
    server.holdRequests("POST /api/songs/" + song->id().toString() + "/commits/fetch");

    QObject context;
    std::vector<std::string> heard;
    const auto hear = [&](const std::string& who) {
        return [&heard, who](const auto& result) {
            using R = std::decay_t<decltype(result)>;
            if constexpr (std::is_same_v<R, SyncResult>) heard.push_back(who + ": " + result.description());
            else heard.push_back(who + ": " + descriptions(result).at(0));
        };
    };
    const auto failed = [&](std::exception_ptr e) { heard.push_back("failed: " + describeError(e)); };
    net::settle(sync.syncAll({song}, {}), &context, hear("sync of all songs"), failed);
    bool held = false;
    captureStdout([&] { held = pumpUntil([&] { return server.heldCount() == 1; }, 30000); });
    ASSERT_TRUE(held);
    ASSERT_EQ(sync.syncPhase(), "Syncing Joined...");
    net::settle(sync.syncProject(song), &context, hear("song's sync"), failed);
    net::settle(sync.syncAll({song}, {}), &context, hear("second sync of all songs"), failed);

    server.releaseHeld();
    bool ended = false;
    captureStdout([&] { ended = pumpUntil([&] { return heard.size() == 3; }, 30000); });
    ASSERT_TRUE(ended) << heard.size();
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, (std::vector<std::string>{"second sync of all songs: Pulled 1 commit",
                                               "song's sync: Pulled 1 commit",
                                               "sync of all songs: Pulled 1 commit"}));
    EXPECT_FALSE(sync.isSyncingAll());
    EXPECT_EQ(sync.syncPhase(), std::nullopt);
    // Over, it runs again when asked.
    EXPECT_EQ(run(sync.syncProject(song)).description(), "Up to date");
}

} // namespace
} // namespace qv::test
