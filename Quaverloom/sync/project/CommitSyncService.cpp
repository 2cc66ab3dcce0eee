#include "sync/project/CommitSyncService.h"

#include <QPointer>
#include <QPromise>

#include <algorithm>
#include <deque>
#include <functional>
#include <set>
#include <unordered_set>

#include "async/Async.h"
#include "project/SongProject.h"
#include "storage/DatabaseManager.h"
#include "sync/BranchStates.h"
#include "async/SyncAsync.h"

namespace qv {

namespace {

std::string gitSyncText(GitSyncError::Kind kind) {
    switch (kind) {
    case GitSyncError::Kind::unresolvedConflicts: return "Cannot complete merge with unresolved conflicts";
    case GitSyncError::Kind::mergeFailed: return "Merge operation failed";
    case GitSyncError::Kind::noLocalBranch: return "Local branch not found";
    case GitSyncError::Kind::noRemoteBranch: return "Remote branch not found";
    }
    return "Merge operation failed";
}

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


std::unordered_set<std::string> ancestorHashes(const CommitMap& commits, const CommitID& start) {
    std::unordered_set<std::string> seen{start.hash};
    std::deque<const CommitID*> queue{&start};
    while (!queue.empty()) {
        const auto it = commits.find(*queue.front());
        queue.pop_front();
        if (it == commits.end()) continue;
        for (const CommitID& parent : it->second.parentIDs)
            if (seen.insert(parent.hash).second) queue.push_back(&parent);
    }
    return seen;
}


PullResult pullFailed(PullError::Case error) {
    return PullResult{PullResult::failed{std::make_shared<const PullError>(std::move(error))}};
}

// What `write` threw, or nothing.
template <class Write> std::exception_ptr caught(Write write) {
    try {
        write();
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

} // namespace

GitSyncError::GitSyncError(Kind kind)
    : Error(gitSyncText(kind))
    , kind_(kind) {}

CommitSyncService::CommitSyncService(QUrl baseURL, std::string userId, SyncTokenProvider authTokenProvider,
                                     CommitSyncDatabaseProtocol& databaseManager, SongSyncGate& gate, QObject* parent)
    : CommitSyncService(std::make_shared<SyncNetworkClient>(std::move(baseURL), std::move(authTokenProvider)),
                        std::move(userId), databaseManager, gate, parent) {}

CommitSyncService::CommitSyncService(std::shared_ptr<SyncNetworkClientProtocol> networkClient, std::string userId,
                                     CommitSyncDatabaseProtocol& databaseManager, SongSyncGate& gate, QObject* parent)
    : QObject(parent)
    , networkClient_(std::move(networkClient))
    , databaseManager_(databaseManager)
    , gate_(gate)
    , userId_(std::move(userId)) {}

CommitSyncService::~CommitSyncService() = default;

void CommitSyncService::setStatus(SyncStatus status) {
    if (status == status_) return;
    status_ = std::move(status);
    emit changed();
}

void CommitSyncService::setLastError(std::optional<std::string> error) {
    if (error == lastError_) return;
    lastError_ = std::move(error);
    emit changed();
}

void CommitSyncService::setBranchState(const std::string& branch, BranchSyncState state) {
    const auto it = branchStates_.find(branch);
    if (it != branchStates_.end() && it->second == state) return;
    branchStates_[branch] = state;
    emit changed();
}

void CommitSyncService::setPendingConflicts(std::optional<RemoteMergeConflictSet> set) {
    pendingConflicts_ = std::move(set);
    emit changed();
}

void CommitSyncService::fail(const std::string& text) {
    setLastError(text);
    setStatus({SyncStatus::error{text}});
}

std::filesystem::path CommitSyncService::songFolder(const Uuid& songID, const std::optional<std::string>& ownerID) const {
    return ownerID ? databaseManager_.sharedSongFolder(userId_, *ownerID, songID)
                   : databaseManager_.songFolder(userId_, songID);
}

BranchSyncState CommitSyncService::getBranchState(const std::string& branch) const {
    const auto it = branchStates_.find(branch);
    return it == branchStates_.end() ? BranchSyncState{} : it->second;
}

void CommitSyncService::cancelMerge() {
    setPendingConflicts(std::nullopt);
    setStatus({SyncStatus::idle{}});
}

QFuture<BranchStates> CommitSyncService::calculateBranchStates(Uuid songID, std::optional<std::string> ownerID,
                                                               std::vector<RemoteBranch> remoteBranches) {
    try {
        auto data = databaseManager_.loadCommitGraph(songFolder(songID, ownerID));
        if (!data || data->commits.empty()) {
            logger_.error([&] { return "calculateBranchStates: No DAG data found for song " + songID.toString(); });
            return QtFuture::makeReadyFuture(BranchStates{});
        }
        logger_.info([&] {
            return "calculateBranchStates: Loaded " + std::to_string(data->commits.size()) + " commits, " +
                   std::to_string(data->branches.size()) + " branches from database";
        });
        return computeBranchStatesAsync(std::move(data->commits), std::move(data->branches), std::move(remoteBranches));
    } catch (...) {
        return net::failedFuture<BranchStates>(std::current_exception());
    }
}

QFuture<FetchResult> CommitSyncService::fetch(Uuid songID, std::optional<std::string> ownerID,
                                              std::optional<std::vector<RemoteBranchInfo>> serverBranches) {
    setStatus({SyncStatus::fetching{}});
    setLastError(std::nullopt);
    Pending<FetchResult> pending;
    const auto failed = [this, pending](std::exception_ptr error) {
        fail(describeError(error));
        pending.resolve(FetchResult{{}, 0, {}, Date::now(), false});
    };
    const auto finish = [this, pending](std::vector<RemoteBranch> fetched, std::int64_t count, const BranchStates& states,
                                        bool hasUnknownEvents) {
        if (states != branchStates_) {
            branchStates_ = states;
            emit changed();
        }
        const Date now = Date::now();
        if (lastFetchDate_ != now) {
            lastFetchDate_ = now;
            emit changed();
        }
        setStatus({SyncStatus::idle{}});
        pending.resolve(FetchResult{std::move(fetched), count, states, now, hasUnknownEvents});
    };
    std::filesystem::path folder;
    try {
        folder = songFolder(songID, ownerID);
    } catch (...) {
        failed(std::current_exception());
        return pending.future();
    }
    using SyncHeads = CommitSyncDatabaseProtocol::SyncHeads;

    // Stores what the server sent and compares the branches.
    const auto store = [=, this](const std::vector<RemoteBranchInfo>& branches, const std::vector<CommitDTO>& commits,
                                 const HashSet& known, const std::optional<SyncHeads>& heads) {
        bool hasUnknownEvents = false;
        std::vector<RemoteBranch> fetched;
        std::vector<RemoteBranch> changed;
        try {
            // Whatever client answered: nothing unchecked reaches the database.
            syncwire::checkBatch(commits, known, false);
            for (const CommitDTO& commit : commits) {
                for (const DAWEvent& event : commit.events)
                    if (event.is<DAWEvent::unknown>()) hasUnknownEvents = true;
                if (hasUnknownEvents) break;
            }
            std::unordered_map<std::string, RemoteBranch> stored;
            if (heads)
                for (const RemoteBranch& remote : heads->remoteBranches) stored.insert_or_assign(remote.name, remote);
            for (const RemoteBranchInfo& info : branches) {
                if (!syncwire::isCommitHash(info.headCommitHash))
                    throw SyncNetworkError(SyncNetworkError::Kind::invalidResponse);
                RemoteBranch remote = info.toRemoteBranch(remoteName);
                // A branch the server left as it was is not written again: an unchanged sync reads
                // and never waits for the disk.
                const auto it = stored.find(remote.name);
                if (it == stored.end() || it->second.headCommitID != remote.headCommitID ||
                    it->second.version != remote.version) {
                    changed.push_back(remote);
                    stored.insert_or_assign(remote.name, remote);
                }
                fetched.push_back(std::move(remote));
            }
        } catch (...) {
            return failed(std::current_exception());
        }
        const auto count = static_cast<std::int64_t>(commits.size());
        const auto compare = [=, this] {
            // Nothing new stored and every branch either level with the server or only on one side:
            // the states follow from the heads alone, without the history or a worker thread.
            if (count == 0 && heads && heads->commitCount > 0 && !branchStatesNeedHistory(heads->branches, fetched)) {
                logger_.info([&] {
                    return "calculateBranchStates: Loaded " + std::to_string(heads->commitCount) + " commits, " +
                           std::to_string(heads->branches.size()) + " branches from database";
                });
                const BranchStates states = computeBranchStates({}, heads->branches, fetched);
                return finish(fetched, count, states, hasUnknownEvents);
            }
            net::settle(
                calculateBranchStates(songID, ownerID, fetched), this,
                [=](const BranchStates& states) { finish(fetched, count, states, hasUnknownEvents); }, failed);
        };
        if (commits.empty() && changed.empty()) return compare();
        // A free song is written at once, from the answer itself; only a wait for the song keeps a
        // copy of a batch that may be a whole history.
        std::shared_ptr<const std::vector<CommitDTO>> kept;
        const std::vector<CommitDTO>* batch = &commits;
        if (gate_.isHeld(songID)) {
            kept = std::make_shared<const std::vector<CommitDTO>>(commits);
            batch = kept.get();
        }
        gate_.whileHolding(
            songID, this,
            [=, this, kept = std::move(kept)] {
                return caught([&] {
                    if (!batch->empty()) databaseManager_.importCommitDTOs(folder, *batch);
                    for (const RemoteBranch& remote : changed) databaseManager_.saveServerBranch(folder, remote);
                });
            },
            [=](const std::exception_ptr& error) {
                if (error) return failed(error);
                compare();
            });
    };

    auto client = networkClient_;
    const auto withBranches = [=, this](const std::vector<RemoteBranchInfo>& branches) {
        std::optional<SyncHeads> heads;
        try {
            std::vector<std::string> names, hashes;
            for (const RemoteBranchInfo& b : branches) {
                names.push_back(b.name);
                hashes.push_back(b.headCommitHash);
            }
            heads = databaseManager_.loadSyncHeads(folder, remoteName, names, hashes);
        } catch (...) {
            return failed(std::current_exception());
        }
        // Every server head stored here: its history is too (imports keep parents), so there is
        // nothing to fetch.
        const bool allStored = std::all_of(branches.begin(), branches.end(), [&](const RemoteBranchInfo& b) {
            return heads && heads->storedHashes.contains(b.headCommitHash);
        });
        if (allStored) return store(branches, {}, {}, heads);
        HashSet known;
        try {
            known = databaseManager_.commitHashes(folder);
        } catch (...) {
            return failed(std::current_exception());
        }
        net::settle(
            client->fetchCommits(songID, known), this,
            [=](const std::vector<CommitDTO>& commits) { store(branches, commits, known, heads); }, failed);
    };
    if (serverBranches) withBranches(*serverBranches);
    else net::settle(client->fetchBranches(songID), this, withBranches, failed);
    return pending.future();
}

QFuture<PushResult> CommitSyncService::push(Uuid songID, std::string branch, std::optional<std::string> ownerID,
                                            SongProject* project) {
    if (project && project->hasUnknownEvents()) {
        logger_.warn("push: blocked — song contains unknown events, update the client");
        return QtFuture::makeReadyFuture(PushResult{PushResult::failed{std::make_exception_ptr(
            Error("This song holds edits from a newer version of the program; update it to push"))}});
    }
    // Only songs shared with the user are guarded; the user's own songs are theirs to push.
    const bool shared = ownerID || (project && project->sharedSongOwnerID());
    if (shared && pushGuard_ && !pushGuard_(songID)) {
        logger_.warn("push: blocked — the song is shared with this user read-only");
        return QtFuture::makeReadyFuture(
            PushResult{PushResult::failed{std::make_exception_ptr(SyncNetworkError(SyncNetworkError::Kind::forbidden, 403))}});
    }
    setStatus({SyncStatus::pushing{}});
    setLastError(std::nullopt);
    logger_.info([&] {
        return "push: starting for song " + songID.toString() + ", branch '" + loggable(branch) +
               "', ownerID=" + (ownerID ? loggable(*ownerID) : std::string("nil"));
    });
    Pending<PushResult> pending;
    const auto failed = [this, pending](std::exception_ptr error) {
        const std::string text = describeError(error);
        logger_.error([&] { return "push: ERROR - " + text; });
        fail(text);
        pending.resolve(PushResult{PushResult::failed{error}});
    };
    const auto done = [this, pending](PushResult result) {
        setStatus({SyncStatus::idle{}});
        pending.resolve(std::move(result));
    };

    std::filesystem::path folder;
    CommitID local;
    std::optional<RemoteBranch> remote;
    std::vector<CommitDTO> dtos;
    try {
        folder = songFolder(songID, ownerID);
        const auto data = databaseManager_.loadVersionControlData(folder);
        const auto it = data ? data->branches.find(branch) : BranchMap::const_iterator{};
        if (!data || data->commits.empty() || it == data->branches.end()) {
            // Nothing to push is not "up to date": the branch the caller named does not exist here.
            logger_.warn([&] { return "push: branch '" + loggable(branch) + "' not found locally"; });
            throw GitSyncError(GitSyncError::Kind::noLocalBranch);
        }
        local = it->second.headCommitID;
        remote = databaseManager_.remoteBranch(folder, remoteName, branch);
        const auto ours = ancestorHashes(data->commits, local);
        if (remote) {
            if (remote->headCommitID == local) {
                done({PushResult::upToDate{}});
                return pending.future();
            }
            if (!ours.contains(remote->headCommitID.hash)) {
                done({PushResult::rejected{remote->headCommitID, remote->version}});
                return pending.future();
            }
        }
        std::unordered_set<std::string> theirs;
        if (remote) theirs = ancestorHashes(data->commits, remote->headCommitID);
        std::vector<std::string> toSend;
        for (const std::string& hash : ours)
            if (!theirs.contains(hash) && data->commits.contains(CommitID{hash})) toSend.push_back(hash);
        if (toSend.empty()) {
            done({PushResult::upToDate{}});
            return pending.future();
        }
        dtos = databaseManager_.commitDTOs(folder, toSend);
    } catch (...) {
        failed(std::current_exception());
        return pending.future();
    }
    const std::int64_t expected = remote ? remote->version : 0;
    auto client = networkClient_;
    net::settle(
        client->pushCommits(songID, std::move(dtos)), this,
        [=, this](std::int64_t inserted) {
            net::settle(
                client->updateBranchHead(songID, branch, local.hash, expected), this,
                [=, this](const BranchUpdateResult& answer) {
                    if (const auto* conflict = std::get_if<BranchUpdateResult::conflict>(&answer.value)) {
                        logger_.error([&] {
                            return "push: CONFLICT - serverHead=" + conflict->serverHead.substr(0, 8) +
                                   ", serverVersion=" + std::to_string(conflict->serverVersion);
                        });
                        return done({PushResult::rejected{CommitID{conflict->serverHead}, conflict->serverVersion}});
                    }
                    const std::int64_t newVersion = std::get<BranchUpdateResult::success>(answer.value).newVersion;
                    gate_.whileHolding(
                        songID, this,
                        [=, this] {
                            return caught([&] {
                                databaseManager_.saveServerBranch(
                                    folder, RemoteBranch{branch, remoteName, local, newVersion, Date::now()});
                            });
                        },
                        [=, this](const std::exception_ptr& error) {
                            if (error) return failed(error);
                            setBranchState(branch, {BranchSyncState::synced{}});
                            logger_.info([&] {
                                return "push: SUCCESS - newVersion=" + std::to_string(newVersion) + ", pushed " +
                                       std::to_string(inserted) + " commits";
                            });
                            done({PushResult::success{newVersion, inserted}});
                        });
                },
                failed);
        },
        failed);
    return pending.future();
}

QFuture<PullResult> CommitSyncService::pull(Uuid songID, std::string branch, CommitDAG& dag,
                                            std::optional<std::string> ownerID, SongProject* project) {
    setStatus({SyncStatus::pulling{}});
    setLastError(std::nullopt);
    Pending<PullResult> pending;
    QPointer<SongProject> song(project);
    const bool hadProject = project != nullptr;
    net::settle(
        fetch(songID, ownerID), this,
        [=, this, &dag](const FetchResult& result) {
            if (hadProject && song && result.hasUnknownEvents) {
                song->setHasUnknownEvents(true);
                logger_.warn("pull: unknown events detected — editing and push disabled for this song");
                setStatus({SyncStatus::idle{}});
                return pending.resolve({PullResult::upToDate{}});
            }
            try {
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
    const CommitID head = remote->headCommitID;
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

PullResult CommitSyncService::applyMerge(Operation op, const std::string& branch, CommitDAG& dag, const CommitID& head,
                                         std::int64_t commitCount) {
    const MergeResult answer = dag.mergeRemote(head, userId_);
    if (const auto* ff = answer.get<MergeResult::fastForward>()) {
        setBranchState(branch, {BranchSyncState::synced{}});
        setStatus({SyncStatus::idle{}});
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
    if (!dag.createBranch(branch, userId_, head)) {
        logger_.error([&] {
            return "createLocalBranchFromRemote: Failed to create local branch '" + loggable(branch) + "' from remote";
        });
        setStatus({SyncStatus::idle{}});
        return pullFailed(PullError::noCommonAncestor{});
    }
    setBranchState(branch, {BranchSyncState::synced{}});
    setStatus({SyncStatus::idle{}});
    return {PullResult::fastForward{head, 0}};
}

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

namespace qv {

namespace {


// A fragment's file name names a file inside the audio folder and nothing else.
bool isBareFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

} // namespace

std::optional<std::string> CommitSyncService::saveAfterServerChange(SongProject& project, const std::string& errorLine) {
    project.setCheckedOutCommitID(std::nullopt);
    project.updateCurrentState();
    try {
        databaseManager_.saveProject(project.saveData());
        return std::nullopt;
    } catch (const std::exception& e) {
        const std::string text = e.what();
        logger_.error([&] { return errorLine + text; });
        return text;
    }
}

QFuture<SyncResult> CommitSyncService::sync(Uuid songID, SongProject& project, CommitSyncQueue& queue,
                                            std::optional<ServerSongHint> hint) {
    setStatus({SyncStatus::fetching{}});
    setLastError(std::nullopt);
    const auto current = project.dag().currentBranch();
    const std::string branch = current ? current->name : std::string(mainBranchName);
    const std::optional<std::string> owner = project.sharedSongOwnerID();
    const std::string name = project.displayName();
    Pending<SyncResult> pending;
    const auto resolveWith = [pending](QFuture<SyncResult> future, QObject* context) {
        net::settle(future, context, [pending](const SyncResult& r) { pending.resolve(r); },
                    [pending](std::exception_ptr e) { pending.resolve({SyncResult::Error{describeError(e)}}); });
    };

    const auto choose = [=, this, &project, &queue](const FetchResult& fetched, const std::set<std::string>& created) {
        const auto it = fetched.branchStates.find(branch);
        if (it == fetched.branchStates.end()) return resolveWith(pushPhase(songID, branch, project, owner), this);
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

    const auto decide = [=, this, &project](const FetchResult& fetched) {
        if (fetched.hasUnknownEvents) {
            project.setHasUnknownEvents(true);
            logger_.warn("sync: unknown events detected — editing and push disabled for this song");
            setStatus({SyncStatus::idle{}});
            return pending.resolve({SyncResult::UpToDate{}});
        }
        const bool remoteOnly = std::any_of(fetched.branchStates.begin(), fetched.branchStates.end(),
                                            [](const auto& entry) { return entry.second.template is<BranchSyncState::remoteOnly>(); });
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
                for (const auto& [remoteName, state] : fetched.branchStates) {
                    if (!state.is<BranchSyncState::remoteOnly>()) continue;
                    const PullResult r = createLocalBranchFromRemote(songID, remoteName, project.dag(), owner);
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
                if (!created.names.empty()) created.error = saveAfterServerChange(project, "sync: failed to save project: ");
                return created;
            },
            [=, this](const Created& created) {
                if (created.error) {
                    fail(*created.error);
                    return pending.resolve({SyncResult::Error{*created.error}});
                }
                choose(fetched, created.names);
            });
    };

    const std::optional<std::vector<RemoteBranchInfo>> knownBranches = hint ? hint->branches : std::nullopt;
    const auto afterRemoteSong = [=, this, &queue]() {
        net::settle(
            fetch(songID, owner, knownBranches), this,
            [=, this, &queue](const FetchResult& fetched) {
                // A failed fetch ends the sync with its text: nothing is known about the server.
                if (lastError_) return pending.resolve({SyncResult::Error{*lastError_}});
                if (!owner && fetched.fetchedBranches.empty() && fetched.newCommitCount == 0) {
                    logger_.info("sync: new song detected, uploading database");
                    return afterwards(queue.pushDatabase(songID, name), this, [=, this, &queue] {
                        afterwards(queue.waitForSync(15), this, [=] { decide(fetched); });
                    });
                }
                decide(fetched);
            },
            [pending](std::exception_ptr e) { pending.resolve({SyncResult::Error{describeError(e)}}); });
    };

    if (owner) {
        logger_.info([&] { return "sync: syncing shared song for owner " + loggable(*owner); });
        logger_.info("sync: shared song, skipping remote song creation");
        afterRemoteSong();
    } else if (hint && hint->listed) {
        logger_.info("sync: the server lists the song, skipping remote song creation");
        afterRemoteSong();
    } else {
        logger_.info([&] { return "sync: ensuring remote song exists for " + loggable(name); });
        afterwards(queue.createRemoteSong(songID, name), this, [=, this, &queue] {
            afterwards(queue.waitForSync(15), this, [=, this] {
                logger_.info("sync: remote song setup complete");
                afterRemoteSong();
            });
        });
    }
    return pending.future();
}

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
            logger_.info("pushPhase: already up to date");
            setStatus({SyncStatus::idle{}});
            pending.resolve({SyncResult::UpToDate{}});
        },
        [pending](std::exception_ptr e) { pending.resolve({SyncResult::Error{describeError(e)}}); });
    return pending.future();
}

QFuture<SyncResult> CommitSyncService::pullAndPushPhase(Uuid songID, std::string branch, SongProject& project,
                                                        CommitSyncQueue& queue, std::optional<std::string> ownerID) {
    setStatus({SyncStatus::pulling{}});
    Pending<SyncResult> pending;
    const auto forward = [this, pending](QFuture<SyncResult> future) {
        net::settle(future, this, [pending](const SyncResult& r) { pending.resolve(r); },
                    [pending](std::exception_ptr e) { pending.resolve({SyncResult::Error{describeError(e)}}); });
    };
    // Each save holds the song only while it writes: the fragment downloads after it wait on the
    // queue, whose transfers of this song need the song.
    const auto saveThen = [=, this, &project](const char* errorLine, std::function<void()> then) {
        gate_.whileHolding(
            songID, this, [this, &project, errorLine] { return saveAfterServerChange(project, errorLine); },
            [=, this](const std::optional<std::string>& error) {
                if (!error) return then();
                fail(*error);
                pending.resolve({SyncResult::Error{*error}});
            });
    };
    const auto afterFastForward = [=, this, &project, &queue](std::int64_t n) {
        afterwards(downloadMissingFragments(project, queue), this, [=, this, &project] {
            net::settle(
                fetch(songID, ownerID), this,
                [=, this, &project](const FetchResult& again) {
                    const auto it = again.branchStates.find(branch);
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
            if (const auto* ff = std::get_if<PullResult::fastForward>(&r.value)) {
                const std::int64_t n = ff->commitCount;
                return saveThen("Failed to save project after fast-forward: ", [=] { afterFastForward(n); });
            }
            if (const auto* merged = std::get_if<PullResult::merged>(&r.value)) {
                const std::vector<CommitID> parents = merged->mergeCommit.parentIDs;
                return saveThen("Failed to save project after merge: ", [=] { afterMerge(parents); });
            }
            if (const auto* conflicts = std::get_if<PullResult::conflicts>(&r.value)) {
                setStatus({SyncStatus::resolvingConflicts{}});
                return pending.resolve({SyncResult::Conflicts{conflicts->set}});
            }
            if (const auto* failed = std::get_if<PullResult::failed>(&r.value)) {
                const std::string text = failed->error->localizedDescription();
                setStatus({SyncStatus::error{text}});
                return pending.resolve({SyncResult::Error{text}});
            }
            forward(pushPhase(songID, branch, project, ownerID));
        },
        [pending](std::exception_ptr e) { pending.resolve({SyncResult::Error{describeError(e)}}); });
    return pending.future();
}

QFuture<void> CommitSyncService::downloadMissingFragments(SongProject& project, CommitSyncQueue& queue) {
    // The folder the song was loaded from: a shared song's own folder, not the user's.
    const std::filesystem::path audio = project.audioFolder();
    std::error_code ignored;
    std::filesystem::create_directories(audio, ignored);
    struct Missing {
        Uuid id;
        std::string file;
    };
    auto missing = std::make_shared<std::vector<Missing>>();
    for (const auto& [id, fragment] : project.currentState().fragments) {
        if (!isBareFileName(fragment.audioFileURL)) continue;
        if (!std::filesystem::exists(audio / fragment.audioFileURL, ignored)) missing->push_back({id, fragment.audioFileURL});
    }
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    const Uuid songID = project.id();
    const std::string name = project.displayName();
    const std::optional<std::string> owner = project.sharedSongOwnerID();
    auto step = std::make_shared<std::function<void(std::size_t)>>();
    *step = [this, &queue, missing, promise, songID, name, owner, step](std::size_t i) {
        if (i == missing->size()) {
            afterwards(queue.waitForSync(30), this, [promise, step] {
                promise->finish();
                *step = nullptr; // breaks the self-reference
            });
            return;
        }
        afterwards(queue.pullFragment(songID, name, (*missing)[i].id, (*missing)[i].file, owner), this,
                   [step, i] { (*step)(i + 1); });
    };
    (*step)(0);
    return promise->future();
}

} // namespace qv
