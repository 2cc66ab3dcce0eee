// Merging through the song project: the merge library plans, the song project commits and refreshes.

#include "SongProject.h"

#ifdef QV_HAVE_PROJECT_MERGE

namespace qv {

MergeResult SongProject::mergeBranch(const std::string& sourceBranch) {
    // A merge would move the head under the takes being recorded.
    if (refuseWhileRecording("mergeBranch")) return MergeResult{MergeResult::failure{MergeError::recordingInProgress}};
    auto outcome = qv::mergeBranch(dag_, sourceBranch, user_.id);
    if (outcome.refreshState) updateCurrentState();
    return std::move(outcome.result);
}

MergeResult SongProject::completeMerge(const MergeConflictSet& conflictSet) {
    if (refuseWhileRecording("completeMerge")) return MergeResult{MergeResult::failure{MergeError::recordingInProgress}};
    auto outcome = qv::completeMerge(dag_, conflictSet, user_.id);
    if (outcome.refreshState) updateCurrentState();
    return std::move(outcome.result);
}

std::optional<MergePreview> SongProject::makeMergePreview(const std::string& sourceBranch) const {
    return qv::makeMergePreview(dag_, sourceBranch);
}

bool SongProject::applySelectiveMerge(const MergePreview& preview, const MergeSelection& selection,
                                      const std::vector<Conflict>& resolvedConflicts) {
    if (refuseWhileRecording("applySelectiveMerge")) return false;
    const auto branch = dag_.currentBranch();
    if (!branch) return false;
    // The commit goes onto the head, so its existence tests look at the head's state, also while an
    // older commit is being viewed.
    const ProjectState headState = checkedOutCommitID_ ? dag_.stateAt(branch->headCommitID) : currentState_;
    auto plan = planSelectiveMerge(dag_, headState, id_, preview, selection, resolvedConflicts);
    if (!plan) return false;
    return commit(*branch, std::move(plan->events), std::move(plan->message));
}

} // namespace qv

#endif
