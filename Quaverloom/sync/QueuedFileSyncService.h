#pragma once

#include <QPointer>
#include <QUrl>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "FileSyncServiceProtocol.h"
#include "SyncClock.h"
#include "SyncError.h"
#include "SyncQueue.h"
#include "log/Logger.h"
#include "net/Http.h"

namespace qv {

class DatabaseManager;
struct Commit;
struct CommitID;
struct CommitIDHash;

// The stored commits that `tips` reach and no head in `serverHeads` does, parents before children:
// what a push sends. The server holds every commit its heads reach, since every push sends a head's
// commits before the head; a head that is not stored here reaches nothing.
std::vector<std::string> commitsServerLacks(const std::unordered_map<CommitID, Commit, CommitIDHash>& commits,
                                            const std::vector<CommitID>& tips,
                                            const std::vector<CommitID>& serverHeads);

// Size caps of what the file sync accepts from the server.
struct SyncLimits {
    static constexpr std::int64_t json = std::int64_t(128) << 20;
    static constexpr std::int64_t fragment = std::int64_t(512) << 20;
    static constexpr std::int64_t database = std::int64_t(2) << 30;
    static constexpr std::size_t pulledCommits = 200000;
};

// Checks of downloaded files before they take their final name.
namespace synccheck {
// A RIFF or RF64 WAVE whose chunk sizes add up to exactly `size` bytes.
bool isCompleteWave(const std::filesystem::path& file);
bool isCompleteWaveBytes(std::string_view bytes);
// An SQLite file that passes quick_check (read-only, untrusted schema) and holds this song's row
// alone (songRowsProblem).
bool isSongDatabase(const std::filesystem::path& file, const Uuid& songID, std::string* why = nullptr);
// 64 lower-case hexadecimal characters.
bool isCommitHash(std::string_view text);
// Whether a 2xx answer to a write whose answer carries nothing is the server's: no body, or a JSON
// object. A page of something between us and the server (a captive portal, a proxy) or a cut answer
// is not, and the write has not happened as far as we know.
bool isAcknowledgement(const QByteArray& body);
// Whether a 404 is the sync server's own "not found": no body or a JSON object, and not declared an
// HTML page. A page of something in front of the server (a proxy, a portal, a moved path) says
// nothing of what the server holds.
bool isServersNotFound(const net::HttpResponse& response);
} // namespace synccheck

// The file sync of one signed-in user against the sync server: the persisted queue, the network and
// server watch, the processing runs and every transfer. Main thread.
class QueuedFileSyncService : public FileSyncService {
    Q_OBJECT
public:
    using TokenProvider = std::function<QFuture<std::optional<std::string>>()>;

    struct Options {
        SyncClock* clock = nullptr;            // the system clock when null
        bool watchNetwork = true;              // false: the owner calls setNetworkOnline itself
        DatabaseManager* storage = nullptr;    // the shared storage when null
        // Asks the commit sync to sync a song whose branch push the server refused.
        std::function<void(const Uuid&)> requestCommitSync;
        // Told after a transfer changed a song's stored history or database, so that an open copy of
        // the song can reload it (the shell maps it to the loaded SongProject).
        std::function<void(const Uuid&)> songChangedOnDisk;
    };

    QueuedFileSyncService(QUrl baseURL, std::string userId, TokenProvider authTokenProvider, Options options,
                          QObject* parent = nullptr);
    QueuedFileSyncService(QUrl baseURL, std::string userId, TokenProvider authTokenProvider,
                          QObject* parent = nullptr)
        : QueuedFileSyncService(std::move(baseURL), std::move(userId), std::move(authTokenProvider), Options{},
                                parent) {}
    ~QueuedFileSyncService() override;

    const QUrl baseURL;
    const std::string userId;
    const TokenProvider authTokenProvider;
    static constexpr std::chrono::milliseconds requestTimeout{30000};
    static constexpr std::chrono::milliseconds healthTimeout{10000};
    static constexpr std::chrono::milliseconds pollIntervalActive{10000};
    static constexpr std::chrono::milliseconds pollIntervalIdle{60000};
    static constexpr std::chrono::milliseconds healthCheckInterval{15000};

    // Status.
    bool isOnline() const override { return isOnline_; }
    bool isServerReachable() const override { return isServerReachable_; }
    bool isSyncing() const override { return isSyncing_; }
    std::int64_t pendingOperations() const override { return pendingOperations_; }
    std::optional<Date> lastSyncDate() const override { return lastSyncDate_; }
    std::optional<std::string> lastError() const override { return lastError_; }
    std::int64_t unstoredOperations() const override { return std::int64_t(unstored_.size()); }
    std::vector<std::string> waitingReasons() const override;
    SyncQueue& queue() { return *queue_; }

    // Stops the loops, the network watch and the processing run (the transfer in flight finishes).
    void stop();
    // A network path update: online or not.
    void setNetworkOnline(bool online);
    QFuture<void> checkServerHealth();

    // Queue operations.
    QFuture<void> enqueue(SyncOperation operation) override;
    QFuture<void> queuePushCommits(Uuid songID, std::optional<std::string> ownerID) override;
    void syncNow() override;
    QFuture<std::vector<QueuedOperation>> queuedOperations() override;
    QFuture<void> clearQueue() override;
    QFuture<void> waitForSync(double timeoutSeconds) override;
    void startProcessing();

    // What the queue finished (sent, or ended for good) while the record is held.
    class Finished {
        friend class QueuedFileSyncService;
        std::unordered_set<std::string> work; // by workKeys
        std::unordered_map<Uuid, std::vector<std::string>> heads; // pushed, by song
    };
    std::shared_ptr<const Finished> recordFinished();
    // The part of `operation` that the queue neither holds (waiting, in flight, kept in memory) nor
    // finished while `finished` was held; none when nothing is left. Work is compared by what it
    // sends, not by entry: a take, each commit, a branch's head (a held push of an older head is
    // replaced, as any waiting entry of the same work is).
    std::optional<SyncOperation> unsentPart(const SyncOperation& operation, const Finished& finished) const;
    // The branch heads of the song whose pushes the queue holds or finished while `finished` was held:
    // it sends the commits they reach, or has sent them, before them.
    std::vector<std::string> headsPushed(const Uuid& songID, const Finished& finished) const;

    // Server status and reconciliation.
    QFuture<ServerSyncStatus> fetchServerStatus(std::string token);
    QFuture<ReconciliationResult> reconcile(std::vector<LocalSongInfo> localSongs) override;
    QFuture<void> enqueueDownloads(ReconciliationResult result,
                                   std::function<std::optional<std::string>(const Uuid&)> localName,
                                   std::unordered_map<Uuid, std::string> ownerIDs) override;

    // One operation with a token, as the queue performs it.
    QFuture<void> execute(const SyncOperation& operation, const std::string& token);
    QFuture<void> downloadMissingFragmentsFromDatabase(Uuid songID);

    // The song list of a server status paired with the local songs: what is missing here.
    static ReconciliationResult reconcileWith(const ServerSyncStatus& status, const std::vector<LocalSongInfo>& localSongs);

    // The song was deleted here (its delete was queued) or found deleted elsewhere: no work of it is
    // queued again, and work of it that was running at the delete is dropped with what it wrote. The
    // marks are kept with the queue, across restarts. Any thread.
    bool isSongDeleted(const Uuid& songID) const;
    // A number to take before asking for the server's status: keptOut then tells the songs of that
    // status the delete marks still keep out.
    std::uint64_t statusTicket();
    // Whether a status asked for at `ticket` that lists the song leaves it out: its delete is on its
    // way, or was confirmed only after the status was asked for. A song the server lists again once
    // it had confirmed the delete was made again (another device sent it back) and comes back here.
    bool keptOut(const Uuid& songID, std::uint64_t ticket) const;
    // The server lists the song again after its delete was confirmed: its mark goes.
    void songListedAgain(const Uuid& songID);

    // The name the user knows the song by, for what a failure of its work says once nothing here
    // holds the song (deleted here, its folder gone).
    void rememberSongName(const Uuid& songID, std::string name) {
        rememberedNames_[songID] = std::move(name);
    }
    // Whether the server gave the song in `folder` a branch version or head: it had the song then.
    bool syncedBefore(const std::filesystem::path& folder) const;
    // The user's own song as the server has it now, asked for by itself: its branches, or none when
    // the server says it lacks it (its own 404, synccheck::isServersNotFound). Fails as the request
    // fails, a 404 page of something in front of the server as an invalid answer.
    QFuture<std::optional<std::vector<BranchSyncInfo>>> songOnServer(Uuid songID);
    // The user's own song was deleted on another device: it leaves here as a delete here would (its
    // work and folder go, songDeletedElsewhere tells the library first) and is not synced again
    // unless another device sends it back.
    void removeSongDeletedElsewhere(const Uuid& songID);
    // Whether the queue holds (waiting, in flight or in memory) work of the song that sends what only
    // this device has (takes, commits, branch heads, tags), or dropped such work on the server's 404
    // that the look for work the server lacks has not found again since.
    bool holdsWorkOf(const Uuid& songID) const;
    // The look for work the server lacks has queued again what the song holds.
    void workFoundAgain(const Uuid& songID) { queue_->forgetDroppedWork(songID); }
    // Whether the song in `folder` holds commits no head the server gave it reaches; true when its
    // history cannot be read.
    bool hasUnsentCommits(const std::filesystem::path& folder) const;
    // The server's copy of the song is gone and this one is sent again as a new song: what the song
    // kept of that copy (branch heads and versions, the tags its last pull listed) goes. Throws what
    // SQLite throws.
    void forgetServerCopy(const Uuid& songID, const std::filesystem::path& folder);

    // Why `file` cannot be read now (missing or unreadable), as an error naming `shown` and the song;
    // none when it can. Anything of the song may be away for a while: restored, moved, synced by a tool.
    static std::optional<SyncError> awayNow(const std::filesystem::path& file, const std::string& shown,
                                            const std::string& songName);

signals:
    // An entry left the queue after its work succeeded on the server.
    void operationSucceeded(const qv::SyncOperation& operation);
    // The user's own song was found deleted on another device; its folder goes once this returns.
    void songDeletedElsewhere(const qv::Uuid& songID);
    // Work of the song left the queue unsent (the server answered that it lacks the song, or a
    // refused delete had dropped it): the look for work the server lacks takes the song again.
    void songWorkDropped(const qv::Uuid& songID);

private:
    struct Run;
    // The next fragment download, fetched while the one before it is stored: complete, synced and
    // checked under a hidden name beside its final one, which it takes only when its own entry runs.
    struct Prefetch {
        Uuid entryID;
        std::string operation; // the entry's operation as fetched
        std::filesystem::path staged;
        std::shared_ptr<net::CancelToken> cancel;
        QFuture<net::HttpResponse> fetch;
    };
    // What a piece of work sends, one key each: a take by song and fragment (shared or not), each
    // commit by song and hash, a branch's head by song, branch and head, else the operation itself.
    static std::vector<std::string> workKeys(const SyncOperation& operation);
    std::optional<Prefetch> takePrefetch(const QueuedOperation& entry);
    void prefetchAfter(const QueuedOperation& current, const std::string& token);
    void dropPrefetch();
    static void discardPrefetch(const Prefetch& prefetch);
    QFuture<void> perform(const SyncOperation& operation, const std::string& token, std::optional<Prefetch> staged);
    void setOnline(bool value);
    void setReachable(bool value);
    void setSyncing(bool value);
    void setPending(std::int64_t value);
    void setLastError(std::optional<std::string> value);
    void setLastSyncDate(std::optional<Date> value);
    void refreshPending();
    // Work stored in the queue and kept in memory.
    std::int64_t waiting() const;
    // Stores the operation behind any still kept in memory, or keeps it there too.
    void store(SyncOperation operation);
    // Marks the song deleted, here and in the queue's file, and drops its waiting work.
    void markDeleted(const Uuid& songID);
    // The server said the song is gone: a listing of it from a status asked for later brings it back.
    void confirmDeleted(const Uuid& songID);
    // The server refused the delete: the song is what it was before it, and its dropped work is
    // looked for again.
    void takeBackDelete(const Uuid& songID);
    // Stores what is kept in memory, in its order, as far as the queue takes it.
    void storeKept();

    void pollLoop();
    void healthLoop();
    void beginRun(std::uint64_t run);
    void nextPass(std::uint64_t run);
    void endRun(std::uint64_t run);
    void onOutcome(std::uint64_t run, const QueuedOperation& entry, std::exception_ptr error);
    // Takes a finished entry (done, not needed, or ended for good) out of the queue.
    void leaveQueue(const QueuedOperation& entry);
    void waitThenPass(std::uint64_t run, std::chrono::milliseconds delay);
    // The entry to run next; passing over `done` as though it had left.
    std::optional<QueuedOperation> nextEntry(const Uuid* done = nullptr) const;

    // Requests.
    QUrl urlFor(const std::string& path, const std::optional<std::string>& query = std::nullopt) const;
    QFuture<net::HttpResponse> send(QByteArray method, QUrl url, const std::string& token, QByteArray body = {},
                                    QByteArray contentType = {}, std::int64_t maxBytes = SyncLimits::json,
                                    bool notFoundIsSuccess = false);

    // Transfers.
    QFuture<void> createSong(Uuid songID, std::string songName, std::string token);
    QFuture<void> deleteSong(Uuid songID, std::string token);
    // `songName` only names the song in what a failure says.
    QFuture<void> uploadDatabase(std::filesystem::path folder, Uuid songID, std::string songName,
                                 std::optional<std::string> ownerID, std::string token);
    QFuture<void> downloadDatabase(Uuid songID, std::string songName, std::string token);
    QFuture<void> uploadFragment(std::filesystem::path folder, Uuid songID, std::string songName,
                                 Uuid fragmentID, std::string audioFileName,
                                 std::optional<std::string> ownerID, std::string token);
    QFuture<void> downloadFragment(Uuid songID, std::string songName, Uuid fragmentID,
                                   std::optional<std::string> audioFileName,
                                   std::optional<std::string> ownerID, std::string token,
                                   std::optional<Prefetch> staged = std::nullopt);
    // Where a fragment of the song is stored: its name from the song's own history, else its id.
    // Throws UnsafePathError naming the song and the file when no path here can ever hold it, and
    // SyncError (localFileUnavailable) when a link inside the song leads nowhere for now.
    std::filesystem::path fragmentTarget(const Uuid& songID, const std::string& songName,
                                         const Uuid& fragmentID,
                                         const std::optional<std::string>& audioFileName,
                                         const std::optional<std::string>& ownerID, bool warn = true);
    // Done for an answer to a write that carries nothing (see synccheck::isAcknowledgement).
    static QFuture<void> acknowledged(const net::HttpResponse& response);
    // The failure an answer that is not a success stands for: a 404 that is not the server's own is
    // no answer of the server at all.
    static SyncError failureOf(const net::HttpResponse& response);
    net::HttpRequest fragmentRequest(const Uuid& songID, const Uuid& fragmentID, const std::string& token) const;
    QFuture<void> deleteFragment(Uuid songID, Uuid fragmentID, std::string token);
    // The commits stored in `folder` that no head the server gave the song reaches, parents first.
    // Throws what the storage throws.
    std::vector<std::string> unsentCommits(const std::filesystem::path& folder) const;
    QFuture<void> pushCommits(Uuid songID, std::vector<std::string> hashes, std::optional<std::string> ownerID,
                              std::string token);
    QFuture<void> pullCommits(Uuid songID, std::optional<std::string> sinceHash, std::optional<std::string> ownerID,
                              std::string token);
    QFuture<void> pushBranchHead(Uuid songID, std::string branch, std::string head, std::int64_t expectedVersion,
                                 std::optional<std::string> ownerID, std::string token);
    QFuture<void> pullBranches(Uuid songID, std::optional<std::string> ownerID, std::string token);
    // The branches of a branches answer, the malformed ones left out; throws for an answer that is
    // not one.
    std::vector<BranchSyncInfo> readBranches(const net::HttpResponse& response, const Uuid& songID) const;
    QFuture<void> pushTag(Uuid songID, std::string tagName, std::string commitHash, std::string token);
    QFuture<void> deleteTag(Uuid songID, std::string tagName, std::string token);
    QFuture<void> pullTags(Uuid songID, std::string token);

    std::filesystem::path ownFolder(const Uuid& songID) const;
    std::filesystem::path folderFor(const Uuid& songID, const std::optional<std::string>& ownerID) const;
    // The branch's server version and remote head, both or neither; throws the SyncError of a
    // database that is away.
    void storeBranchVersion(const std::filesystem::path& folder, const std::string& branch, const std::string& head,
                            std::int64_t version);
    std::string songNameFor(const Uuid& songID, const std::optional<std::string>& ownerID = std::nullopt) const;
    std::string songNameIn(const std::filesystem::path& folder) const;
    // A server's refusal or failure of the work, naming the song and the song's own name for its file.
    std::string serverFailure(const SyncOperation& operation, const SyncError& error);
    // Takes out of the song's folder what work of a song deleted while it ran wrote there.
    void removeDeletedSongFiles(const SyncOperation& operation);
    // The end of work whose file is over the sync's cap for its kind, which no retry changes.
    static UnsendableError overCap(const std::string& songName, const std::string& shown, std::int64_t cap);
    // awayNow for the song's database.
    std::optional<SyncError> databaseAway(const std::filesystem::path& folder, const std::string& songName) const;
    // The fragment names of the song stored in `folder`, read again only when its database changed.
    std::unordered_map<Uuid, std::string> fragmentNamesIn(const std::filesystem::path& folder);
    // Removes what an earlier, killed download of `final` left beside it.
    void removeLeftovers(const std::filesystem::path& final);
    // A fragment fetched before the history that names it was stored under its id: it takes the
    // history's name (or goes, when that file is there) instead of crossing the network again.
    // True when `final` is now complete.
    bool adoptStoredUnderID(const Uuid& fragmentID, const std::filesystem::path& final);

    const Logger logger_{"Sync"};
    SyncClock& clock_;
    DatabaseManager& storage_;
    std::function<void(const Uuid&)> requestCommitSync_;
    std::function<void(const Uuid&)> songChangedOnDisk_;
    void changedOnDisk(const Uuid& songID) {
        if (songChangedOnDisk_) songChangedOnDisk_(songID);
    }
    std::shared_ptr<SyncQueue> queue_;
    std::unordered_map<Uuid, std::string> rememberedNames_;
    net::HttpClient* http_;
    QObject* networkWatch_ = nullptr;

    bool isOnline_ = false;
    bool isServerReachable_ = false;
    bool isSyncing_ = false;
    std::int64_t pendingOperations_ = 0;
    std::optional<Date> lastSyncDate_;
    std::optional<std::string> lastError_;

    bool stopped_ = false;
    std::uint64_t runNumber_ = 0;
    int consecutiveFailures_ = 0;
    struct Backoff {
        double until = 0;      // date
        bool holdsSong = true; // the song's later entries wait for it meanwhile
    };
    std::unordered_map<Uuid, Backoff> backoffUntil_; // by entry id, in memory only
    // Why this run ended an entry for good; shown as the last error until a later run removes one.
    std::optional<std::string> endedReason_;

    // What identifies one state of a file: any write changes one of these.
    struct FileStamp {
        bool exists = false;
        std::uint64_t device = 0, inode = 0;
        std::int64_t size = 0, modified = 0, changed = 0; // times in nanoseconds
        static FileStamp of(const std::filesystem::path& file);
        bool operator==(const FileStamp&) const = default;
    };
    struct FragmentNames {
        FileStamp database, wal;
        std::unordered_map<Uuid, std::string> names;
    };
    std::unordered_map<std::string, FragmentNames> fragmentNames_; // by song folder
    struct Leftovers {
        bool listed = false;
        std::uint64_t device = 0, inode = 0;
        std::int64_t born = 0; // nanoseconds
        std::unordered_set<std::string> hidden; // names starting with "."
    };
    std::unordered_map<std::string, Leftovers> leftovers_; // by audio folder
    std::optional<Prefetch> prefetch_;
    // Work the queue refused to store (a full disk, a write error), in the order it came.
    std::vector<SyncOperation> unstored_;
    struct DeleteMark {
        bool confirmed = false;
        std::uint64_t confirmedAt = 0; // the ticket count then; 0 for a mark read at the start
    };
    mutable std::mutex deletedMutex_;
    std::unordered_map<Uuid, DeleteMark> deletedSongs_; // as the queue's file keeps them
    std::uint64_t tickets_ = 0;
    std::vector<std::weak_ptr<Finished>> finishedRecords_;
};

} // namespace qv
