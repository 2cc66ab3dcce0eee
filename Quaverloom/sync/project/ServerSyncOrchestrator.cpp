// The program's sync facade: configuration, status and the requests it queues for the file sync.
#include "sync/project/ServerSyncOrchestrator.h"

#include <QPromise>
#include <QSettings>
#include <QTimer>

#include "account/AccountConfig.h"
#include "async/FutureChain.h"
#include "async/SyncAsync.h"
#include "collab/SharedSongs.h"
#include "project/SongProject.h"
#include "storage/DatabaseManager.h"
#include "sync/BranchStates.h"

namespace qv {

namespace {

// Base of the settings key, to which syncedFragmentsKey() adds "/" and the user's ID, giving each
// account its own record.
constexpr const char* syncedFragmentsKey = "SyncService.syncedFragments";

static_assert(maxSyncedAudioFileBytes <= SyncLimits::fragment,
              "the files an import cuts its audio into must be small enough for the sync to send");

// Finishes once the queue holds `work` no more (sent, or ended for good), or is gone itself.
QFuture<void> whileQueued(QueuedFileSyncService& files, SyncOperation work) {
    const QueuedFileSyncService::Finished none{}; // only what the queue holds counts
    // Already out of the queue, so the wait is over at once.
    if (files.unsentPart(work, none)) return QtFuture::makeReadyFuture();
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    // The watch object is a child of the queue, so deleting the queue deletes the watch too. Its
    // destroyed signal is the only place the promise finishes, which covers both "work done" and
    // "queue gone".
    auto* watch = new QObject(&files);
    QObject::connect(watch, &QObject::destroyed, [promise] { promise->finish(); });
    QObject::connect(&files, &FileSyncService::changed, watch,
                     [files = &files, work = std::move(work), watch] {
                         // Checked again on every change of the queue, and the watch is deleted
                         // once the work is no longer held.
                         if (files->unsentPart(work, QueuedFileSyncService::Finished{})) watch->deleteLater();
                     });
    return promise->future();
}

// Finishes once the queue holds `work` no more (sent, or ended for good), is gone itself, or has
// stopped running while it still holds it (offline, the server unreachable, its retries waiting):
// what comes next then hears the reason from the server itself. Never bounded by a time: a busy
// queue sends it late, not never.
QFuture<void> whileSending(QueuedFileSyncService& files, SyncOperation work) {
    // Finished when the queue has stopped running, or once it no longer holds the work.
    const auto settled = [files = &files, work] {
        return !files->isSyncing() || files->unsentPart(work, QueuedFileSyncService::Finished{});
    };
    if (settled()) return QtFuture::makeReadyFuture();
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    auto* watch = new QObject(&files);
    QObject::connect(watch, &QObject::destroyed, [promise] { promise->finish(); });
    // As in whileQueued, the watch is a child of the queue, and deleting it finishes the promise.
    QObject::connect(&files, &FileSyncService::changed, watch, [settled, watch] {
        if (settled()) watch->deleteLater();
    });
    return promise->future();
}

// The settings the record of uploaded fragments lives in: the given file, or the user's own.
std::unique_ptr<QSettings> openSettings(const std::optional<std::filesystem::path>& file) {
    // When a file is given, the settings are INI at that path; otherwise they are the default
    // settings of the application.
    return file ? std::make_unique<QSettings>(QString::fromStdString(file->string()), QSettings::IniFormat)
                : std::make_unique<QSettings>();
}

} // namespace

QUrl syncServerURL(const char* environmentValue) {
    // One logger is created on first use and shared by every later call.
    static const Logger logger("Sync");
    // Passes the environment value, when set, to the overload together with the built-in base
    // address and the logger.
    return syncServerURL(environmentValue ? std::optional<std::string>(environmentValue) : std::nullopt,
                         QUrl(QString::fromUtf8(serverBaseAddress)), logger);
}

// ---- the queue adapter --------------------------------------------------------------------------

QFuture<void> FileSyncCommitQueue::createRemoteSong(Uuid songID, std::string songName) {
    // Finishes only once the creation has actually been sent, not when it was queued.
    return whileSent(SyncOperation{SyncOperation::CreateSong{songID, std::move(songName)}});
}

QFuture<void> FileSyncCommitQueue::pushDatabase(Uuid songID, std::string songName) {
    return whileSent(SyncOperation{SyncOperation::UploadDatabase{songID, std::move(songName)}});
}

// Queues `work` and then waits with whileSending, so the commit sync's next request finds the work
// on the server.
QFuture<void> FileSyncCommitQueue::whileSent(SyncOperation work) {
    // With no file sync, nothing is queued and the wait ends at once.
    if (!files_) return QtFuture::makeReadyFuture();
    QFuture<void> queued = files_->enqueue(work);
    // The commit sync's next step asks the server for what this sends: a wait for the whole queue,
    // bounded by a time, ends before it under load, and the song is not on the server yet.
    QPointer<QueuedFileSyncService> files(qobject_cast<QueuedFileSyncService*>(files_.data()));
    // When the file sync is not a QueuedFileSyncService, the caller just gets the enqueue future.
    if (!files) return queued;
    // Queued, the queue runs unless it cannot reach the server (see enqueue).
    return chain::andThen(std::move(queued), [files, work = std::move(work)] {
        // If the queue was deleted before the enqueue settled, there is nothing left to wait on.
        return files ? whileSending(*files, work) : QtFuture::makeReadyFuture();
    });
}

QFuture<void> FileSyncCommitQueue::pullFragment(Uuid songID, std::string songName, Uuid fragmentID,
                                                std::optional<std::string> audioFileName,
                                                std::optional<std::string> ownerID) {
    if (!files_) return QtFuture::makeReadyFuture();
    SyncOperation download{SyncOperation::DownloadFragment{songID, std::move(songName), fragmentID,
                                                           std::move(audioFileName), std::move(ownerID)}};
    QFuture<void> queued = files_->enqueue(download);
    auto* files = qobject_cast<QueuedFileSyncService*>(files_.data());
    // This uses whileQueued and not whileSending, so a stopped queue still keeps the download
    // waiting until the work leaves the queue or the queue is deleted.
    return files ? whileQueued(*files, std::move(download)) : queued;
}

QFuture<void> FileSyncCommitQueue::waitForSync(double timeoutSeconds) {
    // With no file sync, the wait ends at once.
    return files_ ? files_->waitForSync(timeoutSeconds) : QtFuture::makeReadyFuture();
}

// ---- configuration and status -------------------------------------------------------------------

ServerSyncOrchestrator::ServerSyncOrchestrator()
    : ServerSyncOrchestrator(Options{}) {}

ServerSyncOrchestrator::ServerSyncOrchestrator(Options options, QObject* parent)
    : SyncOrchestrator(parent)
    , options_(std::move(options)) {
    // An explicit server URL in the options wins over the SYNC_SERVER_URL environment variable.
    serverURL_ = options_.serverURL ? *options_.serverURL : syncServerURL(std::getenv("SYNC_SERVER_URL"));
}

ServerSyncOrchestrator::~ServerSyncOrchestrator() {
    // The file sync is stopped before the orchestrator goes away.
    if (files_) files_->stop();
}

DatabaseManager& ServerSyncOrchestrator::storage() const {
    // The storage from the options is used when one was given; otherwise the shared database
    // manager.
    return options_.storage ? *options_.storage : DatabaseManager::shared();
}

// Replaces any earlier services. stopServices runs first and clears every per-song record. Then
// the file sync, the commit sync and the queue adapter over the new file sync are created, in that
// order, and the signals are wired.
void ServerSyncOrchestrator::configure(const std::string& userID, TokenProvider tokenProvider, bool clearQueue) {
    userID_ = userID;
    tokenProvider_ = tokenProvider;
    stopServices();

    QueuedFileSyncService::Options fileOptions;
    fileOptions.clock = options_.clock;
    fileOptions.watchNetwork = options_.watchNetwork;
    fileOptions.storage = &storage();
    fileOptions.songChangedOnDisk = options_.songChangedOnDisk;
    // Outside the queue's processing run, which is in the middle of its pass when it asks.
    fileOptions.requestCommitSync = [self = QPointer<ServerSyncOrchestrator>(this)](const Uuid& songID) {
        QTimer::singleShot(0, self, [self, songID] {
            if (self) self->commitSyncAfterRefusedPush(songID);
        });
    };
    files_ = std::make_unique<QueuedFileSyncService>(serverURL_, userID, tokenProvider, fileOptions);
    commits_ = std::make_unique<CommitSyncService>(serverURL_, userID, tokenProvider, storage());
    commitQueue_ = std::make_unique<FileSyncCommitQueue>(files_.get());
    SharedSongsService* shared = options_.sharedSongs;
    // A shared song missing from the list (a revoked share, an unreadable cache) may not be pushed.
    commits_->setPushGuard([shared, userID](const Uuid& songID) {
        SharedSongsService& songs = shared ? *shared : SharedSongsService::shared();
        for (const SharedSongInfo& info : songs.loadCachedSongs(userID))
            if (info.songID == songID) return info.accessLevel != AccessLevel::read;
        return false;
    });
    connect(files_.get(), &QueuedFileSyncService::songDeletedElsewhere, this,
            &ServerSyncOrchestrator::songDeletedElsewhere);
    // Looked at already in this run of the program, the song is looked at again for what went.
    connect(files_.get(), &QueuedFileSyncService::songWorkDropped, this, [this](const Uuid& songID) {
        // Erasing the song makes it count as not yet looked at, so the recovery runs for it again.
        if (recoveredSongs_) recoveredSongs_->erase(songID);
    });
    // A fragment counts as uploaded once the server took it, not when it was queued.
    connect(files_.get(), &QueuedFileSyncService::operationSucceeded, this, [this](const SyncOperation& operation) {
        // Both the user's own fragment uploads and shared ones are recorded under the same
        // song-and-fragment entry.
        if (const auto* up = std::get_if<SyncOperation::UploadFragment>(&operation.value))
            markFragmentSynced(up->songID, up->fragmentID);
        else if (const auto* shared = std::get_if<SyncOperation::UploadSharedFragment>(&operation.value))
            markFragmentSynced(shared->songID, shared->fragmentID);
    });
    if (clearQueue) {
        // The queue is cleared on a later turn of the event loop. `files_` is checked again then,
        // because it may have been stopped or replaced in the meantime.
        QTimer::singleShot(0, this, [this] {
            if (files_) files_->clearQueue();
            logger_.info("Queue cleared on configure");
        });
    }
}

void ServerSyncOrchestrator::unconfigure() {
    // Nothing to do when no service was configured.
    if (!files_ && !commits_) return;
    logger_.info("Signed out: the sync stops");
    userID_.clear();
    tokenProvider_ = nullptr;
    unsentWorkNote_.reset();
    // The commit queue stays for the syncs still running; it sends nothing once the file sync is gone.
    stopServices();
}

// Clears every per-song record together with the services, so nothing from the previous account or
// session is carried over.
void ServerSyncOrchestrator::stopServices() {
    failedSongs_.clear(); // another account's songs, or a fresh start
    conflictedSongs_.clear();
    keptSongs_.clear();
    keptNote_.reset();
    recoveredSongs_.reset();
    // They stop now and go once the work in hand has returned.
    if (files_) {
        files_->stop();
        // release() leaves `files_` null at once, so every later check of it in this class treats
        // the sync as unconfigured, while deleteLater frees the object on the event loop.
        files_.release()->deleteLater();
    }
    if (commits_) commits_.release()->deleteLater();
}

std::string ServerSyncOrchestrator::syncedFragmentsKey() const {
    return std::string(qv::syncedFragmentsKey) + "/" + userID_;
}

// Each call opens the settings and reads the whole record. An entry is the song ID, "-", and the
// fragment ID.
bool ServerSyncOrchestrator::isFragmentSynced(const Uuid& songID, const Uuid& fragmentID) const {
    const auto settings = openSettings(options_.settingsFile);
    const QStringList record = settings->value(QString::fromStdString(syncedFragmentsKey())).toStringList();
    return record.contains(QString::fromStdString(songID.toString() + "-" + fragmentID.toString()));
}

std::unordered_set<std::string> ServerSyncOrchestrator::syncedFragments() const {
    const auto settings = openSettings(options_.settingsFile);
    std::unordered_set<std::string> entries;
    for (const QString& entry : settings->value(QString::fromStdString(syncedFragmentsKey())).toStringList())
        entries.insert(entry.toStdString());
    return entries;
}

// Removes every entry that starts with this song's ID and "-", and writes the record back only
// when something was removed.
void ServerSyncOrchestrator::forgetSyncedFragments(const Uuid& songID) {
    const auto settings = openSettings(options_.settingsFile);
    const QString key = QString::fromStdString(syncedFragmentsKey());
    QStringList record = settings->value(key).toStringList();
    const QString prefix = QString::fromStdString(songID.toString() + "-");
    if (record.removeIf([&](const QString& entry) { return entry.startsWith(prefix); }) == 0) return;
    settings->setValue(key, record);
}

void ServerSyncOrchestrator::markFragmentSynced(const Uuid& songID, const Uuid& fragmentID) {
    const auto settings = openSettings(options_.settingsFile);
    const QString key = QString::fromStdString(syncedFragmentsKey());
    QStringList record = settings->value(key).toStringList();
    const QString entry = QString::fromStdString(songID.toString() + "-" + fragmentID.toString());
    // Already recorded, so nothing is written and no duplicate is added.
    if (record.contains(entry)) return;
    record.append(entry);
    settings->setValue(key, record);
}

// ---- queue requests -----------------------------------------------------------------------------

QFuture<void> ServerSyncOrchestrator::queueSongUpload(Uuid songID, std::string songName) {
    if (!files_) {
        noteSyncNotConfigured();
        return QtFuture::makeReadyFuture();
    }
    // A song the server had is never created again here: gone from it, it may have been deleted
    // elsewhere, which only the sync of all songs decides.
    if (files_->syncedBefore(storage().songFolder(userID_, songID)))
        return files_->queueUploadDatabase(songID, std::move(songName));
    QPointer<QueuedFileSyncService> files(files_.get());
    // A new song is created first, and its database is queued only after the creation's future has
    // settled. The name is copied for that later step.
    return chain::andThen(files_->queueCreateSong(songID, songName), [files, songID, songName] {
        return files ? files->queueUploadDatabase(songID, songName) : chain::done();
    });
}

QFuture<void> ServerSyncOrchestrator::queueFragmentUpload(Uuid songID, std::string songName, Uuid fragmentID,
                                                          std::string audioFileName) {
    if (!files_) {
        noteSyncNotConfigured();
        return QtFuture::makeReadyFuture();
    }
    // A fragment already recorded as uploaded is not queued again.
    if (isFragmentSynced(songID, fragmentID)) return QtFuture::makeReadyFuture();
    return files_->queueUploadFragment(songID, std::move(songName), fragmentID, std::move(audioFileName));
}

QFuture<void> ServerSyncOrchestrator::queueSongDeletion(Uuid songID) {
    // Unlike the uploads, an unconfigured sync here gives a finished future without the
    // not-configured note.
    return files_ ? files_->queueDeleteSong(songID) : QtFuture::makeReadyFuture();
}

QFuture<void> ServerSyncOrchestrator::queueDatabaseDownload(Uuid songID, std::string songName) {
    return files_ ? files_->queueDownloadDatabase(songID, std::move(songName)) : QtFuture::makeReadyFuture();
}

QFuture<void> ServerSyncOrchestrator::queueFragmentDownload(Uuid songID, std::string songName, Uuid fragmentID,
                                                            std::optional<std::string> audioFileName) {
    return files_ ? files_->queueDownloadFragment(songID, std::move(songName), fragmentID, std::move(audioFileName))
                  : QtFuture::makeReadyFuture();
}

QFuture<void> ServerSyncOrchestrator::queueSharedDatabaseUpload(std::string ownerID, Uuid songID, std::string songName) {
    if (!files_) {
        noteSyncNotConfigured();
        return QtFuture::makeReadyFuture();
    }
    // A shared database upload is not checked against the fragment record.
    return files_->queueUploadSharedDatabase(std::move(ownerID), songID, std::move(songName));
}

QFuture<void> ServerSyncOrchestrator::queueSharedFragmentUpload(std::string ownerID, Uuid songID, std::string songName,
                                                                Uuid fragmentID, std::string audioFileName) {
    if (!files_) {
        noteSyncNotConfigured();
        return QtFuture::makeReadyFuture();
    }
    // Shared fragments use the same record as the user's own, keyed by song and fragment.
    if (isFragmentSynced(songID, fragmentID)) return QtFuture::makeReadyFuture();
    return files_->queueUploadSharedFragment(std::move(ownerID), songID, std::move(songName), fragmentID,
                                             std::move(audioFileName));
}

void ServerSyncOrchestrator::syncNow() {
    // Does nothing when the sync is not configured.
    if (files_) files_->syncNow();
}

QFuture<std::vector<QueuedOperation>> ServerSyncOrchestrator::queuedOperations() {
    // An empty list is returned when the sync is not configured.
    return files_ ? files_->queuedOperations() : chain::ready(std::vector<QueuedOperation>{});
}

QFuture<std::optional<ReconciliationResult>> ServerSyncOrchestrator::reconcile(std::vector<LocalSongInfo> localSongs) {
    if (!files_) {
        noteSyncNotConfigured();
        // nullopt marks the sync as unconfigured, which an empty reconciliation result would not
        // show.
        return chain::ready(std::optional<ReconciliationResult>());
    }
    return chain::andThen(files_->reconcile(std::move(localSongs)), [](const ReconciliationResult& result) {
        return chain::ready(std::optional<ReconciliationResult>(result));
    });
}

QFuture<void> ServerSyncOrchestrator::enqueueDownloads(ReconciliationResult result,
                                                       std::function<std::optional<std::string>(const Uuid&)> songNameProvider,
                                                       std::unordered_map<Uuid, std::string> sharedSongOwnerIDs) {
    // An unconfigured sync gives a finished future without the not-configured note.
    if (!files_) return QtFuture::makeReadyFuture();
    return files_->enqueueDownloads(std::move(result), std::move(songNameProvider), std::move(sharedSongOwnerIDs));
}

QFuture<void> ServerSyncOrchestrator::queueSongPull(Uuid songID, std::optional<std::string> sinceHash,
                                                    std::optional<std::string> ownerID) {
    if (!files_) {
        noteSyncNotConfigured();
        return QtFuture::makeReadyFuture();
    }
    QPointer<QueuedFileSyncService> files(files_.get());
    // The branches are queued first, and the commit pull only after that future settles; the
    // commit pull is skipped if the queue is gone by then.
    return chain::andThen(files_->queuePullBranches(songID, ownerID), [files, songID, sinceHash, ownerID] {
        return files ? files->queuePullCommits(songID, sinceHash, ownerID) : chain::done();
    });
}

// Each check in turn can skip the push with only a warning: configuration, a current branch, write
// access, and the head being stored. Then the commits are queued before the head update.
QFuture<void> ServerSyncOrchestrator::queueProjectPush(std::shared_ptr<SongProject> project) {
    if (!files_) {
        noteSyncNotConfigured();
        return QtFuture::makeReadyFuture();
    }
    const auto current = project->dag().currentBranch();
    if (!current) {
        logger_.warn("No current branch to sync");
        return QtFuture::makeReadyFuture();
    }
    if (!mayPush(*project)) {
        logger_.warn("Push skipped: the song is not shared with this user for editing");
        return QtFuture::makeReadyFuture();
    }
    const std::string branch = current->name;
    const std::string head = current->headCommitID.hash;
    const std::optional<std::string> owner = project->sharedSongOwnerID();
    const std::filesystem::path folder = project->storageFolder();
    std::int64_t expected = 0;
    bool hasCommits = false;
    try {
        // The expected version is the stored branch version, or 0 when there is none or the lookup
        // throws. For example, a stored version of 5 sends expected 5.
        expected = storage().branchVersion(folder, branch).value_or(0);
    } catch (const std::exception&) {
    }
    try {
        // A failed lookup leaves `hasCommits` false, and the push is skipped.
        hasCommits = storage().commitHashes(folder).contains(head);
    } catch (const std::exception&) {
    }
    // A head update goes only behind the upload of its commits: the server refuses a head it lacks.
    if (!hasCommits) {
        logger_.warn("Push skipped: the branch head is not stored yet");
        return QtFuture::makeReadyFuture();
    }
    const Uuid songID = project->id();
    QPointer<QueuedFileSyncService> files(files_.get());
    return chain::andThen(files_->queuePushCommits(songID, owner), [files, songID, branch, head, expected, owner] {
        // The head update carries the branch, the head hash and the expected version read above.
        return files ? files->queuePushBranchHead(songID, branch, head, expected, owner) : chain::done();
    });
}

SharedSongsService& ServerSyncOrchestrator::sharedSongs() const {
    return options_.sharedSongs ? *options_.sharedSongs : SharedSongsService::shared();
}

bool ServerSyncOrchestrator::mayPush(const SongProject& project) const {
    // Songs that are not shared may always be pushed. A shared song needs an entry in this user's
    // cached list with access other than read.
    if (!project.sharedSongOwnerID()) return true;
    for (const SharedSongInfo& info : sharedSongs().loadCachedSongs(userID_))
        if (info.songID == project.id()) return info.accessLevel != AccessLevel::read;
    return false;
}

} // namespace qv
