// Commit sync hot paths against plain baselines run in the same process.

#include <cstdio>
#include <string>

// First: Qt's keyword macros, which the sync headers bring, would break this header.
#include "vcs/GraphWalk.h"

#include "BenchRatio.h"
#include "AwaitFuture.h"
#include "servers/LoopbackHttpServer.h"
#include "net/Http.h"
#include "storage/DatabaseManager.h"
#include "sync/BranchStates.h"
#include "sync/project/CommitSyncService.h"
#include "sync/project/ServerSyncOrchestrator.h"
#include "project/SongProject.h"
#include "TempDir.h"
#include "TestSyncServer.h"

#include <QCoreApplication>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <nlohmann/json.hpp>
#include "model/Json.h"
#include "storage/ProjectService.h"
#include <cstdlib>
#include <filesystem>

namespace {

using namespace qv;

// Turns n into a commit id: n times a fixed multiplier, plus one, printed in hex and left-padded
// with zeros to 64 characters. With a 64-bit size_t, the product for any n the fixture uses fits
// without wrapping, so distinct n give distinct ids.
CommitID idOf(std::size_t n) {
    char text[65];
    std::snprintf(text, sizeof text, "%064zx", n * 2654435761u + 1);
    return CommitID{text};
}

// 100,000 commits: a main line that every 50 commits merges a short side line forked 40 commits
// back, and five branch pairs whose local and server heads differ in every way a sync meets.
struct Fixture {
    CommitMap commits;
    BranchMap local;
    std::vector<RemoteBranch> remote;
    CommitID mainHead;

    Fixture() {
        constexpr std::size_t total = 100000;
        commits.reserve(total + 16);
        std::vector<CommitID> line;
        std::size_t next = 0;
        // Each call takes the next counter value for the id and stores a commit with the given
        // parents, so ids follow creation order.
        const auto add = [&](std::vector<CommitID> parents) {
            const CommitID id = idOf(next++);
            commits.emplace(id, Commit{id, std::move(parents), "u", {}, "m", Date{}});
            return id;
        };
        line.push_back(add({}));
        // Stops near total - 200, leaving room for the 75 branch commits added below. A merge step
        // adds six commits at once, so the count can pass the mark by up to five.
        while (next < total - 200) {
            // The size > 40 test keeps line[size - 40] in range. The first merge comes when the
            // line holds 50 commits: five side commits fork from line[10], and the merge, with
            // parents line.back() and the side tip, becomes the 51st.
            if (line.size() > 40 && line.size() % 50 == 0) {
                CommitID side = line[line.size() - 40];
                for (int i = 0; i < 5; ++i)
                    side = add({side});
                line.push_back(add({line.back(), side}));
            } else {
                line.push_back(add({line.back()}));
            }
        }
        mainHead = line.back();
        const auto extend = [&](CommitID from, int n) {
            for (int i = 0; i < n; ++i)
                from = add({from});
            return from;
        };
        // base lies 29 commits below the main head. Both side lines fork from it and share nothing
        // after it, so the diverged pair counts 40 local and 25 server commits.
        const CommitID base = line[line.size() - 30];
        const CommitID localAhead = extend(mainHead, 10);
        const CommitID localSide = extend(base, 40);
        const CommitID remoteSide = extend(base, 25);
        const auto pair = [&](const std::string& name, CommitID l, CommitID r) {
            local[name] = Branch{name, l, "u"};
            remote.push_back(RemoteBranch{name, "origin", r, 1, {}});
        };
        pair("main", localAhead, mainHead);             // ahead 10
        pair("feature/behind", line[line.size() - 60], mainHead); // behind
        pair("feature/diverged", localSide, remoteSide);           // diverged 40 / 25
        pair("release", mainHead, mainHead);                       // synced
        // A server branch with no local counterpart, the fifth case the states must handle.
        remote.push_back(RemoteBranch{"server-only", "origin", mainHead, 1, {}});
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_BranchStates(benchmark::State& state) {
    Fixture& f = fixture();
    // Each run computes the states of every branch pair over the whole commit map.
    for (auto _ : state)
        benchmark::DoNotOptimize(computeBranchStates(f.commits, f.local, f.remote));
}
BENCHMARK(BM_BranchStates)->Unit(benchmark::kMillisecond);

void BM_OneBreadthFirstWalk(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        std::size_t seen = 0;
        // Baseline: one breadth-first walk from the main head, counting each commit it is handed
        // and returning true every time. The ratio expresses the state computation in such walks.
        walk::breadthFirst(f.commits, f.mainHead, [&](const CommitID&) {
            ++seen;
            return true;
        });
        benchmark::DoNotOptimize(seen);
    }
}
BENCHMARK(BM_OneBreadthFirstWalk)->Unit(benchmark::kMillisecond);


// A song of 1,000 commits saved by the real storage, pushed whole on every run: the stored remote
// branch is forgotten, so each push reads, encodes and uploads every commit and moves the head.
struct ForgetRemote : CommitSyncDatabaseProtocol {
    // Bound once to the shared manager. Every method except the three remote-branch ones passes
    // its arguments straight through to it.
    CommitSyncDatabaseProtocol& real = DatabaseManager::shared();
    std::filesystem::path songFolder(std::string_view u, const Uuid& s) const override { return real.songFolder(u, s); }
    std::filesystem::path sharedSongFolder(std::string_view u, std::string_view o, const Uuid& s) const override {
        return real.sharedSongFolder(u, o, s);
    }
    std::optional<VersionControlData> loadVersionControlData(const std::filesystem::path& f) override {
        return real.loadVersionControlData(f);
    }
    void saveProject(const SongSaveData& s) override { real.saveProject(s); }
    std::unordered_set<std::string> commitHashes(const std::filesystem::path& f) override { return real.commitHashes(f); }
    std::vector<CommitDTO> commitDTOs(const std::filesystem::path& f, const std::vector<std::string>& ids) override {
        return real.commitDTOs(f, ids);
    }
    void importCommitDTOs(const std::filesystem::path& f, const std::vector<CommitDTO>& c) override {
        real.importCommitDTOs(f, c);
    }
    // Reporting no stored remote branch, and dropping the two saves below, keeps each push facing
    // the same state as the first.
    std::optional<RemoteBranch> remoteBranch(const std::filesystem::path&, std::string_view, std::string_view) override {
        return std::nullopt;
    }
    void saveRemoteBranch(const std::filesystem::path&, const RemoteBranch&) override {}
    void saveServerBranch(const std::filesystem::path&, const RemoteBranch&) override {}
    std::optional<std::int64_t> branchVersion(const std::filesystem::path& f, std::string_view b) override {
        return real.branchVersion(f, b);
    }
    void setBranchVersion(const std::filesystem::path& f, std::string_view b, std::int64_t v) override {
        real.setBranchVersion(f, b, v);
    }
};

struct PushFixture {
    qv::test::TempDir data; // removed at exit, as every run leaves a song of 1,000 commits
    qv::test::LoopbackHttpServer server;
    ForgetRemote db;
    Uuid song = Uuid::random();
    std::string user = "bench-user";
    QByteArray body; // what the push uploads, for the raw POST

    // setenv runs in the body, after every member above has been built.
    PushFixture() {
        setenv("QUAVERLOOM_DATA_DIR", data.path().c_str(), 1);
        // POSTs to a path ending in "/commits" get an inserted count of 1,000 and other POSTs an
        // empty object. Every PUT reports success with version 2. Neither handler looks at the
        // token.
        server.server.Post(".*", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.path.ends_with("/commits") ? R"({"insertedCount":1000})" : "{}", "application/json");
        });
        server.server.Put(".*", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"success":true,"newVersion":2})", "application/json");
        });
        server.start();
        CommitMap commits;
        BranchMap branches;
        CommitID previous;
        // A straight line of 1,000 commits, each with one tempo change cycling through 100 to 139.
        // The first commit also creates the song, and main points at the last.
        for (int i = 0; i < 1000; ++i) {
            std::vector<CommitID> parents;
            if (i) parents.push_back(previous);
            std::vector<DAWEvent> events{DAWEvent::tempoChanged{100.0 + i % 40}};
            if (i == 0) events.insert(events.begin(), DAWEvent::songCreated{song, user, "Bench", 120});
            Commit c = Commit::make(parents, user, events, "Edit " + std::to_string(i));
            previous = c.id;
            commits.emplace(c.id, c);
        }
        branches["main"] = Branch{"main", previous, user};
        const std::string current = "main";
        DatabaseManager::shared().saveProject(SongSaveData{song, user, Date::now(), std::nullopt, "Bench", 120.0,
                                                           HistoryView{commits, branches, {}, {}, current}});
        // The upload body is built from what storage returns for all 1,000 ids, not from the
        // commits held in memory.
        std::vector<std::string> ids;
        for (const auto& [id, c] : commits)
            ids.push_back(id.hash);
        body = syncwire::pushCommitsRequest(DatabaseManager::shared().commitDTOs(
            DatabaseManager::shared().songFolder(user, song), ids));
    }
    QUrl base() const { return QUrl(QString::fromStdString(server.base() + "/")); }
};

PushFixture& pushFixture() {
    static PushFixture f;
    return f;
}

// Each call answers at once with the same token.
SyncTokenProvider benchToken() {
    return [] { return QtFuture::makeReadyFuture(std::optional<std::string>("bench-token")); };
}

void BM_Push1000Commits(benchmark::State& state) {
    PushFixture& f = pushFixture();
    // One service serves all runs. Each push is awaited with a limit of 60000, and any result
    // other than success marks the benchmark as errored.
    CommitSyncService service(f.base(), f.user, benchToken(), f.db);
    for (auto _ : state) {
        const PushResult result = qv::test::await(service.push(f.song, "main", std::nullopt), 60000);
        if (!std::holds_alternative<PushResult::success>(result.value)) state.SkipWithError("push failed");
    }
}
BENCHMARK(BM_Push1000Commits)->Unit(benchmark::kMillisecond);

void BM_RawPostOfTheSameBody(benchmark::State& state) {
    PushFixture& f = pushFixture();
    net::HttpClient http;
    for (auto _ : state) {
        net::HttpRequest request;
        request.method = "POST";
        // The path ends in "/commits", so the fixture's server gives the same answer it gives the
        // push's commit upload.
        request.url = QUrl(QString::fromStdString(f.server.base() + "/api/songs/" + f.song.toString() + "/commits"));
        request.bearer("bench-token").header("Content-Type", "application/json");
        request.body = f.body;
        const auto response = qv::test::await(http.send(request), 60000);
        benchmark::DoNotOptimize(response.status);
    }
}
BENCHMARK(BM_RawPostOfTheSameBody)->Unit(benchmark::kMillisecond);


// 10,000 commits new to the client: the fetch asks for branches and missing commits, checks the
// batch, stores it and computes the branch states; the baseline inserts the same rows by hand in
// one transaction.
struct FetchFixture {
    qv::test::LoopbackHttpServer server;
    std::vector<CommitDTO> commits;
    std::string branchesAnswer, commitsAnswer;

    FetchFixture() {
        // Called only for the data root it sets in the environment.
        pushFixture(); // the data root
        CommitID previous;
        const Uuid song = Uuid::random();
        nlohmann::json list = nlohmann::json::array();
        // 10,000 commits in one line by "peer". Each is kept as a record for the raw insert and as
        // JSON, with fractional ISO 8601 dates, for the server's answer.
        for (int i = 0; i < 10000; ++i) {
            std::vector<CommitID> parents;
            if (i) parents.push_back(previous);
            std::vector<DAWEvent> events{DAWEvent::tempoChanged{100.0 + i % 40}};
            if (i == 0) events.insert(events.begin(), DAWEvent::songCreated{song, "peer", "Bench", 120});
            const Commit c = Commit::make(parents, "peer", events, "Edit " + std::to_string(i));
            previous = c.id;
            commits.push_back(CommitDTO::fromCommit(c));
            list.push_back(toJson<CommitDTO>(commits.back(), DateForm::iso8601Fractional));
        }
        commitsAnswer = nlohmann::json{{"commits", list}}.dump();
        // The server's only branch is main at the last commit, version 1.
        branchesAnswer = nlohmann::json{{"branches", {{{"name", "main"}, {"headCommitHash", previous.hash}, {"version", 1}}}}}.dump();
        // Every GET gets the branch list and every POST the whole commit batch, whatever the path;
        // the handlers read strings the fixture owns.
        server.server.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(branchesAnswer, "application/json");
        });
        server.server.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(commitsAnswer, "application/json");
        });
        server.start();
    }
};

FetchFixture& fetchFixture() {
    static FetchFixture f;
    return f;
}

// Each run fetches into a song new to the client whose database a download has just left: its
// row and none of the commits (a fetch steps aside for a song without its database).
void BM_FetchImport10kCommits(benchmark::State& state) {
    FetchFixture& f = fetchFixture();
    CommitSyncService service(QUrl(QString::fromStdString(f.server.base() + "/")), "bench-user", benchToken(),
                              DatabaseManager::shared());
    const CommitMap noCommits;
    const BranchMap noBranches;
    const SnapshotMap noSnapshots;
    const TagMap noTags;
    const std::string current = "main";
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh random song each run, saved with no commits or branches while timing is paused,
        // so each fetch meets all 10,000 commits as new. Any other count marks an error.
        const Uuid song = Uuid::random();
        DatabaseManager::shared().saveProject(
            SongSaveData{song, "bench-user", Date::now(), std::nullopt, "Bench", 120.0,
                         HistoryView{noCommits, noBranches, noSnapshots, noTags, current}});
        state.ResumeTiming();
        const FetchResult result = qv::test::await(service.fetch(song, std::nullopt), 120000);
        if (result.newCommitCount != 10000) state.SkipWithError("fetch failed");
    }
}
BENCHMARK(BM_FetchImport10kCommits)->Unit(benchmark::kMillisecond);

void BM_RawInsertOf10kRows(benchmark::State& state) {
    FetchFixture& f = fetchFixture();
    static int run = 0; // the benchmark runs this function more than once
    for (auto _ : state) {
        // Reads the data root pushFixture set. The counter gives each run its own folder (raw0,
        // raw1, ...), so every run inserts into an empty table.
        const auto folder = std::filesystem::path(std::getenv("QUAVERLOOM_DATA_DIR")) / ("raw" + std::to_string(run++));
        std::filesystem::create_directories(folder);
        SQLite::Database db((folder / "song.sqlite").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        DatabaseConnectionProvider::shared().createTablesIfNeeded(db);
        // One transaction covers all 10,000 rows. A single prepared statement is bound, run and
        // reset per row, and the database closes at the end of each run.
        SQLite::Transaction transaction(db);
        SQLite::Statement insert(db, "INSERT INTO commits (id, parent_ids, author_id, events, message, created_at) "
                                     "VALUES (?, ?, ?, ?, ?, ?)");
        for (const CommitDTO& c : f.commits) {
            insert.bind(1, c.hash);
            insert.bind(2, encodeParentHashes(c.parentHashes));
            insert.bind(3, c.authorID);
            insert.bind(4, encodeEvents(c.events));
            insert.bind(5, c.message);
            insert.bind(6, dateText(c.createdAt));
            insert.exec();
            insert.reset();
        }
        transaction.commit();
    }
}
BENCHMARK(BM_RawInsertOf10kRows)->Unit(benchmark::kMillisecond);

// 100 songs the server and this machine hold alike: one sync of all songs against the test sync
// server; the baseline is 100 plain loopback GETs.
struct UnchangedFixture {
    qv::test::TestSyncServer server;
    std::unique_ptr<ServerSyncOrchestrator> sync;
    std::vector<std::shared_ptr<SongProject>> songs;
    UnchangedFixture() {
        pushFixture(); // the data root
        // The token maps to "bench-all", the user the orchestrator is configured with below.
        server.addUser("bench-token", "bench-all");
        server.start();
        ServerSyncOrchestrator::Options options;
        options.serverURL = QUrl(QString::fromStdString(server.base() + "/"));
        // With network watching off, the orchestrator is set online by hand. It then waits up to
        // 10000 for the server to become reachable before any sync.
        options.watchNetwork = false;
        sync = std::make_unique<ServerSyncOrchestrator>(options);
        sync->configure("bench-all", [] { return QtFuture::makeReadyFuture(std::optional<std::string>("bench-token")); },
                        false);
        sync->fileSync()->setNetworkOnline(true);
        qv::test::pumpUntil([&] { return sync->isServerReachable(); }, 10000);
        // 100 new songs are saved locally. The first sync of all of them creates and pushes them,
        // and the file-sync wait lets that work settle, so the timed syncs start with both sides
        // alike.
        for (int i = 0; i < 100; ++i) {
            std::shared_ptr<SongProject> song =
                SongProject::initNewSong("Song " + std::to_string(i), UserProfile{"bench-all"}, 120);
            DatabaseManager::shared().saveProject(song->saveData());
            songs.push_back(std::move(song));
        }
        qv::test::await(sync->syncAll(songs, {}), 600000); // the first run creates and pushes
        qv::test::await(sync->fileSync()->waitForSync(120), 200000);
    }
};

// Stays -1 when the benchmark below has not run, and main then reports no value.
double requestsPerSong = -1; // measured by the sync of all songs, when it ran

UnchangedFixture& unchangedFixture() {
    static UnchangedFixture f;
    return f;
}

void BM_SyncAllUnchanged100(benchmark::State& state) {
    UnchangedFixture& f = unchangedFixture();
    // Counts the requests the server saw across all runs. For example, 3 runs sending 600 requests
    // in all over 100 songs give 600 / 3 / 100 = 2.0 per song.
    std::int64_t requests = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        const std::int64_t before = f.server.requestCount();
        const auto results = qv::test::await(f.sync->syncAll(f.songs, {}), 120000);
        requests += f.server.requestCount() - before;
        ++runs;
        // Every song must report "Up to date"; any other description marks an error that names it.
        for (const auto& r : results)
            if (r.description() != "Up to date") state.SkipWithError(("not up to date: " + r.description()).c_str());
    }
    if (runs) requestsPerSong = double(requests) / double(runs) / double(f.songs.size());
}
BENCHMARK(BM_SyncAllUnchanged100)->Unit(benchmark::kMillisecond);

// GETs on one kept connection, as the sync's own client sends them, with no-delay set as on the
// server's side: a new connection per GET measured the connection set-up and varied with it.
void BM_Raw100LoopbackGets(benchmark::State& state) {
    UnchangedFixture& f = unchangedFixture();
    httplib::Client client("127.0.0.1", f.server.port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    for (auto _ : state)
        for (int i = 0; i < 100; ++i) {
            // Each of the 100 GETs asks for /health. A failed or non-200 answer marks an error,
            // but the loop goes on.
            const auto answer = client.Get("/health");
            if (!answer || answer->status != 200) state.SkipWithError("GET failed");
        }
}
BENCHMARK(BM_Raw100LoopbackGets)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Besides the four ratios, the requests-per-song figure is reported only when the sync
    // benchmark has set it.
    return qv::bench::runWithRatios(
        argc, argv,
        {{"branch_states_vs_bfs", "BM_BranchStates", "BM_OneBreadthFirstWalk"},
         {"push_1000_commits_vs_raw_post", "BM_Push1000Commits", "BM_RawPostOfTheSameBody"},
         {"fetch_import_10k_vs_raw_insert", "BM_FetchImport10kCommits", "BM_RawInsertOf10kRows"},
         {"sync_all_unchanged_vs_raw_gets", "BM_SyncAllUnchanged100", "BM_Raw100LoopbackGets"}},
        {{"sync_unchanged_requests_per_song",
          [] { return requestsPerSong >= 0 ? std::optional(requestsPerSong) : std::nullopt; }}});
}
