// Pulling a branch: fast-forward, merge, or a new local branch from the server's.
#include "sync/project/CommitSyncService.h"

#include <QPointer>

#include "async/Async.h"
#include "async/SyncAsync.h"
#include "project/SongProject.h"
#include "storage/DatabaseManager.h"

namespace qv {

namespace {

// Turns a MergeError into the text shown to the user. The final return covers any value the switch
// does not name, so the function always returns a message.
std::string mergeErrorText(MergeError error) {
    switch (error) {
    case MergeError::branchNotFound: return "Branch not found";
    case MergeError::noCurrentBranch: return "No current branch";
    case MergeError::noCommonAncestor: return "No common ancestor found";
    case MergeError::unresolvedConflicts: return "Unresolved merge conflicts";
    case MergeError::staleConflictSet: return "The branch changed since the conflicts were found";
    case MergeError::recordingInProgress: return "Stop the recording before merging";
    }
    return "Merge operation failed";
}

// Wraps one PullError case in a shared, immutable PullError inside PullResult::failed, so every
// failure path in this file builds its result the same way.
PullResult pullFailed(PullError::Case error) {
    return PullResult{PullResult::failed{std::make_shared<const PullError>(std::move(error))}};
}

} // namespace

// Fetches first, so branch states and stored commits are current. It then picks one action from
// the branch's state: behind fast-forwards, diverged merges, and remoteOnly creates a local
// branch. Any other state, or a branch the fetch did not report, ends as upToDate with status
// idle. The returned future always resolves and never rejects.
QFuture<PullResult> CommitSyncService::pull(Uuid songID, std::string branch, CommitDAG& dag,
                                            std::optional<std::string> ownerID, SongProject* project) {
    setStatus({SyncStatus::pulling{}});
    setLastError(std::nullopt);
    Pending<PullResult> pending;
    // The QPointer becomes null if the project is destroyed before the fetch answers. hadProject
    // separates "no project was passed" from "the project is gone", so a vanished project is never
    // touched.
    QPointer<SongProject> song(project);
    const bool hadProject = project != nullptr;
    net::settle(
        fetch(songID, ownerID), this,
        [=, this, &dag](const FetchResult& result) {
            // Unknown events from the server stop the pull before the graph changes. The song is
            // flagged and the caller gets upToDate, not an error.
            if (hadProject && song && result.hasUnknownEvents) {
                song->setHasUnknownEvents(true);
                logger_.warn("pull: unknown events detected — editing and push disabled for this song");
                setStatus({SyncStatus::idle{}});
                return pending.resolve({PullResult::upToDate{}});
            }
            try {
                // The fetch may have stored new commits and branches in the database, so they are
                // merged into the in-memory graph before any head is looked up. A load failure is
                // only logged, and the pull goes on with the graph as it was.
                const auto data = databaseManager_.loadVersionControlData(songFolder(songID, ownerID));
                if (data && !data->commits.empty()) dag.mergeIn(data->commits, data->branches, data->snapshots, data->tags);
            } catch (const std::exception& e) {
                logger_.error([&] { return std::string("Failed to load DAG data after fetch: ") + e.what(); });
            }
            const auto it = result.branchStates.find(branch);
            using S = BranchSyncState;
            if (it != result.branchStates.end()) {
                if (const auto* behind = std::get_if<S::behind>(&it->second.value))
                    return pending.resolve(fastForward(songID, branch, dag, behind->count, ownerID));
                if (it->second.is<S::diverged>()) return pending.resolve(merge(songID, branch, dag, ownerID));
                if (it->second.is<S::remoteOnly>())
                    return pending.resolve(createLocalBranchFromRemote(songID, branch, dag, ownerID));
            }
            setStatus({SyncStatus::idle{}});
            pending.resolve({PullResult::upToDate{}});
        },
        [pending](std::exception_ptr) { pending.resolve({PullResult::upToDate{}}); });
    return pending.future();
}

// Gives back either the server's head for the branch, once that commit is in the graph, or a
// finished PullResult that the caller returns as is. If the head is missing, every stored commit
// the graph lacks is imported. Any exception sets the error status through fail and becomes
// fetchFailed, carrying the exception.
std::variant<CommitID, PullResult> CommitSyncService::remoteHeadInGraph(Operation op, const Uuid& songID,
                                                                        const std::string& branch, CommitDAG& dag,
                                                                        const std::optional<std::string>& ownerID) {
    std::optional<RemoteBranch> remote;
    try {
        const auto folder = songFolder(songID, ownerID);
        remote = databaseManager_.remoteBranch(folder, remoteName, branch);
        if (!remote) {
            setStatus({SyncStatus::idle{}});
            return pullFailed(PullError::noRemoteBranch{});
        }
        if (!dag.hasCommit(remote->headCommitID)) {
            const auto data = databaseManager_.loadVersionControlData(folder);
            if (data)
                for (const auto& [id, commit] : data->commits)
                    if (!dag.hasCommit(id)) dag.importCommit(commit);
        }
    } catch (...) {
        fail(describeError(std::current_exception()));
        return pullFailed(PullError::fetchFailed{std::current_exception()});
    }
    // remote is set here, because a missing remote branch returned above.
    const CommitID head = remote->headCommitID;
    // The head is still missing after the import. The log names only its first 8 hex digits, and
    // the status goes back to idle, not error.
    if (!dag.hasCommit(head)) {
        logger_.error([&] {
            const std::string prefix = head.hash.substr(0, 8);
            switch (op) {
            case Operation::fastForward: return "fastForward: ERROR - Commit " + prefix + " still not found after import";
            case Operation::merge: return "merge: ERROR - Commit " + prefix + " still not found after import";
            case Operation::createBranch:
                return "createLocalBranchFromRemote: ERROR - Commit " + prefix +
                       " still not found after import - may need to re-fetch";
            }
            return std::string();
        });
        setStatus({SyncStatus::idle{}});
        return pullFailed(PullError::commitNotFound{head.hash});
    }
    return head;
}

// Reads the graph's merge against the server head. Fast-forward and merged mark the branch synced.
// Conflicts are relabelled for remoteName and kept as the pending set, leaving the status at
// resolvingConflicts until completeMerge or cancelMerge. Any MergeError becomes noCommonAncestor,
// and lastError is set only for an explicit merge.
PullResult CommitSyncService::applyMerge(Operation op, const std::string& branch, CommitDAG& dag, const CommitID& head,
                                         std::int64_t commitCount) {
    const MergeResult answer = dag.mergeRemote(head, userId_);
    if (const auto* ff = answer.get<MergeResult::fastForward>()) {
        setBranchState(branch, {BranchSyncState::synced{}});
        setStatus({SyncStatus::idle{}});
        // A merge reports 0 commits even when it turns out to be a fast-forward. A fast-forward
        // reports the behind count from the fetch, for example 3.
        return {PullResult::fastForward{ff->newHead, op == Operation::merge ? 0 : commitCount}};
    }
    if (const auto* merged = answer.get<MergeResult::merged>()) {
        setBranchState(branch, {BranchSyncState::synced{}});
        setStatus({SyncStatus::idle{}});
        return {PullResult::merged{merged->mergeCommit}};
    }
    if (const auto* conflicts = answer.get<MergeResult::conflicts>()) {
        auto set = RemoteMergeConflictSet::fromMergeConflictSet(conflicts->conflictSet, remoteName);
        setPendingConflicts(set);
        setStatus({SyncStatus::resolvingConflicts{}});
        return {PullResult::conflicts{std::move(set)}};
    }
    if (const auto* failure = answer.get<MergeResult::failure>()) {
        const std::string text = mergeErrorText(failure->error);
        if (op == Operation::merge) setLastError(text);
        setStatus({SyncStatus::error{text}});
        return pullFailed(PullError::noCommonAncestor{});
    }
    // A result that is none of the four cases above counts as already synced.
    setBranchState(branch, {BranchSyncState::synced{}});
    setStatus({SyncStatus::idle{}});
    return {PullResult::upToDate{}};
}

PullResult CommitSyncService::fastForward(const Uuid& songID, const std::string& branch, CommitDAG& dag,
                                          std::int64_t commitCount, const std::optional<std::string>& ownerID) {
    auto head = remoteHeadInGraph(Operation::fastForward, songID, branch, dag, ownerID);
    if (auto* result = std::get_if<PullResult>(&head)) return std::move(*result);
    return applyMerge(Operation::fastForward, branch, dag, std::get<CommitID>(head), commitCount);
}

PullResult CommitSyncService::merge(const Uuid& songID, const std::string& branch, CommitDAG& dag,
                                    const std::optional<std::string>& ownerID) {
    // The merging status is set before the lookup, so it already shows while missing commits are
    // imported.
    setStatus({SyncStatus::merging{}});
    auto head = remoteHeadInGraph(Operation::merge, songID, branch, dag, ownerID);
    if (auto* result = std::get_if<PullResult>(&head)) return std::move(*result);
    return applyMerge(Operation::merge, branch, dag, std::get<CommitID>(head), 0);
}

PullResult CommitSyncService::createLocalBranchFromRemote(const Uuid& songID, const std::string& branch,
                                                          CommitDAG& dag, const std::optional<std::string>& ownerID) {
    auto found = remoteHeadInGraph(Operation::createBranch, songID, branch, dag, ownerID);
    if (auto* result = std::get_if<PullResult>(&found)) return std::move(*result);
    const CommitID head = std::get<CommitID>(found);
    // When createBranch returns false, the error is logged and reported as noCommonAncestor, with
    // the status reset to idle.
    if (!dag.createBranch(branch, userId_, head)) {
        logger_.error([&] {
            return "createLocalBranchFromRemote: Failed to create local branch '" + loggable(branch) + "' from remote";
        });
        setStatus({SyncStatus::idle{}});
        return pullFailed(PullError::noCommonAncestor{});
    }
    setBranchState(branch, {BranchSyncState::synced{}});
    setStatus({SyncStatus::idle{}});
    // The new local branch starts at the server head, so it is reported as a fast-forward of 0
    // commits.
    return {PullResult::fastForward{head, 0}};
}

// Finishes a merge whose conflicts the user has resolved. Both throws happen before the pending
// conflicts are cleared, so after a failure the set stays pending and the status is unchanged,
// leaving the merge open to another try or to cancelMerge.
Commit CommitSyncService::completeMerge(CommitDAG& dag, const RemoteMergeConflictSet& resolved) {
    if (!resolved.allResolved()) throw GitSyncError(GitSyncError::Kind::unresolvedConflicts);
    const MergeResult answer = dag.completeMerge(resolved.toMergeConflictSet(), userId_);
    const auto* merged = answer.get<MergeResult::merged>();
    if (!merged) throw GitSyncError(GitSyncError::Kind::mergeFailed);
    setPendingConflicts(std::nullopt);
    setStatus({SyncStatus::idle{}});
    return merged->mergeCommit;
}

} // namespace qv
