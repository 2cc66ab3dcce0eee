// Saving a song: its database rows, written only over what this process last saw of them.

#include "ProjectService.h"

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "DatabaseSupport.h"
#include "ProjectServiceParts.h"
#include "SongMetadataFile.h"
#include "model/Json.h"

namespace qv {

namespace fs = std::filesystem;

using namespace projectstore;

namespace {

// What identifies one state of a database file: the file, its size and modification time, and
// SQLite's change counter (bytes 24-27 of the header, raised by every committed write).
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedSeconds = 0, modifiedNanoseconds = 0;
    std::uint32_t changeCounter = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file that `conn` has open. The header is read through the connection's own file
// handle: opening and closing another descriptor of the file would drop every POSIX lock this process
// holds on it, and with them the write transaction's protection from other processes.
std::optional<FileStamp> stampOf(const std::string& path, SQLite::Database& conn) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(conn.getHandle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        !file || !file->pMethods)
        return std::nullopt;
    unsigned char counter[4] = {};
    if (file->pMethods->xRead(file, counter, 4, 24) != SQLITE_OK) return std::nullopt;
    return FileStamp{info.st_dev,
                     info.st_ino,
                     info.st_size,
                     static_cast<long long>(info.st_mtim.tv_sec),
                     static_cast<long long>(info.st_mtim.tv_nsec),
                     static_cast<std::uint32_t>(counter[0]) << 24 |
                         static_cast<std::uint32_t>(counter[1]) << 16 |
                         static_cast<std::uint32_t>(counter[2]) << 8 | counter[3]};
}

// Whether `ancestor` is `head` or one of its ancestors in the saved history.
bool descendsFrom(const CommitMap& commits, const std::string& head, const std::string& ancestor) {
    std::vector<const CommitID*> stack;
    std::unordered_set<std::string_view> seen;
    const CommitID start{head};
    stack.push_back(&start);
    while (!stack.empty()) {
        const CommitID* id = stack.back();
        stack.pop_back();
        if (id->hash == ancestor) return true;
        if (!seen.insert(id->hash).second) continue;
        if (const auto it = commits.find(*id); it != commits.end())
            for (const CommitID& parent : it->second.parentIDs)
                stack.push_back(&parent);
    }
    return false;
}

} // namespace

struct ProjectService::StoredRows {
    std::unordered_set<std::string> commits;
    std::unordered_set<std::string> snapshots;
};

// Entries are trusted only while the file is exactly as this service left it; any other writer (the
// sync's imports, a downloaded database, another process) changes the stamp and the ids are read anew.
struct ProjectService::RowsCache {
    struct Entry {
        FileStamp stamp;
        StoredRows rows;
    };
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;

    // Called inside the save's write transaction, so no other writer can change the file meanwhile.
    // Also gives the file's stamp at that moment, for remember().
    StoredRows take(const std::string& path, SQLite::Database& conn, const DatabaseConnectionProvider& db,
                    std::optional<FileStamp>& before) {
        before = stampOf(path, conn);
        {
            std::lock_guard lock(mutex);
            const auto it = entries.find(path);
            if (it != entries.end()) {
                Entry entry = std::move(it->second);
                entries.erase(it);
                if (before && *before == entry.stamp) return std::move(entry.rows);
            }
        }
        return StoredRows{storedKeys(conn, db.commits, db.commitId),
                          storedKeys(conn, db.snapshots, db.snapshotCommitId)};
    }

    // After the commit: the save raised the change counter by exactly one; any other value means
    // another writer committed in between, and the rows are read anew next time.
    void remember(const std::string& path, SQLite::Database& conn, const std::optional<FileStamp>& before,
                  StoredRows rows) {
        const auto stamp = stampOf(path, conn);
        if (!stamp || !before || stamp->changeCounter != before->changeCounter + 1) return;
        std::lock_guard lock(mutex);
        entries.insert_or_assign(path, Entry{*stamp, std::move(rows)});
    }
};

ProjectService::~ProjectService() = default;

ProjectService::ProjectService(const DatabaseConnectionProvider& db, const SongFolderProviding& folders)
    : db(db)
    , folders(folders)
    , rowsCache_(std::make_unique<RowsCache>()) {}

void ProjectService::saveProject(const SongSaveData& song) {
    saveProjectToFolder(song, song.overrideStorageFolder ? *song.overrideStorageFolder
                                                         : folders.songFolder(song.userID, song.id));
}

void ProjectService::saveProjectToFolder(const SongSaveData& song, const fs::path& folder) {
    translatingDatabaseErrors([&] {
        const std::string databasePath = folders.databasePath(folder);
        std::error_code ec;
        if (!fs::exists(folder, ec)) {
            fs::create_directories(folder, ec);
            if (ec) throwFileError("create the song folder", folder, ec);
        }

        // The previous record is read first: one that cannot be read stops the save before any write.
        const fs::path recordFile = folders.metadataURL(folder);
        SongMetadata record;
        if (fs::exists(recordFile, ec)) {
            record = readSongMetadata(recordFile);
            record.name = song.displayName;
            record.updatedAt = Date::now();
        } else {
            record = SongMetadata::make(song.id, song.displayName, song.createdAt);
        }
        // The record goes in place only after the history is committed, so the two always change
        // together: a failed save leaves both as they were.
        PendingFile pendingRecord(recordFile, encodeSongMetadata(record));

        const auto conn = openSongDatabase(databasePath, OpenMode::readWriteCreate);
        db.createTablesIfNeeded(*conn);
        // One transaction: a save that fails or is killed leaves the previous history whole.
        SQLite::Transaction transaction(*conn, SQLite::TransactionBehavior::IMMEDIATE);
        std::optional<FileStamp> before;
        StoredRows stored = rowsCache_->take(databasePath, *conn, db, before);
        // A database this process never loaded or saved: its rows may only move forward.
        const KnownHeads known = KnownBranchHeads::instance().get(databasePath).value_or(KnownHeads{});
        const KnownHeads knownTags = KnownBranchHeads::instance().tags(databasePath).value_or(KnownHeads{});
        writeDatabase(song, *conn, stored, &known, &knownTags);
        transaction.commit();
        KnownBranchHeads::instance().set(databasePath, song.history.branches, song.history.tags);
        rowsCache_->remember(databasePath, *conn, before, std::move(stored));
        pendingRecord.commit();
    });
}

void ProjectService::writeProjectDatabase(const SongSaveData& song, SQLite::Database& conn) {
    translatingDatabaseErrors([&] {
        StoredRows stored{storedKeys(conn, db.commits, db.commitId),
                          storedKeys(conn, db.snapshots, db.snapshotCommitId)};
        writeDatabase(song, conn, stored, nullptr, nullptr);
    });
}

void ProjectService::writeDatabase(const SongSaveData& song, SQLite::Database& conn, StoredRows& stored,
                                   const KnownHeads* known, const KnownHeads* knownTags) {
    translatingDatabaseErrors([&] {
        // One song per database: a row of another id (a save into a reused folder) is replaced.
        conn.exec("DELETE FROM " + quoted(db.projectTable.name));
        SQLite::Statement insert(
            conn, insertSql(db.projectTable, {&db.projectId, &db.projectName, &db.projectTempo,
                                              &db.projectCreatedAt, &db.projectCurrentBranch}));
        insert.bind(1, song.id.toString());
        insert.bind(2, song.displayName);
        insert.bind(3, song.tempo.value_or(120.0));
        insert.bind(4, dateText(song.createdAt));
        insert.bind(5, song.history.currentBranchName);
        insert.exec();

        insertMissingCommits(song, conn, stored);
        if (known)
            updateBranchesChecked(song, conn, *known);
        else
            saveBranches(song, conn);
        insertMissingSnapshots(song, conn, stored);
        if (knownTags)
            updateTagsChecked(song, conn, *knownTags);
        else
            saveTags(song, conn);
    });
}

void ProjectService::updateTagsChecked(const SongSaveData& song, SQLite::Database& conn, const KnownHeads& known) {
    // Only the tags this save changed since this process last saw the table are written: a tag another
    // writer added stays, and one it deleted or moved is not brought back by a save that never touched it.
    KnownHeads rows;
    {
        conn.exec(db.createTableSql(db.tags));
        SQLite::Statement query(conn, selectSql(db.tags, {&db.tagName, &db.tagCommitId}));
        while (query.executeStep())
            rows.insert_or_assign(textColumn(query, 0), textColumn(query, 1));
    }
    SQLite::Statement remove(conn, "DELETE FROM " + quoted(db.tags.name) + " WHERE " + quoted(db.tagName.name) +
                                       " = ?");
    for (const auto& [name, commit] : known) {
        if (song.history.tags.contains(name)) continue;
        // Deleted by this save: only the row this process saw there.
        const auto row = rows.find(name);
        if (row == rows.end() || row->second != commit) continue;
        remove.bind(1, name);
        remove.exec();
        remove.reset();
    }
    SQLite::Statement upsert(
        conn, insertSql(db.tags, {&db.tagName, &db.tagCommitId, &db.tagCreatedAt}, "INSERT OR REPLACE"));
    for (const auto& [name, tag] : song.history.tags) {
        const auto seen = known.find(name);
        if (seen != known.end() && seen->second == tag.commitID.hash) continue;
        const auto row = rows.find(name);
        if (row != rows.end() && row->second == tag.commitID.hash) continue;
        upsert.bind(1, tag.name);
        upsert.bind(2, tag.commitID.hash);
        upsert.bind(3, dateText(tag.createdAt));
        upsert.exec();
        upsert.reset();
    }
}

void ProjectService::updateBranchesChecked(const SongSaveData& song, SQLite::Database& conn,
                                           const KnownHeads& known) {
    struct Row {
        std::string head, creator;
    };
    std::unordered_map<std::string, Row> rows;
    {
        SQLite::Statement query(
            conn, selectSql(db.branches, {&db.branchName, &db.branchHeadCommitId, &db.branchCreatorId}));
        while (query.executeStep())
            rows.insert_or_assign(textColumn(query, 0), Row{textColumn(query, 1), textColumn(query, 2)});
    }
    SQLite::Statement remove(conn, "DELETE FROM " + quoted(db.branches.name) + " WHERE " +
                                       quoted(db.branchName.name) + " = ?");
    for (const auto& [name, row] : rows) {
        const auto wanted = song.history.branches.find(name);
        if (wanted != song.history.branches.end() && wanted->second.headCommitID.hash == row.head &&
            wanted->second.creatorID == row.creator)
            continue;
        // The row is to change or go: only when it holds what this process last saw there, or when
        // the saved head keeps the stored one reachable.
        const auto seen = known.find(name);
        const bool unchangedSinceSeen = seen != known.end() && seen->second == row.head;
        if (!unchangedSinceSeen &&
            (wanted == song.history.branches.end() ||
             !descendsFrom(song.history.commits, wanted->second.headCommitID.hash, row.head)))
            throw BranchChangedError(name);
        if (wanted == song.history.branches.end()) {
            remove.bind(1, name);
            remove.exec();
            remove.reset();
        }
    }
    SQLite::Statement upsert(conn, insertSql(db.branches,
                                             {&db.branchName, &db.branchHeadCommitId, &db.branchCreatorId},
                                             "INSERT OR REPLACE"));
    for (const auto& [name, branch] : song.history.branches) {
        const auto row = rows.find(name);
        if (row != rows.end() && row->second.head == branch.headCommitID.hash &&
            row->second.creator == branch.creatorID)
            continue;
        // A branch this process saw stored and another writer deleted is not brought back.
        if (row == rows.end() && known.contains(name)) throw BranchChangedError(name);
        upsert.bind(1, branch.name);
        upsert.bind(2, branch.headCommitID.hash);
        upsert.bind(3, branch.creatorID);
        upsert.exec();
        upsert.reset();
    }
}

void ProjectService::saveCommits(const SongSaveData& song, SQLite::Database& conn) {
    translatingDatabaseErrors([&] {
        StoredRows stored{storedKeys(conn, db.commits, db.commitId), {}};
        insertMissingCommits(song, conn, stored);
    });
}

void ProjectService::insertMissingCommits(const SongSaveData& song, SQLite::Database& conn,
                                          StoredRows& stored) {
    translatingDatabaseErrors([&] {
        // Commits are immutable and only accumulate: rows the sync imported since the last save stay,
        // and only commits the database lacks are encoded and written. A row the database already has
        // is left as it is.
        SQLite::Statement insert(conn, commitInsertSql(db, "INSERT OR IGNORE"));
        std::vector<std::string> parents;
        for (const auto& [key, commit] : song.history.commits) {
            if (stored.commits.contains(commit.id.hash)) continue;
            parents.clear();
            for (const auto& parent : commit.parentIDs)
                parents.push_back(parent.hash);
            insertCommitRow(insert, commit.id.hash, parents, commit.authorID, commit.events, commit.message,
                            commit.createdAt);
            stored.commits.insert(commit.id.hash);
        }
    });
}

void ProjectService::saveBranches(const SongSaveData& song, SQLite::Database& conn) {
    translatingDatabaseErrors([&] {
        conn.exec("DELETE FROM " + quoted(db.branches.name));
        SQLite::Statement insert(
            conn, insertSql(db.branches, {&db.branchName, &db.branchHeadCommitId, &db.branchCreatorId}));
        for (const auto& [name, branch] : song.history.branches) {
            insert.bind(1, branch.name);
            insert.bind(2, branch.headCommitID.hash);
            insert.bind(3, branch.creatorID);
            insert.exec();
            insert.reset();
        }
    });
}

void ProjectService::saveSnapshots(const SongSaveData& song, SQLite::Database& conn) {
    translatingDatabaseErrors([&] {
        StoredRows stored{{}, storedKeys(conn, db.snapshots, db.snapshotCommitId)};
        insertMissingSnapshots(song, conn, stored);
    });
}

void ProjectService::insertMissingSnapshots(const SongSaveData& song, SQLite::Database& conn,
                                            StoredRows& stored) {
    translatingDatabaseErrors([&] {
        // A snapshot is the state at one commit and never changes, so like commits they accumulate.
        SQLite::Statement insert(
            conn, insertSql(db.snapshots, {&db.snapshotCommitId, &db.snapshotState, &db.snapshotCreatedAt},
                            "INSERT OR IGNORE"));
        for (const auto& [key, snapshot] : song.history.snapshots) {
            if (stored.snapshots.contains(snapshot.commitID.hash)) continue;
            const std::string state = toJsonText(snapshot.state);
            const std::string createdAt = dateText(snapshot.createdAt);
            insert.bindNoCopy(1, snapshot.commitID.hash);
            insert.bindNoCopy(2, state);
            insert.bindNoCopy(3, createdAt);
            insert.exec();
            insert.reset();
            stored.snapshots.insert(snapshot.commitID.hash);
        }
    });
}

void ProjectService::saveTags(const SongSaveData& song, SQLite::Database& conn) {
    translatingDatabaseErrors([&] {
        conn.exec("DELETE FROM " + quoted(db.tags.name));
        SQLite::Statement insert(conn, insertSql(db.tags, {&db.tagName, &db.tagCommitId, &db.tagCreatedAt}));
        for (const auto& [name, tag] : song.history.tags) {
            insert.bind(1, tag.name);
            insert.bind(2, tag.commitID.hash);
            insert.bind(3, dateText(tag.createdAt));
            insert.exec();
            insert.reset();
        }
    });
}

} // namespace qv
