// The history graph's hot paths against the plainest code doing the same amount of work:
// an edit followed by the state at the new head, as the history grows; a full replay against a
// loop of map writes; the commit digest against SHA-256 alone; the common ancestor of a fork on a
// long and on a short history, and against one breadth-first walk of the long one; importing one
// commit at a time newest first against oldest first; and importing a history against inserting
// its ids into a hash set.

#include <deque>
#include <map>
#include <memory>
#include <openssl/evp.h>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "BenchRatio.h"

#include "vcs/CommitDAG.h"

namespace {

using namespace qv;
using E = DAWEvent;

// Edits cycle through these 20 tracks, and BM_MapLoop seeds the same 20 entries.
constexpr int trackCount = 20;

Uuid trackID(int i) {
    // Every byte is zero but the last, which is i + 1, so an index always yields the same id and
    // BM_Sha256Only's hand-written ids match: trackID(1) ends in 2 and trackID(2) in 3.
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = static_cast<std::uint8_t>(i + 1);
    return Uuid(bytes);
}

std::vector<DAWEvent> firstEvents() {
    // One songCreated event and then 20 trackAdded events, each track given the 0.8 that
    // BM_MapLoop starts every volume at.
    std::vector<DAWEvent> events{E::songCreated{Uuid::random(), "user", "Bench", 120}};
    for (int t = 0; t < trackCount; ++t)
        events.emplace_back(E::trackAdded{trackID(t), Uuid{}, "Track " + std::to_string(t), t, 0.8, Date{},
                                          TrackColor::cyan});
    return events;
}

DAWEvent editAt(long i) {
    // Track i % 20 with a value (i % 100) / 100 between 0 and 0.99; i = 123 gives trackID(3) and
    // 0.23.
    return E::trackVolumeChanged{trackID(static_cast<int>(i % trackCount)), (i % 100) / 100.0};
}

// A graph of `length` commits made the way the application makes them: one edit per commit.
std::unique_ptr<CommitDAG> linearHistory(long length) {
    auto dag = std::make_unique<CommitDAG>();
    // The root has no parents and carries all the setup events; each later commit holds one edit
    // and names as parent the head read afresh after the previous addCommit, giving length commits
    // in all.
    dag->addCommit(Commit::make({}, "user", firstEvents(), "start"));
    for (long i = 1; i < length; ++i)
        dag->addCommit(Commit::make({dag->currentBranch()->headCommitID}, "user", {editAt(i)}, "edit"));
    return dag;
}

void BM_EditThenState(benchmark::State& st) {
    // Graphs are kept per size across the benchmark's repeated runs and keep growing, since every
    // timed iteration adds a commit; i restarts at 0 each run, so edit values repeat.
    static std::map<long, std::unique_ptr<CommitDAG>> graphs;
    auto& dag = graphs[st.range(0)];
    if (!dag) dag = linearHistory(st.range(0));
    long i = 0;
    for (auto _ : st) {
        const Commit c = Commit::make({dag->currentBranch()->headCommitID}, "user", {editAt(++i)}, "edit");
        dag->addCommit(c);
        // Each iteration pays for both the new commit and the state at it.
        benchmark::DoNotOptimize(dag->stateAt(c.id));
    }
}
BENCHMARK(BM_EditThenState)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

constexpr long replayLength = 10000;

void BM_Rebuild(benchmark::State& st) {
    // Built once; each iteration rebuilds the state at the head of the 10,000-commit history.
    static const auto dag = linearHistory(replayLength);
    const CommitID head = dag->currentBranch()->headCommitID;
    for (auto _ : st)
        benchmark::DoNotOptimize(dag->rebuildState(head));
}
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMillisecond);

void BM_MapLoop(benchmark::State& st) {
    // The same 9,999 writes as linearHistory(10000)'s edits, i from 1 to 9,999 with the same track
    // and value formula, made before timing.
    std::vector<std::pair<Uuid, double>> writes;
    for (long i = 1; i < replayLength; ++i)
        writes.emplace_back(trackID(static_cast<int>(i % trackCount)), (i % 100) / 100.0);
    for (auto _ : st) {
        // A fresh map each iteration, seeded like firstEvents, so each run does 20 inserts and
        // 9,999 find-and-assign steps.
        std::unordered_map<Uuid, double> volumes;
        for (int t = 0; t < trackCount; ++t)
            volumes.emplace(trackID(t), 0.8);
        for (const auto& [id, volume] : writes) {
            const auto it = volumes.find(id);
            if (it != volumes.end()) it->second = volume;
        }
        benchmark::DoNotOptimize(volumes);
    }
}
BENCHMARK(BM_MapLoop)->Unit(benchmark::kMillisecond);

// A typical edit commit.
struct DigestInput {
    std::vector<CommitID> parents{CommitID{std::string(64, 'a')}};
    std::string author = "device-0B5E8F4C-2B8A-4C5E-9A57-3C1D2E4F5A6B";
    std::vector<DAWEvent> events{E::trackVolumeChanged{trackID(1), 0.75},
                                 E::trackPanChanged{trackID(1), -0.25}, E::clipMoved{trackID(2), 12.5}};
    std::string message = "Set volume to 75%";
};

void BM_Digest(benchmark::State& st) {
    const DigestInput in;
    for (auto _ : st)
        benchmark::DoNotOptimize(Commit::computeHash(in.parents, in.author, in.events, in.message));
}
BENCHMARK(BM_Digest)->Unit(benchmark::kMicrosecond);

void BM_Sha256Only(benchmark::State& st) {
    const DigestInput in;
    // The very bytes the digest covers.
    std::string bytes = in.parents[0].hash;
    // Fields are joined by NUL bytes in the order parents, author, events, message; the string is
    // built once, so the loop times only the one-shot EVP_Digest.
    bytes += '\0';
    bytes += in.author;
    bytes += '\0';
    bytes += R"([{"trackVolumeChanged":{"id":"00000000-0000-0000-0000-000000000002","volume":0.75}},)"
             R"({"trackPanChanged":{"id":"00000000-0000-0000-0000-000000000002","pan":-0.25}},)"
             R"({"clipMoved":{"id":"00000000-0000-0000-0000-000000000003","newStartTime":12.5}}])";
    bytes += '\0';
    bytes += in.message;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : st) {
        EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(BM_Sha256Only)->Unit(benchmark::kMicrosecond);

// Commits named c0, c1, ... with their number as date and no events.
struct HistoryBuilder {
    CommitMap commits;
    long n = 0;
    CommitID add(std::vector<CommitID> parents) {
        // The id is c plus the running count and createdAt is that same count, so n after a call
        // is the number of commits made and dates rise with each add.
        Commit c;
        c.id.hash = "c" + std::to_string(n);
        c.parentIDs = std::move(parents);
        c.createdAt = Date{static_cast<double>(n++)};
        const CommitID id = c.id;
        commits.emplace(id, std::move(c));
        return id;
    }
};

// 100,000 commits on two lines that merge into each other every 50 commits.
const CommitMap& mergedHistory() {
    static const CommitMap h = [] {
        HistoryBuilder out;
        // a is c0 and b is c1 on top of it; each round adds one commit to each line, and a merge
        // with both lines as parents is added whenever the count is a multiple of 50 right after a
        // round.
        CommitID a = out.add({});
        CommitID b = out.add({a});
        while (out.n < 100000) {
            a = out.add({a});
            b = out.add({b});
            if (out.n % 50 == 0) a = out.add({a, b});
        }
        return std::move(out.commits);
    }();
    return h;
}

// Two lines merging every 500 commits for `length` commits, then a fork of 1,000 commits a side.
struct ForkedHistory {
    CommitMap commits;
    CommitID a, b;
};

const ForkedHistory& forkedHistory(long length) {
    // Memoised per length in a std::map, whose references stay valid as other lengths are added,
    // so a returned reference lasts the run; try_emplace reports whether the entry is new.
    static std::map<long, ForkedHistory> made;
    auto [it, fresh] = made.try_emplace(length);
    if (!fresh) return it->second;
    ForkedHistory& out = it->second;
    HistoryBuilder h;
    CommitID x = h.add({});
    CommitID y = h.add({x});
    while (h.n < length) {
        x = h.add({x});
        y = h.add({y});
        if (h.n % 500 == 0) x = h.add({x, y});
    }
    // This merge is the fork point: a and b each grow 1,000 single-parent commits from it, so it
    // is the nearest commit both reach.
    x = h.add({x, y});
    out.a = out.b = x;
    for (int i = 0; i < 1000; ++i) {
        out.a = h.add({out.a});
        out.b = h.add({out.b});
    }
    out.commits = std::move(h.commits);
    return out;
}

void BM_CommonAncestor(benchmark::State& st) {
    const ForkedHistory& h = forkedHistory(st.range(0));
    const CommitDAG dag(h.commits, {}, {}, "main", {});
    benchmark::DoNotOptimize(dag.findCommonAncestor(h.a, h.b)); // the index is built once per graph
    for (auto _ : st)
        benchmark::DoNotOptimize(dag.findCommonAncestor(h.a, h.b));
}
BENCHMARK(BM_CommonAncestor)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_BreadthFirst(benchmark::State& st) {
    const ForkedHistory& h = forkedHistory(100000);
    for (auto _ : st) {
        // The views point into the static history's hash strings and the queue holds pointers into
        // its parent lists, so nothing is copied; both stay valid because that history never
        // changes after it is made.
        std::unordered_set<std::string_view> seen;
        std::deque<const CommitID*> queue{&h.a};
        while (!queue.empty()) {
            const CommitID* id = queue.front();
            queue.pop_front();
            // A commit reached along a second path is dropped here, so each ancestor is expanded
            // once; an id missing from the map is recorded but not expanded.
            if (!seen.insert(id->hash).second) continue;
            if (const auto it = h.commits.find(*id); it != h.commits.end())
                for (const CommitID& parent : it->second.parentIDs)
                    queue.push_back(&parent);
        }
        benchmark::DoNotOptimize(seen);
    }
}
BENCHMARK(BM_BreadthFirst)->Unit(benchmark::kMicrosecond);

// A 10,000-commit chain onto a stored root with a snapshot, imported one commit at a time.
const std::vector<Commit>& importChain() {
    // Hashed and built once; the first commit names the id root, which BM_Import gives its root
    // commit by overwriting the id Commit::make produced.
    static const std::vector<Commit> chain = [] {
        std::vector<Commit> out;
        CommitID parent{"root"};
        for (long i = 0; i < 10000; ++i) {
            out.push_back(Commit::make({parent}, "user", {editAt(i)}, "edit"));
            parent = out.back().id;
        }
        return out;
    }();
    return chain;
}

template <bool newestFirst> void BM_Import(benchmark::State& st) {
    const std::vector<Commit>& chain = importChain();
    Commit root = Commit::make({}, "user", firstEvents(), "start");
    root.id = CommitID{"root"};
    for (auto _ : st) {
        // A fresh graph each iteration holding only the root and a snapshot of it; newest first
        // hands importCommit each commit before its parent, oldest first after it.
        CommitDAG dag;
        dag.storeCommit(root);
        dag.createSnapshot(root.id);
        if constexpr (newestFirst)
            for (auto it = chain.rbegin(); it != chain.rend(); ++it)
                dag.importCommit(*it);
        else
            for (const Commit& c : chain)
                dag.importCommit(c);
        benchmark::DoNotOptimize(dag.snapshotCount());
    }
}
void BM_ImportNewestFirst(benchmark::State& st) {
    BM_Import<true>(st);
}
void BM_ImportOldestFirst(benchmark::State& st) {
    BM_Import<false>(st);
}
BENCHMARK(BM_ImportNewestFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportOldestFirst)->Unit(benchmark::kMillisecond);

void BM_MergeIn(benchmark::State& st) {
    const CommitMap& h = mergedHistory();
    for (auto _ : st) {
        CommitDAG dag;
        // The whole shared history goes into an empty graph each iteration, with the other three
        // arguments empty.
        dag.mergeIn(h, {}, {}, {});
        benchmark::DoNotOptimize(dag.commitCount());
    }
}
BENCHMARK(BM_MergeIn)->Unit(benchmark::kMillisecond);

void BM_SetInsert(benchmark::State& st) {
    const CommitMap& h = mergedHistory();
    for (auto _ : st) {
        // The baseline copies each id string into a fresh hash set, one insert per commit of the
        // same history.
        std::unordered_set<std::string> ids;
        for (const auto& [id, commit] : h)
            ids.insert(id.hash);
        benchmark::DoNotOptimize(ids.size());
    }
}
BENCHMARK(BM_SetInsert)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return qv::bench::runWithRatios(
        argc, argv,
        {{"edit_state_100k_vs_1k", "BM_EditThenState/100000", "BM_EditThenState/1000"},
         {"rebuild_vs_map_loop", "BM_Rebuild", "BM_MapLoop"},
         {"digest_vs_sha256", "BM_Digest", "BM_Sha256Only"},
         {"common_ancestor_100k_vs_1k", "BM_CommonAncestor/100000", "BM_CommonAncestor/1000"},
         {"common_ancestor_vs_bfs", "BM_CommonAncestor/100000", "BM_BreadthFirst"},
         {"import_newest_first_vs_oldest_first", "BM_ImportNewestFirst", "BM_ImportOldestFirst"},
         {"mergein_vs_set_insert", "BM_MergeIn", "BM_SetInsert"}});
}
