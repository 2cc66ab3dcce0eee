#pragma once

// Internal to the storage library: the SQLite layer and the translation of its errors.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "StorageError.h"

namespace qv {

// Runs `body`, turning the database's and the file system's exceptions into StorageErrors.
template <class Body> decltype(auto) translatingDatabaseErrors(Body&& body) {
    try {
        return body();
    } catch (const SQLite::Exception& e) {
        throw DatabaseError(std::string("Song database error: ") + e.what(), e.getErrorCode());
    } catch (const std::filesystem::filesystem_error& e) {
        throw StorageError(std::string("File error: ") + e.what());
    }
}

enum class OpenMode { readWrite, readWriteCreate };

// A connection to the song database at `path`. Another connection holding the file's lock is waited
// for a few seconds instead of failing at once.
inline std::unique_ptr<SQLite::Database> openSongDatabase(const std::string& path, OpenMode mode) {
    return translatingDatabaseErrors([&] {
        const int flags =
            SQLite::OPEN_READWRITE | (mode == OpenMode::readWriteCreate ? SQLite::OPEN_CREATE : 0);
        auto db = std::make_unique<SQLite::Database>(path, flags, 5000);
        return db;
    });
}

// The file system's error as a StorageError naming what was being done.
[[noreturn]] inline void throwFileError(const std::string& action, const std::filesystem::path& path,
                                        const std::error_code& ec) {
    throw StorageError("Could not " + action + " " + path.string() + ": " + ec.message());
}

} // namespace qv

namespace qv {

// Typed reads of a result column; a NULL or a value of another kind (a damaged file) is an error.
inline std::string textColumn(SQLite::Statement& query, int index) {
    const SQLite::Column column = query.getColumn(index);
    if (!column.isText())
        throw StorageError(std::string("The song database is damaged: ") + query.getColumnName(index) +
                           " is not a text.");
    return column.getString();
}

inline std::int64_t integerColumn(SQLite::Statement& query, int index) {
    const SQLite::Column column = query.getColumn(index);
    if (!column.isInteger())
        throw StorageError(std::string("The song database is damaged: ") + query.getColumnName(index) +
                           " is not an integer.");
    return column.getInt64();
}

inline double realColumn(SQLite::Statement& query, int index) {
    const SQLite::Column column = query.getColumn(index);
    if (!column.isFloat() && !column.isInteger())
        throw StorageError(std::string("The song database is damaged: ") + query.getColumnName(index) +
                           " is not a number.");
    return column.getDouble();
}

} // namespace qv
