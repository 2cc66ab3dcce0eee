// A song deleted by its owner on one machine, as the owner's other machine meets it: through the
// sync of all songs, the song's own sync or work its queue sends, and after a restart.

#include <gtest/gtest.h>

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
// missing from the server's list for one never sent; its own sync, a queued upload or a queued push
// meets the 404 and creates it first), keeping it here, or not telling the library. Each road is
// taken with the song still loaded, as a library that has not reacted yet holds it, and then the
// sync of all songs runs again over that list.
TEST(DeletedElsewhere, TheOtherMachineRemovesTheSongOnEveryRoadAndNeverCreatesItAgain) {
    const std::vector<std::pair<const char*, std::function<void(DeletedOnTheDesk&)>>> roads = {
        {"sync of all songs", [](DeletedOnTheDesk& s) { EXPECT_EQ(s.laptop.syncAll({s.onLaptop}).size(), 1u); }},
        {"the song's own sync",
         [](DeletedOnTheDesk& s) { captureStdout([&] { await(s.laptop.sync->syncProject(s.onLaptop), 30000); }); }},
        {"a queued database upload",
         [](DeletedOnTheDesk& s) {
             captureStdout([&] { await(s.laptop.sync->queueSongUpload(s.onLaptop->id(), "Gone")); });
         }},
        {"a queued push of an edit",
         [](DeletedOnTheDesk& s) {
             s.laptop.editAndSave(*s.onLaptop, {E::tempoChanged{90}});
             captureStdout([&] { await(s.laptop.sync->queueProjectPush(s.onLaptop)); });
         }},
    };
    for (const auto& [name, road] : roads) {
        SCOPED_TRACE(name);
        DeletedOnTheDesk scene;
        scene.set();
        if (::testing::Test::HasFatalFailure()) return;
        road(scene);
        ASSERT_TRUE(scene.laptopQuiet());
        EXPECT_FALSE(scene.onServer()) << "created again on the server";
        EXPECT_FALSE(fs::exists(scene.laptopFolder())) << "kept on the laptop";
        EXPECT_EQ(scene.told, std::vector<Uuid>{scene.onLaptop->id()});

        EXPECT_EQ(scene.laptop.syncAll({scene.onLaptop}), std::vector<std::string>{});
        ASSERT_TRUE(scene.laptopQuiet());
        EXPECT_FALSE(scene.onServer()) << "created again by a later sync";
        EXPECT_FALSE(fs::exists(scene.laptopFolder()));
        EXPECT_TRUE(scene.laptopQueue().empty());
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
}

} // namespace
} // namespace qv
