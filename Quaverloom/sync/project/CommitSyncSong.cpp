// The sync of one open song: fetch, then pull and push as the branch's state asks, then the missing fragments.
#include "sync/project/CommitSyncService.h"

#include <QPointer>
#include <QPromise>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "async/Async.h"
#include "async/SyncAsync.h"
#include "project/SongProject.h"
#include "storage/DatabaseManager.h"
#include "storage/StorageError.h"
#include "sync/BranchStates.h"

namespace qv {

namespace {
// The downloads one call waits for: done when the last has ended, or when given up on.
class DownloadWait {
public:
    // The count is the number of downloads queued by one call; the promise is started at once so
    // the returned future stays running until finish() completes it.
    explicit DownloadWait(std::size_t count)
        : left_(count) {
        promise_.start();
    }
    QFuture<void> future() { return promise_.future(); }
    std::size_t count() const { return left_; }
    bool isFinished() const { return finished_; }
    // Each ended download lowers the count, and the last one finishes the wait: with 3 downloads,
    // calls take it 3→2→1→0 and the third finishes. The `left_ > 0` test keeps calls made after
    // the count reached zero from wrapping it around.
    void ended() {
        if (left_ > 0 && --left_ == 0) finish();
    }
    // Both the last ended download and the time limit call this, in either order; the exchange
    // lets only the first one finish the promise, and the second returns without touching it.
    void finish() {
        if (std::exchange(finished_, true)) return;
        promise_.finish();
    }

private:
    QPromise<void> promise_;
    std::size_t left_;
    bool finished_ = false;
};
} // namespace

// Any exception, whether from databaseAway or from the save, is logged with `errorLine` in front
// and becomes the returned text, so callers only check the optional.
std::optional<std::string> CommitSyncService::saveAfterServerChange(SongProject& project, const std::string& errorLine) {
    project.setCheckedOutCommitID(std::nullopt);
    project.updateCurrentState();
    try {
        // Checking before the write keeps the save from starting a new database in a folder whose
        // database is missing or unreadable; throwing sends that reason down the same path as a
        // failed save.
        if (auto away = databaseAway(project.storageFolder(), project.displayName())) throw Error(*away);
        databaseManager_.saveProject(project.saveData());
        return std::nullopt;
    } catch (const std::exception& e) {
        const std::string text = e.what();
        logger_.error([&] { return errorLine + text; });
        return text;
    }
}

// Starts with status fetching and no last error. The future resolves with a SyncResult: failures
// come back as SyncResult::Error values, not as exceptions. When branches the song was saved on
// and then left still exist, the result is passed on only after those branches have been pushed.
QFuture<SyncResult> CommitSyncService::sync(Uuid songID, SongProject& project, CommitSyncQueue& queue,
                                            std::optional<ServerSongHint> hint,
                                            std::set<std::string> savedBranches) {
    setStatus({SyncStatus::fetching{}});
    setLastError(std::nullopt);
    const auto current = project.dag().currentBranch();
    // With no current branch in the graph, the main branch is the one synced.
    const std::string branch = current ? current->name : std::string(mainBranchName);
    const std::optional<std::string> owner = project.sharedSongOwnerID();
    const std::string name = project.displayName();
    // Remembered so that shownName can name this song in later failures.
    songNames_[songID] = name;
    // The song exists here: its database being away (moved, restored, unreadable) is no new song, and
    // nothing the server has may start a database of its own in its folder. Nothing is known of its
    // branches meanwhile.
    std::optional<std::string> away;
    // databaseAway can throw itself; its text then counts as the reason to step aside.
    try {
        away = databaseAway(songFolder(songID, owner), name);
    } catch (const std::exception& e) {
        away = e.what();
    }
    if (away) {
        logger_.warn([&] { return "sync: stepping aside: " + *away; });
        // The branch states are cleared, and `changed` emitted, only when there were some.
        if (!branchStates_.empty()) {
            branchStates_.clear();
            emit changed();
        }
        fail(*away);
        // No fetch and no queue work happen here: the caller gets a ready future with the reason.
        return QtFuture::makeReadyFuture(SyncResult{SyncResult::Error{*away}});
    }
    Pending<SyncResult> pending;
    // Passes a phase's result on to `pending`; an exception from the phase becomes an Error
    // result, so `pending` is resolved and never rejected.
    const auto resolveWith = [pending](QFuture<SyncResult> future, QObject* context) {
        net::settle(future, context, [pending](const SyncResult& r) { pending.resolve(r); },
                    [pending](std::exception_ptr e) { pending.resolve({SyncResult::Error{describeError(e)}}); });
    };

    // Picks the phase from the current branch's fetched state. For example, {main: behind} leads
    // to pullAndPushPhase and {main: ahead} to pushPhase. A branch missing from the states is
    // pushed, synced ends as UpToDate, and any other state ends as an error.
    const auto choose = [=, this, &project, &queue](const FetchResult& fetched, const std::set<std::string>& created) {
        const auto it = fetched.branchStates.find(branch);
        if (it == fetched.branchStates.end()) return resolveWith(pushPhase(songID, branch, project, owner), this);
        // A branch just taken over from the server matches its remote head, so its fetched "remote
        // only" state is stale and would otherwise start a pull it does not need.
        const BranchSyncState state = created.contains(branch) ? BranchSyncState{BranchSyncState::synced{}} : it->second;
        logger_.info([&] { return "sync: branch '" + loggable(branch) + "' state = " + state.valueText(); });
        using S = BranchSyncState;
        if (state.is<S::ahead>() || state.is<S::noRemote>())
            return resolveWith(pushPhase(songID, branch, project, owner), this);
        if (state.is<S::behind>() || state.is<S::diverged>() || state.is<S::remoteOnly>())
            return resolveWith(pullAndPushPhase(songID, branch, project, queue, owner), this);
        if (state.is<S::synced>()) {
            setStatus({SyncStatus::idle{}});
            return pending.resolve({SyncResult::UpToDate{}});
        }
        logger_.warn("sync: branch state UNKNOWN, returning error");
        setStatus({SyncStatus::idle{}});
        pending.resolve({SyncResult::Error{"Unable to determine sync state"}});
    };

    // Songs with unknown events stop here, before any write: the project is flagged and the result
    // is UpToDate. Otherwise, branches found only on the server are created under the gate before
    // choose runs.
    const auto decide = [=, this, &project](const FetchResult& fetched) {
        if (fetched.hasUnknownEvents) {
            project.setHasUnknownEvents(true);
            logger_.warn("sync: unknown events detected — editing and push disabled for this song");
            setStatus({SyncStatus::idle{}});
            return pending.resolve({SyncResult::UpToDate{}});
        }
        const bool remoteOnly = std::any_of(fetched.branchStates.begin(), fetched.branchStates.end(),
                                            [](const auto& entry) { return entry.second.template is<BranchSyncState::remoteOnly>(); });
        // With no remote-only branch there is nothing to create, so the gate is not entered.
        if (!remoteOnly) return choose(fetched, {});
        struct Created {
            std::set<std::string> names;
            std::optional<std::string> error;
        };
        // Branches only on the server are taken over and saved at once, so that the next fetch
        // finds them level rather than "remote only" again. The history they are read from and the
        // save are the song's alone meanwhile.
        gate_.whileHolding(
            songID, this,
            [=, this, &project] {
                Created created;
                // Every remote-only branch is taken over, not just the one being synced.
                for (const auto& [remoteName, state] : fetched.branchStates) {
                    if (!state.is<BranchSyncState::remoteOnly>()) continue;
                    const PullResult r = createLocalBranchFromRemote(songID, remoteName, project.dag(), owner);
                    // A successful creation reports itself as a fast-forward; a failure is logged;
                    // any other outcome is neither logged nor counted as created.
                    if (std::holds_alternative<PullResult::fastForward>(r.value)) {
                        logger_.info([&] { return "sync: successfully created local branch '" + loggable(remoteName) + "'"; });
                        created.names.insert(remoteName);
                    } else if (const auto* failed = std::get_if<PullResult::failed>(&r.value)) {
                        logger_.warn([&] {
                            return "sync: failed to create local branch '" + loggable(remoteName) +
                                   "': " + failed->error->valueText();
                        });
                    }
                }
                // The save runs only if a branch was created, and it runs while the gate is still
                // held.
                if (!created.names.empty()) created.error = saveAfterServerChange(project, "sync: failed to save project: ");
                return created;
            },
            [=, this](const Created& created) {
                // A failed save ends the sync through fail, and choose is never reached.
                if (created.error) {
                    fail(*created.error);
                    return pending.resolve({SyncResult::Error{*created.error}});
                }
                choose(fetched, created.names);
            });
    };

    const std::optional<std::vector<RemoteBranchInfo>> knownBranches = hint ? hint->branches : std::nullopt;
    // Runs once the remote song is known to exist. It uses fetchOwn so that only this fetch's
    // failure can end this sync.
    const auto afterRemoteSong = [=, this, &queue]() {
        net::settle(
            fetchOwn(songID, owner, knownBranches), this,
            [=, this, &queue](const FetchOutcome& outcome) {
                // A failed fetch ends the sync with its text: nothing is known about the server. Only
                // this fetch's own failure counts: another song's sync may have failed meanwhile.
                if (outcome.error) return pending.resolve({SyncResult::Error{*outcome.error}});
                const FetchResult& fetched = outcome.result;
                // A song of the user's own with no branches and no new commits on the server
                // counts as new. Its database is uploaded and the queue is given up to 15 seconds,
                // then decide runs on the same fetch result. Shared songs never take this path.
                if (!owner && fetched.fetchedBranches.empty() && fetched.newCommitCount == 0) {
                    logger_.info("sync: new song detected, uploading database");
                    // waitForSync finishes whether the queue drained or the time ran out; decide
                    // runs in either case.
                    return afterwards(queue.pushDatabase(songID, name), this, [=, this, &queue] {
                        afterwards(queue.waitForSync(15), this, [=] { decide(fetched); });
                    });
                }
                decide(fetched);
            },
            [pending](std::exception_ptr e) { pending.resolve({SyncResult::Error{describeError(e)}}); });
    };

    // Remote song creation is skipped for shared songs and for songs the server already lists;
    // every other song is created through the queue first.
    if (owner) {
        logger_.info([&] { return "sync: syncing shared song for owner " + loggable(*owner); });
        logger_.info("sync: shared song, skipping remote song creation");
        afterRemoteSong();
    } else if (hint && hint->listed) {
        logger_.info("sync: the server lists the song, skipping remote song creation");
        afterRemoteSong();
    } else {
        logger_.info([&] { return "sync: ensuring remote song exists for " + loggable(name); });
        // Under the queue's contract this future always finishes. The queue then gets up to 15
        // seconds before the fetch.
        afterwards(queue.createRemoteSong(songID, name), this, [=, this, &queue] {
            afterwards(queue.waitForSync(15), this, [=, this] {
                logger_.info("sync: remote song setup complete");
                afterRemoteSong();
            });
        });
    }
    // Branches saved on and since left, that still exist in the graph. Example: saved {main, solo,
    // gone} while on main, with gone deleted, gives [solo].
    std::vector<std::string> left;
    for (const std::string& saved : savedBranches)
        if (saved != branch && project.dag().getBranch(saved)) left.push_back(saved);
    // With no such branch, the caller waits on the current branch's result alone.
    if (left.empty()) return pending.future();
    // Carries the current branch's result, unchanged, once the left branches have been pushed;
    // their outcomes never alter it.
    Pending<SyncResult> synced;
    net::settle(
        pending.future(), this,
        [=, this, &project](const SyncResult& result) {
            // The left branches are pushed after the current branch's result is known, whatever
            // that result was, error included.
            pushLeftBranches(songID, project, owner, left, [synced, result] { synced.resolve(result); });
        },
        [synced](std::exception_ptr e) { synced.reject(e); });
    return synced.future();
}

// Pushes one branch at a time: the vector is taken by value, its front branch is removed and
// pushed, and the call recurses on the rest once that push settles. An empty list calls `then` at
// once.
void CommitSyncService::pushLeftBranches(Uuid songID, SongProject& project, std::optional<std::string> ownerID,
                                         std::vector<std::string> branches, std::function<void()> then) {
    if (branches.empty()) return then();
    const std::string branch = branches.front();
    branches.erase(branches.begin());
    logger_.info([&] { return "sync: pushing branch '" + loggable(branch) + "', saved on and left since"; });
    const auto next = [=, this, &project] { pushLeftBranches(songID, project, ownerID, branches, then); };
    net::settle(
        push(songID, branch, ownerID, &project), this,
        [=, this](const PushResult& r) {
            // A branch moved on the server too, or a push that failed, waits for its own sync, when the
            // user is on it again: this sync's song is not at fault.
            if (r.isRejected())
                logger_.warn([&] { return "sync: branch '" + loggable(branch) + "' moved on the server; it is merged when it is synced"; });
            else if (const auto* failed = std::get_if<PushResult::failed>(&r.value))
                logger_.warn([&] { return "sync: branch '" + loggable(branch) + "' not pushed: " + describeError(failed->error); });
            // Moves on whatever the outcome, and also after an exception, so one branch's failure
            // never stops the branches after it.
            next();
        },
        [next](std::exception_ptr) { next(); });
}

// Turns a PushResult into a SyncResult. A rejected push leaves the status idle and asks for
// another sync; only a failed push sets an error status.
QFuture<SyncResult> CommitSyncService::pushPhase(Uuid songID, std::string branch, SongProject& project,
                                                 std::optional<std::string> ownerID) {
    setStatus({SyncStatus::pushing{}});
    Pending<SyncResult> pending;
    net::settle(
        push(songID, branch, ownerID, &project), this,
        [=, this](const PushResult& r) {
            if (const auto* ok = std::get_if<PushResult::success>(&r.value)) {
                logger_.info([&] { return "pushPhase: successfully pushed " + std::to_string(ok->pushedCommitCount) + " commits"; });
                setStatus({SyncStatus::idle{}});
                return pending.resolve({SyncResult::Pushed{ok->pushedCommitCount}});
            }
            if (const auto* rejected = std::get_if<PushResult::rejected>(&r.value)) {
                logger_.warn([&] {
                    return "pushPhase: push rejected - server head=CommitID(hash: \"" + rejected->serverHead.hash +
                           "\"), version=" + std::to_string(rejected->serverVersion);
                });
                setStatus({SyncStatus::idle{}});
                return pending.resolve({SyncResult::Error{"Push rejected - server has new changes. Please sync again."}});
            }
            if (const auto* failed = std::get_if<PushResult::failed>(&r.value)) {
                const std::string text = describeError(failed->error);
                logger_.error([&] { return "pushPhase: push failed - " + text; });
                setStatus({SyncStatus::error{text}});
                return pending.resolve({SyncResult::Error{text}});
            }
            // Any other push outcome is reported as up to date.
            logger_.info("pushPhase: already up to date");
            setStatus({SyncStatus::idle{}});
            pending.resolve({SyncResult::UpToDate{}});
        },
        [pending](std::exception_ptr e) { pending.resolve({SyncResult::Error{describeError(e)}}); });
    return pending.future();
}

// Pulls the branch. A fast-forward or merge is saved, then missing audio is fetched, then the
// branch is pushed: after a fast-forward only if a fresh fetch still shows local commits, after a
// merge always. Conflicts and failures end the phase; any other pull outcome goes straight to
// pushPhase.
QFuture<SyncResult> CommitSyncService::pullAndPushPhase(Uuid songID, std::string branch, SongProject& project,
                                                        CommitSyncQueue& queue, std::optional<std::string> ownerID) {
    setStatus({SyncStatus::pulling{}});
    Pending<SyncResult> pending;
    // Like resolveWith: an exception from the forwarded phase becomes an Error result.
    const auto forward = [this, pending](QFuture<SyncResult> future) {
        net::settle(future, this, [pending](const SyncResult& r) { pending.resolve(r); },
                    [pending](std::exception_ptr e) { pending.resolve({SyncResult::Error{describeError(e)}}); });
    };
    // Each save holds the song only while it writes: the fragment downloads after it wait on the
    // queue, whose transfers of this song need the song.
    const auto saveThen = [=, this, &project](const char* errorLine, std::function<void()> then) {
        // The gate is held only for the save; `then` runs after the gate is left. A failed save
        // ends the phase through fail and never calls `then`.
        gate_.whileHolding(
            songID, this, [this, &project, errorLine] { return saveAfterServerChange(project, errorLine); },
            [=, this](const std::optional<std::string>& error) {
                if (!error) return then();
                fail(*error);
                pending.resolve({SyncResult::Error{*error}});
            });
    };
    // `n` is the number of commits the fast-forward took. The refetch uses the public fetch, so a
    // failed refetch gives no state for the branch and the phase still reports the pull.
    const auto afterFastForward = [=, this, &project, &queue](std::int64_t n) {
        afterwards(downloadMissingFragments(project, queue), this, [=, this, &project] {
            net::settle(
                fetch(songID, ownerID), this,
                [=, this, &project](const FetchResult& again) {
                    const auto it = again.branchStates.find(branch);
                    // Local commits the server lacks remain after the fast-forward, so the phase
                    // goes on to push them instead of reporting the pull.
                    if (it != again.branchStates.end() && it->second.needsPush())
                        return forward(pushPhase(songID, branch, project, ownerID));
                    setStatus({SyncStatus::idle{}});
                    logger_.info([&] {
                        return "pullAndPushPhase: Fast-forward complete, returning .pulled(" + std::to_string(n) + ")";
                    });
                    pending.resolve({SyncResult::Pulled{n}});
                },
                [pending](std::exception_ptr e) { pending.resolve({SyncResult::Error{describeError(e)}}); });
        });
    };
    // Counts the commits the second parent has that the first lacks. For example, if the second
    // parent lies 3 commits past the common ancestor, `taken` is 3. The count stays 0 unless there
    // are exactly two parents and both are stored.
    const auto afterMerge = [=, this, &project, &queue](const std::vector<CommitID>& parents) {
        // The commits taken from the server: the remote side's own, not the merge commit.
        std::int64_t taken = 0;
        if (parents.size() == 2) {
            const HistoryIndex index(project.dag().commits());
            if (index.isStored(parents[0]) && index.isStored(parents[1]))
                taken = index.aheadBehind(parents[1], parents[0]).ahead;
        }
        afterwards(downloadMissingFragments(project, queue), this, [=, this, &project] {
            net::settle(
                push(songID, branch, ownerID, &project), this,
                [=, this](const PushResult& p) {
                    // Only a successful push reports the merge; a rejected one leaves the status
                    // idle with an error result.
                    if (p.isSuccess()) {
                        setStatus({SyncStatus::idle{}});
                        return pending.resolve({SyncResult::Merged{taken}});
                    }
                    if (p.isRejected()) {
                        setStatus({SyncStatus::idle{}});
                        return pending.resolve({SyncResult::Error{"Push rejected after merge - server has new changes"}});
                    }
                    const std::string text = describeError(std::get<PushResult::failed>(p.value).error);
                    setStatus({SyncStatus::error{text}});
                    pending.resolve({SyncResult::Error{"Merge succeeded but push failed: " + text}});
                },
                [pending](std::exception_ptr e) { pending.resolve({SyncResult::Error{describeError(e)}}); });
        });
    };
    net::settle(
        pull(songID, branch, project.dag(), ownerID, &project), this,
        [=, this, &project](const PullResult& r) {
            // The fast-forward's commit count is what the result reports as pulled.
            if (const auto* ff = std::get_if<PullResult::fastForward>(&r.value)) {
                const std::int64_t n = ff->commitCount;
                return saveThen("Failed to save project after fast-forward: ", [=] { afterFastForward(n); });
            }
            if (const auto* merged = std::get_if<PullResult::merged>(&r.value)) {
                const std::vector<CommitID> parents = merged->mergeCommit.parentIDs;
                return saveThen("Failed to save project after merge: ", [=] { afterMerge(parents); });
            }
            // Nothing is saved or pushed: the conflict set goes back to the caller, and the status
            // stays resolvingConflicts.
            if (const auto* conflicts = std::get_if<PullResult::conflicts>(&r.value)) {
                setStatus({SyncStatus::resolvingConflicts{}});
                return pending.resolve({SyncResult::Conflicts{conflicts->set}});
            }
            if (const auto* failed = std::get_if<PullResult::failed>(&r.value)) {
                const std::string text = failed->error->localizedDescription();
                setStatus({SyncStatus::error{text}});
                return pending.resolve({SyncResult::Error{text}});
            }
            // Any other pull outcome goes straight to the push phase.
            forward(pushPhase(songID, branch, project, ownerID));
        },
        [pending](std::exception_ptr e) { pending.resolve({SyncResult::Error{describeError(e)}}); });
    return pending.future();
}

// Lists the fragments of the shown state whose audio file is not on disk and queues a pull for
// each. The returned future finishes when every pull has ended or the time limit is hit, whichever
// comes first.
QFuture<void> CommitSyncService::downloadMissingFragments(SongProject& project, CommitSyncQueue& queue) {
    // The folder the song was loaded from: a shared song's own folder, not the user's.
    const std::filesystem::path audio = project.audioFolder();
    std::error_code ignored;
    // A failure to create the folder is ignored; the existence checks below then report the files
    // as missing.
    std::filesystem::create_directories(audio, ignored);
    struct Missing {
        Uuid id;
        std::string file;
    };
    std::vector<Missing> missing;
    const std::filesystem::path songFolder = songFolderOfAudioFolder(audio);
    for (const auto& [id, fragment] : project.currentState().fragments) {
        std::filesystem::path file;
        try {
            file = fragmentFilePath(songFolder, fragment.audioFileURL);
        } catch (const UnsafePathError&) {
            continue; // a name that leaves the audio folder is never fetched
        }
        // An error from the existence check also counts the file as missing.
        if (!std::filesystem::exists(file, ignored)) missing.push_back({id, fragment.audioFileURL});
    }
    // With nothing missing, no wait object or timer is made and the future is already finished.
    if (missing.empty()) return QtFuture::makeReadyFuture();
    // This song's downloads only: other work in the queue (another song's, a take that is away)
    // would hold the caller back for as long as it stays there.
    auto wait = std::make_shared<DownloadWait>(missing.size());
    const std::string name = project.displayName();
    // Each pull ends the wait once; with 2 missing files the future finishes after both have
    // ended.
    for (const Missing& m : missing)
        afterwards(queue.pullFragment(project.id(), name, m.id, m.file, project.sharedSongOwnerID()), this,
                   [wait] { wait->ended(); });
    // A download the queue keeps retrying stays queued; the caller goes on without it.
    QTimer::singleShot(downloadWaitLimit, this, [this, weak = std::weak_ptr<DownloadWait>(wait)] {
        // When no continuation still holds the wait, or it has already finished, the timer has
        // nothing to do and logs nothing.
        const auto left = weak.lock();
        if (!left || left->isFinished()) return;
        logger_.warn([&] {
            return "downloadMissingFragments: " + std::to_string(left->count()) +
                   " downloads still queued after " + std::to_string(downloadWaitLimit.count()) + "s";
        });
        // Later ended calls still lower the count but find the promise finished and finish nothing
        // again.
        left->finish();
    });
    return wait->future();
}

} // namespace qv
