#include "ProjectService.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "DatabaseSupport.h"
#include "SongMetadataFile.h"
#include "model/Json.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

std::string selectSql(const TableHandle& table, std::initializer_list<const ColumnHandle*> columns,
                      std::string_view tail = {}) {
    std::string sql = "SELECT ";
    bool first = true;
    for (const auto* c : columns) {
        sql += (first ? "" : ", ") + quoted(c->name);
        first = false;
    }
    return sql + " FROM " + quoted(table.name) + std::string(tail);
}

std::string insertSql(const TableHandle& table, std::initializer_list<const ColumnHandle*> columns,
                      std::string_view verb = "INSERT") {
    std::string names, marks;
    for (const auto* c : columns) {
        names += (names.empty() ? "" : ", ") + quoted(c->name);
        marks += marks.empty() ? "?" : ", ?";
    }
    return std::string(verb) + " INTO " + quoted(table.name) + " (" + names + ") VALUES (" + marks + ")";
}

std::unordered_set<std::string> storedKeys(SQLite::Database& conn, const TableHandle& table,
                                           const ColumnHandle& key) {
    std::unordered_set<std::string> keys;
    SQLite::Statement query(conn, selectSql(table, {&key}));
    while (query.executeStep())
        keys.insert(textColumn(query, 0));
    return keys;
}

bool pathExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool isHidden(const fs::path& entry) {
    const std::string name = entry.filename().string();
    return !name.empty() && name.front() == '.';
}

fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path result = fs::weakly_canonical(path, ec);
    return ec ? fs::absolute(path, ec).lexically_normal() : result;
}

// The first of `paths` whose resolved location (links followed) is not below `root`, itself resolved.
std::optional<fs::path> firstOutside(const fs::path& root, std::initializer_list<fs::path> paths) {
    for (const fs::path& path : paths) {
        const fs::path where = resolved(path);
        const fs::path relative = where.lexically_relative(root);
        if (relative.empty() || relative == "." || *relative.begin() == "..") return where;
    }
    return std::nullopt;
}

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

std::string registryKey(const std::string& databasePath) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(databasePath, ec);
    return (ec ? fs::path(databasePath) : absolute).lexically_normal().string();
}

// The branch heads this process last loaded from or saved to each song database. A save may change a
// stored branch row only while it still holds that head (or when the saved head descends from it), so
// two writers of one song never silently cut each other's commits off their branches.
class KnownBranchHeads {
public:
    using Heads = std::unordered_map<std::string, std::string>; // branch name to head

    static KnownBranchHeads& instance() {
        static KnownBranchHeads known;
        return known;
    }
    void set(const std::string& databasePath, const BranchMap& branches, const TagMap& tags) {
        Known known{identityOf(databasePath), {}, {}};
        for (const auto& [name, branch] : branches)
            known.heads.emplace(name, branch.headCommitID.hash);
        for (const auto& [name, tag] : tags)
            known.tags.emplace(name, tag.commitID.hash);
        std::lock_guard lock(mutex_);
        known_.insert_or_assign(registryKey(databasePath), std::move(known));
    }
    std::optional<Heads> get(const std::string& databasePath) {
        auto known = find(databasePath);
        return known ? std::optional(std::move(known->heads)) : std::nullopt;
    }
    // The tags (name to commit) last loaded from or saved to the database.
    std::optional<Heads> tags(const std::string& databasePath) {
        auto known = find(databasePath);
        return known ? std::optional(std::move(known->tags)) : std::nullopt;
    }

private:
    // A database file removed and made again under the same name is another database: what was seen in
    // the old one says nothing about it (inode numbers are reused, birth times are not).
    struct Identity {
        std::uint64_t device = 0, inode = 0;
        std::int64_t born = 0;
        bool operator==(const Identity&) const = default;
    };
    struct Known {
        Identity identity;
        Heads heads, tags;
    };
    static Identity identityOf(const std::string& path) {
        struct statx st {};
        if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0) return {};
        return {(std::uint64_t(st.stx_dev_major) << 32) | st.stx_dev_minor, st.stx_ino,
                (st.stx_mask & STATX_BTIME) ? std::int64_t(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec
                                            : 0};
    }
    std::optional<Known> find(const std::string& databasePath) {
        const Identity identity = identityOf(databasePath);
        std::lock_guard lock(mutex_);
        const auto it = known_.find(registryKey(databasePath));
        if (it == known_.end() || !(it->second.identity == identity)) return std::nullopt;
        return it->second;
    }

    std::mutex mutex_;
    std::unordered_map<std::string, Known> known_;
};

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

// Commits that name themselves as a parent or are their own ancestors. The history graph tolerates
// them, but everything behind the cycle drops out of the song, so the user's log must say where.
std::vector<std::string> commitsInCycles(const CommitMap& commits) {
    enum class Mark : unsigned char { open, done };
    std::unordered_map<std::string_view, Mark> marks;
    marks.reserve(commits.size());
    std::vector<std::string> found;
    struct Frame {
        const Commit* commit;
        std::size_t nextParent;
    };
    std::vector<Frame> stack;
    for (const auto& [rootID, root] : commits) {
        if (marks.contains(rootID.hash)) continue;
        marks.emplace(rootID.hash, Mark::open);
        stack.push_back({&root, 0});
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.nextParent == frame.commit->parentIDs.size()) {
                marks[frame.commit->id.hash] = Mark::done;
                stack.pop_back();
                continue;
            }
            const CommitID& parent = frame.commit->parentIDs[frame.nextParent++];
            const auto it = commits.find(parent);
            if (it == commits.end()) continue;
            const auto [mark, fresh] = marks.try_emplace(parent.hash, Mark::open);
            if (fresh)
                stack.push_back({&it->second, 0});
            else if (mark->second == Mark::open)
                found.push_back(parent.hash);
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

// Runs decode(i) for every row index, spread over a few threads when there is enough text to make it
// worth it (a long history loads while the user waits). The failure of the first row in table order
// is the one rethrown, as a sequential load would.
template <class Decode> void decodeRows(std::size_t count, std::size_t bytes, const Decode& decode) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = bytes < (std::size_t{1} << 18) || count < 64 ? 1u : std::min(cores, 8u);
    std::vector<std::exception_ptr> errors(threads);
    std::vector<std::size_t> failedAt(threads, std::numeric_limits<std::size_t>::max());
    // Interleaved rows keep the threads evenly loaded; each stops at its first failure, so the
    // smallest failing index over all threads is the first failing row.
    auto work = [&](unsigned t) {
        for (std::size_t i = t; i < count; i += threads) {
            try {
                decode(i);
            } catch (...) {
                errors[t] = std::current_exception();
                failedAt[t] = i;
                return;
            }
        }
    };
    std::vector<std::thread> pool;
    std::vector<unsigned> inline_;
    for (unsigned t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(work, t);
        } catch (const std::system_error&) {
            inline_.push_back(t); // no thread to be had: the share is done here
        }
    }
    work(0);
    for (unsigned t : inline_)
        work(t);
    for (auto& thread : pool)
        thread.join();
    const auto first = std::min_element(failedAt.begin(), failedAt.end()) - failedAt.begin();
    if (errors[static_cast<std::size_t>(first)])
        std::rethrow_exception(errors[static_cast<std::size_t>(first)]);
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

std::string encodeParentHashes(const std::vector<std::string>& hashes) {
    return dumpJson(nlohmann::json(hashes));
}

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
    if (pos == end) return hashes;
    while (true) {
        if (text[pos] != '"') return std::nullopt;
        const std::size_t start = ++pos;
        while (pos < end && text[pos] != '"') {
            const unsigned char c = static_cast<unsigned char>(text[pos]);
            if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
            ++pos;
        }
        if (pos == end) return std::nullopt;
        hashes.emplace_back(text.substr(start, pos - start));
        if (++pos == end) return hashes;
        if (text[pos] != ',' || ++pos == end) return std::nullopt;
    }
}

} // namespace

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

std::vector<DAWEvent> decodeEvents(std::string_view text) {
    const nlohmann::json json = parseJson(text);
    if (!json.is_array()) throw JsonError("events: expected an array of events");
    std::vector<DAWEvent> events;
    events.reserve(json.size());
    for (const auto& item : json)
        events.push_back(fromJson<DAWEvent>(item));
    return events;
}

ProjectService::ProjectService(const DatabaseConnectionProvider& db, const SongFolderProviding& folders)
    : db(db)
    , folders(folders)
    , rowsCache_(std::make_unique<RowsCache>()) {}

ProjectService& ProjectService::shared() {
    static ProjectService instance(DatabaseConnectionProvider::shared(), SongFolderProvider::shared());
    return instance;
}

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

CommitMap ProjectService::loadCommits(SQLite::Database& conn) {
    return translatingDatabaseErrors([&] {
        const bool hasDates = columnExists(conn, db.commits.name, db.commitCreatedAt.name);
        const std::string sql =
            hasDates ? selectSql(db.commits, {&db.commitId, &db.commitParentIds, &db.commitAuthorId,
                                              &db.commitEvents, &db.commitMessage, &db.commitCreatedAt})
                     : selectSql(db.commits, {&db.commitId, &db.commitParentIds, &db.commitAuthorId,
                                              &db.commitEvents, &db.commitMessage});
        struct Row {
            std::string id, parents, author, events, message, date;
        };
        std::vector<Row> rows;
        std::size_t bytes = 0;
        SQLite::Statement query(conn, sql);
        while (query.executeStep()) {
            Row& row = rows.emplace_back(Row{textColumn(query, 0), textColumn(query, 1), textColumn(query, 2),
                                             textColumn(query, 3), textColumn(query, 4),
                                             hasDates ? textColumn(query, 5) : std::string()});
            bytes += row.parents.size() + row.events.size();
        }

        // Commits stored before their dates were kept carry the time of loading.
        const Date now = Date::now();
        std::vector<Commit> decoded(rows.size());
        decodeRows(rows.size(), bytes, [&](std::size_t i) {
            Row& row = rows[i];
            Commit& commit = decoded[i];
            commit.id.hash = std::move(row.id);
            for (auto& hash : decodeParentHashes(row.parents))
                commit.parentIDs.push_back(CommitID{std::move(hash)});
            commit.authorID = std::move(row.author);
            commit.events = decodeEvents(row.events);
            commit.message = std::move(row.message);
            commit.createdAt = row.date.empty() ? now : dateFromText(row.date);
        });
        CommitMap commits;
        commits.reserve(decoded.size());
        for (auto& commit : decoded) {
            CommitID id = commit.id;
            commits.insert_or_assign(std::move(id), std::move(commit));
        }
        return commits;
    });
}

BranchMap ProjectService::loadBranches(SQLite::Database& conn) {
    return translatingDatabaseErrors([&] {
        // A file not saved since branches gained their creator reads it as the empty text.
        const bool hasCreator = columnExists(conn, db.branches.name, db.branchCreatorId.name);
        SQLite::Statement query(
            conn, hasCreator
                      ? selectSql(db.branches, {&db.branchName, &db.branchHeadCommitId, &db.branchCreatorId})
                      : selectSql(db.branches, {&db.branchName, &db.branchHeadCommitId}));
        BranchMap branches;
        while (query.executeStep()) {
            Branch branch{textColumn(query, 0), CommitID{textColumn(query, 1)},
                          hasCreator ? textColumn(query, 2) : std::string()};
            std::string name = branch.name;
            branches.insert_or_assign(std::move(name), std::move(branch));
        }
        return branches;
    });
}

SnapshotMap ProjectService::loadSnapshots(SQLite::Database& conn) {
    return translatingDatabaseErrors([&] {
        struct Row {
            std::string commitID, state, date;
        };
        std::vector<Row> rows;
        std::size_t bytes = 0;
        SQLite::Statement query(
            conn, selectSql(db.snapshots, {&db.snapshotCommitId, &db.snapshotState, &db.snapshotCreatedAt}));
        while (query.executeStep()) {
            rows.push_back(Row{textColumn(query, 0), textColumn(query, 1), textColumn(query, 2)});
            bytes += rows.back().state.size();
        }
        std::vector<Snapshot> decoded(rows.size());
        decodeRows(rows.size(), bytes, [&](std::size_t i) {
            decoded[i] = Snapshot{CommitID{std::move(rows[i].commitID)},
                                  fromJsonText<ProjectState>(rows[i].state), dateFromText(rows[i].date)};
        });
        SnapshotMap snapshots;
        snapshots.reserve(decoded.size());
        for (auto& snapshot : decoded) {
            CommitID id = snapshot.commitID;
            snapshots.insert_or_assign(std::move(id), std::move(snapshot));
        }
        return snapshots;
    });
}

TagMap ProjectService::loadTags(SQLite::Database& conn) {
    return translatingDatabaseErrors([&] {
        // Databases made before tags existed load with none.
        conn.exec(db.createTableSql(db.tags));
        SQLite::Statement query(conn, selectSql(db.tags, {&db.tagName, &db.tagCommitId, &db.tagCreatedAt}));
        TagMap tags;
        while (query.executeStep()) {
            VersionTag tag{textColumn(query, 0), CommitID{textColumn(query, 1)},
                           dateFromText(textColumn(query, 2))};
            std::string name = tag.name;
            tags.insert_or_assign(std::move(name), std::move(tag));
        }
        return tags;
    });
}

void ProjectService::warnAboutCycles(const CommitMap& commits, const fs::path& folder) const {
    for (const std::string& hash : commitsInCycles(commits)) {
        const auto it = commits.find(CommitID{hash});
        const bool selfParent =
            it != commits.end() && std::find(it->second.parentIDs.begin(), it->second.parentIDs.end(),
                                             it->second.id) != it->second.parentIDs.end();
        logger.warn([&] {
            return "Song folder " + folder.filename().string() + ": commit " + hash +
                   (selfParent ? " names itself as its parent" : " is its own ancestor (a parent cycle)") +
                   "; the song opens with the commits that can still be reached";
        });
    }
}

std::optional<StoredSong> ProjectService::loadProject(const fs::path& folder, const UserProfile& user) {
    return translatingDatabaseErrors([&]() -> std::optional<StoredSong> {
        const SongMetadata record = readSongMetadata(folders.metadataURL(folder));
        const std::string databasePath = folders.databasePath(folder);
        if (!pathExists(databasePath))
            throw StorageError("The song folder " + folder.string() + " has no database.");
        const auto conn = openSongDatabase(databasePath, OpenMode::readWrite);
        // One read transaction: every table is read as of the same moment.
        SQLite::Transaction transaction(*conn);
        SQLite::Statement row(
            *conn, selectSql(db.projectTable, {&db.projectId, &db.projectCreatedAt, &db.projectCurrentBranch},
                             " LIMIT 1"));
        if (!row.executeStep()) return std::nullopt;
        const SQLite::Column idColumn = row.getColumn(0);
        const auto id = idColumn.isText() ? Uuid::fromString(idColumn.getString()) : std::nullopt;
        if (!id) return std::nullopt;
        StoredSong song{folder, *id, user, record.name, dateFromText(textColumn(row, 1)), textColumn(row, 2),
                        {}};
        row.reset();
        song.history.commits = loadCommits(*conn);
        song.history.branches = loadBranches(*conn);
        song.history.snapshots = loadSnapshots(*conn);
        song.history.tags = loadTags(*conn);
        transaction.commit();
        KnownBranchHeads::instance().set(databasePath, song.history.branches, song.history.tags);
        warnAboutCycles(song.history.commits, folder);
        return song;
    });
}

std::vector<StoredSong> ProjectService::loadProjects(const UserProfile& user) {
    const fs::path songs = folders.songsFolder(user.id);
    std::error_code ec;
    if (!fs::exists(songs, ec)) {
        fs::create_directories(songs, ec);
        if (ec) throwFileError("create the songs folder", songs, ec);
        return {};
    }
    std::vector<StoredSong> result;
    fs::directory_iterator it(songs, ec);
    if (ec) throwFileError("list the songs folder", songs, ec);
    const fs::path root = resolved(folders.dataRootFolder());
    for (const auto& entry : it) {
        const fs::path folder = entry.path();
        if (isHidden(folder)) continue;
        std::error_code entryError;
        if (!entry.is_directory(entryError) || !pathExists(folders.databasePath(folder)) ||
            !pathExists(folders.metadataURL(folder)))
            continue;
        // A folder or file linked to somewhere else would have every save write there.
        const auto outside =
            firstOutside(root, {folder, folders.databasePath(folder), folders.metadataURL(folder)});
        if (outside) {
            logger.warn([&] {
                return "Skipping song folder " + folder.filename().string() + ": " + outside->string() +
                       " lies outside the data root";
            });
            continue;
        }
        // One unreadable folder must not hide the user's other songs.
        try {
            if (auto song = loadProject(folder, user)) result.push_back(std::move(*song));
        } catch (const OversizedFileError& e) {
            const std::string message = e.what();
            logger.warn(
                [&] { return "Skipping song folder " + folder.filename().string() + ": " + message; });
        } catch (const std::exception& e) {
            const std::string message = e.what();
            logger.error([&] {
                return "Skipping unreadable song folder " + folder.filename().string() + ": " + message;
            });
        }
    }
    return result;
}

std::optional<VersionControlData> ProjectService::loadVersionControlData(const fs::path& folder) {
    return translatingDatabaseErrors([&]() -> std::optional<VersionControlData> {
        const std::string databasePath = folders.databasePath(folder);
        if (!pathExists(databasePath)) return std::nullopt;
        const auto conn = openSongDatabase(databasePath, OpenMode::readWrite);
        SQLite::Transaction transaction(*conn);
        VersionControlData data;
        data.commits = loadCommits(*conn);
        data.branches = loadBranches(*conn);
        data.snapshots = loadSnapshots(*conn);
        data.tags = loadTags(*conn);
        transaction.commit();
        KnownBranchHeads::instance().set(databasePath, data.branches, data.tags);
        warnAboutCycles(data.commits, folder);
        return data;
    });
}

std::optional<Date> ProjectService::databaseModificationDate(std::string_view userID, const Uuid& songID) {
    try {
        const std::string path = folders.databasePath(folders.songFolder(userID, songID));
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return std::nullopt;
        return Date::fromUnixSeconds(static_cast<double>(info.st_mtim.tv_sec) +
                                     static_cast<double>(info.st_mtim.tv_nsec) / 1e9);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void ProjectService::deleteProject(std::string_view userID, const Uuid& songID) {
    const fs::path folder = folders.songFolder(userID, songID);
    requireInside(folder, folders.dataRootFolder());
    std::error_code ec;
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
        if (pathExists(databasePath)) {
            const auto conn = openSongDatabase(databasePath, OpenMode::readWrite);
            SQLite::Statement update(*conn, "UPDATE " + quoted(db.commits.name) + " SET " +
                                                quoted(db.commitAuthorId.name) + " = ? WHERE " +
                                                quoted(db.commitAuthorId.name) + " = ?");
            update.bind(1, std::string(toUserID));
            update.bind(2, std::string(fromUserID));
            update.exec();
        }
    });

    const fs::path songs = folders.songsFolder(toUserID);
    fs::create_directories(songs, ec);
    if (ec) throwFileError("create the songs folder", songs, ec);
    // RENAME_NOREPLACE: a destination that appeared meanwhile is refused by the kernel, not replaced.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
        int error = errno;
        if (error == EINVAL) { // a file system without the flag: check, then rename
            error = fs::exists(fs::symlink_status(destination, ec))      ? EEXIST
                    : ::rename(source.c_str(), destination.c_str()) == 0 ? 0
                                                                         : errno;
        }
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
