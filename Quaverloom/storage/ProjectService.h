#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "DatabaseConnectionProvider.h"
#include "SongFolderProvider.h"
#include "SongRecords.h"
#include "log/Logger.h"

struct sqlite3;

namespace qv {

// Why the song database open on `db` is not the song `songID`, or none when it is: it holds exactly
// one project row, whose id is `songID`. Every download and every load of a song database asks it, so
// that a database can never bring another song into a song's folder. Throws nothing.
std::optional<std::string> songRowsProblem(sqlite3* db, const Uuid& songID);

class ProjectServiceProtocol {
public:
    virtual ~ProjectServiceProtocol() = default;

    virtual void saveProject(const SongSaveData& song) = 0;
    virtual void saveProjectToFolder(const SongSaveData& song, const std::filesystem::path& folder) = 0;
    virtual void writeProjectDatabase(const SongSaveData& song, SQLite::Database& db) = 0;
    virtual std::vector<StoredSong> loadProjects(const UserProfile& user) = 0;
    virtual std::optional<StoredSong> loadProject(const std::filesystem::path& folder,
                                                  const UserProfile& user) = 0;
    virtual void deleteProject(std::string_view userID, const Uuid& songID) = 0;
    virtual std::optional<Date> databaseModificationDate(std::string_view userID, const Uuid& songID) = 0;
    virtual std::optional<VersionControlData> loadVersionControlData(const std::filesystem::path& folder) = 0;
    virtual void moveSong(const Uuid& songID, std::string_view fromUserID, std::string_view toUserID) = 0;
    virtual void saveCommits(const SongSaveData& song, SQLite::Database& db) = 0;
    virtual CommitMap loadCommits(SQLite::Database& db) = 0;
    virtual void saveBranches(const SongSaveData& song, SQLite::Database& db) = 0;
    virtual BranchMap loadBranches(SQLite::Database& db) = 0;
    virtual void saveSnapshots(const SongSaveData& song, SQLite::Database& db) = 0;
    virtual SnapshotMap loadSnapshots(SQLite::Database& db) = 0;
    virtual void saveTags(const SongSaveData& song, SQLite::Database& db) = 0;
    virtual TagMap loadTags(SQLite::Database& db) = 0;
};

// Saves and loads whole songs: "metadata.json" and "song.sqlite" of a song folder.
//
// A save is atomic: the database is written in one transaction, and the record is replaced by renaming
// a flushed temporary file once that transaction has committed. Commits and snapshots only accumulate
// (rows that the sync imported between two saves survive); the project row, branches and tags are
// brought to the saved values. A stored branch row is changed (or deleted, or written again after
// another writer deleted it) only while it holds the head this process last loaded or saved there, or
// one the saved head descends from: otherwise the save fails with BranchChangedError without writing
// anything. Tags are merged: a save writes only the tags it added, moved or deleted since then. Every error is
// thrown as a qv::Error (StorageError, DatabaseError, JsonError).
class ProjectService : public ProjectServiceProtocol {
public:
    ProjectService(const DatabaseConnectionProvider& db, const SongFolderProviding& folders);
    static ProjectService& shared();

    const Logger logger{"ProjectService"};
    const DatabaseConnectionProvider& db;
    const SongFolderProviding& folders;

    void saveProject(const SongSaveData& song) override;
    void saveProjectToFolder(const SongSaveData& song, const std::filesystem::path& folder) override;
    // Writes inside the caller's transaction; the tables must exist.
    void writeProjectDatabase(const SongSaveData& song, SQLite::Database& db) override;
    // Every readable song of the user; a folder that cannot be read is logged and skipped.
    std::vector<StoredSong> loadProjects(const UserProfile& user) override;
    // Nothing when the database holds no song row. A database whose rows are not the one song the
    // folder is named by (see songRowsProblem) throws StorageError.
    std::optional<StoredSong> loadProject(const std::filesystem::path& folder,
                                          const UserProfile& user) override;
    void deleteProject(std::string_view userID, const Uuid& songID) override;
    std::optional<Date> databaseModificationDate(std::string_view userID, const Uuid& songID) override;
    std::optional<VersionControlData> loadVersionControlData(const std::filesystem::path& folder) override;
    // Refuses (ProjectRepositoryError) when the source is missing or the destination already exists.
    void moveSong(const Uuid& songID, std::string_view fromUserID, std::string_view toUserID) override;
    void saveCommits(const SongSaveData& song, SQLite::Database& db) override;
    CommitMap loadCommits(SQLite::Database& db) override;
    void saveBranches(const SongSaveData& song, SQLite::Database& db) override;
    BranchMap loadBranches(SQLite::Database& db) override;
    void saveSnapshots(const SongSaveData& song, SQLite::Database& db) override;
    SnapshotMap loadSnapshots(SQLite::Database& db) override;
    void saveTags(const SongSaveData& song, SQLite::Database& db) override;
    TagMap loadTags(SQLite::Database& db) override;

    ~ProjectService() override;

private:
    // The commit and snapshot ids a database holds, remembered from this service's last save of it,
    // so that a save after one edit encodes and writes one commit whatever the length of the history.
    struct StoredRows;
    struct RowsCache;
    std::unique_ptr<RowsCache> rowsCache_;

    using KnownHeads = std::unordered_map<std::string, std::string>;
    void writeDatabase(const SongSaveData& song, SQLite::Database& conn, StoredRows& stored,
                       const KnownHeads* known, const KnownHeads* knownTags);
    void updateTagsChecked(const SongSaveData& song, SQLite::Database& conn, const KnownHeads& known);
    void warnAboutCycles(const CommitMap& commits, const std::filesystem::path& folder) const;
    void updateBranchesChecked(const SongSaveData& song, SQLite::Database& conn, const KnownHeads& known);
    void insertMissingCommits(const SongSaveData& song, SQLite::Database& conn, StoredRows& stored);
    void insertMissingSnapshots(const SongSaveData& song, SQLite::Database& conn, StoredRows& stored);
};

// JSON texts of the commits table, shared with the sync's commit queries.
std::string encodeParentHashes(const std::vector<std::string>& hashes);
std::string encodeEvents(const std::vector<DAWEvent>& events);
std::vector<std::string> decodeParentHashes(std::string_view text);
std::vector<DAWEvent> decodeEvents(std::string_view text);

// One row layout of the commits table for a save and a sync import: the insert ("INSERT" or
// "INSERT OR IGNORE") and the binding of one row to it.
std::string commitInsertSql(const DatabaseConnectionProvider& db, std::string_view verb);
void insertCommitRow(SQLite::Statement& insert, const std::string& hash,
                     const std::vector<std::string>& parentHashes, const std::string& authorID,
                     const std::vector<DAWEvent>& events, const std::string& message, Date createdAt);

} // namespace qv
