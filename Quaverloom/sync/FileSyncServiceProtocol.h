/*
 * Declares the records the file sync exchanges with the server and its callers, and the abstract
 * FileSyncService that other components talk to. An implementation must supply enqueue and the
 * four status queries; every queueX helper only wraps its arguments in one SyncOperation
 * alternative and hands it to enqueue, returning that future. The remaining virtuals default to
 * doing nothing: ready futures, empty lists, offline and unreachable, so a minimal implementation
 * reports no connection. ReconciliationResult carries what reconcile found to download, and
 * enqueueDownloads takes it as input.
 */
#pragma once

#include <QFuture>
#include <QObject>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "SyncOperation.h"
#include "SyncQueue.h"
#include "model/Date.h"

namespace qv {

// One branch as the sync server knows it.
struct BranchSyncInfo {
    std::string name;
    std::string headCommitHash;
    std::int64_t version = 0;
};

struct ServerFragmentInfo {
    Uuid id;
    // Either detail can be absent, so readers must handle nullopt.
    std::optional<Date> lastModified;
    std::optional<std::string> originalFileName;
};

struct ServerSongInfo {
    Uuid id;
    std::optional<std::string> name;
    std::optional<Date> databaseLastModified;
    std::vector<ServerFragmentInfo> fragments;
    // Optional so a song whose branches are not given differs from one given with none.
    std::optional<std::vector<BranchSyncInfo>> branches;
};

// The server's song list of the user ("api/sync/status").
struct ServerSyncStatus {
    std::vector<ServerSongInfo> songs;

    // Throws JsonError (or net::JsonAnswerError) for an answer of another form; dates are read with
    // or without fractions, each on its own.
    static ServerSyncStatus fromJsonText(const QByteArray& body);
};

// The local counterpart of ServerSongInfo, passed in a list to reconcile.
struct LocalSongInfo {
    Uuid id;
    std::string name;
    std::optional<Date> databaseLastModified;
    std::vector<Uuid> fragmentIDs;
};

struct ReconciliationResult {
    struct SongRef {
        Uuid songID;
        std::string songName;
    };
    struct FragmentRef {
        Uuid songID;
        std::string songName;
        Uuid fragmentID;
    };
    // Songs by id alone; the other lists carry the song's name with each entry.
    std::vector<Uuid> songsToDownload;
    std::vector<SongRef> databasesToDownload;
    std::vector<FragmentRef> fragmentsToDownload;
    std::vector<SongRef> branchesToSync;
    // The server's song list itself, handed back with the result.
    std::vector<ServerSongInfo> serverSongs;

    // serverSongs is not counted: a result that only carries the server's list reports no changes.
    bool hasChanges() const {
        return !songsToDownload.empty() || !databasesToDownload.empty() || !fragmentsToDownload.empty() ||
               !branchesToSync.empty();
    }
};

// The view of the file sync that other components are given. Main thread; `changed` follows every
// change of the observable status. The queue operations have defaults built on `enqueue`.
class FileSyncService : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // The only queueing method an implementation must write; every queueX helper below calls it
    // once.
    virtual QFuture<void> enqueue(SyncOperation operation) = 0;
    virtual bool isSyncing() const = 0;
    virtual std::int64_t pendingOperations() const = 0;
    virtual std::optional<std::string> lastError() const = 0;

    // Unless overridden these report offline, unreachable and never synced.
    virtual bool isOnline() const { return false; }
    virtual bool isServerReachable() const { return false; }
    virtual std::optional<Date> lastSyncDate() const { return std::nullopt; }
    // Queued work the queue could not store yet (counted in pendingOperations too): it lives in
    // memory only until a later try stores it.
    virtual std::int64_t unstoredOperations() const { return 0; }
    // Why queued work waits to be tried again: each failed entry's reason, once, in queue order.
    virtual std::vector<std::string> waitingReasons() const { return {}; }

    // The name strings are moved into the operation; the ids are passed by value.
    QFuture<void> queueUploadDatabase(Uuid songID, std::string songName) {
        return enqueue({SyncOperation::UploadDatabase{songID, std::move(songName)}});
    }
    QFuture<void> queueDownloadDatabase(Uuid songID, std::string songName) {
        return enqueue({SyncOperation::DownloadDatabase{songID, std::move(songName)}});
    }
    QFuture<void> queueUploadFragment(Uuid songID, std::string songName, Uuid fragmentID, std::string audioFileName) {
        return enqueue({SyncOperation::UploadFragment{songID, std::move(songName), fragmentID, std::move(audioFileName)}});
    }
    // A missing ownerID, the default, stands for the user's own song, as the queue's owner
    // handling treats it; the file name may also be unknown.
    QFuture<void> queueDownloadFragment(Uuid songID, std::string songName, Uuid fragmentID,
                                        std::optional<std::string> audioFileName,
                                        std::optional<std::string> ownerID = std::nullopt) {
        return enqueue({SyncOperation::DownloadFragment{songID, std::move(songName), fragmentID,
                                                        std::move(audioFileName), std::move(ownerID)}});
    }
    QFuture<void> queueCreateSong(Uuid songID, std::string songName) {
        return enqueue({SyncOperation::CreateSong{songID, std::move(songName)}});
    }
    QFuture<void> queueDeleteSong(Uuid songID) { return enqueue({SyncOperation::DeleteSong{songID}}); }
    // Shared uploads take the owner first and always name one.
    QFuture<void> queueUploadSharedDatabase(std::string ownerID, Uuid songID, std::string songName) {
        return enqueue({SyncOperation::UploadSharedDatabase{std::move(ownerID), songID, std::move(songName)}});
    }
    QFuture<void> queueUploadSharedFragment(std::string ownerID, Uuid songID, std::string songName, Uuid fragmentID,
                                            std::string audioFileName) {
        return enqueue({SyncOperation::UploadSharedFragment{std::move(ownerID), songID, std::move(songName),
                                                            fragmentID, std::move(audioFileName)}});
    }
    // No defaults here, so callers state both the starting hash and the owner, leaving either
    // empty as needed.
    QFuture<void> queuePullCommits(Uuid songID, std::optional<std::string> sinceHash,
                                   std::optional<std::string> ownerID) {
        return enqueue({SyncOperation::PullCommits{songID, std::move(sinceHash), std::move(ownerID)}});
    }
    // expectedVersion is carried unchanged in the operation beside the branch name and head hash.
    QFuture<void> queuePushBranchHead(Uuid songID, std::string branch, std::string head, std::int64_t expectedVersion,
                                      std::optional<std::string> ownerID = std::nullopt) {
        return enqueue({SyncOperation::PushBranchHead{songID, std::move(branch), std::move(head), expectedVersion,
                                                      std::move(ownerID)}});
    }
    QFuture<void> queuePullBranches(Uuid songID, std::optional<std::string> ownerID) {
        return enqueue({SyncOperation::PullBranches{songID, std::move(ownerID)}});
    }
    QFuture<void> queuePushTag(Uuid songID, std::string tagName, std::string commitHash) {
        return enqueue({SyncOperation::PushTag{songID, std::move(tagName), std::move(commitHash)}});
    }
    QFuture<void> queueDeleteTag(Uuid songID, std::string tagName) {
        return enqueue({SyncOperation::DeleteTag{songID, std::move(tagName)}});
    }
    QFuture<void> queuePullTags(Uuid songID) { return enqueue({SyncOperation::PullTags{songID}}); }

    // Queues a push of every stored commit of the song (nothing when it has none).
    virtual QFuture<void> queuePushCommits(Uuid songID, std::optional<std::string> ownerID) {
        (void)songID;
        (void)ownerID;
        return QtFuture::makeReadyFuture();
    }
    // syncNow does nothing by default; the futures that follow are ready at once, with an empty
    // list or an empty result.
    virtual void syncNow() {}
    virtual QFuture<std::vector<QueuedOperation>> queuedOperations() {
        return QtFuture::makeReadyFuture(std::vector<QueuedOperation>{});
    }
    virtual QFuture<void> clearQueue() { return QtFuture::makeReadyFuture(); }
    // The default returns a ready future whatever the timeout.
    virtual QFuture<void> waitForSync(double timeoutSeconds) {
        (void)timeoutSeconds;
        return QtFuture::makeReadyFuture();
    }
    virtual QFuture<ReconciliationResult> reconcile(std::vector<LocalSongInfo> localSongs) {
        (void)localSongs;
        return QtFuture::makeReadyFuture(ReconciliationResult{});
    }
    // localName is asked per song id and may answer nullopt; ownerIDs maps songs to their owners.
    // The default ignores all three.
    virtual QFuture<void> enqueueDownloads(ReconciliationResult result,
                                           std::function<std::optional<std::string>(const Uuid&)> localName,
                                           std::unordered_map<Uuid, std::string> ownerIDs) {
        (void)result;
        (void)localName;
        (void)ownerIDs;
        return QtFuture::makeReadyFuture();
    }

signals:
    // Carries no arguments: listeners read the status queries again.
    void changed();
};

} // namespace qv
