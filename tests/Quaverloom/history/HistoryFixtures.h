#pragma once

// Small histories written by hand: commits with readable ids and chosen dates.

#include <string>
#include <vector>

#include "vcs/CommitDAG.h"

namespace qv::test {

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

} // namespace qv::test
