// Work the server lacks, found again from the song folders by the sync of all songs when the queue may
// have lost some: it kept in memory what its store refused (a full disk), and a crash or the quit took
// it. What can be sent and the queue neither holds nor has sent is queued again; what can neither be
// sent nor checked is said.
#include "sync/project/ServerSyncOrchestrator.h"

#include <QtConcurrent/QtConcurrent>

#include <algorithm>
#include <unordered_set>

#include "async/FutureChain.h"
#include "async/SyncAsync.h"
#include "collab/SharedSongs.h"
#include "project/SongProject.h"
#include "storage/DatabaseManager.h"
#include "storage/StorageError.h"
#include "sync/BranchStates.h"
#include "sync/SyncNetworkClient.h"
#include "sync/SyncWire.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

struct SongToCheck {
    Uuid id;
    std::string name;
    fs::path folder;
    std::optional<std::string> ownerID; // a song shared with the user for editing
    std::string currentBranch; // its song's commit sync pushes it in the same run
    bool currentOnServer = false; // that sync brought it level with the server before this check
    std::optional<ServerSongInfo> listed;
    // For a shared song the status does not list: the takes this user's uploads reached the server with,
    // and the branches the server gave this look (or why it gave none).
    std::unordered_set<Uuid> uploaded;
    std::optional<std::vector<BranchSyncInfo>> sharedBranches;
    std::optional<std::string> branchesUnknown;
};

struct Unsent {
    Uuid id;
    std::string name;
    std::optional<std::string> ownerID;
    bool createSong = false;
    struct Take {
        Uuid fragmentID;
        std::string fileName;
    };
    std::vector<Take> takes;
    std::vector<std::string> commits;
    std::unordered_map<std::string, std::vector<std::string>> parents; // of the commits
    struct Head {
        std::string branch;
        std::string head;
        std::int64_t version = 0;
    };
    std::vector<Head> heads;
    std::vector<std::string> notes; // said to the user
    std::vector<std::string> info;  // logged only
    bool looked = true;             // false: the server could not be asked, so the next look tries again
};

std::string quotedName(const std::string& text) {
    return "\"" + text + "\"";
}

// The takes that commits of `userID` added to the song.
std::unordered_set<Uuid> takesRecordedBy(DatabaseManager& storage, const fs::path& folder, const std::string& userID) {
    std::unordered_set<Uuid> takes;
    const auto history = storage.loadVersionControlData(folder);
    if (!history) return takes;
    for (const auto& [id, commit] : history->commits) {
        if (commit.authorID != userID) continue;
        for (const DAWEvent& event : commit.events)
            if (const auto* added = event.get<DAWEvent::fragmentAdded>()) takes.insert(added->id);
    }
    return takes;
}

void findTakes(DatabaseManager& storage, const SongToCheck& song, const std::string& userID, Unsent& out) {
    std::unordered_set<Uuid> onServer;
    if (song.listed)
        for (const ServerFragmentInfo& fragment : song.listed->fragments)
            onServer.insert(fragment.id);
    // Of a shared song the status does not list, nothing tells what the server holds but this user's
    // own uploads: the takes they recorded and never sent are looked for, the others' are theirs.
    std::optional<std::unordered_set<Uuid>> recordedHere;
    if (song.ownerID && !song.listed) recordedHere = takesRecordedBy(storage, song.folder, userID);
    std::vector<std::pair<std::string, Uuid>> missing;
    for (const auto& [id, fileName] : storage.referencedFragmentsIn(song.folder)) {
        if (onServer.contains(id)) continue;
        if (recordedHere && (!recordedHere->contains(id) || song.uploaded.contains(id))) continue;
        missing.emplace_back(fileName, id);
    }
    std::sort(missing.begin(), missing.end());
    for (const auto& [fileName, id] : missing) {
        bool here = false;
        try {
            std::error_code ec;
            here = fs::exists(fragmentFilePath(song.folder, fileName), ec);
        } catch (const DanglingLinkError&) {
            here = true; // away for now: the queue waits for it as for any file away
        } catch (const UnsafePathError&) {
            continue; // never a file of this song
        }
        if (here)
            out.takes.push_back({id, fileName});
        else
            out.notes.push_back("The song " + quotedName(song.name) + " cannot sync its file " +
                                quotedName(fileName) + ": it is neither on this computer nor on the server");
    }
}

void findBranches(DatabaseManager& storage, const SongToCheck& song, Unsent& out) {
    if (song.branchesUnknown) {
        // Nothing else sends them while the song is not opened here.
        out.notes.push_back("The song " + quotedName(song.name) +
                            " could not be checked for work the server lacks: " + *song.branchesUnknown);
        out.looked = false;
        return;
    }
    std::optional<std::vector<BranchSyncInfo>> serverBranches;
    if (song.listed)
        serverBranches = song.listed->branches;
    else if (song.ownerID)
        serverBranches = song.sharedBranches;
    else
        serverBranches.emplace(); // a song the server lacks has none of them
    if (!serverBranches) {
        out.info.push_back("The server did not list the branches of song " + quotedName(song.name) +
                           ": their pushes are left to the song's own sync");
        return;
    }
    const auto graph = storage.loadCommitGraph(song.folder);
    if (!graph || graph->commits.empty()) return;
    std::vector<RemoteBranch> remote;
    for (const BranchSyncInfo& b : *serverBranches)
        remote.push_back(RemoteBranchInfo{b.name, b.headCommitHash, b.version}.toRemoteBranch(
            CommitSyncService::remoteName));
    const BranchStates states = computeBranchStates(graph->commits, graph->branches, remote);

    std::vector<std::string> names;
    for (const auto& [name, branch] : graph->branches)
        if (name != song.currentBranch) names.push_back(name);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const Branch& local = graph->branches.at(name);
        const auto server = std::find_if(remote.begin(), remote.end(),
                                         [&](const RemoteBranch& r) { return r.name == name; });
        if (server == remote.end()) {
            out.heads.push_back({name, local.headCommitID.hash, 0});
            continue;
        }
        const BranchSyncState& state = states.at(name);
        if (state.is<BranchSyncState::ahead>()) {
            out.heads.push_back({name, local.headCommitID.hash, server->version});
        } else if (!state.is<BranchSyncState::synced>() && !state.is<BranchSyncState::behind>()) {
            out.info.push_back("The branch " + quotedName(name) + " of song " + quotedName(song.name) +
                               " and the server's have moved apart (" + state.valueText() +
                               "): it is sent once it is synced as the current branch");
        }
    }
    if (out.heads.empty()) return;

    // Every commit of the local branches that no server head reaches. The current branch's commits
    // are on the server once its sync of this run went through (the status predates it); otherwise
    // they are sent with the others.
    std::vector<CommitID> serverHeads, tips;
    for (const RemoteBranch& r : remote) serverHeads.push_back(r.headCommitID);
    for (const std::string& name : names) tips.push_back(graph->branches.at(name).headCommitID);
    if (const auto current = graph->branches.find(song.currentBranch); current != graph->branches.end())
        (song.currentOnServer ? serverHeads : tips).push_back(current->second.headCommitID);
    out.commits = commitsServerLacks(graph->commits, tips, serverHeads);
    for (const std::string& hash : out.commits) {
        auto& parents = out.parents[hash];
        for (const CommitID& parent : graph->commits.at(CommitID{hash}).parentIDs) parents.push_back(parent.hash);
    }
}

// The commits less those that the given heads reach: a server head that the status does not show
// yet still brings them.
std::vector<std::string> unreachedFrom(const Unsent& song, const std::vector<std::string>& heads) {
    std::unordered_set<std::string> reached;
    std::vector<std::string> stack = heads;
    while (!stack.empty()) {
        const std::string hash = stack.back();
        stack.pop_back();
        const auto it = song.parents.find(hash);
        if (it == song.parents.end() || !reached.insert(hash).second) continue;
        stack.insert(stack.end(), it->second.begin(), it->second.end());
    }
    std::vector<std::string> rest;
    for (const std::string& hash : song.commits)
        if (!reached.contains(hash)) rest.push_back(hash);
    return rest;
}

Unsent findUnsent(DatabaseManager& storage, const SongToCheck& song, const std::string& userID) {
    Unsent out{song.id, song.name, song.ownerID};
    out.createSong = !song.listed && !song.currentOnServer && !song.ownerID;
    try {
        findTakes(storage, song, userID, out);
        findBranches(storage, song, out);
    } catch (const std::exception& e) {
        out.takes.clear();
        out.heads.clear();
        out.commits.clear();
        out.notes.push_back("The song " + quotedName(song.name) +
                            " could not be checked for work the server lacks: " + e.what());
    }
    return out;
}

// Asks the server the branches of each shared song the status does not list: the commits a lost push
// held are found only against them, and nothing else sends them while the song is not opened here. A
// song the server refuses or lacks is shared no more, and its work would be refused: it is left out.
// `then` gets the songs once every answer is in.
void askSharedBranches(QObject* context, const QUrl& server, const SyncTokenProvider& token,
                       std::vector<SongToCheck> songs, std::function<void(std::vector<SongToCheck>)> then) {
    struct Asking {
        std::vector<SongToCheck> songs;
        std::vector<bool> shareEnded;
        std::size_t waiting = 0;
        std::function<void(std::vector<SongToCheck>)> then;
        QPointer<SyncNetworkClient> client;
    };
    auto asking = std::make_shared<Asking>();
    for (std::size_t i = 0; i < songs.size(); ++i)
        if (songs[i].ownerID && !songs[i].listed) ++asking->waiting;
    if (asking->waiting == 0) return then(std::move(songs));
    asking->songs = std::move(songs);
    asking->shareEnded.assign(asking->songs.size(), false);
    asking->then = std::move(then);
    asking->client = new SyncNetworkClient(server, token, nullptr, context);
    const auto answered = [asking] {
        if (--asking->waiting > 0) return;
        if (asking->client) asking->client->deleteLater();
        std::vector<SongToCheck> kept;
        for (std::size_t i = 0; i < asking->songs.size(); ++i)
            if (!asking->shareEnded[i]) kept.push_back(std::move(asking->songs[i]));
        std::exchange(asking->then, nullptr)(std::move(kept));
    };
    for (std::size_t i = 0; i < asking->songs.size(); ++i) {
        if (!asking->songs[i].ownerID || asking->songs[i].listed) continue;
        net::settle(
            asking->client->fetchBranches(asking->songs[i].id), context,
            [asking, i, answered](const std::vector<RemoteBranchInfo>& branches) {
                auto& known = asking->songs[i].sharedBranches.emplace();
                for (const RemoteBranchInfo& b : branches)
                    known.push_back({b.name, b.headCommitHash, b.version});
                answered();
            },
            [asking, i, answered](const std::exception_ptr& error) {
                try {
                    std::rethrow_exception(error);
                } catch (const SyncNetworkError& e) {
                    using K = SyncNetworkError::Kind;
                    if (e.kind() == K::forbidden || e.kind() == K::notFound)
                        asking->shareEnded[i] = true;
                    else
                        asking->songs[i].branchesUnknown = e.what();
                } catch (...) {
                    asking->songs[i].branchesUnknown = describeError(error);
                }
                answered();
            });
    }
}

} // namespace

QFuture<void> ServerSyncOrchestrator::recoverUnsentWork(const std::vector<std::shared_ptr<SongProject>>& songs,
                                                        const std::unordered_map<Uuid, std::string>& syncedBranches) {
    // Reading every song's history is what makes this slow: only when the queue may have lost work,
    // and then once per song (a shared song may come into the list later).
    if (files_ && files_->queue().mayHaveLostWork() && !recoveredSongs_) recoveredSongs_.emplace();
    if (!files_ || !recoveredSongs_) {
        // What the last look said stays until this later sync of all songs.
        unsentWorkNote_.reset();
        return QtFuture::makeReadyFuture();
    }
    std::vector<SongToCheck> toCheck;
    for (const auto& song : songs) {
        // One with edits of a newer program may not be pushed, nor a shared one the user may not edit;
        // one deleted (here, or elsewhere in this run) has nothing left to send.
        if (recoveredSongs_->contains(song->id()) || song->hasUnknownEvents() || !mayPush(*song) ||
            files_->isSongDeleted(song->id()))
            continue;
        SongToCheck check{song->id(), song->displayName(), song->storageFolder(), song->sharedSongOwnerID(),
                          {}, false, std::nullopt, {}};
        if (const auto synced = syncedBranches.find(song->id()); synced != syncedBranches.end()) {
            check.currentBranch = synced->second;
            check.currentOnServer = true;
        } else if (const auto current = song->dag().currentBranch()) {
            check.currentBranch = current->name;
        }
        toCheck.push_back(std::move(check));
    }
    // A song shared with the user is in the library's list only once opened: one they may edit is
    // looked at from its folder here, so a take they recorded in it and the queue lost is found at the
    // first start after the loss.
    for (const SharedSongInfo& info : sharedSongs().loadCachedSongs(userID_)) {
        if (info.accessLevel == AccessLevel::read || recoveredSongs_->contains(info.songID)) continue;
        if (std::any_of(toCheck.begin(), toCheck.end(), [&](const SongToCheck& c) { return c.id == info.songID; }) ||
            std::any_of(songs.begin(), songs.end(), [&](const auto& song) { return song->id() == info.songID; }))
            continue;
        const fs::path folder = storage().sharedSongFolder(userID_, info.ownerID, info.songID);
        std::error_code ec;
        if (!fs::exists(folder / songDatabaseFileName, ec)) continue; // never opened here: nothing recorded in it
        toCheck.push_back({info.songID, info.songName, folder, info.ownerID, {}, false, std::nullopt, {}});
    }
    if (toCheck.empty()) {
        unsentWorkNote_.reset();
        return QtFuture::makeReadyFuture();
    }
    const std::unordered_set<std::string> synced = syncedFragments();
    // Sent or ended from here on, the queue's work is compared with what is found: the status below
    // may predate it.
    std::shared_ptr<const QueuedFileSyncService::Finished> finished = files_->recordFinished();
    Pending<bool> pending;
    QPointer<ServerSyncOrchestrator> self(this);
    const auto queueAgain = [this](const std::vector<Unsent>& all, const QueuedFileSyncService::Finished& finished) {
        QueuedFileSyncService& files = *files_;
        std::vector<std::string> news;
        for (const Unsent& song : all) {
            for (const std::string& line : song.info)
                logger_.info(loggable(line));
            for (const std::string& note : song.notes) {
                logger_.warn(loggable(note));
                if (saidNotes_.insert(note).second) news.push_back(note);
            }
            std::vector<SyncOperation> work;
            if (song.createSong) {
                work.push_back({SyncOperation::CreateSong{song.id, song.name}});
                work.push_back({SyncOperation::UploadDatabase{song.id, song.name}});
            }
            for (const Unsent::Take& take : song.takes) {
                if (song.ownerID)
                    work.push_back({SyncOperation::UploadSharedFragment{*song.ownerID, song.id, song.name,
                                                                        take.fragmentID, take.fileName}});
                else
                    work.push_back({SyncOperation::UploadFragment{song.id, song.name, take.fragmentID, take.fileName}});
            }
            // The commits of a branch whose head the queue pushes went, or go, before it.
            const std::vector<std::string> commits = unreachedFrom(song, files.headsPushed(song.id, finished));
            if (!commits.empty()) work.push_back({SyncOperation::PushCommits{song.id, commits, song.ownerID}});
            // Behind the commits they name: the server refuses a head it lacks.
            for (const Unsent::Head& head : song.heads)
                work.push_back({SyncOperation::PushBranchHead{song.id, head.branch, head.head, head.version, song.ownerID}});
            // What the queue holds, is sending or sent since the status was asked for goes once.
            std::size_t queued = 0;
            for (const SyncOperation& operation : work)
                if (auto rest = files.unsentPart(operation, finished)) {
                    files.enqueue(std::move(*rest));
                    ++queued;
                }
            if (queued == 0) continue;
            const std::string name = loggable(song.name);
            logger_.info([&] {
                return "Song '" + name + "': queuing again what the server lacks: " + std::to_string(queued) +
                       " operations";
            });
        }
        // Said once in a run of the program; a later sync of all songs clears it.
        if (news.empty()) {
            unsentWorkNote_.reset();
        } else {
            std::string note = news.front();
            if (news.size() > 1) note += " (and " + std::to_string(news.size() - 1) + " more)";
            unsentWorkNote_ = std::move(note);
        }
    };
    const auto failed = [self, pending](std::exception_ptr e) {
        if (self)
            self->logger_.error([&] { return "Looking for work the server lacks failed: " + describeError(e); });
        pending.resolve(false);
    };
    net::settle(
        requestStatus("recoverUnsentWork"), this,
        [this, self, pending, failed, finished, synced, queueAgain, toCheck = std::move(toCheck)](
            const std::optional<ServerSyncStatus>& status) mutable {
            if (!status) {
                logger_.warn("Work the server lacks is looked for at the next sync of all songs: no server status");
                return pending.resolve(false);
            }
            for (SongToCheck& song : toCheck) {
                for (const ServerSongInfo& listed : status->songs)
                    if (listed.id == song.id) song.listed = listed;
                if (song.ownerID && !song.listed)
                    for (const std::string& entry : synced)
                        if (entry.starts_with(song.id.toString() + "-"))
                            if (const auto fragment = Uuid::fromString(entry.substr(song.id.toString().size() + 1)))
                                song.uploaded.insert(*fragment);
            }
            DatabaseManager* db = &storage();
            const auto findAll = [this, db, pending, finished, queueAgain,
                                  failed](std::vector<SongToCheck> toCheck) {
                QPointer<ServerSyncOrchestrator> self(this);
                // Off the main thread: it reads every song's history.
                QFuture<std::vector<Unsent>> found =
                    QtConcurrent::run([db, userID = userID_, toCheck = std::move(toCheck)] {
                        std::vector<Unsent> all;
                        for (const SongToCheck& song : toCheck)
                            all.push_back(findUnsent(*db, song, userID));
                        return all;
                    });
                net::settle(
                    found, this,
                    [self, pending, finished, queueAgain](const std::vector<Unsent>& all) {
                        if (self && self->files_) {
                            queueAgain(all, *finished);
                            bool allLooked = true;
                            for (const Unsent& song : all) {
                                if (self->recoveredSongs_ && song.looked)
                                    self->recoveredSongs_->insert(song.id);
                                // What the queue dropped of it is queued again, or on the server.
                                if (song.looked && song.notes.empty()) self->files_->workFoundAgain(song.id);
                                allLooked = allLooked && song.looked;
                            }
                            if (allLooked) self->files_->queue().lostWorkRecovered();
                        }
                        pending.resolve(true);
                    },
                    failed);
            };
            askSharedBranches(this, serverURL_, tokenProvider_, std::move(toCheck), findAll);
        },
        failed);
    return chain::andThen(pending.future(), [](bool) { return chain::done(); });
}

} // namespace qv
