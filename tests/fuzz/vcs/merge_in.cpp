// A history described by the input bytes (ids from a small space, so commits repeat, name missing
// parents, themselves or each other in cycles) is merged into a graph with a local history. Then
// every walk must end, the state at every commit must equal the full replay, and the common
// ancestor must not depend on the order of its arguments.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vcs/CommitDAG.h"

namespace {

using namespace qv;
using E = DAWEvent;

// Hands out the input bytes in order; past the end next() gives 0 instead of failing, so building
// a history from any input is deterministic and always finishes, while more() is what stops the
// loops.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool more() const { return at < size; }
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

// Only the last byte varies, and it is n % 8, so there are just eight ids; for example small(3),
// small(11) and small(19) are the same id, which makes tracks, takes and clips collide on purpose.
Uuid small(std::uint8_t n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = static_cast<std::uint8_t>(n % 8);
    return Uuid(bytes);
}

// Always consumes two bytes, the kind and its argument; kind % 9 picks one of nine event shapes,
// and values 8, 17 and so on fall through to tempoChanged.
DAWEvent eventFrom(Input& in) {
    const std::uint8_t kind = in.next();
    const std::uint8_t arg = in.next();
    switch (kind % 9) {
    case 0:
        return E::songCreated{small(0), "u", "S", static_cast<double>(arg)};
    case 1:
        // Order arg % 4 and creation time arg % 3 keep these values in a small range, so different
        // tracks often share them.
        return E::trackAdded{small(arg), {}, "T", arg % 4, 0.8, Date{static_cast<double>(arg % 3)}, {}};
    case 2:
        // Volume arg / 255 stays within 0 to 1, from 0 for byte 0 to 1 for byte 255.
        return E::trackVolumeChanged{small(arg), arg / 255.0};
    case 3:
        return E::trackDeleted{small(arg), Date{1}};
    case 4:
        return E::takeAdded{small(arg + 8), small(arg), "K", 0};
    case 5:
        return E::takeDeleted{small(arg + 8)};
    case 6:
        return E::clipAdded{small(arg + 16), small(arg + 8), arg * 0.5, 1};
    // A restored state is built from a fresh ProjectState with a single songCreated applied, so
    // replaying it replaces whatever state came before.
    case 7: {
        ProjectState state;
        state.apply(E::songCreated{small(0), "u", "R", static_cast<double>(arg)});
        return E::stateRestored{state};
    }
    default:
        return E::tempoChanged{static_cast<double>(arg)};
    }
}

// Twenty-four names, "c0" to "c23", for up to 48 commits, so ids repeat and parent links often
// point at other generated commits.
std::string idOf(std::uint8_t n) {
    return "c" + std::to_string(n % 24);
}

} // namespace

// Returns 0 whether or not the redirection worked, so a failed freopen only leaves the output
// visible.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Merge commits write diagnostic lines; they are not what is being fuzzed.
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    CommitDAG dag;
    // A local root with no parents, so the graph already has a history of its own before the
    // remote one is merged in.
    dag.addCommit(Commit::make({}, "me", {E::songCreated{small(0), "me", "Local", 100}}, "local"));

    CommitMap commits;
    BranchMap branches;
    // Each commit reads one id byte, a parent count 0 to 3, that many parent bytes, an event count
    // 0 to 2 with two bytes per event, a date byte and a key byte.
    for (int i = 0; i < 48 && in.more(); ++i) {
        Commit c;
        c.id = CommitID{idOf(in.next())};
        const std::uint8_t parents = in.next() % 4;
        for (std::uint8_t p = 0; p < parents; ++p)
            c.parentIDs.push_back(CommitID{idOf(in.next())});
        const std::uint8_t events = in.next() % 3;
        for (std::uint8_t e = 0; e < events; ++e)
            c.events.push_back(eventFrom(in));
        c.createdAt = Date{static_cast<double>(in.next())};
        // When the key byte is a multiple of 16, one more byte is read and the commit is filed
        // under a key that differs from its own id.
        const CommitID key = (in.next() % 16 == 0) ? CommitID{idOf(in.next())} : c.id;
        // A later commit with the same key replaces the earlier one.
        commits.insert_or_assign(key, std::move(c));
    }
    // Up to three branches named "main", "b1" and "b2", each with a head chosen by one byte that
    // may name no commit at all.
    for (int b = 0; b < 3 && in.more(); ++b) {
        const std::string name = b == 0 ? "main" : "b" + std::to_string(b);
        branches.insert_or_assign(name, Branch{name, CommitID{idOf(in.next())}, "peer"});
    }
    dag.mergeIn(commits, branches, {}, {});
    for (const auto& [name, branch] : branches)
        dag.createSnapshot(branch.headCommitID);

    // Every commit in the graph is checked, the local root included, not only the branch heads.
    for (const auto& [id, commit] : dag.commits()) {
        if (!(dag.stateAt(id) == dag.rebuildState(id))) {
            std::fprintf(stderr, "state at %s differs from the full replay\n", id.hash.c_str());
            std::abort();
        }
    }
    // Each pair is checked in both orders, and each head is also paired with itself.
    const auto heads = dag.headIDs();
    for (const CommitID& a : heads)
        for (const CommitID& b : heads)
            if (dag.findCommonAncestor(a, b) != dag.findCommonAncestor(b, a)) {
                std::fprintf(stderr, "common ancestor of %s and %s depends on the order\n", a.hash.c_str(),
                             b.hash.c_str());
                std::abort();
            }
    // Each remote branch is merged into the current branch; when the merge stops at conflicts,
    // every conflict takes the remote side and the merge is completed, so the current head always
    // moves before it is checked.
    for (const auto& [name, branch] : branches) {
        const MergeResult result = dag.merge(name, "me");
        if (const auto* set = result.get<MergeResult::conflicts>()) {
            MergeConflictSet decided = set->conflictSet;
            decided.acceptAllRemote();
            dag.completeMerge(decided, "me");
        }
        const CommitID head = dag.currentBranch()->headCommitID;
        if (!(dag.stateAt(head) == dag.rebuildState(head))) {
            std::fprintf(stderr, "state after merging %s differs from the full replay\n", name.c_str());
            std::abort();
        }
    }
    return 0;
}
