#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "SyncOperation.h"
#include "log/Logger.h"
#include "model/Date.h"

namespace SQLite {
class Database;
class Statement;
}

namespace qv {

// One waiting piece of work. `id` is the entry's own identity (remove and mark go by it); the
// operation's id is what makes two entries the same work.
struct QueuedOperation {
    Uuid id;
    SyncOperation operation;
    Date createdAt;
    std::int64_t retryCount = 0;
    std::optional<std::string> lastError;

    static QueuedOperation make(SyncOperation operation);
};

// The persisted, per-user list of file sync work: "users/<user id>/sync_queue.sqlite" in the data
// root, a row per entry. Every change is one SQLite transaction (WAL), so a process killed at any
// point leaves the queue as it was before or after that change. Thread-safe; each call runs whole.
//
// Ordering: first in, first out, with two rules that keep one song's work in the order it was
// queued: an entry sent to the back after its third failure takes the song's later entries along,
// and a `createSong` goes in front of the song's waiting entries. An entry waiting for something
// outside the sync (a file that is away) stands aside instead: to the back at once, alone.
class SyncQueue {
public:
    // The queue of that file, shared: one object per file in the process.
    static std::shared_ptr<SyncQueue> open(const std::filesystem::path& file);
    // "users/<user id>/sync_queue.sqlite" below `dataRoot`; the user id must be one safe component.
    static std::filesystem::path fileFor(const std::filesystem::path& dataRoot, std::string_view userID);

    ~SyncQueue();
    SyncQueue(const SyncQueue&) = delete;
    SyncQueue& operator=(const SyncQueue&) = delete;

    const std::filesystem::path& file() const { return file_; }

    // Adds the operation at the back (a `createSong` in front of its song's entries). An entry of the
    // same operation id that waits (is not in flight) takes the newer payload in place instead.
    // Returns false only when the change could not be stored.
    bool enqueue(const SyncOperation& operation);
    // Takes the entry out. A row the disk refuses to delete (a full disk) is still taken out: its work
    // is done and never runs again here; the row goes at a later change of the queue or retryRemovals.
    void remove(const Uuid& entryID);
    // Deletes the rows of removed entries that the disk refused before.
    void retryRemovals();
    // Rows of removed entries still on disk.
    std::int64_t unremovedRows() const;
    // How a failed entry stands to its song's later entries.
    enum class Failure {
        holdsSong,   // the third and every later failure send it, with them, to the back
        standsAside, // every failure sends it alone to the back, so they go ahead
    };
    // Counts a failure and moves the entry as `failure` says; in memory too when the disk refuses it.
    void markFailed(const Uuid& entryID, const std::string& message, Failure failure = Failure::holdsSong);
    void clear();
    // Drops the song's waiting entries (a running one finishes); returns how many went. For a song
    // deleted here: its uploads, pushes and downloads have nothing left to send or to write into.
    std::int64_t dropSong(const Uuid& songID);

    // The entry is being performed: an equal operation enqueued meanwhile waits behind it.
    void setInFlight(const Uuid& entryID, bool inFlight);

    std::int64_t count() const;
    std::optional<QueuedOperation> peek() const;
    // The first entry, in queue order, that `eligible` accepts; `eligible` sees every entry before it.
    std::optional<QueuedOperation> firstWhere(const std::function<bool(const QueuedOperation&)>& eligible) const;
    std::vector<QueuedOperation> operations() const;
    // Rows kept on disk that this version cannot read.
    std::int64_t unreadableRows() const;

    // Whether work meant for the queue may have been lost: the program that had it open before ended
    // without closing it (a crash), or closed it while work its store had refused was kept in memory,
    // or its file could not be read; or workLost() was called since. Stays so, across openings too,
    // until lostWorkRecovered(). A mark file beside the queue, present while it is open, carries it.
    bool mayHaveLostWork() const;
    void workLost();
    void lostWorkRecovered();

    // Songs deleted here or found deleted elsewhere: none of their work is queued again, across
    // restarts, while the mark stays. A mark is confirmed once the server said the song is gone (its
    // delete went through, or it was found deleted elsewhere); until then the delete may still be
    // refused, and the mark taken back. Kept in the queue's file; a change the disk refuses holds for
    // this opening only.
    void rememberDeletedSong(const Uuid& songID); // not confirmed: a delete here, on its way
    void confirmDeletedSong(const Uuid& songID);
    void forgetDeletedSong(const Uuid& songID);
    std::unordered_set<Uuid> deletedSongs() const;
    // The marks by song: true once confirmed.
    std::unordered_map<Uuid, bool> deleteMarks() const;

    // Songs whose work the queue dropped unsent (the server lacked the song) and that the look for
    // work the server lacks has not taken again since: they hold work the server never received.
    void rememberDroppedWork(const Uuid& songID);
    void forgetDroppedWork(const Uuid& songID);
    bool hasDroppedWork(const Uuid& songID) const;

    // The tag names the last successful tag pull of a song listed.
    std::optional<std::set<std::string>> rememberedTags(const Uuid& songID) const;
    void rememberTags(const Uuid& songID, const std::set<std::string>& names);
    // The song's tag pulls start again as the first: the server's copy the last pull read is gone.
    void forgetTags(const Uuid& songID);

    // A row as stored; nothing when a column does not decode.
    static std::optional<QueuedOperation> decodeRow(std::string_view entryID, std::string_view operationJson,
                                                    double createdAt, std::int64_t retryCount,
                                                    std::optional<std::string_view> lastError);

private:
    explicit SyncQueue(std::filesystem::path file);
    void load();
    // Marks kept by a version that had no confirmation: those whose delete no entry waits to send
    // were confirmed.
    void confirmSentDeletes();
    bool appendRow(const QueuedOperation& entry, std::int64_t order);
    void eraseFromIndex(const Uuid& entryID);
    void retryRemovalsLocked();
    // The order of a new entry at the back: behind every row, a removed one still on disk too.
    std::int64_t backOrder() const;
    // The statement of `sql`, prepared once and reset for new bindings.
    SQLite::Statement& statement(const char* sql);

    const Logger logger_{"SyncQueue"};
    std::filesystem::path file_;
    std::unique_ptr<SQLite::Database> db_;
    // Declared after db_, so they are finalized before it closes.
    std::unordered_map<const char*, std::unique_ptr<SQLite::Statement>> statements_;
    mutable std::mutex mutex_;
    std::map<std::int64_t, QueuedOperation> entries_; // by order
    std::unordered_map<Uuid, std::int64_t> orderOf_;
    std::unordered_map<std::string, std::vector<Uuid>> byOperation_;
    std::unordered_set<Uuid> inFlight_;
    std::int64_t unreadable_ = 0;
    std::unordered_map<Uuid, std::int64_t> unremoved_; // entry id, order: done, row still on disk
    bool lostWork_ = false;
    std::unordered_set<Uuid> droppedWork_;
};

} // namespace qv
