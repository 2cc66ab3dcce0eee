#pragma once

// Walks over a commit dictionary, shared by the graph's operations. All are iterative and keep a
// visited set, so missing parents, cycles and very long chains are harmless.

#include <deque>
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

// Whether the parent links among `nodes` (stored commits) form a cycle.
inline bool hasCycleWithin(const CommitMap& commits, const std::vector<const Commit*>& nodes) {
    std::unordered_map<const Commit*, std::size_t> childCount;
    childCount.reserve(nodes.size());
    for (const Commit* node : nodes)
        childCount.emplace(node, 0);
    const auto parentsIn = [&](const Commit* node, auto&& f) {
        forEachDistinctParent(*node, [&](const CommitID& parent) {
            const auto it = commits.find(parent);
            if (it == commits.end()) return;
            if (const auto in = childCount.find(&it->second); in != childCount.end()) f(in);
        });
    };
    for (const auto& [node, count] : childCount)
        parentsIn(node, [](auto in) { ++in->second; });
    std::vector<const Commit*> ready;
    for (const auto& [node, count] : childCount)
        if (count == 0) ready.push_back(node);
    std::size_t removed = 0;
    while (!ready.empty()) {
        const Commit* node = ready.back();
        ready.pop_back();
        ++removed;
        parentsIn(node, [&](auto in) {
            if (--in->second == 0) ready.push_back(in->first);
        });
    }
    return removed != childCount.size();
}

} // namespace qv::walk

namespace qv {

struct CommitDAG::Derived {
    // Stored commits naming each id as a parent (the id itself need not be stored). Storing a commit
    // that some stored commit already names changes that commit's ancestry.
    std::unordered_map<CommitID, std::vector<const Commit*>, CommitIDHash> children;
    // A cycle makes the full replay skip commits in ways no shortcut can follow; once seen, every
    // state is replayed in full.
    bool hasCycle = false;
    // The last state computed, which always equals the full replay at that commit.
    std::optional<CommitID> cachedID;
    ProjectState cachedState;

    void link(const Commit& commit) {
        walk::forEachDistinctParent(commit,
                                    [&](const CommitID& parent) { children[parent].push_back(&commit); });
    }
    void unlink(const Commit& commit) {
        walk::forEachDistinctParent(commit, [&](const CommitID& parent) {
            const auto it = children.find(parent);
            if (it == children.end()) return;
            std::erase(it->second, &commit);
            if (it->second.empty()) children.erase(it);
        });
    }
};

} // namespace qv
