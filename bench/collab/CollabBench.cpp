// Decoding merge-request lists, saving the shared-songs cache, and the first opening of a shared
// song with 120 fragments from a loopback server that answers each request after 20 ms.
#include <QCoreApplication>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "AwaitFuture.h"
#include "BenchRatio.h"
#include "TempDir.h"
#include "TestCollabServer.h"
#include "collab/CollabRecords.h"
#include "collab/SharedSongDownloader.h"
#include "collab/SharedSongsCache.h"
#include "collab/UserApiClient.h"
#include "storage/SongFolderProvider.h"
#include "storage/SongMetadataFile.h"

#include <sqlite3.h>

namespace qv {
namespace {

namespace fs = std::filesystem;

// Builds a UUID from n by printing n in hex into the first and last groups of a fixed pattern. For
// example, n = 1 gives "00000001-0000-4000-8000-000000000001". Distinct non-negative n give
// distinct texts, and the parsed result is dereferenced unchecked.
Uuid nthUuid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", n, n);
    return *Uuid::fromString(text);
}

// A JSON array of 1,000 open merge requests. All share one second id, authors cycle through seven
// users, and the second date rises by i; the dump is the body both list benchmarks read.
QByteArray mergeRequestList() {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 1000; ++i)
        list.push_back(toJson(MergeRequest{nthUuid(i), nthUuid(99999), "feature/" + std::to_string(i), "main",
                                           "Take the chorus from take " + std::to_string(i), "A longer description",
                                           "user-" + std::to_string(i % 7), "Someone", std::nullopt,
                                           MergeRequestStatus::open, Date{7e8}, Date{7e8 + i}, std::nullopt,
                                           std::nullopt}));
    return QByteArray::fromStdString(list.dump());
}

// Decodes the whole list into records each run; the ratio against the next benchmark, which only
// parses the same bytes into a JSON tree, shows what decoding adds to parsing.
void BM_MergeRequestListDecode(benchmark::State& state) {
    const QByteArray body = mergeRequestList();
    for (auto _ : state)
        benchmark::DoNotOptimize(readMergeRequestList(body));
}
BENCHMARK(BM_MergeRequestListDecode)->Unit(benchmark::kMillisecond);

void BM_MergeRequestListParse(benchmark::State& state) {
    const QByteArray body = mergeRequestList();
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::json::parse(body.constData(), body.constData() + body.size()));
}
BENCHMARK(BM_MergeRequestListParse)->Unit(benchmark::kMillisecond);

// Points QUAVERLOOM_DATA_DIR at a fresh temporary folder. Holders declare it before their folder
// provider and cache, so the variable is set before those are built.
struct DataRoot {
    test::TempDir root;
    DataRoot() { ::setenv("QUAVERLOOM_DATA_DIR", root.path().c_str(), 1); }
};

std::vector<SharedSongInfo> thousandSongs() {
    std::vector<SharedSongInfo> songs;
    for (int i = 0; i < 1000; ++i)
        songs.push_back(SharedSongInfo{nthUuid(i), "Song " + std::to_string(i), "owner-" + std::to_string(i % 10),
                                       "Owner Name", "owner@example.com", std::nullopt, AccessLevel::readWrite,
                                       Date{7e8 + i}});
    return songs;
}

// Every run merges the same 1,000 songs for user "me", so from the second run on the cache already
// holds each of them.
void BM_SharedCacheMergeAndSave(benchmark::State& state) {
    DataRoot data;
    SongFolderProvider folders;
    SharedSongsCache cache(&folders);
    const auto songs = thousandSongs();
    for (auto _ : state)
        cache.mergeServerSongs("me", songs);
}
BENCHMARK(BM_SharedCacheMergeAndSave)->Unit(benchmark::kMillisecond);

// The same bytes, written and flushed to disk by plain POSIX calls.
void BM_SharedCacheWriteBytes(benchmark::State& state) {
    DataRoot data;
    SongFolderProvider folders;
    SharedSongsCache cache(&folders);
    cache.mergeServerSongs("me", thousandSongs());
    // One merge up front makes the cache file exist; its bytes are what the loop writes.
    const std::string bytes = readWholeFile(cache.cacheFileURL("me"));
    const fs::path file = data.root.path() / "plain.json";
    for (auto _ : state) {
        // O_TRUNC rewrites the file from empty each run, and fsync waits for the data to reach the
        // disk. A failed open gives -1, so the write fails and the run reports an error.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) state.SkipWithError("write");
        ::fsync(fd);
        ::close(fd);
    }
}
BENCHMARK(BM_SharedCacheWriteBytes)->Unit(benchmark::kMillisecond);

// A minimal 16-bit mono 44,100 Hz WAV: the 44-byte header plus 8,820 zero bytes, that is 4,410
// samples or 0.1 s of silence.
std::string wav() {
    std::string data(8820, '\0');
    std::string out = "RIFF";
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    const auto u16 = [&](std::uint16_t v) {
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>(v >> 8);
    };
    // The RIFF size counts what follows this field: the 36 remaining header bytes plus the data,
    // 36 + 8,820 = 8,856.
    u32(36 + static_cast<std::uint32_t>(data.size()));
    out += "WAVEfmt ";
    // Format chunk: size 16, PCM, one channel, 44,100 Hz, byte rate 44,100 × 2 = 88,200, block
    // align 2, 16 bits; the built-in comma operator appends them left to right.
    u32(16), u16(1), u16(1), u32(44100), u32(88200), u16(2), u16(16);
    out += "data";
    u32(static_cast<std::uint32_t>(data.size()));
    return out + data;
}

// Members are built in declared order: the data root first, then folders before the cache that
// points at them. The client and downloader are made in the constructor once the server has
// started.
struct Opening {
    DataRoot data;
    test::TestCollabServer server;
    SongFolderProvider folders;
    SharedSongsCache cache{&folders};
    std::unique_ptr<UserApiClient> api;
    std::unique_ptr<SharedSongDownloader> downloader;
    SharedSongInfo info{nthUuid(1), "Bench", "owner", std::nullopt, std::nullopt, std::nullopt, AccessLevel::read,
                        Date{}};
    std::vector<ProjectState::Fragment> fragments;

    explicit Opening(const std::string& database) {
        // Token "tok" belongs to "reader", who gets read access to the song; the client's token
        // callback below always hands out "tok".
        server.tokens = {{"tok", "reader"}};
        auto& song = server.songs[info.songID.toString()];
        song.owner = "owner";
        song.access = {{"reader", "read"}};
        song.database = database;
        const std::string audio = wav();
        // 120 fragments with distinct ids, each served as the same WAV under its id and listed in
        // fragments for the download.
        for (int i = 0; i < 120; ++i) {
            ProjectState::Fragment f;
            f.id = nthUuid(1000 + i);
            f.audioFileURL = "take-" + std::to_string(i) + ".wav";
            song.fragments[f.id.toString()] = audio;
            fragments.push_back(f);
        }
        // Holds every request for 20 ms before it is answered.
        server.intercept = [](const httplib::Request&, httplib::Response&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return false;
        };
        server.start();
        api = std::make_unique<UserApiClient>(QUrl(QString::fromStdString(server.base() + "/")),
                                              [] { return QtFuture::makeReadyFuture(std::string("tok")); });
        downloader = std::make_unique<SharedSongDownloader>(api.get(), &cache, &folders, nullptr);
    }
    // Removes the reader's shared folder so the next run downloads the database and fragments
    // again.
    void clear() { fs::remove_all(folders.sharedFolder("reader")); }
};

// A small database of the song tables, as the server sends it.
std::string songDatabase() {
    // The database file lives in a temporary folder; the return statement reads its bytes before
    // the folder is removed at the end of scope.
    test::TempDir dir;
    const fs::path file = dir.path() / "song.sqlite";
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // The project row's id is the text nthUuid(1) parses, the same song as Opening's info.
    sqlite3_exec(db,
                 "CREATE TABLE project (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL);"
                 "CREATE TABLE commits (hash TEXT PRIMARY KEY NOT NULL, events BLOB NOT NULL);"
                 "CREATE TABLE branches (name TEXT PRIMARY KEY NOT NULL, head TEXT NOT NULL);"
                 "INSERT INTO project VALUES ('00000001-0000-4000-8000-000000000001', 'Bench');",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return readWholeFile(file);
}

// Server and database set-up happen once; each run's folder removal is paused out, so only the
// database and 120 fragment downloads are timed, in wall time as they wait on the server.
void BM_SharedOpen120Fragments(benchmark::State& state) {
    Opening opening(songDatabase());
    for (auto _ : state) {
        state.PauseTiming();
        opening.clear();
        state.ResumeTiming();
        test::await(opening.downloader->ensureDatabase("reader", opening.info));
        test::await(opening.downloader->downloadMissingFragments("reader", opening.info, opening.fragments));
    }
}
BENCHMARK(BM_SharedOpen120Fragments)->Unit(benchmark::kMillisecond)->UseRealTime();

// Same set-up with the database download alone; its ratio with the previous benchmark isolates the
// fragment downloads.
void BM_SharedOpenDatabaseOnly(benchmark::State& state) {
    Opening opening(songDatabase());
    for (auto _ : state) {
        state.PauseTiming();
        opening.clear();
        state.ResumeTiming();
        test::await(opening.downloader->ensureDatabase("reader", opening.info));
    }
}
BENCHMARK(BM_SharedOpenDatabaseOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace qv

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Benchmarks set to real time are reported under names ending in "/real_time", so the third
    // ratio names them that way.
    return qv::bench::runWithRatios(argc, argv,
                                    {{"mr_list_decode_vs_parse", "BM_MergeRequestListDecode", "BM_MergeRequestListParse"},
                                     {"shared_cache_save_vs_write", "BM_SharedCacheMergeAndSave", "BM_SharedCacheWriteBytes"},
                                     {"shared_open_120_vs_db", "BM_SharedOpen120Fragments/real_time",
                                      "BM_SharedOpenDatabaseOnly/real_time"}});
}
