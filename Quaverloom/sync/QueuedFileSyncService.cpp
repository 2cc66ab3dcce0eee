/*
 * Keeps a user's sync work in a disk-backed queue opened per user under the storage's data root,
 * holding any operation the queue cannot store in memory (`unstored_`) until it can, ahead of
 * anything newer. A poll loop, a health loop and network reachability events decide when
 * `startProcessing` runs; every path that starts it first requires being online, having the server
 * reachable and no sync already running. Deleted songs carry marks in `deletedSongs_`, guarded by
 * `deletedMutex_` and mirrored in the queue. These marks refuse new work for the song and, through
 * shared tickets, let status replies taken before a confirmed delete be ignored. Reconciliation
 * compares the server's status with local songs and stores the downloads that follow.
 */
#include "QueuedFileSyncService.h"

#include <QNetworkInformation>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "async/Async.h"
#include "async/FutureChain.h"
#include "async/SyncAsync.h"
#include "model/Error.h"
#include "net/Json.h"
#include "storage/DatabaseManager.h"

namespace qv {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Clock and storage fall back to the system clock and the shared database when the options give
// none; the queue must be open before the delete marks are read from it.
QueuedFileSyncService::QueuedFileSyncService(QUrl baseURL, std::string userId, TokenProvider authTokenProvider,
                                             Options options, QObject* parent)
    : FileSyncService(parent)
    , baseURL(std::move(baseURL))
    , userId(std::move(userId))
    , authTokenProvider(std::move(authTokenProvider))
    , clock_(options.clock ? *options.clock : SyncClock::system())
    , storage_(options.storage ? *options.storage : DatabaseManager::shared())
    , requestCommitSync_(std::move(options.requestCommitSync))
    , songChangedOnDisk_(std::move(options.songChangedOnDisk))
    , http_(new net::HttpClient(this)) {
    queue_ = SyncQueue::open(SyncQueue::fileFor(storage_.dataRootFolder(), this->userId));
    // Restored marks get confirmedAt 0, and since tickets are unsigned, keptOut never hides a song
    // under a confirmed restored mark from any status ticket.
    for (const auto& [song, confirmed] : queue_->deleteMarks()) deletedSongs_[song] = {confirmed, 0};
    if (options.watchNetwork) {
        // No backend, or one that cannot tell, counts as online: the health check decides.
        auto reachability = [] {
            auto* info = QNetworkInformation::instance();
            return !info || info->reachability() != QNetworkInformation::Reachability::Disconnected;
        };
        // Loads a backend only when none is loaded yet; if none can be loaded, the reachability
        // lambda reports online and the health check decides.
        if (!QNetworkInformation::instance()) QNetworkInformation::loadDefaultBackend();
        if (auto* info = QNetworkInformation::instance()) {
            connect(info, &QNetworkInformation::reachabilityChanged, this,
                    [this, reachability] { setNetworkOnline(reachability()); });
        }
        // Reports the starting state once the event loop runs, because reachabilityChanged only
        // fires on a change; going from offline to online then triggers the first health check.
        QTimer::singleShot(0, this, [this, reachability] { setNetworkOnline(reachability()); });
    }
    // The poll loop starts at once, while the health loop waits one full interval before its first
    // check.
    clock_.after(0ms, this, [this] { pollLoop(); });
    clock_.after(healthCheckInterval, this, [this] { healthLoop(); });
}

// Work still in `unstored_` cannot be written anywhere now, so it is logged and the queue is told
// through workLost.
QueuedFileSyncService::~QueuedFileSyncService() {
    stopped_ = true;
    dropPrefetch();
    if (!unstored_.empty()) {
        logger_.error([&] { return "Closing with " + std::to_string(unstored_.size()) + " operations the queue could not store"; });
        queue_->workLost();
    }
}

// Each loop and callback tests stopped_ before doing anything, so the loops end at their next tick
// rather than at once.
void QueuedFileSyncService::stop() {
    stopped_ = true;
    dropPrefetch();
    if (auto* info = QNetworkInformation::instance()) disconnect(info, nullptr, this, nullptr);
}

// ---- status ------------------------------------------------------------------------------------

void QueuedFileSyncService::setOnline(bool value) {
    // Every setter in this group emits changed only when the value really differs, so repeated
    // reports of the same state send no signal.
    if (isOnline_ == value) return;
    isOnline_ = value;
    emit changed();
}
void QueuedFileSyncService::setReachable(bool value) {
    if (isServerReachable_ == value) return;
    isServerReachable_ = value;
    emit changed();
}
void QueuedFileSyncService::setSyncing(bool value) {
    if (isSyncing_ == value) return;
    isSyncing_ = value;
    emit changed();
}
void QueuedFileSyncService::setPending(std::int64_t value) {
    if (pendingOperations_ == value) return;
    pendingOperations_ = value;
    emit changed();
}
void QueuedFileSyncService::setLastError(std::optional<std::string> value) {
    if (lastError_ == value) return;
    lastError_ = std::move(value);
    emit changed();
}
void QueuedFileSyncService::setLastSyncDate(std::optional<Date> value) {
    // Two empty dates count as equal, and two set dates are compared only by secondsSince2001.
    if (lastSyncDate_.has_value() == value.has_value() &&
        (!value || lastSyncDate_->secondsSince2001 == value->secondsSince2001))
        return;
    lastSyncDate_ = value;
    emit changed();
}
std::vector<std::string> QueuedFileSyncService::waitingReasons() const {
    // Kept with the entry, so a reason outlasts the last error, which later work clears.
    std::vector<std::string> reasons;
    std::unordered_set<std::string> seen;
    // The predicate always returns false, so firstWhere visits every entry; only retried entries
    // with an error count, each distinct text once in queue order, e.g. three entries failing with
    // "timeout" give one reason.
    queue_->firstWhere([&](const QueuedOperation& entry) {
        if (entry.retryCount > 0 && entry.lastError && seen.insert(*entry.lastError).second)
            reasons.push_back(*entry.lastError);
        return false;
    });
    return reasons;
}

std::int64_t QueuedFileSyncService::waiting() const {
    // Counts both stored entries and the work held in memory, so nothing kept aside looks
    // finished.
    return queue_->count() + std::int64_t(unstored_.size());
}
void QueuedFileSyncService::refreshPending() {
    setPending(waiting());
}

bool QueuedFileSyncService::isSongDeleted(const Uuid& songID) const {
    std::lock_guard lock(deletedMutex_);
    return deletedSongs_.contains(songID);
}

std::uint64_t QueuedFileSyncService::statusTicket() {
    std::lock_guard lock(deletedMutex_);
    // Shares one counter with confirmDeleted under the same mutex, so status requests and delete
    // confirmations fall into a single order.
    return ++tickets_;
}

// Example: a status with ticket 5 and a delete confirmed at ticket 7 gives 7 > 5, so the song
// stays out; confirmed at ticket 3, the status came later and the listing counts.
bool QueuedFileSyncService::keptOut(const Uuid& songID, std::uint64_t ticket) const {
    std::lock_guard lock(deletedMutex_);
    const auto mark = deletedSongs_.find(songID);
    if (mark == deletedSongs_.end()) return false;
    // A status asked for before the server confirmed the delete may still list the song.
    return !mark->second.confirmed || mark->second.confirmedAt > ticket;
}

void QueuedFileSyncService::songListedAgain(const Uuid& songID) {
    {
        std::lock_guard lock(deletedMutex_);
        // Does nothing unless a mark existed, so the queue and the log are touched only once per
        // mark.
        if (!deletedSongs_.erase(songID)) return;
    }
    queue_->forgetDeletedSong(songID);
    logger_.info([&] { return "Song " + songID.toString() + " is on the server again since its delete; taking it again"; });
}

void QueuedFileSyncService::store(SyncOperation operation) {
    // A run begun before the delete (the sync of all songs, a commit sync) would write the song back
    // here or create it again on the server.
    if (!std::holds_alternative<SyncOperation::DeleteSong>(operation.value) && isSongDeleted(operation.songID())) {
        logger_.info([&] { return "Not queuing " + loggable(operation.id()) + ": its song was deleted"; });
        return;
    }
    // Behind what is kept, so that one song's work keeps its order.
    storeKept();
    // A new operation goes straight to the queue only when nothing waits in memory; a false result
    // from enqueue means the queue could not store it.
    if (unstored_.empty() && queue_->enqueue(operation)) return;
    logger_.error([&] {
        return "Keeping operation " + loggable(operation.id()) + " in memory until the queue can store it";
    });
    unstored_.push_back(std::move(operation));
    emit changed();
}

// Stores kept work oldest first and stops at the first failure, so nothing jumps ahead; e.g. with
// three kept and the second failing, only the first leaves memory.
void QueuedFileSyncService::storeKept() {
    auto stored = unstored_.begin();
    while (stored != unstored_.end() && queue_->enqueue(*stored))
        ++stored;
    // Nothing stored: no count refresh and no signal.
    if (stored == unstored_.begin()) return;
    unstored_.erase(unstored_.begin(), stored);
    if (unstored_.empty()) logger_.info("The queue stored all the work kept in memory");
    refreshPending();
    emit changed();
    // Processing can start here because stored work became visible to the queue.
    if (isOnline_ && isServerReachable_ && !isSyncing_) startProcessing();
}

// ---- connectivity and loops --------------------------------------------------------------------

void QueuedFileSyncService::setNetworkOnline(bool online) {
    if (stopped_) return;
    // Only a change from offline to online runs a health check; any report of offline marks the
    // server unreachable too, and online to online does nothing.
    const bool was = isOnline_;
    setOnline(online);
    if (!was && online) {
        logger_.info("Network restored, checking server...");
        net::settle(checkServerHealth(), this, [this] {
            if (isServerReachable_) startProcessing();
        }, [](std::exception_ptr) {});
    } else if (!online) {
        setReachable(false);
        setLastError("Offline");
    }
}

QFuture<void> QueuedFileSyncService::checkServerHealth() {
    // Once stopped, no request is sent and the future is already done.
    if (stopped_) return chain::done();
    net::HttpRequest request;
    request.url = urlFor("health");
    request.inactivityTimeout = healthTimeout;
    // The reply is capped at 64 KiB.
    request.maxResponseBytes = 64 << 10;
    // No token: the health check goes to an unauthenticated path.
    QPointer<QueuedFileSyncService> self(this);
    // The promise is finished on success, failure and error alike, so callers always continue and
    // then read isServerReachable_ to learn the outcome.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    net::settle(
        http_->send(request), this,
        [self, promise](const net::HttpResponse& response) {
            if (response.ok()) {
                self->setReachable(true);
                // Clears only the two connectivity errors; any other last error stays.
                if (self->lastError_ == "Server unreachable" || self->lastError_ == "Offline")
                    self->setLastError(std::nullopt);
                self->logger_.info("Server health check passed");
            } else {
                self->setReachable(false);
            }
            promise->finish();
        },
        [self, promise](std::exception_ptr error) {
            self->setReachable(false);
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                self->logger_.warn([&] { return std::string("Server health check failed: ") + e.what(); });
            }
            promise->finish();
        });
    return promise->future();
}

void QueuedFileSyncService::pollLoop() {
    if (stopped_) return;
    // The count is read when the wait is scheduled: an active interval while work waits, the idle
    // one otherwise, and processing starts after the wait only if that count was above zero.
    const std::int64_t count = waiting();
    clock_.after(count > 0 ? pollIntervalActive : pollIntervalIdle, this, [this, count] {
        if (stopped_) return;
        // Each tick retries removals and kept work before deciding whether to process.
        queue_->retryRemovals();
        storeKept();
        if (isOnline_ && isServerReachable_ && count > 0 && !isSyncing_) startProcessing();
        pollLoop();
    });
}

void QueuedFileSyncService::healthLoop() {
    if (stopped_) return;
    // Checks only while online but unreachable; when offline, setNetworkOnline takes over once the
    // network returns.
    if (isOnline_ && !isServerReachable_) {
        net::settle(checkServerHealth(), this, [this] {
            // Uses pendingOperations_, the count as last refreshed, not a fresh read of the queue.
            if (isServerReachable_ && pendingOperations_ > 0) startProcessing();
        }, [](std::exception_ptr) {});
    }
    clock_.after(healthCheckInterval, this, [this] { healthLoop(); });
}

// ---- queue operations --------------------------------------------------------------------------

void QueuedFileSyncService::markDeleted(const Uuid& song) {
    // The song is gone here: what waits for it would wait aside for ever (its files are gone) or
    // write a deleted song back into its folder. Kept on disk, the mark holds after a restart too,
    // while the delete may still wait to be sent.
    {
        std::lock_guard lock(deletedMutex_);
        // The mark goes in memory first, so any store that runs after this point refuses the
        // song's work.
        deletedSongs_[song] = DeleteMark{};
    }
    queue_->rememberDeletedSong(song);
    queue_->forgetDroppedWork(song);
    // Kept work of the song is removed from memory as well, and its count is added to what the
    // queue dropped for the log.
    const auto kept = std::erase_if(unstored_, [&](const SyncOperation& o) { return o.songID() == song; });
    const std::int64_t dropped = queue_->dropSong(song) + static_cast<std::int64_t>(kept);
    if (dropped > 0)
        logger_.info([&] {
            return "Dropped " + std::to_string(dropped) + " queued operations of deleted song " + song.toString();
        });
    refreshPending();
}

void QueuedFileSyncService::confirmDeleted(const Uuid& songID) {
    {
        std::lock_guard lock(deletedMutex_);
        const auto mark = deletedSongs_.find(songID);
        // A mark taken back meanwhile (a refused delete of the same song) stays gone.
        if (mark == deletedSongs_.end() || mark->second.confirmed) return;
        // The confirmation takes a ticket from the same counter as statusTicket, so every status
        // asked for earlier holds a smaller ticket.
        mark->second = {true, ++tickets_};
    }
    // Only a mark that existed and was not yet confirmed reaches the queue.
    queue_->confirmDeletedSong(songID);
}

void QueuedFileSyncService::takeBackDelete(const Uuid& songID) {
    {
        std::lock_guard lock(deletedMutex_);
        // Without a mark there is nothing to take back, and neither the queue nor any signal is
        // touched.
        if (!deletedSongs_.erase(songID)) return;
    }
    queue_->forgetDeletedSong(songID);
    logger_.info([&] { return "The delete of song " + songID.toString() + " was refused; the song is kept"; });
    // What the delete dropped from the queue is found again from the song's folders.
    queue_->workLost();
    emit songWorkDropped(songID);
}

void QueuedFileSyncService::removeSongDeletedElsewhere(const Uuid& songID) {
    // A song already marked is left as it is, so a delete echoed back from the server is not
    // handled twice.
    if (isSongDeleted(songID)) return;
    logger_.info([&] { return "Song " + songID.toString() + " was deleted on another device; removing it here"; });
    markDeleted(songID);
    // Confirmed at once, since the server already reported the song gone.
    confirmDeleted(songID);
    // The library lets go of the song (its capture and playback stop) before its folder goes.
    emit songDeletedElsewhere(songID);
    try {
        // A failure to remove the folder is logged and not thrown, and the mark stays in place.
        storage_.deleteProject(userId, songID);
    } catch (const std::exception& e) {
        logger_.error([&] { return std::string("Could not remove the deleted song's folder: ") + e.what(); });
    }
}

bool QueuedFileSyncService::syncedBefore(const std::filesystem::path& folder) const {
    try {
        // True as soon as any local branch has a version above 0; otherwise the heads are read
        // again with those branch names, and any remote branch also means the song was synced.
        const auto heads = storage_.loadSyncHeads(folder, "origin", {}, {});
        if (!heads) return false;
        std::vector<std::string> names;
        for (const auto& [name, branch] : heads->branches) {
            if (storage_.branchVersion(folder, name).value_or(0) > 0) return true;
            names.push_back(name);
        }
        const auto remote = storage_.loadSyncHeads(folder, "origin", names, {});
        return remote && !remote->remoteBranches.empty();
    } catch (const std::exception&) {
        return false; // nothing can be read: the song's own sync says why
    }
}

bool QueuedFileSyncService::holdsWorkOf(const Uuid& songID) const {
    using O = SyncOperation;
    // Only uploads and pushes count as work held; downloads, pulls and deletes are ignored for
    // this question.
    const auto sends = [&](const SyncOperation& operation) {
        if (operation.songID() != songID) return false;
        // A database holds nothing its commits do not; the others only fetch, or change what the
        // server has.
        return std::visit(
            [](const auto& o) {
                using T = std::decay_t<decltype(o)>;
                return std::is_same_v<T, O::UploadFragment> || std::is_same_v<T, O::UploadSharedFragment> ||
                       std::is_same_v<T, O::PushCommits> || std::is_same_v<T, O::PushBranchHead> ||
                       std::is_same_v<T, O::PushTag>;
            },
            operation.value);
    };
    // Dropped work counts whatever its kind, and work in memory is checked before the queue is
    // scanned.
    if (queue_->hasDroppedWork(songID) || std::any_of(unstored_.begin(), unstored_.end(), sends)) return true;
    return queue_->firstWhere([&](const QueuedOperation& entry) { return sends(entry.operation); }).has_value();
}

bool QueuedFileSyncService::hasUnsentCommits(const std::filesystem::path& folder) const {
    try {
        return !unsentCommits(folder).empty();
    } catch (const std::exception& e) {
        logger_.warn([&] { return std::string("Cannot tell the song's unsent commits: ") + e.what(); });
        // When the commits cannot be read, the answer is true, so the caller treats the song as
        // having unsent work.
        return true;
    }
}

QFuture<void> QueuedFileSyncService::enqueue(SyncOperation operation) {
    // markDeleted runs before store, so the song's earlier work is dropped first and the delete
    // itself is then stored behind it.
    if (std::holds_alternative<SyncOperation::DeleteSong>(operation.value)) markDeleted(operation.songID());
    store(std::move(operation));
    refreshPending();
    // Three cases: ready, processing starts now; online but unreachable, the returned future waits
    // for a health check; offline, nothing starts until the network comes back or the poll loop
    // runs.
    if (isOnline_ && isServerReachable_ && !isSyncing_) {
        startProcessing();
    } else if (isOnline_ && !isServerReachable_) {
        QPointer<QueuedFileSyncService> self(this);
        return chain::andThen(checkServerHealth(), [self] {
            if (self && self->isServerReachable_) self->startProcessing();
            return chain::done();
        });
    }
    return chain::done();
}

QFuture<void> QueuedFileSyncService::queuePushCommits(Uuid songID, std::optional<std::string> ownerID) {
    std::vector<std::string> list;
    try {
        // Every save pushes: the whole history each time would grow with the song.
        list = unsentCommits(folderFor(songID, ownerID));
    } catch (const std::exception& e) {
        logger_.error([&] { return std::string("Failed to get local commit hashes: ") + e.what(); });
        return chain::done();
    }
    // With no unsent commits, nothing is queued.
    if (list.empty()) return chain::done();
    // Sorted so that the same set of commits always gives the same list.
    std::sort(list.begin(), list.end());
    return enqueue({SyncOperation::PushCommits{songID, std::move(list), std::move(ownerID)}});
}

void QueuedFileSyncService::syncNow() {
    if (!isOnline_) {
        // Offline: only the error is set and no request is made.
        setLastError("Offline");
        return;
    }
    net::settle(checkServerHealth(), this, [this] {
        if (isServerReachable_) startProcessing();
        else setLastError("Server unreachable");
    }, [](std::exception_ptr) {});
}

QFuture<std::vector<QueuedOperation>> QueuedFileSyncService::queuedOperations() {
    auto list = queue_->operations();
    // Work held in memory is listed after the stored entries, in the order it would be stored.
    for (const auto& operation : unstored_)
        list.push_back(QueuedOperation::make(operation));
    return chain::ready(std::move(list));
}

QFuture<void> QueuedFileSyncService::clearQueue() {
    dropPrefetch();
    queue_->clear();
    // Backoff times go with the queue, so later work of the same kind is not held back by them.
    backoffUntil_.clear();
    if (!unstored_.empty()) {
        unstored_.clear();
        emit changed();
    }
    refreshPending();
    return chain::done();
}

QFuture<void> QueuedFileSyncService::waitForSync(double timeoutSeconds) {
    struct Wait {
        double start;
        double lastRestart;
        double timeout;
        QPromise<void> promise;
    };
    auto wait = std::make_shared<Wait>();
    // The timeout counts from this moment; lastRestart limits restarts of processing to one every
    // 5 seconds.
    wait->start = wait->lastRestart = clock_.now().secondsSince2001;
    wait->timeout = timeoutSeconds;
    wait->promise.start();
    auto future = wait->promise.future();
    // The step holds a pointer to itself so it can schedule itself again; finish clears it to
    // break that cycle.
    auto step = std::make_shared<std::function<void()>>();
    QPointer<QueuedFileSyncService> self(this);
    *step = [self, wait, step] {
        auto finish = [&] {
            if (self) self->logger_.info("waitForSync complete");
            wait->promise.finish();
            *step = nullptr; // breaks the cycle
        };
        // The future always finishes and never fails, including when the service is gone and on
        // timeout.
        if (!self) return finish();
        auto* s = self.data();
        if (s->waiting() == 0 && !s->isSyncing_) return finish();
        const double now = s->clock_.now().secondsSince2001;
        // Example: with a 60 s timeout, the first step past 60 s after the start logs "60.0" and
        // finishes.
        if (now - wait->start > wait->timeout) {
            char text[32];
            std::snprintf(text, sizeof text, "%.1f", wait->timeout);
            s->logger_.warn(std::string("waitForSync timed out after ") + text + "s");
            return finish();
        }
        // Restarts processing only when work waits, nothing runs, the server is reachable and 5 s
        // passed since the last restart.
        if (s->waiting() > 0 && !s->isSyncing_ && s->isOnline_ && s->isServerReachable_ &&
            now - wait->lastRestart > 5.0) {
            s->startProcessing();
            wait->lastRestart = now;
        }
        // Checks again every 500 ms of the service clock.
        s->clock_.after(500ms, s, [step] {
            if (*step) (*step)();
        });
    };
    (*step)();
    return future;
}

// ---- what the queue holds and finished ----------------------------------------------------------

std::vector<std::string> QueuedFileSyncService::workKeys(const SyncOperation& operation) {
    using O = SyncOperation;
    // Keys name the work itself rather than the operation, e.g. PushCommits of hashes a and b for
    // song S gives the keys commit-S-a and commit-S-b, and both upload kinds of one fragment give
    // the same take key.
    const std::string song = operation.songID().toString();
    if (const auto* up = std::get_if<O::UploadFragment>(&operation.value))
        return {"take-" + song + "-" + up->fragmentID.toString()};
    if (const auto* up = std::get_if<O::UploadSharedFragment>(&operation.value))
        return {"take-" + song + "-" + up->fragmentID.toString()};
    if (const auto* push = std::get_if<O::PushCommits>(&operation.value)) {
        std::vector<std::string> keys;
        for (const std::string& hash : push->commitHashes) keys.push_back("commit-" + song + "-" + hash);
        return keys;
    }
    if (const auto* head = std::get_if<O::PushBranchHead>(&operation.value))
        return {"head-" + song + "-" + head->branch + "-" + head->head};
    // Any other kind is known only by its own id.
    return {operation.id()};
}

std::shared_ptr<const QueuedFileSyncService::Finished> QueuedFileSyncService::recordFinished() {
    // Records that nobody holds any longer are pruned on each call, so the list holds only records
    // in use.
    std::erase_if(finishedRecords_, [](const std::weak_ptr<Finished>& r) { return r.expired(); });
    auto record = std::make_shared<Finished>();
    finishedRecords_.push_back(record);
    return record;
}

std::optional<SyncOperation> QueuedFileSyncService::unsentPart(const SyncOperation& operation,
                                                               const Finished& finished) const {
    // Known work is what the record finished plus what the queue and memory still hold.
    std::unordered_set<std::string> known = finished.work;
    for (const QueuedOperation& entry : queue_->operations())
        for (std::string& key : workKeys(entry.operation)) known.insert(std::move(key));
    for (const SyncOperation& kept : unstored_)
        for (std::string& key : workKeys(kept)) known.insert(std::move(key));
    if (std::holds_alternative<SyncOperation::PushCommits>(operation.value)) {
        SyncOperation rest = operation;
        auto& hashes = std::get<SyncOperation::PushCommits>(rest.value).commitHashes;
        const std::string prefix = "commit-" + operation.songID().toString() + "-";
        // Example: hashes a, b and c with commit-S-b already known leave a push of a and c; if all
        // are known, nothing is left.
        std::erase_if(hashes, [&](const std::string& hash) { return known.contains(prefix + hash); });
        if (hashes.empty()) return std::nullopt;
        return rest;
    }
    for (const std::string& key : workKeys(operation))
        if (known.contains(key)) return std::nullopt;
    return operation;
}

std::vector<std::string> QueuedFileSyncService::headsPushed(const Uuid& songID, const Finished& finished) const {
    std::vector<std::string> heads;
    // Heads from the record come first, then queued and kept head pushes of the song; repeats are
    // not removed.
    if (const auto it = finished.heads.find(songID); it != finished.heads.end()) heads = it->second;
    const auto add = [&](const SyncOperation& operation) {
        if (const auto* push = std::get_if<SyncOperation::PushBranchHead>(&operation.value))
            if (push->songID == songID) heads.push_back(push->head);
    };
    for (const QueuedOperation& entry : queue_->operations()) add(entry.operation);
    for (const SyncOperation& kept : unstored_) add(kept);
    return heads;
}

// ---- status and reconciliation -----------------------------------------------------------------

QFuture<ServerSyncStatus> QueuedFileSyncService::fetchServerStatus(std::string token) {
    QPointer<QueuedFileSyncService> self(this);
    return chain::andThen(send("GET", urlFor("api/sync/status"), token), [self](const net::HttpResponse& response) {
        try {
            return chain::ready(ServerSyncStatus::fromJsonText(response.body));
        } catch (const std::exception& e) {
            if (self) self->logger_.error([&] { return std::string("Failed to decode sync status: ") + e.what(); });
            // The decode error is logged and rethrown, so the returned future fails.
            throw;
        }
    });
}

QFuture<ReconciliationResult> QueuedFileSyncService::reconcile(std::vector<LocalSongInfo> localSongs) {
    QPointer<QueuedFileSyncService> self(this);
    return chain::andThen(authTokenProvider(), [self, localSongs = std::move(localSongs)](
                                                   const std::optional<std::string>& token) {
        // A missing token and a stopped service both fail the result instead of sending a request.
        if (!token) return chain::failed<ReconciliationResult>(SyncError::notAuthenticated());
        if (!self) return chain::failed<ReconciliationResult>(std::runtime_error("The sync service was stopped"));
        return chain::andThen(self->fetchServerStatus(*token), [localSongs](const ServerSyncStatus& status) {
            return chain::ready(reconcileWith(status, localSongs));
        });
    });
}

ReconciliationResult QueuedFileSyncService::reconcileWith(const ServerSyncStatus& status,
                                                          const std::vector<LocalSongInfo>& localSongs) {
    std::unordered_map<Uuid, const LocalSongInfo*> local;
    // With duplicate local ids, emplace keeps the first entry.
    for (const auto& song : localSongs) local.emplace(song.id, &song);
    ReconciliationResult result;
    for (const auto& song : status.songs) {
        const auto it = local.find(song.id);
        if (it == local.end()) {
            result.songsToDownload.push_back(song.id);
            continue;
        }
        const std::unordered_set<Uuid> have(it->second->fragmentIDs.begin(), it->second->fragmentIDs.end());
        for (const auto& fragment : song.fragments)
            if (!have.count(fragment.id)) result.fragmentsToDownload.push_back({song.id, it->second->name, fragment.id});
    }
    result.serverSongs = status.songs;
    return result;
}

QFuture<void> QueuedFileSyncService::enqueueDownloads(ReconciliationResult result,
                                                      std::function<std::optional<std::string>(const Uuid&)> localName,
                                                      std::unordered_map<Uuid, std::string> ownerIDs) {
    using O = SyncOperation;
    // Everything is stored first, and the count is refreshed and processing started only once,
    // after all of it.
    const auto serverSong = [&](const Uuid& id) -> const ServerSongInfo* {
        for (const auto& song : result.serverSongs)
            if (song.id == id) return &song;
        return nullptr;
    };
    const auto owner = [&](const Uuid& id) -> std::optional<std::string> {
        const auto it = ownerIDs.find(id);
        return it == ownerIDs.end() ? std::nullopt : std::optional(it->second);
    };
    for (const auto& ref : result.databasesToDownload)
        store({O::DownloadDatabase{ref.songID, ref.songName}});
    for (const auto& ref : result.fragmentsToDownload) {
        std::optional<std::string> name;
        if (const auto* song = serverSong(ref.songID))
            for (const auto& fragment : song->fragments)
                if (fragment.id == ref.fragmentID) {
                    name = fragment.originalFileName;
                    break;
                }
        store({O::DownloadFragment{ref.songID, ref.songName, ref.fragmentID, name, owner(ref.songID)}});
    }
    for (const auto& ref : result.branchesToSync)
        store({O::PullBranches{ref.songID, owner(ref.songID)}});
    for (const Uuid& id : result.songsToDownload) {
        const auto* song = serverSong(id);
        std::string name;
        if (song && song->name) name = *song->name;
        else if (auto local = localName ? localName(id) : std::nullopt) name = *local;
        else name = "Synced-" + id.toString().substr(0, 8);
        logger_.info([&] { return "Downloading new song " + id.toString() + " as '" + name + "'"; });
        // A new song comes into the user's own folder: its database, fragments and branches together.
        store({O::DownloadDatabase{id, name}});
        if (song)
            for (const auto& fragment : song->fragments)
                store({O::DownloadFragment{id, name, fragment.id, fragment.originalFileName}});
        store({O::PullBranches{id, std::nullopt}});
    }
    refreshPending();
    if (pendingOperations_ > 0 && isOnline_ && isServerReachable_ && !isSyncing_) startProcessing();

    // Songs whose only work is pulling branches are not in this list.
    std::vector<Uuid> songs = result.songsToDownload;
    for (const auto& ref : result.databasesToDownload) songs.push_back(ref.songID);
    for (const auto& ref : result.fragmentsToDownload) songs.push_back(ref.songID);
    // Sorting by the id's text puts equal ids next to each other, as std::unique needs to remove
    // repeats.
    std::sort(songs.begin(), songs.end(), [](const Uuid& a, const Uuid& b) { return a.toString() < b.toString(); });
    songs.erase(std::unique(songs.begin(), songs.end()), songs.end());
    QPointer<QueuedFileSyncService> self(this);
    // waitForSync never fails, so missing fragments are looked for even after a 60 s timeout;
    // songs are handled one at a time in sorted order.
    return chain::andThen(waitForSync(60.0), [self, songs] {
        // One song after another.
        QFuture<void> all = chain::done();
        for (const Uuid& id : songs)
            all = chain::andThen(all, [self, id] {
                return self ? self->downloadMissingFragmentsFromDatabase(id) : chain::done();
            });
        return all;
    });
}

// ---- requests ----------------------------------------------------------------------------------

QUrl QueuedFileSyncService::urlFor(const std::string& path, const std::optional<std::string>& query) const {
    // The base URL's query and fragment are dropped and exactly one slash is added before the
    // path, e.g. a base ending in /v1 with "health" gives /v1/health.
    QByteArray text = baseURL.toEncoded(QUrl::RemoveQuery | QUrl::RemoveFragment);
    if (!text.endsWith('/')) text += '/';
    text += QByteArray::fromStdString(path);
    if (query) text += "?" + QByteArray::fromStdString(*query);
    // Path and query are taken as already encoded; in strict mode the URL comes out invalid when
    // the text breaks the rules.
    return QUrl::fromEncoded(text, QUrl::StrictMode);
}

QFuture<net::HttpResponse> QueuedFileSyncService::send(QByteArray method, QUrl url, const std::string& token,
                                                       QByteArray body, QByteArray contentType,
                                                       std::int64_t maxBytes, bool notFoundIsSuccess) {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.bearer(token);
    request.inactivityTimeout = requestTimeout;
    request.maxResponseBytes = maxBytes;
    if (!contentType.isEmpty()) request.header("Content-Type", contentType);
    request.body = std::move(body);
    // A 404 counts as success only when the caller allows it and the reply is the server's own
    // not-found; any other failure fails the future with failureOf.
    return chain::andThen(http_->send(std::move(request)), [notFoundIsSuccess](const net::HttpResponse& response) {
        if (response.ok() || (notFoundIsSuccess && synccheck::isServersNotFound(response)))
            return chain::ready(response);
        return chain::failed<net::HttpResponse>(failureOf(response));
    });
}

SyncError QueuedFileSyncService::failureOf(const net::HttpResponse& response) {
    // A 404 that is not the server's own not-found is treated as an invalid response; every other
    // failure becomes a server error carrying its status.
    if (response.status == 404 && !synccheck::isServersNotFound(response)) return SyncError::invalidResponse();
    return SyncError::serverError(response.status);
}

} // namespace qv
