#include "StorageFixtures.h"
#include "storage/DatabaseConnectionProvider.h"
#include "storage/StorageError.h"

namespace qv::test {
namespace {

struct ColumnInfo {
    std::string name, type;
    bool notNull;
    // Position within the primary key, counting from 1, and 0 when the column is not part of it;
    // remote_branches expects 1 and 2 for its two-column key.
    int primaryKey;
    std::string defaultValue = {}; // as declared, "" for none
    bool operator==(const ColumnInfo&) const = default;
};

std::vector<ColumnInfo> columnsOf(SQLite::Database& db, const std::string& table) {
    SQLite::Statement q(db, "PRAGMA table_info(\"" + table + "\")");
    std::vector<ColumnInfo> out;
    while (q.executeStep())
        out.push_back({q.getColumn(1).getString(), q.getColumn(2).getString(), q.getColumn(3).getInt() == 1,
                       q.getColumn(5).getInt(), q.getColumn(4).isNull() ? "" : q.getColumn(4).getString()});
    return out;
}

// Lists every sqlite_master entry, auto-created indexes included, ordered by name, so that
// comparing two results shows whether any table or index was added, dropped or redefined.
std::string schemaText(SQLite::Database& db) {
    SQLite::Statement q(
        db, "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master ORDER BY name");
    std::string out;
    while (q.executeStep())
        out += q.getColumn(0).getString() + "\n";
    return out;
}

class Schema : public StorageTest {
protected:
    std::string path() const { return (root / "song.sqlite").string(); }
    // Process-wide provider shared by every test; the tests hand it their own connection.
    const DatabaseConnectionProvider& provider = DatabaseConnectionProvider::shared();
};

TEST_F(Schema, AnEmptyFileGetsEveryTableWithItsExactColumnsAndASecondRunChangesNothing) {
    SQLite::Database db(path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    provider.createTablesIfNeeded(db);

    const std::map<std::string, std::vector<ColumnInfo>> expected = {
        {"project",
         {{"id", "TEXT", true, 1},
          {"name", "TEXT", true, 0},
          {"tempo", "REAL", true, 0},
          {"created_at", "TEXT", true, 0},
          {"current_branch", "TEXT", true, 0}}},
        {"commits",
         {{"id", "TEXT", true, 1},
          {"parent_ids", "TEXT", true, 0},
          {"author_id", "TEXT", true, 0},
          {"events", "TEXT", true, 0},
          {"message", "TEXT", true, 0},
          {"created_at", "TEXT", true, 0, "''"}}},
        {"branches",
         {{"name", "TEXT", true, 1}, {"head_commit_id", "TEXT", true, 0}, {"creator_id", "TEXT", true, 0}}},
        {"snapshots",
         {{"commit_id", "TEXT", true, 1}, {"state", "TEXT", true, 0}, {"created_at", "TEXT", true, 0}}},
        {"branch_versions", {{"branch_name", "TEXT", true, 1}, {"version", "INTEGER", true, 0}}},
        {"tags",
         {{"name", "TEXT", true, 1}, {"commit_id", "TEXT", true, 0}, {"created_at", "TEXT", true, 0}}},
        {"remote_branches",
         {{"remote_name", "TEXT", true, 1},
          {"branch_name", "TEXT", true, 2},
          {"head_commit_id", "TEXT", true, 0},
          {"version", "INTEGER", true, 0},
          {"last_fetched", "TEXT", true, 0}}},
    };
    for (const auto& [table, columns] : expected)
        EXPECT_EQ(columnsOf(db, table), columns) << table;
    // Exactly the seven expected tables, and no explicitly created indexes: only automatic key
    // indexes have a NULL sql and are excluded.
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM sqlite_master WHERE type = 'table'").getInt(), 7);
    EXPECT_EQ(
        db.execAndGet("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL").getInt(),
        0);

    // A second run on an already current file must leave the schema text identical, not rebuild or
    // alter any table.
    const std::string before = schemaText(db);
    provider.createTablesIfNeeded(db);
    EXPECT_EQ(schemaText(db), before);

    // The five-column commit insert of other writers of the format.
    db.exec("INSERT INTO commits (id, parent_ids, author_id, events, message) VALUES ('" + hashOf(1).hash +
            "', '[]', 'peer', '[]', 'from elsewhere')");
    // The omitted created_at takes its declared default of an empty string, which is why that
    // default is expected to be ''.
    EXPECT_EQ(db.execAndGet("SELECT created_at FROM commits").getString(), "");
}

TEST_F(Schema, OlderLayoutsAreBroughtUpToDateKeepingTheirRows) {
    {
        // The oldest layout: branches without creators, commits without dates, remote heads keyed
        // differently, and no tags, versions or snapshots.
        SQLite::Database db(path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec(
            "CREATE TABLE project (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL, tempo REAL NOT NULL, "
            "created_at TEXT NOT NULL, current_branch TEXT NOT NULL)");
        db.exec("CREATE TABLE commits (id TEXT PRIMARY KEY NOT NULL, parent_ids TEXT NOT NULL, author_id "
                "TEXT NOT "
                "NULL, events TEXT NOT NULL, message TEXT NOT NULL)");
        db.exec("CREATE TABLE branches (name TEXT PRIMARY KEY NOT NULL, head_commit_id TEXT NOT NULL)");
        // Remote heads here use a single id column rather than the current remote and branch key,
        // so their rows cannot be carried over.
        db.exec("CREATE TABLE remote_branches (id TEXT PRIMARY KEY NOT NULL, head TEXT NOT NULL)");
        db.exec("INSERT INTO commits VALUES ('" + hashOf(1).hash + "', '[]', 'u', '[]', 'first')");
        db.exec("INSERT INTO branches VALUES ('main', '" + hashOf(1).hash + "')");
        db.exec("INSERT INTO remote_branches VALUES ('origin/main', 'x')");
    }
    SQLite::Database db(path(), SQLite::OPEN_READWRITE);
    provider.createTablesIfNeeded(db);

    // Columns added to existing tables fill old rows with empty text, keeping the NOT NULL rule
    // without inventing values.
    EXPECT_EQ(db.execAndGet("SELECT creator_id FROM branches WHERE name = 'main'").getString(), "");
    EXPECT_EQ(db.execAndGet("SELECT created_at FROM commits").getString(), "");
    EXPECT_EQ(columnsOf(db, "commits").back(), (ColumnInfo{"created_at", "TEXT", true, 0, "''"}));
    // The old remote table is replaced by the current layout and its row is dropped, as the first
    // column now shows.
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM remote_branches").getInt(), 0);
    EXPECT_EQ(columnsOf(db, "remote_branches").front().name, "remote_name");
    for (const char* table : {"tags", "branch_versions", "snapshots"})
        EXPECT_FALSE(columnsOf(db, table).empty()) << table;

    // A current remote table keeps its rows through later runs.
    db.exec("INSERT INTO remote_branches VALUES ('origin', 'main', 'abc', 4, '2024-03-05T14:07:09.250')");
    provider.createTablesIfNeeded(db);
    EXPECT_EQ(db.execAndGet("SELECT version FROM remote_branches").getInt(), 4);
}

TEST_F(Schema, OldRowsLoadWithEmptyCreatorsAndTheTimeOfLoading) {
    {
        SQLite::Database db(path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE commits (id TEXT PRIMARY KEY NOT NULL, parent_ids TEXT NOT NULL, author_id "
                "TEXT NOT "
                "NULL, events TEXT NOT NULL, message TEXT NOT NULL)");
        db.exec("CREATE TABLE branches (name TEXT PRIMARY KEY NOT NULL, head_commit_id TEXT NOT NULL)");
        db.exec("CREATE TABLE snapshots (commit_id TEXT PRIMARY KEY NOT NULL, state TEXT NOT NULL, "
                "created_at TEXT "
                "NOT NULL)");
        db.exec("INSERT INTO commits VALUES ('" + hashOf(1).hash + "', '[]', 'u', '[]', 'first')");
        db.exec("INSERT INTO branches VALUES ('main', '" + hashOf(1).hash + "')");
    }
    // Loading without a save in between: nothing is migrated but tags, and nothing fails.
    const Date before = Date::now();
    // The service reads the song.sqlite that path() names under root; only the missing tags table
    // is created, and remote_branches stays absent.
    const auto data = service.loadVersionControlData(root);
    const Date after = Date::now();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->branches.at("main").creatorID, "");
    // An empty stored created_at is read as the time of loading, so the value must fall between
    // the two clock readings.
    EXPECT_GE(data->commits.at(hashOf(1)).createdAt.secondsSince2001, before.secondsSince2001)
        << "dated when loaded";
    EXPECT_LE(data->commits.at(hashOf(1)).createdAt.secondsSince2001, after.secondsSince2001);
    EXPECT_TRUE(data->tags.empty());
    SQLite::Database db(path(), SQLite::OPEN_READONLY);
    EXPECT_FALSE(columnsOf(db, "tags").empty());
    EXPECT_TRUE(columnsOf(db, "remote_branches").empty());
}

TEST(DateText, RoundTripsWithinAMillisecondWithoutAZone) {
    for (const double s : {0.0, 731340429.25, 731340429.2504, -3000000000.999, 1.0e9 + 0.0005}) {
        const std::string text = dateText(Date{s});
        // The text is always 23 characters, in date, T, time and three-digit millisecond form,
        // with no zone suffix; values with sub-millisecond parts must still come back within 0.001
        // seconds.
        EXPECT_EQ(text.size(), 23u) << text;
        EXPECT_EQ(text.find('Z'), std::string::npos);
        EXPECT_NEAR(dateFromText(text).secondsSince2001, s, 0.001) << text;
    }
    EXPECT_EQ(dateText(Date::fromUnixSeconds(1709647629.25)), "2024-03-05T14:07:09.250");
    // A missing fraction, a zone suffix, a space separator, month 13 and a non-digit in the
    // fraction are each rejected with StorageError rather than parsed loosely.
    for (const char* bad : {"", "2024-03-05T14:07:09", "2024-03-05T14:07:09.250Z", "2024-03-05 14:07:09.250",
                            "2024-13-05T14:07:09.250", "2024-03-05T14:07:09.2x0"})
        EXPECT_THROW(dateFromText(bad), StorageError) << bad;
    EXPECT_THROW(dateText(Date{std::nan("")}), StorageError);
}

} // namespace
} // namespace qv::test
