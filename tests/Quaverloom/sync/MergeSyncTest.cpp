// The merge-sync of songs against the test sync server: the reconciliation of the song list, the
// push-first sync of one song, and the sync of several songs that gathers their conflicts.

#include <gtest/gtest.h>

#include <sstream>

#include "OrchestratorFixture.h"

namespace qv::test {
namespace {

using Result = ServerSyncOrchestrator::CommitSyncResult;

// The lines of `log` written by the sync itself, in order.
std::vector<std::string> syncLines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("[Sync] ", 0) == 0) lines.push_back(line);
    return lines;
}

bool contains(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

class MergeSync : public Orchestrator {
protected:
    // The song as the server has it; its local copy stays.
    std::shared_ptr<SongProject> pushedSong(ServerSyncOrchestrator& sync, const std::string& name) {
        const auto song = newSong(name, "user-1");
        EXPECT_EQ(run(sync.syncProject(song)).description(), "Pushed 2 commits");
        return song;
    }
    // Another device's edit of the song on the server's branch.
    void editedElsewhere(const SongProject& song, std::vector<DAWEvent> events, const std::string& branch = "main") {
        CommitDAG elsewhere = song.dag();
        if (branch != "main") {
            elsewhere.createBranch(branch, "user-1");
            elsewhere.checkout(branch);
        }
        edit(elsewhere, std::move(events));
        publish(song.id(), elsewhere, branch);
    }
    LocalSongInfo local(const SongProject& song) {
        return {song.id(), song.displayName(),
                DatabaseManager::shared().databaseModificationDate("user-1", song.id()), {}};
    }
    // The value of the operation `start` begins, and what was logged from its start to its end.
    template <class Start> auto logged(Start start) {
        decltype(start().result()) value{};
        const std::string log = captureStdout([&] { value = await(start(), 30000); });
        return std::pair{value, log};
    }
};

// Catches: a reconciliation that queues or waits when the server lists nothing new, one that says
// it ran when it was not configured or the server failed, or one that does not bring a song that
// exists only on the server into the user's folder.
TEST_F(MergeSync, FullReconciliationQueuesOnlyWhatTheServerHasAndThisMachineLacks) {
    {
        ServerSyncOrchestrator unconfigured;
        const auto [changed, log] = logged([&] { return unconfigured.fullReconciliation({}, {}); });
        EXPECT_FALSE(changed);
        for (const auto& line : syncLines(log)) EXPECT_EQ(line, "[Sync] INFO: SyncService not configured");
    }

    auto& sync = configured("user-1");
    const auto here = pushedSong(sync, "Here");
    const auto onlyThere = pushedSong(sync, "Only there");
    run(sync.fileSync()->waitForSync(20));
    ASSERT_TRUE(server.song(onlyThere->id().toString())->database) << "the other song's database is on the server";
    fs::remove_all(onlyThere->storageFolder());

    // The server lists just the local songs: nothing is queued and nothing is asked after the list.
    server.clearLog();
    auto [changed, log] = logged([&] { return sync.fullReconciliation({local(*here), local(*onlyThere)}, {}); });
    EXPECT_FALSE(changed);
    EXPECT_EQ(syncLines(log), (std::vector<std::string>{"[Sync] INFO: fullReconciliation: starting...",
                                                        "[Sync] INFO: Reconciliation: no changes from server"}));
    EXPECT_EQ(server.requestLog().size(), 1u);
    EXPECT_EQ(server.requestCount("GET /api/sync/status"), 1);
    EXPECT_TRUE(run(sync.queuedOperations()).empty());

    // A server that fails the list: nothing is queued either.
    server.setHostile(TestSyncServer::Hostile::serverErrors);
    std::tie(changed, log) = logged([&] { return sync.fullReconciliation({local(*here)}, {}); });
    server.setHostile(TestSyncServer::Hostile::none);
    EXPECT_FALSE(changed);
    const auto failed = syncLines(log);
    ASSERT_EQ(failed.size(), 2u) << log;
    EXPECT_EQ(failed[0], "[Sync] INFO: fullReconciliation: starting...");
    EXPECT_EQ(failed[1].rfind("[Sync] ERROR: Reconciliation failed: ", 0), 0u) << failed[1];
    EXPECT_TRUE(run(sync.queuedOperations()).empty());

    // The song that is only on the server comes down whole, named by the server.
    captureStdout([&] { pumpUntil([&] { return sync.isServerReachable(); }, 10000); });
    std::vector<Uuid> askedForNames;
    std::tie(changed, log) = logged([&] { return sync.fullReconciliation({local(*here)}, [&](const Uuid& id) {
        askedForNames.push_back(id);
        return std::optional<std::string>("Named here");
    }); });
    EXPECT_TRUE(changed);
    const auto lines = syncLines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[Sync] INFO: fullReconciliation: starting...");
    EXPECT_TRUE(contains(log, "[Sync] INFO: Reconciliation found changes: 1 new songs, 0 databases, 0 fragments\n")) << log;
    EXPECT_EQ(lines.back(), "[Sync] INFO: fullReconciliation: sync complete");
    EXPECT_TRUE(askedForNames.empty()) << "the server names the song";
    const auto stored = DatabaseManager::shared().loadVersionControlData(onlyThere->storageFolder());
    ASSERT_TRUE(stored) << log;
    EXPECT_EQ(stored->branches.at("main").headCommitID, head(onlyThere->dag(), "main"));
    EXPECT_TRUE(run(sync.queuedOperations()).empty());
}

// Catches: a push that went through followed by a pull (the server's other branches taken into the
// song), or a refused or failed push that does not hand the song to the full commit sync and pass on
// its result unchanged.
TEST_F(MergeSync, OneSongIsPushedFirstAndPulledOnlyWhenThePushDidNotGoThrough) {
    {
        ServerSyncOrchestrator unconfigured;
        const auto song = newSong("Alone", "user-1");
        const auto [result, log] = logged([&] { return unconfigured.syncProjectWithMerge(song); });
        EXPECT_EQ(result.valueText(), "error(message: \"SyncService not configured\")");
        EXPECT_EQ(syncLines(log), std::vector<std::string>{"[Sync] INFO: syncProjectWithMerge: starting for Alone"});
    }

    auto& sync = configured("user-1");
    // A push that goes through: the server's other branch stays on the server.
    const auto pushed = pushedSong(sync, "Pushed");
    editedElsewhere(*pushed, {E::tempoChanged{70}}, "feature");
    editAndSave(*pushed, {E::tempoChanged{90}});
    const std::string id = pushed->id().toString();
    server.clearLog();
    auto [result, log] = logged([&] { return sync.syncProjectWithMerge(pushed); });
    EXPECT_EQ(result.valueText(), "pushedChanges");
    EXPECT_EQ(server.song(id)->branches.at("main").head, head(pushed->dag(), "main").hash);
    EXPECT_EQ(server.requestCount("GET /api/songs/" + id + "/branches"), 0) << "pulled after the push";
    EXPECT_EQ(server.requestCount("POST /api/songs/" + id + "/commits/fetch"), 0);
    EXPECT_FALSE(pushed->dag().getBranch("feature"));
    EXPECT_EQ(syncLines(log), std::vector<std::string>{"[Sync] INFO: syncProjectWithMerge: starting for Pushed"});

    // A push the server refuses (it has newer commits): the full commit sync merges and pushes the
    // merge, and that is the answer; no line of this operation's own.
    const auto refused = pushedSong(sync, "Refused");
    editedElsewhere(*refused, {E::tempoChanged{80}});
    editAndSave(*refused, {E::trackPanChanged{uuid(1), -0.5}});
    std::tie(result, log) = logged([&] { return sync.syncProjectWithMerge(refused); });
    EXPECT_EQ(result.valueText(), "merged(commitCount: 1)") << log;
    EXPECT_EQ(refused->dag().commits().at(head(refused->dag(), "main")).parentIDs.size(), 2u);
    EXPECT_EQ(server.song(refused->id().toString())->branches.at("main").head, head(refused->dag(), "main").hash);
    EXPECT_EQ(syncLines(log), std::vector<std::string>{"[Sync] INFO: syncProjectWithMerge: starting for Refused"});

    // A push that fails: one ERROR line, then exactly what the full commit sync gives.
    editAndSave(*refused, {E::tempoChanged{85}});
    server.setHostile(TestSyncServer::Hostile::serverErrors);
    std::tie(result, log) = logged([&] { return sync.syncProjectWithMerge(refused); });
    const auto fullSync = logged([&] { return sync.pullAndPush(refused); }).first;
    server.setHostile(TestSyncServer::Hostile::none);
    EXPECT_EQ(result.valueText(), fullSync.valueText());
    EXPECT_TRUE(std::holds_alternative<Result::error>(result.value)) << result.valueText();
    const auto lines = syncLines(log);
    ASSERT_EQ(lines.size(), 2u) << log;
    EXPECT_EQ(lines[1].rfind("[Sync] ERROR: syncProjectWithMerge: push failed: ", 0), 0u) << lines[1];
}

// Catches: a batch that stops at a failed song, syncs songs side by side, returns songs that did not
// end in conflicts, or logs them out of order or at the wrong level.
TEST_F(MergeSync, SeveralSongsSyncOneAfterAnotherAndOnlyConflictsAreReturned) {
    auto& sync = configured("user-1");
    {
        const auto [found, log] = logged([&] { return sync.syncProjectsWithMerge({}); });
        EXPECT_TRUE(found.empty());
        EXPECT_EQ(log, "");
    }

    // Both sides changed the tempo and the bass's volume.
    const auto conflicted = pushedSong(sync, "Conflicted");
    editedElsewhere(*conflicted, {E::tempoChanged{80}, E::trackVolumeChanged{uuid(1), 0.2}});
    editAndSave(*conflicted, {E::tempoChanged{90}, E::trackVolumeChanged{uuid(1), 0.9}});
    // The server has this id as another user's song, which this user may not reach.
    const auto refused = newSong("Refused", "user-1");
    TestSyncServer::Song someoneElses;
    someoneElses.owner = "user-2";
    someoneElses.name = "Theirs";
    server.putSong(refused->id().toString(), someoneElses);
    const auto current = pushedSong(sync, "Current");

    server.clearLog();
    const auto [found, log] = logged([&] { return sync.syncProjectsWithMerge({conflicted, refused, current}); });
    ASSERT_EQ(found.size(), 1u) << log;
    EXPECT_EQ(found[0].project, conflicted);
    EXPECT_EQ(found[0].conflicts.conflicts.size(), 2u);
    std::vector<std::string> outcomes;
    for (const auto& line : syncLines(log))
        if (contains(line, "Project '")) outcomes.push_back(line);
    ASSERT_EQ(outcomes.size(), 3u) << log;
    EXPECT_EQ(outcomes[0], "[Sync] WARN: Project 'Conflicted' has 2 conflicts");
    EXPECT_EQ(outcomes[1].rfind("[Sync] ERROR: Project 'Refused' sync error: ", 0), 0u) << outcomes[1];
    EXPECT_GT(outcomes[1].size(), std::string("[Sync] ERROR: Project 'Refused' sync error: ").size());
    EXPECT_EQ(outcomes[2], "[Sync] INFO: Project 'Current' synced: upToDate");
    // Each song's requests end before the next song's begin.
    const auto log2 = server.requestLog();
    std::vector<std::string> order;
    for (const auto& request : log2)
        for (const auto& song : {conflicted, refused, current})
            if (contains(request, song->id().toString()) && (order.empty() || order.back() != song->displayName()))
                order.push_back(song->displayName());
    EXPECT_EQ(order, (std::vector<std::string>{"Conflicted", "Refused", "Current"}));
}

} // namespace
} // namespace qv::test
