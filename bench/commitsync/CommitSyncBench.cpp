// Commit sync hot paths against plain baselines run in the same process.

#include <cstdio>
#include <string>

#include "BenchRatio.h"
#include "sync/BranchStates.h"
#include "vcs/CommitDAG.h"

#include <deque>
#include <unordered_set>

namespace {

using namespace qv;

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
        const auto add = [&](std::vector<CommitID> parents) {
            const CommitID id = idOf(next++);
            commits.emplace(id, Commit{id, std::move(parents), "u", {}, "m", Date{}});
            return id;
        };
        line.push_back(add({}));
        while (next < total - 200) {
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
        remote.push_back(RemoteBranch{"server-only", "origin", mainHead, 1, {}});
    }
};

// The baseline: one breadth-first walk over the whole history, as the history graph's own walks do
// it (queue, visited set, dictionary look-ups). Its header cannot be included beside Qt's keywords.
std::size_t breadthFirst(const CommitMap& commits, const CommitID& start) {
    std::deque<const CommitID*> queue{&start};
    std::unordered_set<std::string_view> visited;
    while (!queue.empty()) {
        const CommitID* id = queue.front();
        queue.pop_front();
        if (!visited.insert(id->hash).second) continue;
        if (const auto it = commits.find(*id); it != commits.end())
            for (const CommitID& parent : it->second.parentIDs)
                queue.push_back(&parent);
    }
    return visited.size();
}

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_BranchStates(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(computeBranchStates(f.commits, f.local, f.remote));
}
BENCHMARK(BM_BranchStates)->Unit(benchmark::kMillisecond);

void BM_OneBreadthFirstWalk(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(breadthFirst(f.commits, f.mainHead));
    }
}
BENCHMARK(BM_OneBreadthFirstWalk)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return qv::bench::runWithRatios(argc, argv, {{"branch_states_vs_bfs", "BM_BranchStates", "BM_OneBreadthFirstWalk"}});
}
