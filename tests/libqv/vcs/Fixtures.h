#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "vcs/CommitDAG.h"

namespace qv {
inline void PrintTo(const CommitID& id, std::ostream* os) {
    *os << id.hash;
}
} // namespace qv

namespace qv::test {

using E = DAWEvent;
using S = ProjectState;

// Fixed ids make failures readable: uuid(1) is 00000000-0000-0000-0000-000000000001.
inline Uuid uuid(unsigned n) {
    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 4; ++i)
        bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return Uuid(bytes);
}

inline Commit commitOf(std::vector<CommitID> parents, std::vector<DAWEvent> events,
                       std::string message = "edit") {
    return Commit::make(std::move(parents), "user", std::move(events), std::move(message));
}

// A commit with a chosen id and content, as a peer might send it.
inline Commit rawCommit(std::string id, std::vector<std::string> parents, std::vector<DAWEvent> events = {},
                        double createdAt = 0) {
    Commit c;
    c.id = CommitID{std::move(id)};
    for (auto& p : parents)
        c.parentIDs.push_back(CommitID{std::move(p)});
    c.authorID = "peer";
    c.events = std::move(events);
    c.message = "m";
    c.createdAt = Date{createdAt};
    return c;
}

inline E::trackAdded track(unsigned id, std::string name, std::int64_t order = 0, double createdAt = 0) {
    return E::trackAdded{uuid(id), uuid(999), std::move(name), order, 0.8, Date{createdAt}, TrackColor::cyan};
}

// Adds a commit on the current branch whose parent is the current head.
inline Commit edit(CommitDAG& dag, std::vector<DAWEvent> events, std::string message = "edit") {
    std::vector<CommitID> parents;
    if (const auto head = dag.currentBranch()) parents.push_back(head->headCommitID);
    Commit c = commitOf(std::move(parents), std::move(events), std::move(message));
    dag.addCommit(c);
    return c;
}

inline CommitID head(const CommitDAG& dag, const std::string& branch) {
    return dag.getBranch(branch)->headCommitID;
}

} // namespace qv::test
