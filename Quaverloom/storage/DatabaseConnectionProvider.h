#pragma once

#include <string>
#include <string_view>

#include "model/Date.h"

namespace SQLite {
class Database;
class Statement;
} // namespace SQLite

namespace qv {

enum class ColumnType { text, real, integer, date };

struct TableHandle {
    const char* name;
};

// A column with the type in which it is bound and read; dates are TEXT "yyyy-MM-ddTHH:mm:ss.SSS" (UTC).
struct ColumnHandle {
    const char* table;
    const char* name;
    ColumnType type;
};

// The one description of the song database: table and column handles, and the creation sequence
// with its migrations. It never opens or keeps a connection.
class DatabaseConnectionProvider {
public:
    static const DatabaseConnectionProvider& shared();

    const TableHandle projectTable{"project"};
    const TableHandle commits{"commits"};
    const TableHandle branches{"branches"};
    const TableHandle snapshots{"snapshots"};
    const TableHandle tags{"tags"};
    const TableHandle branchVersions{"branch_versions"};
    const TableHandle remoteBranches{"remote_branches"};

    const ColumnHandle projectId{"project", "id", ColumnType::text};
    const ColumnHandle projectName{"project", "name", ColumnType::text};
    const ColumnHandle projectTempo{"project", "tempo", ColumnType::real};
    const ColumnHandle projectCreatedAt{"project", "created_at", ColumnType::date};
    const ColumnHandle projectCurrentBranch{"project", "current_branch", ColumnType::text};
    const ColumnHandle commitId{"commits", "id", ColumnType::text};
    const ColumnHandle commitParentIds{"commits", "parent_ids", ColumnType::text};
    const ColumnHandle commitAuthorId{"commits", "author_id", ColumnType::text};
    const ColumnHandle commitEvents{"commits", "events", ColumnType::text};
    const ColumnHandle commitMessage{"commits", "message", ColumnType::text};
    // Added by a migration; rows written before it hold the empty text, which reads as "unknown".
    const ColumnHandle commitCreatedAt{"commits", "created_at", ColumnType::date};
    const ColumnHandle branchName{"branches", "name", ColumnType::text};
    const ColumnHandle branchHeadCommitId{"branches", "head_commit_id", ColumnType::text};
    const ColumnHandle branchCreatorId{"branches", "creator_id", ColumnType::text};
    const ColumnHandle snapshotCommitId{"snapshots", "commit_id", ColumnType::text};
    const ColumnHandle snapshotState{"snapshots", "state", ColumnType::text};
    const ColumnHandle snapshotCreatedAt{"snapshots", "created_at", ColumnType::date};
    const ColumnHandle tagName{"tags", "name", ColumnType::text};
    const ColumnHandle tagCommitId{"tags", "commit_id", ColumnType::text};
    const ColumnHandle tagCreatedAt{"tags", "created_at", ColumnType::date};
    const ColumnHandle bvBranchName{"branch_versions", "branch_name", ColumnType::text};
    const ColumnHandle bvVersion{"branch_versions", "version", ColumnType::integer};
    const ColumnHandle rbRemoteName{"remote_branches", "remote_name", ColumnType::text};
    const ColumnHandle rbBranchName{"remote_branches", "branch_name", ColumnType::text};
    const ColumnHandle rbHeadCommitId{"remote_branches", "head_commit_id", ColumnType::text};
    const ColumnHandle rbVersion{"remote_branches", "version", ColumnType::integer};
    const ColumnHandle rbLastFetched{"remote_branches", "last_fetched", ColumnType::date};

    // Creates the missing tables and brings older layouts up to date, one statement at a time:
    // "branches" gains "creator_id" (''), "commits" gains "created_at" (''), and a "remote_branches"
    // table without "remote_name" is replaced by an empty one. Throws DatabaseError.
    void createTablesIfNeeded(SQLite::Database& db) const;

    // CREATE TABLE IF NOT EXISTS for one table (used alone when loading meets a database without tags).
    std::string createTableSql(const TableHandle& table) const;
};

// "name" with double quotes, as every identifier is written in the statements.
std::string quoted(std::string_view identifier);

// The stored text of a date, "2024-03-05T14:07:09.250": UTC, milliseconds, no zone designator.
// Throws StorageError for a date that has no such form (not finite, or outside the years 0-9999).
std::string dateText(Date date);
// Reads that form back; throws StorageError for any other text.
Date dateFromText(std::string_view text);

bool tableExists(SQLite::Database& db, std::string_view table);
bool columnExists(SQLite::Database& db, std::string_view table, std::string_view column);

} // namespace qv
