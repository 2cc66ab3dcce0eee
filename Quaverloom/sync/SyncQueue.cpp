/*
 * Keeps a per-user queue of sync operations in an SQLite file and mirrors it in memory, in the
 * order the work should run. open() hands out one shared instance per canonical file path through
 * a weak_ptr registry. The constructor loads the rows, sets aside a file SQLite cannot read, and
 * uses a ".open" marker file to notice an opening that did not end cleanly. In memory, entries_
 * maps order to entry, and orderOf_ and byOperation_ index it by entry id and by operation id.
 * Changes go to SQLite first and reach memory only once the write succeeds, except for failed row
 * deletions, which wait in unremoved_. The same database also keeps deleted-song marks, songs with
 * dropped work, and the tag names last pulled for each song.
 */
#include "SyncQueue.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/SongFolderProvider.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Each row's ord gives its place in the queue, and operation holds the SyncOperation as JSON text.
// pulled_tag_songs records that a song's tags were pulled even when it has no tags, so
// rememberedTags can tell an empty set apart from a song never pulled.
const char* schema = R"SQL(
CREATE TABLE IF NOT EXISTS queue (
  entry_id TEXT PRIMARY KEY NOT NULL,
  ord INTEGER NOT NULL,
  operation_id TEXT NOT NULL,
  song_id TEXT NOT NULL,
  operation TEXT NOT NULL,
  created_at REAL NOT NULL,
  retry_count INTEGER NOT NULL DEFAULT 0,
  last_error TEXT
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS queue_order ON queue(ord);
CREATE INDEX IF NOT EXISTS queue_operation ON queue(operation_id);
CREATE INDEX IF NOT EXISTS queue_song ON queue(song_id);
CREATE TABLE IF NOT EXISTS pulled_tags (
  song_id TEXT NOT NULL,
  tag_name TEXT NOT NULL,
  PRIMARY KEY (song_id, tag_name)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS pulled_tag_songs (song_id TEXT PRIMARY KEY NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS dropped_work (song_id TEXT PRIMARY KEY NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS deleted_songs (
  song_id TEXT PRIMARY KEY NOT NULL,
  confirmed INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
)SQL";

bool hasColumn(SQLite::Database& db, const char* table, const char* column) {
    SQLite::Statement columns(db, std::string("PRAGMA table_info(") + table + ")");
    while (columns.executeStep())
        if (columns.getColumn(1).getString() == column) return true;
    return false;
}

// Guards registry(), the map from canonical queue path to the instance currently open for it.
std::mutex registryMutex;
std::map<fs::path, std::weak_ptr<SyncQueue>>& registry() {
    static std::map<fs::path, std::weak_ptr<SyncQueue>> queues;
    return queues;
}

// The newer of two equal operations, keeping what the older one knew that the newer lacks.
SyncOperation merged(const SyncOperation& older, SyncOperation newer) {
    // std::get throws std::bad_variant_access if older holds a different kind than newer. Commit
    // hashes are unioned with the older ones first, so old ["a","b"] and new ["b","c"] give
    // ["a","b","c"].
    if (auto* push = std::get_if<SyncOperation::PushCommits>(&newer.value)) {
        const auto& old = std::get<SyncOperation::PushCommits>(older.value);
        std::vector<std::string> hashes = old.commitHashes;
        std::unordered_set<std::string> seen(hashes.begin(), hashes.end());
        for (const auto& h : push->commitHashes)
            if (seen.insert(h).second) hashes.push_back(h);
        push->commitHashes = std::move(hashes);
        // Optional fields that the newer operation leaves empty take the older value; every other
        // field, and every other kind, comes from newer as it stands.
        if (!push->ownerID) push->ownerID = old.ownerID;
    } else if (auto* download = std::get_if<SyncOperation::DownloadFragment>(&newer.value)) {
        if (!download->audioFileName)
            download->audioFileName = std::get<SyncOperation::DownloadFragment>(older.value).audioFileName;
    } else if (auto* pull = std::get_if<SyncOperation::PullCommits>(&newer.value)) {
        // A pull from the start covers any later starting point.
        if (!std::get<SyncOperation::PullCommits>(older.value).sinceHash) pull->sinceHash.reset();
    }
    return newer;
}

} // namespace


// The user id is checked by requireSafeComponent before it becomes a path component, giving
// dataRoot/users/<user>/sync_queue.sqlite.
fs::path SyncQueue::fileFor(const fs::path& dataRoot, std::string_view userID) {
    requireSafeComponent(userID, "user id");
    return dataRoot / "users" / std::string(userID) / "sync_queue.sqlite";
}

std::shared_ptr<SyncQueue> SyncQueue::open(const fs::path& file) {
    // weakly_canonical also works for a file that does not exist yet, and makes two spellings of
    // one path share a single instance and a single SQLite connection.
    const fs::path key = fs::weakly_canonical(fs::absolute(file));
    // The lock is held through construction, so two threads opening the same file cannot both
    // build a queue for it.
    std::lock_guard lock(registryMutex);
    auto& slot = registry()[key];
    if (auto existing = slot.lock()) return existing;
    std::shared_ptr<SyncQueue> queue(new SyncQueue(key));
    slot = queue;
    return queue;
}

namespace {
fs::path openMark(const fs::path& queueFile) {
    return queueFile.string() + ".open";
}

// Creates the marker empty with mode 0600, or leaves an existing one untouched, and reports
// whether the file could be opened.
bool makeMark(const fs::path& mark) {
    const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}
} // namespace

// load() runs before the marker is checked, so lostWork_ may already be true from an unreadable
// file.
SyncQueue::SyncQueue(fs::path file)
    : file_(std::move(file)) {
    load();
    const fs::path mark = openMark(file_);
    std::error_code ec;
    // A marker that is already present means the last opening ended without the destructor
    // removing it, or ended while lost work was still unrecovered.
    if (fs::exists(mark, ec)) {
        lostWork_ = true;
        logger_.warn("The queue was not closed the last time: work kept in memory may have been lost");
    } else if (!makeMark(mark)) {
        logger_.error("Could not mark the queue open: a crash would not be noticed at the next start");
    }
}

// Once every shared_ptr is gone, the marker comes off unless lostWork_ is set; in that case it is
// recreated so the next opening reports lost work again.
SyncQueue::~SyncQueue() {
    // Left for the next opening while lost work waits to be found again.
    std::error_code ec;
    if (!lostWork_) fs::remove(openMark(file_), ec);
    else makeMark(openMark(file_));
    std::lock_guard lock(registryMutex);
    auto it = registry().find(file_);
    // The slot is erased only if it is expired: an open() that ran after the last owner let go may
    // already hold a new instance for the same path.
    if (it != registry().end() && it->second.expired()) registry().erase(it);
}

void SyncQueue::load() {
    std::error_code ec;
    // Creating the file with open() and then calling fchmod makes it 0600 both when it is new and
    // when it already existed with wider permissions.
    fs::create_directories(file_.parent_path(), ec);
    // Created private before SQLite sees it; SQLite gives its -wal and -shm files the same mode.
    const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
    bool unconfirmedMarks = false;
    // 5000 is SQLite's busy timeout in milliseconds. Since CREATE TABLE IF NOT EXISTS leaves an
    // existing deleted_songs table alone, a table without the confirmed column is detected here
    // and fixed later.
    auto openDatabase = [&] {
        db_ = std::make_unique<SQLite::Database>(file_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                 5000);
        db_->exec("PRAGMA journal_mode=WAL");
        // WAL with NORMAL survives any crash of the process; only a power loss may drop the last change.
        db_->exec("PRAGMA synchronous=NORMAL");
        db_->exec(schema);
        unconfirmedMarks = !hasColumn(*db_, "deleted_songs", "confirmed");
    };
    try {
        openDatabase();
    } catch (const std::exception& e) {
        // Kept for inspection, never deleted: the work in it may still be read by hand.
        logger_.error([&] { return "Queue file " + file_.string() + " is unreadable (" + e.what() + "), kept aside"; });
        // If the second attempt also fails, db_ stays null and the queue runs from memory only;
        // every method checks db_ before touching SQLite.
        db_.reset();
        lostWork_ = true;
        fs::rename(file_, file_.string() + ".unreadable", ec);
        try {
            const int again = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (again >= 0) ::close(again);
            openDatabase();
        } catch (const std::exception& second) {
            logger_.error([&] { return std::string("Queue kept in memory only: ") + second.what(); });
            db_.reset();
        }
    }
    if (!db_) return;
    // Rows with equal ord come back in entry_id order, so the load order is stable.
    SQLite::Statement rows(*db_, "SELECT entry_id, ord, operation, created_at, retry_count, last_error FROM "
                                 "queue ORDER BY ord, entry_id");
    while (rows.executeStep()) {
        const std::string entryID = rows.getColumn(0).getString();
        const std::int64_t order = rows.getColumn(1).getInt64();
        std::optional<std::string> lastError;
        if (!rows.getColumn(5).isNull()) lastError = rows.getColumn(5).getString();
        auto entry = decodeRow(entryID, rows.getColumn(2).getString(), rows.getColumn(3).getDouble(),
                               rows.getColumn(4).getInt64(), lastError);
        // A row that does not decode, or whose entry id is already loaded, is counted in
        // unreadable_ and left in the table.
        if (!entry || orderOf_.count(entry->id)) {
            ++unreadable_;
            logger_.warn([&] { return "Skipping unreadable queue entry " + entryID + "; it stays on disk"; });
            continue;
        }
        // Two rows of one order (a hand-edited file) keep their read order.
        std::int64_t at = order;
        while (entries_.count(at)) ++at;
        orderOf_[entry->id] = at;
        byOperation_[entry->operation.id()].push_back(entry->id);
        entries_.emplace(at, std::move(*entry));
    }
    logger_.info([&] { return "Loaded " + std::to_string(entries_.size()) + " pending operations from disk"; });
    // This runs after the entries are loaded because it needs to know which songs still have a
    // DeleteSong waiting.
    if (unconfirmedMarks) confirmSentDeletes();
    try {
        // Ids that do not parse as UUIDs are skipped; a failure here still leaves the queue itself
        // loaded.
        SQLite::Statement dropped(*db_, "SELECT song_id FROM dropped_work");
        while (dropped.executeStep())
            if (const auto id = Uuid::fromString(dropped.getColumn(0).getString())) droppedWork_.insert(*id);
    } catch (const std::exception& e) {
        logger_.error([&] { return std::string("Could not read the songs' dropped work: ") + e.what(); });
    }
}

// Adds the confirmed column to deleted_songs and sets it to 1 for every marked song that has no
// queued DeleteSong, or whose id does not parse. Songs whose delete is still waiting stay at 0.
void SyncQueue::confirmSentDeletes() {
    std::unordered_set<Uuid> waiting;
    for (const auto& [order, entry] : entries_)
        if (std::holds_alternative<SyncOperation::DeleteSong>(entry.operation.value))
            waiting.insert(entry.operation.songID());
    try {
        // One change: a kill leaves the old table or the new one, never a column without its values.
        SQLite::Transaction transaction(*db_);
        db_->exec("ALTER TABLE deleted_songs ADD COLUMN confirmed INTEGER NOT NULL DEFAULT 0");
        std::vector<std::string> sent;
        SQLite::Statement rows(*db_, "SELECT song_id FROM deleted_songs");
        while (rows.executeStep()) {
            const std::string id = rows.getColumn(0).getString();
            const auto song = Uuid::fromString(id);
            if (!song || !waiting.contains(*song)) sent.push_back(id);
        }
        for (const std::string& id : sent) {
            SQLite::Statement confirm(*db_, "UPDATE deleted_songs SET confirmed = 1 WHERE song_id = ?");
            confirm.bind(1, id);
            confirm.exec();
        }
        transaction.commit();
    } catch (const std::exception& e) {
        logger_.error([&] { return std::string("Could not read the deleted songs' marks: ") + e.what(); });
    }
}


// The statement is prepared once per sql and then reused. db_ must be non-null, and the callers
// check this first.
SQLite::Statement& SyncQueue::statement(const char* sql) {
    auto& slot = statements_[sql];
    if (!slot) slot = std::make_unique<SQLite::Statement>(*db_, sql);
    // A step that failed last time is not this call's error.
    slot->tryReset();
    // After clearBindings, any parameter left unbound is NULL.
    slot->clearBindings();
    return *slot;
}

bool SyncQueue::appendRow(const QueuedOperation& entry, std::int64_t order) {
    auto& insert = statement("INSERT INTO queue (entry_id, ord, operation_id, song_id, operation, "
                             "created_at, retry_count, last_error) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, entry.id.toString());
    // The cast keeps the call on bind's 64-bit integer overload whatever std::int64_t aliases.
    insert.bind(2, static_cast<int64_t>(order));
    insert.bind(3, entry.operation.id());
    insert.bind(4, entry.operation.songID().toString());
    insert.bind(5, entry.operation.toJsonText());
    // createdAt is stored as a REAL count of seconds, in the created_at column.
    insert.bind(6, entry.createdAt.secondsSince2001);
    insert.bind(7, static_cast<int64_t>(entry.retryCount));
    if (entry.lastError) insert.bind(8, *entry.lastError);
    else insert.bind(8);
    // exec returns the number of changed rows, so success here means exactly one row was inserted.
    return insert.exec() == 1;
}

// An unknown id is a no-op. The operation id is read from entries_ before that entry is erased,
// because byOperation_ is keyed by it.
void SyncQueue::eraseFromIndex(const Uuid& entryID) {
    const auto it = orderOf_.find(entryID);
    if (it == orderOf_.end()) return;
    auto& ids = byOperation_[entries_.at(it->second).operation.id()];
    ids.erase(std::remove(ids.begin(), ids.end(), entryID), ids.end());
    if (ids.empty()) byOperation_.erase(entries_.at(it->second).operation.id());
    entries_.erase(it->second);
    orderOf_.erase(it);
    inFlight_.erase(entryID);
}

// Returns one past the highest order held either by an entry or by a row still waiting for
// deletion, so a new row never shares an ord with a row left on disk. For example, entries ending
// at 7 with an unremoved row at 9 give 10; an empty queue gives 0.
std::int64_t SyncQueue::backOrder() const {
    std::int64_t order = entries_.empty() ? 0 : entries_.rbegin()->first + 1;
    for (const auto& [id, at] : unremoved_) order = std::max(order, at + 1);
    return order;
}

// Rows are deleted until the first failure, and the rest wait for the next call. With three rows
// waiting and a failure on the third, the log reads "Deleted 2".
void SyncQueue::retryRemovalsLocked() {
    if (unremoved_.empty() || !db_) return;
    const std::size_t before = unremoved_.size();
    for (auto it = unremoved_.begin(); it != unremoved_.end();) {
        try {
            auto& erase = statement("DELETE FROM queue WHERE entry_id = ?");
            erase.bind(1, it->first.toString());
            erase.exec();
        } catch (const std::exception&) {
            break; // the disk still refuses; said once when the row stayed
        }
        it = unremoved_.erase(it);
    }
    if (unremoved_.size() < before)
        logger_.info([&] { return "Deleted " + std::to_string(before - unremoved_.size()) + " rows of work done while the disk refused it"; });
}

void SyncQueue::retryRemovals() {
    std::lock_guard lock(mutex_);
    retryRemovalsLocked();
}

bool SyncQueue::mayHaveLostWork() const {
    std::lock_guard lock(mutex_);
    return lostWork_;
}

void SyncQueue::workLost() {
    std::lock_guard lock(mutex_);
    lostWork_ = true;
}

void SyncQueue::lostWorkRecovered() {
    std::lock_guard lock(mutex_);
    lostWork_ = false;
}

std::int64_t SyncQueue::unremovedRows() const {
    std::lock_guard lock(mutex_);
    return std::int64_t(unremoved_.size());
}

// Each change first retries the deletions the disk refused earlier.
bool SyncQueue::enqueue(const SyncOperation& operation) {
    std::lock_guard lock(mutex_);
    retryRemovalsLocked();
    const std::string operationID = operation.id();
    // The new operation is merged into the first waiting entry with the same id that is not in
    // flight, so the work a runner is doing never changes under it. If every such entry is in
    // flight, a second entry with that id is appended.
    if (const auto same = byOperation_.find(operationID); same != byOperation_.end()) {
        for (const Uuid& waiting : same->second) {
            if (inFlight_.count(waiting)) continue;
            QueuedOperation& entry = entries_.at(orderOf_.at(waiting));
            SyncOperation updated = merged(entry.operation, operation);
            const std::string text = updated.toJsonText();
            // A merge that changes nothing needs no write and still counts as success.
            if (text == entry.operation.toJsonText()) return true;
            try {
                if (db_) {
                    auto& update = statement("UPDATE queue SET operation = ? WHERE entry_id = ?");
                    update.bind(1, text);
                    update.bind(2, waiting.toString());
                    update.exec();
                }
            } catch (const std::exception& e) {
                logger_.error([&] { return std::string("Could not update a queued operation: ") + e.what(); });
                return false;
            }
            // Memory is updated only after the row is, so a failed write returns false and leaves
            // the queue as it was.
            entry.operation = std::move(updated);
            return true;
        }
    }

    QueuedOperation entry = QueuedOperation::make(operation);
    std::int64_t order = backOrder();
    std::optional<std::int64_t> songFront;
    // A CreateSong takes the place of the song's first queued entry, so the song is created before
    // any other work queued for it runs.
    if (std::holds_alternative<SyncOperation::CreateSong>(operation.value)) {
        for (const auto& [at, waiting] : entries_)
            if (waiting.operation.songID() == operation.songID()) {
                songFront = at;
                break;
            }
    }
    try {
        if (db_) {
            SQLite::Transaction transaction(*db_);
            if (songFront) {
                order = *songFront;
                // All rows at or after that order move back by one, including rows of other songs
                // and unremoved rows still on disk. Doing this in one transaction with the insert
                // means a failure rolls both back.
                SQLite::Statement shift(*db_, "UPDATE queue SET ord = ord + 1 WHERE ord >= ?");
                shift.bind(1, static_cast<int64_t>(order));
                shift.exec();
            }
            appendRow(entry, order);
            transaction.commit();
        } else if (songFront) {
            order = *songFront;
        }
    } catch (const std::exception& e) {
        logger_.error([&] { return std::string("Could not store a queued operation: ") + e.what(); });
        return false;
    }
    // For example, with entries at 0 (song A), 1 and 2 (song B), a CreateSong for B goes to 1, and
    // the old 1 and 2 become 2 and 3. unremoved_ is shifted the same way so it keeps matching the
    // ords on disk.
    if (songFront) {
        std::map<std::int64_t, QueuedOperation> shifted;
        for (auto& [at, waiting] : entries_) {
            const std::int64_t moved = at >= order ? at + 1 : at;
            orderOf_[waiting.id] = moved;
            shifted.emplace(moved, std::move(waiting));
        }
        entries_ = std::move(shifted);
        for (auto& [id, at] : unremoved_)
            if (at >= order) ++at;
    }
    orderOf_[entry.id] = order;
    byOperation_[operationID].push_back(entry.id);
    entries_.emplace(order, std::move(entry));
    return true;
}

// An id that is not queued is ignored. The entry leaves memory even when its row stays on disk.
void SyncQueue::remove(const Uuid& entryID) {
    std::lock_guard lock(mutex_);
    retryRemovalsLocked();
    const auto found = orderOf_.find(entryID);
    if (found == orderOf_.end()) return;
    try {
        if (db_) {
            auto& erase = statement("DELETE FROM queue WHERE entry_id = ?");
            erase.bind(1, entryID.toString());
            erase.exec();
        }
    } catch (const std::exception& e) {
        // Kept as an entry, its done work would run again at once, and again, as long as the disk is
        // full. Only a restart before the row goes finds it again.
        logger_.error([&] {
            return std::string("Could not remove a queued operation, deleting its row later: ") + e.what();
        });
        // The entry's order is recorded with the row, so backOrder keeps new rows behind it until
        // the delete goes through.
        unremoved_[entryID] = found->second;
    }
    eraseFromIndex(entryID);
}

// Removes every queued entry of the song that is not in flight and returns how many left memory;
// entries in flight stay. The deletes are one transaction, so either all the rows go or none do.
std::int64_t SyncQueue::dropSong(const Uuid& songID) {
    std::lock_guard lock(mutex_);
    retryRemovalsLocked();
    std::vector<Uuid> going;
    for (const auto& [at, entry] : entries_)
        if (entry.operation.songID() == songID && !inFlight_.count(entry.id)) going.push_back(entry.id);
    if (going.empty()) return 0;
    try {
        if (db_) {
            SQLite::Transaction transaction(*db_);
            for (const Uuid& id : going) {
                auto& erase = statement("DELETE FROM queue WHERE entry_id = ?");
                erase.bind(1, id.toString());
                erase.exec();
            }
            transaction.commit();
        }
    } catch (const std::exception& e) {
        // The rows go later, as a removal's do: kept as entries they would run for a song that is gone.
        logger_.error([&] { return std::string("Could not drop a deleted song's queued work, deleting its rows later: ") + e.what(); });
        for (const Uuid& id : going) unremoved_[id] = orderOf_.at(id);
    }
    for (const Uuid& id : going) eraseFromIndex(id);
    return static_cast<std::int64_t>(going.size());
}

// Unknown ids are ignored. The retry count rises on every failure.
void SyncQueue::markFailed(const Uuid& entryID, const std::string& message, Failure failure) {
    std::lock_guard lock(mutex_);
    retryRemovalsLocked();
    const auto found = orderOf_.find(entryID);
    if (found == orderOf_.end()) return;
    const QueuedOperation& entry = entries_.at(found->second);
    const std::int64_t retries = entry.retryCount + 1;
    // The entry and the song's entries behind it, in their order, when it goes to the back.
    std::vector<std::int64_t> moving;
    // A standsAside failure moves only this entry to the back. From the third failure on, the
    // entry and every later entry of its song move there together, in their current order.
    if (failure == Failure::standsAside) {
        moving.push_back(found->second);
    } else if (retries >= 3) {
        const Uuid song = entry.operation.songID();
        for (auto it = entries_.find(found->second); it != entries_.end(); ++it)
            if (it->second.operation.songID() == song) moving.push_back(it->first);
    }
    // For example, an entry with retryCount 2 whose song has entries at 4 and 6, with 10 as the
    // back order, ends up at 10 and 11 with retries 3.
    std::int64_t next = backOrder();
    try {
        if (db_) {
            SQLite::Transaction transaction(*db_);
            auto& update = statement("UPDATE queue SET retry_count = ?, last_error = ? WHERE entry_id = ?");
            update.bind(1, static_cast<int64_t>(retries));
            update.bind(2, message);
            update.bind(3, entryID.toString());
            update.exec();
            std::int64_t at = next;
            for (std::int64_t order : moving) {
                auto& move = statement("UPDATE queue SET ord = ? WHERE entry_id = ?");
                move.bind(1, static_cast<int64_t>(at++));
                move.bind(2, entries_.at(order).id.toString());
                move.exec();
            }
            transaction.commit();
        }
    } catch (const std::exception& e) {
        // Counted all the same, so that the entry backs off and moves as it would with a disk to spare.
        logger_.error([&] { return std::string("Could not record a failed operation: ") + e.what(); });
    }
    QueuedOperation& stored = entries_.at(found->second);
    stored.retryCount = retries;
    stored.lastError = message;
    // Each new key is above every existing key, so re-keying the nodes one by one never collides
    // with an entry that has not moved.
    for (std::int64_t order : moving) {
        auto node = entries_.extract(order);
        node.key() = next++;
        orderOf_[node.mapped().id] = node.key();
        entries_.insert(std::move(node));
    }
}

// On failure nothing in memory changes. On success, rows waiting for deletion and unreadable rows
// are gone from disk as well, so their counts are reset. Deleted-song marks, dropped work, tags
// and lostWork_ are left untouched.
void SyncQueue::clear() {
    std::lock_guard lock(mutex_);
    try {
        if (db_) db_->exec("DELETE FROM queue");
    } catch (const std::exception& e) {
        logger_.error([&] { return std::string("Could not clear the queue: ") + e.what(); });
        return;
    }
    entries_.clear();
    orderOf_.clear();
    byOperation_.clear();
    inFlight_.clear();
    unremoved_.clear();
    unreadable_ = 0;
}

// Only a queued entry can be marked as in flight; false, or an unknown id, clears the mark.
// eraseFromIndex also clears it when the entry goes.
void SyncQueue::setInFlight(const Uuid& entryID, bool inFlight) {
    std::lock_guard lock(mutex_);
    if (inFlight && orderOf_.count(entryID)) inFlight_.insert(entryID);
    else inFlight_.erase(entryID);
}

std::int64_t SyncQueue::count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(entries_.size());
}

// Returns a copy of the lowest-order entry, whether it is in flight or not.
std::optional<QueuedOperation> SyncQueue::peek() const {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return std::nullopt;
    return entries_.begin()->second;
}

// eligible runs while mutex_ is held, once per entry in queue order, until it first returns true.
std::optional<QueuedOperation> SyncQueue::firstWhere(const std::function<bool(const QueuedOperation&)>& eligible) const {
    std::lock_guard lock(mutex_);
    for (const auto& [order, entry] : entries_)
        if (eligible(entry)) return entry;
    return std::nullopt;
}

// A copy of every entry, in the order they would run.
std::vector<QueuedOperation> SyncQueue::operations() const {
    std::lock_guard lock(mutex_);
    std::vector<QueuedOperation> list;
    list.reserve(entries_.size());
    for (const auto& [order, entry] : entries_) list.push_back(entry);
    return list;
}

std::int64_t SyncQueue::unreadableRows() const {
    std::lock_guard lock(mutex_);
    return unreadable_;
}

// INSERT OR REPLACE resets a mark that was already confirmed back to 0.
void SyncQueue::rememberDeletedSong(const Uuid& songID) {
    std::lock_guard lock(mutex_);
    if (!db_) return;
    try {
        auto& insert = statement("INSERT OR REPLACE INTO deleted_songs (song_id, confirmed) VALUES (?, 0)");
        insert.bind(1, songID.toString());
        insert.exec();
    } catch (const std::exception& e) {
        logger_.error([&] { return std::string("Could not remember a deleted song: ") + e.what(); });
    }
}

void SyncQueue::confirmDeletedSong(const Uuid& songID) {
    std::lock_guard lock(mutex_);
    if (!db_) return;
    try {
        auto& insert = statement("INSERT OR REPLACE INTO deleted_songs (song_id, confirmed) VALUES (?, 1)");
        insert.bind(1, songID.toString());
        insert.exec();
    } catch (const std::exception& e) {
        logger_.error([&] { return std::string("Could not confirm a deleted song: ") + e.what(); });
    }
}

void SyncQueue::forgetDeletedSong(const Uuid& songID) {
    std::lock_guard lock(mutex_);
    if (!db_) return;
    try {
        auto& erase = statement("DELETE FROM deleted_songs WHERE song_id = ?");
        erase.bind(1, songID.toString());
        erase.exec();
    } catch (const std::exception& e) {
        logger_.error([&] { return std::string("Could not forget a deleted song: ") + e.what(); });
    }
}

// Maps each marked song to whether its delete is confirmed. Ids that do not parse are skipped, and
// there is no database or a read fails, the result is empty.
std::unordered_map<Uuid, bool> SyncQueue::deleteMarks() const {
    std::lock_guard lock(mutex_);
    std::unordered_map<Uuid, bool> marks;
    if (!db_) return marks;
    try {
        SQLite::Statement rows(*db_, "SELECT song_id, confirmed FROM deleted_songs");
        while (rows.executeStep())
            if (const auto id = Uuid::fromString(rows.getColumn(0).getString()))
                marks.emplace(*id, rows.getColumn(1).getInt() != 0);
    } catch (const std::exception& e) {
        logger_.error([&] { return std::string("Could not read the deleted songs: ") + e.what(); });
    }
    return marks;
}

// Includes songs with confirmed and with unconfirmed marks.
std::unordered_set<Uuid> SyncQueue::deletedSongs() const {
    std::unordered_set<Uuid> songs;
    for (const auto& [id, confirmed] : deleteMarks()) songs.insert(id);
    return songs;
}

// The in-memory set is updated first, so hasDroppedWork keeps answering for this opening even when
// there is no database or the write fails.
void SyncQueue::rememberDroppedWork(const Uuid& songID) {
    std::lock_guard lock(mutex_);
    droppedWork_.insert(songID); // held for this opening when the disk refuses it
    if (!db_) return;
    try {
        auto& insert = statement("INSERT OR IGNORE INTO dropped_work (song_id) VALUES (?)");
        insert.bind(1, songID.toString());
        insert.exec();
    } catch (const std::exception& e) {
        logger_.error([&] { return std::string("Could not remember a song's dropped work: ") + e.what(); });
    }
}

void SyncQueue::forgetDroppedWork(const Uuid& songID) {
    std::lock_guard lock(mutex_);
    droppedWork_.erase(songID);
    if (!db_) return;
    try {
        auto& erase = statement("DELETE FROM dropped_work WHERE song_id = ?");
        erase.bind(1, songID.toString());
        erase.exec();
    } catch (const std::exception& e) {
        logger_.error([&] { return std::string("Could not forget a song's dropped work: ") + e.what(); });
    }
}

// Answers from memory only; load filled the set from dropped_work.
bool SyncQueue::hasDroppedWork(const Uuid& songID) const {
    std::lock_guard lock(mutex_);
    return droppedWork_.contains(songID);
}

// Returns nullopt when there is no database, when the read fails, or when no rememberTags call has
// recorded the song. An empty set means the song was recorded with no tags.
std::optional<std::set<std::string>> SyncQueue::rememberedTags(const Uuid& songID) const {
    std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    try {
        SQLite::Statement known(*db_, "SELECT 1 FROM pulled_tag_songs WHERE song_id = ?");
        known.bind(1, songID.toString());
        if (!known.executeStep()) return std::nullopt;
        std::set<std::string> names;
        SQLite::Statement rows(*db_, "SELECT tag_name FROM pulled_tags WHERE song_id = ?");
        rows.bind(1, songID.toString());
        while (rows.executeStep()) names.insert(rows.getColumn(0).getString());
        return names;
    } catch (const std::exception& e) {
        logger_.error([&] { return std::string("Could not read the pulled tags: ") + e.what(); });
        return std::nullopt;
    }
}

void SyncQueue::forgetTags(const Uuid& songID) {
    std::lock_guard lock(mutex_);
    if (!db_) return;
    try {
        SQLite::Transaction transaction(*db_);
        // Both tables are cleared in one transaction, so the song goes back to never having been
        // pulled.
        for (const char* sql : {"DELETE FROM pulled_tags WHERE song_id = ?", "DELETE FROM pulled_tag_songs WHERE song_id = ?"}) {
            SQLite::Statement erase(*db_, sql);
            erase.bind(1, songID.toString());
            erase.exec();
        }
        transaction.commit();
    } catch (const std::exception& e) {
        logger_.error([&] { return std::string("Could not forget the pulled tags: ") + e.what(); });
    }
}

// Replaces the song's whole tag set in one transaction; a failure rolls back to the previous set.
// std::set keeps the names unique, so the inserts cannot break the primary key.
void SyncQueue::rememberTags(const Uuid& songID, const std::set<std::string>& names) {
    std::lock_guard lock(mutex_);
    if (!db_) return;
    try {
        SQLite::Transaction transaction(*db_);
        SQLite::Statement clearTags(*db_, "DELETE FROM pulled_tags WHERE song_id = ?");
        clearTags.bind(1, songID.toString());
        clearTags.exec();
        SQLite::Statement song(*db_, "INSERT OR IGNORE INTO pulled_tag_songs (song_id) VALUES (?)");
        song.bind(1, songID.toString());
        song.exec();
        for (const auto& name : names) {
            SQLite::Statement insert(*db_, "INSERT INTO pulled_tags (song_id, tag_name) VALUES (?, ?)");
            insert.bind(1, songID.toString());
            insert.bind(2, name);
            insert.exec();
        }
        transaction.commit();
    } catch (const std::exception& e) {
        logger_.error([&] { return std::string("Could not remember the pulled tags: ") + e.what(); });
    }
}

} // namespace qv
