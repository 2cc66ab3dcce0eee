/*
 * Describes the song database's schema as data and turns it into SQL: `layouts` lists each table's
 * columns in creation order with its primary key, `createTableSql` renders one table from that
 * list, and `createTablesIfNeeded` runs the creation and migration statements in a fixed order.
 * The same file holds the identifier quoting used by every statement, the fixed-width date text
 * the date columns hold, and the two catalogue probes (`tableExists`, `columnExists`) that the
 * migrations and the read-only paths use to learn a file's layout before touching it.
 */
#include "DatabaseConnectionProvider.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <vector>

#include "DatabaseSupport.h"
#include "StorageError.h"

namespace qv {

namespace {

// Dates have no SQL type of their own and share TEXT with plain text; the final return is reached
// only for a value outside the listed enumerators.
const char* sqlType(ColumnType type) {
    switch (type) {
    case ColumnType::real:
        return "REAL";
    case ColumnType::integer:
        return "INTEGER";
    case ColumnType::text:
    case ColumnType::date:
        return "TEXT";
    }
    return "TEXT";
}

// A table's column order here becomes the column order of its CREATE statement.
struct TableLayout {
    const TableHandle* table;
    std::vector<const ColumnHandle*> columns;
    // One entry is written inline as "PRIMARY KEY" on that column; two or more become a trailing
    // "PRIMARY KEY (…)" clause.
    std::vector<const ColumnHandle*> primaryKey; // several columns: a table constraint
};

std::vector<TableLayout> layouts(const DatabaseConnectionProvider& d) {
    return {
        {&d.projectTable,
         {&d.projectId, &d.projectName, &d.projectTempo, &d.projectCreatedAt, &d.projectCurrentBranch},
         {&d.projectId}},
        {&d.commits,
         {&d.commitId, &d.commitParentIds, &d.commitAuthorId, &d.commitEvents, &d.commitMessage,
          &d.commitCreatedAt},
         {&d.commitId}},
        {&d.branches, {&d.branchName, &d.branchHeadCommitId, &d.branchCreatorId}, {&d.branchName}},
        {&d.snapshots, {&d.snapshotCommitId, &d.snapshotState, &d.snapshotCreatedAt}, {&d.snapshotCommitId}},
        {&d.branchVersions, {&d.bvBranchName, &d.bvVersion}, {&d.bvBranchName}},
        {&d.tags, {&d.tagName, &d.tagCommitId, &d.tagCreatedAt}, {&d.tagName}},
        {&d.remoteBranches,
         {&d.rbRemoteName, &d.rbBranchName, &d.rbHeadCommitId, &d.rbVersion, &d.rbLastFetched},
         {&d.rbRemoteName, &d.rbBranchName}},
    };
}

// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a column added to the layout
// later reaches older files only through this ALTER. Existing rows receive the empty text.
void addColumnIfMissing(SQLite::Database& db, const ColumnHandle& column) {
    if (columnExists(db, column.table, column.name)) return;
    db.exec("ALTER TABLE " + quoted(column.table) + " ADD COLUMN " + quoted(column.name) + " " +
            sqlType(column.type) + " NOT NULL DEFAULT ''");
}

} // namespace

// A function-local static, built once on first use; every caller shares the same handles.
const DatabaseConnectionProvider& DatabaseConnectionProvider::shared() {
    static const DatabaseConnectionProvider instance;
    return instance;
}

// Wraps the identifier in double quotes, reserving exactly two extra characters: commits becomes
// "commits".
std::string quoted(std::string_view identifier) {
    std::string out;
    out.reserve(identifier.size() + 2);
    out.append(1, '"').append(identifier).append(1, '"');
    return out;
}

// Finds the layout by table name, not by handle address, so any TableHandle with a known name
// works. For branch_versions the result is CREATE TABLE IF NOT EXISTS "branch_versions"
// ("branch_name" TEXT PRIMARY KEY NOT NULL, "version" INTEGER NOT NULL).
std::string DatabaseConnectionProvider::createTableSql(const TableHandle& table) const {
    for (const auto& layout : layouts(*this)) {
        if (std::string_view(layout.table->name) != table.name) continue;
        std::string sql = "CREATE TABLE IF NOT EXISTS " + quoted(table.name) + " (";
        const bool compositeKey = layout.primaryKey.size() > 1;
        for (std::size_t i = 0; i < layout.columns.size(); ++i) {
            const ColumnHandle& c = *layout.columns[i];
            if (i) sql += ", ";
            sql += quoted(c.name) + " " + sqlType(c.type);
            // With a single-column key, only the column that is the key's one entry gets the
            // inline constraint.
            if (!compositeKey && layout.primaryKey.front() == &c) sql += " PRIMARY KEY";
            sql += " NOT NULL";
            // Other writers of the format insert commits without a date, as migrated tables allow.
            if (&c == &commitCreatedAt) sql += " DEFAULT ''";
        }
        if (compositeKey) {
            sql += ", PRIMARY KEY (";
            for (std::size_t i = 0; i < layout.primaryKey.size(); ++i)
                sql += (i ? ", " : "") + quoted(layout.primaryKey[i]->name);
            sql += ")";
        }
        return sql + ")";
    }
    // A name absent from `layouts` throws StorageError instead of producing a statement.
    throw StorageError(std::string("unknown table ") + table.name);
}

// The order matters: each ALTER follows the CREATE of its table so that the table exists whether
// the file is new or old.
void DatabaseConnectionProvider::createTablesIfNeeded(SQLite::Database& db) const {
    translatingDatabaseErrors([&] {
        db.exec(createTableSql(projectTable));
        db.exec(createTableSql(commits));
        addColumnIfMissing(db, commitCreatedAt);
        db.exec(createTableSql(branches));
        addColumnIfMissing(db, branchCreatorId);
        db.exec(createTableSql(snapshots));
        db.exec(createTableSql(branchVersions));
        db.exec(createTableSql(tags));
        // An earlier layout of the remote heads is discarded with its rows; the sync fetches them again.
        if (tableExists(db, remoteBranches.name) && !columnExists(db, remoteBranches.name, rbRemoteName.name))
            db.exec("DROP TABLE IF EXISTS " + quoted(remoteBranches.name));
        // Runs after the possible DROP, so an old-layout table is recreated in the current form
        // instead of being kept by IF NOT EXISTS.
        db.exec(createTableSql(remoteBranches));
    });
}

// Parses back through `dateFromText`, which accepts exactly 23 characters; the ISO text with its
// trailing zone letter is one longer, and that letter is cut here.
std::string dateText(Date date) {
    const auto iso = toIso8601(date, true);
    if (!iso) throw StorageError("A date cannot be stored: it is not a point in the years 0 to 9999.");
    return iso->substr(0, iso->size() - 1); // without the "Z": the column form has no zone designator
}

Date dateFromText(std::string_view text) {
    auto isDigitAt = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    // The size test comes first and short-circuits, so the indexed reads at positions 4 to 19
    // happen only on a 23-character text.
    bool ok = text.size() == 23 && text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':' &&
              text[16] == ':' && text[19] == '.';
    for (std::size_t i = 0; ok && i < text.size(); ++i)
        if (i != 4 && i != 7 && i != 10 && i != 13 && i != 16 && i != 19) ok = isDigitAt(i);
    // The "Z" removed by `dateText` is restored before parsing, so the parser reads the value as
    // UTC.
    const auto date = ok ? dateFromIso8601(std::string(text) + "Z") : std::nullopt;
    if (!date)
        throw StorageError("A stored date \"" + std::string(text.substr(0, 40)) + "\" cannot be read.");
    return *date;
}

bool tableExists(SQLite::Database& db, std::string_view table) {
    return translatingDatabaseErrors([&] {
        SQLite::Statement query(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
        query.bind(1, std::string(table));
        // True when sqlite_master holds at least one row for a table of that name.
        return query.executeStep();
    });
}

bool columnExists(SQLite::Database& db, std::string_view table, std::string_view column) {
    return translatingDatabaseErrors([&] {
        // PRAGMA table_info takes no parameters; the table names are our own constants.
        SQLite::Statement query(db, "PRAGMA table_info(" + quoted(table) + ")");
        while (query.executeStep()) {
            // Column 1 of table_info's result is the column name.
            const SQLite::Column name = query.getColumn(1);
            if (name.isText() && column == name.getText()) return true;
        }
        return false;
    });
}

} // namespace qv
