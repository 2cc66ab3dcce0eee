/*
 * An in-memory song database, sync server and file-sync queue for commit sync tests. FakeDatabase
 * keeps one Song per folder path, holding commits, their insertion order, branches, remote
 * branches and branch versions. FakeServer keeps commit DTOs and, per branch, a head hash and
 * version, and moves a head only when the caller names the current version. Every server answer
 * goes through `answer`, which counts the request and can turn it into a server error. FakeQueue
 * only records what was asked and returns finished futures, except for downloads it is told to
 * hold.
 */
#pragma once

// A song database and a sync server in memory: the server keeps commits and versioned branch heads
// as the real one does.

#include <QPromise>

#include <functional>
#include <map>

#include "Fixtures.h"
#include "async/Async.h"
#include "storage/DatabaseManager.h"
#include "sync/project/CommitSyncService.h"

namespace qv::test {

struct FakeDatabase : CommitSyncDatabaseProtocol {
    struct Song {
        // Each commit's ID in the order it was first stored; later copies of a commit add nothing,
        // and commitDTOs returns commits in this order.
        std::vector<CommitID> rows;
        CommitMap commits;
        BranchMap branches;
        std::map<std::string, RemoteBranch> remotes;
        // Keyed by the bare branch name, while remote branches are keyed by "remote/branch".
        std::map<std::string, std::int64_t> versions; // by branch
    };
    std::map<std::filesystem::path, Song> songs;
    // Only loadVersionControlData and commitHashes throw when this is set; the other reads ignore
    // it.
    bool failReads = false;
    // Told of every write to a song's stored history, before it is made.
    std::function<void(const char* write)> onWrite;
    // The hook runs before the change is made, so a hook that throws leaves the song untouched.
    void writing(const char* write) const {
        if (onWrite) onWrite(write);
    }

    std::filesystem::path songFolder(std::string_view user, const Uuid& id) const override {
        // For example, user "me" gives /fake/me/songs/<id text>.
        return std::filesystem::path("/fake") / std::string(user) / "songs" / id.toString();
    }
    std::filesystem::path sharedSongFolder(std::string_view user, std::string_view owner, const Uuid& id) const override {
        return std::filesystem::path("/fake") / std::string(user) / "shared" / std::string(owner) / id.toString();
    }
    std::optional<VersionControlData> loadVersionControlData(const std::filesystem::path& folder) override {
        if (failReads) throw Error("disk I/O error");
        const auto it = songs.find(folder);
        if (it == songs.end()) return std::nullopt;
        // Only commits and branches are filled; the last two fields are left empty.
        return VersionControlData{it->second.commits, it->second.branches, {}, {}};
    }
    int saves = 0;
    bool failSaves = false;
    // Writes the history into the user's own folder of the song (the fakes keep no override).
    void saveProject(const SongSaveData& song) override {
        // This check comes before the write hook, so a failed save neither notifies onWrite nor
        // counts in `saves`.
        if (failSaves) throw Error("disk full");
        writing("saveProject");
        ++saves;
        // operator[] creates the song on its first save.
        Song& stored = songs[songFolder(song.userID, song.id)];
        for (const auto& [id, c] : song.history.commits)
            if (stored.commits.emplace(id, c).second) stored.rows.push_back(id);
        // Branches are replaced as a whole, unlike commits, which are only added.
        stored.branches = song.history.branches;
    }
    std::unordered_set<std::string> commitHashes(const std::filesystem::path& folder) override {
        if (failReads) throw Error("disk I/O error");
        std::unordered_set<std::string> out;
        // An unknown folder gives an empty set rather than an error.
        if (const auto it = songs.find(folder); it != songs.end())
            for (const auto& [id, c] : it->second.commits)
                out.insert(id.hash);
        return out;
    }
    std::vector<CommitDTO> commitDTOs(const std::filesystem::path& folder, const std::vector<std::string>& ids) override {
        const std::unordered_set<std::string> wanted(ids.begin(), ids.end());
        std::vector<CommitDTO> out;
        // at() throws std::out_of_range for an unknown folder; asked-for hashes that are not
        // stored are skipped without notice.
        for (const CommitID& id : songs.at(folder).rows)
            if (wanted.contains(id.hash)) out.push_back(CommitDTO::fromCommit(songs.at(folder).commits.at(id)));
        return out;
    }
    void importCommitDTOs(const std::filesystem::path& folder, const std::vector<CommitDTO>& commits) override {
        writing("importCommitDTOs");
        Song& song = songs[folder];
        for (const CommitDTO& dto : commits) {
            const Commit c = dto.toCommit();
            // The same duplicate rule as saveProject: existing commits are kept and rows only
            // grow.
            if (song.commits.emplace(c.id, c).second) song.rows.push_back(c.id);
        }
    }
    std::optional<RemoteBranch> remoteBranch(const std::filesystem::path& folder, std::string_view remote,
                                             std::string_view branch) override {
        const auto it = songs.find(folder);
        if (it == songs.end()) return std::nullopt;
        // The lookup key is remote and branch joined by a slash, e.g. "origin/main".
        const auto r = it->second.remotes.find(std::string(remote) + "/" + std::string(branch));
        return r == it->second.remotes.end() ? std::nullopt : std::optional(r->second);
    }
    void saveRemoteBranch(const std::filesystem::path& folder, const RemoteBranch& branch) override {
        writing("saveRemoteBranch");
        songs[folder].remotes[branch.remoteName + "/" + branch.name] = branch;
    }
    void saveServerBranch(const std::filesystem::path& folder, const RemoteBranch& branch) override {
        // The hook fires twice, first "saveRemoteBranch" and then "setBranchVersion", so a hook
        // that throws on the first write skips the version as well.
        saveRemoteBranch(folder, branch);
        setBranchVersion(folder, branch.name, branch.version);
    }
    std::optional<std::int64_t> branchVersion(const std::filesystem::path& folder, std::string_view branch) override {
        const auto it = songs.find(folder);
        if (it == songs.end()) return std::nullopt;
        const auto v = it->second.versions.find(std::string(branch));
        return v == it->second.versions.end() ? std::nullopt : std::optional(v->second);
    }
    void setBranchVersion(const std::filesystem::path& folder, std::string_view branch, std::int64_t version) override {
        writing("setBranchVersion");
        songs[folder].versions[std::string(branch)] = version;
    }

    // The device saved its open song: every commit and branch of the graph.
    void store(const std::filesystem::path& folder, const CommitDAG& dag) {
        Song& song = songs[folder];
        for (const Commit& c : dag.allCommits())
            if (song.commits.emplace(c.id, c).second) song.rows.push_back(c.id);
        song.branches = dag.branches();
    }
};

struct FakeServer : SyncNetworkClientProtocol {
    std::vector<CommitDTO> commits;
    // Branch name to head hash and version; a name never seen reads as an empty head at version 0.
    std::map<std::string, std::pair<std::string, std::int64_t>> branches;
    // Counts every call that reaches `answer`, failed ones included.
    int requests = 0;
    std::optional<int> failStatus;
    std::vector<CommitDTO> extraAnswer; // sent with every fetch, as a hostile server would

    // Each caller changes the server's state before calling this, so a request that fails with
    // `failStatus` has still stored commits or moved a head.
    template <class T> QFuture<T> answer(T value) {
        ++requests;
        if (failStatus)
            return net::failedFuture<T>(std::make_exception_ptr(SyncNetworkError(SyncNetworkError::Kind::serverError, *failStatus)));
        return QtFuture::makeReadyFuture(std::move(value));
    }
    bool has(const std::string& hash) const {
        for (const auto& c : commits)
            if (c.hash == hash) return true;
        return false;
    }
    QFuture<std::vector<RemoteBranchInfo>> fetchBranches(Uuid) override {
        std::vector<RemoteBranchInfo> out;
        for (const auto& [name, head] : branches)
            out.push_back({name, head.first, head.second});
        return answer(out);
    }
    QFuture<BranchUpdateResult> updateBranchHead(Uuid, std::string branch, std::string head, std::int64_t expected) override {
        // operator[] creates a missing branch at version 0, so an update naming version 0 creates
        // it.
        auto& current = branches[branch];
        // On a stale version the head stays put and the caller is told the current head and
        // version.
        if (current.second != expected) return answer(BranchUpdateResult{BranchUpdateResult::conflict{current.first, current.second}});
        // For example, with the expected version at 1 the head moves and the version becomes 2.
        current = {head, expected + 1};
        return answer(BranchUpdateResult{BranchUpdateResult::success{expected + 1}});
    }
    QFuture<std::vector<CommitDTO>> fetchCommits(Uuid, HashSet known) override {
        // `extraAnswer` is sent whether or not its hashes are known and is checked against
        // nothing.
        std::vector<CommitDTO> out = extraAnswer;
        for (const auto& c : commits)
            if (!known.contains(c.hash)) out.push_back(c);
        return answer(out);
    }
    QFuture<std::int64_t> pushCommits(Uuid, std::vector<CommitDTO> sent) override {
        // Counts only hashes that are new to the server; a hash sent twice in one push is stored
        // and counted once.
        std::int64_t inserted = 0;
        for (auto& c : sent)
            if (!has(c.hash)) {
                commits.push_back(c);
                ++inserted;
            }
        return answer(inserted);
    }
    // The known-hash set is ignored, so every commit is sent back.
    QFuture<std::vector<CommitDTO>> fetchAllCommits(Uuid, HashSet) override { return answer(commits); }
    QFuture<HashSet> getServerCommitHashes(Uuid) override { return answer(HashSet{}); }

    // Another device pushed this graph's branch.
    void publish(const CommitDAG& dag, const std::string& branch = "main") {
        for (const Commit& c : dag.allCommits())
            if (!has(c.id.hash)) commits.push_back(CommitDTO::fromCommit(c));
        auto& b = branches[branch];
        // The branch must exist in the graph, because getBranch's result is dereferenced. A branch
        // new to the server starts at version 1, so the first publish in SetUp matches the remote
        // branch stored at version 1.
        b = {dag.getBranch(branch)->headCommitID.hash, b.second + 1};
    }
};

// Records what a sync asked of the file-sync queue; everything is "done" at once, or, with
// `holdDownloads`, each download when the test finishes its promise.
struct FakeQueue : CommitSyncQueue {
    // One line per request, e.g. "createSong Song" or "wait 30".
    std::vector<std::string> calls;
    bool holdDownloads = false;
    // Each held download's future stays pending until the test calls finish() on its promise.
    std::vector<std::shared_ptr<QPromise<void>>> heldDownloads;
    QFuture<void> createRemoteSong(Uuid, std::string name) override {
        calls.push_back("createSong " + name);
        return QtFuture::makeReadyFuture();
    }
    QFuture<void> pushDatabase(Uuid, std::string name) override {
        calls.push_back("uploadDatabase " + name);
        return QtFuture::makeReadyFuture();
    }
    QFuture<void> pullFragment(Uuid, std::string, Uuid, std::optional<std::string> file,
                               std::optional<std::string> owner) override {
        // A missing file shows as "-", and an owner adds " of " and the owner.
        calls.push_back("downloadFragment " + file.value_or("-") + (owner ? " of " + *owner : ""));
        if (!holdDownloads) return QtFuture::makeReadyFuture();
        heldDownloads.push_back(std::make_shared<QPromise<void>>());
        // start() puts the future in its running state, so a waiting sync stays blocked until
        // finish().
        heldDownloads.back()->start();
        return heldDownloads.back()->future();
    }
    QFuture<void> waitForSync(double timeout) override {
        // The timeout is cut to a whole number, so 2.9 is recorded as "wait 2".
        calls.push_back("wait " + std::to_string(static_cast<int>(timeout)));
        return QtFuture::makeReadyFuture();
    }
};

} // namespace qv::test
