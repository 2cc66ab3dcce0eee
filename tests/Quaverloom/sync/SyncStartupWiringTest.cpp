// The sync as the application wires it at start-up: what the queue writes into a loaded song reaches
// the library, and a branch push the server refused is followed by a commit sync of that song.

#include <gtest/gtest.h>

#include "ProgramSync.h"

namespace qv {
namespace {

using namespace test;

using SyncStartup = ProgramSync;

// Catches: the start-up wiring leaving the library on a never signed-in account of its own (the sync
// is never configured), dropping the queue's news of a pulled song (the loaded song keeps its
// old state) or giving the sync no way to find a loaded song (a refused push is never followed up).
TEST_F(SyncStartup, PulledCommitsReachTheLoadedSongAndARefusedPushIsFollowedUp) {
    const Uuid id = storeSong(UserProfile{"user-1"}, "Wired", 800000000);
    auth.signIn("user-1");
    QuaverloomApp app(factories());
    auto& sync = dynamic_cast<ServerSyncOrchestrator&>(app.syncOrchestrator());
    captureStdout([&] {
        app.mainWindow();
        app.mainWindow().mainContent()->contentView()->viewModel().loadProjects();
        ASSERT_TRUE(sync.isConfigured());
        sync.fileSync()->setNetworkOnline(true);
        ASSERT_TRUE(pumpUntil([&] { return sync.isServerReachable(); }));
    });
    auto& vm = app.mainWindow().mainContent()->contentView()->viewModel();
    const auto song = vm.findProject(id);
    ASSERT_TRUE(song);
    SyncResult pushed{SyncResult::UpToDate{}};
    captureStdout([&] { pushed = await(sync.syncProject(song), 30000); });
    ASSERT_TRUE(std::holds_alternative<SyncResult::Pushed>(pushed.value)) << pushed.description();

    CommitDAG elsewhere = song->dag();
    edit(elsewhere, {E::tempoChanged{90}});
    publish(id, elsewhere);
    captureStdout([&] {
        await(sync.queueSongPull(id, std::nullopt, std::nullopt));
        EXPECT_TRUE(pumpUntil([&] { return song->currentState().song->tempo == 90; }, 30000));
    });

    edit(elsewhere, {E::tempoChanged{95}});
    publish(id, elsewhere);
    edit(song->dag(), {track(1, "Keys")});
    song->updateCurrentState();
    DatabaseManager::shared().saveProject(song->saveData());
    captureStdout([&] {
        await(sync.queueProjectPush(song));
        EXPECT_TRUE(pumpUntil([&] {
            return song->dag().commits().at(head(song->dag(), "main")).parentIDs.size() == 2 &&
                   server.song(id.toString())->branches.at("main").head == head(song->dag(), "main").hash;
        }, 30000));
    });
    EXPECT_EQ(song->currentState().song->tempo, 95);
    EXPECT_TRUE(song->currentState().tracks.contains(uuid(1)));
}

// Catches: working signed out reported as a sync failure at every save ("[Sync] ERROR: Sync error:
// SyncService not configured"), or the same said again for every save and every fragment.
TEST_F(SyncStartup, SignedOutLocalWorkSaysOnceThatNothingIsSynced) {
    QuaverloomApp app(factories());
    const std::string out = captureStdout([&] {
        app.mainWindow();
        auto& vm = app.mainWindow().mainContent()->contentView()->viewModel();
        vm.loadProjects();
        vm.createSong();
        drainEvents();
        ASSERT_FALSE(vm.localSongProjects().empty());
        const auto song = vm.localSongProjects().front();
        for (int i = 0; i < 20; ++i) {
            edit(song->dag(), {E::fragmentAdded{Uuid::random(), uuid(9), "take" + std::to_string(i) + ".wav", 0, 0.01},
                               E::tempoChanged{100.0 + i}});
            song->updateCurrentState();
            vm.saveSong(song);
            vm.saveSongState(song);
            drainEvents();
        }
    });
    EXPECT_FALSE(app.syncOrchestrator().syncManager());
    EXPECT_EQ(out.find("[Sync] ERROR: "), std::string::npos) << out;
    std::size_t lines = 0;
    for (std::size_t at = out.find("not configured"); at != std::string::npos; at = out.find("not configured", at + 1))
        ++lines;
    EXPECT_LE(lines, 1u) << out;
}

} // namespace
} // namespace qv
