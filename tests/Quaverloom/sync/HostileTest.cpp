#include "SyncFixture.h"

#include <csignal>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

#include "CaptureStdout.h"
#include "RawTcpServer.h"
#include "net/Http.h"

extern char** environ;

using namespace qv;
using namespace qv::test;
using O = SyncOperation;
using Hostile = TestSyncServer::Hostile;

namespace {
// The download child with these arguments; 0 when it could not be started.
pid_t spawnDownloadChild(std::vector<std::string> args) {
    args.insert(args.begin(), QV_SYNC_DOWNLOAD_CHILD);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    return posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? child : 0;
}

// Every file below `dir` whose path leaves `allowed` (the song's folder) or the queue's files.
std::vector<std::string> strayFiles(const fs::path& dir, const fs::path& allowed) {
    std::vector<std::string> stray;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        if (name.starts_with("sync_queue.sqlite")) continue;
        const auto rel = fs::relative(e.path(), allowed);
        if (rel.empty() || rel.begin()->string() == "..") stray.push_back(e.path().string());
    }
    return stray;
}

} // namespace

// Catches: a hostile answer that crashes the sync, writes outside the song folder, or leaves a bad
// file under a final name.
TEST_F(FileSyncTest, HostileServerTable) {
    SongFixture song = saveSong("user-2"); // the server's copy comes from another user's device
    const Uuid fragment = Uuid::random();
    {
        auto& owner = make("user-2");
        for (const auto& op : std::vector<SyncOperation>{
                 {O::CreateSong{song.id, "Demo"}},
                 {O::UploadDatabase{song.id, "Demo"}},
                 {O::PushCommits{song.id, {hashOf(1).hash, hashOf(2).hash, hashOf(3).hash}, std::nullopt}},
                 {O::PushBranchHead{song.id, "main", hashOf(3).hash, 0}},
                 {O::PushTag{song.id, "v1", hashOf(3).hash}}})
            await(owner.execute(op, "token-2"));
        auto remote = *server.song(song.id.toString());
        remote.sharedWith["user-1"] = TestSyncServer::Access::readWrite;
        remote.fragments[fragment.toString()] = {waveBytes(100), "take.wav"};
        server.putSong(song.id.toString(), remote);
    }
    auto& s = make();
    const fs::path folder = songFolder("user-1", song.id);
    struct Row {
        Hostile mode;
        bool statusReads; // the status answer is still read
        // The failure every operation must end in, where one kind is owed: an oversized answer is refused
        // on its announced length, before the server gives up sending it.
        std::optional<net::NetErrorKind> failure;
    };
    for (const Row row : {Row{Hostile::oversized, false, net::NetErrorKind::tooLarge},
                          Row{Hostile::malformedJson, false, std::nullopt}, Row{Hostile::htmlBody, false, std::nullopt},
                          Row{Hostile::pathNames, true, std::nullopt},
                          Row{Hostile::redirect, false, net::NetErrorKind::redirectRefused},
                          Row{Hostile::mixedDates, true, std::nullopt}}) {
        SCOPED_TRACE(static_cast<int>(row.mode));
        fs::remove_all(root / "users" / "user-1" / "songs");
        server.setHostile(row.mode);
        for (const auto& op : std::vector<SyncOperation>{{O::DownloadDatabase{song.id, "Demo"}},
                                                         {O::DownloadFragment{song.id, "Demo", fragment, "../../escaped.wav"}},
                                                         {O::PullCommits{song.id, std::nullopt, std::nullopt}},
                                                         {O::PullBranches{song.id, std::nullopt}},
                                                         {O::PullTags{song.id}}}) {
            std::optional<net::NetErrorKind> failure;
            try {
                await(s.execute(op, "token-1"), 60000);
            } catch (const net::NetError& e) {
                failure = e.kind();
            } catch (const std::exception&) {
                // An error is a safe answer; what matters is what is on disk.
            }
            if (row.failure) {
                EXPECT_EQ(failure, row.failure) << op.id() << " ended in "
                                                << (failure ? net::toString(*failure) : std::string_view("no network error"));
            }
        }
        server.setHostile(Hostile::none);
        EXPECT_EQ(strayFiles(root / "users" / "user-1", folder), std::vector<std::string>{});
        EXPECT_EQ(treeOf(root).front(), "users");
        std::error_code ec;
        const fs::path database = folders.databasePath(folder);
        if (fs::exists(database, ec)) { EXPECT_TRUE(synccheck::isSongDatabase(database, song.id)) << "bad database kept"; }
        for (const auto& e : fs::directory_iterator(audioFolder(folder), ec))
            if (!e.path().filename().string().starts_with(".")) {
                EXPECT_TRUE(synccheck::isCompleteWave(e.path())) << e.path();
            }
        EXPECT_FALSE(fs::exists(root / "users" / "user-1" / "escaped.wav"));
    }
    // Mixed date forms are read, each on its own.
    server.setHostile(Hostile::mixedDates);
    EXPECT_NO_THROW(await(s.execute({O::PullCommits{song.id, std::nullopt, std::nullopt}}, "token-1")));
    EXPECT_EQ(service.loadProject(folder, UserProfile{"user-1"})->history.commits.size(), 3u);
    server.setHostile(Hostile::none);
}

// Catches: a write whose 2xx answer is not the server's (an HTML page, a cut or misshapen answer, no
// body where the protocol gives one) taken as done, so that its queue entry goes and the work never
// reaches the server.
TEST_F(FileSyncTest, AWriteIsDoneOnlyOnTheServersAnswer) {
    SongFixture song = saveSong();
    const fs::path folder = songFolder("user-1", song.id);
    const Uuid fragment = Uuid::random();
    fs::create_directories(audioFolder(folder));
    std::ofstream(audioFolder(folder) / "take.wav", std::ios::binary) << waveBytes(100);
    auto& s = make();
    struct Write {
        SyncOperation op;
        bool answered; // the protocol's answer to it carries a body
    };
    const auto writes = [&](const Uuid& id, const Uuid& newSong) {
        return std::vector<Write>{
            {{O::CreateSong{newSong, "New"}}, false},
            {{O::UploadDatabase{id, "Demo"}}, false},
            {{O::UploadFragment{id, "Demo", fragment, "take.wav"}}, false},
            {{O::PushCommits{id, {hashOf(1).hash, hashOf(2).hash, hashOf(3).hash}, std::nullopt}}, true},
            {{O::PushBranchHead{id, "main", hashOf(3).hash, 0}}, true},
            {{O::PushTag{id, "v1", hashOf(3).hash}}, true}};
    };
    struct Row {
        Hostile mode;
        bool bodylessDone; // a write answered without a body is done
        bool answeredDone; // a write answered with a body is done
    };
    for (const Row row : {Row{Hostile::none, true, true}, Row{Hostile::htmlBody, false, false},
                          Row{Hostile::malformedJson, false, false}, Row{Hostile::wrongShape, false, false},
                          Row{Hostile::emptyBody, true, false}}) {
        // A song of its own for each row: once a server head is stored here, what it reaches is
        // not pushed again.
        const SongFixture rowSong = saveSong();
        const fs::path rowFolder = songFolder("user-1", rowSong.id);
        fs::create_directories(audioFolder(rowFolder));
        std::ofstream(audioFolder(rowFolder) / "take.wav", std::ios::binary) << waveBytes(100);
        server.setHostile(Hostile::none);
        server.putSong(rowSong.id.toString(), TestSyncServer::Song{"user-1", "Demo", {}, {}, {}, {}, {}, {}});
        server.setHostile(row.mode);
        for (const Write& write : writes(rowSong.id, Uuid::random())) {
            bool done = true;
            std::string why;
            try {
                await(s.execute(write.op, "token-1"));
            } catch (const std::exception& e) {
                done = false;
                why = e.what();
            }
            EXPECT_EQ(done, write.answered ? row.answeredDone : row.bodylessDone)
                << "mode " << static_cast<int>(row.mode) << ", " << write.op.id() << ": " << why;
        }
    }
    server.setHostile(Hostile::none);
    server.putSong(song.id.toString(), TestSyncServer::Song{"user-1", "Demo", {}, {}, {}, {}, {}, {}});

    // Through the queue: the refused upload stays queued and is sent again until the server's answer comes.
    s.setNetworkOnline(true);
    ASSERT_TRUE(drive([&] { return s.isServerReachable() && !s.isSyncing(); }));
    server.setHostile(Hostile::htmlBody);
    s.enqueue({O::UploadFragment{song.id, "Demo", fragment, "take.wav"}});
    EXPECT_TRUE(drive([&] { return s.queue().count() == 1 && s.queue().operations().front().retryCount >= 1; }));
    server.setHostile(Hostile::none);
    EXPECT_TRUE(drained(s));
    EXPECT_EQ(server.song(song.id.toString())->fragments.at(fragment.toString()).bytes, waveBytes(100));
}

// Catches: a downloaded database of one's own song that holds another song's row (first, beside it,
// or alone) accepted, so that the song's folder then loads as the other song.
TEST_F(FileSyncTest, ADownloadedDatabaseMustHoldItsSongAlone) {
    const SongFixture song = saveSong();
    const Uuid other = lastSortingSongID();
    auto& s = make();
    await(s.execute({O::CreateSong{song.id, "Demo"}}, "token-1"));
    await(s.execute({O::UploadDatabase{song.id, "Demo"}}, "token-1"));
    const std::string honest = *server.song(song.id.toString())->database;
    const fs::path folder = songFolder("user-1", song.id);
    const auto serve = [&](const std::string& bytes) {
        auto remote = *server.song(song.id.toString());
        remote.database = bytes;
        server.putSong(song.id.toString(), remote);
    };
    for (const ForeignRows rows : {ForeignRows::otherFirst, ForeignRows::otherSecond, ForeignRows::otherOnly}) {
        const fs::path scratch = root / "scratch.sqlite";
        std::ofstream(scratch, std::ios::binary | std::ios::trunc) << honest;
        giveForeignRows(scratch.string(), song.id, other, rows);
        std::ifstream in(scratch, std::ios::binary);
        serve(std::string(std::istreambuf_iterator<char>(in), {}));
        fs::remove_all(folder);
        std::string log = captureStdout([&] {
            EXPECT_THROW(await(s.execute({O::DownloadDatabase{song.id, "Demo"}}, "token-1")), SyncError)
                << static_cast<int>(rows);
        });
        EXPECT_FALSE(fs::exists(folders.databasePath(folder))) << static_cast<int>(rows);
        EXPECT_NE(log.find("[Sync] ERROR: Downloaded database for song " + song.id.toString() + " holds "),
                  std::string::npos)
            << log;
    }
    serve(honest);
    fs::remove_all(folder);
    await(s.execute({O::DownloadDatabase{song.id, "Demo"}}, "token-1"));
    EXPECT_EQ(service.loadProject(folder, UserProfile{"user-1"})->id, song.id);
}

// Catches: a body shorter or longer than its Content-Length stored as a fragment.
TEST_F(FileSyncTest, ContentLengthMismatchStoresNothing) {
    for (const std::string& length : {std::string("100"), std::string("40")}) {
        RawTcpServer raw([&](int fd) {
            RawTcpServer::readHead(fd);
            const std::string body = waveBytes(30); // 104 bytes
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + length +
                                       "\r\nConnection: close\r\n\r\n" + body.substr(0, std::min<std::size_t>(body.size(), 60));
            (void)!::write(fd, answer.data(), answer.size());
        });
        QueuedFileSyncService::Options options;
        options.clock = &clock;
        options.watchNetwork = false;
        QueuedFileSyncService s(QUrl(QString::fromStdString(raw.base())), "user-1",
                                [] { return chain::ready(std::optional<std::string>("t")); }, options);
        const Uuid song = Uuid::random();
        EXPECT_ANY_THROW(await(s.execute({O::DownloadFragment{song, "S", Uuid::random(), std::nullopt}}, "t")));
        std::error_code ec;
        std::vector<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(songFolder("user-1", song), ec))
            if (e.is_regular_file()) files.push_back(e.path().string());
        EXPECT_EQ(files, std::vector<std::string>{}) << "Content-Length " << length;
    }
}

// Catches: a download killed part way that leaves a partial file under the final name, or whose
// temporary the retry does not clear.
TEST_F(FileSyncTest, ChildKilledMidDownload) {
    const Uuid song = Uuid::random();
    const Uuid fragment = Uuid::random();
    TestSyncServer::Song remote;
    remote.owner = "user-1";
    const std::string wave = waveBytes(400000); // 800 KB: seconds at the trickle
    remote.fragments[fragment.toString()] = {wave, "take.wav"};
    server.putSong(song.toString(), remote);
    server.setHostile(Hostile::trickle);

    const fs::path audio = audioFolder(songFolder("user-1", song));
    const fs::path final = audio / (fragment.toString() + ".wav");
    const pid_t child = spawnDownloadChild({server.base(), "user-1", song.toString(), fragment.toString(), "token-1"});
    ASSERT_GT(child, 0);
    // Wait until part of the body is on disk beside the final name.
    const auto partial = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(audio, ec))
            if (e.path().filename().string().starts_with(".") && fs::file_size(e.path(), ec) > 64 * 1024) return true;
        return false;
    };
    ASSERT_TRUE(pumpUntil(partial, 60000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(fs::exists(final)) << "a partial file under the final name";

    server.setHostile(Hostile::none);
    auto& s = make();
    await(s.execute({O::DownloadFragment{song, "Song", fragment, std::nullopt}}, "token-1"));
    EXPECT_EQ(readText(final), wave);
    std::vector<std::string> leftovers;
    for (const auto& e : fs::directory_iterator(audio))
        if (e.path() != final) leftovers.push_back(e.path().filename().string());
    EXPECT_EQ(leftovers, std::vector<std::string>{});
}

// Catches: a queue run killed while the next fragment is fetched ahead leaving a partial file under a
// final name, losing an entry, or leaving what it fetched ahead beside the fragments after the
// restarted run.
TEST_F(FileSyncTest, ChildKilledWhileTheNextFragmentIsFetchedAhead) {
    const Uuid song = Uuid::random(), a = Uuid::random(), b = Uuid::random();
    TestSyncServer::Song remote;
    remote.owner = "user-1";
    remote.fragments[a.toString()] = {waveBytes(400000, 'a'), ""}; // 800 KB each: seconds at the trickle
    remote.fragments[b.toString()] = {waveBytes(400000, 'b'), ""};
    server.putSong(song.toString(), remote);
    server.setHostile(Hostile::trickle);

    const fs::path audio = audioFolder(songFolder("user-1", song));
    const pid_t child =
        spawnDownloadChild({server.base(), "user-1", song.toString(), a.toString(), "token-1", b.toString()});
    ASSERT_GT(child, 0);
    // Both under way: the first fragment and the one fetched ahead.
    const auto partials = [&] {
        int count = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(audio, ec))
            if (e.path().filename().string().starts_with(".") && fs::file_size(e.path(), ec) > 64 * 1024) ++count;
        return count == 2;
    };
    ASSERT_TRUE(pumpUntil(partials, 60000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    for (const Uuid& id : {a, b}) {
        const fs::path final = audio / (id.toString() + ".wav");
        EXPECT_TRUE(!fs::exists(final) || synccheck::isCompleteWave(final)) << "a partial file under the final name";
    }

    server.setHostile(Hostile::none);
    auto& s = make();
    EXPECT_EQ(s.queue().count(), 2);
    s.setNetworkOnline(true);
    ASSERT_TRUE(drained(s));
    EXPECT_TRUE(readText(audio / (a.toString() + ".wav")) == waveBytes(400000, 'a'));
    EXPECT_TRUE(readText(audio / (b.toString() + ".wav")) == waveBytes(400000, 'b'));
    std::vector<std::string> hidden;
    for (const auto& e : fs::directory_iterator(audio))
        if (e.path().filename().string().starts_with(".")) hidden.push_back(e.path().filename().string());
    EXPECT_EQ(hidden, std::vector<std::string>{});
}

// Catches: status answers read wrongly: a date form refused, a missing list accepted, null not absent.
TEST(ServerSyncStatus, ReaderTable) {
    const std::string id = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    const auto read = [](const std::string& text) { return ServerSyncStatus::fromJsonText(QByteArray::fromStdString(text)); };
    const auto status = read(R"({"songs":[{"id":")" + id + R"(","name":null,"fragments":[{"id":")" + id +
                             R"(","lastModified":"2026-01-02T03:04:05+02:00"}],"databaseLastModified":"2026-01-02T03:04:05.123Z","extra":1}]})");
    ASSERT_EQ(status.songs.size(), 1u);
    EXPECT_FALSE(status.songs[0].name);
    EXPECT_TRUE(status.songs[0].databaseLastModified);
    EXPECT_FALSE(status.songs[0].branches);
    EXPECT_NEAR(status.songs[0].fragments[0].lastModified->unixSeconds(), 1767315845.0, 0.001);
    for (const std::string& bad : {R"({"songs":[{"id":")" + id + R"("}]})", std::string(R"({"songs":[{"id":"x","fragments":[]}]})"),
                                  R"({"songs":[{"id":")" + id + R"(","fragments":[],"databaseLastModified":"2026-01-02"}]})",
                                  std::string(R"({"songs":5})"), std::string("<html>")})
        EXPECT_THROW(read(bad), qv::Error) << bad;
}
