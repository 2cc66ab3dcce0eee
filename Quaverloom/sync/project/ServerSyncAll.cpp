// The sync of all songs: the server's status, new songs, each song's commit sync, and the fragments.
#include "sync/project/ServerSyncOrchestrator.h"

#include <QTimer>

#include <algorithm>
#include <map>
#include <sys/stat.h>

#include "async/FutureChain.h"
#include "async/SyncAsync.h"
#include "collab/SharedSongs.h"
#include "project/SongProject.h"
#include "storage/DatabaseManager.h"
#include "sync/BranchStates.h"
#include "sync/SyncStatusPresenter.h"

namespace qv {

namespace {

// Each branch's head: what a sync of the song sends.
std::map<std::string, std::string> branchHeads(const SongProject& song) {
    std::map<std::string, std::string> heads;
    for (const auto& [name, branch] : song.dag().branches())
        heads.emplace(name, branch.headCommitID.hash);
    return heads;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

std::optional<Date> modificationDate(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return Date::fromUnixSeconds(static_cast<double>(info.st_mtim.tv_sec) +
                                 static_cast<double>(info.st_mtim.tv_nsec) / 1e9);
}

} // namespace

// ---- the sync of all songs ----------------------------------------------------------------------

void ServerSyncOrchestrator::setPhase(std::optional<std::string> phase) {
    syncPhase_ = std::move(phase);
}

QFuture<std::optional<ServerSyncStatus>> ServerSyncOrchestrator::requestStatus(const std::string& operation) {
    using Status = std::optional<ServerSyncStatus>;
    if (!files_) {
        logger_.warn(operation + ": SyncService not configured");
        return chain::ready(Status());
    }
    if (!tokenProvider_) {
        logger_.warn(operation + ": Not authenticated");
        return chain::ready(Status());
    }
    Pending<Status> pending;
    QPointer<QueuedFileSyncService> files(files_.get());
    const auto failed = [=, this](std::exception_ptr e) {
        logger_.error([&] { return operation + ": Failed - " + describeError(e); });
        pending.resolve(Status());
    };
    net::settle(
        tokenProvider_(), this,
        [=, this](const std::optional<std::string>& token) {
            if (!token) {
                logger_.warn(operation + ": Not authenticated");
                return pending.resolve(Status());
            }
            if (!files) return pending.resolve(Status());
            net::settle(files->fetchServerStatus(*token), this,
                        [pending](const ServerSyncStatus& status) { pending.resolve(status); }, failed);
        },
        failed);
    return pending.future();
}

QFuture<std::vector<Uuid>> ServerSyncOrchestrator::ownSongsAmong(std::vector<Uuid> songIDs) {
    if (songIDs.empty()) return chain::ready(songIDs);
    // The status may list songs shared with the user and names no owner: the server's shared list of
    // now tells them apart (a cached one misses the songs shared since). Without it none is taken for
    // the user's own, which would store and push it as theirs.
    Pending<std::vector<Uuid>> pending;
    net::settle(
        sharedSongs().fetchSharedSongsFromServer(userID_), this,
        [pending, songIDs](const std::vector<SharedSongInfo>& shared) {
            std::vector<Uuid> own = songIDs;
            std::erase_if(own, [&](const Uuid& id) {
                return std::any_of(shared.begin(), shared.end(), [&](const auto& info) { return info.songID == id; });
            });
            pending.resolve(own);
        },
        [this, pending](std::exception_ptr e) {
            logger_.warn([&] { return "discoverNewSongs: Songs shared with the user unknown, no new song taken: " + describeError(e); });
            pending.resolve({});
        });
    return pending.future();
}

std::vector<Uuid> ServerSyncOrchestrator::newOnServer(const ServerSyncStatus& status,
                                                      const std::unordered_set<Uuid>& localSongIDs,
                                                      std::uint64_t ticket) const {
    // A song deleted here is listed until its delete reaches the server, after a restart too.
    std::vector<Uuid> found;
    for (const auto& song : status.songs)
        if (!localSongIDs.contains(song.id) && !(files_ && files_->keptOut(song.id, ticket))) found.push_back(song.id);
    return found;
}

QFuture<std::vector<Uuid>> ServerSyncOrchestrator::discoverNewSongs(std::unordered_set<Uuid> localSongIDs) {
    const std::uint64_t ticket = files_ ? files_->statusTicket() : 0;
    return chain::andThen(requestStatus("discoverNewSongs"), [this, localSongIDs, ticket](const std::optional<ServerSyncStatus>& s) {
        std::vector<Uuid> found;
        if (s) found = newOnServer(*s, localSongIDs, ticket);
        return chain::andThen(ownSongsAmong(std::move(found)), [this](const std::vector<Uuid>& own) {
            logger_.info([&] { return "discoverNewSongs: Found " + std::to_string(own.size()) + " new songs on server"; });
            return chain::ready(own);
        });
    });
}

QFuture<std::optional<ServerSongInfo>> ServerSyncOrchestrator::downloadNewSong(Uuid songID) {
    Pending<std::optional<ServerSongInfo>> pending;
    const std::uint64_t ticket = files_ ? files_->statusTicket() : 0;
    net::settle(
        requestStatus("downloadNewSong"), this,
        [=, this](const std::optional<ServerSyncStatus>& status) {
            if (!status) return pending.resolve(std::nullopt);
            net::settle(downloadFrom(*status, songID, ticket), this,
                        [pending](const std::optional<ServerSongInfo>& info) { pending.resolve(info); },
                        [pending](std::exception_ptr) { pending.resolve(std::nullopt); });
        },
        [pending](std::exception_ptr) { pending.resolve(std::nullopt); });
    return pending.future();
}

QFuture<std::optional<ServerSongInfo>> ServerSyncOrchestrator::downloadFrom(const ServerSyncStatus& status,
                                                                            const Uuid& songID,
                                                                            std::uint64_t ticket) {
    const auto it = std::find_if(status.songs.begin(), status.songs.end(),
                                 [&](const ServerSongInfo& song) { return song.id == songID; });
    if (it == status.songs.end()) {
        logger_.warn([&] { return "downloadNewSong: Song " + upper(songID.toString()) + " not found on server"; });
        return chain::ready(std::optional<ServerSongInfo>());
    }
    if (!files_ || files_->keptOut(songID, ticket)) return chain::ready(std::optional<ServerSongInfo>());
    // Sent back by another device after the server confirmed its delete: a song like any other.
    if (files_->isSongDeleted(songID)) files_->songListedAgain(songID);
    const ServerSongInfo info = *it;
    const std::string name = info.name ? *info.name : "Synced-" + upper(songID.toString()).substr(0, 8);
    QueuedFileSyncService& files = *files_;
    files.queueDownloadDatabase(songID, name);
    for (const auto& fragment : info.fragments)
        files.queueDownloadFragment(songID, name, fragment.id, fragment.originalFileName);
    files.queuePullBranches(songID, std::nullopt);
    return chain::andThen(files.waitForSync(60), [info] { return chain::ready(std::optional<ServerSongInfo>(info)); });
}

QFuture<SyncResult> ServerSyncOrchestrator::syncOne(const std::shared_ptr<SongProject>& project,
                                                    std::optional<CommitSyncService::ServerSongHint> hint,
                                                    bool unlisted) {
    const Uuid id = project->id();
    // A second request for a song being synced joins the running sync and gets its result, unless
    // the song's branches moved since that sync started (a save's commits): the running sync may
    // have passed them, and its "Up to date" would say they were sent. Such requests share one sync
    // that starts once the running one ends.
    if (const auto it = runningSongs_.find(id); it != runningSongs_.end()) {
        if (it->second.next || branchHeads(*project) != it->second.heads) {
            if (!it->second.next) it->second.next.emplace();
            return it->second.next->future();
        }
        return it->second.shared.future();
    }
    if (!commits_ || !commitQueue_) return chain::ready(SyncResult{SyncResult::Error{syncNotConfigured}});
    FanOut<SyncResult> shared;
    runningSongs_.emplace(id, RunningSong{shared, branchHeads(*project), std::nullopt});
    QPointer<ServerSyncOrchestrator> self(this);
    const auto finish = [self, shared, id, project](const SyncResult& result) {
        std::optional<FanOut<SyncResult>> next;
        if (self) {
            if (auto node = self->runningSongs_.extract(id)) next = std::move(node.mapped().next);
            self->noteCommitSyncOutcome(*project, result);
        }
        shared.resolve(result);
        if (!next) return;
        if (self)
            next->follow(self->syncOne(project));
        else
            next->resolve(SyncResult{SyncResult::Error{syncNotConfigured}});
    };
    const auto failed = [finish](std::exception_ptr e) { finish({SyncResult::Error{describeError(e)}}); };
    using Hint = std::optional<CommitSyncService::ServerSongHint>;
    const auto commitSync = [self, id, project, finish, failed](Hint hint) {
        if (!self || !self->commits_ || !self->commitQueue_)
            return finish({SyncResult::Error{syncNotConfigured}});
        net::settle(self->commits_->sync(id, *project, *self->commitQueue_, std::move(hint)), self, finish,
                    failed);
    };
    // A song the server had, that no status of this run lists, is asked for by itself before any
    // sync could create it again.
    const bool listed = hint && hint->listed;
    if (listed || project->sharedSongOwnerID() || !files_ || !files_->syncedBefore(project->storageFolder())) {
        commitSync(std::move(hint));
        return shared.future();
    }
    QPointer<QueuedFileSyncService> files(files_.get());
    net::settle(
        files_->songOnServer(id), this,
        [self, files, id, project, unlisted, finish, commitSync](const std::optional<std::vector<BranchSyncInfo>>& branches) {
            if (!self || !files) return finish({SyncResult::Error{syncNotConfigured}});
            if (branches) {
                CommitSyncService::ServerSongHint onServer{true, std::vector<RemoteBranchInfo>{}};
                for (const auto& b : *branches) onServer.branches->push_back({b.name, b.headCommitHash, b.version});
                return commitSync(std::move(onServer));
            }
            // The server's own "not found" for the song. Only with its status of this sync of all
            // songs leaving the song out too is it taken for deleted on another device; meanwhile it
            // is neither removed nor created again.
            const std::string name = project->displayName();
            if (!unlisted)
                return finish({SyncResult::Error{"The server does not have the song \"" + name +
                                                 "\" now: the next sync of all songs finds out whether it was "
                                                 "deleted on another device"}});
            const std::string database = self->storage().databasePath(project->storageFolder());
            if (const auto away = QueuedFileSyncService::awayNow(database, std::string(songDatabaseFileName), name))
                return finish({SyncResult::Error{away->what()}});
            if (const auto holds = self->unsentWorkIn(*project)) {
                // An edit outlives a delete elsewhere: the song goes back to the server and so to the
                // other devices.
                self->keepSongDeletedElsewhere(*project, *holds);
                return commitSync(std::nullopt);
            }
            files->removeSongDeletedElsewhere(id);
            finish({SyncResult::UpToDate{}});
        },
        failed);
    return shared.future();
}

std::optional<std::string> ServerSyncOrchestrator::unsentWorkIn(const SongProject& song) const {
    // The library's copy of the song is the one a take goes into.
    const std::shared_ptr<SongProject> loaded = options_.songLookup ? options_.songLookup(song.id()) : nullptr;
    if (song.isRecording() || (loaded && loaded->isRecording())) return "a take being recorded";
    if (files_->holdsWorkOf(song.id())) return "work not sent yet";
    if (files_->hasUnsentCommits(song.storageFolder())) return "changes the server never received";
    return std::nullopt;
}

void ServerSyncOrchestrator::keepSongDeletedElsewhere(const SongProject& song, const std::string& holds) {
    const std::string name = song.displayName();
    logger_.warn([&] {
        return "Song '" + loggable(name) + "' was deleted on another device but holds " + holds +
               ": keeping it and sending it again";
    });
    try {
        files_->forgetServerCopy(song.id(), song.storageFolder());
    } catch (const std::exception& e) {
        logger_.error([&] { return std::string("Could not forget the server's copy of the song: ") + e.what(); });
    }
    forgetSyncedFragments(song.id());
    // Its other branches and its takes are found and queued by the look for work the server lacks.
    files_->queue().workLost();
    if (recoveredSongs_) recoveredSongs_->erase(song.id());
    keptSongs_.push_back(name);
    std::string note = "The song \"" + keptSongs_.front() +
                       "\" was deleted on another device, but this computer holds work of it that the server never "
                       "received: it stays here and is sent again";
    if (keptSongs_.size() > 1) note += " (and " + std::to_string(keptSongs_.size() - 1) + " more)";
    keptNote_ = std::move(note);
}

void ServerSyncOrchestrator::noteCommitSyncOutcome(const SongProject& song, const SyncResult& result) {
    const Uuid id = song.id();
    std::erase_if(failedSongs_, [&](const auto& failed) { return failed.first == id; });
    // Conflicts are no failure: the server was reached and the song screen takes them over.
    if (const auto* error = std::get_if<SyncResult::Error>(&result.value))
        failedSongs_.emplace_back(id, song.displayName() + ": " + error->message);
    // They wait for the user until a merge settles them; a failed sync tells nothing of them.
    const auto conflicted = std::find_if(conflictedSongs_.begin(), conflictedSongs_.end(),
                                         [&](const auto& entry) { return entry.first == id; });
    if (const auto* set = result.conflictSet()) {
        if (conflicted != conflictedSongs_.end()) conflictedSongs_.erase(conflicted);
        conflictedSongs_.emplace_back(id, song.displayName());
        emit songConflictsChanged(id, *set);
    } else if (conflicted != conflictedSongs_.end() &&
               !std::holds_alternative<SyncResult::Error>(result.value)) {
        conflictedSongs_.erase(conflicted);
        emit songConflictsChanged(id, std::nullopt);
    }
}

std::vector<std::string> ServerSyncOrchestrator::songsWithConflicts() const {
    std::vector<std::string> names;
    for (const auto& [id, name] : conflictedSongs_)
        names.push_back(name);
    return names;
}

std::optional<std::string> ServerSyncOrchestrator::commitSyncError() const {
    // A song that left the library (deleted, or shared no more) never syncs again to clear its failure.
    for (auto it = failedSongs_.rbegin(); it != failedSongs_.rend(); ++it)
        if (!options_.songLookup || options_.songLookup(it->first)) return it->second;
    return std::nullopt;
}

void ServerSyncOrchestrator::commitSyncAfterRefusedPush(const Uuid& songID) {
    const std::shared_ptr<SongProject> song = options_.songLookup ? options_.songLookup(songID) : nullptr;
    if (!song) {
        logger_.info([&] { return "Song " + songID.toString() + " is not loaded; its next sync takes the server's changes"; });
        return;
    }
    const std::string name = loggable(song->displayName());
    logger_.info([&] { return "Branch push of '" + name + "' refused; syncing its commits"; });
    afterwards(syncOne(song), this, [] {});
}

QFuture<SyncResult> ServerSyncOrchestrator::syncProject(std::shared_ptr<SongProject> project) {
    return syncOne(project);
}

QFuture<std::vector<SyncResult>> ServerSyncOrchestrator::syncAll(std::vector<std::shared_ptr<SongProject>> songs,
                                                                 SyncAllCallbacks callbacks) {
    if (!commits_ || !files_) {
        logger_.warn("syncAll: SyncService not configured");
        return chain::ready(std::vector<SyncResult>{SyncResult{SyncResult::Error{syncNotConfigured}}});
    }
    // A second run joins the running one.
    if (runningSyncAll_) return runningSyncAll_->future();
    FanOut<std::vector<SyncResult>> shared;
    shared.follow(runSyncAll(std::move(songs), std::move(callbacks)));
    if (!shared.isFinished()) runningSyncAll_ = shared;
    return shared.future();
}

QFuture<std::vector<SyncResult>> ServerSyncOrchestrator::runSyncAll(std::vector<std::shared_ptr<SongProject>> songs,
                                                                    SyncAllCallbacks callbacks) {
    struct Run {
        std::vector<std::shared_ptr<SongProject>> songs;
        SyncAllCallbacks callbacks;
        std::vector<SyncResult> results;
        std::optional<ServerSyncStatus> status;
        std::vector<Uuid> newSongs;
        std::unordered_map<Uuid, std::string> syncedBranches; // the branch each song's sync brought level
        std::size_t next = 0;
        std::uint64_t ticket = 0;
        bool recovered = false;
        Pending<std::vector<SyncResult>> pending;
        std::function<void()> downloadNext;
        std::function<void()> syncNext;
    };
    auto run = std::make_shared<Run>();
    run->songs = std::move(songs);
    run->callbacks = std::move(callbacks);
    // Taken before the status is asked for: a delete the server confirms later keeps its song out.
    run->ticket = files_->statusTicket();
    // What the last run kept is said until this one.
    keptSongs_.clear();
    keptNote_.reset();
    syncingAll_ = true;
    setPhase(std::string(kDiscoveringSongsPhase));
    QPointer<ServerSyncOrchestrator> self(this);

    const auto finish = [self, run] {
        if (self) {
            self->syncingAll_ = false;
            self->setPhase(std::nullopt);
            self->runningSyncAll_.reset();
        }
        run->pending.resolve(run->results);
        // The steps hold the run: they are let go once the one running now has returned.
        QTimer::singleShot(0, [run] {
            run->downloadNext = nullptr;
            run->syncNext = nullptr;
        });
    };

    // What a crash took from the queue goes back into it once the songs' own syncs have sent their
    // current branches: queued before, it would race them for the same commits.
    run->syncNext = [this, run, finish] {
        if (run->next == run->songs.size()) {
            if (!run->status || !files_ || run->recovered) return finish();
            run->recovered = true;
            return afterwards(recoverUnsentWork(run->songs, run->syncedBranches), this, finish);
        }
        const auto song = run->songs[run->next++];
        const std::string name = loggable(song->displayName());
        // Deleted since the run began: a sync would write it back here and create it on the server.
        if (files_ && files_->isSongDeleted(song->id())) {
            logger_.info([&] { return "syncAll: Skipping deleted project '" + name + "'"; });
            return run->syncNext();
        }
        setPhase("Syncing " + song->displayName() + "...");
        logger_.info([&] { return "syncAll: Syncing project '" + name + "'..."; });
        const auto handle = [this, run, song, name](const SyncResult& result) {
            run->results.push_back(result);
            if (result.isSuccess())
                if (const auto current = song->dag().currentBranch()) run->syncedBranches[song->id()] = current->name;
            const auto report = [this, run, song, name, result] {
                if (const auto* set = result.conflictSet()) {
                    logger_.warn([&] {
                        return "syncAll: Project '" + name + "' has " + std::to_string(set->conflicts.size()) + " conflicts";
                    });
                    if (run->callbacks.conflicts) run->callbacks.conflicts(song, *set);
                } else if (const auto* e = std::get_if<SyncResult::Error>(&result.value)) {
                    logger_.error([&] { return "syncAll: Project '" + name + "' sync error: " + e->message; });
                } else {
                    logger_.info([&] { return "syncAll: Project '" + name + "' synced: " + result.description(); });
                }
                if (run->syncNext) run->syncNext();
            };
            if (run->callbacks.songSynced) afterwards(run->callbacks.songSynced(song, result), this, report);
            else report();
        };
        // The status document of this run tells whether the server has the song and its branches.
        std::optional<CommitSyncService::ServerSongHint> hint;
        if (run->status && !song->sharedSongOwnerID())
            for (const auto& listed : run->status->songs)
                if (listed.id == song->id()) {
                    hint = CommitSyncService::ServerSongHint{true, std::nullopt};
                    if (listed.branches) {
                        std::vector<RemoteBranchInfo> branches;
                        for (const auto& b : *listed.branches) branches.push_back({b.name, b.headCommitHash, b.version});
                        hint->branches = std::move(branches);
                    }
                }
        const bool unlisted = run->status && !hint && !song->sharedSongOwnerID();
        net::settle(syncOne(song, std::move(hint), unlisted), this, handle,
                    [handle](std::exception_ptr e) { handle({SyncResult::Error{describeError(e)}}); });
    };

    const auto downloadStep = [this, run] {
        if (!run->status || !files_) return run->syncNext();
        // Each song's files are read from the folder it was loaded from (a shared song's too), and
        // only when the server lists fragments of it: reading them means decoding its history.
        std::unordered_set<Uuid> withFragments;
        for (const auto& listed : run->status->songs)
            if (!listed.fragments.empty()) withFragments.insert(listed.id);
        std::vector<LocalSongInfo> local;
        std::unordered_map<Uuid, std::string> names;
        std::unordered_map<Uuid, std::string> owners;
        for (const auto& song : run->songs) {
            const std::filesystem::path folder = song->storageFolder();
            LocalSongInfo info{song->id(), song->displayName(), std::nullopt, {}};
            if (withFragments.contains(song->id())) {
                // A song whose database is away cannot tell its takes or their names: fetched now, each
                // would land under its id. Its own sync says why it waits.
                const std::string database = storage().databasePath(folder);
                if (QueuedFileSyncService::awayNow(database, std::string(songDatabaseFileName), song->displayName()))
                    continue;
                try {
                    info.databaseLastModified = modificationDate(database);
                    info.fragmentIDs = storage().localFragmentIDsIn(folder);
                } catch (const std::exception&) {
                    continue;
                }
            }
            local.push_back(std::move(info));
            names.emplace(song->id(), song->displayName());
            if (song->sharedSongOwnerID()) owners.emplace(song->id(), *song->sharedSongOwnerID());
        }
        ReconciliationResult result = QueuedFileSyncService::reconcileWith(*run->status, local);
        // Songs new on the server were handled by the discovery; here only the listed songs' files.
        result.songsToDownload.clear();
        if (!result.hasChanges()) return run->syncNext();
        logger_.info("syncAll: Reconciliation found changes (fragments to download), pulling...");
        QPointer<QueuedFileSyncService> files(files_.get());
        const auto provider = [names](const Uuid& id) -> std::optional<std::string> {
            const auto it = names.find(id);
            return it == names.end() ? std::nullopt : std::optional(it->second);
        };
        afterwards(files_->enqueueDownloads(std::move(result), provider, std::move(owners)), this, [this, run, files] {
            if (!files) return run->syncNext();
            afterwards(files->waitForSync(60), this, [this, run] {
                logger_.info("syncAll: Fragment downloads complete");
                run->syncNext();
            });
        });
    };

    const auto reconcileStep = [this, downloadStep] {
        setPhase(std::string(kSyncingFragmentsPhase));
        downloadStep();
    };

    run->downloadNext = [this, run, reconcileStep] {
        if (run->next == run->newSongs.size()) {
            run->next = 0;
            if (run->callbacks.newSongs) {
                std::vector<DiscoveredSong> found;
                for (const Uuid& id : run->newSongs) {
                    std::string name;
                    for (const auto& s : run->status->songs)
                        if (s.id == id && s.name) name = *s.name;
                    found.push_back({id, name});
                }
                return afterwards(run->callbacks.newSongs(found), this, reconcileStep);
            }
            return reconcileStep();
        }
        const Uuid id = run->newSongs[run->next++];
        afterwards(downloadFrom(*run->status, id, run->ticket), this, [run] {
            if (run->downloadNext) run->downloadNext();
        });
    };

    // One status document serves the discovery, the downloads of new songs and the reconciliation.
    net::settle(
        requestStatus("discoverNewSongs"), this,
        [this, run, reconcileStep](const std::optional<ServerSyncStatus>& status) {
            run->status = status;
            if (!status) return reconcileStep();
            std::unordered_set<Uuid> local;
            for (const auto& song : run->songs) local.insert(song->id());
            std::vector<Uuid> unknown = newOnServer(*status, local, run->ticket);
            const auto discovered = [this, run, reconcileStep](const std::vector<Uuid>& own) {
                run->newSongs = own;
                logger_.info([&] {
                    return "discoverNewSongs: Found " + std::to_string(run->newSongs.size()) + " new songs on server";
                });
                if (run->newSongs.empty()) return reconcileStep();
                logger_.info([&] { return "syncAll: Downloading " + std::to_string(run->newSongs.size()) + " new songs..."; });
                run->downloadNext();
            };
            net::settle(ownSongsAmong(std::move(unknown)), this, discovered,
                        [discovered](std::exception_ptr) { discovered({}); });
        },
        [run, reconcileStep](std::exception_ptr) { reconcileStep(); });
    return run->pending.future();
}

} // namespace qv
