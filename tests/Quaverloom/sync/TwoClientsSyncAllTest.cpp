// One user on two machines: each client has its own data root and its own sync facade, both signed
// in against one test sync server, and they meet only through the sync of all songs.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "SyncClient.h"

namespace qv {
namespace {

using namespace qv::test;
namespace fs = std::filesystem;

// Catches: a song made on one machine not reaching the other (database, audio or branches), a pull
// or a merge leaving the two machines apart, or a merge made through the pull-and-push that never
// reaches the server.
TEST(TwoClients, SyncAllCarriesASongBetweenMachines) {
    TwoMachines machines;
    TestSyncServer& server = machines.server;
    Client& a = *machines.a;
    Client& b = *machines.b;

    std::shared_ptr<SongProject> songA = SongProject::initNewSong("Duet", UserProfile{"user-1"}, 120);
    a.keepHere(*songA);
    const Uuid fragment = Uuid::random();
    fs::create_directories(songA->audioFolder());
    std::ofstream(songA->audioFolder() / "take.wav", std::ios::binary) << waveFile(500);
    a.editAndSave(*songA, {track(1, "Bass"), E::fragmentAdded{fragment, uuid(9), "take.wav", 0, 0.01}});
    captureStdout([&] { await(a.sync->queueFragmentUpload(songA->id(), "Duet", fragment, "take.wav")); });
    EXPECT_EQ(a.syncAll({songA}), std::vector<std::string>{"Pushed 2 commits"});
    captureStdout([&] { await(a.sync->fileSync()->waitForSync(20), 30000); });

    // B finds the song, downloads database, audio and branches, and shows what A shows.
    EXPECT_EQ(b.syncAll({}), std::vector<std::string>{});
    EXPECT_EQ(b.discovered, std::vector<Uuid>{songA->id()});
    const auto songB = b.load(songA->id());
    ASSERT_TRUE(songB);
    EXPECT_EQ(songB->currentState(), songA->currentState());
    EXPECT_TRUE(fs::exists(songB->audioFolder() / "take.wav"));
    EXPECT_EQ(b.syncAll({songB}), std::vector<std::string>{"Up to date"});

    a.editAndSave(*songA, {E::trackVolumeChanged{uuid(1), 0.5}});
    EXPECT_EQ(a.syncAll({songA}), std::vector<std::string>{"Pushed 1 commit"});
    EXPECT_EQ(b.syncAll({songB}), std::vector<std::string>{"Pulled 1 commit"});
    EXPECT_EQ(songB->currentState(), songA->currentState());

    // Different properties on both: B merges through the pull-and-push, and the merge is pushed;
    // the merge counts the commits it took from the server.
    a.editAndSave(*songA, {E::tempoChanged{100}});
    a.editAndSave(*songA, {E::tempoChanged{96}});
    EXPECT_EQ(a.syncAll({songA}), std::vector<std::string>{"Pushed 2 commits"});
    b.editAndSave(*songB, {E::trackPanChanged{uuid(1), -0.5}});
    ServerSyncOrchestrator::CommitSyncResult merged;
    captureStdout([&] { merged = await(b.sync->pullAndPush(songB), 30000); });
    EXPECT_EQ(merged.valueText(), "merged(commitCount: 2)");
    EXPECT_EQ(server.song(songA->id().toString())->branches.at("main").head, head(songB->dag(), "main").hash);
    EXPECT_EQ(a.syncAll({songA}), std::vector<std::string>{"Pulled 2 commits"});
    EXPECT_EQ(songA->currentState(), songB->currentState());
    EXPECT_EQ(songA->currentState().song->tempo, 96);
    EXPECT_DOUBLE_EQ(songA->currentState().tracks.at(uuid(1)).pan, -0.5);

    // The same through the sync of all songs, with three commits taken.
    for (const double tempo : {101.0, 102.0, 103.0}) a.editAndSave(*songA, {E::tempoChanged{tempo}});
    EXPECT_EQ(a.syncAll({songA}), std::vector<std::string>{"Pushed 3 commits"});
    b.editAndSave(*songB, {E::trackPanChanged{uuid(1), 0.25}});
    EXPECT_EQ(b.syncAll({songB}), std::vector<std::string>{"Merged 3 commits"});
    EXPECT_EQ(a.syncAll({songA}), std::vector<std::string>{"Pulled 2 commits"});
    EXPECT_EQ(songA->currentState(), songB->currentState());

    // One property both ways: the conflicts reach B; a completion on a branch that is no longer
    // the merge's target is refused and commits nothing; on the target it is a two-parent commit
    // that is pushed and that A pulls.
    a.editAndSave(*songA, {E::trackVolumeChanged{uuid(1), 0.9}});
    EXPECT_EQ(a.syncAll({songA}), std::vector<std::string>{"Pushed 1 commit"});
    b.editAndSave(*songB, {E::trackVolumeChanged{uuid(1), 0.2}});
    EXPECT_EQ(b.syncAll({songB}), std::vector<std::string>{"1 conflict to resolve"});
    ASSERT_TRUE(b.sync->pendingConflicts());
    RemoteMergeConflictSet set = *b.sync->pendingConflicts();
    set.acceptAllRemote();
    ASSERT_TRUE(songB->createBranch("elsewhere"));
    ASSERT_TRUE(songB->checkoutBranch("elsewhere"));
    const std::size_t commitsBefore = songB->dag().commits().size();
    std::optional<SyncOrchestrator::CompleteMergeError> refused;
    captureStdout([&] { refused = await(b.sync->completeMerge(songB, set)); });
    EXPECT_EQ(refused, SyncOrchestrator::CompleteMergeError::mergeFailed);
    EXPECT_EQ(songB->dag().commits().size(), commitsBefore);
    ASSERT_TRUE(songB->checkoutBranch("main"));
    // A transfer of the song is in flight: the completed merge is saved once it let go of the song.
    const auto storedHead = [&] { return b.storage.loadVersionControlData(songB->storageFolder())->branches.at("main").headCommitID; };
    SongSyncGate::HoldPtr transfer = SongSyncGate::shared().tryEnter(songB->id());
    ASSERT_TRUE(transfer);
    QFuture<std::optional<SyncOrchestrator::CompleteMergeError>> completing = b.sync->completeMerge(songB, set);
    captureStdout([&] { pumpUntil([] { return false; }, 100); });
    EXPECT_FALSE(completing.isFinished());
    EXPECT_NE(storedHead(), head(songB->dag(), "main"));
    transfer.reset();
    std::optional<SyncOrchestrator::CompleteMergeError> completed;
    captureStdout([&] { completed = await(completing); });
    EXPECT_FALSE(completed);
    EXPECT_EQ(songB->dag().commits().at(head(songB->dag(), "main")).parentIDs.size(), 2u);
    EXPECT_EQ(storedHead(), head(songB->dag(), "main"));
    EXPECT_EQ(b.syncAll({songB}), std::vector<std::string>{"Pushed 2 commits"});
    EXPECT_EQ(a.syncAll({songA}), std::vector<std::string>{"Pulled 2 commits"});
    EXPECT_EQ(songA->currentState(), songB->currentState());
    EXPECT_DOUBLE_EQ(songA->currentState().tracks.at(uuid(1)).volume, 0.9);
}

// Catches: a branch whose name holds "/" never reaching the server (the client escaping the "/" and
// the server decoding the path before it matches its routes: 404 at every push, queued or not), or a
// branch made on one machine after the other's first download never reaching the other.
TEST(TwoClients, ABranchNamedWithASlashCrossesBothWays) {
    TwoMachines machines;
    TestSyncServer& server = machines.server;
    Client& a = *machines.a;
    Client& b = *machines.b;
    std::shared_ptr<SongProject> songA = SongProject::initNewSong("Duet", UserProfile{"user-1"}, 120);
    a.keepHere(*songA);
    a.editAndSave(*songA, {track(1, "Bass")});
    EXPECT_EQ(a.syncAll({songA}), std::vector<std::string>{"Pushed 2 commits"});
    EXPECT_EQ(b.syncAll({}), std::vector<std::string>{});
    const auto songB = b.load(songA->id());
    ASSERT_TRUE(songB);

    // After B's first download, A branches and pushes through the queue, as the song screen does.
    ASSERT_TRUE(songA->createBranch("feature/x"));
    ASSERT_TRUE(songA->checkoutBranch("feature/x"));
    a.editAndSave(*songA, {E::tempoChanged{140}});
    captureStdout([&] {
        await(a.sync->queueProjectPush(songA));
        await(a.sync->fileSync()->waitForSync(20), 30000);
    });
    EXPECT_TRUE(await(a.sync->queuedOperations()).empty());
    const auto onServer = [&] { return server.song(songA->id().toString())->branches; };
    ASSERT_TRUE(onServer().contains("feature/x"));
    EXPECT_EQ(onServer().at("feature/x").head, head(songA->dag(), "feature/x").hash);

    // B's sync takes the branch over; B works on it, and A's sync pulls that.
    b.syncAll({songB});
    ASSERT_TRUE(songB->dag().getBranch("feature/x"));
    EXPECT_EQ(head(songB->dag(), "feature/x"), head(songA->dag(), "feature/x"));
    ASSERT_TRUE(songB->checkoutBranch("feature/x"));
    b.editAndSave(*songB, {E::tempoChanged{150}});
    EXPECT_EQ(b.syncAll({songB}), std::vector<std::string>{"Pushed 1 commit"});
    EXPECT_EQ(a.syncAll({songA}), std::vector<std::string>{"Pulled 1 commit"});
    EXPECT_EQ(head(songA->dag(), "feature/x"), head(songB->dag(), "feature/x"));
    EXPECT_EQ(songA->currentState(), songB->currentState());
    EXPECT_EQ(songA->currentState().song->tempo, 150);
    EXPECT_EQ(onServer().at("feature/x"), (TestSyncServer::Branch{head(songB->dag(), "feature/x").hash, 2}));
}

std::set<std::string> audioFiles(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Catches: a take fetched by the sync of all songs before the history that names it is stored
// under its id and fetched again once the history arrives, leaving the first copy behind.
TEST(TwoClients, EachNewTakeCrossesTheNetworkOnce) {
    TwoMachines machines;
    TestSyncServer& server = machines.server;
    Client& a = *machines.a;
    Client& b = *machines.b;

    std::shared_ptr<SongProject> songA = SongProject::initNewSong("Takes", UserProfile{"user-1"}, 120);
    a.keepHere(*songA);
    fs::create_directories(songA->audioFolder());
    const Uuid first = Uuid::random();
    std::ofstream(songA->audioFolder() / "first.wav", std::ios::binary) << waveFile(400);
    // Fragments of a clip of a take: the song's state, not only its history, names their files.
    a.editAndSave(*songA, {track(1, "Vox"), E::takeAdded{uuid(8), uuid(1), "Take 1", 0}, E::clipAdded{uuid(9), uuid(8), 0, 10},
                           E::fragmentAdded{first, uuid(9), "first.wav", 0, 0.01}});
    captureStdout([&] { await(a.sync->queueFragmentUpload(songA->id(), "Takes", first, "first.wav")); });
    a.syncAll({songA});
    b.syncAll({});
    const auto songB = b.load(songA->id());
    ASSERT_TRUE(songB);

    // Each machine records a take after its first download; both meet through the sync of all songs.
    const auto record = [](Client& c, SongProject& song, const std::string& file, int samples) {
        const Uuid id = Uuid::random();
        std::ofstream(song.audioFolder() / file, std::ios::binary) << waveFile(samples);
        c.editAndSave(song, {E::fragmentAdded{id, uuid(9), file, 0, 0.01}});
        captureStdout([&] {
            await(c.sync->queueFragmentUpload(song.id(), "Takes", id, file));
            await(c.sync->fileSync()->waitForSync(20), 30000);
        });
        return id;
    };
    const Uuid takeA = record(a, *songA, "take-a.wav", 700);
    a.syncAll({songA});
    const Uuid takeB = record(b, *songB, "take-b.wav", 900);
    b.syncAll({songB});
    a.syncAll({songA});
    b.syncAll({songB});
    captureStdout([&] {
        await(a.sync->fileSync()->waitForSync(20), 30000);
        await(b.sync->fileSync()->waitForSync(20), 30000);
    });

    EXPECT_EQ(songA->currentState(), songB->currentState());
    const std::string fragments = "GET /api/songs/" + songA->id().toString() + "/fragments/";
    EXPECT_EQ(server.requestCount(fragments + takeA.toString()), 1);
    EXPECT_EQ(server.requestCount(fragments + takeB.toString()), 1);
    const std::set<std::string> history{"first.wav", "take-a.wav", "take-b.wav"};
    EXPECT_EQ(audioFiles(songA->audioFolder()), history);
    EXPECT_EQ(audioFiles(songB->audioFolder()), history);
}

} // namespace
} // namespace qv
