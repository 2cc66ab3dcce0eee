// The full reconciliation of one machine's songs with the server's list, with the take recorded on
// another machine of the same user.

#include <gtest/gtest.h>

#include <fstream>

#include "SyncClient.h"

namespace qv {
namespace {

using namespace qv::test;
namespace fs = std::filesystem;

// Faults caught: the reconciliation counting a server list that differs from this machine only by
// a take of a song it has as no change (the take is never fetched), or only by a song it lacks.
TEST(FullReconciliation, ATakeOnTheServerThatThisMachineLacksIsFetched) {
    struct Case {
        const char* name;
        bool songHere; // the song is here, from before the take; else only on the server
    };
    for (const Case& c :
         {Case{"the song here without the take", true}, Case{"the song only on the server", false}}) {
        SCOPED_TRACE(c.name);
        TwoMachines machines;
        TestSyncServer& server = machines.server;
        Client& a = *machines.a;
        Client& b = *machines.b;

        std::shared_ptr<SongProject> song = SongProject::initNewSong("Takes", UserProfile{"user-1"}, 120);
        a.keepHere(*song);
        a.editAndSave(*song, {track(1, "Vox"), E::takeAdded{uuid(8), uuid(1), "Take 1", 0},
                              E::clipAdded{uuid(9), uuid(8), 0, 10}});
        ASSERT_EQ(a.syncAll({song}), std::vector<std::string>{"Pushed 2 commits"});
        if (c.songHere) {
            b.syncAll({});
            ASSERT_TRUE(b.load(song->id()));
        }

        const Uuid take = Uuid::random();
        const std::string recorded = waveFile(600);
        fs::create_directories(song->audioFolder());
        std::ofstream(song->audioFolder() / "take.wav", std::ios::binary) << recorded;
        a.editAndSave(*song, {E::fragmentAdded{take, uuid(9), "take.wav", 0, 0.01}});
        captureStdout([&] { await(a.sync->queueFragmentUpload(song->id(), "Takes", take, "take.wav")); });
        ASSERT_EQ(a.syncAll({song}), std::vector<std::string>{"Pushed 1 commit"});
        a.waitForQueue();
        ASSERT_TRUE(server.song(song->id().toString())->fragments.contains(take.toString()));

        // What this machine holds, as the sync of all songs describes it.
        std::vector<LocalSongInfo> local;
        const fs::path folder = b.storage.songFolder("user-1", song->id());
        if (c.songHere)
            local.push_back({song->id(), "Takes", std::nullopt, b.storage.localFragmentIDsIn(folder)});
        bool changed = false;
        captureStdout([&] { changed = await(b.sync->fullReconciliation(local, {}), 60000); });
        EXPECT_TRUE(changed);
        // Named by its id until a history that names it arrives.
        std::vector<std::string> files;
        if (fs::is_directory(folder / "audio"))
            for (const auto& entry : fs::directory_iterator(folder / "audio"))
                files.push_back(fileBytes(entry.path()));
        ASSERT_EQ(files.size(), 1u) << "the take's file";
        EXPECT_TRUE(files[0] == recorded) << "its bytes as recorded";
    }
}

// Fault caught: a result whose only difference is one kind of work (a database to fetch again, which
// the server's list never asks for today, or a branch to pull) counted as no change, so the
// reconciliation queues nothing for it.
TEST(FullReconciliation, EachKindOfWorkAloneIsAChange) {
    using R = ReconciliationResult;
    const auto with = [](auto set) {
        R r;
        r.serverSongs.push_back({}); // the server's list alone is no change
        set(r);
        return r;
    };
    EXPECT_FALSE(with([](R&) {}).hasChanges());
    EXPECT_TRUE(with([](R& r) { r.songsToDownload.push_back(uuid(1)); }).hasChanges()) << "songs";
    EXPECT_TRUE(with([](R& r) { r.databasesToDownload.push_back({uuid(1), "S"}); }).hasChanges()) << "databases";
    EXPECT_TRUE(with([](R& r) { r.fragmentsToDownload.push_back({uuid(1), "S", uuid(2)}); }).hasChanges()) << "fragments";
    EXPECT_TRUE(with([](R& r) { r.branchesToSync.push_back({uuid(1), "S"}); }).hasChanges()) << "branches";
}

} // namespace
} // namespace qv
