// The library's sync triggers and the status it mirrors.

#include "ContentViewModel.h"

#include <QPointer>

#include <algorithm>

#include "AsyncSteps.h"
#include "FeedbackView.h"
#include "account/AuthRepository.h"
#include "storage/SongFolderProvider.h"
#include "sync/QueuedFileSyncService.h"

#include "ContentViewModelParts.h"

namespace qv {

using namespace contentparts;

// ---- sync triggers ----

namespace {

// One upload to queue: the fragment's ID and its audioFileURL, both passed unchanged to the queue
// calls as the file name.
struct FragmentFile {
    Uuid fragmentID;
    std::string fileName;
};

// The song's fragments whose files are on this computer: an upload of any other could never be sent.
std::vector<FragmentFile> fragmentFilesOnDisk(const SongProject& song) {
    // Each fragment's audioFileURL is checked against the song folder derived from the audio
    // folder. The result keeps the order of the fragments map and is empty when no file is found.
    const auto folder = songFolderOfAudioFolder(song.audioFolder());
    std::vector<FragmentFile> files;
    for (const auto& [id, fragment] : song.currentState().fragments)
        if (fragmentFileExists(folder, fragment.audioFileURL)) files.push_back({id, fragment.audioFileURL});
    return files;
}

} // namespace

// Queues one upload per on-disk fragment, each after the previous one through forEachInTurn, with
// done as the final step, so the returned future ends after the last queue call. The ID and name
// are copied before the loop so the steps never read the song again.
QFuture<void> ContentViewModel::queueFragments(const SongProjectPtr& song) {
    Completion done;
    const Uuid songID = song->id();
    const std::string name = song->displayName();
    forEachInTurn<FragmentFile>(
        this, fragmentFilesOnDisk(*song),
        [this, songID, name](const FragmentFile& item) {
            return sync_.queueFragmentUpload(songID, name, item.fragmentID, item.fileName);
        },
        done);
    return done.future();
}

namespace {

// A sync that failed outright counts as an error result.
SyncResult outcomeOf(QFuture<SyncResult>& finished) {
    // result() rethrows an exception stored in the future. A std::exception keeps its description
    // and anything else gets a fixed text, so callers only ever handle SyncResult values.
    try {
        return finished.result();
    } catch (const std::exception& e) {
        return SyncResult{SyncResult::Error{describe(e)}};
    } catch (...) {
        return SyncResult{SyncResult::Error{"unknown error"}};
    }
}

} // namespace

// Gives nullopt only for a song without a shared owner, which callers take to mean it is an own
// song.
std::optional<AccessLevel> ContentViewModel::sharedAccessOf(const SongProject& song) const {
    if (!song.sharedSongOwnerID()) return std::nullopt;
    // The list as the server last gave it, else the level the song was opened with.
    for (const auto& info : sharedSongs_)
        if (info.songID == song.id()) return info.accessLevel;
    // The stored level is consulted only when the song is missing from sharedSongs_, so the
    // server's list always wins over the level kept at opening.
    if (const auto it = sharedSongAccess_.find(song.id()); it != sharedSongAccess_.end()) return it->second;
    return AccessLevel::read; // unknown: offer nothing
}

// Queues the shared database upload first and, only once that has finished, each on-disk fragment
// in turn (none when withFragments is false). The returned future ends after the last fragment
// step, or at once when there is no share or only read access.
QFuture<void> ContentViewModel::queueSharedUploads(const SongProjectPtr& song, bool withFragments) {
    const auto level = sharedAccessOf(*song);
    // A read-only share uploads nothing: the server would refuse it, and the queue would retry.
    if (!level || *level == AccessLevel::read) return QtFuture::makeReadyFuture();
    std::vector<FragmentFile> items;
    if (withFragments) items = fragmentFilesOnDisk(*song);
    // The dereference follows from the check above: level is set only when the song has a shared
    // owner.
    const std::string owner = *song->sharedSongOwnerID();
    const Uuid songID = song->id();
    const std::string name = song->displayName();
    Completion done;
    whenFinished(sync_.queueSharedDatabaseUpload(owner, songID, name), this,
                 [this, owner, songID, name, items = std::move(items), done](const QFuture<void>&) {
                     forEachInTurn<FragmentFile>(
                         this, items,
                         [this, owner, songID, name](const FragmentFile& item) {
                             return sync_.queueSharedFragmentUpload(owner, songID, name, item.fragmentID,
                                                                    item.fileName);
                         },
                         done);
                 });
    return done.future();
}

// One commit sync of an opened shared song, only logged. An error also asks for the shared list
// again. Either way the future ends through done().
QFuture<void> ContentViewModel::syncOpenedSharedSong(SongProjectPtr song) {
    sharedLogger.info("Running commit sync for shared song...");
    Completion done;
    whenFinished(sync_.syncProject(song), this, [this, done](QFuture<SyncResult> finished) {
        const SyncResult result = outcomeOf(finished);
        if (const auto* error = std::get_if<SyncResult::Error>(&result.value)) {
            sharedLogger.error([&] { return "Commit sync error: " + error->message; });
            // The owner may have changed the share or ended it: the list says which.
            loadSharedSongs();
        } else if (result.pulledOrMerged()) {
            sharedLogger.info([&] { return "Commit sync pulled changes: " + result.description(); });
        }
        done();
    });
    return done.future();
}

// Syncs a saved song, then queues its uploads: a shared song through queueSharedUploads with
// fragments, an own song through queueFragments. The future ends once that queueing is done,
// whatever the sync result was, errors included.
QFuture<void> ContentViewModel::syncSavedSong(SongProjectPtr song) {
    Completion done;
    // Signed out nothing is synced, and that is no error: said once, not at every save.
    if (!sync_.syncManager()) {
        noteSyncNotConfigured();
        done();
        return done.future();
    }
    whenFinished(sync_.syncProject(song), this, [this, song, done](QFuture<SyncResult> finished) {
        const SyncResult result = outcomeOf(finished);
        const bool shared = song->sharedSongOwnerID().has_value();
        if (const auto* error = std::get_if<SyncResult::Error>(&result.value)) {
            if (shared) {
                sharedLogger.error([&] { return "Shared song sync error: " + error->message; });
                // The owner may have changed the share or ended it: the list says which.
                loadSharedSongs();
            } else {
                logger.error([&] { return "Sync error: " + error->message; });
            }
        } else if (const auto* conflicts = std::get_if<SyncResult::Conflicts>(&result.value)) {
            // A new conflict set replaces any earlier one stored for this song, and the signal
            // lets views show it.
            pendingConflictsBySong_[song->id()] = conflicts->set;
            emit pendingConflictsBySongChanged();
        } else {
            logger.info([&] { return "Sync result: " + result.description(); });
        }
        // Reached for every outcome, so the song's files are queued even after a sync error.
        whenFinished(shared ? queueSharedUploads(song, true) : queueFragments(song), this,
                     [done](const QFuture<void>&) { done(); });
    });
    return done.future();
}

// A shared song queues only its database here, never its fragments. An own song queues only the
// song upload.
QFuture<void> ContentViewModel::queueSavedSongUpload(SongProjectPtr song) {
    if (song->sharedSongOwnerID()) return queueSharedUploads(song, false);
    return sync_.queueSongUpload(song->id(), song->displayName());
}

// Without a sync manager, for example when signed out, nothing is queued and the future is ready
// at once.
QFuture<void> ContentViewModel::queueDeletedSongRemoval(SongProjectPtr song) {
    if (FileSyncService* files = sync_.syncManager()) {
        // A refused delete names the song as the user knows it, though its folder is gone.
        if (auto* queued = qobject_cast<QueuedFileSyncService*>(files))
            queued->rememberSongName(song->id(), song->displayName());
        return files->enqueue({SyncOperation::DeleteSong{song->id()}});
    }
    return QtFuture::makeReadyFuture();
}

// The song upload is queued first and its fragments only after it, and done waits for both.
QFuture<void> ContentViewModel::queueMovedSongUpload(SongProjectPtr song) {
    Completion done;
    whenFinished(sync_.queueSongUpload(song->id(), song->displayName()), this,
                 [this, song, done](const auto&) {
                     whenFinished(queueFragments(song), this, [done](const QFuture<void>&) { done(); });
                 });
    return done.future();
}

// Goes through the songs one at a time: each step waits for the song's upload and then its
// fragment queue before the next song starts. The final step logs and then completes done.
QFuture<void> ContentViewModel::pushAllLocalSongs() {
    logger.info("Pushing all local songs to server...");
    Completion done;
    forEachInTurn<SongProjectPtr>(
        this, songProjects_,
        [this](const SongProjectPtr& song) {
            Completion step;
            whenFinished(sync_.queueSongUpload(song->id(), song->displayName()), this,
                         [this, song, step](const auto&) {
                             whenFinished(queueFragments(song), this,
                                          [step](const QFuture<void>&) { step(); });
                         });
            return step.future();
        },
        [this, done] {
            logger.info([&] { return "Queued " + std::to_string(songProjects_.size()) + " songs for sync"; });
            done();
        });
    return done.future();
}

// When nobody is signed in once the push has finished, only the push runs and no unified sync
// follows.
QFuture<void> ContentViewModel::pushLocalSongsThenSync() {
    Completion done;
    whenFinished(pushAllLocalSongs(), this, [this, done](const QFuture<void>&) {
        if (const auto user = auth_.user())
            whenFinished(unifiedSync(*user), this, [done](const QFuture<void>&) { done(); });
        else
            done();
    });
    return done.future();
}

// Gathers the own songs plus every shared song that sharedSongProject yields for the user, then
// sorts them most recently opened first, falling back to the creation time. For example, a song
// never opened but created at 9 goes before one opened at 5. stable_sort keeps ties in list order,
// own songs before shared ones.
QFuture<void> ContentViewModel::unifiedSync(const UserProfile& user) {
    logger.info("Starting unified sync with server...");
    std::vector<SongProjectPtr> shared;
    // Iterating a copy keeps the loop valid even if sharedSongProject changes sharedSongs_.
    for (const auto& info : std::vector<SharedSongInfo>(sharedSongs_))
        if (auto song = sharedSongProject(info, user)) shared.push_back(std::move(song));
    if (!shared.empty())
        logger.info([&] { return "Including " + std::to_string(shared.size()) + " shared songs in sync"; });
    std::vector<SongProjectPtr> songs = songProjects_;
    songs.insert(songs.end(), shared.begin(), shared.end());
    std::stable_sort(songs.begin(), songs.end(), [](const auto& a, const auto& b) {
        return a->lastOpenedAt().value_or(a->createdAt()) > b->lastOpenedAt().value_or(b->createdAt());
    });

    // The callbacks check the QPointer before each use, so one that runs after the view model is
    // destroyed does nothing. newSongs and songSynced still return a ready future then.
    const QPointer<ContentViewModel> self(this);
    SyncOrchestrator::SyncAllCallbacks callbacks;
    callbacks.newSongs = [self](const std::vector<DiscoveredSong>& found) {
        if (self) {
            self->logger.info([&] {
                return "New songs discovered: " + std::to_string(found.size()) + ", reloading projects...";
            });
            self->reloadProjects();
        }
        return QtFuture::makeReadyFuture();
    };
    callbacks.songSynced = [self](const SongProjectPtr& song, const SyncResult& result) {
        if (self && result.pulledOrMerged()) {
            self->logger.info(
                [&] { return "Project '" + song->displayName() + "' has new data, reloading..."; });
            self->reloadProjects();
        }
        return QtFuture::makeReadyFuture();
    };
    // The conflicts are stored through a queued call on the view model, from copies of the ID and
    // set, so the store and its signal run from the view model's event loop.
    callbacks.conflicts = [self](const SongProjectPtr& song, const RemoteMergeConflictSet& set) {
        if (!self) return;
        const Uuid id = song->id();
        QMetaObject::invokeMethod(
            self.data(),
            [self, id, set] {
                if (self) self->storePendingConflicts(id, set);
            },
            Qt::QueuedConnection);
    };

    Completion done;
    // A failed syncAll is swallowed and leaves results empty, so it causes no reload. Otherwise
    // projects are reloaded once more here if any song pulled or merged, besides any reloads from
    // songSynced.
    whenFinished(sync_.syncAll(std::move(songs), std::move(callbacks)), this,
                 [this, done](QFuture<std::vector<SyncResult>> finished) {
                     std::vector<SyncResult> results;
                     try {
                         results = finished.result();
                     } catch (...) {
                     }
                     if (std::any_of(results.begin(), results.end(),
                                     [](const auto& r) { return r.pulledOrMerged(); })) {
                         logger.info("Changes pulled/merged, reloading projects...");
                         reloadProjects();
                     }
                     logger.info("Unified sync complete");
                     done();
                 });
    return done.future();
}

// With nobody signed in this returns a ready future. Otherwise projects are reloaded after the
// sync, whatever it found.
QFuture<void> ContentViewModel::initialSync() {
    const auto user = signedInUser();
    if (!user) return QtFuture::makeReadyFuture();
    Completion done;
    whenFinished(unifiedSync(*user), this, [this, done](const QFuture<void>&) {
        reloadProjects();
        done();
    });
    return done.future();
}

// The request for the new list is started first, and unifiedSync reads sharedSongs_ as it stands
// when it is called.
QFuture<void> ContentViewModel::refreshSync(const UserProfile& user) {
    // Shares and their levels change on the owner's side: the list is asked for again.
    loadSharedSongs();
    return unifiedSync(user);
}

void ContentViewModel::storePendingConflicts(const Uuid& songID, const RemoteMergeConflictSet& set) {
    pendingConflictsBySong_[songID] = set;
    emit pendingConflictsBySongChanged();
}

// extract removes the entry in one step. The signal fires only when a set was actually there.
std::optional<RemoteMergeConflictSet> ContentViewModel::takePendingConflicts(const Uuid& songID) {
    auto node = pendingConflictsBySong_.extract(songID);
    if (!node) return std::nullopt;
    emit pendingConflictsBySongChanged();
    return std::move(node.mapped());
}

// A set replaces the stored one and nullopt removes it, signalling only when an entry was actually
// erased. The status is mirrored either way.
void ContentViewModel::followSongConflicts(const Uuid& songID,
                                           const std::optional<RemoteMergeConflictSet>& conflicts) {
    if (conflicts)
        storePendingConflicts(songID, *conflicts);
    else if (pendingConflictsBySong_.erase(songID))
        emit pendingConflictsBySongChanged();
    mirrorSyncStatusOnce();
}

// Unconfiguring comes first, so the mirror that follows sees no sync manager and reports sync as
// not configured. Stored conflicts are dropped with the account.
void ContentViewModel::stopSyncSignedOut() {
    sync_.unconfigure();
    if (!pendingConflictsBySong_.empty()) {
        pendingConflictsBySong_.clear();
        emit pendingConflictsBySongChanged();
    }
    mirrorSyncStatusOnce();
}

// Mirrors once right away so the status is current before the first tick. The guard keeps a repeat
// call from restarting the timer.
void ContentViewModel::startStatusMirror() {
    if (statusMirror_.isActive()) return;
    mirrorSyncStatusOnce();
    statusMirror_.start();
}

// songsLeft_ collects songs held at the previous mirror but held no longer, and a song that is
// held again is removed from it. For example, held {A,B} and then {B} puts A in; {A,B} again takes
// it out. Without a queued service both sets are emptied.
void ContentViewModel::forgetErrorsOfSongsLeft(FileSyncService* files) {
    auto* queued = qobject_cast<QueuedFileSyncService*>(files);
    if (!queued) {
        heldSongs_.clear();
        songsLeft_.clear();
        return;
    }
    std::unordered_set<Uuid> held;
    for (const auto* list : {&songProjects_, &localSongProjects_})
        for (const auto& song : *list)
            held.insert(song->id());
    for (const auto& [id, song] : sharedSongProjects_)
        held.insert(id);
    for (const auto& info : sharedSongs_)
        held.insert(info.songID);
    for (const Uuid& id : heldSongs_)
        if (!held.contains(id)) songsLeft_.insert(id);
    for (const Uuid& id : held)
        songsLeft_.erase(id);
    heldSongs_ = std::move(held);
    // Kept: the work of a song that left may still end after it (its refusal or 404 comes later).
    if (!songsLeft_.empty()) queued->forgetSongsLeft([this](const Uuid& id) { return !songsLeft_.contains(id); });
}

// The error shown is the first one present among the service's last error, the commit sync error
// and the unsent-work note, and none is shown without a sync manager. Each field is stored only
// when it changed, and the single signal fires only then, so repeated timer calls that find
// nothing new stay silent.
void ContentViewModel::mirrorSyncStatusOnce() {
    FileSyncService* files = sync_.syncManager();
    forgetErrorsOfSongsLeft(files);
    const bool syncing = sync_.isSyncingAll() || (files && files->isSyncing());
    const std::int64_t pending = files ? files->pendingOperations() : 0;
    std::optional<std::string> error = files ? files->lastError() : std::nullopt;
    if (files && !error) error = sync_.commitSyncError();
    if (files && !error) error = sync_.unsentWorkNote();
    const std::optional<std::string> phase = sync_.syncPhase();
    bool changed = false;
    auto store = [&](auto& field, const auto& value) {
        if (field == value) return;
        field = value;
        changed = true;
    };
    store(isSyncing_, syncing);
    store(pendingSyncOps_, pending);
    store(lastSyncError_, error);
    store(syncPhase_, phase);
    store(syncConfigured_, files != nullptr);
    store(syncOnline_, files && files->isOnline());
    store(syncReachable_, files && files->isServerReachable());
    store(unstoredSyncOps_, files ? files->unstoredOperations() : 0);
    store(waitingSyncReasons_, files ? files->waitingReasons() : std::vector<std::string>{});
    store(conflictedSongNames_, files ? sync_.songsWithConflicts() : std::vector<std::string>{});
    if (changed) emit syncStatusChanged();
}

// The order here follows the aggregate order of IndicatorInputs. If two neighbouring fields share
// a type, swapping them would still compile.
IndicatorInputs ContentViewModel::syncIndicatorInputs() const {
    return IndicatorInputs{syncConfigured_,     syncOnline_,         syncReachable_, isSyncing_,
                           pendingSyncOps_,     lastSyncError_,      syncPhase_,     unstoredSyncOps_,
                           waitingSyncReasons_, conflictedSongNames_};
}

// The sheet deletes itself when closed and, being window modal, blocks only its parent's window.
void ContentViewModel::showFeedbackForm(QWidget* parent) {
    auto* sheet = new FeedbackView(nullptr, parent);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
}

} // namespace qv
