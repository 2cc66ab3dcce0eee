// Work the server lacks, found again from the song folders at each sync of all songs: the queue kept
// in memory what its store refused (a full disk), and a crash took it. What can be sent is queued
// again; what can neither be sent nor checked is said.
#include "sync/project/ServerSyncOrchestrator.h"

#include <QtConcurrent/QtConcurrent>

#include <algorithm>
#include <unordered_set>

#include "async/FutureChain.h"
#include "async/SyncAsync.h"
#include "project/SongProject.h"
#include "storage/DatabaseManager.h"
#include "storage/StorageError.h"
#include "sync/BranchStates.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

struct SongToCheck {
    Uuid id;
    std::string name;
    fs::path folder;
    std::string currentBranch; // its song's commit sync pushes it in the same run
    bool currentOnServer = false; // that sync brought it level with the server before this check
    std::optional<ServerSongInfo> listed;
};

struct Unsent {
    Uuid id;
    std::string name;
    bool createSong = false;
    struct Take {
        Uuid fragmentID;
        std::string fileName;
    };
    std::vector<Take> takes;
    std::vector<std::string> commits;
    struct Head {
        std::string branch;
        std::string head;
        std::int64_t version = 0;
    };
    std::vector<Head> heads;
    std::vector<std::string> notes; // said to the user
    std::vector<std::string> info;  // logged only
};

// Marks as reached every commit `start` reaches that was not yet; the stored ones among them are
// added to `found` when given.
void reach(const CommitMap& commits, const CommitID& start, std::unordered_set<std::string>& reached,
           std::vector<std::string>* found) {
    std::vector<const CommitID*> stack{&start};
    while (!stack.empty()) {
        const CommitID* id = stack.back();
        stack.pop_back();
        if (!reached.insert(id->hash).second) continue;
        const auto it = commits.find(*id);
        if (it == commits.end()) continue;
        if (found) found->push_back(id->hash);
        for (const CommitID& parent : it->second.parentIDs)
            stack.push_back(&parent);
    }
}

std::string quotedName(const std::string& text) {
    return "\"" + text + "\"";
}

void findTakes(DatabaseManager& storage, const SongToCheck& song, Unsent& out) {
    std::unordered_set<Uuid> onServer;
    if (song.listed)
        for (const ServerFragmentInfo& fragment : song.listed->fragments)
            onServer.insert(fragment.id);
    std::vector<std::pair<std::string, Uuid>> missing;
    for (const auto& [id, fileName] : storage.referencedFragmentsIn(song.folder))
        if (!onServer.contains(id)) missing.emplace_back(fileName, id);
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
    if (song.listed && !song.listed->branches) {
        out.info.push_back("The server did not list the branches of song " + quotedName(song.name) +
                           ": their pushes are left to the song's own sync");
        return;
    }
    const auto graph = storage.loadCommitGraph(song.folder);
    if (!graph || graph->commits.empty()) return;
    std::vector<RemoteBranch> remote;
    if (song.listed)
        for (const BranchSyncInfo& b : *song.listed->branches)
            remote.push_back(RemoteBranchInfo{b.name, b.headCommitHash, b.version}
                                 .toRemoteBranch(CommitSyncService::remoteName));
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
    std::unordered_set<std::string> reached;
    for (const RemoteBranch& r : remote)
        reach(graph->commits, r.headCommitID, reached, nullptr);
    const auto current = graph->branches.find(song.currentBranch);
    if (current != graph->branches.end() && song.currentOnServer)
        reach(graph->commits, current->second.headCommitID, reached, nullptr);
    for (const std::string& name : names)
        reach(graph->commits, graph->branches.at(name).headCommitID, reached, &out.commits);
    if (current != graph->branches.end() && !song.currentOnServer)
        reach(graph->commits, current->second.headCommitID, reached, &out.commits);
}

Unsent findUnsent(DatabaseManager& storage, const SongToCheck& song) {
    Unsent out{song.id, song.name};
    out.createSong = !song.listed && !song.currentOnServer;
    try {
        findTakes(storage, song, out);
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

} // namespace

QFuture<void> ServerSyncOrchestrator::recoverUnsentWork(const ServerSyncStatus& status,
                                                        const std::vector<std::shared_ptr<SongProject>>& songs,
                                                        const std::unordered_map<Uuid, std::string>& syncedBranches) {
    std::vector<SongToCheck> toCheck;
    for (const auto& song : songs) {
        // A song shared with the user is not in the user's status document, and one with edits of a
        // newer program may not be pushed.
        if (song->sharedSongOwnerID() || song->hasUnknownEvents()) continue;
        SongToCheck check{song->id(), song->displayName(), song->storageFolder(), {}, false, std::nullopt};
        if (const auto synced = syncedBranches.find(song->id()); synced != syncedBranches.end()) {
            check.currentBranch = synced->second;
            check.currentOnServer = true;
        } else if (const auto current = song->dag().currentBranch()) {
            check.currentBranch = current->name;
        }
        for (const ServerSongInfo& listed : status.songs)
            if (listed.id == song->id()) check.listed = listed;
        toCheck.push_back(std::move(check));
    }
    if (toCheck.empty() || !files_) {
        unsentWorkNote_.reset();
        return QtFuture::makeReadyFuture();
    }
    DatabaseManager* db = &storage();
    // Reading every song's history is the slow part: off the main thread.
    QFuture<std::vector<Unsent>> found = QtConcurrent::run([db, toCheck = std::move(toCheck)] {
        std::vector<Unsent> all;
        for (const SongToCheck& song : toCheck)
            all.push_back(findUnsent(*db, song));
        return all;
    });
    Pending<bool> pending;
    QPointer<ServerSyncOrchestrator> self(this);
    const auto queueAgain = [this](const std::vector<Unsent>& all) {
        QueuedFileSyncService& files = *files_;
        std::vector<std::string> news;
        for (const Unsent& song : all) {
            for (const std::string& line : song.info)
                logger_.info(loggable(line));
            for (const std::string& note : song.notes) {
                logger_.warn(loggable(note));
                if (saidNotes_.insert(note).second) news.push_back(note);
            }
            if (song.takes.empty() && song.heads.empty()) continue;
            const std::string name = loggable(song.name);
            logger_.info([&] {
                return "Song '" + name + "': queuing again what the server lacks: " +
                       std::to_string(song.takes.size()) + " takes, " + std::to_string(song.heads.size()) +
                       " branch heads";
            });
            if (song.createSong) {
                files.queueCreateSong(song.id, song.name);
                files.queueUploadDatabase(song.id, song.name);
            }
            for (const Unsent::Take& take : song.takes)
                files.queueUploadFragment(song.id, song.name, take.fragmentID, take.fileName);
            if (!song.commits.empty())
                files.enqueue({SyncOperation::PushCommits{song.id, song.commits, std::nullopt}});
            // Behind the commits they name: the server refuses a head it lacks.
            for (const Unsent::Head& head : song.heads)
                files.queuePushBranchHead(song.id, head.branch, head.head, head.version);
        }
        // Said once in a run of the program; a later sync of all songs with nothing new clears it.
        if (news.empty()) {
            unsentWorkNote_.reset();
        } else {
            std::string note = news.front();
            if (news.size() > 1) note += " (and " + std::to_string(news.size() - 1) + " more)";
            unsentWorkNote_ = std::move(note);
        }
    };
    net::settle(
        found, this,
        [self, pending, queueAgain](const std::vector<Unsent>& all) {
            if (self && self->files_) queueAgain(all);
            pending.resolve(true);
        },
        [self, pending](std::exception_ptr e) {
            if (self)
                self->logger_.error([&] { return "Looking for work the server lacks failed: " + describeError(e); });
            pending.resolve(false);
        });
    return chain::andThen(pending.future(), [](bool) { return chain::done(); });
}

} // namespace qv
