#pragma once

// Where each server branch stands against the local branch of the same name, on the commits stored
// in the song database. Pure and thread-free, so long histories can be walked off the GUI thread.

#include <QFuture>

#include <cstdint>
#include <vector>

#include "sync/SyncTypes.h"
#include "vcs/CommitDAG.h"

namespace qv {

// The commits one head has that the other lacks: |ancestors(a) - ancestors(b)| and the reverse,
// counted right across merge commits. Ids named as parents but not stored count as commits.
struct AheadBehind {
    std::int64_t ahead = 0;
    std::int64_t behind = 0;
    bool hasCommonAncestor = false;
};

// The history as dense indexes with generation numbers, built once per computation: each question
// then walks only where the two heads differ, not the whole history.
class HistoryIndex {
public:
    explicit HistoryIndex(const CommitMap& commits);
    ~HistoryIndex();
    HistoryIndex(const HistoryIndex&) = delete;
    HistoryIndex& operator=(const HistoryIndex&) = delete;

    bool isStored(const CommitID& id) const;
    // Both heads must be stored.
    AheadBehind aheadBehind(const CommitID& a, const CommitID& b) const;

private:
    struct Data;
    Data* d_;
};

// Per remote branch (a later one of the same name wins): no local branch gives remoteOnly, equal
// heads synced, a head not stored unknown; otherwise ahead, behind, or diverged when both sides
// have commits of their own and a common ancestor (unknown without one). Never noRemote.
BranchStates computeBranchStates(const CommitMap& commits, const BranchMap& localBranches,
                                 const std::vector<RemoteBranch>& remoteBranches);

// Whether computeBranchStates needs the history: some server branch has a local branch of the same
// name at another head. Otherwise it answers from the heads alone.
bool branchStatesNeedHistory(const BranchMap& localBranches, const std::vector<RemoteBranch>& remoteBranches);

// The same on a worker thread; the result is delivered through the future.
QFuture<BranchStates> computeBranchStatesAsync(CommitMap commits, BranchMap localBranches,
                                               std::vector<RemoteBranch> remoteBranches);

} // namespace qv
