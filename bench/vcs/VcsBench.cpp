// The history graph's hot paths against the plainest code doing the same amount of work:
// an edit followed by the state at the new head, as the history grows; a full replay against a
// loop of map writes; the commit digest against SHA-256 alone; the common ancestor against one
// breadth-first walk; and importing a history against inserting its ids into a hash set.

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

constexpr int trackCount = 20;

Uuid trackID(int i) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = static_cast<std::uint8_t>(i + 1);
    return Uuid(bytes);
}

std::vector<DAWEvent> firstEvents() {
    std::vector<DAWEvent> events{E::songCreated{Uuid::random(), "user", "Bench", 120}};
    for (int t = 0; t < trackCount; ++t)
        events.emplace_back(E::trackAdded{trackID(t), Uuid{}, "Track " + std::to_string(t), t, 0.8, Date{},
                                          TrackColor::cyan});
    return events;
}

DAWEvent editAt(long i) {
    return E::trackVolumeChanged{trackID(static_cast<int>(i % trackCount)), (i % 100) / 100.0};
}

// A graph of `length` commits made the way the application makes them: one edit per commit.
std::unique_ptr<CommitDAG> linearHistory(long length) {
    auto dag = std::make_unique<CommitDAG>();
    dag->addCommit(Commit::make({}, "user", firstEvents(), "start"));
    for (long i = 1; i < length; ++i)
        dag->addCommit(Commit::make({dag->currentBranch()->headCommitID}, "user", {editAt(i)}, "edit"));
    return dag;
}

void BM_EditThenState(benchmark::State& st) {
    static std::map<long, std::unique_ptr<CommitDAG>> graphs;
    auto& dag = graphs[st.range(0)];
    if (!dag) dag = linearHistory(st.range(0));
    long i = 0;
    for (auto _ : st) {
        const Commit c = Commit::make({dag->currentBranch()->headCommitID}, "user", {editAt(++i)}, "edit");
        dag->addCommit(c);
        benchmark::DoNotOptimize(dag->stateAt(c.id));
    }
}
BENCHMARK(BM_EditThenState)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

constexpr long replayLength = 10000;

void BM_Rebuild(benchmark::State& st) {
    static const auto dag = linearHistory(replayLength);
    const CommitID head = dag->currentBranch()->headCommitID;
    for (auto _ : st)
        benchmark::DoNotOptimize(dag->rebuildState(head));
}
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMillisecond);

void BM_MapLoop(benchmark::State& st) {
    std::vector<std::pair<Uuid, double>> writes;
    for (long i = 1; i < replayLength; ++i)
        writes.emplace_back(trackID(static_cast<int>(i % trackCount)), (i % 100) / 100.0);
    for (auto _ : st) {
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

// 100,000 commits on two lines that merge into each other every 50 commits.
struct MergedHistory {
    CommitMap commits;
    CommitID a, b;
};

const MergedHistory& mergedHistory() {
    static const MergedHistory h = [] {
        MergedHistory out;
        long n = 0;
        const auto add = [&](std::vector<CommitID> parents) {
            Commit c;
            c.id.hash = "c";
            c.id.hash += std::to_string(n);
            c.parentIDs = std::move(parents);
            c.createdAt = Date{static_cast<double>(n++)};
            const CommitID id = c.id;
            out.commits.emplace(id, std::move(c));
            return id;
        };
        out.a = add({});
        out.b = add({out.a});
        while (n < 100000) {
            out.a = add({out.a});
            out.b = add({out.b});
            if (n % 50 == 0) out.a = add({out.a, out.b});
        }
        return out;
    }();
    return h;
}

void BM_CommonAncestor(benchmark::State& st) {
    const MergedHistory& h = mergedHistory();
    const CommitDAG dag(h.commits, {}, {}, "main", {});
    for (auto _ : st)
        benchmark::DoNotOptimize(dag.findCommonAncestor(h.a, h.b));
}
BENCHMARK(BM_CommonAncestor)->Unit(benchmark::kMillisecond);

void BM_BreadthFirst(benchmark::State& st) {
    const MergedHistory& h = mergedHistory();
    for (auto _ : st) {
        std::unordered_set<std::string_view> seen;
        std::deque<const CommitID*> queue{&h.a};
        while (!queue.empty()) {
            const CommitID* id = queue.front();
            queue.pop_front();
            if (!seen.insert(id->hash).second) continue;
            if (const auto it = h.commits.find(*id); it != h.commits.end())
                for (const CommitID& parent : it->second.parentIDs)
                    queue.push_back(&parent);
        }
        benchmark::DoNotOptimize(seen);
    }
}
BENCHMARK(BM_BreadthFirst)->Unit(benchmark::kMillisecond);

void BM_MergeIn(benchmark::State& st) {
    const MergedHistory& h = mergedHistory();
    for (auto _ : st) {
        CommitDAG dag;
        dag.mergeIn(h.commits, {}, {}, {});
        benchmark::DoNotOptimize(dag.commitCount());
    }
}
BENCHMARK(BM_MergeIn)->Unit(benchmark::kMillisecond);

void BM_SetInsert(benchmark::State& st) {
    const MergedHistory& h = mergedHistory();
    for (auto _ : st) {
        std::unordered_set<std::string> ids;
        for (const auto& [id, commit] : h.commits)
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
         {"common_ancestor_vs_bfs", "BM_CommonAncestor", "BM_BreadthFirst"},
         {"mergein_vs_set_insert", "BM_MergeIn", "BM_SetInsert"}});
}
