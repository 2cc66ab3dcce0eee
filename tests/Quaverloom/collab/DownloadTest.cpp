/*
 * Drives SharedSongDownloader against the fixture's test collab server and checks what lands on
 * disk under the reader's shared-song folder. The fixture points the data directory at a temporary
 * root, uses token tok-r, and seeds the server song with a SQLite database built by sqliteFile and
 * three WAV fragments. Each test changes the server's bytes or intercepts its replies, then reads
 * back the folder contents, the captured stdout and the server's request log. The tests call
 * ensureDatabase before downloadMissingFragments, which writes into the audio folder beside
 * song.sqlite.
 */
#include "CollabFixture.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "CaptureStdout.h"
#include "TempDir.h"
#include "collab/SharedSongDownloader.h"
#include "collab/SharedSongsCache.h"
#include "storage/SongFolderProvider.h"
#include "storage/SongMetadataFile.h"
#include "storage/StorageError.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Builds the song's project row. The refusal cases below show that a database passes only when it
// holds exactly one such row and that row's id is the listed song's.
std::string projectRow(const std::string& id) {
    return "INSERT INTO project VALUES ('" + id + "', 'Band Demo');";
}

// Builds a database file, runs the two table definitions, the rows and any extra SQL, and returns
// the file's bytes. The file is removed first, so each call starts empty even though every call in
// a test reuses the same path. A failing statement fails the test through EXPECT_EQ, but the bytes
// are still returned.
std::string sqliteFile(const fs::path& dir, const std::string& extraSql = "",
                       const std::string& rows = projectRow(test::songID)) {
    const fs::path file = dir / "made.sqlite";
    fs::remove(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    const std::string sql = "CREATE TABLE project (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL);"
                            "CREATE TABLE commits (hash TEXT PRIMARY KEY NOT NULL);" + rows + extraSql;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    return readWholeFile(file);
}

// A short mono 16-bit WAV file.
std::string wav() {
    // Writes the 44-byte canonical header followed by 200 zero bytes of silence. Every field is
    // little-endian: u32 and u16 append one byte at a time, lowest byte first.
    std::string data(200, '\0');
    std::string out = "RIFF";
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    const auto u16 = [&](std::uint16_t v) {
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>(v >> 8);
    };
    // The RIFF size counts everything after this field: 4 bytes for "WAVE", 24 for the fmt chunk
    // and 8 for the data header, plus the samples, so 36 + 200 = 236.
    u32(36 + static_cast<std::uint32_t>(data.size()));
    out += "WAVEfmt ";
    // The fmt chunk is 16 bytes long: PCM format 1, one channel, 44100 Hz, a byte rate of 44100 ×
    // 2 = 88200, a block align of 2 bytes and 16 bits per sample.
    u32(16), u16(1), u16(1), u32(44100), u32(88200), u16(2), u16(16);
    out += "data";
    u32(static_cast<std::uint32_t>(data.size()));
    return out + data;
}

// The dereference requires id to parse, which holds for the three ids below.
ProjectState::Fragment fragment(const char* id, std::string file) {
    ProjectState::Fragment f;
    f.id = *Uuid::fromString(id);
    f.audioFileURL = std::move(file);
    return f;
}

// The three fragment ids the fixture serves; each test's fragment list refers to these.
const char* f1 = "F1000000-0000-4000-8000-000000000001";
const char* f2 = "F2000000-0000-4000-8000-000000000002";
const char* f3 = "F3000000-0000-4000-8000-000000000003";

// Members are built top to bottom, so cache and downloader receive addresses of members that
// already exist. api is made by the fixture's client() before the downloader takes its raw
// pointer.
struct Download : test::CollabFixture {
    test::TempDir root;
    SongFolderProvider folders;
    SharedSongsCache cache{&folders};
    std::unique_ptr<UserApiClient> api = client();
    SharedSongDownloader downloader{api.get(), &cache, &folders, nullptr};
    // The listed song as the reader sees it: owned by owner, with read access.
    SharedSongInfo info{*Uuid::fromString(test::songID), "Band Demo", "owner", "Olivia", std::nullopt, std::nullopt,
                        AccessLevel::read, Date{}};

    // Points QUAVERLOOM_DATA_DIR at the temporary root; the last argument 1 replaces any existing
    // value.
    Download() {
        ::setenv("QUAVERLOOM_DATA_DIR", root.path().c_str(), 1);
        token = "tok-r";
        // The server's threads read songs, so the seed is written under its lock.
        std::lock_guard guard(server.lock);
        auto& song = server.songs[test::songID];
        song.database = sqliteFile(root.path());
        song.fragments = {{f1, wav()}, {f2, wav()}, {f3, wav()}};
    }
    ~Download() override { ::unsetenv("QUAVERLOOM_DATA_DIR"); }

    // The folder the downloader uses for reader's copy of owner's song.
    fs::path folder() { return folders.sharedSongFolder("reader", "owner", info.songID); }
    // Returns the sorted file names. When dir does not exist, the error_code overload reports the
    // failure instead of throwing, the loop yields nothing, and the result is an empty list.
    std::vector<std::string> filesIn(const fs::path& dir) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Counts logged requests whose path ends with suffix. The size check keeps the start position
    // from wrapping below zero.
    int requestsTo(const std::string& suffix) {
        int n = 0;
        for (const auto& r : server.requests())
            if (r.path.size() >= suffix.size() && r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0)
                ++n;
        return n;
    }
};

// The first call downloads and returns true. The second call finds the copy, logs that it is
// cached and returns false.
TEST_F(Download, FreshThenCached) {
    cache.mergeServerSongs("reader", {info});
    EXPECT_TRUE(test::await(downloader.ensureDatabase("reader", info)));
    EXPECT_EQ(filesIn(folder()), (std::vector<std::string>{"metadata.json", "shared_metadata.json", "song.sqlite"}));
    EXPECT_EQ(readWholeFile(folder() / "song.sqlite"), server.songs[test::songID].database);
    EXPECT_EQ(decodeSharedMetadata(readWholeFile(folder() / "shared_metadata.json")), info);
    EXPECT_EQ(readSongMetadata(folder() / "metadata.json").name, "Band Demo");
    EXPECT_TRUE(cache.entries().at(info.songID).isDownloaded);

    const std::string log = test::captureStdout([&] { EXPECT_FALSE(test::await(downloader.ensureDatabase("reader", info))); });
    EXPECT_NE(log.find("Using cached version, will sync commits"), std::string::npos);
    EXPECT_EQ(requestsTo("/database"), 1) << "a cached copy is never downloaded again";
}

TEST_F(Download, RefusedDatabasesLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Every byte string is captured before the loop, so sqliteFile's reuse of made.sqlite cannot
    // change earlier cases. "truncated" is the first 1000 bytes of the good database the fixture
    // seeded.
    const Case cases[] = {
        {"trigger", sqliteFile(root.path(), "CREATE TRIGGER t AFTER INSERT ON commits BEGIN DELETE FROM project; END;")},
        {"view", sqliteFile(root.path(), "CREATE VIEW v AS SELECT * FROM project;")},
        {"other table", sqliteFile(root.path(), "CREATE TABLE secrets (x);")},
        {"not sqlite", std::string(4096, 'x')},
        {"truncated", server.songs[test::songID].database.substr(0, 1000)},
        // The id decides which song is loaded, synced and guarded: it must be the listed one.
        {"another song", sqliteFile(root.path(), "", projectRow("81A60621-0000-4000-8000-000000000001"))},
        {"no song row", sqliteFile(root.path(), "", "")},
        {"two song rows",
         sqliteFile(root.path(), "", projectRow(test::songID) + projectRow("81A60621-0000-4000-8000-000000000001"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.songs[test::songID].database = c.bytes;
        EXPECT_EQ(test::outcome(downloader.ensureDatabase("reader", info)), "shared Failed to download song data");
        EXPECT_EQ(filesIn(folder()), std::vector<std::string>{}) << "no temporary file, no song.sqlite";
    }
}

// Catches: a stored copy whose database names another song being taken for the listed song.
TEST_F(Download, ACachedCopyOfAnotherSongIsRefused) {
    // The first call leaves a valid copy; song.sqlite is then overwritten with a database whose
    // row names another id.
    EXPECT_TRUE(test::await(downloader.ensureDatabase("reader", info)));
    std::ofstream(folder() / "song.sqlite", std::ios::binary | std::ios::trunc)
        << sqliteFile(root.path(), "", projectRow("81A60621-0000-4000-8000-000000000001"));
    std::string result;
    test::captureStdout([&] { result = test::outcome(downloader.ensureDatabase("reader", info)); });
    EXPECT_EQ(result, "shared Failed to download song data");
    // There is still only one /database request: the stored copy is refused without being fetched
    // again.
    EXPECT_EQ(requestsTo("/database"), 1);
}

TEST_F(Download, ServerRefusalIsLoggedPlainAndCreatesNoFolder) {
    // Every request gets a 404 whose body contains a newline and 300 trailing letters.
    server.intercept = [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("no such\nsong " + std::string(300, 'z'), "text/plain");
        return true;
    };
    std::string result;
    const std::string log = test::captureStdout([&] { result = test::outcome(downloader.ensureDatabase("reader", info)); });
    EXPECT_EQ(result, "shared Failed to download song data");
    // The log shows the body with its newline turned into a space and cut to 200 characters: "no
    // such song " is 13 characters, plus 187 z's.
    EXPECT_NE(log.find("[SharedSong] ERROR: Database download failed: HTTP 404 - no such song " + std::string(187, 'z') + "\n"),
              std::string::npos) << log;
    // A refused download does not create even the folder.
    EXPECT_FALSE(fs::exists(folder()));
}

// Only the first /database request is intercepted. calls counts requests, so the retry reaches the
// normal handler.
TEST_F(Download, CutOffDownloadIsRetriedWhole) {
    const std::string database = server.songs[test::songID].database;
    std::atomic<int> calls{0};
    server.intercept = [&](const httplib::Request& req, httplib::Response& res) {
        // Returning false leaves the request to the server's own handler.
        if (req.path.find("/database") == std::string::npos || calls++ > 0) return false;
        // The provider announces the full length but writes only half. Asked again at the half
        // offset, it returns false, so the client receives a body shorter than announced.
        res.set_content_provider(database.size(), "application/octet-stream",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset > 0) return false; // the connection drops halfway
                                     sink.write(database.data(), database.size() / 2);
                                     return true;
                                 });
        return true;
    };
    // The cut-off body yields "net truncated" and leaves no cached copy, so the next call fetches
    // the whole file and stores exactly the server's bytes.
    EXPECT_EQ(test::outcome(downloader.ensureDatabase("reader", info)), "net truncated");
    EXPECT_FALSE(downloader.hasCachedCopy("reader", info));
    EXPECT_TRUE(test::await(downloader.ensureDatabase("reader", info)));
    EXPECT_EQ(readWholeFile(folder() / "song.sqlite"), database);
}

// An owner id with a parent step throws UnsafePathError before any request is sent.
TEST_F(Download, HostileIdsNeverLeaveTheSharedFolder) {
    SharedSongInfo hostile = info;
    hostile.ownerID = "../x";
    EXPECT_THROW(test::await(downloader.ensureDatabase("reader", hostile)), UnsafePathError);
    EXPECT_TRUE(server.requests().empty());

    // After a good download, a fragment whose name climbs out of the folder is skipped with a
    // warning, while the following fragment still arrives.
    ASSERT_TRUE(test::await(downloader.ensureDatabase("reader", info)));
    std::string log = test::captureStdout([&] {
        test::await(downloader.downloadMissingFragments(
            "reader", info, {fragment(f1, "../../../evil.wav"), fragment(f2, "ok.wav")}));
    });
    EXPECT_NE(log.find("Failed to download fragment: ../../../evil.wav"), std::string::npos);
    EXPECT_EQ(filesIn(folder() / "audio"), std::vector<std::string>{"ok.wav"});
    EXPECT_EQ(requestsTo(std::string("/fragments/") + f1), 0) << "an unsafe name costs no request";
}

TEST_F(Download, FragmentsMissingOnDiskArriveAtEveryOpening) {
    ASSERT_TRUE(test::await(downloader.ensureDatabase("reader", info)));
    // f2 is served bytes that are not audio, and f3 answers 500 while fail3 is set.
    server.songs[test::songID].fragments[f2] = "this is not audio";
    std::atomic<bool> fail3{true};
    server.intercept = [&](const httplib::Request& req, httplib::Response& res) {
        // Every request passes through except those for f3 while fail3 holds.
        if (!fail3 || req.path.find(f3) == std::string::npos) return false;
        res.status = 500;
        return true;
    };
    const std::vector<ProjectState::Fragment> all = {fragment(f1, "a.wav"), fragment(f2, "b.wav"), fragment(f3, "c.wav")};
    std::string log = test::captureStdout([&] { test::await(downloader.downloadMissingFragments("reader", info, all)); });
    // b.wav is absent, so the downloaded bytes are checked as audio before the file is kept.
    EXPECT_EQ(filesIn(folder() / "audio"), std::vector<std::string>{"a.wav"});
    const auto b = log.find("Failed to download fragment: b.wav"), c = log.find("Failed to download fragment: c.wav");
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    EXPECT_LT(b, c) << "warnings in fragment order";

    // The next opening asks again for what is missing, and only for that.
    fail3 = false;
    // f2 now serves a real WAV file.
    server.songs[test::songID].fragments[f2] = wav();
    test::await(downloader.downloadMissingFragments("reader", info, all));
    EXPECT_EQ(filesIn(folder() / "audio"), (std::vector<std::string>{"a.wav", "b.wav", "c.wav"}));
    // f1 was requested once in total: a.wav, already on disk, is not fetched again.
    EXPECT_EQ(requestsTo(std::string("/fragments/") + f1), 1);
    // c.wav holds exactly the bytes the server sent.
    EXPECT_EQ(readWholeFile(folder() / "audio" / "c.wav"), wav());
}

} // namespace
} // namespace qv
