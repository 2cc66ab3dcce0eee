/*
 * Fetches a shared song's database and audio fragments over the UserApiClient and installs them
 * under the folder the provider names. ensureDatabase either accepts an existing song.sqlite or
 * downloads one, stages it, checks it, writes both metadata files, renames it into place and marks
 * the song in the cache. downloadMissingFragments keeps a Run record that a pump function and
 * every request callback update, starting at most parallelFragments requests at a time. Each file
 * is staged beside its target under a temporary name and renamed; the stage is removed on failure.
 */
#include "collab/SharedSongDownloader.h"

#include <sqlite3.h>

#include <QPromise>
#include <QUrl>

#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <system_error>

#include "audio/AudioFile.h"
#include "collab/CollabRecords.h"
#include "collab/SharedSongsCache.h"
#include "collab/UserApiClient.h"
#include "model/HistoryRecords.h"
#include "async/Async.h"
#include "net/Http.h"
#include "storage/ProjectService.h"
#include "storage/SongFolderProvider.h"
#include "storage/SongMetadataFile.h"
#include "storage/StorageError.h"
#include "async/SyncAsync.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// The random value and the process-wide counter keep two stages in one folder apart; for
// "song.sqlite" the first call gives ".download-<random>-0-song.sqlite".
std::string temporaryName(std::string_view base) {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    return ".download-" + std::to_string(random()) + "-" + std::to_string(counter++) + "-" + std::string(base);
}

// The error_code overload never throws, so cleanup inside a catch cannot replace the failure being
// reported.
void removeQuietly(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
}

} // namespace

SharedSongError::SharedSongError(Kind kind)
    : Error(kind == Kind::downloadFailed ? "Failed to download song data" : "Not authenticated")
    , kind_(kind) {}

void checkDownloadedSongDatabase(const fs::path& file, const Uuid& songID) {
    static const std::set<std::string> songTables = {"project",  "commits",         "branches",
                                                     "snapshots", "branch_versions", "tags",
                                                     "remote_branches", "track_input_settings", "sqlite_sequence"};
    const auto refuse = [] { throw SharedSongError(SharedSongError::Kind::downloadFailed); };
    sqlite3* raw = nullptr;
    // Percent-encoding every character but "/" keeps a '?', '#' or '%' in the path from being read
    // as URI syntax; immutable=1 tells SQLite the file will not change, so it takes no locks.
    const std::string uri = "file:" + QUrl::toPercentEncoding(QString::fromStdString(file.string()), "/").toStdString() +
                            "?immutable=1";
    const int opened = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    // Owns the handle even when opening failed, since sqlite3_open_v2 may still return one that
    // must be closed.
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, &sqlite3_close_v2);
    if (opened != SQLITE_OK) refuse();
    // Defensive mode, an untrusted schema and disabled triggers and views limit what the file's
    // own schema can make SQLite run during the checks.
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    // Runs `sql` and calls `row` on each result row; a failed prepare or a step ending other than
    // SQLITE_DONE refuses, and the statement is still finalised because the unique_ptr unwinds
    // with the throw.
    const auto each = [&](const char* sql, auto&& row) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db.get(), sql, -1, &raw, nullptr) != SQLITE_OK) refuse();
        const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, &sqlite3_finalize);
        int step;
        while ((step = sqlite3_step(statement.get())) == SQLITE_ROW)
            row(statement.get());
        if (step != SQLITE_DONE) refuse();
    };
    const auto text = [](sqlite3_stmt* s, int column) {
        const auto* value = sqlite3_column_text(s, column);
        return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
    };
    bool sound = false;
    // `sound` keeps only the last row's verdict; a damaged file returns problem rows instead of
    // the single "ok".
    each("PRAGMA quick_check", [&](sqlite3_stmt* s) { sound = text(s, 0) == "ok"; });
    if (!sound) refuse();
    std::set<std::string> tables;
    // Listed tables are collected and indexes pass; anything else refuses, including an unlisted
    // table, so a file with "project", "commits" and an "extras" table fails.
    each("SELECT type, name FROM sqlite_schema", [&](sqlite3_stmt* s) {
        const std::string type = text(s, 0), name = text(s, 1);
        if (type == "table" && songTables.count(name)) tables.insert(name);
        else if (type != "index") refuse(); // triggers, views, virtual or unknown tables
    });
    if (!tables.count("project") || !tables.count("commits")) refuse();
    // Everything after the load keys on the database's own id: it must be the listed song.
    if (songRowsProblem(db.get(), songID)) refuse();
}

bool storedSongIs(const fs::path& file, const Uuid& songID) {
    sqlite3* raw = nullptr;
    // Opened by plain path, read-only; only the song rows are tested here, with no quick_check or
    // schema scan.
    const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, &sqlite3_close_v2);
    if (opened != SQLITE_OK) return false;
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    return !songRowsProblem(db.get(), songID);
}

void writeSharedMetadataFile(const fs::path& songFolder, const SharedSongInfo& info) {
    writePrivateFileAtomically(songFolder / "shared_metadata.json", encodeSharedMetadata(info));
}

SharedSongDownloader::SharedSongDownloader(UserApiClient* client, SharedSongsCache* cache,
                                           const SongFolderProviding* folders, Limits limits, QObject* parent)
    : QObject(parent)
    , client_(client ? *client : UserApiClient::shared())
    , cache_(cache ? *cache : SharedSongsCache::shared())
    , folders_(folders ? *folders : SongFolderProvider::shared())
    , limits_(limits) {}

fs::path SharedSongDownloader::songFolder(const std::string& userID, const SharedSongInfo& info) const {
    const fs::path folder = folders_.sharedSongFolder(userID, info.ownerID, info.songID);
    requireInside(folder, folders_.sharedFolder(userID));
    return folder;
}

bool SharedSongDownloader::hasCachedCopy(const std::string& userID, const SharedSongInfo& info) const {
    std::error_code ec;
    // Filesystem errors make this false instead of throwing, though songFolder itself can still
    // throw.
    return fs::is_regular_file(folders_.databasePath(songFolder(userID, info)), ec);
}

QFuture<QByteArray> SharedSongDownloader::downloadSharedDatabase(const SharedSongInfo& info) {
    Pending<QByteArray> pending;
    net::settle(
        client_.send({"GET", {"api", "songs", info.songID.toString(), "database"}, {}, std::nullopt,
                      limits_.maxDatabaseBytes}),
        this,
        [this, pending](const net::HttpResponse& response) {
            // A non-OK status is logged with its code and body text and becomes downloadFailed; a
            // transport failure reaches the caller unchanged through the second callback.
            if (response.ok()) return pending.resolve(response.body);
            logger_.error([&] {
                return "Database download failed: HTTP " + std::to_string(response.status) + " - " +
                       plainLogText(response.body);
            });
            pending.reject(std::make_exception_ptr(SharedSongError(SharedSongError::Kind::downloadFailed)));
        },
        [pending](std::exception_ptr error) { pending.reject(error); });
    return pending.future();
}

QFuture<QByteArray> SharedSongDownloader::downloadSharedFragment(const SharedSongInfo& info,
                                                                 const ProjectState::Fragment& fragment) {
    return client_
        .send({"GET", {"api", "songs", info.songID.toString(), "fragments", fragment.id.toString()}, {}, std::nullopt,
               limits_.maxFragmentBytes})
        .then([](const net::HttpResponse& response) {
            // A failed status is not logged here; the throw inside then() becomes the future's
            // exception, which downloadMissingFragments records for its warning.
            if (!response.ok()) throw SharedSongError(SharedSongError::Kind::downloadFailed);
            return response.body;
        });
}

QFuture<bool> SharedSongDownloader::ensureDatabase(const std::string& userID, const SharedSongInfo& info) {
    fs::path folder;
    // A throw from songFolder or the cached-copy test comes back as a failed future, not out of
    // the call.
    try {
        folder = songFolder(userID, info);
        if (hasCachedCopy(userID, info)) {
            // A cached copy naming another song fails the open instead of being replaced by a
            // download.
            if (!storedSongIs(folders_.databasePath(folder), info.songID)) {
                logger_.error("The cached song database names another song");
                throw SharedSongError(SharedSongError::Kind::downloadFailed);
            }
            logger_.info("Using cached version, will sync commits");
            return QtFuture::makeReadyFuture(false);
        }
    } catch (...) {
        return net::failedFuture<bool>(std::current_exception());
    }
    logger_.info("No cached version, downloading database...");
    Pending<bool> pending;
    net::settle(
        downloadSharedDatabase(info), this,
        [this, pending, folder, userID, info](const QByteArray& bytes) {
            const fs::path database = folders_.databasePath(folder);
            const fs::path staged = folder / temporaryName("song.sqlite");
            try {
                fs::create_directories(folder);
                writePrivateFileAtomically(staged, std::string_view(bytes.constData(), bytes.size()));
                checkDownloadedSongDatabase(staged, info.songID);
                const Date now = Date::now();
                writePrivateFileAtomically(folders_.metadataURL(folder),
                                           encodeSongMetadata(SongMetadata::make(info.songID, info.songName, now)));
                writeSharedMetadataFile(folder, info);
                // Last: only a complete song is ever taken for a cached copy.
                fs::rename(staged, database);
            } catch (...) {
                // Only the stage is removed; metadata files already written stay, but without
                // song.sqlite the folder is not taken for a cached copy.
                removeQuietly(staged);
                return pending.reject(std::current_exception());
            }
            // The cache is told only after the rename succeeded.
            cache_.markDownloaded(userID, info.songID);
            pending.resolve(true);
        },
        [pending](std::exception_ptr error) { pending.reject(error); });
    return pending.future();
}

QFuture<void> SharedSongDownloader::downloadMissingFragments(const std::string& userID, const SharedSongInfo& info,
                                                             std::vector<ProjectState::Fragment> fragments) {
    // Shared through a shared_ptr by the pump and every callback, so it outlives this call until
    // the last request ends; `next` is the first unstarted index and `running` counts requests in
    // flight.
    struct Run {
        std::vector<ProjectState::Fragment> fragments;
        std::vector<std::string> failures; // by index; empty when it arrived or was present
        std::vector<bool> done;
        fs::path audio;
        std::size_t next = 0, running = 0;
        bool finished = false;
        QPromise<void> promise;
    };
    auto run = std::make_shared<Run>();
    run->promise.start();
    try {
        // A linked audio folder that leads nowhere or out of the song is refused, never followed.
        run->audio = makeAudioFolder(songFolder(userID, info));
    } catch (...) {
        // If the audio folder cannot be made, the future fails at once and no fragment is tried.
        run->promise.setException(std::current_exception());
        run->promise.finish();
        return run->promise.future();
    }
    run->fragments = std::move(fragments);
    run->failures.assign(run->fragments.size(), {});
    run->done.assign(run->fragments.size(), false);

    auto finishIfDone = [this, run] {
        // Waits until nothing runs and every index has been started; `finished` keeps the promise
        // from finishing twice when a callback and the pump both reach here.
        if (run->finished || run->running || run->next < run->fragments.size()) return;
        run->finished = true;
        for (std::size_t i = 0; i < run->fragments.size(); ++i)
            if (!run->failures[i].empty())
                logger_.warn([&] { return "Failed to download fragment: " + run->fragments[i].audioFileURL; });
        // Finishes without an exception even when fragments failed; failures show only as WARN
        // lines.
        run->promise.finish();
    };
    // Starts fragments until `parallelFragments` run; those already on disk cost no request.
    auto pump = std::make_shared<std::function<void()>>();
    *pump = [this, run, info, finishIfDone, weak = std::weak_ptr<std::function<void()>>(pump)] {
        // max(1, ...) keeps a limit of 0 or less working one at a time; with the default 4 and ten
        // fragments, four start and each answer starts the next.
        while (run->running < static_cast<std::size_t>(std::max(1, limits_.parallelFragments)) &&
               run->next < run->fragments.size()) {
            const std::size_t i = run->next++;
            const auto& fragment = run->fragments[i];
            fs::path target;
            try {
                // A name fragmentFilePath refuses is recorded and skipped without a request, and
                // the loop moves on to fill the slot.
                target = fragmentFilePath(run->audio.parent_path(), fragment.audioFileURL);
            } catch (const std::exception&) {
                run->failures[i] = "unsafe file name";
                continue;
            }
            std::error_code ec;
            // A file already present is kept and costs neither a request nor a slot.
            if (fs::exists(target, ec)) continue;
            ++run->running;
            // A strong reference taken from the weak one; the pump holds itself only weakly, so
            // the function does not keep itself alive.
            auto again = weak.lock();
            net::settle(
                downloadSharedFragment(info, fragment), this,
                [run, i, target, again, finishIfDone](const QByteArray& bytes) {
                    const fs::path staged = target.parent_path() / temporaryName(target.filename().string());
                    try {
                        writePrivateFileAtomically(staged, std::string_view(bytes.constData(), bytes.size()));
                        (void)AudioFile::open(staged).info(); // what is not audio never lands in the song
                        fs::rename(staged, target);
                    } catch (const std::exception& e) {
                        // A failure to write, open as audio or rename drops the stage and records
                        // the message for the warning.
                        removeQuietly(staged);
                        run->failures[i] = e.what();
                    }
                    // The slot is freed before the pump runs again, so the next fragment can take
                    // it.
                    --run->running;
                    if (again) (*again)();
                    finishIfDone();
                },
                [run, i, again, finishIfDone](std::exception_ptr error) {
                    // A transport or status failure is recorded the same way, and the slot is
                    // freed and refilled.
                    run->failures[i] = describeError(error);
                    --run->running;
                    if (again) (*again)();
                    finishIfDone();
                });
        }
        // Covers runs that start no request: with an empty list or every file present, the promise
        // finishes here on the first pump.
        finishIfDone();
    };
    (*pump)();
    // The pump lives while fragments are in flight: each callback holds it.
    return run->promise.future();
}

} // namespace qv
