// Saving and loading songs against raw SQLite work on the same rows. A save after one new commit
// must cost about the same whatever the length of the history; loading must stay close to reading
// the rows and parsing their JSON.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "BenchRatio.h"

#include "model/DAWEvent.h"
#include "model/Json.h"
#include "storage/ProjectService.h"

namespace {

using namespace qv;
namespace fs = std::filesystem;
using E = DAWEvent;

// Creates the temporary data root on the first call only, since the lambda initialises a
// function-local static, and points QUAVERLOOM_DATA_DIR at it; savedSong calls this ahead of its
// first service() call, and main deletes the whole tree at the end.
fs::path benchRoot() {
    static const fs::path root = [] {
        // mkdtemp rewrites the XXXXXX in place, so the pattern has to be a writable array rather
        // than a string literal.
        char pattern[] = "/tmp/qv-bench-storage-XXXXXX";
        const fs::path p(mkdtemp(pattern));
        setenv("QUAVERLOOM_DATA_DIR", p.c_str(), 1);
        return p;
    }();
    return root;
}

// Zero-pads n to 64 lowercase hex digits, so n = 255 gives 62 zeros followed by "ff"; the 65th
// byte holds the terminator, and each n yields its own id.
CommitID idOf(long n) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064lx", n);
    return CommitID{buf};
}

// An edit as the song project makes them: mostly changes to what is there, and every tenth a new
// recorded clip with its fragment, so the song grows to about a thousand clips over 10,000 commits.
std::vector<DAWEvent> editEvents(long n, const Uuid& track, const Uuid& take) {
    // The nine commits in ten that add nothing give volume 0.5 + (n % 10) / 20 (n = 3 gives 0.65)
    // and tempo 100 + n % 40 (n = 57 gives 117).
    if (n % 10 != 0)
        return {E::trackVolumeChanged{track, 0.5 + (n % 10) / 20.0}, E::tempoChanged{100.0 + n % 40}};
    // A clip commit places the clip at n * 2.0 with length 1.5, so n = 30 puts it at 60.0; commit
    // 0 would be one too, but the constructor starts its edits at 2.
    const Uuid clip = Uuid::random(), fragment = Uuid::random();
    return {E::clipAdded{clip, take, n * 2.0, 1.5},
            E::fragmentAdded{fragment, clip, fragment.toString() + ".wav", 0.0, 1.5}};
}

// A song with `count` commits on "main", a snapshot every 100 commits and a few tags.
struct BenchSong {
    Uuid id = Uuid::random();
    std::string user = "bench-user";
    VersionControlData history;
    std::string branch = "main";
    Uuid track = Uuid::random(), take = Uuid::random();
    // Number of the next commit to add; add turns it into the commit's id with idOf and makes
    // idOf(next - 1) its parent.
    long next = 0;
    // Folded over every commit's events in order, so each snapshot carries the state as of its own
    // commit.
    ProjectState state;

    // Commit 0 creates the song and commit 1 the track and take, then edits run until next reaches
    // count, so the song holds exactly count commits for any count of 2 or more.
    explicit BenchSong(long count) {
        add({E::songCreated{id, user, "Bench", 120.0}});
        add({E::trackAdded{track, id, "Track", 0, 0.8, Date::now(), TrackColor::green},
             E::takeAdded{take, track, "Take", 0}});
        while (next < count)
            add(editEvents(next, track, take));
        // Tag vt points at commit t * 10, so the five tags land on commits 0, 10, 20, 30 and 40.
        for (int t = 0; t < 5; ++t) {
            std::string name = "v";
            name += std::to_string(t);
            history.tags.emplace(name, VersionTag{name, idOf(t * 10), Date::now()});
        }
    }
    // Commits form one linear chain: commit 0 has no parent and every later one has the single
    // parent idOf(n - 1).
    void add(std::vector<DAWEvent> events) {
        const long n = next++;
        Commit c{idOf(n),
                 n ? std::vector<CommitID>{idOf(n - 1)} : std::vector<CommitID>{},
                 user,
                 std::move(events),
                 "Edit " + std::to_string(n),
                 Date::now()};
        for (const auto& e : c.events)
            state.apply(e);
        // The branch head moves with each commit, so after add it names the newest one.
        history.branches.insert_or_assign(branch, Branch{branch, c.id, user});
        // Snapshots fall on commits 99, 199 and so on, so 10,000 commits carry 100 of them.
        if (n % 100 == 99) history.snapshots.insert_or_assign(c.id, Snapshot{c.id, state, Date::now()});
        // The commit is moved into the map last, because the lines above still read c.id and
        // c.events.
        history.commits.insert_or_assign(c.id, std::move(c));
    }
    // Builds the save data from the whole history on every call, with a new Date::now() each time.
    SongSaveData saveData() const {
        return SongSaveData{
            id, user, Date::now(), std::nullopt, "Bench", 120.0, HistoryView::of(history, branch)};
    }
};

// A single service for the whole run, built on first use over the shared providers.
ProjectService& service() {
    static ProjectService s(DatabaseConnectionProvider::shared(), SongFolderProvider::shared());
    return s;
}

// Builds and saves each size once, so the iterations start from a song already on disk. BM_Load
// and BM_RawSelectAndParse get the same object as BM_SaveAfterOneCommit/10000, so they read the
// song together with whatever commits that benchmark added.
BenchSong& savedSong(long count) {
    static std::map<long, std::unique_ptr<BenchSong>> songs;
    // A new count default-constructs an empty pointer here, which the check below fills.
    auto& song = songs[count];
    if (!song) {
        benchRoot();
        song = std::make_unique<BenchSong>(count);
        service().saveProject(song->saveData());
    }
    return *song;
}

// Each iteration appends one commit to the cached song and saves it, so the history keeps growing
// across iterations and repetitions.
void BM_SaveAfterOneCommit(benchmark::State& st) {
    BenchSong& song = savedSong(st.range(0));
    for (auto _ : st) {
        song.add(editEvents(song.next, song.track, song.take));
        service().saveProject(song.saveData());
    }
}

// The same new commit row written by hand: one INSERT in one transaction on an open connection.
void BM_RawInsertOfTheRow(benchmark::State& st) {
    // The raw baseline writes to its own file under the bench root, apart from the service's song
    // folders.
    const fs::path folder = benchRoot() / "raw";
    fs::create_directories(folder);
    SQLite::Database db((folder / "song.sqlite").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Uses the same schema the service's connections create, so the INSERT below meets the same
    // table and indexes.
    DatabaseConnectionProvider::shared().createTablesIfNeeded(db);
    const Uuid track = Uuid::random(), take = Uuid::random();
    static long n = 0; // the benchmark runs this function more than once on the same database
    for (auto _ : st) {
        SQLite::Transaction transaction(db);
        // The statement is prepared inside the loop, so each iteration's time includes preparing
        // it as well as the insert and the commit.
        SQLite::Statement insert(
            db, "INSERT INTO commits (id, parent_ids, author_id, events, message, created_at) "
                "VALUES (?, ?, ?, ?, ?, ?)");
        insert.bind(1, idOf(n).hash);
        // Writes a one-element parent list, matching the linear chain that BenchSong builds.
        insert.bind(2, encodeParentHashes({idOf(n - 1).hash}));
        insert.bind(3, "bench-user");
        insert.bind(4, encodeEvents(editEvents(n, track, take)));
        insert.bind(5, "Edit " + std::to_string(n));
        insert.bind(6, dateText(Date::now()));
        insert.exec();
        transaction.commit();
        ++n;
    }
}

void BM_Load(benchmark::State& st) {
    const BenchSong& song = savedSong(st.range(0));
    const fs::path folder = SongFolderProvider::shared().songFolder(song.user, song.id);
    // Both values are computed outside the timed loop, so only loadProject is measured.
    const UserProfile user{song.user};
    for (auto _ : st)
        benchmark::DoNotOptimize(service().loadProject(folder, user));
}

// Every row of the same database read by hand, its JSON texts parsed but not turned into records.
void BM_RawSelectAndParse(benchmark::State& st) {
    const BenchSong& song = savedSong(st.range(0));
    const std::string path = SongFolderProvider::shared().databasePath(
        SongFolderProvider::shared().songFolder(song.user, song.id));
    for (auto _ : st) {
        // The connection opens and closes within each iteration, so its cost is counted.
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        SQLite::Transaction transaction(db);
        // Lengths and element counts are summed only so that the reads and parses have a result
        // that DoNotOptimize keeps.
        std::size_t items = 0;
        {
            SQLite::Statement q(db, "SELECT * FROM project LIMIT 1");
            while (q.executeStep())
                items += q.getColumn(1).getString().size();
        }
        {
            SQLite::Statement q(db,
                                "SELECT id, parent_ids, author_id, events, message, created_at FROM commits");
            while (q.executeStep()) {
                items += q.getColumn(0).getString().size() + q.getColumn(2).getString().size() +
                         q.getColumn(4).getString().size() + q.getColumn(5).getString().size();
                // parent_ids and events are parsed as JSON, and the number of elements in each is
                // added to the sum.
                items += nlohmann::json::parse(q.getColumn(1).getString()).size();
                items += nlohmann::json::parse(q.getColumn(3).getString()).size();
            }
        }
        {
            SQLite::Statement q(db, "SELECT commit_id, state, created_at FROM snapshots");
            while (q.executeStep())
                items += nlohmann::json::parse(q.getColumn(1).getString()).size();
        }
        // Only the first column of branches and tags is read.
        for (const char* sql : {"SELECT * FROM branches", "SELECT * FROM tags"}) {
            SQLite::Statement q(db, sql);
            while (q.executeStep())
                items += q.getColumn(0).getString().size();
        }
        transaction.commit();
        benchmark::DoNotOptimize(items);
    }
}

BENCHMARK(BM_SaveAfterOneCommit)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawInsertOfTheRow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSelectAndParse)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Each entry names a ratio and two benchmarks under the names Google Benchmark prints for
    // them, for example BM_SaveAfterOneCommit/10000 for Arg(10000).
    const int status = qv::bench::runWithRatios(
        argc, argv,
        {{"save_10k_vs_1k", "BM_SaveAfterOneCommit/10000", "BM_SaveAfterOneCommit/1000"},
         {"save_vs_raw_insert", "BM_SaveAfterOneCommit/10000", "BM_RawInsertOfTheRow"},
         {"load_vs_raw_select_parse", "BM_Load/10000", "BM_RawSelectAndParse/10000"}});
    // The error_code overload keeps a failed cleanup from throwing, so main still returns the
    // benchmarks' status.
    std::error_code ec;
    fs::remove_all(benchRoot(), ec);
    return status;
}
