#pragma once

// Merging another branch into the current one: pure logic over a CommitDAG, no Qt, no I/O.
//
//   makeMergePreview(dag, sourceBranch)          -> optional<MergePreview>: the two heads' states and
//                                                   their common ancestor's; absent for an unknown
//                                                   source branch or no current branch.
//   MergePreview::<list>() / tempoChange() / hasChanges() / conflicts(selection) / trackHasConflict(id)
//   MergeSelection{}                             -> the default choice (note lists and tempo only);
//                                                   selectAll(preview), deselectAll(), hasSelection().
//   planSelectiveMerge(dag, currentState, songID, preview, selection, resolvedConflicts[, mergeTime])
//                                                -> optional<SelectiveMergePlan>: the one commit's
//                                                   parent, events and message; absent when there is
//                                                   no current branch or nothing to take.
//   applySelectiveMerge(dag, currentState, songID, authorID, preview, selection, resolvedConflicts)
//                                                -> optional<Commit>: the plan made into a commit and
//                                                   added to the current branch.
//   mergeBranch(dag, sourceBranch, authorID) / completeMerge(dag, conflictSet, authorID)
//                                                -> BranchMergeOutcome: the graph's MergeResult, and
//                                                   whether the caller must rebuild its current state.
//
// A song project calls these on its own dag with its `currentState`, its `id` as songID and its
// user's id as author; after a returned commit, or an outcome with refreshState, it rebuilds its
// state. None of them logs, saves or throws.

#include <optional>
#include <string>
#include <vector>

#include "model/Date.h"
#include "project/merge/MergePreview.h"
#include "project/merge/MergeSelection.h"
#include "vcs/Commit.h"

namespace qv {

class CommitDAG;

std::optional<MergePreview> makeMergePreview(const CommitDAG& dag, const std::string& sourceBranch);

// What one single-parent commit on the current branch must carry to take exactly the selection.
struct SelectiveMergePlan {
    CommitID parent; // the current branch's head when the plan was made
    std::vector<DAWEvent> events;
    std::string message; // "Cherry-pick from '<source branch>'"

    Commit makeCommit(const std::string& authorID) const;
};

// `currentState` is the state at the current branch's head now; the existence tests, the order of
// added tracks and the values a change leaves untouched come from it. A conflict resolved
// keepLocal or still pending keeps the current branch's value of its property; acceptRemote or no
// conflict takes the source's. Deletions are stamped with `mergeTime`.
std::optional<SelectiveMergePlan> planSelectiveMerge(const CommitDAG& dag, const ProjectState& currentState,
                                                     const Uuid& songID, const MergePreview& preview,
                                                     const MergeSelection& selection,
                                                     const std::vector<Conflict>& resolvedConflicts,
                                                     Date mergeTime = Date::now());

std::optional<Commit> applySelectiveMerge(CommitDAG& dag, const ProjectState& currentState,
                                          const Uuid& songID, const std::string& authorID,
                                          const MergePreview& preview, const MergeSelection& selection,
                                          const std::vector<Conflict>& resolvedConflicts);

struct BranchMergeOutcome {
    MergeResult result;
    // True for fastForward, merged and alreadyUpToDate: the head may have moved.
    bool refreshState = false;
};

bool mergeRefreshesState(const MergeResult& result);
BranchMergeOutcome mergeBranch(CommitDAG& dag, const std::string& sourceBranch, const std::string& authorID);
// Refused (failure, staleConflictSet) when the current branch or its head changed since the set was made.
BranchMergeOutcome completeMerge(CommitDAG& dag, const MergeConflictSet& conflictSet,
                                 const std::string& authorID);

} // namespace qv
