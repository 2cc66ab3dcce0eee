/*
 * Turns the stored commit map into a compact graph of dense indexes, with parent lists in shared
 * arrays and a generation number per commit, and answers how two heads differ by walking it.
 * aheadBehind uses the generation-ordered walk, which stops where the two histories meet, unless
 * building found a cycle, when it falls back to full breadth-first walks. computeBranchStates
 * compares each server branch with the local branch of its name and builds the index at most once,
 * only when some pair of heads differs. The async form runs the same work on a Qt worker thread
 * with copies moved into the task.
 */
#include "sync/BranchStates.h"

#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <deque>
#include <limits>
#include <queue>
#include <string_view>
#include <unordered_map>

namespace qv {

using Index = std::uint32_t;

struct HistoryIndex::Data {
    // Keys view the hash strings inside the CommitMap given to build, so the index must not
    // outlive that map or see it changed.
    std::unordered_map<std::string_view, Index> ids;
    // 1 for commits in the map, 0 for ids that appear only as parents.
    std::vector<std::uint8_t> stored;
    std::vector<Index> parentStart; // parents of i: parentPool[parentStart[i] .. parentStart[i + 1])
    std::vector<Index> parentPool;
    std::vector<Index> generation;
    bool hasCycle = false;

    // Unknown ids give the largest Index, which callers reject by comparing it with size().
    Index find(std::string_view id) const {
        const auto it = ids.find(id);
        return it == ids.end() ? std::numeric_limits<Index>::max() : it->second;
    }
    std::size_t size() const { return stored.size(); }

    // Stored commits take indexes 0 to n-1 in the map's iteration order before any parent is
    // looked at, so every later emplace of a stored id finds it and keeps that index.
    void build(const CommitMap& commits) {
        ids.reserve(commits.size() + commits.size() / 8 + 16);
        std::vector<const Commit*> order;
        order.reserve(commits.size());
        for (const auto& [id, commit] : commits) {
            ids.emplace(id.hash, static_cast<Index>(order.size()));
            order.push_back(&commit);
        }
        stored.assign(order.size(), 1);
        // Parents that are only named get indexes after the stored commits; they have no parents.
        std::vector<std::vector<Index>> named;
        parentStart.reserve(order.size() + 1);
        parentPool.reserve(order.size() + order.size() / 4);
        for (const Commit* commit : order) {
            parentStart.push_back(static_cast<Index>(parentPool.size()));
            for (const CommitID& parent : commit->parentIDs) {
                auto [it, added] = ids.emplace(parent.hash, static_cast<Index>(stored.size()));
                if (added) stored.push_back(0);
                // A parent named twice by one commit is kept once; the search covers only this
                // commit's slice of the pool.
                if (std::find(parentPool.begin() + parentStart.back(), parentPool.end(), it->second) ==
                    parentPool.end())
                    parentPool.push_back(it->second);
            }
        }
        // Pads the start table to size() + 1 entries, giving each named-only id an empty range:
        // with 3 stored commits and 1 named-only parent, entries 3 and 4 both equal the pool's
        // size, as parents(3) needs.
        while (parentStart.size() <= stored.size())
            parentStart.push_back(static_cast<Index>(parentPool.size()));
        computeGenerations();
    }

    std::pair<const Index*, const Index*> parents(Index i) const {
        return {parentPool.data() + parentStart[i], parentPool.data() + parentStart[i + 1]};
    }

    // 1 + the largest generation of the parents, by an iterative post-order; a cycle leaves them unusable.
    void computeGenerations() {
        generation.assign(size(), 0);
        std::vector<std::uint8_t> state(size(), 0); // 0 new, 1 on the stack, 2 done
        // Each frame holds a commit and the pool position of its next parent to visit, so a commit
        // is finished only after all its parents are.
        std::vector<std::pair<Index, Index>> stack;
        for (Index root = 0; root < size(); ++root) {
            if (state[root]) continue;
            state[root] = 1;
            stack.emplace_back(root, parentStart[root]);
            while (!stack.empty()) {
                auto& [i, next] = stack.back();
                if (next < parentStart[i + 1]) {
                    const Index p = parentPool[next++];
                    // A parent still on the stack closes a cycle; its generation is still 0 when
                    // the child reads it, so the numbers are unreliable and aheadBehind switches
                    // to bySets.
                    if (state[p] == 1) {
                        hasCycle = true;
                    } else if (state[p] == 0) {
                        state[p] = 1;
                        stack.emplace_back(p, parentStart[p]);
                    }
                    continue;
                }
                Index g = 0;
                for (auto [it, end] = parents(i); it != end; ++it)
                    g = std::max(g, generation[*it]);
                // A commit with no parents gets 1; a merge of parents at 2 and 1 gets 3.
                generation[i] = g + 1;
                state[i] = 2;
                stack.pop_back();
            }
        }
    }

    // Ancestor sets by plain breadth-first walks; exact on any graph, cycles included.
    AheadBehind bySets(Index a, Index b) const {
        std::vector<std::uint8_t> side(size(), 0);
        for (const auto& [start, bit] : {std::pair{a, std::uint8_t(1)}, std::pair{b, std::uint8_t(2)}}) {
            std::deque<Index> queue{start};
            side[start] |= bit;
            while (!queue.empty()) {
                const Index i = queue.front();
                queue.pop_front();
                for (auto [it, end] = parents(i); it != end; ++it)
                    if (!(side[*it] & bit)) {
                        side[*it] |= bit;
                        queue.push_back(*it);
                    }
            }
        }
        AheadBehind result;
        for (const std::uint8_t s : side) {
            result.ahead += s == 1;
            result.behind += s == 2;
            result.hasCommonAncestor |= s == 3;
        }
        return result;
    }

    // Both sides paint their ancestors, highest generation first, so every commit's colours are final
    // when it is taken; the walk stops once only commits of both sides are left to take.
    AheadBehind byGenerations(Index a, Index b) const {
        std::unordered_map<Index, std::uint8_t> paint;
        // The priority queue keeps the greatest element by this order on top, so the highest
        // generation is taken first; without a cycle a child's generation exceeds its parents', so
        // all children of a commit are taken before it.
        auto higher = [this](Index x, Index y) { return generation[x] < generation[y]; };
        std::priority_queue<Index, std::vector<Index>, decltype(higher)> queue(higher);
        std::int64_t oneSided = 0; // queued commits not yet painted by both sides
        const auto reach = [&](Index i, std::uint8_t colour) {
            auto [it, added] = paint.try_emplace(i, colour);
            if (added) {
                queue.push(i);
                oneSided += colour != 3;
                return;
            }
            const std::uint8_t before = it->second;
            it->second |= colour;
            // A queued commit that becomes painted by both sides leaves the one-sided count.
            if (before != 3 && it->second == 3) --oneSided;
        };
        reach(a, 1);
        reach(b, 2);
        AheadBehind result;
        // Trace with a a child of b: a(1) and b(2) are queued, count 2; a is taken, ahead 1, count
        // 1, and painting b with 1 makes it 3, count 0, so the walk stops with b still queued.
        while (!queue.empty() && oneSided > 0) {
            const Index i = queue.top();
            queue.pop();
            const std::uint8_t colour = paint[i];
            if (colour != 3) --oneSided;
            result.ahead += colour == 1;
            result.behind += colour == 2;
            result.hasCommonAncestor |= colour == 3;
            for (auto [it, end] = parents(i); it != end; ++it)
                reach(*it, colour);
        }
        // Commits painted by both sides only pass that colour on, so what is left adds nothing to
        // ahead or behind.
        if (!queue.empty()) result.hasCommonAncestor = true; // all that is left belongs to both
        return result;
    }
};

// Data is owned through a raw pointer and freed in the destructor; copying is deleted so it is
// never freed twice.
HistoryIndex::HistoryIndex(const CommitMap& commits)
    : d_(new Data) {
    d_->build(commits);
}

HistoryIndex::~HistoryIndex() {
    delete d_;
}

// Ids named only as parents are found but report false.
bool HistoryIndex::isStored(const CommitID& id) const {
    const Index i = d_->find(id.hash);
    return i < d_->size() && d_->stored[i];
}

AheadBehind HistoryIndex::aheadBehind(const CommitID& a, const CommitID& b) const {
    const Index ia = d_->find(a.hash);
    const Index ib = d_->find(b.hash);
    // An unknown head gives all zeros and no common ancestor.
    if (ia >= d_->size() || ib >= d_->size()) return {};
    // Both ids name the same commit: nothing on either side, and the commit itself is shared.
    if (ia == ib) return {0, 0, true};
    return d_->hasCycle ? d_->bySets(ia, ib) : d_->byGenerations(ia, ib);
}

BranchStates computeBranchStates(const CommitMap& commits, const BranchMap& localBranches,
                                 const std::vector<RemoteBranch>& remoteBranches) {
    BranchStates states;
    std::optional<HistoryIndex> index;
    for (const RemoteBranch& remote : remoteBranches) {
        const auto local = localBranches.find(remote.name);
        // Entries are keyed by remote name, so a later remote of the same name overwrites the
        // earlier one's state.
        BranchSyncState& state = states[remote.name];
        if (local == localBranches.end()) {
            state = {BranchSyncState::remoteOnly{}};
            continue;
        }
        const CommitID& L = local->second.headCommitID;
        const CommitID& R = remote.headCommitID;
        if (L == R) {
            state = {BranchSyncState::synced{}};
            continue;
        }
        // Built on the first branch pair whose heads differ and reused for the rest.
        if (!index) index.emplace(commits);
        // A head known only as some commit's parent is not stored, so it also gives unknown.
        if (!index->isStored(L) || !index->isStored(R)) {
            state = {BranchSyncState::unknown{}};
            continue;
        }
        const AheadBehind counts = index->aheadBehind(L, R);
        if (counts.ahead > 0 && counts.behind == 0) {
            state = {BranchSyncState::ahead{counts.ahead}};
        } else if (counts.behind > 0 && counts.ahead == 0) {
            state = {BranchSyncState::behind{counts.behind}};
        } else if (counts.ahead > 0 && counts.behind > 0 && counts.hasCommonAncestor) {
            state = {BranchSyncState::diverged{counts.ahead, counts.behind}};
        } else {
            state = {BranchSyncState::unknown{}};
        }
    }
    return states;
}

bool branchStatesNeedHistory(const BranchMap& localBranches, const std::vector<RemoteBranch>& remoteBranches) {
    // True exactly when computeBranchStates would build the index: some remote has a local branch
    // of its name at another head.
    return std::any_of(remoteBranches.begin(), remoteBranches.end(), [&](const RemoteBranch& remote) {
        const auto local = localBranches.find(remote.name);
        return local != localBranches.end() && local->second.headCommitID != remote.headCommitID;
    });
}

QFuture<BranchStates> computeBranchStatesAsync(CommitMap commits, BranchMap localBranches,
                                               std::vector<RemoteBranch> remoteBranches) {
    // The inputs are taken by value and moved into the task, so the worker reads its own copies
    // while the caller's maps may change.
    return QtConcurrent::run([commits = std::move(commits), localBranches = std::move(localBranches),
                              remoteBranches = std::move(remoteBranches)] {
        return computeBranchStates(commits, localBranches, remoteBranches);
    });
}

} // namespace qv
