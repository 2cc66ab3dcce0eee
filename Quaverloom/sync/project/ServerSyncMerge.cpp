// Pull, push and merge of one open song through the commit sync, and the merge-sync of several songs.
#include "sync/project/ServerSyncOrchestrator.h"

#include <QTimer>

#include <algorithm>

#include "async/FutureChain.h"
#include "async/SyncAsync.h"
#include "project/SongProject.h"
#include "storage/DatabaseManager.h"
#include "sync/BranchStates.h"

namespace qv {

namespace {

using Result = ServerSyncOrchestrator::CommitSyncResult;

} // namespace

// ---- pull, push, fragments and merge completion -------------------------------------------------

QFuture<void> ServerSyncOrchestrator::downloadMissingFragments(std::shared_ptr<SongProject> project) {
    if (!commits_ || !commitQueue_) {
        noteSyncNotConfigured();
        return QtFuture::makeReadyFuture();
    }
    // Through the queue's checked download from the sync address, into the folder the song was
    // loaded from.
    QFuture<void> done = commits_->downloadMissingFragments(*project, *commitQueue_);
    return chain::andThen(done, [project] { return chain::done(); });
}

// Builds a short log text for the outcome. For example, a pull of 3 commits reads
// "pulledChanges(commitCount: 3)", a conflict set shows how many conflicts it holds, and an error
// quotes its message.
std::string ServerSyncOrchestrator::CommitSyncResult::valueText() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // The alternative is picked at compile time, and the final else covers whatever
            // alternative is left, which is printed as pushedChanges.
            if constexpr (std::is_same_v<T, pulledChanges>)
                return "pulledChanges(commitCount: " + std::to_string(v.commitCount) + ")";
            else if constexpr (std::is_same_v<T, merged>)
                return "merged(commitCount: " + std::to_string(v.commitCount) + ")";
            else if constexpr (std::is_same_v<T, conflicts>)
                return "conflicts(" + std::to_string(v.set.conflicts.size()) + ")";
            else if constexpr (std::is_same_v<T, error>)
                return "error(message: \"" + v.message + "\")";
            else if constexpr (std::is_same_v<T, upToDate>)
                return "upToDate";
            else
                return "pushedChanges";
        },
        value);
}

// The pull comes first, and what follows depends on its outcome. A fast-forward saves the song and
// reports the pulled commits with no push. A merge saves and then always pushes. Conflicts and
// failures end the sync there. Any other pull outcome leads straight to a push. Every path settles
// the one shared `pending`.
QFuture<ServerSyncOrchestrator::CommitSyncResult>
ServerSyncOrchestrator::pullAndPush(std::shared_ptr<SongProject> project) {
    // With no commit sync configured, or no current branch to work on, the result is an error at
    // once and nothing reaches the server.
    if (!commits_) return chain::ready(Result{Result::error{syncNotConfigured}});
    const auto current = project->dag().currentBranch();
    if (!current) return chain::ready(Result{Result::error{"No current branch"}});
    const std::string branch = current->name;
    // The shared song's owner, when there is one, goes with both the pull and the push.
    const std::optional<std::string> owner = project->sharedSongOwnerID();
    Pending<Result> pending;
    // A guarded pointer, because the service can be deleted later while the pull is still in
    // flight, and the callbacks must see that.
    QPointer<CommitSyncService> commits(commits_.get());
    // Any exception from the pull or the push settles the result as an error with the described
    // text, so the returned future still completes.
    const auto failed = [pending](std::exception_ptr e) { pending.resolve({Result::error{describeError(e)}}); };
    // Pushes the same song, branch and owner, and then passes the PushResult through `map` to get
    // the final result. It runs only inside the pull callback, after `commits` has been checked
    // there.
    const auto pushThen = [=, this](std::function<Result(const PushResult&)> map) {
        net::settle(commits->push(project->id(), branch, owner, project.get()), this,
                    [pending, map](const PushResult& r) { pending.resolve(map(r)); }, failed);
    };
    net::settle(
        commits_->pull(project->id(), branch, project->dag(), owner, project.get()), this,
        [=, this](const PullResult& r) {
            // The commit sync may have been torn down while the pull was running. In that case the
            // result is the not-configured error, and the dead service is not touched.
            if (!commits) return pending.resolve({Result::error{syncNotConfigured}});
            // Saved while the song is this sync's alone (a queued transfer of it may be writing), and
            // let go before the push.
            const auto save = [this, project] {
                project->setCheckedOutCommitID(std::nullopt);
                project->updateCurrentState();
                try {
                    storage().saveProject(project->saveData());
                    return std::optional<std::string>();
                } catch (const std::exception& e) {
                    return std::optional<std::string>(e.what());
                }
            };
            // The song's gate runs `save` and then hands its outcome to the completion given with
            // it.
            SongSyncGate& gate = commits->gate();
            // A fast-forward only brings in commits from the server, so once the save succeeds the
            // result is pulledChanges with the pulled count and no push follows.
            if (const auto* ff = std::get_if<PullResult::fastForward>(&r.value)) {
                const std::int64_t count = ff->commitCount;
                return gate.whileHolding(project->id(), this, save, [pending, count](const std::optional<std::string>& error) {
                    if (error) return pending.resolve({Result::error{*error}});
                    pending.resolve({Result::pulledChanges{count}});
                });
            }
            if (const auto* merged = std::get_if<PullResult::merged>(&r.value)) {
                // The parent IDs are copied out, because the callback runs after this pull handler
                // has returned.
                const std::vector<CommitID> parents = merged->mergeCommit.parentIDs;
                return gate.whileHolding(project->id(), this, save, [=](const std::optional<std::string>& error) {
                    if (error) return pending.resolve({Result::error{*error}});
                    // The commits taken from the server: the remote parent's own, not the merge commit.
                    std::int64_t taken = 1;
                    // Counts how far the second parent is ahead of the first. For example, if the
                    // second parent has 4 commits that the first lacks, aheadBehind gives ahead =
                    // 4 and the result is merged{4}.
                    if (parents.size() == 2) {
                        const HistoryIndex index(project->dag().commits());
                        if (index.isStored(parents[0]) && index.isStored(parents[1]))
                            taken = index.aheadBehind(parents[1], parents[0]).ahead;
                    }
                    // A merge exists only here until it is pushed: it always goes to the server.
                    pushThen([taken](const PushResult& p) -> Result {
                        // A rejected push means the remote moved again while the merge was made.
                        // Any other outcome that is neither success nor rejection is read as the
                        // failed alternative, and its error text is reported.
                        if (p.isSuccess()) return {Result::merged{taken}};
                        if (p.isRejected()) return {Result::error{"Push rejected after merge - remote has new changes"}};
                        return {Result::error{"Merge succeeded but push failed: " +
                                              describeError(std::get<PushResult::failed>(p.value).error)}};
                    });
                });
            }
            // Conflicts are handed back without a save or a push, and the caller resolves them.
            if (const auto* c = std::get_if<PullResult::conflicts>(&r.value))
                return pending.resolve({Result::conflicts{c->set}});
            if (const auto* f = std::get_if<PullResult::failed>(&r.value))
                return pending.resolve({Result::error{f->error->localizedDescription()}});
            // Here the pull brought nothing to save. Each push outcome maps to its own result, and
            // any outcome not named below is reported as upToDate.
            pushThen([](const PushResult& p) -> Result {
                if (std::holds_alternative<PushResult::success>(p.value)) return {Result::pushedChanges{}};
                if (p.isRejected()) return {Result::error{"Push rejected - remote has new changes"}};
                if (const auto* f = std::get_if<PushResult::failed>(&p.value))
                    return {Result::error{describeError(f->error)}};
                return {Result::upToDate{}};
            });
        },
        failed);
    // The future completes only when one of the paths above resolves `pending`.
    return pending.future();
}

// Unconfigured, the answer is still a PullResult: a fetch failure that wraps a noLocalBranch
// error, so callers handle it like any other failed pull.
QFuture<PullResult> ServerSyncOrchestrator::pull(std::shared_ptr<SongProject> project, std::string branch) {
    if (!commits_) {
        return chain::ready(PullResult{PullResult::failed{std::make_shared<const PullError>(PullError::fetchFailed{
            std::make_exception_ptr(GitSyncError(GitSyncError::Kind::noLocalBranch))})}});
    }
    // Unlike pullAndPush, no owner is passed here.
    QFuture<PullResult> pulled = commits_->pull(project->id(), branch, project->dag(), std::nullopt, project.get());
    // The continuation captures `project`, holding the song until the pull settles, and passes the
    // result through unchanged.
    return chain::andThen(pulled, [project](const PullResult& r) { return chain::ready(r); });
}

QFuture<PushResult> ServerSyncOrchestrator::push(std::shared_ptr<SongProject> project, std::string branch) {
    // The push is reported as failed with a noLocalBranch error when no commit sync is configured.
    if (!commits_) {
        return chain::ready(
            PushResult{PushResult::failed{std::make_exception_ptr(GitSyncError(GitSyncError::Kind::noLocalBranch))}});
    }
    QFuture<PushResult> pushed = commits_->push(project->id(), branch, std::nullopt, project.get());
    // The continuation holds the song until the push settles and returns its result unchanged.
    return chain::andThen(pushed, [project](const PushResult& r) { return chain::ready(r); });
}

// Records the resolution in the graph first, without waiting. Then it saves the song under the
// gate, drops the song's conflict record and tells observers. After that it settles the caller's
// future and starts a sync of the song in the background.
QFuture<std::optional<SyncOrchestrator::CompleteMergeError>>
ServerSyncOrchestrator::completeMerge(std::shared_ptr<SongProject> project, RemoteMergeConflictSet resolved) {
    using E = CompleteMergeError;
    // noLocalBranch stands for the sync not being configured.
    if (!commits_) return chain::ready(std::optional<E>(E::noLocalBranch));
    try {
        // The graph refuses a set whose branch is no longer current or whose head moved.
        commits_->completeMerge(project->dag(), resolved);
    } catch (const GitSyncError& e) {
        logger_.error([&] { return std::string("completeMerge: ") + e.what(); });
        // Only the unresolvedConflicts kind is reported as it is; every other GitSyncError becomes
        // mergeFailed.
        return chain::ready(std::optional<E>(e.kind() == GitSyncError::Kind::unresolvedConflicts ? E::unresolvedConflicts
                                                                                                : E::mergeFailed));
    }
    // Saved once no queued transfer of the song is writing it.
    Pending<std::optional<E>> pending;
    commits_->gate().whileHolding(
        project->id(), this,
        [this, project] {
            // Same save steps as in pullAndPush, but the outcome is reported as a bool and any
            // error is logged here.
            project->setCheckedOutCommitID(std::nullopt);
            project->updateCurrentState();
            try {
                storage().saveProject(project->saveData());
                return true;
            } catch (const std::exception& e) {
                logger_.error([&] { return std::string("completeMerge: save failed: ") + e.what(); });
                return false;
            }
        },
        [this, pending, project](bool saved) {
            // When the save fails, the song keeps its entry in the conflict record.
            if (!saved) return pending.resolve(std::optional<E>(E::mergeFailed));
            const Uuid id = project->id();
            // Removes only the first entry for this song.
            const auto settled = std::find_if(conflictedSongs_.begin(), conflictedSongs_.end(),
                                              [&](const auto& entry) { return entry.first == id; });
            if (settled != conflictedSongs_.end()) conflictedSongs_.erase(settled);
            // nullopt tells listeners the song has no conflicts left.
            emit songConflictsChanged(id, std::nullopt);
            // Settled before the follow-up sync starts, so the caller does not wait for the
            // network; that sync's outcome is ignored.
            pending.resolve(std::nullopt);
            // The merge exists only here until it is sent, and nothing else would send it soon.
            afterwards(syncOne(project), this, [] {});
        });
    return pending.future();
}

void ServerSyncOrchestrator::clearPendingConflicts() {
    // Does nothing when no commit sync is configured.
    if (commits_) commits_->cancelMerge();
}

BranchSyncState ServerSyncOrchestrator::branchState(const std::string& branch) const {
    // An empty default state is returned when the sync is not configured.
    return commits_ ? commits_->getBranchState(branch) : BranchSyncState{};
}

// ---- merge-sync of songs ------------------------------------------------------------------------

QFuture<bool> ServerSyncOrchestrator::fullReconciliation(
    std::vector<LocalSongInfo> localSongs, std::function<std::optional<std::string>(const Uuid&)> songNameProvider) {
    // Resolves true only when the server reported changes and their downloads were queued. It
    // resolves false when the sync is unconfigured, nothing changed, the file sync was gone before
    // queuing, or the reconcile failed.
    if (!files_) {
        noteSyncNotConfigured();
        return chain::ready(false);
    }
    logger_.info("fullReconciliation: starting...");
    Pending<bool> pending;
    // Guarded, because stopServices can delete the file sync while the reconcile or the downloads
    // are still running.
    QPointer<QueuedFileSyncService> files(files_.get());
    net::settle(
        files_->reconcile(std::move(localSongs)), this,
        [=, this](const ReconciliationResult& result) {
            if (!result.hasChanges()) {
                logger_.info("Reconciliation: no changes from server");
                return pending.resolve(false);
            }
            logger_.info([&] {
                return "Reconciliation found changes: " + std::to_string(result.songsToDownload.size()) + " new songs, " +
                       std::to_string(result.databasesToDownload.size()) + " databases, " +
                       std::to_string(result.fragmentsToDownload.size()) + " fragments";
            });
            if (!files) return pending.resolve(false);
            afterwards(files->enqueueDownloads(result, songNameProvider, {}), this, [=, this] {
                // The downloads were already queued, so true is reported even when the file sync
                // has gone before the wait could start.
                if (!files) return pending.resolve(true);
                // Waits on the queue with a bound of 60, then reports true once that wait ends.
                afterwards(files->waitForSync(60), this, [=, this] {
                    logger_.info("fullReconciliation: sync complete");
                    pending.resolve(true);
                });
            });
        },
        [=, this](std::exception_ptr e) {
            logger_.error([&] { return "Reconciliation failed: " + describeError(e); });
            pending.resolve(false);
        });
    return pending.future();
}

// Tries a push first, and a successful push ends the sync. Any other push outcome, or an
// exception, falls back to pullAndPush, and its result is passed on.
QFuture<ServerSyncOrchestrator::CommitSyncResult>
ServerSyncOrchestrator::syncProjectWithMerge(std::shared_ptr<SongProject> project) {
    logger_.info([&] { return "syncProjectWithMerge: starting for " + loggable(project->displayName()); });
    if (!commits_) return chain::ready(Result{Result::error{syncNotConfigured}});
    const auto current = project->dag().currentBranch();
    // With no current branch, the main branch is used. pullAndPush called afterwards reports an
    // error in that case.
    const std::string branch = current ? current->name : std::string(mainBranchName);
    Pending<Result> pending;
    // Settles another result future into `pending`, turning an exception into an error result.
    const auto forward = [this, pending](QFuture<Result> f) {
        net::settle(f, this, [pending](const Result& r) { pending.resolve(r); },
                    [pending](std::exception_ptr e) { pending.resolve({Result::error{describeError(e)}}); });
    };
    net::settle(
        commits_->push(project->id(), branch, project->sharedSongOwnerID(), project.get()), this,
        [=, this](const PushResult& r) {
            if (std::holds_alternative<PushResult::success>(r.value)) return pending.resolve({Result::pushedChanges{}});
            // A failed push is only logged, and a rejected one goes to the pull without a log;
            // both continue the same way.
            if (const auto* f = std::get_if<PushResult::failed>(&r.value))
                logger_.error([&] { return "syncProjectWithMerge: push failed: " + describeError(f->error); });
            forward(pullAndPush(project));
        },
        [=, this](std::exception_ptr e) {
            logger_.error([&] { return "syncProjectWithMerge: push failed: " + describeError(e); });
            forward(pullAndPush(project));
        });
    return pending.future();
}

// Syncs the songs one at a time, starting each only after the previous one has settled. It
// collects every song that ended in conflicts and only logs errors. An empty list gives an empty
// result without any sync.
QFuture<std::vector<ServerSyncOrchestrator::SongConflicts>>
ServerSyncOrchestrator::syncProjectsWithMerge(std::vector<std::shared_ptr<SongProject>> projects) {
    if (projects.empty()) return chain::ready(std::vector<SongConflicts>{});
    // Shared state for the whole run. `step` captures `run` itself, so the run keeps itself alive
    // across the asynchronous syncs.
    struct Run {
        std::vector<std::shared_ptr<SongProject>> projects;
        std::vector<SongConflicts> found;
        std::size_t next = 0;
        Pending<std::vector<SongConflicts>> pending;
        std::function<void()> step;
    };
    auto run = std::make_shared<Run>();
    run->projects = std::move(projects);
    run->step = [this, run] {
        if (run->next == run->projects.size()) {
            run->pending.resolve(run->found);
            // Clearing `step` breaks that self-reference so the run can be freed. This is deferred
            // by a zero timer because `step` is still running at this point.
            QTimer::singleShot(0, [run] { run->step = nullptr; });
            return;
        }
        // `next` moves on before the sync starts, so the next call of `step` picks the following
        // song.
        const auto project = run->projects[run->next++];
        const auto handle = [this, run, project](const Result& result) {
            const std::string name = loggable(project->displayName());
            if (const auto* c = std::get_if<Result::conflicts>(&result.value)) {
                run->found.push_back({project, c->set});
                logger_.warn([&] {
                    return "Project '" + name + "' has " + std::to_string(c->set.conflicts.size()) + " conflicts";
                });
            } else if (const auto* e = std::get_if<Result::error>(&result.value)) {
                logger_.error([&] { return "Project '" + name + "' sync error: " + e->message; });
            } else {
                logger_.info([&] { return "Project '" + name + "' synced: " + result.valueText(); });
            }
            // No further step runs once `step` has been cleared.
            if (run->step) run->step();
        };
        // An exception becomes an error result, so one failing song does not stop the rest of the
        // run.
        net::settle(syncProjectWithMerge(project), this, handle,
                    [handle](std::exception_ptr e) { handle({Result::error{describeError(e)}}); });
    };
    run->step();
    return run->pending.future();
}

} // namespace qv
