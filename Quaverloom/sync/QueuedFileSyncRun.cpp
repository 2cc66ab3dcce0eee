// The file sync's runs over its queue: one operation at a time, and what each outcome does to it.

#include "QueuedFileSyncService.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "SongSyncGate.h"
#include "async/Async.h"
#include "async/FutureChain.h"
#include "async/SyncAsync.h"
#include "model/Error.h"
#include "storage/DatabaseManager.h"
#include "storage/StorageError.h"
#include "sync/SyncWire.h"

namespace qv {

using namespace std::chrono_literals;

namespace {

// Work that only fetches from the server: a refusal of the song's writes leaves it be.
bool fetchesOnly(const SyncOperation& operation) {
    using O = SyncOperation;
    return std::visit(
        [](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            return std::is_same_v<T, O::DownloadDatabase> || std::is_same_v<T, O::DownloadFragment> ||
                   std::is_same_v<T, O::PullCommits> || std::is_same_v<T, O::PullBranches> ||
                   std::is_same_v<T, O::PullTags>;
        },
        operation.value);
}

// Downloads, pulls and deletes are done when the server lacks what they concern.
bool goneMeansDone(const SyncOperation& operation) {
    using O = SyncOperation;
    return fetchesOnly(operation) || std::holds_alternative<O::DeleteSong>(operation.value) ||
           std::holds_alternative<O::DeleteFragment>(operation.value) ||
           std::holds_alternative<O::DeleteTag>(operation.value);
}

// Uploads and pushes of the user's own song, which a missing song on the server explains.
bool ownSongUpload(const SyncOperation& operation) {
    using O = SyncOperation;
    if (auto* push = std::get_if<O::PushCommits>(&operation.value)) return !push->ownerID;
    if (auto* push = std::get_if<O::PushBranchHead>(&operation.value)) return !push->ownerID;
    return std::holds_alternative<O::UploadDatabase>(operation.value) ||
           std::holds_alternative<O::UploadFragment>(operation.value) ||
           std::holds_alternative<O::PushTag>(operation.value);
}

// Work that sends what only this device has; a database holds nothing its commits do not.
bool sendsOwnWork(const SyncOperation& operation) {
    using O = SyncOperation;
    return std::holds_alternative<O::UploadFragment>(operation.value) ||
           std::holds_alternative<O::PushCommits>(operation.value) ||
           std::holds_alternative<O::PushBranchHead>(operation.value) ||
           std::holds_alternative<O::PushTag>(operation.value);
}

bool connectionFailure(net::NetErrorKind kind) {
    return kind == net::NetErrorKind::timedOut || kind == net::NetErrorKind::refused ||
           kind == net::NetErrorKind::lost || kind == net::NetErrorKind::noHost;
}

// Why trying again can never help: the work cannot be sent as it stands, or a file it names could
// never be named here. None for any other failure; a file that is away may be back.
std::optional<std::string> permanentFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const UnsendableError& e) {
        return e.what();
    } catch (const DanglingLinkError&) {
    } catch (const UnsafePathError& e) {
        return e.what();
    } catch (...) {
    }
    return std::nullopt;
}

// A file of the song that is away for now (missing, unreadable, behind a link leading nowhere): the
// entry waits for it behind the song's later work.
bool fileAway(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SyncError& e) {
        return e.errorCase() == SyncError::Case::localFileNotFound ||
               e.errorCase() == SyncError::Case::localFileUnavailable;
    } catch (const DanglingLinkError&) {
        return true;
    } catch (...) {
    }
    return false;
}

std::optional<std::string> ownerOf(const SyncOperation& operation) {
    return std::visit(
        [](const auto& o) -> std::optional<std::string> {
            if constexpr (requires { o.ownerID; }) return o.ownerID;
            else return std::nullopt;
        },
        operation.value);
}

// Work in a song shared with the user that the server no longer has: its owner deleted it.
bool ownerGone(const SyncOperation& operation, const SyncError& error) {
    return error.errorCase() == SyncError::Case::serverError && error.statusCode() == 404 &&
           ownerOf(operation) && !goneMeansDone(operation);
}

} // namespace

std::string QueuedFileSyncService::serverFailure(const SyncOperation& operation, const SyncError& error) {
    using O = SyncOperation;
    const Uuid& songID = operation.songID();
    const std::optional<std::string> owner = ownerOf(operation);
    std::string song, file;
    std::optional<Uuid> fragment;
    std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (requires { o.songName; }) song = o.songName;
            if constexpr (std::is_same_v<T, O::UploadDatabase> || std::is_same_v<T, O::DownloadDatabase> ||
                          std::is_same_v<T, O::UploadSharedDatabase>)
                file = songDatabaseFileName;
            else if constexpr (std::is_same_v<T, O::UploadFragment> || std::is_same_v<T, O::UploadSharedFragment>)
                file = std::string(songAudioFolderName) + "/" + o.audioFileName;
            else if constexpr (std::is_same_v<T, O::DownloadFragment> || std::is_same_v<T, O::DeleteFragment>)
                fragment = o.fragmentID;
        },
        operation.value);
    if (fragment) {
        // The song's own name for the file, never the name the server keeps it under.
        try {
            const auto names = fragmentNamesIn(folderFor(songID, owner));
            if (const auto it = names.find(*fragment); it != names.end())
                file = std::string(songAudioFolderName) + "/" + it->second;
        } catch (const std::exception&) {
        }
        // A download the history names nothing for is stored under the fragment's id.
        if (file.empty() && std::holds_alternative<O::DownloadFragment>(operation.value))
            file = std::string(songAudioFolderName) + "/" + fragment->toString() + ".wav";
    }
    if (song.empty()) song = songNameFor(songID, owner);
    if (ownerGone(operation, error)) return "The song \"" + song + "\" is no longer on the server";
    // A refusal in the words the commit sync's refused push uses.
    const std::string reason = error.statusCode() == 403
                                   ? SyncNetworkError(SyncNetworkError::Kind::forbidden, 403).what()
                                   : error.what();
    return reason + (file.empty() ? " for the song \"" + song + "\""
                                  : " for \"" + file + "\" of the song \"" + song + "\"");
}

void QueuedFileSyncService::removeDeletedSongFiles(const SyncOperation& operation) {
    // The delete took the whole folder: anything in it now was written by work that ran meanwhile.
    // Only fetches write there; the folder an upload names may be another copy of the song (a shared
    // one beside the user's own), which a refused delete gives back.
    if (!fetchesOnly(operation)) return;
    try {
        const std::filesystem::path folder = folderFor(operation.songID(), ownerOf(operation));
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) return;
        std::filesystem::remove_all(folder, ec);
        logger_.info([&] { return "Removed what " + loggable(operation.id()) + " wrote for its deleted song"; });
    } catch (const std::exception&) {
        // No folder can be named for it, so none was written.
    }
}

// ---- processing --------------------------------------------------------------------------------

void QueuedFileSyncService::startProcessing() {
    if (isSyncing_ || stopped_) return;
    setSyncing(true);
    const std::uint64_t run = ++runNumber_;
    QTimer::singleShot(0, this, [this, run] { beginRun(run); });
}

void QueuedFileSyncService::beginRun(std::uint64_t run) {
    endedReason_.reset();
    storeKept();
    if (isServerReachable_) {
        consecutiveFailures_ = 0;
        return nextPass(run);
    }
    net::settle(checkServerHealth(), this, [this, run] {
        if (!isServerReachable_) {
            logger_.warn("Server not reachable, aborting sync");
            setSyncing(false);
            return;
        }
        consecutiveFailures_ = 0;
        nextPass(run);
    }, [this](std::exception_ptr) { setSyncing(false); });
}

std::optional<QueuedOperation> QueuedFileSyncService::nextEntry(const Uuid* done) const {
    if (backoffUntil_.empty() && !done) return queue_->peek();
    // The first entry whose song has no earlier entry backing off, so one song's work keeps its order.
    std::unordered_set<Uuid> blocked;
    const double now = clock_.now().secondsSince2001;
    return queue_->firstWhere([&](const QueuedOperation& entry) {
        if (done && entry.id == *done) return false;
        const Uuid song = entry.operation.songID();
        if (blocked.count(song)) return false;
        const auto backoff = backoffUntil_.find(entry.id);
        if (backoff != backoffUntil_.end() && backoff->second.until > now) {
            if (backoff->second.holdsSong) blocked.insert(song);
            return false;
        }
        return true;
    });
}

void QueuedFileSyncService::nextPass(std::uint64_t run) {
    if (stopped_ || run != runNumber_) return endRun(run);
    const auto entry = nextEntry();
    if (!entry) return endRun(run);
    if (!isOnline_) {
        setLastError("Offline");
        return endRun(run);
    }
    // A cached token is ready when asked for: no round through the event loop for it.
    net::settleSoon(
        authTokenProvider(), this,
        [this, run, entry = *entry](const std::optional<std::string>& token) {
            if (!token) {
                // Nothing to do without a token; the next run asks again.
                setLastError(SyncError::notAuthenticated().what());
                return endRun(run);
            }
            queue_->setInFlight(entry.id, true);
            auto work = perform(entry.operation, *token, takePrefetch(entry));
            prefetchAfter(entry, *token);
            net::settle(
                std::move(work), this, [this, run, entry] { onOutcome(run, entry, nullptr); },
                [this, run, entry](std::exception_ptr error) { onOutcome(run, entry, error); });
        },
        [this, run](std::exception_ptr) {
            setLastError(SyncError::notAuthenticated().what());
            endRun(run);
        });
}

void QueuedFileSyncService::waitThenPass(std::uint64_t run, std::chrono::milliseconds delay) {
    // Straight on after a removal: this runs from a posted result, so the stack does not grow.
    if (delay == 0ms) return nextPass(run);
    clock_.after(delay, this, [this, run] { nextPass(run); });
}

void QueuedFileSyncService::leaveQueue(const QueuedOperation& entry) {
    queue_->remove(entry.id);
    std::vector<std::string> keys;
    for (const auto& held : finishedRecords_)
        if (const auto record = held.lock()) {
            if (keys.empty()) keys = workKeys(entry.operation);
            record->work.insert(keys.begin(), keys.end());
            if (const auto* push = std::get_if<SyncOperation::PushBranchHead>(&entry.operation.value))
                record->heads[push->songID].push_back(push->head);
        }
    backoffUntil_.erase(entry.id);
    // Work of this run that ended for good is still what the user needs to hear about.
    setLastError(endedReason_);
    refreshPending();
}

void QueuedFileSyncService::onOutcome(std::uint64_t run, const QueuedOperation& entry, std::exception_ptr error) {
    queue_->setInFlight(entry.id, false);
    if (!std::holds_alternative<SyncOperation::DeleteSong>(entry.operation.value) &&
        isSongDeleted(entry.operation.songID())) {
        // Its song was deleted while it ran: it is not tried again, and nothing it wrote stays.
        removeDeletedSongFiles(entry.operation);
        logger_.info([&] { return "Dropped " + loggable(entry.operation.id()) + ": its song was deleted"; });
        leaveQueue(entry);
        return waitThenPass(run, 0ms);
    }
    if (!error) {
        // Done or answered 404 by the server itself: the song is gone from it.
        if (std::holds_alternative<SyncOperation::DeleteSong>(entry.operation.value))
            confirmDeleted(entry.operation.songID());
        leaveQueue(entry);
        consecutiveFailures_ = 0;
        emit operationSucceeded(entry.operation);
        return waitThenPass(run, 0ms);
    }
    if (auto reason = permanentFailure(error)) {
        // Retrying changes nothing, and waiting for it would hold back the song's later work.
        logger_.warn([&] { return "Giving up on operation " + loggable(entry.operation.id()) + ": " + *reason; });
        endedReason_ = std::move(reason);
        leaveQueue(entry);
        return waitThenPass(run, 0ms);
    }
    // A file that is away holds back nothing: the entry waits behind the rest until it is back.
    const bool away = fileAway(error);
    std::string description = "Unknown error";
    bool counted = false;
    std::string giveUp;
    auto wait = 2000ms;
    try {
        std::rethrow_exception(error);
    } catch (const SyncError& e) {
        description = e.errorCase() == SyncError::Case::serverError ? serverFailure(entry.operation, e) : e.what();
        const bool headPush = std::holds_alternative<SyncOperation::PushBranchHead>(entry.operation.value);
        const bool refused = e.errorCase() == SyncError::Case::serverError && e.statusCode() == 403;
        if (refused || ownerGone(entry.operation, e)) {
            // Asking again changes nothing until the owner shares the song again, and the song's other
            // work the server refuses alike (all of it when the song is gone or cannot even be read)
            // ends with it, under one reason.
            logger_.warn([&] {
                return "Giving up on operation " + loggable(entry.operation.id()) + ": " +
                       loggable(description);
            });
            const Uuid song = entry.operation.songID();
            const bool all = !refused || fetchesOnly(entry.operation);
            std::vector<QueuedOperation> alike;
            queue_->firstWhere([&](const QueuedOperation& other) {
                if (other.id != entry.id && other.operation.songID() == song &&
                    (all || !fetchesOnly(other.operation)))
                    alike.push_back(other);
                return false;
            });
            endedReason_ = description;
            leaveQueue(entry);
            for (const QueuedOperation& other : alike)
                leaveQueue(other);
            // Not deleted: the song is again what it was, and the reason says why.
            if (std::holds_alternative<SyncOperation::DeleteSong>(entry.operation.value))
                takeBackDelete(song);
            return waitThenPass(run, 0ms);
        }
        if (e.errorCase() == SyncError::Case::serverError && e.statusCode() == 404) {
            if (goneMeansDone(entry.operation)) {
                logger_.warn([&] {
                    return "Got 404 for operation " + entry.operation.id() +
                           ", removing from queue (resource not found)";
                });
                leaveQueue(entry);
                return waitThenPass(run, 0ms);
            }
            if (ownSongUpload(entry.operation) && syncedBefore(ownFolder(entry.operation.songID()))) {
                // The server had the song and lacks it now. Whether it was deleted elsewhere is the
                // sync of all songs' to find out, from the server's status and the song's own answer;
                // the song is never created again here. This entry alone goes; what it would have
                // sent is looked for again from the song's folder once the server has the song.
                const Uuid song = entry.operation.songID();
                logger_.warn([&] {
                    return "Got 404 for operation " + entry.operation.id() +
                           ": the server lacks its song now; dropping it, the song's work is looked for again";
                });
                leaveQueue(entry);
                if (sendsOwnWork(entry.operation)) queue_->rememberDroppedWork(song);
                queue_->workLost();
                emit songWorkDropped(song);
                return waitThenPass(run, 0ms);
            }
            if (ownSongUpload(entry.operation)) {
                const Uuid song = entry.operation.songID();
                logger_.warn([&] { return "Got 404 for operation " + entry.operation.id() + ", creating the song first"; });
                store({SyncOperation::CreateSong{song, songNameFor(song)}});
            }
        } else if (headPush && (e.errorCase() == SyncError::Case::branchConflict ||
                                (e.errorCase() == SyncError::Case::serverError && e.statusCode() == 409))) {
            const auto& push = std::get<SyncOperation::PushBranchHead>(entry.operation.value);
            logger_.warn([&] {
                return "Branch " + push.branch + " of song " + push.songID.toString() +
                       " moved on the server; leaving it to the commit sync";
            });
            if (e.errorCase() == SyncError::Case::branchConflict && synccheck::isCommitHash(e.serverHead())) {
                try {
                    storeBranchVersion(folderFor(push.songID, push.ownerID), push.branch, e.serverHead(),
                                       e.serverVersion());
                } catch (const std::exception& store) {
                    logger_.error([&] { return std::string("Could not store the server's branch: ") + store.what(); });
                }
            }
            leaveQueue(entry);
            if (requestCommitSync_) requestCommitSync_(push.songID);
            return waitThenPass(run, 0ms);
        } else if (e.errorCase() == SyncError::Case::notAuthenticated) {
            setLastError(description);
            return endRun(run);
        }
        if ((e.errorCase() == SyncError::Case::serverError && e.statusCode() >= 500) ||
            e.errorCase() == SyncError::Case::invalidResponse) {
            counted = true;
            giveUp = "Too many failures, marking server unreachable";
        }
    } catch (const net::NetError& e) {
        description = e.what();
        if (connectionFailure(e.kind())) {
            counted = true;
            giveUp = "Connection failures, marking server unreachable";
        }
    } catch (const std::exception& e) {
        description = e.what();
        wait = 1000ms;
    }
    if (away)
        logger_.warn([&] {
            return "Keeping operation " + loggable(entry.operation.id()) +
                   " until its file is back: " + description;
        });
    queue_->markFailed(entry.id, description,
                       away ? SyncQueue::Failure::standsAside : SyncQueue::Failure::holdsSong);
    if (const auto stored = queue_->firstWhere([&](const QueuedOperation& e) { return e.id == entry.id; })) {
        if (stored->retryCount >= 3) {
            // 10 s, doubling, at most 10 minutes; kept in memory only.
            const double seconds = std::min(600.0, 10.0 * std::pow(2.0, double(std::min<std::int64_t>(stored->retryCount - 3, 10))));
            backoffUntil_[entry.id] = {clock_.now().secondsSince2001 + seconds, !away};
        }
    }
    setLastError(description);
    if (counted && ++consecutiveFailures_ >= 3) {
        setReachable(false);
        setLastError("Server unreachable");
        logger_.warn(giveUp);
        return endRun(run);
    }
    waitThenPass(run, wait);
}

void QueuedFileSyncService::endRun(std::uint64_t run) {
    if (run != runNumber_) return;
    dropPrefetch();
    refreshPending();
    if (pendingOperations_ == 0) {
        setLastSyncDate(clock_.now());
        logger_.info("All operations complete");
    }
    setSyncing(false);
}

QFuture<void> QueuedFileSyncService::execute(const SyncOperation& operation, const std::string& token) {
    return perform(operation, token, std::nullopt);
}

QFuture<void> QueuedFileSyncService::perform(const SyncOperation& operation, const std::string& token,
                                             std::optional<Prefetch> staged) {
    using O = SyncOperation;
    // One song's stored files are written by one writer at a time: this queue or the commit sync.
    const Uuid song = operation.songID();
    QPointer<QueuedFileSyncService> self(this);
    return chain::andThen(SongSyncGate::shared().enter(song), [self, operation, token,
                                                               staged](SongSyncGate::HoldPtr hold) {
        if (!self) {
            if (staged) discardPrefetch(*staged);
            return chain::failed<void>(std::runtime_error("The sync service was stopped"));
        }
        auto* s = self.data();
        // Deleted while this waited for the song: nothing of it is written or sent.
        if (!std::holds_alternative<O::DeleteSong>(operation.value) && s->isSongDeleted(operation.songID()))
            return chain::done();
        QFuture<void> work = std::visit(
            [&](const auto& o) -> QFuture<void> {
                using T = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<T, O::UploadDatabase>)
                    return s->uploadDatabase(s->ownFolder(o.songID), o.songID, o.songName, std::nullopt,
                                             token);
                else if constexpr (std::is_same_v<T, O::DownloadDatabase>)
                    return s->downloadDatabase(o.songID, o.songName, token);
                else if constexpr (std::is_same_v<T, O::UploadFragment>)
                    return s->uploadFragment(s->ownFolder(o.songID), o.songID, o.songName, o.fragmentID,
                                             o.audioFileName, std::nullopt, token);
                else if constexpr (std::is_same_v<T, O::DownloadFragment>)
                    return s->downloadFragment(o.songID, o.songName, o.fragmentID, o.audioFileName, o.ownerID,
                                               token, staged);
                else if constexpr (std::is_same_v<T, O::CreateSong>)
                    return s->createSong(o.songID, o.songName, token);
                else if constexpr (std::is_same_v<T, O::DeleteSong>)
                    return s->deleteSong(o.songID, token);
                else if constexpr (std::is_same_v<T, O::DeleteFragment>)
                    return s->deleteFragment(o.songID, o.fragmentID, token);
                else if constexpr (std::is_same_v<T, O::UploadSharedDatabase>)
                    return s->uploadDatabase(s->folderFor(o.songID, o.ownerID), o.songID, o.songName,
                                             o.ownerID, token);
                else if constexpr (std::is_same_v<T, O::UploadSharedFragment>)
                    return s->uploadFragment(s->folderFor(o.songID, o.ownerID), o.songID, o.songName,
                                             o.fragmentID, o.audioFileName, o.ownerID, token);
                else if constexpr (std::is_same_v<T, O::PushCommits>)
                    return s->pushCommits(o.songID, o.commitHashes, o.ownerID, token);
                else if constexpr (std::is_same_v<T, O::PullCommits>)
                    return s->pullCommits(o.songID, o.sinceHash, o.ownerID, token);
                else if constexpr (std::is_same_v<T, O::PushBranchHead>)
                    return s->pushBranchHead(o.songID, o.branch, o.head, o.expectedVersion, o.ownerID, token);
                else if constexpr (std::is_same_v<T, O::PullBranches>)
                    return s->pullBranches(o.songID, o.ownerID, token);
                else if constexpr (std::is_same_v<T, O::PushTag>)
                    return s->pushTag(o.songID, o.tagName, o.commitHash, token);
                else if constexpr (std::is_same_v<T, O::DeleteTag>)
                    return s->deleteTag(o.songID, o.tagName, token);
                else
                    return s->pullTags(o.songID, token);
            },
            operation.value);
        // The hold ends with the work, success or failure.
        return chain::andThen(work, [hold] { return chain::done(); });
    });
}

} // namespace qv
