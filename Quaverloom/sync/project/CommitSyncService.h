#pragma once

#include <QFuture>
#include <QObject>
#include <QUrl>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "async/SyncAsync.h"
#include "log/Logger.h"
#include "sync/SongSyncGate.h"
#include "sync/SyncNetworkClient.h"
#include "sync/SyncTypes.h"

namespace qv {

class CommitDAG;
class CommitSyncDatabaseProtocol;
class SongProject;

// What the sync of one song asks of the file-sync queue; no call fails. The song's creation and its
// database upload finish once the queue has sent them, ended them for good, or cannot send them for
// now (it stopped running with them held), however long other songs' work keeps the queue busy:
// the sync then asks the server for the song. waitForSync returns when the queue drained or the
// time ran out.
class CommitSyncQueue {
public:
    virtual ~CommitSyncQueue() = default;
    virtual QFuture<void> createRemoteSong(Uuid songID, std::string songName) = 0;
    virtual QFuture<void> pushDatabase(Uuid songID, std::string songName) = 0;
    // `ownerID`: the song is shared with the user by that owner and kept in its shared folder. The
    // future finishes once the queue holds this download no more: fetched, or ended for good.
    virtual QFuture<void> pullFragment(Uuid songID, std::string songName, Uuid fragmentID,
                                       std::optional<std::string> audioFileName,
                                       std::optional<std::string> ownerID) = 0;
    virtual QFuture<void> waitForSync(double timeoutSeconds) = 0;
};

// The commit sync's own failures; what() is the user-facing text.
class GitSyncError : public Error {
public:
    enum class Kind { unresolvedConflicts, mergeFailed, noLocalBranch, noRemoteBranch };
    explicit GitSyncError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Keeps one song at a time in step with the server: fetch, branch states, push, pull, fast-forward,
// merge with the server and completion of that merge. Main thread; `changed` follows every change
// of status, branchStates, lastFetchDate and lastError, and every assignment of pendingConflicts.
// Every write to a song's stored history enters the song's gate, shared with the file-sync queue,
// and leaves it before the sync waits on the queue.
class CommitSyncService : public QObject {
    Q_OBJECT
public:
    static constexpr const char* remoteName = "origin";

    CommitSyncService(QUrl baseURL, std::string userId, SyncTokenProvider authTokenProvider,
                      CommitSyncDatabaseProtocol& databaseManager, SongSyncGate& gate = SongSyncGate::shared(),
                      QObject* parent = nullptr);
    // Tests hand in their own client.
    CommitSyncService(std::shared_ptr<SyncNetworkClientProtocol> networkClient, std::string userId,
                      CommitSyncDatabaseProtocol& databaseManager, SongSyncGate& gate = SongSyncGate::shared(),
                      QObject* parent = nullptr);
    ~CommitSyncService() override;

    const std::string& userId() const { return userId_; }
    SongSyncGate& gate() const { return gate_; }
    // Says whether a song may be pushed (false for a song shared with the user read-only); every
    // song may be pushed when none is set.
    void setPushGuard(std::function<bool(const Uuid& songID)> guard) { pushGuard_ = std::move(guard); }
    const SyncStatus& status() const { return status_; }
    const BranchStates& branchStates() const { return branchStates_; }
    const std::optional<Date>& lastFetchDate() const { return lastFetchDate_; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    const std::optional<RemoteMergeConflictSet>& pendingConflicts() const { return pendingConflicts_; }
    void setStatus(SyncStatus status);

    std::filesystem::path songFolder(const Uuid& songID, const std::optional<std::string>& ownerID) const;
    BranchSyncState getBranchState(const std::string& branch) const;
    void cancelMerge();

    // Never fails: a failure gives an empty result and its text in lastError and status. Branches
    // the caller already has from the server (its status document) replace the branch request; the
    // commit request is sent only when a server head is not stored here.
    QFuture<FetchResult> fetch(Uuid songID, std::optional<std::string> ownerID,
                               std::optional<std::vector<RemoteBranchInfo>> serverBranches = std::nullopt);
    // Reads the stored history and compares it with the given server branches, off the GUI thread.
    QFuture<BranchStates> calculateBranchStates(Uuid songID, std::optional<std::string> ownerID,
                                                std::vector<RemoteBranch> remoteBranches);

    // Sends the branch's commits the server lacks, then its head, holding the song's gate throughout:
    // the file-sync queue's sends of the song wait, and this waits for theirs. A server head equal
    // to the local head is success, whoever put it there.
    QFuture<PushResult> push(Uuid songID, std::string branch, std::optional<std::string> ownerID,
                             SongProject* project = nullptr);

    // The graph is the open song's and is changed in place; it must outlive the returned future.
    QFuture<PullResult> pull(Uuid songID, std::string branch, CommitDAG& dag, std::optional<std::string> ownerID,
                             SongProject* project = nullptr);
    PullResult fastForward(const Uuid& songID, const std::string& branch, CommitDAG& dag, std::int64_t commitCount,
                           const std::optional<std::string>& ownerID);
    PullResult merge(const Uuid& songID, const std::string& branch, CommitDAG& dag,
                     const std::optional<std::string>& ownerID);
    PullResult createLocalBranchFromRemote(const Uuid& songID, const std::string& branch, CommitDAG& dag,
                                           const std::optional<std::string>& ownerID);
    // Throws GitSyncError: unresolved conflicts, or a merge the graph refused (a stale set too).
    Commit completeMerge(CommitDAG& dag, const RemoteMergeConflictSet& resolved);

    // The whole sync of one open song: remote song, fetch, branches only on the server, then push,
    // fast-forward or merge and push. The project and queue must outlive the returned future.
    // What the server's status document already told about the song.
    struct ServerSongHint {
        bool listed = false; // the song exists on the server: it is not created again
        std::optional<std::vector<RemoteBranchInfo>> branches;
    };
    // `savedBranches`: branches the song was saved on since a sync of it began; those the user has
    // left by now are pushed after the current one (never pulled or merged: that waits until the
    // user is on them again), so that no save's commits stay off the server.
    QFuture<SyncResult> sync(Uuid songID, SongProject& project, CommitSyncQueue& queue,
                             std::optional<ServerSongHint> hint = std::nullopt,
                             std::set<std::string> savedBranches = {});
    QFuture<SyncResult> pushPhase(Uuid songID, std::string branch, SongProject& project,
                                  std::optional<std::string> ownerID);
    QFuture<SyncResult> pullAndPushPhase(Uuid songID, std::string branch, SongProject& project, CommitSyncQueue& queue,
                                         std::optional<std::string> ownerID);
    // Queues the audio of every fragment of the shown state that is missing from the folder the song
    // was loaded from, then waits for those downloads (at most `downloadWaitLimit`), whatever else
    // the queue holds.
    static constexpr std::chrono::seconds downloadWaitLimit{30};
    QFuture<void> downloadMissingFragments(SongProject& project, CommitSyncQueue& queue);

signals:
    void changed();

private:
    // A fetch and its own failure, if any: the service-wide lastError may hold another song's, whose
    // sync ran beside this one.
    struct FetchOutcome {
        FetchResult result;
        std::optional<std::string> error;
    };
    QFuture<FetchOutcome> fetchOwn(Uuid songID, std::optional<std::string> ownerID,
                                   std::optional<std::vector<RemoteBranchInfo>> serverBranches);
    // Pushes each of `branches` in turn, then calls `then`; their outcomes are logged only.
    void pushLeftBranches(Uuid songID, SongProject& project, std::optional<std::string> ownerID,
                          std::vector<std::string> branches, std::function<void()> then);
    // The push, once the song is held for it (see push).
    void pushHeld(SongSyncGate::HoldPtr hold, Uuid songID, std::string branch, std::optional<std::string> ownerID,
                  Pending<PushResult> pending);
    enum class Operation { fastForward, merge, createBranch };
    // The remote head, imported into the graph; a PullResult when that is not possible.
    std::variant<CommitID, PullResult> remoteHeadInGraph(Operation op, const Uuid& songID, const std::string& branch,
                                                         CommitDAG& dag, const std::optional<std::string>& ownerID);
    PullResult applyMerge(Operation op, const std::string& branch, CommitDAG& dag, const CommitID& head,
                          std::int64_t commitCount);
    void setLastError(std::optional<std::string> error);
    void setBranchState(const std::string& branch, BranchSyncState state);
    void setPendingConflicts(std::optional<RemoteMergeConflictSet> set);
    void fail(const std::string& text);
    // Why the song's database may not be written now: it is away (missing or unreadable), and a write
    // would make a new one in the folder of a song that exists here. None when it may.
    std::optional<std::string> databaseAway(const std::filesystem::path& folder, const std::string& songName) const;
    // The name a failure gives the song: the one its last sync here had, else its id's start.
    std::string shownName(const Uuid& songID) const;
    // Leaves an older commit being viewed, rebuilds the shown state and saves; the error text when
    // the save failed.
    std::optional<std::string> saveAfterServerChange(SongProject& project, const std::string& errorLine);

    Logger logger_{"GitSync"};
    std::shared_ptr<SyncNetworkClientProtocol> networkClient_;
    CommitSyncDatabaseProtocol& databaseManager_;
    SongSyncGate& gate_;
    std::string userId_;
    SyncStatus status_;
    BranchStates branchStates_;
    std::optional<Date> lastFetchDate_;
    std::optional<std::string> lastError_;
    std::optional<RemoteMergeConflictSet> pendingConflicts_;
    std::function<bool(const Uuid&)> pushGuard_;
    std::unordered_map<Uuid, std::string> songNames_;
};

} // namespace qv
