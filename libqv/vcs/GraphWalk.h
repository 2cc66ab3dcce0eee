#pragma once

// Walks over a commit dictionary, shared by the graph's operations. All are iterative and keep a
// visited set, so missing parents, cycles and very long chains are harmless.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vcs/CommitDAG.h"

namespace qv::walk {

// Each parent once, in stored order.
template <class F> void forEachDistinctParent(const Commit& commit, F&& f) {
    const auto& parents = commit.parentIDs;
    if (parents.size() <= 8) {
        for (std::size_t i = 0; i < parents.size(); ++i) {
            bool repeated = false;
            for (std::size_t j = 0; j < i && !repeated; ++j)
                repeated = parents[j] == parents[i];
            if (!repeated) f(parents[i]);
        }
        return;
    }
    std::unordered_set<std::string_view> seen;
    for (const CommitID& parent : parents)
        if (seen.insert(parent.hash).second) f(parent);
}

// Breadth-first from `start` towards the parents (parents in stored order), each id once, the
// start included even when it is not stored. `visit` returns false to stop.
template <class F> void breadthFirst(const CommitMap& commits, const CommitID& start, F&& visit) {
    std::deque<const CommitID*> queue{&start};
    std::unordered_set<std::string_view> visited;
    while (!queue.empty()) {
        const CommitID* id = queue.front();
        queue.pop_front();
        if (!visited.insert(id->hash).second) continue;
        if (!visit(*id)) return;
        if (const auto it = commits.find(*id); it != commits.end())
            for (const CommitID& parent : it->second.parentIDs)
                queue.push_back(&parent);
    }
}

// The stored ancestry of `id`, every commit after its parents: a depth-first post-order visiting
// parents in stored order. A commit that is not stored is skipped and not listed, and so is every
// commit in `done` (as if an earlier walk had listed it).
inline std::vector<const Commit*> postOrder(const CommitMap& commits, const CommitID& id,
                                            const std::unordered_set<std::string_view>* done = nullptr) {
    std::vector<const Commit*> out;
    const auto start = commits.find(id);
    if (start == commits.end() || (done && done->contains(id.hash))) return out;
    std::unordered_set<std::string_view> visited{start->first.hash};
    std::vector<std::pair<const Commit*, std::size_t>> stack{{&start->second, 0}};
    while (!stack.empty()) {
        auto& [commit, next] = stack.back();
        if (next < commit->parentIDs.size()) {
            const CommitID& parent = commit->parentIDs[next++];
            // Marking a missing parent changes nothing: it would never be listed.
            if ((done && done->contains(parent.hash)) || !visited.insert(parent.hash).second) continue;
            const auto it = commits.find(parent);
            if (it != commits.end()) stack.emplace_back(&it->second, 0);
        } else {
            out.push_back(commit);
            stack.pop_back();
        }
    }
    return out;
}

} // namespace qv::walk

namespace qv {

// The graph as dense indexes: every id that is stored or named as a parent gets one, in the order
// first seen, and the walks run over plain arrays instead of hashing 64-character ids.
struct CommitDAG::Derived {
    using Index = std::uint32_t;
    static constexpr Index none = std::numeric_limits<Index>::max();

    // Ids to indexes: open addressing over `names`, each slot keeping the id's hash, so that a
    // lookup in a large graph touches one slot rather than a chain of nodes.
    struct Slot {
        std::size_t hash = 0;
        Index index = none;
    };
    std::vector<Slot> slots; // a power of two long, at most half full
    std::vector<std::string> names;
    std::vector<std::size_t> hashes;
    std::vector<const Commit*> stored; // null for an id only named as a parent
    // Each index's distinct parents in stored order: a range of `parentPool`. A replaced commit's
    // old range is left behind; replacing is rare.
    std::vector<std::pair<Index, Index>> parentRange;
    std::vector<Index> parentPool;
    std::vector<Index> namedBy; // stored commits naming it as a parent
    // Children without a pass over the graph: each link of `parentPool` also chains the children of
    // its parent, from `firstChild` through `nextChild`, and `linkOwner` is the child. Appending a
    // commit links it in place.
    std::vector<Index> firstChild; // by index
    std::vector<Index> nextChild;  // by link
    std::vector<Index> linkOwner;  // by link
    std::size_t storedCount = 0;
    // Every stored commit without a stored parent is listed here, possibly with commits that have
    // since gained one; roots() drops those, so storing keeps no list in order.
    std::vector<Index> rootCandidates;
    // The same for the tips: every stored commit no stored commit names, possibly with commits
    // named since; tips() drops those.
    std::vector<Index> tipCandidates;
    // The first-parent lines (each stored commit to its first parent, when that is stored) as a
    // forest: the depth on the line and a jump pointer (skew-binary: the jumps from any commit
    // reach any depth below it in O(log n) steps), so a view can ask whether a commit lies on a
    // branch's line without walking it. Kept exact by appends; anything else marks them stale.
    std::vector<Index> lineDepth;
    std::vector<Index> lineJump;
    bool linesValid = true;
    bool lineCycle = false; // a first-parent cycle: lines have no depth then
    // 1 + the largest generation of the parents; 1 for a commit without stored parents. Adding a
    // commit nobody names keeps them exact; anything that changes an existing ancestry marks them
    // stale and the next walk that needs them recomputes them all, so importing in any order costs
    // the same.
    std::vector<Index> generation;
    bool generationsValid = true;
    // Kept with the generations, by the same rules: the latest stored commit (createdAt, then hash)
    // among a commit and its stored ancestors; none for an id only named.
    std::vector<Index> latest;
    // Found while computing generations. A cycle makes the full replay skip commits in ways no
    // shortcut can follow, and has no generations: every walk then takes the plain way.
    bool hasCycle = false;
    // Commits whose ancestry changed while snapshots were stored: their descendants' snapshots go
    // before anyone looks at the snapshots again.
    std::vector<Index> changedAncestry;
    // The last state computed, which always equals the full replay at that commit.
    std::optional<CommitID> cachedID;
    ProjectState cachedState;
    // Scratch for walks: `mark[i] == epoch` means visited in the current walk.
    std::vector<Index> mark;
    Index epoch = 0;
    // Scratch for the common-ancestor walk: the sides that reached each commit, zero when none.
    std::vector<std::uint8_t> paint;

    std::size_t size() const { return stored.size(); }
    std::span<const Index> parentsOf(Index i) const {
        return {parentPool.data() + parentRange[i].first, parentRange[i].second};
    }
    // The position of the slot holding `id`, or of the empty slot where it would go.
    std::size_t slotFor(std::string_view id, std::size_t hash) const {
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots[i];
            if (slot.index == none || (slot.hash == hash && names[slot.index] == id)) return i;
        }
    }
    void growSlots(std::size_t wanted) {
        std::size_t size = 16;
        while (size < 2 * wanted)
            size *= 2;
        if (size <= slots.size()) return;
        slots.assign(size, Slot{});
        for (Index i = 0; i < names.size(); ++i)
            slots[slotFor(names[i], hashes[i])] = Slot{hashes[i], i};
    }
    Index find(std::string_view id) const {
        if (slots.empty()) return none;
        return slots[slotFor(id, std::hash<std::string_view>{}(id))].index;
    }
    Index intern(const std::string& id) {
        growSlots(names.size() + 1);
        const std::size_t hash = std::hash<std::string_view>{}(id);
        Slot& slot = slots[slotFor(id, hash)];
        if (slot.index != none) return slot.index;
        const auto i = static_cast<Index>(names.size());
        slot = Slot{hash, i};
        names.push_back(id);
        hashes.push_back(hash);
        stored.push_back(nullptr);
        parentRange.emplace_back(0, 0);
        namedBy.push_back(0);
        firstChild.push_back(none);
        lineDepth.push_back(0);
        lineJump.push_back(i);
        generation.push_back(1);
        latest.push_back(none);
        mark.push_back(0);
        return i;
    }
    // Records a stored commit's parents, replacing what an earlier version of it named.
    void setParents(Index i, const Commit& commit) {
        for (Index link = parentRange[i].first; link < parentRange[i].first + parentRange[i].second; ++link) {
            const Index p = parentPool[link];
            if (--namedBy[p] == 0) tipCandidates.push_back(p);
            Index* at = &firstChild[p];
            while (*at != link)
                at = &nextChild[*at];
            *at = nextChild[link];
        }
        const auto begin = static_cast<Index>(parentPool.size());
        newWalk();
        for (const CommitID& parent : commit.parentIDs) {
            const Index p = intern(parent.hash);
            if (!visit(p)) continue;
            const auto link = static_cast<Index>(parentPool.size());
            parentPool.push_back(p);
            nextChild.push_back(firstChild[p]);
            linkOwner.push_back(i);
            firstChild[p] = link;
            ++namedBy[p];
        }
        parentRange[i] = {begin, static_cast<Index>(parentPool.size()) - begin};
    }
    void setStored(Index i, const Commit* commit) {
        if (!stored[i]) ++storedCount;
        stored[i] = commit;
    }
    bool hasStoredParent(Index i) const {
        for (const Index p : parentsOf(i))
            if (stored[p]) return true;
        return false;
    }
    Index firstParent(Index i) const {
        if (!stored[i] || parentRange[i].second == 0) return none;
        const Index p = parentPool[parentRange[i].first];
        return stored[p] ? p : none;
    }
    // Depth and jump of a commit whose first parent has them (or has none).
    void placeOnLine(Index i) {
        const Index p = firstParent(i);
        if (p == none) {
            lineDepth[i] = 0;
            lineJump[i] = i;
            return;
        }
        const Index j = lineJump[p];
        lineDepth[i] = lineDepth[p] + 1;
        lineJump[i] = lineDepth[p] - lineDepth[j] == lineDepth[j] - lineDepth[lineJump[j]] ? lineJump[j] : p;
    }
    void ensureLines();
    std::span<const Index> roots();
    std::span<const Index> tips();
    // Whether stored commit `a` sorts after stored commit `b` by createdAt, then hash; none sorts first.
    bool laterThan(Index a, Index b) const {
        if (a == none || b == none) return b == none && a != none;
        const double da = stored[a]->createdAt.secondsSince2001, db = stored[b]->createdAt.secondsSince2001;
        return da != db ? da > db : names[a] > names[b];
    }
    // Starts a walk; returns the marker value of this walk.
    Index newWalk() {
        if (++epoch == 0) {
            std::fill(mark.begin(), mark.end(), 0);
            epoch = 1;
        }
        return epoch;
    }
    bool visit(Index i) {
        if (mark[i] == epoch) return false;
        mark[i] = epoch;
        return true;
    }
    void ensureGenerations();
    void clear();
    void reserve(std::size_t n) {
        growSlots(n);
        names.reserve(n);
        hashes.reserve(n);
        stored.reserve(n);
        parentRange.reserve(n);
        parentPool.reserve(std::max(parentPool.size(), n + n / 4));
        namedBy.reserve(n);
        firstChild.reserve(n);
        nextChild.reserve(std::max(nextChild.size(), n + n / 4));
        linkOwner.reserve(std::max(linkOwner.size(), n + n / 4));
        lineDepth.reserve(n);
        lineJump.reserve(n);
        generation.reserve(n);
        latest.reserve(n);
        mark.reserve(n);
    }

    // The stored ancestry of `start`, every commit after its parents: a depth-first post-order
    // visiting parents in stored order; ids that are only named are passed over.
    template <class F> void forEachInReplayOrder(Index start, F&& f) {
        if (start == none || !stored[start]) return;
        newWalk();
        visit(start);
        // Kept between walks: a long chain is as deep as it is long.
        std::vector<std::pair<Index, Index>>& stack = replayStack;
        stack.clear();
        stack.emplace_back(start, 0);
        while (!stack.empty()) {
            auto& [i, next] = stack.back();
            const std::span<const Index> list = parentsOf(i);
            if (next < list.size()) {
                const Index p = list[next++];
                if (stored[p] && visit(p)) stack.emplace_back(p, 0);
            } else {
                const Commit& commit = *stored[i];
                stack.pop_back();
                f(commit);
            }
        }
    }
    std::vector<std::pair<Index, Index>> replayStack;
};

} // namespace qv
