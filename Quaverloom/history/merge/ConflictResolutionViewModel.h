#pragma once

#include <cstddef>

#include "history/merge/ChangeNotifier.h"
#include "vcs/RemoteMergeConflictSet.h"

namespace qv {

// The conflicts a sync merge left between a local branch and the server's, while the user settles
// them. Main thread only. Every write is one change told to the observers; a write that cannot
// apply (an index out of range) tells nobody.
class ConflictResolutionViewModel {
public:
    explicit ConflictResolutionViewModel(RemoteMergeConflictSet set)
        : conflictSet_(std::move(set)) {}
    ConflictResolutionViewModel(const ConflictResolutionViewModel&) = delete;
    ConflictResolutionViewModel& operator=(const ConflictResolutionViewModel&) = delete;

    const RemoteMergeConflictSet& conflictSet() const { return conflictSet_; }
    void setConflictSet(RemoteMergeConflictSet set);

    void setResolution(std::ptrdiff_t index, Conflict::ConflictResolution resolution);
    void keepAllLocal();
    void acceptAllRemote();

    ChangeNotifier& changes() { return changes_; }

private:
    RemoteMergeConflictSet conflictSet_;
    ChangeNotifier changes_;
};

} // namespace qv
