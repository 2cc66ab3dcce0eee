#pragma once

#include <QPointer>
#include <QUrl>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "async/FanOut.h"
#include "log/Logger.h"
#include "sync/project/CommitSyncService.h"
#include "sync/QueuedFileSyncService.h"
#include "sync/SyncServices.h"

namespace qv {

class DatabaseManager;
class SharedSongsService;
class SyncClock;

// The sync address from the value of SYNC_SERVER_URL (none when unset), else the built-in one.
QUrl syncServerURL(const char* environmentValue);

// Puts the commit sync's file work onto the persisted queue of the file sync.
class FileSyncCommitQueue : public CommitSyncQueue {
public:
    explicit FileSyncCommitQueue(FileSyncService* files)
        : files_(files) {}
    QFuture<void> createRemoteSong(Uuid songID, std::string songName) override;
    QFuture<void> pushDatabase(Uuid songID, std::string songName) override;
    QFuture<void> pullFragment(Uuid songID, std::string songName, Uuid fragmentID,
                               std::optional<std::string> audioFileName,
                               std::optional<std::string> ownerID) override;
    QFuture<void> waitForSync(double timeoutSeconds) override;

private:
    QPointer<FileSyncService> files_;
};

// The program's sync: for the signed-in user it holds the persisted file queue and the commit sync,
// queues file work, syncs one song or all songs, and completes merges. Main thread.
class ServerSyncOrchestrator : public SyncOrchestrator {
    Q_OBJECT
public:
    struct Options {
        std::optional<QUrl> serverURL;        // SYNC_SERVER_URL or the built-in address when empty
        DatabaseManager* storage = nullptr;   // the shared storage when null
        SyncClock* clock = nullptr;           // the file sync's clock
        bool watchNetwork = true;
        SharedSongsService* sharedSongs = nullptr; // access levels of shared songs; the shared service when null
        // Where the record of uploaded fragments is kept (an INI file); the program's settings when empty.
        std::optional<std::filesystem::path> settingsFile;
        // Told when the queue changed a song's stored history or database.
        std::function<void(const Uuid&)> songChangedOnDisk;
        // The loaded song of an id, or null; the commit sync of a song needs its open project.
        std::function<std::shared_ptr<SongProject>(const Uuid&)> songLookup;
    };

    ServerSyncOrchestrator();
    explicit ServerSyncOrchestrator(Options options, QObject* parent = nullptr);
    ~ServerSyncOrchestrator() override;

    const QUrl& serverURL() const { return serverURL_; }
    // Where the sync finds a loaded song by its id (the library, installed at start-up).
    void setSongLookup(std::function<std::shared_ptr<SongProject>(const Uuid&)> lookup) {
        options_.songLookup = std::move(lookup);
    }

    // Status.
    bool isConfigured() const { return files_ != nullptr; }
    bool isOnline() const { return files_ && files_->isOnline(); }
    bool isServerReachable() const { return files_ && files_->isServerReachable(); }
    bool isSyncing() const { return syncingAll_ || (files_ && files_->isSyncing()); }
    std::int64_t pendingOperations() const { return files_ ? files_->pendingOperations() : 0; }
    std::optional<Date> lastSyncDate() const { return files_ ? files_->lastSyncDate() : std::nullopt; }
    std::optional<std::string> lastError() const { return files_ ? files_->lastError() : std::nullopt; }
    std::optional<RemoteMergeConflictSet> pendingConflicts() const {
        return commits_ ? commits_->pendingConflicts() : std::nullopt;
    }
    CommitSyncService* commitSyncService() const { return commits_.get(); }
    QueuedFileSyncService* fileSync() const { return files_.get(); }

    // SyncOrchestrator
    FileSyncService* syncManager() const override { return files_.get(); }
    bool isSyncingAll() const override { return syncingAll_; }
    std::optional<std::string> syncPhase() const override { return syncPhase_; }
    // Why a song deleted on another device stays here, else what the last look for lost work said.
    std::optional<std::string> unsentWorkNote() const override { return keptNote_ ? keptNote_ : unsentWorkNote_; }
    std::optional<std::string> commitSyncError() const override;
    std::vector<std::string> songsWithConflicts() const override;
    // Keeps persisted work unless clearQueue is true.
    void configure(const std::string& userID, TokenProvider tokenProvider, bool clearQueue) override;
    void unconfigure() override;
    QFuture<SyncResult> syncProject(std::shared_ptr<SongProject> project) override;
    QFuture<void> queueSongUpload(Uuid songID, std::string songName) override;
    // Skipped only when the fragment's upload has succeeded for this user.
    QFuture<void> queueFragmentUpload(Uuid songID, std::string songName, Uuid fragmentID,
                                      std::string audioFileName) override;
    QFuture<std::vector<SyncResult>> syncAll(std::vector<std::shared_ptr<SongProject>> songs,
                                             SyncAllCallbacks callbacks) override;
    QFuture<std::optional<CompleteMergeError>> completeMerge(std::shared_ptr<SongProject> project,
                                                             RemoteMergeConflictSet resolved) override;
    QFuture<void> downloadMissingFragments(std::shared_ptr<SongProject> project) override;
    QFuture<void> queueProjectPush(std::shared_ptr<SongProject> project) override;
    void clearPendingConflicts() override;

    // The record of fragments uploaded by the current user.
    bool isFragmentSynced(const Uuid& songID, const Uuid& fragmentID) const;
    void markFragmentSynced(const Uuid& songID, const Uuid& fragmentID);

    // Queue requests; dropped when not configured.
    QFuture<void> queueSongDeletion(Uuid songID);
    QFuture<void> queueDatabaseDownload(Uuid songID, std::string songName);
    QFuture<void> queueFragmentDownload(Uuid songID, std::string songName, Uuid fragmentID,
                                        std::optional<std::string> audioFileName);
    QFuture<void> queueSharedDatabaseUpload(std::string ownerID, Uuid songID, std::string songName) override;
    QFuture<void> queueSharedFragmentUpload(std::string ownerID, Uuid songID, std::string songName, Uuid fragmentID,
                                            std::string audioFileName) override;
    void syncNow();
    QFuture<std::vector<QueuedOperation>> queuedOperations();
    // None when not configured; fails as the reconciliation fails.
    QFuture<std::optional<ReconciliationResult>> reconcile(std::vector<LocalSongInfo> localSongs);
    QFuture<void> enqueueDownloads(ReconciliationResult result,
                                   std::function<std::optional<std::string>(const Uuid&)> songNameProvider,
                                   std::unordered_map<Uuid, std::string> sharedSongOwnerIDs);
    QFuture<void> queueSongPull(Uuid songID, std::optional<std::string> sinceHash, std::optional<std::string> ownerID);

    // Merge-sync of one song.
    struct CommitSyncResult {
        struct pulledChanges {
            std::int64_t commitCount = 0;
        };
        struct merged {
            std::int64_t commitCount = 0;
        };
        struct conflicts {
            RemoteMergeConflictSet set;
        };
        struct error {
            std::string message;
        };
        struct upToDate {};
        struct pushedChanges {};
        std::variant<upToDate, pulledChanges, merged, conflicts, error, pushedChanges> value;
        // "pulledChanges(commitCount: 3)", "upToDate", "error(message: \"...\")".
        std::string valueText() const;
    };
    QFuture<CommitSyncResult> pullAndPush(std::shared_ptr<SongProject> project);
    QFuture<PullResult> pull(std::shared_ptr<SongProject> project, std::string branch);
    QFuture<PushResult> push(std::shared_ptr<SongProject> project, std::string branch);
    BranchSyncState branchState(const std::string& branch) const;
    bool hasPendingConflicts() const { return pendingConflicts().has_value(); }

    QFuture<bool> fullReconciliation(std::vector<LocalSongInfo> localSongs,
                                     std::function<std::optional<std::string>(const Uuid&)> songNameProvider);
    QFuture<CommitSyncResult> syncProjectWithMerge(std::shared_ptr<SongProject> project);
    struct SongConflicts {
        std::shared_ptr<SongProject> project;
        RemoteMergeConflictSet conflicts;
    };
    QFuture<std::vector<SongConflicts>> syncProjectsWithMerge(std::vector<std::shared_ptr<SongProject>> projects);

    // The server's songs that are not in `localSongIDs`; empty on any failure.
    QFuture<std::vector<Uuid>> discoverNewSongs(std::unordered_set<Uuid> localSongIDs);
    // Queues the song's downloads and waits for them; none on any failure.
    QFuture<std::optional<ServerSongInfo>> downloadNewSong(Uuid songID);

signals:
    // The user's own song was deleted on another device and leaves here: the library lets go of it
    // now; its folder goes once this returns.
    void songDeletedElsewhere(const qv::Uuid& songID);

private:
    struct Configuration;
    DatabaseManager& storage() const;
    // Ends the current configuration: its services and what it knew of the user's songs.
    void stopServices();
    // The shared songs' service the options name, else the program's.
    SharedSongsService& sharedSongs() const;
    // Whether the user may push the song: their own, or one the cached list shares with them for editing.
    bool mayPush(const SongProject& project) const;
    QFuture<std::optional<ServerSyncStatus>> requestStatus(const std::string& operation);
    // Those of `songIDs` that are not shared with the user; none when that cannot be known.
    QFuture<std::vector<Uuid>> ownSongsAmong(std::vector<Uuid> songIDs);
    // The songs of `status` (asked for at `ticket`, QueuedFileSyncService::statusTicket) that are
    // neither in `localSongIDs` nor kept out by a delete.
    std::vector<Uuid> newOnServer(const ServerSyncStatus& status, const std::unordered_set<Uuid>& localSongIDs,
                                  std::uint64_t ticket) const;
    QFuture<std::optional<ServerSongInfo>> downloadFrom(const ServerSyncStatus& status, const Uuid& songID,
                                                        std::uint64_t ticket);
    // One song's commit sync, joined by a second request for the same song while it runs; a request
    // bringing commits made since waits for the sync that follows it. `unlisted`: a sync of all songs
    // read the server's status, and it does not list the song. Only then may a song the server had
    // and now lacks be taken for deleted on another device.
    QFuture<SyncResult> syncOne(const std::shared_ptr<SongProject>& project,
                                std::optional<CommitSyncService::ServerSongHint> hint = std::nullopt,
                                bool unlisted = false);
    // What the song holds that the server never received, which a delete elsewhere must not take:
    // a take being recorded, work queued or turned away, commits; none when it holds nothing.
    std::optional<std::string> unsentWorkIn(const SongProject& song) const;
    // The song deleted on another device stays with its work: it is sent again as a new song, its
    // other branches and takes by the next look for work the server lacks.
    void keepSongDeletedElsewhere(const SongProject& song, const std::string& holds);
    void forgetSyncedFragments(const Uuid& songID);
    QFuture<std::vector<SyncResult>> runSyncAll(std::vector<std::shared_ptr<SongProject>> songs,
                                                SyncAllCallbacks callbacks);
    void setPhase(std::optional<std::string> phase);
    // When the queue may have lost work: queues again, for the songs the user may push, the takes and
    // branch heads their folders hold, the server's status lacks and the queue neither holds nor has
    // sent; notes what can be neither sent nor checked. `syncedBranches` names, per song, the branch
    // its commit sync of this run brought level with the server.
    QFuture<void> recoverUnsentWork(const std::vector<std::shared_ptr<SongProject>>& songs,
                                    const std::unordered_map<Uuid, std::string>& syncedBranches);
    // Keeps or clears the song's failed commit sync for the sync status.
    void noteCommitSyncOutcome(const SongProject& song, const SyncResult& result);
    // The server refused a queued branch push: the song's commit sync takes the server's changes.
    void commitSyncAfterRefusedPush(const Uuid& songID);
    std::string syncedFragmentsKey() const;
    // The record of uploaded fragments: "<song id>-<fragment id>" each.
    std::unordered_set<std::string> syncedFragments() const;

    const Logger logger_{"Sync"};
    Options options_;
    QUrl serverURL_;
    std::string userID_;
    TokenProvider tokenProvider_;
    std::unique_ptr<QueuedFileSyncService> files_;
    std::unique_ptr<CommitSyncService> commits_;
    std::unique_ptr<FileSyncCommitQueue> commitQueue_;
    bool syncingAll_ = false;
    std::optional<std::string> syncPhase_;
    // The running sync of all songs, which a second request joins with a future of its own.
    std::optional<FanOut<std::vector<SyncResult>>> runningSyncAll_;
    // The songs being synced: the running sync, the branch heads it started from, and the sync that
    // requests bringing newer heads wait for.
    struct RunningSong {
        FanOut<SyncResult> shared;
        std::map<std::string, std::string> heads;
        std::optional<FanOut<SyncResult>> next;
    };
    std::unordered_map<Uuid, RunningSong> runningSongs_;
    std::optional<std::string> unsentWorkNote_;
    // The songs deleted on another device that this sync of all songs kept, by name; said until the next.
    std::vector<std::string> keptSongs_;
    std::optional<std::string> keptNote_;
    // Songs whose last commit sync failed, the latest failure last: id and "name: reason".
    std::vector<std::pair<Uuid, std::string>> failedSongs_;
    // Songs whose conflicts wait for the user, the latest last: id and name.
    std::vector<std::pair<Uuid, std::string>> conflictedSongs_;
    std::unordered_set<std::string> saidNotes_; // in this run of the program
    // Engaged once the queue said work may have been lost: the songs looked at since, each once.
    std::optional<std::unordered_set<Uuid>> recoveredSongs_;
};

} // namespace qv
