#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vcs/MergeTypes.h"

namespace qv {

// A conflict set of a merge with a server's branch, named by local and remote branch.
struct RemoteMergeConflictSet {
    Uuid id;
    std::string localBranch;
    std::string remoteBranch; // remote name + "/" + the merge's source branch
    CommitID commonAncestor;
    CommitID localHead;
    CommitID remoteHead;
    std::vector<Conflict> conflicts;

    static RemoteMergeConflictSet fromMergeConflictSet(MergeConflictSet set, const std::string& remoteName);
    // The source branch is the last non-empty piece of remoteBranch between slashes.
    MergeConflictSet toMergeConflictSet() const;

    bool allResolved() const { return resolvedCount() == conflictCount(); }
    bool hasConflicts() const { return !conflicts.empty(); }
    std::size_t resolvedCount() const;
    std::size_t conflictCount() const { return conflicts.size(); }
    void keepAllLocal();
    void acceptAllRemote();
};

} // namespace qv
