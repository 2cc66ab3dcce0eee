#include <SQLiteCpp/SQLiteCpp.h>

#include "SyncFixture.h"

#include "net/Json.h"

using namespace qv;
using namespace qv::test;
using O = SyncOperation;

namespace {
std::set<std::string> tagNames(const std::optional<StoredSong>& song) {
    std::set<std::string> names;
    for (const auto& [name, tag] : song->history.tags) names.insert(name);
    return names;
}
} // namespace

// Catches: any transfer that sends the wrong bytes or path, or stores what it receives in the wrong
// place: one device uploads a song in full, a second device (another data root) gets it back.
TEST_F(FileSyncTest, EveryTransferThereAndBack) {
    SongFixture song = saveSong();
    song.addTag("v1", 2);
    service.saveProjectToFolder(song.saveData(), songFolder("user-1", song.id));
    const Uuid fragment = Uuid::random();
    const std::string wave = waveBytes(1000);
    writeText(audioFolder(songFolder("user-1", song.id)) / "take 1.wav", wave);

    auto& up = make();
    up.setNetworkOnline(true);
    up.enqueue({O::UploadDatabase{song.id, "Demo"}});
    up.enqueue({O::CreateSong{song.id, "Demo \"quoted\" ü"}}); // goes in front of the upload
    up.enqueue({O::UploadFragment{song.id, "Demo", fragment, "take 1.wav"}});
    up.queuePushCommits(song.id, std::nullopt);
    up.enqueue({O::PushBranchHead{song.id, "main", hashOf(3).hash, 0}});
    up.enqueue({O::PushTag{song.id, "v1", hashOf(2).hash}});
    ASSERT_TRUE(drained(up));
    EXPECT_EQ(up.lastError(), std::nullopt);
    EXPECT_TRUE(up.lastSyncDate());

    const auto remote = server.song(song.id.toString());
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->owner, "user-1");
    EXPECT_EQ(remote->name, "Demo \"quoted\" ü");
    ASSERT_TRUE(remote->database);
    EXPECT_EQ(remote->database->substr(0, 15), "SQLite format 3");
    EXPECT_EQ(remote->fragments.at(fragment.toString()).bytes, wave);
    EXPECT_EQ(remote->fragments.at(fragment.toString()).originalFileName, "take 1.wav");
    ASSERT_EQ(remote->commits.size(), 3u);
    EXPECT_EQ(remote->commits[0]["hash"], hashOf(1).hash); // parents first
    EXPECT_EQ(remote->commits[0]["createdAt"], net::formatRfc3339(at(700000010.5))); // the stored date, whole seconds
    EXPECT_EQ(remote->branches.at("main").head, hashOf(3).hash);
    EXPECT_EQ(remote->branches.at("main").version, 1);
    EXPECT_EQ(remote->tags.at("v1").commitHash, hashOf(2).hash);
    EXPECT_EQ(BranchService::shared().branchVersion(songFolder("user-1", song.id), "main"), 1);
    const auto remoteBranch = BranchService::shared().remoteBranch(songFolder("user-1", song.id), "origin", "main");
    ASSERT_TRUE(remoteBranch);
    EXPECT_EQ(remoteBranch->version, 1);

    // Another device of the same user.
    char pattern[] = "/tmp/qv-second-XXXXXX";
    const fs::path second(mkdtemp(pattern));
    setenv("QUAVERLOOM_DATA_DIR", second.c_str(), 1);
    auto& down = make();
    down.setNetworkOnline(true);
    ReconciliationResult plan = await(down.reconcile({}));
    ASSERT_EQ(plan.songsToDownload, std::vector<Uuid>{song.id});
    auto all = down.enqueueDownloads(plan, nullptr, {});
    ASSERT_TRUE(drive([&] { return all.isFinished(); }, 120000));
    down.enqueue({O::PullCommits{song.id, std::nullopt, std::nullopt}});
    down.enqueue({O::PullTags{song.id}});
    ASSERT_TRUE(drained(down));

    const fs::path folder = folders.songFolder("user-1", song.id);
    const auto loaded = service.loadProject(folder, UserProfile{"user-1"});
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->history.commits.size(), 3u);
    EXPECT_EQ(loaded->history.branches.at("main").headCommitID, hashOf(3));
    EXPECT_EQ(tagNames(loaded), (std::set<std::string>{"v1"}));
    EXPECT_EQ(readSongMetadata(folders.metadataURL(folder)).name, "Demo \"quoted\" ü");
    // The fragment has no name in this song's history, so it lands under its id.
    EXPECT_EQ(readText(audioFolder(folder) / (fragment.toString() + ".wav")), wave);
    EXPECT_EQ(BranchService::shared().branchVersion(folder, "main"), 1);
    fs::remove_all(second);
}

// Catches: a replayed operation (a kill between the server's success and the removal) that changes
// the server again or fails for ever.
TEST_F(FileSyncTest, ReplayAfterSuccessChangesNothing) {
    SongFixture song = saveSong();
    auto& s = make();
    const std::vector<SyncOperation> work = {
        {O::CreateSong{song.id, "Demo"}},
        {O::UploadDatabase{song.id, "Demo"}},
        {O::PushCommits{song.id, {hashOf(1).hash, hashOf(2).hash, hashOf(3).hash}, std::nullopt}},
        {O::PushBranchHead{song.id, "main", hashOf(3).hash, 0}},
        {O::PushTag{song.id, "v1", hashOf(3).hash}},
        {O::DeleteTag{song.id, "v1"}},
        {O::DeleteFragment{song.id, Uuid::random()}},
    };
    for (const auto& operation : work) {
        EXPECT_NO_THROW(await(s.execute(operation, "token-1"))) << operation.id();
        const auto before = server.song(song.id.toString());
        EXPECT_NO_THROW(await(s.execute(operation, "token-1"))) << operation.id() << " replayed";
        const auto after = server.song(song.id.toString());
        EXPECT_EQ(after->commits.size(), before->commits.size());
        EXPECT_EQ(after->branches, before->branches) << operation.id();
        EXPECT_EQ(after->tags.size(), before->tags.size());
        EXPECT_EQ(after->database, before->database);
    }
    EXPECT_EQ(BranchService::shared().branchVersion(songFolder("user-1", song.id), "main"), 1);
    EXPECT_NO_THROW(await(s.execute({O::DeleteSong{song.id}}, "token-1")));
    EXPECT_NO_THROW(await(s.execute({O::DeleteSong{song.id}}, "token-1")));
    EXPECT_FALSE(server.song(song.id.toString()));
}

// Catches: a request that reaches another user's song, or a token sent where it does not belong.
TEST_F(FileSyncTest, TokensOwnershipAndHealth) {
    SongFixture song = saveSong();
    auto& s = make();
    await(s.execute({O::CreateSong{song.id, "Demo"}}, "token-1"));
    try {
        await(s.execute({O::PullTags{song.id}}, "token-2"));
        ADD_FAILURE() << "another user's song was read";
    } catch (const SyncError& e) {
        EXPECT_EQ(e.statusCode(), 403);
    }
    try {
        await(s.execute({O::PullTags{song.id}}, "forged"));
        ADD_FAILURE() << "a forged token was accepted";
    } catch (const SyncError& e) {
        EXPECT_EQ(std::string(e.what()), "Server error: 401");
    }
    server.clearLog();
    await(s.checkServerHealth());
    EXPECT_TRUE(s.isServerReachable());
    EXPECT_EQ(server.requestCount("GET /health"), 1);
}

// Catches: a database download that replaces local history it lacks, or a branch pull that moves a
// head backwards or sideways.
TEST_F(FileSyncTest, DownloadsNeverDropLocalHistory) {
    SongFixture song = saveSong();
    auto& s = make();
    await(s.execute({O::CreateSong{song.id, "Demo"}}, "token-1"));
    await(s.execute({O::UploadDatabase{song.id, "Demo"}}, "token-1"));
    await(s.execute({O::PushCommits{song.id, {hashOf(1).hash, hashOf(2).hash, hashOf(3).hash}, std::nullopt}}, "token-1"));
    // Locally one commit more, on main.
    song.addCommit(4, {3}, {}, "local");
    song.setBranch("main", 4);
    service.saveProjectToFolder(song.saveData(), songFolder("user-1", song.id));
    const auto before = readText(folders.databasePath(songFolder("user-1", song.id)));
    await(s.execute({O::DownloadDatabase{song.id, "Demo"}}, "token-1"));
    EXPECT_EQ(readText(folders.databasePath(songFolder("user-1", song.id))), before);

    // The server's main is behind ours, "feature/x" is new (a name with a slash, which the program
    // allows) and "side" points at a commit off our line.
    auto remote = *server.song(song.id.toString());
    remote.branches["main"] = {hashOf(2).hash, 5};
    remote.branches["feature/x"] = {hashOf(3).hash, 2};
    nlohmann::json side = remote.commits[0];
    side["hash"] = hashOf(9).hash;
    side["parentHashes"] = {hashOf(1).hash};
    remote.commits.push_back(side);
    remote.branches["side"] = {hashOf(9).hash, 1};
    server.putSong(song.id.toString(), remote);
    await(s.execute({O::PullBranches{song.id, std::nullopt}}, "token-1"));
    const auto loaded = service.loadProject(songFolder("user-1", song.id), UserProfile{"user-1"});
    EXPECT_EQ(loaded->history.branches.at("main").headCommitID, hashOf(4)); // not moved back
    EXPECT_EQ(loaded->history.branches.at("feature/x").headCommitID, hashOf(3));
    EXPECT_EQ(BranchService::shared().branchVersion(songFolder("user-1", song.id), "feature/x"), 2);
    EXPECT_EQ(loaded->history.branches.at("side").headCommitID, hashOf(9)); // its commit was pulled first
    EXPECT_EQ(BranchService::shared().branchVersion(songFolder("user-1", song.id), "main"), 5);
    EXPECT_EQ(BranchService::shared().remoteBranch(songFolder("user-1", song.id), "origin", "main")->headCommitID,
              hashOf(2));

    // Fast-forward: the server's main moves past ours.
    remote = *server.song(song.id.toString());
    nlohmann::json next = remote.commits[0];
    next["hash"] = hashOf(5).hash;
    next["parentHashes"] = {hashOf(4).hash};
    await(s.execute({O::PushCommits{song.id, {hashOf(4).hash}, std::nullopt}}, "token-1"));
    remote = *server.song(song.id.toString());
    remote.commits.push_back(next);
    remote.branches["main"] = {hashOf(5).hash, 6};
    server.putSong(song.id.toString(), remote);
    await(s.execute({O::PullBranches{song.id, std::nullopt}}, "token-1"));
    EXPECT_EQ(service.loadProject(songFolder("user-1", song.id), UserProfile{"user-1"})->history.branches.at("main").headCommitID,
              hashOf(5));
}

// Catches: a tag pull that deletes a tag made here and never pushed, or keeps one the server deleted.
TEST_F(FileSyncTest, TagPullDeletesOnlyWhatThePreviousPullListed) {
    SongFixture song = saveSong();
    song.addTag("shared", 1);
    service.saveProjectToFolder(song.saveData(), songFolder("user-1", song.id));
    auto& s = make();
    await(s.execute({O::CreateSong{song.id, "Demo"}}, "token-1"));
    await(s.execute({O::PushCommits{song.id, {hashOf(1).hash, hashOf(2).hash, hashOf(3).hash}, std::nullopt}}, "token-1"));
    await(s.execute({O::PushTag{song.id, "shared", hashOf(1).hash}}, "token-1"));
    await(s.execute({O::PullTags{song.id}}, "token-1")); // the server lists "shared"
    // A tag made here afterwards, and "shared" deleted on the server by another device.
    auto local = *service.loadProject(songFolder("user-1", song.id), UserProfile{"user-1"});
    song.history = local.history;
    song.addTag("mine", 2);
    service.saveProjectToFolder(song.saveData(), songFolder("user-1", song.id));
    auto remote = *server.song(song.id.toString());
    remote.tags.erase("shared");
    remote.tags["theirs"] = {hashOf(3).hash};
    remote.tags["unknown-commit"] = {hashOf(77).hash};
    server.putSong(song.id.toString(), remote);

    changedOnDisk.clear();
    await(s.execute({O::PullTags{song.id}}, "token-1"));
    const auto loaded = service.loadProject(songFolder("user-1", song.id), UserProfile{"user-1"});
    EXPECT_EQ(tagNames(loaded), (std::set<std::string>{"mine", "theirs"}));
    EXPECT_EQ(changedOnDisk, std::vector<Uuid>{song.id}) << "an open copy of the song was not told";
    // "mine" waits to be pushed.
    bool queued = false;
    for (const auto& e : s.queue().operations())
        if (auto* t = std::get_if<O::PushTag>(&e.operation.value)) queued = queued || t->tagName == "mine";
    EXPECT_TRUE(queued);
}

// Catches: the fragment pass skipping an empty (damaged) file, fetching one that is whole, or stopping
// at the first failure.
TEST_F(FileSyncTest, MissingFragmentPass) {
    SongFixture song = SongFixture::basic();
    const Uuid a = Uuid::random(), b = Uuid::random(), c = Uuid::random(), d = Uuid::random();
    song.addCommit(4, {3},
                   {DAWEvent::fragmentAdded{a, Uuid::random(), "a.wav", 0, 2},
                    DAWEvent::fragmentAdded{b, Uuid::random(), "b.wav", 0, 2},
                    DAWEvent::fragmentAdded{c, Uuid::random(), "c.wav", 0, 2},
                    DAWEvent::fragmentAdded{d, Uuid::random(), "d.wav", 0, 2}});
    song.setBranch("main", 4);
    const fs::path folder = songFolder("user-1", song.id);
    service.saveProjectToFolder(song.saveData(), folder);
    writeText(audioFolder(folder) / "b.wav", waveBytes(10));
    writeText(audioFolder(folder) / "d.wav", "");
    TestSyncServer::Song remote;
    remote.owner = "user-1";
    remote.fragments[a.toString()] = {waveBytes(20, 'a'), "a.wav"};
    remote.fragments[b.toString()] = {waveBytes(20, 'b'), "b.wav"};
    remote.fragments[d.toString()] = {waveBytes(20, 'd'), "d.wav"};
    server.putSong(song.id.toString(), remote);
    auto& s = make();
    const std::string log = captureStdout([&] { await(s.downloadMissingFragmentsFromDatabase(song.id)); });
    EXPECT_NE(log.find("downloaded=2, skipped=1, total=4"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to download fragment " + c.toString() + ": serverError(statusCode: 404)"),
              std::string::npos) << log;
    EXPECT_EQ(readText(audioFolder(folder) / "a.wav"), waveBytes(20, 'a'));
    EXPECT_EQ(readText(audioFolder(folder) / "b.wav"), waveBytes(10)); // whole: left alone
    EXPECT_EQ(readText(audioFolder(folder) / "d.wav"), waveBytes(20, 'd'));
    EXPECT_FALSE(fs::exists(audioFolder(folder) / "c.wav"));
}

// Catches: a fragment's local name taken from an earlier reading of the song's history after the
// database changed on disk (a commit naming a new fragment): the fragment would land under its id.
TEST_F(FileSyncTest, FragmentNamesFollowTheSongDatabase) {
    SongFixture song = SongFixture::basic();
    const Uuid a = Uuid::random(), b = Uuid::random();
    song.addCommit(4, {3}, {DAWEvent::fragmentAdded{a, Uuid::random(), "a.wav", 0, 2}});
    song.setBranch("main", 4);
    const fs::path folder = songFolder("user-1", song.id);
    service.saveProjectToFolder(song.saveData(), folder);
    // Last written long before the run, as a run usually finds it.
    for (const std::string suffix : {"", "-wal"}) {
        const fs::path file = folders.databasePath(folder) + suffix;
        if (fs::exists(file)) fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
    }
    TestSyncServer::Song remote;
    remote.owner = "user-1";
    remote.fragments[a.toString()] = {waveBytes(20, 'a'), "a.wav"};
    remote.fragments[b.toString()] = {waveBytes(20, 'b'), "b.wav"};
    server.putSong(song.id.toString(), remote);
    auto& s = make();
    await(s.execute({O::DownloadFragment{song.id, "Song", a, std::nullopt}}, "token-1"));
    EXPECT_EQ(readText(audioFolder(folder) / "a.wav"), waveBytes(20, 'a'));

    song.addCommit(5, {4}, {DAWEvent::fragmentAdded{b, Uuid::random(), "b.wav", 0, 2}});
    song.setBranch("main", 5);
    service.saveProjectToFolder(song.saveData(), folder);
    await(s.execute({O::DownloadFragment{song.id, "Song", b, std::nullopt}}, "token-1"));
    EXPECT_EQ(readText(audioFolder(folder) / "b.wav"), waveBytes(20, 'b'));
    EXPECT_FALSE(fs::exists(audioFolder(folder) / (b.toString() + ".wav")));
}

// Catches: what a killed run left beside a fragment surviving its next download once the folder has
// been looked at for another fragment, or when the folder was made anew since; or the sweep taking
// hidden files that are not a download's.
TEST_F(FileSyncTest, LeftoversOfAKilledRunGoWithTheirFragment) {
    const Uuid song = Uuid::random(), a = Uuid::random(), b = Uuid::random(), c = Uuid::random();
    TestSyncServer::Song remote;
    remote.owner = "user-1";
    for (const Uuid& id : {a, b, c}) remote.fragments[id.toString()] = {waveBytes(20), ""};
    server.putSong(song.toString(), remote);
    const fs::path audio = audioFolder(songFolder("user-1", song));
    const auto name = [](const Uuid& id) { return id.toString() + ".wav"; };
    const auto leftover = [&](const Uuid& id) { return audio / ("." + name(id) + ".Q1w2E3"); };
    const auto hidden = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(audio))
            if (e.path().filename().string().starts_with(".")) names.insert(e.path().filename().string());
        return names;
    };
    fs::create_directories(audio);
    writeText(leftover(a), "RIFF");
    writeText(leftover(b), "RIFF");
    writeText(audio / ".keep", "mine");
    auto& s = make();
    const auto fetch = [&](const Uuid& id) {
        await(s.execute({O::DownloadFragment{song, "Song", id, std::nullopt}}, "token-1"));
        EXPECT_EQ(readText(audio / name(id)), waveBytes(20));
    };
    fetch(a);
    EXPECT_EQ(hidden(), (std::set<std::string>{leftover(b).filename().string(), ".keep"}));
    fetch(b);
    EXPECT_EQ(hidden(), std::set<std::string>{".keep"});

    fs::remove_all(audio);
    fs::create_directories(audio);
    writeText(leftover(c), "RIFF");
    fetch(c);
    EXPECT_EQ(hidden(), std::set<std::string>{});
}

// Catches: a shared song's transfers reading or writing the user's own folder, or an owner id that
// leads out of the shared folder.
TEST_F(FileSyncTest, SharedSongTransfersUseTheSharedFolder) {
    SongFixture song = saveSong("user-2");
    auto& owner = make("user-2");
    await(owner.execute({O::CreateSong{song.id, "Demo"}}, "token-2"));
    await(owner.execute({O::PushCommits{song.id, {hashOf(1).hash, hashOf(2).hash}, std::nullopt}}, "token-2"));
    await(owner.execute({O::PushBranchHead{song.id, "main", hashOf(2).hash, 0}}, "token-2"));
    auto remote = *server.song(song.id.toString());
    remote.sharedWith["user-1"] = TestSyncServer::Access::readWrite;
    server.putSong(song.id.toString(), remote);

    // user-1 holds a copy in its shared folder with one commit more.
    SongFixture copy = song;
    copy.userID = "user-1";
    const fs::path shared = folders.sharedSongFolder("user-1", "user-2", song.id);
    SongSaveData data = copy.saveData();
    data.overrideStorageFolder = shared;
    service.saveProjectToFolder(data, shared);
    writeText(audioFolder(shared) / "take.wav", waveBytes(50));
    const Uuid fragment = Uuid::random();

    auto& s = make("user-1");
    await(s.execute({O::UploadSharedDatabase{"user-2", song.id, "Demo"}}, "token-1"));
    await(s.execute({O::UploadSharedFragment{"user-2", song.id, "Demo", fragment, "take.wav"}}, "token-1"));
    await(s.execute({O::PushCommits{song.id, {hashOf(3).hash}, "user-2"}}, "token-1"));
    remote = *server.song(song.id.toString());
    EXPECT_TRUE(remote.database);
    EXPECT_EQ(remote.fragments.at(fragment.toString()).bytes, waveBytes(50));
    EXPECT_EQ(remote.commits.size(), 3u);

    // A pull while the copy's database is away makes none with the pulled commits alone; back, and
    // short of its last commit, the copy takes it from the pull.
    const fs::path database = folders.databasePath(shared);
    fs::rename(database, database.string() + ".away");
    EXPECT_THROW(await(s.execute({O::PullCommits{song.id, std::nullopt, "user-2"}}, "token-1")), SyncError);
    EXPECT_FALSE(fs::exists(database));
    fs::rename(database.string() + ".away", database);
    {
        SQLite::Database db(database.string(), SQLite::OPEN_READWRITE);
        SQLite::Statement drop(db, "DELETE FROM commits WHERE id = ?");
        drop.bind(1, hashOf(3).hash);
        drop.exec();
    }
    await(s.execute({O::PullCommits{song.id, std::nullopt, "user-2"}}, "token-1"));
    EXPECT_EQ(DatabaseManager::shared().commitHashes(shared).size(), 3u);
    EXPECT_FALSE(fs::exists(songFolder("user-1", song.id))) << "the own folder was written";

    server.clearLog();
    EXPECT_ANY_THROW(await(s.execute({O::PullCommits{song.id, std::nullopt, "../user-2"}}, "token-1")));
    EXPECT_ANY_THROW(await(s.execute({O::UploadSharedDatabase{"..", song.id, "Demo"}}, "token-1")));
    EXPECT_EQ(server.requestCount("GET /api"), 0);
    EXPECT_EQ(server.requestCount("PUT /api"), 0);
}

// Catches: the file check on a fragment (it reads chunk headers, not samples) accepting a file whose
// chunk sizes do not add up to its length, or refusing a sound RF64 or unpadded one.
TEST_F(FileSyncTest, WaveFileCheckMatchesChunkSizesToLength) {
    auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto le64 = [&](std::uint64_t v) { return le32(std::uint32_t(v)) + le32(std::uint32_t(v >> 32)); };
    const std::string sound = waveBytes(100);
    const std::string fmt = sound.substr(12, 24);
    std::string riffSizeOff = sound;
    riffSizeOff[4] = char(riffSizeOff[4] + 2);
    // A final odd chunk without its pad byte.
    const std::string odd = "RIFF" + le32(4 + 24 + 8 + 3) + "WAVE" + fmt + "data" + le32(3) + "abc";
    const std::string samples(200, '\1');
    const std::string rf64 = "RF64" + le32(0xFFFFFFFFu) + "WAVE" + "ds64" + le32(24) +
                             le64(4 + 32 + 24 + 8 + samples.size()) + le64(samples.size()) + le64(0) + fmt + "data" +
                             le32(0xFFFFFFFFu) + samples;
    const std::string noData = "RIFF" + le32(4 + 24) + "WAVE" + fmt;
    struct Case {
        const char* name;
        std::string bytes;
        bool complete;
    };
    for (const Case& c : {Case{"sound", sound, true}, Case{"unpadded odd chunk", odd, true}, Case{"rf64", rf64, true},
                          Case{"one byte short", sound.substr(0, sound.size() - 1), false},
                          Case{"one byte over", sound + "x", false}, Case{"riff size off", riffSizeOff, false},
                          Case{"no data chunk", noData, false}, Case{"header only", sound.substr(0, 20), false},
                          Case{"empty", "", false}, Case{"html", "<html><body>not found</body></html>", false}}) {
        SCOPED_TRACE(c.name);
        const fs::path file = root / "check.wav";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_EQ(synccheck::isCompleteWave(file), c.complete);
        EXPECT_EQ(synccheck::isCompleteWaveBytes(c.bytes), c.complete);
    }
    EXPECT_FALSE(synccheck::isCompleteWave(root / "missing.wav"));
}
