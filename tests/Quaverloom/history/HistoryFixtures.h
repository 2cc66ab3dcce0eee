/*
 * Builds small commit graphs for the history tests: commits with readable ids and chosen dates,
 * the commit and branch maps, and a whole CommitDAG from them. A seeded generator also makes long,
 * repeatable histories in which several branches advance in turn and sometimes merge.
 */
#pragma once

// Small histories written by hand: commits with readable ids and chosen dates.

#include <random>
#include <string>
#include <vector>

#include "vcs/CommitDAG.h"

namespace qv::test {

// Every commit gets the author "u1". An empty message becomes "commit <id>", so a test that needs
// no message must clear it afterwards.
inline Commit commit(const std::string& id, std::vector<std::string> parents, double date,
                     std::string message = {}, std::vector<DAWEvent> events = {}) {
    Commit c;
    c.id = CommitID{id};
    for (auto& p : parents)
        c.parentIDs.push_back(CommitID{std::move(p)});
    c.authorID = "u1";
    c.events = std::move(events);
    c.message = message.empty() ? "commit " + id : std::move(message);
    c.createdAt = Date{date};
    return c;
}

inline CommitMap commitMap(const std::vector<Commit>& commits) {
    CommitMap map;
    // Keyed by id, so a later commit with the same id replaces an earlier one.
    for (const auto& c : commits)
        map[c.id] = c;
    return map;
}

inline std::vector<Branch> branchList(std::vector<std::pair<std::string, std::string>> heads) {
    std::vector<Branch> out;
    for (auto& [name, head] : heads)
        out.push_back(Branch{name, CommitID{head}, "u1"});
    return out;
}

inline CommitDAG graph(const std::vector<Commit>& commits, const std::vector<Branch>& branches,
                       const std::string& current = "main", TagMap tags = {}) {
    BranchMap map;
    for (const auto& b : branches)
        map[b.name] = b;
    return CommitDAG(commitMap(commits), map, {}, current, std::move(tags));
}

// n commits n0 … on `branchCount` branches ("main", b1, b2, …) taking turns at random, a tenth of
// them merging the next branch's head; dates rising.
inline CommitDAG branchesTakingTurns(std::uint32_t seed, int n, std::size_t branchCount) {
    // Seeded, so each seed always gives the same history.
    std::mt19937 rng(seed);
    std::vector<Commit> commits{commit("n0", {}, 0)};
    std::vector<std::string> heads(branchCount, "n0");
    for (int i = 1; i < n; ++i) {
        const std::size_t b = rng() % branchCount;
        std::vector<std::string> parents{heads[b]};
        const std::string& next = heads[(b + 1) % branchCount];
        // Only a head that differs from this branch's head becomes a second parent. With one
        // branch, next is heads[b] itself and no merge is made.
        if (rng() % 10 == 0 && next != heads[b]) parents.push_back(next);
        heads[b] = "n" + std::to_string(i);
        // The date is i, so dates rise in creation order and n0 keeps date 0.
        commits.push_back(commit(heads[b], parents, i));
    }
    std::vector<Branch> branches;
    for (std::size_t b = 0; b < branchCount; ++b)
        branches.push_back(Branch{b == 0 ? "main" : "b" + std::to_string(b), CommitID{heads[b]}, "u1"});
    return graph(commits, branches);
}

} // namespace qv::test
