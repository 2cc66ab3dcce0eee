// The transfers of the file sync: songs, databases, fragments, commits, branches and tags.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>


#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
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

// ---- checks ------------------------------------------------------------------------------------

namespace synccheck {

namespace {
std::uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint64_t le64(const unsigned char* p) { return le32(p) | (std::uint64_t(le32(p + 4)) << 32); }
} // namespace

namespace {
// Walks the chunk headers only: a fragment's sizes are checked without reading its samples.
// `read` fills `n` bytes at an offset and answers whether it could.
template <typename Read>
bool waveChunksMatch(std::uint64_t size, Read&& read) {
    unsigned char head[44];
    if (size < 12 || !read(0, size < 44 ? 12 : 44, head)) return false;
    const unsigned char* p = head;
    const bool rf64 = std::memcmp(p, "RF64", 4) == 0;
    if (!rf64 && std::memcmp(p, "RIFF", 4) != 0) return false;
    if (std::memcmp(p + 8, "WAVE", 4) != 0) return false;
    std::uint64_t riffSize = le32(p + 4);
    std::uint64_t dataSize64 = 0;
    if (rf64) {
        if (size < 12 + 8 + 24 || std::memcmp(p + 12, "ds64", 4) != 0) return false;
        riffSize = le64(p + 20);
        dataSize64 = le64(p + 28);
    }
    if (riffSize != size - 8) return false;
    std::uint64_t at = 12;
    bool sawFormat = false;
    bool sawData = false;
    while (at < size) {
        if (size - at < 8) return false;
        unsigned char header[8];
        if (!read(at, 8, header)) return false;
        std::uint64_t chunk = le32(header + 4);
        if (rf64 && std::memcmp(header, "data", 4) == 0 && chunk == 0xFFFFFFFFu) chunk = dataSize64;
        if (std::memcmp(header, "fmt ", 4) == 0) sawFormat = true;
        if (std::memcmp(header, "data", 4) == 0) sawData = true;
        const std::uint64_t padded = chunk + (chunk & 1);
        if (padded > size - at - 8) {
            // A final odd-sized chunk without its pad byte still ends the file exactly.
            if (chunk == size - at - 8) return sawFormat && sawData;
            return false;
        }
        at += 8 + padded;
    }
    return at == size && sawFormat && sawData;
}
} // namespace

bool isCompleteWaveBytes(std::string_view bytes) {
    return waveChunksMatch(bytes.size(), [&](std::uint64_t at, std::size_t n, unsigned char* out) {
        if (at > bytes.size() || bytes.size() - at < n) return false;
        std::memcpy(out, bytes.data() + at, n);
        return true;
    });
}

bool isCompleteWave(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool complete = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        std::uint64_t(st.st_size) <= std::uint64_t(SyncLimits::fragment)) {
        complete = waveChunksMatch(std::uint64_t(st.st_size), [&](std::uint64_t at, std::size_t n, unsigned char* out) {
            std::size_t got = 0;
            while (got < n) {
                const ssize_t r = ::pread(fd, out + got, n - got, off_t(at + got));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return false;
                got += std::size_t(r);
            }
            return true;
        });
    }
    ::close(fd);
    return complete;
}

bool isCommitHash(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {
std::unique_ptr<SQLite::Database> openUntrusted(const fs::path& file) {
    // Immutable: no journal, no -wal or -shm beside a file that is not ours yet.
    const QByteArray uri = QUrl::fromLocalFile(QString::fromStdString(file.string())).toEncoded() + "?immutable=1";
    auto db = std::make_unique<SQLite::Database>(uri.toStdString(), SQLite::OPEN_READONLY | SQLite::OPEN_URI);
    db->exec("PRAGMA trusted_schema=OFF");
    return db;
}
} // namespace

bool isSongDatabase(const fs::path& file, const Uuid& songID, std::string* why) {
    const auto refuse = [&](std::string reason) {
        if (why) *why = std::move(reason);
        return false;
    };
    {
        std::ifstream in(file, std::ios::binary);
        char header[16] = {};
        if (!in.read(header, 16) || std::memcmp(header, "SQLite format 3\0", 16) != 0)
            return refuse("not an SQLite database");
    }
    try {
        auto db = openUntrusted(file);
        SQLite::Statement check(*db, "PRAGMA quick_check");
        if (!check.executeStep() || check.getColumn(0).getString() != "ok") return refuse("failed its integrity check");
        const auto& names = DatabaseConnectionProvider::shared();
        SQLite::Statement row(*db, "SELECT count(*) FROM \"" + std::string(names.projectTable.name) + "\" WHERE upper(\"" +
                                       std::string(names.projectId.name) + "\") = ?");
        row.bind(1, songID.toString());
        if (!row.executeStep() || row.getColumn(0).getInt64() != 1) return refuse("does not hold this song");
    } catch (const std::exception& e) {
        return refuse(std::string("cannot be read: ") + e.what());
    }
    return true;
}

} // namespace synccheck

namespace {

// A branch or tag name as one path segment; "." and ".." and names with no text are refused.
std::string pathSegment(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 1024)
        throw SyncError::invalidResponse();
    return QUrl::toPercentEncoding(QString::fromStdString(name)).toStdString();
}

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

std::optional<double> storedTempo(const DatabaseManager& storage, const fs::path& folder) {
    try {
        SQLite::Database db(storage.databasePath(folder), SQLite::OPEN_READONLY);
        const auto& names = DatabaseConnectionProvider::shared();
        SQLite::Statement row(db, "SELECT \"" + std::string(names.projectTempo.name) + "\" FROM \"" + std::string(names.projectTable.name) +
                                      "\" LIMIT 1");
        if (row.executeStep() && !row.getColumn(0).isNull()) return row.getColumn(0).getDouble();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void saveStored(DatabaseManager& storage, const StoredSong& song, const fs::path& folder) {
    SongSaveData data{song.id,
                      song.user.id,
                      song.createdAt,
                      folder,
                      song.name,
                      storedTempo(storage, folder),
                      HistoryView::of(song.history, song.currentBranchName)};
    storage.saveProjectToFolder(data, folder);
}

// True when `descendant` is `ancestor` or reaches it through stored parents.
bool descendsFrom(const CommitMap& commits, const std::string& descendant, const std::string& ancestor) {
    std::vector<std::string> work{descendant};
    std::unordered_set<std::string> seen;
    while (!work.empty()) {
        std::string at = std::move(work.back());
        work.pop_back();
        if (at == ancestor) return true;
        if (!seen.insert(at).second) continue;
        const auto it = commits.find(CommitID{at});
        if (it == commits.end()) continue;
        for (const auto& parent : it->second.parentIDs) work.push_back(parent.hash);
    }
    return false;
}

// Parents before children, keeping the given order otherwise.
std::vector<CommitDTO> parentsFirst(std::vector<CommitDTO> commits) {
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < commits.size(); ++i) index[commits[i].hash] = i;
    std::vector<CommitDTO> ordered;
    std::vector<char> state(commits.size(), 0); // 0 new, 1 in progress, 2 placed
    for (std::size_t root = 0; root < commits.size(); ++root) {
        std::vector<std::pair<std::size_t, std::size_t>> stack{{root, 0}};
        while (!stack.empty()) {
            auto& [i, next] = stack.back();
            if (state[i] == 2) {
                stack.pop_back();
                continue;
            }
            state[i] = 1;
            const auto& parents = commits[i].parentHashes;
            bool descended = false;
            while (next < parents.size()) {
                const auto it = index.find(parents[next++]);
                if (it != index.end() && state[it->second] == 0) {
                    stack.emplace_back(it->second, 0);
                    descended = true;
                    break;
                }
            }
            if (descended) continue;
            state[i] = 2;
            ordered.push_back(commits[i]);
            stack.pop_back();
        }
    }
    return ordered;
}

UserProfile profileOf(const std::string& userId) { return UserProfile{userId, std::string(), std::nullopt, std::nullopt}; }

} // namespace

// ---- folders -----------------------------------------------------------------------------------

fs::path QueuedFileSyncService::ownFolder(const Uuid& songID) const { return storage_.songFolder(userId, songID); }

fs::path QueuedFileSyncService::folderFor(const Uuid& songID, const std::optional<std::string>& ownerID) const {
    // The folder provider refuses owner ids that are not one safe component.
    return ownerID ? storage_.sharedSongFolder(userId, *ownerID, songID) : ownFolder(songID);
}

std::string QueuedFileSyncService::songNameFor(const Uuid& songID) const {
    try {
        return readSongMetadata(storage_.metadataURL(ownFolder(songID))).name;
    } catch (const std::exception&) {
        return "Song " + songID.toString().substr(0, 8);
    }
}

void QueuedFileSyncService::storeBranchVersion(const fs::path& folder, const std::string& branch,
                                               const std::string& head, std::int64_t version) {
    storage_.saveServerBranch(folder, RemoteBranch{branch, "origin", CommitID{head}, version, clock_.now()});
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
                          [](const net::HttpResponse&) { return chain::done(); });
}

QFuture<void> QueuedFileSyncService::deleteSong(Uuid songID, std::string token) {
    return chain::andThen(send("DELETE", urlFor("api/songs/" + songID.toString()), token, {}, {}, SyncLimits::json, true),
                          [](const net::HttpResponse&) { return chain::done(); });
}

QFuture<void> QueuedFileSyncService::uploadDatabase(fs::path folder, Uuid songID, std::optional<std::string> ownerID,
                                                    std::string token) {
    const fs::path file = storage_.databasePath(folder);
    if (!ownerID) logger_.info([&] { return "Uploading database for song " + songID.toString() + ", user " + userId; });
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        if (ownerID) {
            logger_.error([&] { return "Shared song database not found at: " + file.string(); });
            return chain::failed<void>(SyncError::localFileNotFound());
        }
        logger_.warn([&] { return "Local database not yet on disk for song " + songID.toString() + ", skipping upload"; });
        return chain::done();
    }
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
        return chain::failed<void>(OversizedFileError("The song database is larger than the sync accepts"));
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
            if (!response.ok()) return chain::failed<void>(SyncError::serverError(response.status));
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
        if (!response.ok()) return chain::failed<void>(SyncError::serverError(response.status));
        if (!self) return chain::failed<void>(std::runtime_error("The sync service was stopped"));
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

// ---- fragments ---------------------------------------------------------------------------------

QFuture<void> QueuedFileSyncService::uploadFragment(fs::path folder, Uuid songID, Uuid fragmentID,
                                                    std::string audioFileName, std::optional<std::string> ownerID,
                                                    std::string token) {
    fs::path file;
    try {
        file = fragmentFilePath(folder, audioFileName);
    } catch (const std::exception&) {
        return chain::failed<void>(SyncError::localFileNotFound());
    }
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        if (ownerID) logger_.error([&] { return "Shared song fragment not found at: " + file.string(); });
        return chain::failed<void>(SyncError::localFileNotFound());
    }
    if (fs::file_size(file, ec) > std::uint64_t(SyncLimits::fragment))
        return chain::failed<void>(OversizedFileError("The fragment is larger than the sync accepts"));
    net::HttpRequest request;
    request.method = "POST";
    request.url = urlFor("api/songs/" + songID.toString() + "/fragments/" + fragmentID.toString());
    request.bearer(token);
    request.inactivityTimeout = requestTimeout;
    request.header("Content-Type", "audio/wav");
    // The name passed the safe-component check above.
    request.header("X-Original-Filename", QByteArray::fromStdString(audioFileName));
    request.bodyFile = file;
    request.maxResponseBytes = SyncLimits::json;
    QPointer<QueuedFileSyncService> self(this);
    return chain::andThen(http_->send(std::move(request)), [self, songID, fragmentID, ownerID](const net::HttpResponse& r) {
        if (!r.ok()) return chain::failed<void>(SyncError::serverError(r.status));
        if (self && ownerID)
            self->logger_.info([&] {
                return "Uploaded shared song fragment " + fragmentID.toString() + " for owner " + *ownerID + ", song " +
                       songID.toString();
            });
        return chain::done();
    });
}

bool QueuedFileSyncService::adoptStoredUnderID(const Uuid& fragmentID, const fs::path& final) {
    const bool complete = synccheck::isCompleteWave(final);
    const fs::path byID = final.parent_path() / (fragmentID.toString() + ".wav");
    if (byID == final) return complete;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(byID, ec))) return complete;
    // Another fragment of the history may be named so: then it is that one's file.
    try {
        for (const auto& [id, name] : fragmentNamesIn(final.parent_path().parent_path()))
            if (id != fragmentID && name == byID.filename().string()) return complete;
    } catch (const std::exception&) {
        return complete;
    }
    if (complete) {
        fs::remove(byID, ec);
        return true;
    }
    if (!synccheck::isCompleteWave(byID)) return false;
    fs::rename(byID, final, ec);
    if (ec) return false;
    logger_.info([&] { return "Fragment " + fragmentID.toString() + " takes its name " + final.filename().string(); });
    return true;
}

fs::path QueuedFileSyncService::fragmentTarget(const Uuid& songID, const Uuid& fragmentID,
                                               const std::optional<std::string>& audioFileName,
                                               const std::optional<std::string>& ownerID, bool warn) {
    const fs::path folder = folderFor(songID, ownerID); // throws for an unsafe owner id
    // The local name comes from the song's own history, never from the server.
    std::string name = fragmentID.toString() + ".wav";
    try {
        const auto referenced = fragmentNamesIn(folder);
        if (const auto it = referenced.find(fragmentID); it != referenced.end()) name = it->second;
        else if (!audioFileName && warn)
            logger_.warn([&] {
                return "No original filename for fragment " + fragmentID.toString() + ", using " + name +
                       ". Playback may fail if database references a different name.";
            });
    } catch (const std::exception&) {
    }
    try {
        return fragmentFilePath(folder, name);
    } catch (const std::exception&) {
        return fragmentFilePath(folder, fragmentID.toString() + ".wav");
    }
}

net::HttpRequest QueuedFileSyncService::fragmentRequest(const Uuid& songID, const Uuid& fragmentID,
                                                        const std::string& token) const {
    net::HttpRequest request;
    request.url = urlFor("api/songs/" + songID.toString() + "/fragments/" + fragmentID.toString());
    request.bearer(token);
    request.inactivityTimeout = requestTimeout;
    request.maxResponseBytes = SyncLimits::fragment;
    return request;
}

namespace {
// Checked before it takes its name. Nothing writes into a fragment later and a lost name counts as
// missing and is fetched again, so the folder is not synced for it.
net::DownloadOptions fragmentDownload() {
    net::DownloadOptions options;
    options.check = [](const fs::path& file) {
        if (!synccheck::isCompleteWave(file)) throw SyncError::invalidResponse();
    };
    options.syncName = false;
    return options;
}
} // namespace

QFuture<void> QueuedFileSyncService::downloadFragment(Uuid songID, Uuid fragmentID,
                                                      std::optional<std::string> audioFileName,
                                                      std::optional<std::string> ownerID, std::string token,
                                                      std::optional<Prefetch> staged) {
    const auto discard = [](const std::optional<Prefetch>& prefetch) {
        if (prefetch) discardPrefetch(*prefetch);
    };
    fs::path final;
    try {
        final = fragmentTarget(songID, fragmentID, audioFileName, ownerID);
    } catch (const std::exception& e) {
        discard(staged);
        return chain::failed<void>(StorageError(e.what()));
    }
    // An empty or damaged file counts as missing.
    if (adoptStoredUnderID(fragmentID, final)) {
        discard(staged);
        return chain::done();
    }
    std::error_code ec;
    fs::create_directories(final.parent_path(), ec);
    if (ec) {
        discard(staged);
        return chain::failed<void>(StorageError("Could not create the audio folder: " + ec.message()));
    }
    if (staged) {
        // The fetched file takes its name now, in this entry's turn; any failure of the fetch is left to
        // a request of this entry's own.
        QPointer<QueuedFileSyncService> self(this);
        auto fetched = staged->fetch.then(QtFuture::Launch::Sync, [](QFuture<net::HttpResponse> done) {
            try {
                return done.result().ok();
            } catch (...) {
                return false;
            }
        });
        return chain::andThen(fetched, [self, songID, fragmentID, audioFileName, ownerID, token, final,
                                        file = staged->staged](bool ok) {
            std::error_code ec;
            if (ok && file.parent_path() == final.parent_path() && synccheck::isCompleteWave(file)) {
                fs::rename(file, final, ec);
                if (!ec) {
                    if (self) self->removeLeftovers(final);
                    return chain::done();
                }
            }
            fs::remove(file, ec);
            if (!self) return chain::failed<void>(std::runtime_error("The sync service was stopped"));
            return self->downloadFragment(songID, fragmentID, audioFileName, ownerID, token);
        });
    }
    removeLeftovers(final);
    return chain::andThen(http_->download(fragmentRequest(songID, fragmentID, token), final, fragmentDownload()),
                          [](const net::HttpResponse& r) {
                              return r.ok() ? chain::done() : chain::failed<void>(SyncError::serverError(r.status));
                          });
}

std::optional<QueuedFileSyncService::Prefetch> QueuedFileSyncService::takePrefetch(const QueuedOperation& entry) {
    if (!prefetch_ || prefetch_->entryID != entry.id || prefetch_->operation != entry.operation.toJsonText())
        return std::nullopt;
    return std::exchange(prefetch_, std::nullopt);
}

void QueuedFileSyncService::discardPrefetch(const Prefetch& prefetch) {
    prefetch.cancel->cancel();
    QFuture<net::HttpResponse> fetch = prefetch.fetch;
    fetch.then(QtFuture::Launch::Sync, [file = prefetch.staged](QFuture<net::HttpResponse>) {
        std::error_code ec;
        fs::remove(file, ec);
    });
}

void QueuedFileSyncService::dropPrefetch() {
    if (prefetch_) discardPrefetch(*prefetch_);
    prefetch_.reset();
}

// A fragment download spends about as long syncing its file as receiving it; the next one's bytes
// travel meanwhile. Only fragment downloads in a row: they share no state but their folder, and a
// fetched file changes nothing until its own entry runs.
void QueuedFileSyncService::prefetchAfter(const QueuedOperation& current, const std::string& token) {
    if (!std::holds_alternative<SyncOperation::DownloadFragment>(current.operation.value)) return dropPrefetch();
    const auto next = nextEntry(&current.id);
    const auto* download = next ? std::get_if<SyncOperation::DownloadFragment>(&next->operation.value) : nullptr;
    if (!download) return dropPrefetch();
    const std::string operation = next->operation.toJsonText();
    if (prefetch_ && prefetch_->entryID == next->id && prefetch_->operation == operation) return;
    dropPrefetch();
    fs::path final;
    try {
        final = fragmentTarget(download->songID, download->fragmentID, download->audioFileName, download->ownerID,
                               false);
    } catch (const std::exception&) {
        return; // its own turn reports it
    }
    std::error_code ec;
    if (adoptStoredUnderID(download->fragmentID, final) || (fs::create_directories(final.parent_path(), ec), ec))
        return;
    Prefetch prefetch{next->id, operation, final.parent_path() / ("." + final.filename().string() + ".fetched"),
                      std::make_shared<net::CancelToken>(), {}};
    net::HttpRequest request = fragmentRequest(download->songID, download->fragmentID, token);
    request.cancel = prefetch.cancel;
    prefetch.fetch = http_->download(std::move(request), prefetch.staged, fragmentDownload());
    prefetch_ = std::move(prefetch);
}

QFuture<void> QueuedFileSyncService::deleteFragment(Uuid songID, Uuid fragmentID, std::string token) {
    return chain::andThen(send("DELETE", urlFor("api/songs/" + songID.toString() + "/fragments/" + fragmentID.toString()),
                               token, {}, {}, SyncLimits::json, true),
                          [](const net::HttpResponse&) { return chain::done(); });
}

QFuture<void> QueuedFileSyncService::downloadMissingFragmentsFromDatabase(Uuid songID) {
    QPointer<QueuedFileSyncService> self(this);
    return chain::andThen(authTokenProvider(), [self, songID](const std::optional<std::string>& token) {
        if (!self) return chain::done();
        if (!token) {
            self->logger_.warn([&] { return "Not authenticated, skipping fragment download for song " + songID.toString(); });
            return chain::done();
        }
        std::unordered_map<Uuid, std::string> fragments;
        try {
            fragments = self->storage_.referencedFragments(self->userId, songID);
        } catch (const std::exception& e) {
            self->logger_.error([&] { return "downloadMissingFragmentsFromDatabase: error loading project: " + std::string(e.what()); });
        }
        if (fragments.empty()) return chain::done();
        auto counts = std::make_shared<std::pair<int, int>>(0, 0); // downloaded, skipped
        QFuture<void> all = chain::done();
        for (const auto& [id, name] : fragments) {
            const Uuid fragmentID = id;
            fs::path file;
            try {
                file = fragmentFilePath(self->ownFolder(songID), name);
            } catch (const std::exception&) {
                file = fragmentFilePath(self->ownFolder(songID), fragmentID.toString() + ".wav");
            }
            all = chain::andThen(all, [self, songID, fragmentID, file, token, counts] {
                if (!self) return chain::done();
                if (synccheck::isCompleteWave(file)) {
                    ++counts->second;
                    return chain::done();
                }
                auto one = self->downloadFragment(songID, fragmentID, std::nullopt, std::nullopt, *token);
                return one.then(QtFuture::Launch::Sync, [self, fragmentID, file, counts](QFuture<void> done) {
                    try {
                        done.waitForFinished();
                        if (synccheck::isCompleteWave(file)) ++counts->first;
                    } catch (const SyncError& e) {
                        if (self)
                            self->logger_.error([&] {
                                return "Failed to download fragment " + fragmentID.toString() + ": " + e.debugDescription();
                            });
                    } catch (const std::exception& e) {
                        if (self)
                            self->logger_.error([&] {
                                return "Failed to download fragment " + fragmentID.toString() + ": " + e.what();
                            });
                    }
                });
            });
        }
        const auto total = fragments.size();
        return chain::andThen(all, [self, counts, total] {
            if (self)
                self->logger_.info([&] {
                    return "downloadMissingFragmentsFromDatabase complete: downloaded=" + std::to_string(counts->first) +
                           ", skipped=" + std::to_string(counts->second) + ", total=" + std::to_string(total);
                });
            return chain::done();
        });
    });
}

// ---- commits -----------------------------------------------------------------------------------

QFuture<void> QueuedFileSyncService::pushCommits(Uuid songID, std::vector<std::string> hashes,
                                                 std::optional<std::string> ownerID, std::string token) {
    std::vector<CommitDTO> commits;
    try {
        commits = parentsFirst(storage_.commitDTOs(folderFor(songID, ownerID), hashes));
    } catch (const std::exception& e) {
        return chain::failed<void>(StorageError(e.what()));
    }
    if (commits.empty()) return chain::done();
    json list = json::array();
    for (const auto& commit : commits) list.push_back(toJson(commit, DateForm::iso8601));
    const json body = {{"commits", list}};
    const auto count = commits.size();
    QPointer<QueuedFileSyncService> self(this);
    return chain::andThen(send("POST", urlFor("api/songs/" + songID.toString() + "/commits"), token,
                               QByteArray::fromStdString(body.dump()), "application/json"),
                          [self, songID, count](const net::HttpResponse&) {
                              if (self)
                                  self->logger_.info([&] {
                                      return "Pushed " + std::to_string(count) + " commits for song " + songID.toString();
                                  });
                              return chain::done();
                          });
}

QFuture<void> QueuedFileSyncService::pullCommits(Uuid songID, std::optional<std::string> sinceHash,
                                                 std::optional<std::string> ownerID, std::string token) {
    std::optional<std::string> query;
    if (sinceHash)
        query = "since=" + QUrl::toPercentEncoding(QString::fromStdString(*sinceHash)).toStdString();
    fs::path folder;
    try {
        folder = folderFor(songID, ownerID);
    } catch (const std::exception& e) {
        return chain::failed<void>(StorageError(e.what()));
    }
    QPointer<QueuedFileSyncService> self(this);
    return chain::andThen(
        send("GET", urlFor("api/songs/" + songID.toString() + "/commits", query), token),
        [self, songID, ownerID, folder](const net::HttpResponse& response) {
            const json root = net::parseStrictJson(response.body, 64);
            if (!root.is_object() || !root.contains("commits") || !root["commits"].is_array())
                throw net::JsonAnswerError("The commits answer has no \"commits\" list");
            net::requiredInt64(root, "totalCount");
            if (root["commits"].size() > SyncLimits::pulledCommits)
                throw net::JsonAnswerError("The commits answer holds too many commits");
            std::vector<CommitDTO> commits;
            commits.reserve(root["commits"].size());
            std::unordered_set<std::string> batch;
            for (const auto& c : root["commits"]) {
                // Dates with or without fractions, each on its own.
                CommitDTO dto = fromJson<CommitDTO>(c, DateForm::iso8601);
                if (!synccheck::isCommitHash(dto.hash)) throw net::JsonAnswerError("A pulled commit's hash is malformed");
                for (const auto& parent : dto.parentHashes)
                    if (!synccheck::isCommitHash(parent)) throw net::JsonAnswerError("A pulled commit's parent is malformed");
                batch.insert(dto.hash);
                commits.push_back(std::move(dto));
            }
            if (!self) return chain::done();
            const auto stored = self->storage_.commitHashes(folder);
            for (const auto& dto : commits)
                for (const auto& parent : dto.parentHashes)
                    if (!batch.count(parent) && !stored.count(parent))
                        throw net::JsonAnswerError("A pulled commit's parent is neither stored nor pulled");
            self->storage_.importCommitDTOs(folder, commits);
            if (!commits.empty()) self->changedOnDisk(songID);
            self->logger_.info([&] {
                return "Pulled " + std::to_string(commits.size()) + " commits for " +
                       (ownerID ? "shared song " + songID.toString() + " (owner: " + *ownerID + ")"
                                : "song " + songID.toString());
            });
            return chain::done();
        });
}

// ---- branches ----------------------------------------------------------------------------------

QFuture<void> QueuedFileSyncService::pushBranchHead(Uuid songID, std::string branch, std::string head,
                                                    std::int64_t expectedVersion, std::optional<std::string> ownerID,
                                                    std::string token) {
    std::string segment;
    try {
        segment = pathSegment(branch);
    } catch (const std::exception& e) {
        return chain::failed<void>(SyncError::invalidResponse());
    }
    const json body = {{"head", head}, {"expectedVersion", expectedVersion}};
    QPointer<QueuedFileSyncService> self(this);
    return chain::andThen(
        send("PUT", urlFor("api/songs/" + songID.toString() + "/branches/" + segment), token,
             QByteArray::fromStdString(body.dump()), "application/json"),
        [self, songID, branch, head, ownerID](const net::HttpResponse& response) {
            const json answer = net::parseStrictJson(response.body);
            if (!answer.is_object()) throw net::JsonAnswerError("The branch answer is not an object");
            const auto success = net::optionalBool(answer, "success");
            if (!success) throw net::JsonAnswerError("The branch answer has no \"success\"");
            const auto newVersion = net::optionalInt64(answer, "newVersion");
            const auto conflictHead = net::optionalString(answer, "conflictHead");
            const auto conflictVersion = net::optionalInt64(answer, "conflictVersion");
            if (!self) return chain::done();
            std::optional<std::int64_t> accepted;
            if (*success && newVersion) accepted = newVersion;
            // A push replayed after its success: the server's head is ours, so it is done.
            else if (!*success && conflictHead == head && conflictVersion) accepted = conflictVersion;
            if (accepted) {
                self->storeBranchVersion(self->folderFor(songID, ownerID), branch, head, *accepted);
                self->logger_.info([&] {
                    return "Updated branch " + branch + " to head " + head + " with version " + std::to_string(*accepted);
                });
                return chain::done();
            }
            if (conflictHead && conflictVersion) {
                self->logger_.warn([&] {
                    return "Branch conflict detected: server head=" + *conflictHead + ", version=" +
                           std::to_string(*conflictVersion);
                });
                return chain::failed<void>(SyncError::branchConflict(*conflictHead, *conflictVersion));
            }
            return chain::done();
        });
}

QFuture<void> QueuedFileSyncService::pullBranches(Uuid songID, std::optional<std::string> ownerID, std::string token) {
    fs::path folder;
    try {
        folder = folderFor(songID, ownerID);
    } catch (const std::exception& e) {
        return chain::failed<void>(StorageError(e.what()));
    }
    QPointer<QueuedFileSyncService> self(this);
    return chain::andThen(send("GET", urlFor("api/songs/" + songID.toString() + "/branches"), token), [self, songID, ownerID,
                                                                                                    folder, token](
                                                                                                       const net::HttpResponse& response) {
        const json root = net::parseStrictJson(response.body);
        if (!root.is_object() || !root.contains("branches") || !root["branches"].is_array())
            throw net::JsonAnswerError("The branches answer has no \"branches\" list");
        std::vector<BranchSyncInfo> branches;
        for (const auto& b : root["branches"]) {
            if (!b.is_object()) throw net::JsonAnswerError("A branch is not an object");
            BranchSyncInfo info{net::requiredString(b, "name"), net::requiredString(b, "headCommitHash"),
                                net::requiredInt64(b, "version")};
            // Every name the program accepts ("feature/x" too) is only a key of the database; an empty
            // one, and a head that is not a commit id, are skipped.
            if (info.name.empty() || !synccheck::isCommitHash(info.headCommitHash)) {
                if (self) self->logger_.warn([&] { return "Skipping a malformed branch of song " + songID.toString(); });
                continue;
            }
            branches.push_back(std::move(info));
        }
        if (!self) return chain::done();
        const auto stored = self->storage_.commitHashes(folder);
        std::set<std::string> missing;
        for (const auto& b : branches)
            if (!stored.count(b.headCommitHash)) missing.insert(b.headCommitHash);
        QFuture<void> first = chain::done();
        if (!missing.empty()) {
            self->logger_.info([&] { return "Pulling " + std::to_string(missing.size()) + " missing commits for branches..."; });
            first = self->pullCommits(songID, std::nullopt, ownerID, token);
        }
        return chain::andThen(first, [self, songID, ownerID, folder, branches] {
            if (!self) return chain::done();
            std::optional<StoredSong> song;
            try {
                song = self->storage_.loadProject(folder, profileOf(self->userId));
            } catch (const std::exception&) {
            }
            if (!song) {
                for (const auto& b : branches) self->storeBranchVersion(folder, b.name, b.headCommitHash, b.version);
                self->logger_.info([&] { return "Updated branch versions for song " + songID.toString() + " (project not loaded)"; });
                return chain::done();
            }
            int created = 0;
            int updated = 0;
            auto& local = song->history.branches;
            const auto& commits = song->history.commits;
            for (const auto& b : branches) {
                const bool have = commits.count(CommitID{b.headCommitHash}) > 0;
                auto it = local.find(b.name);
                if (it != local.end()) {
                    if (it->second.headCommitID.hash != b.headCommitHash && have &&
                        descendsFrom(commits, b.headCommitHash, it->second.headCommitID.hash)) {
                        it->second.headCommitID = CommitID{b.headCommitHash};
                        ++updated;
                    }
                    // Otherwise the local head stays; the server's is kept as the remote branch below.
                } else if (have) {
                    local[b.name] = Branch{b.name, CommitID{b.headCommitHash}, self->userId};
                    ++created;
                } else {
                    self->logger_.warn([&] {
                        return "Cannot create branch '" + b.name + "' - commit " + b.headCommitHash +
                               " still not found after pulling commits";
                    });
                }
                self->storeBranchVersion(folder, b.name, b.headCommitHash, b.version);
            }
            const std::string owner = ownerID ? " (owner: " + *ownerID + ")" : "";
            if (created + updated > 0) {
                saveStored(self->storage_, *song, folder);
                self->changedOnDisk(songID);
                self->logger_.info([&] {
                    return "Pulled branches for song " + songID.toString() + owner + ": " + std::to_string(created) +
                           " created, " + std::to_string(updated) + " updated";
                });
            } else {
                self->logger_.info([&] {
                    return "Pulled " + std::to_string(branches.size()) + " branches for song " + songID.toString() +
                           " (no changes)";
                });
            }
            return chain::done();
        });
    });
}

// ---- tags --------------------------------------------------------------------------------------

QFuture<void> QueuedFileSyncService::pushTag(Uuid songID, std::string tagName, std::string commitHash, std::string token) {
    const json body = {{"name", tagName}, {"commitHash", commitHash}};
    QPointer<QueuedFileSyncService> self(this);
    return chain::andThen(send("POST", urlFor("api/songs/" + songID.toString() + "/tags"), token,
                               QByteArray::fromStdString(body.dump()), "application/json"),
                          [self, songID, tagName](const net::HttpResponse& response) {
                              const json answer = net::parseStrictJson(response.body);
                              if (!answer.is_object()) throw net::JsonAnswerError("The tag answer is not an object");
                              const auto success = net::optionalBool(answer, "success");
                              if (!success) throw net::JsonAnswerError("The tag answer has no \"success\"");
                              if (self) {
                                  if (*success)
                                      self->logger_.info([&] { return "Pushed tag '" + tagName + "' for song " + songID.toString(); });
                                  else
                                      self->logger_.info([&] { return "Tag '" + tagName + "' already exists on server"; });
                              }
                              return chain::done();
                          });
}

QFuture<void> QueuedFileSyncService::deleteTag(Uuid songID, std::string tagName, std::string token) {
    std::string segment;
    try {
        segment = pathSegment(tagName);
    } catch (const std::exception&) {
        return chain::failed<void>(SyncError::invalidResponse());
    }
    QPointer<QueuedFileSyncService> self(this);
    // A tag the server no longer has is deleted.
    return chain::andThen(send("DELETE", urlFor("api/songs/" + songID.toString() + "/tags/" + segment), token, {}, {},
                               SyncLimits::json, true),
                          [self, songID, tagName](const net::HttpResponse&) {
                              if (self) self->logger_.info([&] { return "Deleted tag '" + tagName + "' for song " + songID.toString(); });
                              return chain::done();
                          });
}

QFuture<void> QueuedFileSyncService::pullTags(Uuid songID, std::string token) {
    QPointer<QueuedFileSyncService> self(this);
    return chain::andThen(send("GET", urlFor("api/songs/" + songID.toString() + "/tags"), token), [self, songID](
                                                                                                      const net::HttpResponse& response) {
        const json root = net::parseStrictJson(response.body);
        if (!root.is_object() || !root.contains("tags") || !root["tags"].is_array())
            throw net::JsonAnswerError("The tags answer has no \"tags\" list");
        std::vector<std::pair<std::string, std::string>> tags; // name, commit
        for (const auto& t : root["tags"]) {
            if (!t.is_object()) throw net::JsonAnswerError("A tag is not an object");
            std::pair<std::string, std::string> tag{net::requiredString(t, "name"), net::requiredString(t, "commitHash")};
            const std::string created = net::requiredString(t, "createdAt");
            if (!net::parseRfc3339(created)) throw net::JsonAnswerError("Cannot decode date: " + created);
            net::requiredString(t, "createdBy");
            tags.push_back(std::move(tag));
        }
        if (!self) return chain::done();
        const fs::path folder = self->ownFolder(songID);
        std::optional<StoredSong> song;
        try {
            song = self->storage_.loadProject(folder, profileOf(self->userId));
        } catch (const std::exception&) {
        }
        if (!song) return chain::done();
        std::set<std::string> serverNames;
        bool changed = false;
        auto& local = song->history.tags;
        for (const auto& [name, commit] : tags) {
            serverNames.insert(name);
            if (local.count(name) || !song->history.commits.count(CommitID{commit})) continue;
            local[name] = VersionTag{name, CommitID{commit}, self->clock_.now()};
            changed = true;
        }
        // Only a tag the previous pull listed was deleted on the server; one it never listed is new here.
        const auto remembered = self->queue_->rememberedTags(songID);
        std::vector<std::pair<std::string, std::string>> toPush;
        for (auto it = local.begin(); it != local.end();) {
            if (serverNames.count(it->first)) {
                ++it;
            } else if (remembered && remembered->count(it->first)) {
                it = local.erase(it);
                changed = true;
            } else {
                toPush.emplace_back(it->first, it->second.commitID.hash);
                ++it;
            }
        }
        if (changed) {
            saveStored(self->storage_, *song, folder);
            self->changedOnDisk(songID);
        }
        self->queue_->rememberTags(songID, serverNames);
        for (const auto& [name, commit] : toPush) self->queue_->enqueue({SyncOperation::PushTag{songID, name, commit}});
        self->refreshPending();
        self->logger_.info([&] { return "Pulled " + std::to_string(tags.size()) + " tags for song " + songID.toString(); });
        return chain::done();
    });
}

} // namespace qv
