// The transfers of the file sync: commits, branches and tags.

// First: Qt's keyword macros, which the sync headers bring, would break this header.
#include "vcs/GraphWalk.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "async/FutureChain.h"
#include "QueuedFileSyncService.h"
#include "sync/SyncWire.h"
#include "model/Error.h"
#include "net/Json.h"
#include "storage/DatabaseConnectionProvider.h"
#include "storage/DatabaseManager.h"
#include "storage/StorageError.h"
#include "vcs/RemoteBranch.h"

namespace qv {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The failure of work whose branch or tag name no request path can carry; none when it can travel.
std::optional<UnsendableError> unsendableName(const std::string& name, std::string_view kind) {
    // A name with a problem becomes the failure at once, so callers return it before any folder is
    // read or request is made; a name with no problem gives none and the work goes on.
    if (auto problem = syncNameProblem(name, kind)) return UnsendableError(std::move(*problem));
    return std::nullopt;
}

// Reads the tempo from the first row of the song's project table, with table and column names
// taken from the shared connection provider. A database that cannot be opened or queried, an empty
// table and a null value all give none.
std::optional<double> storedTempo(const DatabaseManager& storage, const fs::path& folder) {
    try {
        // Opened read-only: SQLite does not create a missing file in this mode but throws, which
        // the catch below turns into none.
        SQLite::Database db(storage.databasePath(folder), SQLite::OPEN_READONLY);
        const auto& names = DatabaseConnectionProvider::shared();
        // The names are put in double quotes so SQLite reads them as identifiers.
        SQLite::Statement row(db, "SELECT \"" + std::string(names.projectTempo.name) + "\" FROM \"" + std::string(names.projectTable.name) +
                                      "\" LIMIT 1");
        // executeStep is false on an empty table, so no row and a null tempo both fall through to
        // none.
        if (row.executeStep() && !row.getColumn(0).isNull()) return row.getColumn(0).getDouble();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Rebuilds the save data from a loaded song and writes it back to its folder. The tempo comes from
// the song's database as it stands before this save, not from the song.
void saveStored(DatabaseManager& storage, const StoredSong& song, const fs::path& folder) {
    SongSaveData data{song.id,
                      song.user.id,
                      song.createdAt,
                      folder,
                      song.name,
                      storedTempo(storage, folder),
                      HistoryView::of(song.history, song.currentBranchName)};
    // Called only after a pull changed branches or tags, so a pull with no changes leaves the
    // folder's files alone.
    storage.saveProjectToFolder(data, folder);
}

// True when `descendant` is `ancestor` or reaches it through stored parents.
bool descendsFrom(const CommitMap& commits, const std::string& descendant, const std::string& ancestor) {
    // A depth-first search over stored parent ids, starting at `descendant`. For A <- B <- C,
    // descendsFrom(C, A) goes C, then B, then A and returns true. descendsFrom(A, C) finds no
    // parents of A and returns false.
    std::vector<std::string> work{descendant};
    std::unordered_set<std::string> seen;
    while (!work.empty()) {
        std::string at = std::move(work.back());
        work.pop_back();
        // Checked before the lookup, so a commit counts as its own descendant even when the map
        // does not hold it.
        if (at == ancestor) return true;
        // A commit reached twice, as through both sides of a merge, is expanded only once.
        if (!seen.insert(at).second) continue;
        const auto it = commits.find(CommitID{at});
        // A parent that is not stored ends that path. With a partly stored history the answer can
        // be false even though the server's graph would say true.
        if (it == commits.end()) continue;
        for (const auto& parent : it->second.parentIDs) work.push_back(parent.hash);
    }
    return false;
}

// Parents before children, keeping the given order otherwise.
std::vector<CommitDTO> parentsFirst(std::vector<CommitDTO> commits) {
    // Maps each hash to its position so that parents in this batch can be found; a parent outside
    // the batch is not looked up further and puts no order on its child.
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < commits.size(); ++i) index[commits[i].hash] = i;
    std::vector<CommitDTO> ordered;
    // 1 marks a commit on the current path. A parent in that state is not entered again, so a loop
    // in the parents cannot make the walk run forever.
    std::vector<char> state(commits.size(), 0); // 0 new, 1 in progress, 2 placed
    // Each commit is tried as a root in the given order, so unrelated commits keep their order.
    // Given [C (parent B), B (parent A), A], root C goes down to A, and the result is [A, B, C];
    // the later roots are already placed.
    for (std::size_t root = 0; root < commits.size(); ++root) {
        // Each frame holds a commit's position and the next of its parents to look at. `next` is
        // moved on through the reference, so a frame that is returned to goes on with its
        // following parent.
        std::vector<std::pair<std::size_t, std::size_t>> stack{{root, 0}};
        while (!stack.empty()) {
            // Bound anew each round: the emplace below can move the stack's storage, and the loop
            // leaves this frame right after it.
            auto& [i, next] = stack.back();
            // A root already placed by an earlier walk, or a frame for a commit placed while it
            // waited, is dropped without adding it twice.
            if (state[i] == 2) {
                stack.pop_back();
                continue;
            }
            state[i] = 1;
            const auto& parents = commits[i].parentHashes;
            bool descended = false;
            while (next < parents.size()) {
                const auto it = index.find(parents[next++]);
                // Only a parent not yet seen is entered; one already placed is earlier in the
                // result.
                if (it != index.end() && state[it->second] == 0) {
                    stack.emplace_back(it->second, 0);
                    descended = true;
                    break;
                }
            }
            // The frame stays on the stack and is returned to after that parent's frame is done.
            if (descended) continue;
            // All of this commit's parents in the batch are placed, so it can follow them.
            state[i] = 2;
            ordered.push_back(commits[i]);
            stack.pop_back();
        }
    }
    return ordered;
}

// A song with no folder here has no history here to bring level with the server's: it comes with
// the song's database. Pulled into, the folder would hold a database the song cannot load from.
bool hasFolder(const fs::path& folder) {
    // The error_code overload makes a path that cannot be checked count as absent instead of
    // throwing.
    std::error_code ec;
    return fs::exists(folder, ec);
}

// A profile carrying only the user id, with the other fields empty, which is what loading a
// project here needs.
UserProfile profileOf(const std::string& userId) { return UserProfile{userId, std::string(), std::nullopt, std::nullopt}; }

} // namespace

// ---- commits -----------------------------------------------------------------------------------

std::vector<std::string> commitsServerLacks(const CommitMap& commits, const std::vector<CommitID>& tips,
                                            const std::vector<CommitID>& serverHeads) {
    // Holds views into the hashes of `commits`, which lives for the whole call. Everything the
    // walks from the server's heads yield is marked first, so the walks from the tips, given the
    // same set, can leave out what the server already reaches.
    std::unordered_set<std::string_view> done;
    for (const CommitID& head : serverHeads)
        for (const Commit* commit : walk::postOrder(commits, head, &done)) done.insert(commit->id.hash);
    // Each commit the tip walks yield is marked as it is listed, so a commit reached from several
    // tips is listed once.
    std::vector<std::string> lacking;
    for (const CommitID& tip : tips)
        for (const Commit* commit : walk::postOrder(commits, tip, &done)) {
            done.insert(commit->id.hash);
            lacking.push_back(commit->id.hash);
        }
    return lacking;
}

std::vector<std::string> QueuedFileSyncService::unsentCommits(const fs::path& folder) const {
    // With no commit graph there is nothing known to send, and the answer is an empty list.
    const auto graph = storage_.loadCommitGraph(folder);
    if (!graph) return {};
    std::vector<std::string> names;
    // The local branch names are passed along with the request for the server's heads.
    for (const auto& [name, branch] : graph->branches) names.push_back(name);
    // The server's heads as it last gave them here (a sync, an accepted head push). One of a branch
    // the song no longer has is not read: what only it reaches goes again, which the server takes.
    std::vector<CommitID> serverHeads;
    if (const auto heads = storage_.loadSyncHeads(folder, "origin", names, {}))
        for (const RemoteBranch& remote : heads->remoteBranches) serverHeads.push_back(remote.headCommitID);
    // Every stored commit is used as a tip, not only branch heads, so commits that no branch
    // reaches are checked too.
    std::vector<CommitID> stored;
    stored.reserve(graph->commits.size());
    for (const auto& [id, commit] : graph->commits) stored.push_back(id);
    return commitsServerLacks(graph->commits, stored, serverHeads);
}

QFuture<void> QueuedFileSyncService::pushCommits(Uuid songID, std::vector<std::string> hashes,
                                                 std::optional<std::string> ownerID, std::string token) {
    // Filled inside the try so that a storage failure turns into a failed future instead of an
    // exception that leaves this call.
    std::vector<CommitDTO> commits;
    try {
        const fs::path folder = folderFor(songID, ownerID);
        // A history that cannot be read now is not one with nothing to send: the branch push behind
        // this one needs its commits on the server.
        if (auto away = databaseAway(folder, songNameFor(songID, ownerID))) return chain::failed<void>(*away);
        // The song's commit sync sends its commits too, holding the song while it sends as this
        // does: those a server head stored since this entry was queued reaches are on the server.
        const std::vector<std::string> unsent = unsentCommits(folder);
        // Only the queued hashes still in the unsent list are kept. Ones the server now reaches,
        // and ones no longer stored, drop out.
        const std::unordered_set<std::string_view> lacking(unsent.begin(), unsent.end());
        std::erase_if(hashes, [&](const std::string& hash) { return !lacking.contains(hash); });
        // Within one request the server meets each parent before its child.
        commits = parentsFirst(storage_.commitDTOs(folder, hashes));
    } catch (const std::exception& e) {
        // Any failure from the folder lookup or from storage fails the future as a StorageError.
        return chain::failed<void>(StorageError(e.what()));
    }
    // When every queued commit is already on the server, no request is made.
    if (commits.empty()) return chain::done();
    json list = json::array();
    // Dates are written in ISO 8601.
    for (const auto& commit : commits) list.push_back(toJson(commit, DateForm::iso8601));
    const json body = {{"commits", list}};
    const auto count = commits.size();
    // Lets the answer's callback tell whether the service was destroyed while the request was out.
    QPointer<QueuedFileSyncService> self(this);
    return chain::andThen(send("POST", urlFor("api/songs/" + songID.toString() + "/commits"), token,
                               QByteArray::fromStdString(body.dump()), "application/json"),
                          [self, songID, count](const net::HttpResponse& response) {
                              // The server says how many it took: an answer without the count is
                              // not the server's.
                              net::requiredInt64(net::parseStrictJson(response.body), "insertedCount", 0,
                                                 std::int64_t(count));
                              // The count check above runs whether or not the service still
                              // exists; only the log needs it. The count logged is the number
                              // sent.
                              if (self)
                                  self->logger_.info([&] {
                                      return "Pushed " + std::to_string(count) + " commits for song " + songID.toString();
                                  });
                              return chain::done();
                          });
}

QFuture<void> QueuedFileSyncService::pullCommits(Uuid songID, std::optional<std::string> sinceHash,
                                                 std::optional<std::string> ownerID, std::string token) {
    // The hash is percent-encoded as a query value. With no hash, no query is added.
    std::optional<std::string> query;
    if (sinceHash)
        query = "since=" + QUrl::toPercentEncoding(QString::fromStdString(*sinceHash)).toStdString();
    fs::path folder;
    try {
        // folderFor can throw, which is turned into a failed future before any request goes out.
        folder = folderFor(songID, ownerID);
    } catch (const std::exception& e) {
        return chain::failed<void>(StorageError(e.what()));
    }
    QPointer<QueuedFileSyncService> self(this);
    return chain::andThen(
        send("GET", urlFor("api/songs/" + songID.toString() + "/commits", query), token),
        [self, songID, ownerID, folder](const net::HttpResponse& response) {
            const json root = net::parseStrictJson(response.body, 64);
            if (!root.is_object() || !root.contains("commits") || !root["commits"].is_array())
                throw net::JsonAnswerError("The commits answer has no \"commits\" list");
            // totalCount must be there and be an integer for the answer to be taken, though
            // nothing below uses it.
            net::requiredInt64(root, "totalCount");
            // The size is checked before any commit is decoded, so an oversized answer is turned
            // away without decoding its entries.
            if (root["commits"].size() > SyncLimits::pulledCommits)
                throw net::JsonAnswerError("The commits answer holds too many commits");
            std::vector<CommitDTO> commits;
            commits.reserve(root["commits"].size());
            // The hashes in this answer, so that a parent arriving in the same answer counts as
            // known.
            std::unordered_set<std::string> batch;
            for (const auto& c : root["commits"]) {
                // Dates with or without fractions, each on its own.
                CommitDTO dto = fromJson<CommitDTO>(c, DateForm::iso8601);
                if (!synccheck::isCommitHash(dto.hash)) throw net::JsonAnswerError("A pulled commit's hash is malformed");
                for (const auto& parent : dto.parentHashes)
                    if (!synccheck::isCommitHash(parent)) throw net::JsonAnswerError("A pulled commit's parent is malformed");
                batch.insert(dto.hash);
                commits.push_back(std::move(dto));
            }
            // Every check on the answer above has run already, so a malformed answer fails even
            // when the service is gone or the song has no folder; a well-formed one is then
            // dropped.
            if (!self || !hasFolder(folder)) return chain::done();
            // Imported while the database is away, the commits would start a new one without the song.
            if (auto away = self->databaseAway(folder, self->songNameIn(folder))) return chain::failed<void>(*away);
            // Read only after the database is known to be present.
            const auto stored = self->storage_.commitHashes(folder);
            // Every parent must be stored already or be in this answer. Pulled C with parent B
            // passes when B is stored or pulled too; otherwise the whole answer fails and nothing
            // is imported.
            for (const auto& dto : commits)
                for (const auto& parent : dto.parentHashes)
                    if (!batch.count(parent) && !stored.count(parent))
                        throw net::JsonAnswerError("A pulled commit's parent is neither stored nor pulled");
            self->storage_.importCommitDTOs(folder, commits);
            // Only a pull that brought commits marks the song as changed.
            if (!commits.empty()) self->changedOnDisk(songID);
            self->logger_.info([&] {
                return "Pulled " + std::to_string(commits.size()) + " commits for " +
                       (ownerID ? "shared song " + songID.toString() + " (owner: " + *ownerID + ")"
                                : "song " + songID.toString());
            });
            return chain::done();
        });
}

// ---- branches ----------------------------------------------------------------------------------

QFuture<void> QueuedFileSyncService::pushBranchHead(Uuid songID, std::string branch, std::string head,
                                                    std::int64_t expectedVersion, std::optional<std::string> ownerID,
                                                    std::string token) {
    // Checked before any storage work, so a name that cannot go in a path fails at once.
    if (auto refused = unsendableName(branch, "branch")) return chain::failed<void>(*refused);
    try {
        // Its version goes into the song's database, which would otherwise be made anew, empty; it
        // is looked at again when the answer comes (storeBranchVersion).
        if (auto away = databaseAway(folderFor(songID, ownerID), songNameFor(songID, ownerID)))
            return chain::failed<void>(*away);
        // The song's commit sync pushes its branches too, holding the song while it sends as this
        // does: what the server holds now, as that push stored it, counts, not what it held when
        // this entry was queued.
        const fs::path folder = folderFor(songID, ownerID);
        // Only a server version newer than the queued one is looked at. Say the queued version is
        // 3 and the stored server branch has version 5 at head H. If H descends from our head, the
        // server is at or past it; if our head descends from H, the push goes from version 5.
        // Otherwise the push goes with 3 as queued.
        if (const auto server = storage_.remoteBranch(folder, "origin", branch);
            server && server->version > expectedVersion) {
            const auto graph = storage_.loadCommitGraph(folder);
            // With no graph, the empty map makes descendsFrom true only when the two hashes are
            // the same.
            const CommitMap none;
            const CommitMap& commits = graph ? graph->commits : none;
            // The server holds this head or a later one of it: nothing is left to send.
            if (descendsFrom(commits, server->headCommitID.hash, head)) return chain::done();
            // A later head of what the server holds goes from the server's version.
            if (descendsFrom(commits, head, server->headCommitID.hash)) expectedVersion = server->version;
        }
    } catch (const std::exception& e) {
        return chain::failed<void>(StorageError(e.what()));
    }
    // The branch name goes into the request path as one segment.
    const std::string segment = syncwire::namePath(branch).toStdString();
    const json body = {{"head", head}, {"expectedVersion", expectedVersion}};
    QPointer<QueuedFileSyncService> self(this);
    return chain::andThen(
        send("PUT", urlFor("api/songs/" + songID.toString() + "/branches/" + segment), token,
             QByteArray::fromStdString(body.dump()), "application/json"),
        [self, songID, branch, head, ownerID](const net::HttpResponse& response) {
            const json answer = net::parseStrictJson(response.body);
            if (!answer.is_object()) throw net::JsonAnswerError("The branch answer is not an object");
            // success must be there; newVersion, conflictHead and conflictVersion are each
            // optional.
            const auto success = net::optionalBool(answer, "success");
            if (!success) throw net::JsonAnswerError("The branch answer has no \"success\"");
            const auto newVersion = net::optionalInt64(answer, "newVersion");
            const auto conflictHead = net::optionalString(answer, "conflictHead");
            const auto conflictVersion = net::optionalInt64(answer, "conflictVersion");
            // A service that is gone stores nothing, after the answer has been checked.
            if (!self) return chain::done();
            std::optional<std::int64_t> accepted;
            // Only a success that carries its new version counts as accepted.
            if (*success && newVersion) accepted = newVersion;
            // A push replayed after its success: the server's head is ours, so it is done.
            else if (!*success && conflictHead == head && conflictVersion) accepted = conflictVersion;
            if (accepted) {
                // The accepted head and version are stored, and later pushes of this branch
                // compare against them.
                self->storeBranchVersion(self->folderFor(songID, ownerID), branch, head, *accepted);
                self->logger_.info([&] {
                    return "Updated branch " + branch + " to head " + head + " with version " + std::to_string(*accepted);
                });
                return chain::done();
            }
            // The failure carries the server's head and version.
            if (conflictHead && conflictVersion) {
                self->logger_.warn([&] {
                    return "Branch conflict detected: server head=" + *conflictHead + ", version=" +
                           std::to_string(*conflictVersion);
                });
                return chain::failed<void>(SyncError::branchConflict(*conflictHead, *conflictVersion));
            }
            // Neither a new version nor a conflict: nothing says the head moved, so the push stays
            // queued; a replay after a success the server did make is taken above.
            return chain::failed<void>(SyncError::invalidResponse());
        });
}

QFuture<void> QueuedFileSyncService::pullBranches(Uuid songID, std::optional<std::string> ownerID, std::string token) {
    fs::path folder;
    try {
        folder = folderFor(songID, ownerID);
    } catch (const std::exception& e) {
        return chain::failed<void>(StorageError(e.what()));
    }
    QPointer<QueuedFileSyncService> self(this);
    return chain::andThen(send("GET", urlFor("api/songs/" + songID.toString() + "/branches"), token), [self, songID, ownerID,
                                                                                                    folder, token](
                                                                                                       const net::HttpResponse& response) {
        // With the service gone, the answer is not read at all.
        if (!self) return chain::done();
        // Throws on a list that is not well formed; single malformed branches are only skipped.
        const std::vector<BranchSyncInfo> branches = self->readBranches(response, songID);
        if (!hasFolder(folder)) return chain::done();
        const auto stored = self->storage_.commitHashes(folder);
        // Heads the song does not hold yet. Any one of them leads to one full pull of commits
        // before branches are applied.
        std::set<std::string> missing;
        for (const auto& b : branches)
            if (!stored.count(b.headCommitHash)) missing.insert(b.headCommitHash);
        QFuture<void> first = chain::done();
        if (!missing.empty()) {
            self->logger_.info([&] { return "Pulling " + std::to_string(missing.size()) + " missing commits for branches..."; });
            // No since hash is passed, so the commits request carries no query.
            first = self->pullCommits(songID, std::nullopt, ownerID, token);
        }
        return chain::andThen(first, [self, songID, ownerID, folder, branches] {
            if (!self) return chain::done();
            std::optional<StoredSong> song;
            try {
                // A project that cannot be loaded is handled like one that is not there: only
                // branch versions are stored.
                song = self->storage_.loadProject(folder, profileOf(self->userId));
            } catch (const std::exception&) {
            }
            if (!song) {
                // The server's heads and versions are kept even though no local branch can be
                // changed.
                for (const auto& b : branches) self->storeBranchVersion(folder, b.name, b.headCommitHash, b.version);
                self->logger_.info([&] { return "Updated branch versions for song " + songID.toString() + " (project not loaded)"; });
                return chain::done();
            }
            int created = 0;
            int updated = 0;
            auto& local = song->history.branches;
            const auto& commits = song->history.commits;
            for (const auto& b : branches) {
                // Whether the server's head is stored, after the commit pull above.
                const bool have = commits.count(CommitID{b.headCommitHash}) > 0;
                auto it = local.find(b.name);
                if (it != local.end()) {
                    // A local branch only moves forward. Local head B and server head C with
                    // parent B moves to C and counts as updated. A server head A behind B fails
                    // descendsFrom(A, B), so B stays.
                    if (it->second.headCommitID.hash != b.headCommitHash && have &&
                        descendsFrom(commits, b.headCommitHash, it->second.headCommitID.hash)) {
                        it->second.headCommitID = CommitID{b.headCommitHash};
                        ++updated;
                    }
                    // Otherwise the local head stays; the server's is kept as the remote branch below.
                } else if (have) {
                    // A branch the song lacks is created at the server's head, owned by the
                    // current user.
                    local[b.name] = Branch{b.name, CommitID{b.headCommitHash}, self->userId};
                    ++created;
                } else {
                    self->logger_.warn([&] {
                        return "Cannot create branch '" + b.name + "' - commit " + b.headCommitHash +
                               " still not found after pulling commits";
                    });
                }
                // Stored for every branch read, whether it was created, moved or left alone.
                self->storeBranchVersion(folder, b.name, b.headCommitHash, b.version);
            }
            const std::string owner = ownerID ? " (owner: " + *ownerID + ")" : "";
            // The song is saved and marked changed only when a branch was created or moved.
            if (created + updated > 0) {
                saveStored(self->storage_, *song, folder);
                self->changedOnDisk(songID);
                self->logger_.info([&] {
                    return "Pulled branches for song " + songID.toString() + owner + ": " + std::to_string(created) +
                           " created, " + std::to_string(updated) + " updated";
                });
            } else {
                self->logger_.info([&] {
                    return "Pulled " + std::to_string(branches.size()) + " branches for song " + songID.toString() +
                           " (no changes)";
                });
            }
            return chain::done();
        });
    });
}

std::vector<BranchSyncInfo> QueuedFileSyncService::readBranches(const net::HttpResponse& response,
                                                                const Uuid& songID) const {
    // Any answer that is not an object holding a "branches" array fails the whole read.
    const json root = net::parseStrictJson(response.body);
    if (!root.is_object() || !root.contains("branches") || !root["branches"].is_array())
        throw net::JsonAnswerError("The branches answer has no \"branches\" list");
    std::vector<BranchSyncInfo> branches;
    for (const auto& b : root["branches"]) {
        if (!b.is_object()) throw net::JsonAnswerError("A branch is not an object");
        // Each field is required; a missing or wrongly typed one fails the whole read instead of
        // skipping that branch.
        BranchSyncInfo info{net::requiredString(b, "name"), net::requiredString(b, "headCommitHash"),
                            net::requiredInt64(b, "version")};
        // Every name the program accepts ("feature/x" too) is only a key of the database; an empty
        // one, and a head that is not a commit id, are skipped.
        if (info.name.empty() || !synccheck::isCommitHash(info.headCommitHash)) {
            logger_.warn([&] { return "Skipping a malformed branch of song " + songID.toString(); });
            continue;
        }
        branches.push_back(std::move(info));
    }
    return branches;
}

QFuture<std::optional<std::vector<BranchSyncInfo>>> QueuedFileSyncService::songOnServer(Uuid songID) {
    using Answer = std::optional<std::vector<BranchSyncInfo>>;
    QPointer<QueuedFileSyncService> self(this);
    // The token is asked for first, so the request uses the current token instead of a queued one.
    return chain::andThen(authTokenProvider(), [self, songID](const std::optional<std::string>& token) {
        // Without a token the answer is a not-authenticated failure, not "absent".
        if (!token) return chain::failed<Answer>(SyncError::notAuthenticated());
        if (!self) return chain::failed<Answer>(std::runtime_error("The sync service was stopped"));
        // The song's branches, which only a song the server has can answer; a 404 says it is gone.
        const QUrl url = self->urlFor("api/songs/" + songID.toString() + "/branches");
        // Asked with the same arguments as a tag deletion, whose answer is read even when it is
        // not ok.
        return chain::andThen(self->send("GET", url, *token, {}, {}, SyncLimits::json, true),
                              [self, songID](const net::HttpResponse& response) {
                                  if (!self)
                                      return chain::failed<Answer>(std::runtime_error("The sync service was stopped"));
                                  // 404 gives none, meaning the server has no such song; any other
                                  // answer must be a well-formed branch list.
                                  if (response.status == 404) return chain::ready(Answer());
                                  return chain::ready(Answer(self->readBranches(response, songID)));
                              });
    });
}

// ---- tags --------------------------------------------------------------------------------------

QFuture<void> QueuedFileSyncService::pushTag(Uuid songID, std::string tagName, std::string commitHash, std::string token) {
    // The tag name goes in the body, not the path, so no path check is made here.
    const json body = {{"name", tagName}, {"commitHash", commitHash}};
    QPointer<QueuedFileSyncService> self(this);
    return chain::andThen(send("POST", urlFor("api/songs/" + songID.toString() + "/tags"), token,
                               QByteArray::fromStdString(body.dump()), "application/json"),
                          [self, songID, tagName](const net::HttpResponse& response) {
                              const json answer = net::parseStrictJson(response.body);
                              if (!answer.is_object()) throw net::JsonAnswerError("The tag answer is not an object");
                              const auto success = net::optionalBool(answer, "success");
                              // success must be there. False is logged as a tag the server already
                              // has, and the push still counts as done.
                              if (!success) throw net::JsonAnswerError("The tag answer has no \"success\"");
                              if (self) {
                                  if (*success)
                                      self->logger_.info([&] { return "Pushed tag '" + tagName + "' for song " + songID.toString(); });
                                  else
                                      self->logger_.info([&] { return "Tag '" + tagName + "' already exists on server"; });
                              }
                              return chain::done();
                          });
}

QFuture<void> QueuedFileSyncService::deleteTag(Uuid songID, std::string tagName, std::string token) {
    // Checked first, since the name becomes a path segment below.
    if (auto refused = unsendableName(tagName, "tag")) return chain::failed<void>(*refused);
    const std::string segment = syncwire::namePath(tagName).toStdString();
    QPointer<QueuedFileSyncService> self(this);
    // A tag the server no longer has is deleted.
    return chain::andThen(send("DELETE", urlFor("api/songs/" + songID.toString() + "/tags/" + segment), token, {}, {},
                               SyncLimits::json, true),
                          [self, songID, tagName](const net::HttpResponse& response) {
                              // Only an ok answer's body is checked, and it must be an
                              // acknowledgement. Any other answer that reaches here counts as
                              // done, which is how a tag already gone counts as deleted.
                              if (response.ok() && !synccheck::isAcknowledgement(response.body))
                                  return chain::failed<void>(SyncError::invalidResponse());
                              if (self) self->logger_.info([&] { return "Deleted tag '" + tagName + "' for song " + songID.toString(); });
                              return chain::done();
                          });
}

QFuture<void> QueuedFileSyncService::pullTags(Uuid songID, std::string token) {
    QPointer<QueuedFileSyncService> self(this);
    return chain::andThen(send("GET", urlFor("api/songs/" + songID.toString() + "/tags"), token), [self, songID](
                                                                                                      const net::HttpResponse& response) {
        // Each tag must carry name, commitHash, a createdAt that parses as RFC 3339, and
        // createdBy. One bad entry fails the whole pull, though only name and commit are kept.
        const json root = net::parseStrictJson(response.body);
        if (!root.is_object() || !root.contains("tags") || !root["tags"].is_array())
            throw net::JsonAnswerError("The tags answer has no \"tags\" list");
        std::vector<std::pair<std::string, std::string>> tags; // name, commit
        for (const auto& t : root["tags"]) {
            if (!t.is_object()) throw net::JsonAnswerError("A tag is not an object");
            std::pair<std::string, std::string> tag{net::requiredString(t, "name"), net::requiredString(t, "commitHash")};
            const std::string created = net::requiredString(t, "createdAt");
            if (!net::parseRfc3339(created)) throw net::JsonAnswerError("Cannot decode date: " + created);
            net::requiredString(t, "createdBy");
            tags.push_back(std::move(tag));
        }
        if (!self) return chain::done();
        // Tags are pulled only into the user's own folder for the song.
        const fs::path folder = self->ownFolder(songID);
        std::optional<StoredSong> song;
        try {
            song = self->storage_.loadProject(folder, profileOf(self->userId));
        } catch (const std::exception&) {
        }
        // With no loaded song, nothing changes and the remembered tags stay as the previous pull
        // left them.
        if (!song) return chain::done();
        std::set<std::string> serverNames;
        bool changed = false;
        auto& local = song->history.tags;
        for (const auto& [name, commit] : tags) {
            serverNames.insert(name);
            // A local tag of the same name is kept even when it points elsewhere. A server tag
            // whose commit is not stored is skipped here, yet its name still counts as listed.
            if (local.count(name) || !song->history.commits.count(CommitID{commit})) continue;
            // The creation time is the local clock's, not the server's createdAt.
            local[name] = VersionTag{name, CommitID{commit}, self->clock_.now()};
            changed = true;
        }
        // Only a tag the previous pull listed was deleted on the server; one it never listed is new here.
        const auto remembered = self->queue_->rememberedTags(songID);
        std::vector<std::pair<std::string, std::string>> toPush;
        // Say the server lists v1, the previous pull remembered v1 and v2, and the song holds v1,
        // v2 and v3. Then v1 stays, v2 is removed, and v3 is queued to be pushed. With no
        // remembered set, nothing is removed and every unlisted tag is pushed.
        for (auto it = local.begin(); it != local.end();) {
            if (serverNames.count(it->first)) {
                ++it;
            } else if (remembered && remembered->count(it->first)) {
                it = local.erase(it);
                changed = true;
            } else {
                toPush.emplace_back(it->first, it->second.commitID.hash);
                ++it;
            }
        }
        if (changed) {
            saveStored(self->storage_, *song, folder);
            self->changedOnDisk(songID);
        }
        // Remembered only after the removals above were decided from the previous pull's list.
        self->queue_->rememberTags(songID, serverNames);
        // Each queued push carries the tag's commit as it stands in the song now.
        for (const auto& [name, commit] : toPush) self->queue_->enqueue({SyncOperation::PushTag{songID, name, commit}});
        // The queue just gained entries, so the pending state is refreshed.
        self->refreshPending();
        self->logger_.info([&] { return "Pulled " + std::to_string(tags.size()) + " tags for song " + songID.toString(); });
        return chain::done();
    });
}

} // namespace qv
