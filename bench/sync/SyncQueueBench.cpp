// The persisted queue against raw SQLite doing the same row work, and fragments through the queue
// against raw HTTP requests of the same bytes.

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "AwaitFuture.h"
#include "BenchRatio.h"
#include "TempDir.h"
#include "TestSyncServer.h"
#include "storage/SongFolderProvider.h"
#include "net/Http.h"
#include "sync/QueuedFileSyncService.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

constexpr int rows = 10000;
const Uuid song = *Uuid::fromString("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");

std::vector<SyncOperation> operations() {
    std::vector<SyncOperation> ops;
    ops.reserve(rows);
    for (int i = 0; i < rows; ++i)
        ops.push_back({SyncOperation::PushTag{song, "tag-" + std::to_string(i), std::string(64, 'a')}});
    return ops;
}

// The queue's own table and pragmas, for the baseline.
std::unique_ptr<SQLite::Database> rawDatabase(const fs::path& file) {
    auto db = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->exec("PRAGMA journal_mode=WAL");
    db->exec("PRAGMA synchronous=NORMAL");
    db->exec("CREATE TABLE queue (entry_id TEXT PRIMARY KEY NOT NULL, ord INTEGER NOT NULL, operation_id TEXT NOT "
             "NULL, song_id TEXT NOT NULL, operation TEXT NOT NULL, created_at REAL NOT NULL, retry_count INTEGER NOT "
             "NULL DEFAULT 0, last_error TEXT) WITHOUT ROWID; CREATE INDEX queue_order ON queue(ord); CREATE INDEX "
             "queue_operation ON queue(operation_id); CREATE INDEX queue_song ON queue(song_id);");
    return db;
}

struct RawRow {
    std::string entryID, operationID, songID, json;
};

std::vector<RawRow> rawRows() {
    std::vector<RawRow> out;
    for (const auto& op : operations())
        out.push_back({Uuid::random().toString(), op.id(), op.songID().toString(), op.toJsonText()});
    return out;
}

void rawInsert(SQLite::Database& db, const std::vector<RawRow>& all) {
    std::int64_t order = 0;
    for (const auto& r : all) {
        SQLite::Transaction t(db);
        SQLite::Statement insert(db, "INSERT INTO queue (entry_id, ord, operation_id, song_id, operation, created_at, "
                                     "retry_count, last_error) VALUES (?, ?, ?, ?, ?, ?, 0, NULL)");
        insert.bind(1, r.entryID);
        insert.bind(2, static_cast<int64_t>(order++));
        insert.bind(3, r.operationID);
        insert.bind(4, r.songID);
        insert.bind(5, r.json);
        insert.bind(6, 1.0);
        insert.exec();
        t.commit();
    }
}

void BM_QueueEnqueue10k(benchmark::State& state) {
    const auto ops = operations();
    for (auto _ : state) {
        test::TempDir dir;
        auto queue = SyncQueue::open(dir / "q.sqlite");
        for (const auto& op : ops) queue->enqueue(op);
        benchmark::DoNotOptimize(queue->count());
    }
}

void BM_RawInsert10k(benchmark::State& state) {
    const auto all = rawRows();
    for (auto _ : state) {
        test::TempDir dir;
        auto db = rawDatabase(dir / "q.sqlite");
        rawInsert(*db, all);
    }
}

void BM_QueueDrain10k(benchmark::State& state) {
    const auto ops = operations();
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir dir;
        auto queue = SyncQueue::open(dir / "q.sqlite");
        for (const auto& op : ops) queue->enqueue(op);
        state.ResumeTiming();
        while (auto head = queue->peek()) queue->remove(head->id);
    }
}

void BM_RawDelete10k(benchmark::State& state) {
    const auto all = rawRows();
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir dir;
        auto db = rawDatabase(dir / "q.sqlite");
        rawInsert(*db, all);
        state.ResumeTiming();
        for (const auto& r : all) {
            SQLite::Transaction t(*db);
            SQLite::Statement erase(*db, "DELETE FROM queue WHERE entry_id = ?");
            erase.bind(1, r.entryID);
            erase.exec();
            t.commit();
        }
    }
}

// Fifty fragments of 2 MB.
constexpr int fragments = 50;
const std::string wave = [] {
    const std::uint32_t data = 2 * 1000 * 1000;
    auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    std::string fmt = std::string("\x01\x00\x01\x00", 4) + le32(44100) + le32(88200) + std::string("\x02\x00\x10\x00", 4);
    return "RIFF" + le32(4 + 8 + 16 + 8 + data) + "WAVE" + "fmt " + le32(16) + fmt + "data" + le32(data) +
           std::string(data, '\x05');
}();

struct Rig {
    test::TempDir dir;
    test::TestSyncServer server;
    std::vector<Uuid> ids;
    fs::path audio;
    Rig() {
        setenv("QUAVERLOOM_DATA_DIR", dir.path().c_str(), 1);
        server.addUser("token", "user");
        server.start();
        audio = audioFolder(SongFolderProvider::shared().songFolder("user", song));
        fs::create_directories(audio);
        // The server holds every fragment from the start, so the download benchmarks stand alone.
        test::TestSyncServer::Song s;
        s.owner = "user";
        for (int i = 0; i < fragments; ++i) {
            ids.push_back(Uuid::random());
            std::ofstream(file(ids.back()), std::ios::binary) << wave;
            s.fragments[ids.back().toString()] = {wave, ids.back().toString() + ".wav"};
        }
        server.putSong(song.toString(), s);
        warmUp();
    }
    // Whichever benchmark ran first paid for the files still being written back and for the server's
    // first rounds of allocations (two to five times slower); every one of them now starts warm. The
    // server's threads each take a share of the connections, and one round left some of them cold: the
    // first benchmark then spent about 3.5 ms per upload in the server's copy of the body (page faults),
    // against 0.15 ms once warm.
    void warmUp() {
        for (const Uuid& id : ids) {
            const int fd = ::open(file(id).c_str(), O_RDONLY);
            if (fd >= 0) ::fsync(fd), ::close(fd);
        }
        httplib::Client client("127.0.0.1", server.port());
        client.set_tcp_nodelay(true);
        for (int round = 0; round < 4; ++round)
            for (const Uuid& id : ids) {
                client.Post(path(id),
                            {{"Authorization", "Bearer token"}, {"X-Original-Filename", id.toString() + ".wav"}},
                            wave, "audio/wav");
                client.Get(path(id), {{"Authorization", "Bearer token"}});
            }
    }
    fs::path file(const Uuid& id) const { return audio / (id.toString() + ".wav"); }
    std::string path(const Uuid& id) const { return "/api/songs/" + song.toString() + "/fragments/" + id.toString(); }
    std::unique_ptr<QueuedFileSyncService> service() {
        QueuedFileSyncService::Options options;
        options.watchNetwork = false;
        auto s = std::make_unique<QueuedFileSyncService>(
            QUrl(QString::fromStdString(server.base())), "user",
            [] { return QtFuture::makeReadyFuture(std::optional<std::string>("token")); }, options);
        s->setNetworkOnline(true);
        test::pumpUntil([&] { return s->isServerReachable() && !s->isSyncing(); }, 10000);
        return s;
    }
    // A benchmark whose transfers did not all land measured failures, not transfers.
    bool allOnServer() const {
        const auto stored = server.song(song.toString());
        if (!stored) return false;
        for (const Uuid& id : ids) {
            const auto it = stored->fragments.find(id.toString());
            if (it == stored->fragments.end() || it->second.bytes != wave) return false;
        }
        return true;
    }
    bool allOnDisk() const {
        for (const Uuid& id : ids) {
            std::error_code ec;
            if (fs::file_size(file(id), ec) != wave.size()) return false;
        }
        return true;
    }
    void removeFiles() const {
        for (const Uuid& id : ids) fs::remove(file(id));
    }
};

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes(fs::file_size(file), '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    return bytes;
}

bool writeFile(const fs::path& file, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    return ::close(fd) == 0 && written;
}

// Blocks in the event loop (no busy polling, which would starve the network and server threads)
// until the service has drained its queue.
void waitDrained(QueuedFileSyncService& service) {
    // The cheap test first: counting the queue's rows on every change signal is the harness's cost.
    const auto done = [&] { return !service.isSyncing() && service.queue().count() == 0; };
    if (done()) return;
    QEventLoop loop;
    QObject::connect(&service, &FileSyncService::changed, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    loop.exec();
}

Rig& rig() {
    static Rig instance;
    return instance;
}

void BM_FragmentUploadThroughQueue(benchmark::State& state) {
    auto service = rig().service();
    for (auto _ : state) {
        for (const Uuid& id : rig().ids) service->queueUploadFragment(song, "Song", id, id.toString() + ".wav");
        waitDrained(*service);
    }
    if (!rig().allOnServer()) state.SkipWithError("not every fragment reached the server");
}

// The raw clients set TCP_NODELAY as the program's own client and the server do.
void BM_RawPost(benchmark::State& state) {
    httplib::Client client("127.0.0.1", rig().server.port());
    client.set_tcp_nodelay(true);
    for (auto _ : state)
        for (const Uuid& id : rig().ids) {
            auto r = client.Post(rig().path(id),
                                 {{"Authorization", "Bearer token"}, {"X-Original-Filename", id.toString() + ".wav"}},
                                 readFile(rig().file(id)), "audio/wav");
            if (!r || r->status != 201) state.SkipWithError("a raw POST failed");
        }
}

void BM_FragmentDownloadThroughQueue(benchmark::State& state) {
    auto service = rig().service();
    for (auto _ : state) {
        state.PauseTiming();
        rig().removeFiles();
        state.ResumeTiming();
        for (const Uuid& id : rig().ids) service->queueDownloadFragment(song, "Song", id, std::nullopt);
        waitDrained(*service);
    }
    if (!rig().allOnDisk()) state.SkipWithError("not every fragment reached the disk");
}

// Each body goes to its file with a plain write (no sync), as the raw POST reads each from its file.
void BM_RawGet(benchmark::State& state) {
    httplib::Client client("127.0.0.1", rig().server.port());
    client.set_tcp_nodelay(true);
    for (auto _ : state) {
        state.PauseTiming();
        rig().removeFiles();
        state.ResumeTiming();
        for (const Uuid& id : rig().ids) {
            auto r = client.Get(rig().path(id), {{"Authorization", "Bearer token"}});
            if (!r || r->body.size() != wave.size()) state.SkipWithError("a raw GET failed");
            else if (!writeFile(rig().file(id), r->body)) state.SkipWithError("a raw GET's file could not be written");
        }
    }
}

// The HTTP layer alone, without the queue: tells the queue's own cost from the transport's.
void BM_HttpClientPost(benchmark::State& state) {
    net::HttpClient http;
    const QString base = QString::fromStdString(rig().server.base());
    for (auto _ : state)
        for (const Uuid& id : rig().ids) {
            net::HttpRequest request;
            request.method = "POST";
            request.url = QUrl(base + QString::fromStdString(rig().path(id)));
            request.bearer("token");
            request.header("Content-Type", "audio/wav");
            request.header("X-Original-Filename", QByteArray::fromStdString(id.toString() + ".wav"));
            request.bodyFile = rig().file(id);
            const auto r = test::await(http.send(std::move(request)), 60000);
            if (r.status != 201) state.SkipWithError("a POST failed");
        }
}

void BM_HttpClientDownload(benchmark::State& state) {
    net::HttpClient http;
    const QString base = QString::fromStdString(rig().server.base());
    for (auto _ : state) {
        state.PauseTiming();
        rig().removeFiles();
        state.ResumeTiming();
        for (const Uuid& id : rig().ids) {
            net::HttpRequest request;
            request.url = QUrl(base + QString::fromStdString(rig().path(id)));
            request.bearer("token");
            request.maxResponseBytes = 64 << 20;
            net::DownloadOptions options;
            options.syncName = false; // as fragments are stored
            const auto r = test::await(http.download(std::move(request), rig().file(id), options), 60000);
            if (r.status != 200) state.SkipWithError("a download failed");
        }
    }
    if (!rig().allOnDisk()) state.SkipWithError("not every fragment reached the disk");
}

BENCHMARK(BM_QueueEnqueue10k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawInsert10k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_QueueDrain10k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawDelete10k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FragmentUploadThroughQueue)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawPost)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FragmentDownloadThroughQueue)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawGet)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_HttpClientPost)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_HttpClientDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // glibc moves its mmap threshold with the history of frees, so after the queue benchmarks the raw
    // client's 2 MB buffers sometimes came back as fresh pages on every POST (about 12 ms of page faults
    // and copies each, against 2 ms otherwise). Fixed thresholds hold for every benchmark alike.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    QCoreApplication app(argc, argv);
    return qv::bench::runWithRatios(
        argc, argv,
        {{"queue_enqueue_10k_vs_raw_insert", "BM_QueueEnqueue10k/iterations:3", "BM_RawInsert10k/iterations:3"},
         {"queue_drain_10k_vs_raw_delete", "BM_QueueDrain10k/iterations:3", "BM_RawDelete10k/iterations:3"},
         {"fragment_upload_vs_raw_post", "BM_FragmentUploadThroughQueue/iterations:3/real_time",
          "BM_RawPost/iterations:3/real_time"},
         {"fragment_download_vs_raw_get", "BM_FragmentDownloadThroughQueue/iterations:3/real_time",
          "BM_RawGet/iterations:3/real_time"}});
}
