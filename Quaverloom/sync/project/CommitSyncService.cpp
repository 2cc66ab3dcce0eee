// The commit sync service's state and branch states, and the fetch and push of one branch.
#include "sync/project/CommitSyncService.h"

#include <QPointer>
#include <QPromise>

#include <algorithm>
#include <deque>
#include <functional>
#include <set>
#include <unordered_set>

#include "async/Async.h"
#include "async/SyncAsync.h"
#include "project/SongProject.h"
#include "storage/DatabaseManager.h"
#include "sync/BranchStates.h"
#include "sync/QueuedFileSyncService.h"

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

std::optional<std::string> CommitSyncService::databaseAway(const std::filesystem::path& folder,
                                                          const std::string& songName) const {
    const auto file = databaseManager_.databaseFile(folder);
    if (!file) return std::nullopt;
    const auto away = QueuedFileSyncService::awayNow(*file, std::string(songDatabaseFileName), songName);
    return away ? std::optional<std::string>(away->what()) : std::nullopt;
}

std::string CommitSyncService::shownName(const Uuid& songID) const {
    const auto it = songNames_.find(songID);
    return it != songNames_.end() ? it->second : "Song " + songID.toString().substr(0, 8);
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
    Pending<FetchResult> pending;
    net::settleSoon(
        fetchOwn(songID, std::move(ownerID), std::move(serverBranches)), this,
        [pending](const FetchOutcome& outcome) { pending.resolve(outcome.result); },
        [pending](std::exception_ptr error) { pending.reject(error); });
    return pending.future();
}

QFuture<CommitSyncService::FetchOutcome> CommitSyncService::fetchOwn(
    Uuid songID, std::optional<std::string> ownerID, std::optional<std::vector<RemoteBranchInfo>> serverBranches) {
    setStatus({SyncStatus::fetching{}});
    setLastError(std::nullopt);
    Pending<FetchOutcome> pending;
    const auto failed = [this, pending](std::exception_ptr error) {
        const std::string text = describeError(error);
        fail(text);
        pending.resolve(FetchOutcome{FetchResult{{}, 0, {}, Date::now(), false}, text});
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
        pending.resolve(FetchOutcome{FetchResult{std::move(fetched), count, states, now, hasUnknownEvents}, std::nullopt});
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
            [=, this, kept = std::move(kept), name = shownName(songID)] {
                return caught([&] {
                    if (auto away = databaseAway(folder, name)) throw Error(*away);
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
    // One sender per song: the file-sync queue sends the song's commits and heads under the same
    // gate. This push reads what the server lacks once the queue's sends of the song have stored
    // their heads, and the queue's next send of it waits until this push has stored its own.
    gate_.whenHeld(songID, this, [=, this](SongSyncGate::HoldPtr hold) {
        pushHeld(std::move(hold), songID, branch, ownerID, pending);
    });
    return pending.future();
}

void CommitSyncService::pushHeld(SongSyncGate::HoldPtr hold, Uuid songID, std::string branch,
                                 std::optional<std::string> ownerID, Pending<PushResult> pending) {
    const auto failed = [this, pending, hold](std::exception_ptr error) {
        hold->release();
        const std::string text = describeError(error);
        logger_.error([&] { return "push: ERROR - " + text; });
        fail(text);
        pending.resolve(PushResult{PushResult::failed{error}});
    };
    const auto done = [this, pending, hold](PushResult result) {
        hold->release();
        setStatus({SyncStatus::idle{}});
        pending.resolve(std::move(result));
    };

    std::filesystem::path folder;
    CommitID local;
    std::optional<RemoteBranch> remote;
    std::vector<CommitDTO> dtos;
    auto history = std::make_shared<std::unordered_set<std::string>>(); // the local head and its ancestors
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
        *history = ancestorHashes(data->commits, local);
        if (remote) {
            if (remote->headCommitID == local) return done({PushResult::upToDate{}});
            if (!history->contains(remote->headCommitID.hash))
                return done({PushResult::rejected{remote->headCommitID, remote->version}});
        }
        // Whatever a head the server gave any branch of the song reaches is on the server: a new
        // branch sends its own commits, not the history it grew from again.
        std::vector<CommitID> serverHeads;
        if (remote) serverHeads.push_back(remote->headCommitID);
        for (const auto& [name, other] : data->branches)
            if (name != branch)
                if (auto server = databaseManager_.remoteBranch(folder, remoteName, name))
                    serverHeads.push_back(server->headCommitID);
        const std::vector<std::string> toSend = commitsServerLacks(data->commits, {local}, serverHeads);
        // Nothing to send and no head on the server: a new branch at a commit the server has.
        if (!toSend.empty()) dtos = databaseManager_.commitDTOs(folder, toSend);
    } catch (...) {
        return failed(std::current_exception());
    }

    // The server holds `version` of the branch at the local head: stored, the push is done.
    const auto stored = [=, this](std::int64_t version, std::int64_t inserted) {
        try {
            if (auto away = databaseAway(folder, shownName(songID))) throw Error(*away);
            databaseManager_.saveServerBranch(folder, RemoteBranch{branch, remoteName, local, version, Date::now()});
        } catch (...) {
            return failed(std::current_exception());
        }
        setBranchState(branch, {BranchSyncState::synced{}});
        logger_.info([&] {
            return "push: SUCCESS - newVersion=" + std::to_string(version) + ", pushed " + std::to_string(inserted) +
                   " commits";
        });
        done({PushResult::success{version, inserted}});
    };
    auto client = networkClient_;
    // The head update, from the version the server was last seen at; once more from the server's own
    // version when the head it holds is an older one of ours, which a sender whose answer was never
    // stored here put there: the server holds what that head reaches, and the commits sent above the
    // rest. It is handed itself, to run once more from its answer without owning itself.
    struct Update {
        std::function<void(std::shared_ptr<const Update>, std::int64_t, std::int64_t, bool)> run;
    };
    const auto update = std::make_shared<Update>();
    update->run = [=, this](std::shared_ptr<const Update> self, std::int64_t expected, std::int64_t inserted,
                            bool again) {
        net::settle(
            client->updateBranchHead(songID, branch, local.hash, expected), this,
            [=, this](const BranchUpdateResult& answer) {
                const auto* conflict = std::get_if<BranchUpdateResult::conflict>(&answer.value);
                if (!conflict) return stored(std::get<BranchUpdateResult::success>(answer.value).newVersion, inserted);
                // The server holds this very head: what this push came to do is done.
                if (conflict->serverHead == local.hash) {
                    logger_.info([&] {
                        return "push: the server holds this head already, version " +
                               std::to_string(conflict->serverVersion);
                    });
                    return stored(conflict->serverVersion, inserted);
                }
                if (again && history->contains(conflict->serverHead))
                    return self->run(self, conflict->serverVersion, inserted, false);
                logger_.error([&] {
                    return "push: CONFLICT - serverHead=" + conflict->serverHead.substr(0, 8) +
                           ", serverVersion=" + std::to_string(conflict->serverVersion);
                });
                done({PushResult::rejected{CommitID{conflict->serverHead}, conflict->serverVersion}});
            },
            failed);
    };
    const std::int64_t expected = remote ? remote->version : 0;
    if (dtos.empty()) return update->run(update, expected, 0, true);
    net::settle(
        client->pushCommits(songID, std::move(dtos)), this,
        [update, expected](std::int64_t inserted) { update->run(update, expected, inserted, true); }, failed);
}

} // namespace qv
