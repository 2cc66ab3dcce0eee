// What the sync status says of work that waits, through the real queue against the test sync server:
// the song, and the song's own name for its file.

#include "SyncFixture.h"

#include "CaptureStdout.h"

using namespace qv;
using namespace qv::test;
using O = SyncOperation;

namespace {

std::int64_t retries(QueuedFileSyncService& s, const std::string& operationID) {
    for (const auto& e : s.queue().operations())
        if (e.operation.id() == operationID) return e.retryCount;
    return -1;
}

// Catches: a reason naming the take by its id ("audio/<id>.wav") where the song calls it "third.wav"
// (the song's name dropped before the reason was built), a take download that goes around the song's
// link leading nowhere by storing the take under its id, and a server's refusal shown only as
// "Server error: 403", naming neither the song nor the file, or kept waiting to be refused again.
TEST_F(FileSyncTest, WhatWaitsNamesTheSongAndItsOwnNameForTheFile) {
    // The song calls its take "third.wav"; the server keeps it as "upload.wav" and refuses user-1.
    SongFixture song = SongFixture::basic();
    const Uuid take = Uuid::random(), mine = Uuid::random();
    song.addCommit(4, {3}, {DAWEvent::fragmentAdded{take, Uuid::random(), "third.wav", 0, 0.01}}, "Record");
    song.setBranch("main", 4);
    const fs::path folder = songFolder("user-1", song.id);
    service.saveProjectToFolder(song.saveData(), folder);
    const fs::path audio = audioFolder(folder);
    writeText(audio / "mine.wav", waveBytes(100));
    TestSyncServer::Song remote;
    remote.owner = "user-2";
    remote.fragments[take.toString()] = {waveBytes(100), "upload.wav"};
    server.putSong(song.id.toString(), remote);

    auto& s = make();
    s.setNetworkOnline(true);
    ASSERT_TRUE(drive([&] { return s.isServerReachable() && !s.isSyncing(); }));

    enum class Layout { plain, audioLinkNowhere, fileLinkNowhere };
    struct Case {
        std::string what;
        Layout layout;
        SyncOperation operation;
        std::string reason;
    };
    // Refused work ends at once; work whose file is away waits.
    const SyncOperation download{O::DownloadFragment{song.id, "Demo", take, "upload.wav"}};
    const std::vector<Case> cases = {
        {"download refused", Layout::plain, download,
         "Access denied for \"audio/third.wav\" of the song \"Demo\""},
        {"upload refused",
         Layout::plain,
         {O::UploadFragment{song.id, "Demo", mine, "mine.wav"}},
         "Access denied for \"audio/mine.wav\" of the song \"Demo\""},
        {"database upload refused",
         Layout::plain,
         {O::UploadDatabase{song.id, "Demo"}},
         "Access denied for the song \"Demo\""},
        {"push refused",
         Layout::plain,
         {O::PushCommits{song.id, {hashOf(4).hash}, std::nullopt}},
         "Access denied for the song \"Demo\""},
        {"download behind the song's audio link", Layout::audioLinkNowhere, download,
         "Local file cannot be reached: \"audio/third.wav\" of the song \"Demo\" (the link \"audio\" leads "
         "nowhere)"},
        {"download behind the take's own link", Layout::fileLinkNowhere, download,
         "Local file cannot be reached: \"audio/third.wav\" of the song \"Demo\" (the link "
         "\"audio/third.wav\" "
         "leads nowhere)"},
    };
    const fs::path parked = root / "parked-audio";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.layout == Layout::audioLinkNowhere) {
            fs::rename(audio, parked);
            fs::create_directory_symlink("takes", audio);
        } else if (c.layout == Layout::fileLinkNowhere) {
            fs::create_symlink("../takes/third.wav", audio / "third.wav");
        }
        server.clearLog();
        const bool refused = c.layout == Layout::plain;
        bool failed = false;
        captureStdout([&] {
            s.enqueue(c.operation);
            failed = drive(
                [&] {
                    return refused ? !s.isSyncing() && s.queue().count() == 0
                                   : retries(s, c.operation.id()) == 1;
                },
                10000);
        });
        ASSERT_TRUE(failed);
        EXPECT_EQ(s.lastError(), c.reason);
        if (refused) {
            EXPECT_EQ(s.waitingReasons(), std::vector<std::string>{}) << "a refusal is not asked again";
            EXPECT_EQ(server.requestCount() - server.requestCount("GET /health"), 1) << "asked once";
        } else {
            EXPECT_EQ(s.waitingReasons(), std::vector<std::string>{c.reason});
            EXPECT_EQ(server.requestCount("GET /api/songs/"), 0) << "fetched around the song's link";
        }
        await(s.clearQueue());
        if (c.layout == Layout::audioLinkNowhere) {
            fs::remove(audio);
            fs::rename(parked, audio);
        } else if (c.layout == Layout::fileLinkNowhere) {
            fs::remove(audio / "third.wav");
        }
    }
    EXPECT_FALSE(fs::exists(audio / (take.toString() + ".wav")));
}

} // namespace
