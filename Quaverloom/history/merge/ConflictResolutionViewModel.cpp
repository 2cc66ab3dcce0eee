/*
 * Writes the sheet's edits into the held conflict set, calling `changes_.notify()` once after each
 * applied write so observers redraw after a whole-set replace, a single resolution or a bulk
 * choice.
 */
#include "history/merge/ConflictResolutionViewModel.h"

namespace qv {

void ConflictResolutionViewModel::setConflictSet(RemoteMergeConflictSet set) {
    conflictSet_ = std::move(set);
    changes_.notify();
}

void ConflictResolutionViewModel::setResolution(std::ptrdiff_t index, Conflict::ConflictResolution resolution) {
    // Negative indices are rejected before the unsigned cast, so -1 cannot wrap into range; a
    // rejected index returns without notifying.
    if (index < 0 || static_cast<std::size_t>(index) >= conflictSet_.conflicts.size()) return;
    conflictSet_.conflicts[static_cast<std::size_t>(index)].resolution = resolution;
    changes_.notify();
}

void ConflictResolutionViewModel::keepAllLocal() {
    conflictSet_.keepAllLocal();
    changes_.notify();
}

void ConflictResolutionViewModel::acceptAllRemote() {
    conflictSet_.acceptAllRemote();
    changes_.notify();
}

} // namespace qv
