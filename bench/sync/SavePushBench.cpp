// One save's push (through the queue: the commits the server lacks, then the branch's head) in a song
// of 1,000 commits against the same in a song of 10: the bytes it sends and its time. A save sends
// what it added, whatever the length of the history.

#include <QCoreApplication>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "AwaitFuture.h"
#include "BenchRatio.h"
#include "CaptureStdout.h"
#include "Fixtures.h"
#include "TempDir.h"
#include "async/FutureChain.h"
#include "project/SongProject.h"
#include "servers/LoopbackHttpServer.h"
#include "storage/DatabaseManager.h"
#include "sync/project/ServerSyncOrchestrator.h"

using namespace qv;
using namespace qv::test;

namespace {

// What of the sync server a push reaches, counting the bytes of every request body.
struct PushServer {
    LoopbackHttpServer http;
    std::atomic<std::int64_t> bodyBytes{0};
    std::atomic<std::int64_t> version{0};

    PushServer() {
        http.server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "application/json");
        });
        http.server.Post(R"(/api/songs/[^/]+/commits)", [this](const httplib::Request& req, httplib::Response& res) {
            bodyBytes += static_cast<std::int64_t>(req.body.size());
            const auto body = nlohmann::json::parse(req.body, nullptr, false);
            const std::size_t count = body.is_object() && body.contains("commits") ? body["commits"].size() : 0;
            res.set_content(nlohmann::json{{"insertedCount", count}}.dump(), "application/json");
        });
        http.server.Put(R"(/api/songs/[^/]+/branches/.+)", [this](const httplib::Request& req, httplib::Response& res) {
            bodyBytes += static_cast<std::int64_t>(req.body.size());
            res.set_content(nlohmann::json{{"success", true}, {"newVersion", ++version}}.dump(), "application/json");
        });
        http.start();
    }
};

// A song of `commits` commits whose history the server already has (its first push sent it).
struct PushedSong {
    TempDir dir;
    PushServer server;
    std::unique_ptr<ServerSyncOrchestrator> sync;
    std::shared_ptr<SongProject> song;

    explicit PushedSong(int commits) {
        ServerSyncOrchestrator::Options options;
        options.serverURL = QUrl(QString::fromStdString(server.http.base() + "/"));
        options.watchNetwork = false;
        options.settingsFile = dir / "settings.ini";
        sync = std::make_unique<ServerSyncOrchestrator>(options);
        sync->configure("bench-user", [] { return chain::ready(std::optional<std::string>("bench-token")); }, false);
        sync->fileSync()->setNetworkOnline(true);
        pumpUntil([&] { return sync->isServerReachable(); }, 10000);
        song = SongProject::initNewSong("Long", UserProfile{"bench-user"}, 120);
        for (int i = 1; i < commits; ++i) edit(song->dag(), {E::tempoChanged{100.0 + i % 40}});
        save();
        push();
    }
    void save() {
        song->updateCurrentState();
        DatabaseManager::shared().saveProject(song->saveData());
    }
    // What a save asks for, until the queue has sent it.
    bool push() {
        await(sync->queueProjectPush(song), 60000);
        return pumpUntil([&] { return sync->pendingOperations() == 0 && !sync->fileSync()->isSyncing(); }, 60000);
    }
};

std::map<int, double> bytesPerSave; // by the song's commits, for the runs that happened

void savePush(benchmark::State& state, int commits) {
    std::int64_t bytes = 0, saves = 0;
    captureStdout([&] {
        PushedSong s(commits);
        for (auto _ : state) {
            state.PauseTiming();
            edit(s.song->dag(), {E::tempoChanged{90.0 + double(saves % 20)}});
            s.save();
            const std::int64_t before = s.server.bodyBytes;
            state.ResumeTiming();
            if (!s.push()) state.SkipWithError("the push did not go");
            state.PauseTiming();
            bytes += s.server.bodyBytes - before;
            ++saves;
            state.ResumeTiming();
        }
    });
    if (saves > 0) bytesPerSave[commits] = double(bytes) / double(saves);
}

void BM_SavePushIn10Commits(benchmark::State& state) { savePush(state, 10); }
BENCHMARK(BM_SavePushIn10Commits)->Unit(benchmark::kMillisecond);

void BM_SavePushIn1000Commits(benchmark::State& state) { savePush(state, 1000); }
BENCHMARK(BM_SavePushIn1000Commits)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    TempDir root;
    setenv("QUAVERLOOM_DATA_DIR", root.path().c_str(), 1);
    return qv::bench::runWithRatios(
        argc, argv, {{"save_push_time_1000_vs_10_commits", "BM_SavePushIn1000Commits", "BM_SavePushIn10Commits"}},
        {{"save_push_bytes_1000_vs_10_commits", [] {
              const auto big = bytesPerSave.find(1000), small = bytesPerSave.find(10);
              if (big == bytesPerSave.end() || small == bytesPerSave.end() || small->second <= 0) return std::optional<double>();
              return std::optional(big->second / small->second);
          }}});
}
