// The transfers of the file sync: its folders, songs and databases.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "async/FutureChain.h"
#include "QueuedFileSyncService.h"
#include "model/Error.h"
#include "net/Json.h"
#include "storage/DatabaseConnectionProvider.h"
#include "storage/DatabaseManager.h"
#include "storage/SongMetadataFile.h"
#include "storage/StorageError.h"

namespace qv {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

void removeIncoming(const fs::path& final) {
    std::error_code ec;
    const std::string staged = "." + final.filename().string() + ".";
    for (const auto& entry : fs::directory_iterator(final.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(staged) || name.starts_with("." + staged)) fs::remove(entry.path(), ec);
    }
}

fs::path incomingPath(const fs::path& final) { return final.parent_path() / ("." + final.filename().string() + ".incoming"); }

std::unordered_set<std::string> databaseCommitIDs(const fs::path& file) {
    std::unordered_set<std::string> ids;
    const QByteArray uri = QUrl::fromLocalFile(QString::fromStdString(file.string())).toEncoded() + "?immutable=1";
    SQLite::Database db(uri.toStdString(), SQLite::OPEN_READONLY | SQLite::OPEN_URI);
    db.exec("PRAGMA trusted_schema=OFF");
    const auto& names = DatabaseConnectionProvider::shared();
    if (!db.tableExists(names.commits.name)) return ids;
    SQLite::Statement rows(db, "SELECT \"" + std::string(names.commitId.name) + "\" FROM \"" + std::string(names.commits.name) + "\"");
    while (rows.executeStep()) ids.insert(rows.getColumn(0).getString());
    return ids;
}

} // namespace

// A 404 that a delete takes as done carries nothing to judge.
QFuture<void> QueuedFileSyncService::acknowledged(const net::HttpResponse& response) {
    if (response.ok() && !synccheck::isAcknowledgement(response.body))
        return chain::failed<void>(SyncError::invalidResponse());
    return chain::done();
}

// ---- folders -----------------------------------------------------------------------------------

fs::path QueuedFileSyncService::ownFolder(const Uuid& songID) const { return storage_.songFolder(userId, songID); }

fs::path QueuedFileSyncService::folderFor(const Uuid& songID, const std::optional<std::string>& ownerID) const {
    // The folder provider refuses owner ids that are not one safe component.
    return ownerID ? storage_.sharedSongFolder(userId, *ownerID, songID) : ownFolder(songID);
}

std::string QueuedFileSyncService::songNameFor(const Uuid& songID, const std::optional<std::string>& ownerID) const {
    const auto nameIn = [&](const std::optional<std::string>& owner) -> std::optional<std::string> {
        try {
            return readSongMetadata(storage_.metadataURL(folderFor(songID, owner))).name;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    if (auto name = nameIn(ownerID)) return *name;
    // Work that names no owner (tags, fragment deletes) may be of a song shared with the user, kept
    // in the folder of its owner.
    if (!ownerID) {
        try {
            std::error_code ec;
            for (const auto& owner : fs::directory_iterator(storage_.sharedFolder(userId), ec))
                if (auto name = nameIn(owner.path().filename().string())) return *name;
        } catch (const std::exception&) {
        }
    }
    if (const auto it = rememberedNames_.find(songID); it != rememberedNames_.end()) return it->second;
    return "Song " + songID.toString().substr(0, 8);
}

std::string QueuedFileSyncService::songNameIn(const fs::path& folder) const {
    try {
        return readSongMetadata(storage_.metadataURL(folder)).name;
    } catch (const std::exception&) {
        return "Song " + folder.filename().string().substr(0, 8); // a song's folder is named by its id
    }
}

std::optional<SyncError> QueuedFileSyncService::awayNow(const fs::path& file, const std::string& shown,
                                                        const std::string& songName) {
    // Opened as the upload will open it: a mode or a folder that forbids reading shows here.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return SyncError::localFileNotFound(shown, songName);
        return SyncError::localFileUnreadable(shown, songName);
    }
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return SyncError::localFileNotFound(shown, songName);
    return std::nullopt;
}

UnsendableError QueuedFileSyncService::overCap(const std::string& songName, const std::string& shown, std::int64_t cap) {
    const bool gibibytes = cap % (std::int64_t(1) << 30) == 0;
    const std::string size = std::to_string(cap >> (gibibytes ? 30 : 20)) + (gibibytes ? " GiB" : " MiB");
    return UnsendableError("The song \"" + songName + "\" cannot sync its file \"" + shown +
                           "\": it is larger than the sync accepts (" + size + ")");
}

std::optional<SyncError> QueuedFileSyncService::databaseAway(const fs::path& folder, const std::string& songName) const {
    return awayNow(storage_.databasePath(folder), std::string(songDatabaseFileName), songName);
}

void QueuedFileSyncService::storeBranchVersion(const fs::path& folder, const std::string& branch,
                                               const std::string& head, std::int64_t version) {
    // Written while the database is away (an answer that came meanwhile), it would start a new one
    // the song cannot load from. The work waits for it instead; a replayed push is taken as done.
    if (auto away = databaseAway(folder, songNameIn(folder))) throw *away;
    storage_.saveServerBranch(folder, RemoteBranch{branch, "origin", CommitID{head}, version, clock_.now()});
}

void QueuedFileSyncService::forgetServerCopy(const Uuid& songID, const fs::path& folder) {
    // Its heads would have a push send only what followed them, under versions the new copy never had;
    // they are the sync's own rows of the song's database.
    const std::string file = storage_.databasePath(folder);
    if (awayNow(file, std::string(songDatabaseFileName), songNameIn(folder))) return;
    SQLite::Database db(file, SQLite::OPEN_READWRITE, 5000);
    const auto& names = DatabaseConnectionProvider::shared();
    SQLite::Transaction transaction(db);
    if (db.tableExists(std::string(names.remoteBranches.name))) {
        SQLite::Statement heads(db, "DELETE FROM \"" + std::string(names.remoteBranches.name) + "\" WHERE \"" +
                                        std::string(names.rbRemoteName.name) + "\" = 'origin'");
        heads.exec();
    }
    if (db.tableExists(std::string(names.branchVersions.name)))
        db.exec("DELETE FROM \"" + std::string(names.branchVersions.name) + "\"");
    transaction.commit();
    // Its tags, taken for deleted on the server, would be deleted here at the next pull.
    queue_->forgetTags(songID);
}

QueuedFileSyncService::FileStamp QueuedFileSyncService::FileStamp::of(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    const auto nanoseconds = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return {true, std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::int64_t(st.st_size),
            nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// Reading the names decodes the song's whole history, once per fragment otherwise. A commit changes
// the database file or its -wal, so their stamps tell a stale answer. A change made within the
// file system's timestamp granularity of the read could keep the stamp, so an answer is kept only
// when the last change is a second older than the read.
std::unordered_map<Uuid, std::string> QueuedFileSyncService::fragmentNamesIn(const fs::path& folder) {
    const fs::path database = storage_.databasePath(folder);
    const fs::path wal = database.string() + "-wal";
    const FileStamp databaseBefore = FileStamp::of(database), walBefore = FileStamp::of(wal);
    const std::string key = folder.string();
    if (const auto it = fragmentNames_.find(key);
        it != fragmentNames_.end() && it->second.database == databaseBefore && it->second.wal == walBefore)
        return it->second.names;
    fragmentNames_.erase(key);
    auto names = storage_.referencedFragmentsIn(folder);
    const std::int64_t settled =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() -
        1000000000;
    if (databaseBefore.exists && databaseBefore.modified < settled && walBefore.modified < settled &&
        FileStamp::of(database) == databaseBefore && FileStamp::of(wal) == walBefore)
        fragmentNames_[key] = {databaseBefore, walBefore, names};
    return names;
}

// Only a process that died leaves such files: this one removes its own on every failure. So each
// audio folder is listed once per service (again when it is a new folder under the same name), not
// once per fragment, which made a folder of n fragments cost n listings.
void QueuedFileSyncService::removeLeftovers(const fs::path& final) {
    const fs::path folder = final.parent_path();
    // A folder removed and made again may get the old inode number, but not the old birth time.
    struct statx st {};
    if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0) return;
    const std::int64_t born = (st.stx_mask & STATX_BTIME)
                                  ? std::int64_t(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec
                                  : 0;
    const std::uint64_t device = (std::uint64_t(st.stx_dev_major) << 32) | st.stx_dev_minor;
    Leftovers& listed = leftovers_[folder.string()];
    if (!listed.listed || listed.device != device || listed.inode != st.stx_ino || listed.born != born) {
        listed = {true, device, st.stx_ino, born, {}};
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            std::string name = entry.path().filename().string();
            if (name.starts_with(".")) listed.hidden.insert(std::move(name));
        }
    }
    const std::string staged = "." + final.filename().string() + ".";
    for (auto it = listed.hidden.begin(); it != listed.hidden.end();) {
        if (it->starts_with(staged) || it->starts_with("." + staged)) {
            std::error_code ec;
            fs::remove(folder / *it, ec);
            it = listed.hidden.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- songs and databases -----------------------------------------------------------------------

QFuture<void> QueuedFileSyncService::createSong(Uuid songID, std::string songName, std::string token) {
    const json body = {{"id", songID.toString()}, {"name", songName}};
    auto reply = send("POST", urlFor("api/songs"), token, QByteArray::fromStdString(body.dump()), "application/json");
    // A song the server already has is created.
    return chain::andThen(reply.onFailed([](const SyncError& e) -> net::HttpResponse {
        if (e.errorCase() == SyncError::Case::serverError && e.statusCode() == 409) return net::HttpResponse{409, {}, {}};
        throw e;
    }),
                          [](const net::HttpResponse& r) { return acknowledged(r); });
}

QFuture<void> QueuedFileSyncService::deleteSong(Uuid songID, std::string token) {
    return chain::andThen(send("DELETE", urlFor("api/songs/" + songID.toString()), token, {}, {}, SyncLimits::json, true),
                          [](const net::HttpResponse& r) { return acknowledged(r); });
}

QFuture<void> QueuedFileSyncService::uploadDatabase(fs::path folder, Uuid songID, std::string songName,
                                                    std::optional<std::string> ownerID, std::string token) {
    const fs::path file = storage_.databasePath(folder);
    if (!ownerID) logger_.info([&] { return "Uploading database for song " + songID.toString() + ", user " + userId; });
    std::error_code ec;
    // Never taken as nothing to send: the server would list the song without its database.
    if (auto away = databaseAway(folder, songName)) return chain::failed<void>(*away);
    // A consistent copy, never the live file that a save may be writing.
    const fs::path copy = folder / (".upload-" + Uuid::random().toString() + ".sqlite");
    try {
        SQLite::Database source(file.string(), SQLite::OPEN_READONLY, 5000);
        source.backup(copy.string().c_str(), SQLite::Database::Save);
        SQLite::Database copied(copy.string(), SQLite::OPEN_READWRITE);
        copied.exec("PRAGMA journal_mode=DELETE");
    } catch (const std::exception& e) {
        fs::remove(copy, ec);
        return chain::failed<void>(StorageError(std::string("Could not copy the song database: ") + e.what()));
    }
    if (fs::file_size(copy, ec) > std::uint64_t(SyncLimits::database)) {
        fs::remove(copy, ec);
        return chain::failed<void>(overCap(songName, std::string(songDatabaseFileName), SyncLimits::database));
    }
    net::HttpRequest request;
    request.method = "PUT";
    request.url = urlFor("api/songs/" + songID.toString() + "/database");
    request.bearer(token);
    request.inactivityTimeout = requestTimeout;
    request.header("Content-Type", "application/x-sqlite3");
    request.bodyFile = copy;
    request.maxResponseBytes = SyncLimits::json;
    QPointer<QueuedFileSyncService> self(this);
    auto sent = http_->send(std::move(request));
    return chain::andThen(
        sent.then(QtFuture::Launch::Sync,
                  [copy](QFuture<net::HttpResponse> done) {
                      std::error_code removeError;
                      fs::remove(copy, removeError);
                      return done.result(); // rethrows
                  }),
        [self, songID, ownerID](const net::HttpResponse& response) {
            if (!response.ok()) return chain::failed<void>(failureOf(response));
            if (!synccheck::isAcknowledgement(response.body)) return chain::failed<void>(SyncError::invalidResponse());
            if (self) {
                if (ownerID)
                    self->logger_.info([&] {
                        return "Uploaded shared song database for owner " + *ownerID + ", song " + songID.toString();
                    });
                else
                    self->logger_.info([&] { return "Successfully uploaded database for song " + songID.toString(); });
            }
            return chain::done();
        });
}

QFuture<void> QueuedFileSyncService::downloadDatabase(Uuid songID, std::string songName, std::string token) {
    const fs::path folder = ownFolder(songID);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return chain::failed<void>(StorageError("Could not create the song folder: " + ec.message()));
    const fs::path final = storage_.databasePath(folder);
    removeIncoming(final);
    const fs::path incoming = incomingPath(final);
    net::HttpRequest request;
    request.url = urlFor("api/songs/" + songID.toString() + "/database");
    request.bearer(token);
    request.inactivityTimeout = requestTimeout;
    request.maxResponseBytes = SyncLimits::database;
    QPointer<QueuedFileSyncService> self(this);
    net::DownloadOptions staged;
    staged.syncName = false; // only the final name needs to outlast a power cut
    return chain::andThen(http_->download(std::move(request), incoming, staged), [self, songID, songName, folder, final,
                                                                            incoming](const net::HttpResponse& response) {
        std::error_code ec;
        if (!response.ok()) return chain::failed<void>(failureOf(response));
        if (!self) return chain::failed<void>(std::runtime_error("The sync service was stopped"));
        // Deleted while it came: the song is not written back.
        if (self->isSongDeleted(songID)) {
            fs::remove(incoming, ec);
            return chain::done();
        }
        std::string why;
        if (!synccheck::isSongDatabase(incoming, songID, &why)) {
            fs::remove(incoming, ec);
            self->logger_.error([&] { return "Downloaded database for song " + songID.toString() + " " + why; });
            return chain::failed<void>(SyncError::invalidResponse());
        }
        // Never replace a local database holding commits the download lacks; the commit sync exchanges
        // history instead.
        const auto local = self->storage_.commitHashes(folder);
        if (!local.empty()) {
            const auto incomingIDs = databaseCommitIDs(incoming);
            const auto lacking = std::count_if(local.begin(), local.end(),
                                               [&](const std::string& id) { return !incomingIDs.count(id); });
            if (lacking > 0) {
                fs::remove(incoming, ec);
                self->logger_.warn([&] {
                    return "Downloaded database for song " + songID.toString() + " lacks " + std::to_string(lacking) +
                           " local commits; keeping the local database";
                });
                return chain::done();
            }
        }
        fs::remove(final.string() + "-wal", ec);
        fs::remove(final.string() + "-shm", ec);
        fs::rename(incoming, final, ec);
        if (ec) {
            fs::remove(incoming, ec);
            return chain::failed<void>(StorageError("Could not store the downloaded database: " + ec.message()));
        }
        // Later commits go into this file; its name must outlast a power cut as they do.
        net::syncFolderOf(final);
        const fs::path metadata = self->storage_.metadataURL(folder);
        if (!fs::exists(metadata, ec)) {
            const Date now = self->clock_.now();
            writeSongMetadata(metadata, SongMetadata{songID, songName, now, now, std::nullopt});
        }
        self->changedOnDisk(songID);
        return chain::done();
    });
}

} // namespace qv
