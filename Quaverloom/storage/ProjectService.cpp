/*
 * Builds the SQL text that the save and load code share, encodes and decodes the JSON columns of
 * commit rows, checks that a database holds exactly the expected song, and deletes or moves song
 * folders. Statements are put together from table and column handles, with quoted names and ?
 * placeholders, so callers bind values in the order they passed the columns. A commit row is
 * written by pairing commitInsertSql with insertCommitRow. Parent lists that are read back go
 * through a hand-written scanner before the JSON parser. Moving a song rewrites the author ids
 * inside its database before the folder is renamed.
 */
#include "ProjectService.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <system_error>
#include <unistd.h>
#include <unordered_set>

#include "DatabaseSupport.h"
#include "ProjectServiceParts.h"
#include "model/Json.h"

namespace qv {

namespace fs = std::filesystem;

namespace projectstore {

// Columns come back in the order given, so result column 0 is the first handle passed. The tail is
// appended directly after the quoted table name, so it needs its own leading space.
std::string selectSql(const TableHandle& table, std::initializer_list<const ColumnHandle*> columns,
                      std::string_view tail) {
    std::string sql = "SELECT ";
    bool first = true;
    for (const auto* c : columns) {
        sql += (first ? "" : ", ") + quoted(c->name);
        first = false;
    }
    return sql + " FROM " + quoted(table.name) + std::string(tail);
}

// Two columns a and b with the verb INSERT OR IGNORE give INSERT OR IGNORE INTO table (a, b)
// VALUES (?, ?), with each name passed through quoted. Placeholders are numbered from 1 in column
// order.
std::string insertSql(const TableHandle& table, std::initializer_list<const ColumnHandle*> columns,
                      std::string_view verb) {
    std::string names, marks;
    for (const auto* c : columns) {
        names += (names.empty() ? "" : ", ") + quoted(c->name);
        marks += marks.empty() ? "?" : ", ?";
    }
    return std::string(verb) + " INTO " + quoted(table.name) + " (" + names + ") VALUES (" + marks + ")";
}

// Reads every value of one column into a set, where duplicates collapse. The save uses the set to
// skip rows the database already holds.
std::unordered_set<std::string> storedKeys(SQLite::Database& conn, const TableHandle& table,
                                           const ColumnHandle& key) {
    std::unordered_set<std::string> keys;
    SQLite::Statement query(conn, selectSql(table, {&key}));
    while (query.executeStep())
        keys.insert(textColumn(query, 0));
    return keys;
}

// The error_code overload turns errors such as a denied permission into false instead of an
// exception.
bool pathExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Gives one key per file however its path is written. A relative path is made absolute against the
// current directory and dot segments are removed lexically, so songs/./a.db and songs/a.db give
// the same key. Symlinks are not resolved. If absolute fails, the path is normalized as given.
std::string registryKey(const std::string& databasePath) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(databasePath, ec);
    return (ec ? fs::path(databasePath) : absolute).lexically_normal().string();
}

} // namespace projectstore

using namespace projectstore;

std::string encodeParentHashes(const std::vector<std::string>& hashes) {
    return dumpJson(nlohmann::json(hashes));
}

// Fills the array in place with room reserved up front, converting each event with toJson and
// keeping event order.
std::string encodeEvents(const std::vector<DAWEvent>& events) {
    nlohmann::json array = nlohmann::json::array();
    auto& items = array.get_ref<nlohmann::json::array_t&>();
    items.reserve(events.size());
    for (const auto& event : events)
        items.push_back(toJson(event));
    return dumpJson(array);
}

std::string commitInsertSql(const DatabaseConnectionProvider& db, std::string_view verb) {
    return insertSql(db.commits,
                     {&db.commitId, &db.commitParentIds, &db.commitAuthorId, &db.commitEvents,
                      &db.commitMessage, &db.commitCreatedAt},
                     verb);
}

// bindNoCopy keeps pointers rather than copies, so the encoded texts live in locals that outlast
// exec. The reset after exec lets the caller reuse the same statement for the next commit. Bind
// positions follow the column order of commitInsertSql.
void insertCommitRow(SQLite::Statement& insert, const std::string& hash,
                     const std::vector<std::string>& parentHashes, const std::string& authorID,
                     const std::vector<DAWEvent>& events, const std::string& message, Date createdAt) {
    const std::string parentText = encodeParentHashes(parentHashes);
    const std::string eventText = encodeEvents(events);
    const std::string createdText = dateText(createdAt);
    insert.bindNoCopy(1, hash);
    insert.bindNoCopy(2, parentText);
    insert.bindNoCopy(3, authorID);
    insert.bindNoCopy(4, eventText);
    insert.bindNoCopy(5, message);
    insert.bindNoCopy(6, createdText);
    insert.exec();
    insert.reset();
}

namespace {

// The form this program writes, ["<id>","<id>"] with plain ASCII ids, read without the JSON
// parser: history loads read one list per commit. Anything else is left to the parser.
std::optional<std::vector<std::string>> plainParentList(std::string_view text) {
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
    std::vector<std::string> hashes;
    std::size_t pos = 1;
    const std::size_t end = text.size() - 1;
    // The text [] gives an empty list.
    if (pos == end) return hashes;
    // Each pass reads one quoted id, then either the closing bracket or a comma. For ["a","b"],
    // the first pass stops at the comma and the second reaches the end and returns both ids. A
    // space after a comma, or a trailing comma as in ["a",], returns nullopt and leaves the text
    // to the parser.
    while (true) {
        if (text[pos] != '"') return std::nullopt;
        const std::size_t start = ++pos;
        while (pos < end && text[pos] != '"') {
            const unsigned char c = static_cast<unsigned char>(text[pos]);
            // Control characters, non-ASCII bytes and backslashes hand the text to the parser,
            // which understands escapes and Unicode.
            if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
            ++pos;
        }
        // Reaching the closing bracket before a closing quote means the string was never closed.
        if (pos == end) return std::nullopt;
        hashes.emplace_back(text.substr(start, pos - start));
        if (++pos == end) return hashes;
        if (text[pos] != ',' || ++pos == end) return std::nullopt;
    }
}

} // namespace

// Both paths return ids in stored order. A value that is not an array of strings, such as [1] or
// {}, throws JsonError.
std::vector<std::string> decodeParentHashes(std::string_view text) {
    if (auto plain = plainParentList(text)) return std::move(*plain);
    const nlohmann::json json = parseJson(text);
    if (!json.is_array()) throw JsonError("parent ids: expected an array of texts");
    std::vector<std::string> hashes;
    hashes.reserve(json.size());
    for (const auto& item : json) {
        if (!item.is_string()) throw JsonError("parent ids: expected an array of texts");
        hashes.push_back(item.get<std::string>());
    }
    return hashes;
}

// Events come back in array order, and a value that is not an array throws JsonError.
std::vector<DAWEvent> decodeEvents(std::string_view text) {
    const nlohmann::json json = parseJson(text);
    if (!json.is_array()) throw JsonError("events: expected an array of events");
    std::vector<DAWEvent> events;
    events.reserve(json.size());
    for (const auto& item : json)
        events.push_back(fromJson<DAWEvent>(item));
    return events;
}

// Returns a short phrase saying why the database does not belong to songID, or nullopt when it
// holds exactly one row with that id. LIMIT 2 is enough to tell one row from several. A failed
// prepare, such as on a missing table, is reported as no song table.
std::optional<std::string> songRowsProblem(sqlite3* db, const Uuid& songID) {
    const auto& names = DatabaseConnectionProvider::shared();
    const std::string sql =
        "SELECT " + quoted(names.projectId.name) + " FROM " + quoted(names.projectTable.name) + " LIMIT 2";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        // sqlite3_finalize accepts a null handle, so this release holds whether or not prepare
        // produced a statement.
        sqlite3_finalize(raw);
        return "has no song table";
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> rows(raw, &sqlite3_finalize);
    std::vector<std::optional<Uuid>> ids;
    int step;
    while ((step = sqlite3_step(rows.get())) == SQLITE_ROW) {
        // An id stored as non-text, or as text that Uuid::fromString rejects, is kept as an empty
        // entry. It is then reported as a song without an id instead of being skipped.
        const auto* text = sqlite3_column_type(rows.get(), 0) == SQLITE_TEXT ? sqlite3_column_text(rows.get(), 0)
                                                                             : nullptr;
        ids.push_back(text ? Uuid::fromString(reinterpret_cast<const char*>(text)) : std::nullopt);
    }
    // A step that ended in an error rather than SQLITE_DONE is reported before the row count is
    // judged.
    if (step != SQLITE_DONE) return "cannot be read";
    if (ids.empty()) return "holds no song";
    if (ids.size() > 1) return "holds more than one song";
    if (!ids.front()) return "holds a song without an id";
    if (*ids.front() != songID) return "holds another song (" + ids.front()->toString() + ")";
    return std::nullopt;
}

// Built once, on the first call, from the shared database and folder providers.
ProjectService& ProjectService::shared() {
    static ProjectService instance(DatabaseConnectionProvider::shared(), SongFolderProvider::shared());
    return instance;
}

void ProjectService::deleteProject(std::string_view userID, const Uuid& songID) {
    const fs::path folder = folders.songFolder(userID, songID);
    // The containment check runs before anything is looked at or removed.
    requireInside(folder, folders.dataRootFolder());
    std::error_code ec;
    // symlink_status makes a dangling link at the folder path count as present, so it is removed
    // rather than ignored. A missing folder returns quietly.
    if (!fs::exists(fs::symlink_status(folder, ec))) return;
    fs::remove_all(folder, ec);
    if (ec) throwFileError("delete the song folder", folder, ec);
}

void ProjectService::moveSong(const Uuid& songID, std::string_view fromUserID, std::string_view toUserID) {
    const fs::path source = folders.songFolder(fromUserID, songID);
    const fs::path destination = folders.songFolder(toUserID, songID);
    std::error_code ec;
    if (!fs::exists(source, ec))
        throw ProjectRepositoryError(ProjectRepositoryError::sourceNotFound, "Source song folder not found");
    // The destination may be the only copy of newer work: it is never deleted to make room.
    if (fs::exists(fs::symlink_status(destination, ec))) {
        logger.error([&] {
            return "Not moving song " + songID.toString() + " from " + std::string(fromUserID) + " to " +
                   std::string(toUserID) + ": the destination already holds it";
        });
        throw ProjectRepositoryError(ProjectRepositoryError::destinationExists,
                                     "Destination song folder already exists");
    }

    translatingDatabaseErrors([&] {
        const std::string databasePath = folders.databasePath(source);
        // A song folder without a database is moved as it is.
        if (pathExists(databasePath)) {
            const auto conn = openSongDatabase(databasePath, OpenMode::readWrite);
            // Only commits authored by fromUserID are reassigned, and commits by other users keep
            // their author.
            SQLite::Statement update(*conn, "UPDATE " + quoted(db.commits.name) + " SET " +
                                                quoted(db.commitAuthorId.name) + " = ? WHERE " +
                                                quoted(db.commitAuthorId.name) + " = ?");
            update.bind(1, std::string(toUserID));
            update.bind(2, std::string(fromUserID));
            update.exec();
        }
    });

    // The new owner's songs folder may not exist yet, and the rename needs that parent directory.
    const fs::path songs = folders.songsFolder(toUserID);
    fs::create_directories(songs, ec);
    if (ec) throwFileError("create the songs folder", songs, ec);
    // RENAME_NOREPLACE: a destination that appeared meanwhile is refused by the kernel, not replaced.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
        int error = errno;
        // EINVAL is taken to mean the flag is unsupported. The fallback checks for the destination
        // and then uses plain rename, folding the outcome into error.
        if (error == EINVAL) { // a file system without the flag: check, then rename
            error = fs::exists(fs::symlink_status(destination, ec))      ? EEXIST
                    : ::rename(source.c_str(), destination.c_str()) == 0 ? 0
                                                                         : errno;
        }
        // Zero means the fallback rename succeeded. EEXIST and ENOTEMPTY both mean the destination
        // is occupied, with ENOTEMPTY coming from a rename onto a non-empty directory.
        if (error == 0) {
        } else if (error == EEXIST || error == ENOTEMPTY)
            throw ProjectRepositoryError(ProjectRepositoryError::destinationExists,
                                         "Destination song folder already exists");
        else
            throw StorageError("Could not move " + source.string() + " to " + destination.string() + ": " +
                               std::strerror(error));
    }
    logger.info([&] {
        return "Moved song " + songID.toString() + " from " + std::string(fromUserID) + " to " +
               std::string(toUserID);
    });
}

} // namespace qv
