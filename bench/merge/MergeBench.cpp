// Building a merge preview of two branches 1,000 commits past their fork, against rebuilding the
// same three states (both heads and the ancestor) by replaying every event from the start.

#include <array>
#include <string>

#include "BenchRatio.h"
#include "project/merge/Merge.h"
#include "vcs/CommitDAG.h"

namespace {

using namespace qv;
using E = DAWEvent;

constexpr int tracks = 20;
constexpr int commitsPerBranch = 1000;

// Builds a Uuid whose last four bytes hold n, most significant first, with the rest zero, so each
// n below 2^32 gives its own id; for example, n = 1020 (0x3FC) sets bytes[14] = 0x03 and bytes[15]
// = 0xFC.
Uuid idOf(unsigned n) {
    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 4; ++i)
        bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return Uuid(bytes);
}

// Parents the new commit on the current branch's head when there is a current branch, so the first
// commit into an empty graph is a root with no parents.
void commit(CommitDAG& dag, std::vector<DAWEvent> events) {
    std::vector<CommitID> parents;
    if (const auto head = dag.currentBranch()) parents.push_back(head->headCommitID);
    dag.addCommit(Commit::make(std::move(parents), "user", std::move(events), "edit"));
}

// One branch's working session: level changes, moves and new clips with their fragments.
void session(CommitDAG& dag, unsigned seed) {
    for (int i = 0; i < commitsPerBranch; ++i) {
        // Tracks cycle 1 to 20 and each track's take is 1000 above it, matching the ids that
        // Song's first commit adds.
        const unsigned track = static_cast<unsigned>(i % tracks) + 1;
        const unsigned take = 1000 + track;
        // The seed keeps the two branches' clip and fragment ids apart: main's session passes
        // 100000 and feature's passes 200000, and 1,000 commits at a stride of 4 stay below 104000
        // and 204000.
        const unsigned n = seed + static_cast<unsigned>(i) * 4;
        // Four kinds of edit in turn, so each branch gets 250 of each; volume runs 0.1 to 0.9 by i
        // % 9 and pan runs -0.4 to 0.4 by i % 5.
        switch (i % 4) {
        case 0:
            commit(dag, {E::trackVolumeChanged{idOf(track), 0.1 + (i % 9) * 0.1}});
            break;
        case 1:
            commit(dag, {E::trackPanChanged{idOf(track), (i % 5) * 0.2 - 0.4}});
            break;
        case 2:
            commit(dag, {E::clipAdded{idOf(n), idOf(take), i * 0.5, 2.0},
                         E::fragmentAdded{idOf(n + 1), idOf(n), "f.wav", 0, 2.0}});
            break;
        default:
            commit(dag, {E::clipMoved{idOf(n - 2), i * 0.5 + 1}});
            break;
        }
    }
}

// The fork point is the single root commit holding the song, 20 tracks and their takes. A session
// on the current branch becomes target, and a session after checking out "feature" becomes source.
struct Song {
    CommitDAG dag;
    CommitID source, target, ancestor;

    Song() {
        std::vector<DAWEvent> start{E::songCreated{idOf(999999), "user", "Song", 120}};
        for (unsigned t = 1; t <= tracks; ++t) {
            start.push_back(
                E::trackAdded{idOf(t), idOf(999999), "Track", t, 0.8, Date{double(t)}, TrackColor::cyan});
            start.push_back(E::takeAdded{idOf(1000 + t), idOf(t), "Take 1", 0});
        }
        commit(dag, std::move(start));
        // Read before any session runs, so this is the commit both branches grow from.
        ancestor = dag.currentBranch()->headCommitID;
        dag.createBranch("feature", "user");
        session(dag, 100000);
        target = dag.currentBranch()->headCommitID;
        dag.checkout("feature");
        session(dag, 200000);
        source = dag.currentBranch()->headCommitID;
        // Ends on main so that the current branch is the one whose head is target when the preview
        // merges "feature".
        dag.checkout("main");
    }
};

// Built once on the first call, which each benchmark makes before its timed loop, so building
// 2,001 commits is never timed.
const Song& song() {
    static const Song s;
    return s;
}

void BM_MergePreview(benchmark::State& state) {
    const Song& s = song();
    for (auto _ : state) {
        auto preview = makeMergePreview(s.dag, "feature");
        benchmark::DoNotOptimize(preview);
    }
}
BENCHMARK(BM_MergePreview)->Unit(benchmark::kMillisecond);

void BM_ThreeFullRebuilds(benchmark::State& state) {
    const Song& s = song();
    for (auto _ : state) {
        // Replays every event from the start for each of the three states; the ratio in main sets
        // the preview's time against this.
        for (const CommitID* id : {&s.source, &s.target, &s.ancestor}) {
            auto rebuilt = s.dag.rebuildState(*id);
            benchmark::DoNotOptimize(rebuilt);
        }
    }
}
BENCHMARK(BM_ThreeFullRebuilds)->Unit(benchmark::kMillisecond);

// The part of the preview that walks the whole history rather than the way back to a snapshot.
void BM_CommonAncestorOnly(benchmark::State& state) {
    const Song& s = song();
    for (auto _ : state) {
        auto ancestor = s.dag.findCommonAncestor(s.source, s.target);
        benchmark::DoNotOptimize(ancestor);
    }
}
BENCHMARK(BM_CommonAncestorOnly)->Unit(benchmark::kMillisecond);

// What the merge screen adds once the preview exists: every list, the conflicts and the events.
void BM_SelectAllConflictsAndPlan(benchmark::State& state) {
    const Song& s = song();
    // Made once outside the timed loop, so only selection, conflict search and planning are timed.
    const MergePreview preview = *makeMergePreview(s.dag, "feature");
    for (auto _ : state) {
        MergeSelection selection;
        selection.selectAll(preview);
        auto conflicts = preview.conflicts(selection);
        auto plan =
            planSelectiveMerge(s.dag, preview.targetState, idOf(999999), preview, selection, conflicts);
        benchmark::DoNotOptimize(plan);
    }
}
BENCHMARK(BM_SelectAllConflictsAndPlan)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return qv::bench::runWithRatios(
        argc, argv, {{"merge_preview_vs_3_rebuilds", "BM_MergePreview", "BM_ThreeFullRebuilds"}});
}
