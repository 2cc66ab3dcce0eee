// A song deleted by its owner on one machine, as the owner's other machine meets it: through the
// sync of all songs, the song's own sync or work its queue sends, and after a restart.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "SyncClient.h"

namespace qv {
namespace {

using namespace qv::test;
namespace fs = std::filesystem;

// The desk and the laptop of one user, each with its copy of one synced song, which the desk then
// deletes as the library does (its folder, then the queued delete) and sends the delete.
struct DeletedOnTheDesk {
    TwoMachines machines;
    Client& desk = *machines.a;
    Client& laptop = *machines.b;
    std::shared_ptr<SongProject> onLaptop;
    std::vector<Uuid> told; // by the laptop's sync, that the song left

    void set() {
        std::shared_ptr<SongProject> song = SongProject::initNewSong("Gone", UserProfile{"user-1"}, 120);
        desk.keepHere(*song);
        desk.editAndSave(*song, {track(1, "Bass")});
        ASSERT_EQ(desk.syncAll({song}), std::vector<std::string>{"Pushed 2 commits"});
        desk.waitForQueue();
        laptop.syncAll({});
        laptop.waitForQueue();
        onLaptop = laptop.load(song->id());
        ASSERT_TRUE(onLaptop) << "the laptop has its copy";
        ASSERT_EQ(laptop.syncAll({onLaptop}), std::vector<std::string>{"Up to date"});
        listen();
        desk.storage.deleteProject("user-1", song->id());
        captureStdout([&] { await(desk.sync->fileSync()->enqueue({SyncOperation::DeleteSong{song->id()}})); });
        desk.waitForQueue();
        ASSERT_FALSE(onServer());
    }
    void listen() {
        QObject::connect(laptop.sync.get(), &ServerSyncOrchestrator::songDeletedElsewhere, laptop.sync.get(),
                         [this](const Uuid& id) { told.push_back(id); });
    }
    bool onServer() const { return machines.server.song(onLaptop->id().toString()).has_value(); }
    fs::path laptopFolder() const { return laptop.storage.songFolder("user-1", onLaptop->id()); }
    bool laptopQuiet() {
        bool came = false;
        captureStdout([&] {
            came = pumpUntil([&] { return !laptop.sync->isSyncing() && laptop.sync->pendingOperations() == 0; },
                             30000);
        });
        return came;
    }
    std::vector<QueuedOperation> laptopQueue() {
        std::vector<QueuedOperation> queued;
        captureStdout([&] { queued = await(laptop.sync->queuedOperations()); });
        return queued;
    }
};

// Catches: the laptop creating the song again on the server (its sync of all songs takes the song
// missing from the server's list for one never sent; its own sync or a queued upload meets the 404
// and creates it first), keeping it here, or not telling the library; and a single answer taken for
// the song deleted elsewhere: the song's own sync (no status read) or a queued upload's 404 removing
// it, where only the sync of all songs, whose status leaves the song out, may. Each road is taken with
// the song still loaded, as a library that has not reacted yet holds it, and then the sync of all
// songs runs again over that list.
TEST(DeletedElsewhere, TheOtherMachineRemovesTheSongOnlyInItsSyncOfAllSongsAndNeverCreatesItAgain) {
    struct Road {
        const char* name;
        std::function<void(DeletedOnTheDesk&)> take;
        bool removes; // the road itself removes the song
    };
    const std::vector<Road> roads = {
        {"sync of all songs", [](DeletedOnTheDesk& s) { EXPECT_EQ(s.laptop.syncAll({s.onLaptop}).size(), 1u); }, true},
        {"the song's own sync",
         [](DeletedOnTheDesk& s) {
             SyncResult result;
             captureStdout([&] { result = await(s.laptop.sync->syncProject(s.onLaptop), 30000); });
             EXPECT_EQ(result.description(), "Error: The server does not have the song \"Gone\" now: the next sync "
                                             "of all songs finds out whether it was deleted on another device");
         },
         false},
        {"a queued database upload",
         [](DeletedOnTheDesk& s) {
             captureStdout([&] { await(s.laptop.sync->queueSongUpload(s.onLaptop->id(), "Gone")); });
         },
         false},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        DeletedOnTheDesk scene;
        scene.set();
        if (::testing::Test::HasFatalFailure()) return;
        road.take(scene);
        ASSERT_TRUE(scene.laptopQuiet());
        EXPECT_FALSE(scene.onServer()) << "created again on the server";
        EXPECT_EQ(fs::exists(scene.laptopFolder()), !road.removes);
        EXPECT_EQ(scene.told, road.removes ? std::vector<Uuid>{scene.onLaptop->id()} : std::vector<Uuid>{});

        EXPECT_EQ(scene.laptop.syncAll({scene.onLaptop}),
                  road.removes ? std::vector<std::string>{} : std::vector<std::string>{"Up to date"});
        ASSERT_TRUE(scene.laptopQuiet());
        EXPECT_FALSE(scene.onServer()) << "created again by a later sync";
        EXPECT_FALSE(fs::exists(scene.laptopFolder())) << "kept on the laptop";
        EXPECT_EQ(scene.told, std::vector<Uuid>{scene.onLaptop->id()});
        EXPECT_TRUE(scene.laptopQueue().empty());
        EXPECT_EQ(scene.laptop.syncAll({scene.onLaptop}), std::vector<std::string>{});
        EXPECT_FALSE(scene.onServer());
    }
}

// Catches: a song deleted on the desk removed from the laptop while the laptop holds work the server
// never received (a take and its commit recorded offline, or a take being recorded), lost for good;
// such work kept but never sent again, the song sent again without its take, or its push refused
// against the branch versions of the deleted copy; the desk never getting the song back because its
// delete mark keeps the song out for ever; the laptop not saying why the song stays.
TEST(DeletedElsewhere, WorkTheServerNeverReceivedKeepsTheSongAndBringsItBackToTheOtherMachine) {
    for (const bool recording : {false, true}) {
        SCOPED_TRACE(recording ? "a take being recorded" : "a take and its commit recorded offline");
        DeletedOnTheDesk scene;
        scene.set();
        if (::testing::Test::HasFatalFailure()) return;
        Client& laptop = scene.laptop;
        const std::shared_ptr<SongProject>& song = scene.onLaptop;
        const Uuid take = Uuid::random();
        if (recording) {
            song->setIsRecording(true);
        } else {
            // Recorded while the laptop's queue was offline: the take's upload and the push wait.
            laptop.sync->fileSync()->setNetworkOnline(false);
            fs::create_directories(song->audioFolder());
            std::ofstream(song->audioFolder() / "late.wav", std::ios::binary) << waveFile(600);
            laptop.editAndSave(*song, {E::fragmentAdded{take, uuid(9), "late.wav", 0, 0.01}});
            captureStdout([&] {
                await(laptop.sync->queueFragmentUpload(song->id(), "Gone", take, "late.wav"));
                await(laptop.sync->queueProjectPush(song));
                laptop.sync->fileSync()->setNetworkOnline(true);
            });
            ASSERT_TRUE(scene.laptopQuiet());
        }

        const auto results = laptop.syncAll({song});
        ASSERT_EQ(results.size(), 1u);
        EXPECT_TRUE(results[0].starts_with("Pushed")) << results[0];
        song->setIsRecording(false);
        ASSERT_TRUE(scene.laptopQuiet());
        EXPECT_TRUE(scene.told.empty()) << "the library let go of the song";
        const auto kept = laptop.storage.loadProject(scene.laptopFolder(), UserProfile{"user-1"});
        ASSERT_TRUE(kept) << "the laptop's work went with the song";
        EXPECT_EQ(kept->history.branches.at("main").headCommitID, head(song->dag(), "main"));
        EXPECT_EQ(laptop.sync->unsentWorkNote(),
                  "The song \"Gone\" was deleted on another device, but this computer holds work of it that the "
                  "server never received: it stays here and is sent again");
        EXPECT_EQ(laptop.sync->lastError(), std::nullopt) << "the status shows this instead";
        EXPECT_EQ(laptop.sync->commitSyncError(), std::nullopt);

        // The server has the song again, as the laptop has it.
        const auto onServer = scene.machines.server.song(song->id().toString());
        ASSERT_TRUE(onServer);
        EXPECT_TRUE(onServer->database);
        EXPECT_EQ(onServer->branches.at("main").head, head(song->dag(), "main").hash);
        if (!recording) {
            ASSERT_TRUE(onServer->fragments.contains(take.toString()));
            EXPECT_TRUE(onServer->fragments.at(take.toString()).bytes == waveFile(600));
        }

        // The desk, whose delete the server had confirmed, takes it back like any new song.
        Client& desk = scene.desk;
        EXPECT_EQ(desk.syncAll({}), std::vector<std::string>{});
        EXPECT_EQ(desk.discovered, std::vector<Uuid>{song->id()});
        desk.waitForQueue();
        const auto back = desk.load(song->id());
        ASSERT_TRUE(back) << "the desk never got the laptop's work";
        EXPECT_EQ(back->currentState(), song->currentState());
        if (!recording) EXPECT_EQ(fileBytes(back->audioFolder() / "late.wav"), waveFile(600));

        // The next sync of all songs finds it level and says nothing more of it.
        EXPECT_EQ(laptop.syncAll({song}), std::vector<std::string>{"Up to date"});
        EXPECT_EQ(laptop.sync->unsentWorkNote(), std::nullopt);

        // Both started again: one song, the same on both and on the server.
        desk.restart();
        laptop.restart();
        EXPECT_EQ(desk.syncAll({back}), std::vector<std::string>{"Up to date"});
        EXPECT_EQ(laptop.syncAll({song}), std::vector<std::string>{"Up to date"});
        EXPECT_TRUE(fs::exists(scene.laptopFolder()));
        EXPECT_EQ(scene.machines.server.song(song->id().toString())->branches.at("main").head,
                  head(song->dag(), "main").hash);
    }
}

// Catches: the marks of deleted songs kept in memory only, so that after a restart work for the
// song is queued again and creates it on the server; and a song never synced taken for one deleted
// elsewhere instead of being uploaded.
TEST(DeletedElsewhere, TheSongStaysGoneAfterARestartAndASongNeverSyncedIsStillUploaded) {
    DeletedOnTheDesk scene;
    scene.set();
    if (::testing::Test::HasFatalFailure()) return;
    Client& laptop = scene.laptop;
    // Started again after the delete: the laptop finds it with its queue read from disk.
    laptop.restart();
    std::shared_ptr<SongProject> fresh = SongProject::initNewSong("Fresh", UserProfile{"user-1"}, 120);
    laptop.keepHere(*fresh);
    laptop.editAndSave(*fresh, {track(1, "Keys")});

    EXPECT_EQ(laptop.syncAll({scene.onLaptop, fresh}), (std::vector<std::string>{"Up to date", "Pushed 2 commits"}));
    ASSERT_TRUE(scene.laptopQuiet());
    EXPECT_FALSE(scene.onServer());
    EXPECT_FALSE(fs::exists(scene.laptopFolder()));
    const auto uploaded = scene.machines.server.song(fresh->id().toString());
    ASSERT_TRUE(uploaded) << "the song never synced was taken for a deleted one";
    EXPECT_EQ(uploaded->branches.at("main").head, head(fresh->dag(), "main").hash);
    EXPECT_TRUE(uploaded->database);

    laptop.restart();
    // What still names the song after the restart (a stale list, a branch switch's upload) is refused.
    EXPECT_EQ(laptop.syncAll({scene.onLaptop, fresh}), std::vector<std::string>{"Up to date"});
    captureStdout([&] { await(laptop.sync->queueSongUpload(scene.onLaptop->id(), "Gone")); });
    ASSERT_TRUE(scene.laptopQuiet());
    EXPECT_FALSE(scene.onServer()) << "created again after the restart";
    EXPECT_FALSE(fs::exists(scene.laptopFolder())) << "a folder made for it again";
    EXPECT_TRUE(scene.laptopQueue().empty());

    // The desk started again does not bring it back either; it takes the laptop's new song only.
    scene.desk.restart();
    EXPECT_EQ(scene.desk.syncAll({}), std::vector<std::string>{});
    EXPECT_EQ(scene.desk.discovered, std::vector<Uuid>{fresh->id()});
    EXPECT_FALSE(scene.onServer());
}

} // namespace
} // namespace qv
