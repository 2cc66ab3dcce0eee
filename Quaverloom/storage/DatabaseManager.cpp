/*
 * Reads a song database for the version-control layer: the full commit graph, or only the few
 * facts a sync needs, kept per database path while the file is unchanged. Each read is one
 * connection inside one transaction, and a missing database file gives nothing. The sync answer is
 * stored with the file's stat state and the exact question, and is reused only when both match and
 * the file has not been written within the last few seconds. The file also finds the bundled
 * default song and copies it into a user's songs folder under a hidden name, then moves it into
 * place.
 */
#include "DatabaseManager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unordered_map>

#include "DatabaseSupport.h"
#include "ProjectService.h"
#include <SQLiteCpp/Transaction.h>
#include "SongMetadataFile.h"
#include "UserDefaults.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Guards `resourceOverride`, which is read by `defaultSongResource` and written by
// `setDefaultSongResourceOverride`.
std::mutex overrideMutex;
std::optional<fs::path> resourceOverride;

// One state of a database file as the file system tells it, without opening the file (closing a
// descriptor would drop this process's SQLite locks on it). A write changes the modification time;
// a file put in its place is another inode.
struct FileState {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{}, changed{};
    // Two states match only when every field matches, so a rewrite, a resize or a replaced file
    // all count as different.
    bool operator==(const FileState& o) const {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

// A file written less than this before a read may be written again within the same tick of the file
// system's clock, unseen by its modification time: its answer is not kept (the coarsest common tick
// is 2 s). A later write gives a newer time than a settled one.
constexpr double settledSeconds = 3.0;

// Returns nothing when the file cannot be stat'ed or was modified too recently to be trusted. With
// now = 100.0 s, a modification time of 98.5 s is not before 97.0 s, so nothing is returned; one
// of 96.0 s gives a state.
std::optional<FileState> settledFileState(const std::string& path) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    const auto seconds = [](const timespec& t) { return double(t.tv_sec) + double(t.tv_nsec) / 1e9; };
    const double settledBefore = seconds(now) - settledSeconds;
    if (seconds(info.st_mtim) >= settledBefore) return std::nullopt;
    return FileState{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

// The question asked (remote, branch names, hashes) is stored with its answer, so a different
// question on the same file does not reuse it.
struct KeptSyncHeads {
    FileState state;
    std::string remoteName;
    std::vector<std::string> branchNames, hashes;
    CommitSyncDatabaseProtocol::SyncHeads heads;
};

std::mutex syncHeadsMutex;
// Shared across threads; every access to it is under `syncHeadsMutex`.
std::unordered_map<std::string, KeptSyncHeads> keptSyncHeads; // by database path

} // namespace

// Wires the manager to the process-wide shared services; the other constructor accepts
// substitutes.
DatabaseManager::DatabaseManager()
    : DatabaseManager(SongFolderProvider::shared(), ProjectService::shared(), CommitService::shared(),
                      BranchService::shared(), FragmentService::shared()) {}

DatabaseManager::DatabaseManager(const SongFolderProviding& folders, ProjectServiceProtocol& projects,
                                 CommitServiceProtocol& commitSvc, BranchServiceProtocol& branchSvc,
                                 FragmentServiceProtocol& fragmentSvc)
    : folders(folders)
    , projects(projects)
    , commitSvc(commitSvc)
    , branchSvc(branchSvc)
    , fragmentSvc(fragmentSvc) {}

// When the database file is absent, or when `fs::exists` reports an error, the result is nothing
// and no file is created. Otherwise the count, the commit rows and the branches are all read
// inside one transaction on the same connection.
std::optional<VersionControlData> DatabaseManager::loadCommitGraph(const fs::path& folder) {
    return translatingDatabaseErrors([&]() -> std::optional<VersionControlData> {
        const std::string path = folders.databasePath(folder);
        std::error_code ec;
        if (!fs::exists(path, ec)) return std::nullopt;
        const auto conn = openSongDatabase(path, OpenMode::readWrite);
        SQLite::Transaction transaction(*conn);
        VersionControlData data;
        {
            SQLite::Statement count(*conn, "SELECT COUNT(*) FROM commits");
            // The count only sizes the map in advance; the rows are what fill it.
            if (count.executeStep())
                data.commits.reserve(static_cast<std::size_t>(count.getColumn(0).getInt64()));
        }
        SQLite::Statement query(*conn, "SELECT id, parent_ids FROM commits");
        while (query.executeStep()) {
            Commit commit;
            commit.id = CommitID{query.getColumn(0).getString()};
            const SQLite::Column parents = query.getColumn(1);
            std::vector<std::string> hashes = decodeParentHashes(
                std::string_view(parents.getText(), static_cast<std::size_t>(parents.getBytes())));
            commit.parentIDs.reserve(hashes.size());
            for (std::string& parent : hashes)
                commit.parentIDs.push_back(CommitID{std::move(parent)});
            // The key is copied out before `commit` is moved, so the key and the value never
            // depend on the order in which emplace's arguments are evaluated.
            CommitID id = commit.id;
            data.commits.emplace(std::move(id), std::move(commit));
        }
        data.branches = projects.loadBranches(*conn);
        transaction.commit();
        return data;
    });
}

// The protocol's general form loads the whole graph, so its cost grows with the history. Only
// requested hashes that are present in the graph are kept, and branch names without a stored
// remote head are left out.
std::optional<CommitSyncDatabaseProtocol::SyncHeads> CommitSyncDatabaseProtocol::loadSyncHeads(
    const fs::path& folder, std::string_view remoteName, const std::vector<std::string>& branchNames,
    const std::vector<std::string>& hashes) {
    auto graph = loadCommitGraph(folder);
    if (!graph) return std::nullopt;
    SyncHeads heads{std::move(graph->branches), graph->commits.size(), {}, {}};
    for (const std::string& hash : hashes)
        if (graph->commits.contains(CommitID{hash})) heads.storedHashes.insert(hash);
    for (const std::string& name : branchNames)
        if (auto remote = remoteBranch(folder, remoteName, name)) heads.remoteBranches.push_back(std::move(*remote));
    return heads;
}

// One connection and a few keyed reads: the sync of an unchanged song costs the same whatever the
// length of its history, and a read creates no tables. The answer for a file that has not changed
// since the same question is taken again without opening it: a sync of all songs asks every song
// each time.
std::optional<CommitSyncDatabaseProtocol::SyncHeads> DatabaseManager::loadSyncHeads(
    const fs::path& folder, std::string_view remoteName, const std::vector<std::string>& branchNames,
    const std::vector<std::string>& hashes) {
    const std::string path = folders.databasePath(folder);
    // The state is taken before the read. If the file is written during the read, the next call
    // sees a different state and misses the stored answer.
    const std::optional<FileState> state = settledFileState(path);
    if (state) {
        std::lock_guard lock(syncHeadsMutex);
        const auto it = keptSyncHeads.find(path);
        // The vectors must be equal element by element, so the same names in another order do not
        // match.
        if (it != keptSyncHeads.end() && it->second.state == *state && it->second.remoteName == remoteName &&
            it->second.branchNames == branchNames && it->second.hashes == hashes)
            return it->second.heads;
    }
    // The lock is not held during the read, so two threads may read the same file at the same
    // time; the later one to finish replaces the stored entry.
    auto heads = readSyncHeads(path, remoteName, branchNames, hashes);
    std::lock_guard lock(syncHeadsMutex);
    if (heads && state)
        keptSyncHeads.insert_or_assign(path, KeptSyncHeads{*state, std::string(remoteName), branchNames, hashes, *heads});
    else
        keptSyncHeads.erase(path);
    return heads;
}

// Each table is checked before it is read, so a file with an old or partial layout gives empty
// parts instead of failing. All the reads see one consistent view of the file under the single
// transaction.
std::optional<CommitSyncDatabaseProtocol::SyncHeads> DatabaseManager::readSyncHeads(
    const std::string& path, std::string_view remoteName, const std::vector<std::string>& branchNames,
    const std::vector<std::string>& hashes) {
    return translatingDatabaseErrors([&]() -> std::optional<SyncHeads> {
        std::error_code ec;
        if (!fs::exists(path, ec)) return std::nullopt;
        const auto conn = openSongDatabase(path, OpenMode::readWrite);
        const auto& db = DatabaseConnectionProvider::shared();
        SQLite::Transaction transaction(*conn);
        SyncHeads heads;
        if (tableExists(*conn, db.branches.name)) heads.branches = projects.loadBranches(*conn);
        if (tableExists(*conn, db.commits.name)) {
            SQLite::Statement count(*conn, "SELECT COUNT(*) FROM " + quoted(db.commits.name));
            if (count.executeStep()) heads.commitCount = static_cast<std::size_t>(integerColumn(count, 0));
            // Prepared once and reused for every hash: it is bound, stepped and reset, so the
            // number of prepares does not grow with the number of hashes.
            SQLite::Statement stored(*conn, "SELECT 1 FROM " + quoted(db.commits.name) + " WHERE " +
                                                quoted(db.commitId.name) + " = ?");
            for (const std::string& hash : hashes) {
                stored.bind(1, hash);
                if (stored.executeStep()) heads.storedHashes.insert(hash);
                stored.reset();
            }
        }
        // A table of an earlier layout (no remote name) holds nothing the sync reads.
        if (columnExists(*conn, db.remoteBranches.name, db.rbRemoteName.name))
            for (const std::string& name : branchNames)
                if (auto remote = readRemoteBranch(*conn, db, remoteName, name))
                    heads.remoteBranches.push_back(std::move(*remote));
        transaction.commit();
        return heads;
    });
}

DatabaseManager& DatabaseManager::shared() {
    static DatabaseManager instance;
    return instance;
}

// The override is copied under the lock and checked outside it. Without an override, the
// "DefaultSong" folder beside the running executable is used, located through /proc/self/exe. A
// path that is not a directory gives nothing.
std::optional<fs::path> defaultSongResource() {
    std::optional<fs::path> folder;
    {
        std::lock_guard lock(overrideMutex);
        folder = resourceOverride;
    }
    std::error_code ec;
    if (!folder) {
        const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return std::nullopt;
        folder = executable.parent_path() / "DefaultSong";
    }
    if (!fs::is_directory(*folder, ec)) return std::nullopt;
    return folder;
}

// Passing nothing restores the lookup beside the executable.
void setDefaultSongResourceOverride(std::optional<fs::path> folder) {
    std::lock_guard lock(overrideMutex);
    resourceOverride = std::move(folder);
}

void DatabaseManager::seedDefaultSongIfNeeded(const UserProfile& user, const SongFolderProviding& folders,
                                              const DatabaseConnectionProvider& db) {
    UserDefaults& defaults = userDefaults();
    // The flag is set only after a successful move into place. A missing resource returns without
    // setting it, so a later call tries again.
    if (defaults.boolValue(defaultSongSeededKey)) return;
    const auto resource = defaultSongResource();
    if (!resource) return;

    const Uuid songID = Uuid::random();
    const fs::path songs = folders.songsFolder(user.id);
    const fs::path destination = folders.songFolder(user.id, songID);
    std::error_code ec;
    fs::create_directories(songs, ec);
    if (ec) throwFileError("create the songs folder", songs, ec);

    // Copies left by a seeding that was killed are removed first.
    for (const auto& entry : fs::directory_iterator(songs, ec))
        if (entry.path().filename().string().starts_with(".seeding-")) fs::remove_all(entry.path(), ec);

    // Hidden, so a listing never sees the half-made copy; removed whatever goes wrong.
    const fs::path staging = songs / (".seeding-" + songID.toString());
    // Removes the staging copy on every exit, including exceptions, until it is disarmed after the
    // rename.
    struct Cleanup {
        fs::path path;
        bool armed = true;
        ~Cleanup() {
            std::error_code ignored;
            if (armed) fs::remove_all(path, ignored);
        }
    } cleanup{staging};

    translatingDatabaseErrors([&] {
        // The overload without an error code throws on failure. It also creates `staging`, which
        // must not exist yet.
        fs::copy(*resource, staging, fs::copy_options::recursive);

        const fs::path recordFile = folders.metadataURL(staging);
        const SongMetadata resourceRecord = readSongMetadata(recordFile);
        // The copied metadata receives the new song ID and the current time as its fourth value;
        // the name, creation date and fragment file names are kept from the resource.
        writeSongMetadata(recordFile,
                          SongMetadata::make(songID, resourceRecord.name, resourceRecord.createdAt,
                                             Date::now(), resourceRecord.fragmentFileNames));

        const auto conn = openSongDatabase(folders.databasePath(staging), OpenMode::readWrite);
        // IMMEDIATE takes the write lock at the start, so all three updates either apply together
        // or not at all.
        SQLite::Transaction transaction(*conn, SQLite::TransactionBehavior::IMMEDIATE);
        // No WHERE clause: every row is rewritten, since the bundled song carries IDs that are not
        // this user's.
        SQLite::Statement project(*conn, "UPDATE " + quoted(db.projectTable.name) + " SET " +
                                             quoted(db.projectId.name) + " = ?");
        project.bind(1, songID.toString());
        project.exec();
        SQLite::Statement authors(*conn, "UPDATE " + quoted(db.commits.name) + " SET " +
                                             quoted(db.commitAuthorId.name) + " = ?");
        authors.bind(1, user.id);
        authors.exec();
        SQLite::Statement creators(*conn, "UPDATE " + quoted(db.branches.name) + " SET " +
                                              quoted(db.branchCreatorId.name) + " = ?");
        creators.bind(1, user.id);
        creators.exec();
        transaction.commit();
    });

    // RENAME_NOREPLACE fails when the destination already exists, so an existing song folder is
    // never overwritten. The move either happens whole or not at all.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0)
        throw StorageError("Could not put the default song in place at " + destination.string() + ": " +
                           std::strerror(errno));
    // Disarmed only after the rename, since the staging path no longer exists once it has been
    // moved.
    cleanup.armed = false;
    defaults.setBool(defaultSongSeededKey, true);
}

} // namespace qv
