/*
 * Reads and writes the sync bookkeeping in a song's database: a version number per branch, the
 * remembered state of remote branches, and the commits exchanged with another copy of the song.
 * Each BranchService and CommitService method opens its own connection to the song folder's
 * database, runs its statements inside translatingDatabaseErrors, and releases the connection when
 * it returns. Reading methods open with openForReading, which gives no connection when the
 * database file is absent, so a song never synced answers nothing or an empty set without any file
 * being created. Writing methods open with openForWriting, which creates the folder and database
 * first. The Protocol overloads that take a user and song id only resolve the song folder and
 * forward to the path-based methods.
 */
#include <unordered_set>

#include "BranchService.h"
#include "CommitService.h"
#include "DatabaseSupport.h"
#include "ProjectService.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Reading open: no database, no result, and nothing is created.
std::unique_ptr<SQLite::Database> openForReading(const SongFolderProviding& folders,
                                                 const fs::path& songFolder) {
    // The error_code overload of exists returns false when the check itself fails, so an
    // unreadable path is treated like a missing database and gives nullptr instead of throwing.
    // Because the file is known to exist, the open needs no create flag.
    const std::string path = folders.databasePath(songFolder);
    std::error_code ec;
    if (!fs::exists(path, ec)) return nullptr;
    return openSongDatabase(path, OpenMode::readWrite);
}

// Writing open: the song folder and the database are created when missing.
std::unique_ptr<SQLite::Database> openForWriting(const SongFolderProviding& folders,
                                                 const fs::path& songFolder) {
    // An existing folder is not an error for create_directories; only a real failure sets ec and
    // reaches throwFileError.
    std::error_code ec;
    fs::create_directories(songFolder, ec);
    if (ec) throwFileError("create the song folder", songFolder, ec);
    return openSongDatabase(folders.databasePath(songFolder), OpenMode::readWriteCreate);
}

// Scans the whole commits table and collects every commit id. The statement needs the commits
// table to exist, so callers that write create the tables first.
std::unordered_set<std::string> readCommitHashes(SQLite::Database& conn,
                                                 const DatabaseConnectionProvider& db) {
    std::unordered_set<std::string> hashes;
    SQLite::Statement query(conn, "SELECT " + quoted(db.commitId.name) + " FROM " + quoted(db.commits.name));
    while (query.executeStep())
        hashes.insert(textColumn(query, 0));
    return hashes;
}

} // namespace

void BranchServiceProtocol::setBranchVersion(std::string_view userID, const Uuid& songID,
                                             std::string_view branchName, std::int64_t version) {
    setBranchVersion(folderProvider().songFolder(userID, songID), branchName, version);
}

BranchService::BranchService(const DatabaseConnectionProvider& db, const SongFolderProviding& folders)
    : db(db)
    , folders(folders) {}

// A function-local static, built on the first call with the shared providers; C++ makes that first
// construction happen once even if several threads call at the same time.
BranchService& BranchService::shared() {
    static BranchService instance(DatabaseConnectionProvider::shared(), SongFolderProvider::shared());
    return instance;
}

// Gives nullopt in two cases: the song has no database, or no row names this branch. On an
// existing database the tables are created first, so a reader can add empty tables but never a
// database file.
std::optional<std::int64_t> BranchService::branchVersion(const fs::path& songFolder,
                                                         std::string_view branchName) {
    return translatingDatabaseErrors([&]() -> std::optional<std::int64_t> {
        const auto conn = openForReading(folders, songFolder);
        if (!conn) return std::nullopt;
        db.createTablesIfNeeded(*conn);
        SQLite::Statement query(*conn, "SELECT " + quoted(db.bvVersion.name) + " FROM " +
                                           quoted(db.branchVersions.name) + " WHERE " +
                                           quoted(db.bvBranchName.name) + " = ? LIMIT 1");
        query.bind(1, std::string(branchName));
        if (!query.executeStep()) return std::nullopt;
        return integerColumn(query, 0);
    });
}

// INSERT OR REPLACE overwrites a row that conflicts on a unique or primary key instead of failing,
// so setting a version again replaces the earlier value when the branch name is that key.
void BranchService::setBranchVersion(const fs::path& songFolder, std::string_view branchName,
                                     std::int64_t version) {
    translatingDatabaseErrors([&] {
        const auto conn = openForWriting(folders, songFolder);
        db.createTablesIfNeeded(*conn);
        SQLite::Statement insert(*conn, "INSERT OR REPLACE INTO " + quoted(db.branchVersions.name) + " (" +
                                            quoted(db.bvBranchName.name) + ", " + quoted(db.bvVersion.name) +
                                            ") VALUES (?, ?)");
        insert.bind(1, std::string(branchName));
        insert.bind(2, static_cast<int64_t>(version));
        insert.exec();
    });
}

// Gives nullopt when there is no database; otherwise the lookup is done by readRemoteBranch on
// this connection.
std::optional<RemoteBranch> BranchService::remoteBranch(const fs::path& songFolder,
                                                        std::string_view remoteName,
                                                        std::string_view branchName) {
    return translatingDatabaseErrors([&]() -> std::optional<RemoteBranch> {
        const auto conn = openForReading(folders, songFolder);
        if (!conn) return std::nullopt;
        db.createTablesIfNeeded(*conn);
        return readRemoteBranch(*conn, db, remoteName, branchName);
    });
}

// Reads one remote branch by remote name and branch name on a connection the caller already holds.
// The selected columns are ordered to match the RemoteBranch initializer: branch name, remote
// name, head commit, version, last fetched. The last-fetched date is stored as text and parsed
// back with dateFromText, the reverse of the dateText used when inserting.
std::optional<RemoteBranch> readRemoteBranch(SQLite::Database& conn, const DatabaseConnectionProvider& db,
                                             std::string_view remoteName, std::string_view branchName) {
    return translatingDatabaseErrors([&]() -> std::optional<RemoteBranch> {
        SQLite::Statement query(
            conn, "SELECT " + quoted(db.rbBranchName.name) + ", " + quoted(db.rbRemoteName.name) + ", " +
                      quoted(db.rbHeadCommitId.name) + ", " + quoted(db.rbVersion.name) + ", " +
                      quoted(db.rbLastFetched.name) + " FROM " + quoted(db.remoteBranches.name) + " WHERE " +
                      quoted(db.rbRemoteName.name) + " = ? AND " + quoted(db.rbBranchName.name) +
                      " = ? LIMIT 1");
        query.bind(1, std::string(remoteName));
        query.bind(2, std::string(branchName));
        if (!query.executeStep()) return std::nullopt;
        return RemoteBranch{textColumn(query, 0), textColumn(query, 1), CommitID{textColumn(query, 2)},
                            integerColumn(query, 3), dateFromText(textColumn(query, 4))};
    });
}

namespace {

// Opens no transaction of its own, so the caller decides whether this row is written alone or
// together with other rows.
void insertRemoteBranch(SQLite::Database& conn, const DatabaseConnectionProvider& db, const RemoteBranch& branch) {
    SQLite::Statement insert(
        conn, "INSERT OR REPLACE INTO " + quoted(db.remoteBranches.name) + " (" + quoted(db.rbRemoteName.name) +
                  ", " + quoted(db.rbBranchName.name) + ", " + quoted(db.rbHeadCommitId.name) + ", " +
                  quoted(db.rbVersion.name) + ", " + quoted(db.rbLastFetched.name) + ") VALUES (?, ?, ?, ?, ?)");
    insert.bind(1, branch.remoteName);
    insert.bind(2, branch.name);
    insert.bind(3, branch.headCommitID.hash);
    insert.bind(4, static_cast<int64_t>(branch.version));
    insert.bind(5, dateText(branch.lastFetched));
    insert.exec();
}

} // namespace

// Stores only the remote branch's row; the local branch versions are left as they are.
void BranchService::saveRemoteBranch(const fs::path& songFolder, const RemoteBranch& branch) {
    translatingDatabaseErrors([&] {
        const auto conn = openForWriting(folders, songFolder);
        db.createTablesIfNeeded(*conn);
        insertRemoteBranch(*conn, db, branch);
    });
}

// Writes the remote branch row and sets the local branch's version to the remote version inside
// one transaction. If either insert throws, the Transaction is destroyed without commit and rolls
// back, so the two rows are stored together or not at all.
void BranchService::saveServerBranch(const fs::path& songFolder, const RemoteBranch& branch) {
    translatingDatabaseErrors([&] {
        const auto conn = openForWriting(folders, songFolder);
        db.createTablesIfNeeded(*conn);
        SQLite::Transaction transaction(*conn);
        insertRemoteBranch(*conn, db, branch);
        SQLite::Statement version(*conn, "INSERT OR REPLACE INTO " + quoted(db.branchVersions.name) + " (" +
                                             quoted(db.bvBranchName.name) + ", " + quoted(db.bvVersion.name) +
                                             ") VALUES (?, ?)");
        version.bind(1, branch.name);
        version.bind(2, static_cast<int64_t>(branch.version));
        version.exec();
        transaction.commit();
    });
}

std::unordered_set<std::string> CommitServiceProtocol::commitHashes(std::string_view userID,
                                                                    const Uuid& songID) {
    return commitHashes(folderProvider().songFolder(userID, songID));
}

std::vector<CommitDTO> CommitServiceProtocol::commitDTOs(std::string_view userID, const Uuid& songID,
                                                         const std::vector<std::string>& ids) {
    return commitDTOs(folderProvider().songFolder(userID, songID), ids);
}

void CommitServiceProtocol::importCommitDTOs(std::string_view userID, const Uuid& songID,
                                             const std::vector<CommitDTO>& commits) {
    importCommitDTOs(folderProvider().songFolder(userID, songID), commits);
}

CommitService::CommitService(const DatabaseConnectionProvider& db, const SongFolderProviding& folders)
    : db(db)
    , folders(folders) {}

CommitService& CommitService::shared() {
    static CommitService instance(DatabaseConnectionProvider::shared(), SongFolderProvider::shared());
    return instance;
}

// Gives an empty set when the song has no database.
std::unordered_set<std::string> CommitService::commitHashes(const fs::path& songFolder) {
    return translatingDatabaseErrors([&]() -> std::unordered_set<std::string> {
        const auto conn = openForReading(folders, songFolder);
        if (!conn) return {};
        return readCommitHashes(*conn, db);
    });
}

// Returns the stored commits whose hashes appear in ids. Ids missing from the database are left
// out without error, and an id given twice yields one commit. The rows come back in the table's
// scan order, not in the order of ids.
std::vector<CommitDTO> CommitService::commitDTOs(const fs::path& songFolder,
                                                 const std::vector<std::string>& ids) {
    return translatingDatabaseErrors([&]() -> std::vector<CommitDTO> {
        const auto conn = openForReading(folders, songFolder);
        if (!conn) return {};
        const std::unordered_set<std::string> wanted(ids.begin(), ids.end());
        // Older databases have no created-at column, and selecting it would fail, so the column is
        // added to the query only when it exists; without it every date falls back to now.
        const bool hasDates = columnExists(*conn, db.commits.name, db.commitCreatedAt.name);
        SQLite::Statement query(
            *conn, "SELECT " + quoted(db.commitId.name) + ", " + quoted(db.commitParentIds.name) + ", " +
                       quoted(db.commitAuthorId.name) + ", " + quoted(db.commitEvents.name) + ", " +
                       quoted(db.commitMessage.name) +
                       (hasDates ? ", " + quoted(db.commitCreatedAt.name) : std::string()) + " FROM " +
                       quoted(db.commits.name));
        // Taken once, so all undated commits in one reply carry the same timestamp.
        const Date now = Date::now();
        std::vector<CommitDTO> result;
        while (query.executeStep()) {
            std::string hash = textColumn(query, 0);
            if (!wanted.contains(hash)) continue;
            CommitDTO dto;
            dto.hash = std::move(hash);
            dto.parentHashes = decodeParentHashes(textColumn(query, 1));
            dto.authorID = textColumn(query, 2);
            dto.events = decodeEvents(textColumn(query, 3));
            dto.message = textColumn(query, 4);
            // The commit's own date travels with it; commits stored before dates were kept carry now.
            const std::string date = hasDates ? textColumn(query, 5) : std::string();
            dto.createdAt = date.empty() ? now : dateFromText(date);
            result.push_back(std::move(dto));
        }
        return result;
    });
}

// Stores the given commits whose hashes the database does not hold yet, and skips the rest.
void CommitService::importCommitDTOs(const fs::path& songFolder, const std::vector<CommitDTO>& commits) {
    translatingDatabaseErrors([&] {
        const auto conn = openForWriting(folders, songFolder);
        db.createTablesIfNeeded(*conn);
        // One transaction: a large import costs one flush to disk, and a failed one stores nothing, so
        // repeating it is always safe.
        SQLite::Transaction transaction(*conn, SQLite::TransactionBehavior::IMMEDIATE);
        // Read inside the transaction, so this snapshot is still correct when the inserts run.
        const auto stored = readCommitHashes(*conn, db);
        std::unordered_set<std::string_view> inBatch; // a batch naming a commit twice stores it once
        // The set holds views into the hashes of commits, which stay valid for the whole call.
        inBatch.reserve(commits.size());
        SQLite::Statement insert(*conn, commitInsertSql(db, "INSERT"));
        // Example: with "a" already stored and the batch ["a", "b", "a"], both copies of "a" are
        // skipped and only "b" is inserted. Filtering first means the plain INSERT never meets a
        // hash that is already stored.
        for (const auto& dto : commits) {
            // Commits with events of kinds this version does not know are kept with their JSON: the
            // history stays whole and the song turns read-only instead.
            if (stored.contains(dto.hash) || !inBatch.insert(dto.hash).second) continue;
            insertCommitRow(insert, dto.hash, dto.parentHashes, dto.authorID, dto.events, dto.message,
                            dto.createdAt);
        }
        // Without this commit the Transaction's destructor rolls back, and every insert of the
        // batch is dropped.
        transaction.commit();
    });
}

} // namespace qv
