#include "collab/SharedSongsCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "storage/SongFolderProvider.h"
#include "storage/SongMetadataFile.h"
#include "storage/StorageError.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

SharedSongsCache* installed = nullptr;

std::string describe(const std::exception& e) {
    return e.what();
}

} // namespace

void writePrivateFileAtomically(const fs::path& file, std::string_view contents, bool syncFolder) {
    static std::atomic<unsigned> counter{0};
    const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".tmp-" +
                                                     std::to_string(::getpid()) + "-" + std::to_string(counter++));
    const auto failure = [&](const char* what) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return StorageError(std::string(what) + " " + file.filename().string() + ": " + std::strerror(code));
    };
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw failure("Cannot write");
    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const auto error = failure("Cannot write");
            ::close(fd);
            throw error;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const auto error = failure("Cannot flush");
        ::close(fd);
        throw error;
    }
    ::close(fd);
    if (::rename(temporary.c_str(), file.c_str()) != 0) throw failure("Cannot replace");
    if (!syncFolder) return;
    const int dir = ::open(file.parent_path().empty() ? "." : file.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

SharedSongsCache::SharedSongsCache(const SongFolderProviding* folders, Clock clock)
    : folders_(folders ? *folders : SongFolderProvider::shared())
    , clock_(clock ? std::move(clock) : Clock([] { return Date::now(); })) {}

SharedSongsCache& SharedSongsCache::shared() {
    if (installed) return *installed;
    static SharedSongsCache instance;
    return instance;
}

void SharedSongsCache::setShared(SharedSongsCache* cache) {
    installed = cache;
}

fs::path SharedSongsCache::cacheFileURL(const std::string& userID) const {
    const fs::path folder = folders_.userFolder(userID); // throws for an unsafe id
    std::error_code ec;
    fs::create_directories(folder, ec); // a failure shows in the read or write that follows
    return folder / cacheFileName;
}

void SharedSongsCache::switchUser(const std::string& userID) {
    if (user_ == userID) return;
    // One user's entries never reach another's list or file.
    cachedSongs_.clear();
    lastFetchDate_.reset();
    user_ = userID;
}

bool SharedSongsCache::databaseExists(const std::string& userID, const SharedSongInfo& song) const {
    try {
        const auto folder = folders_.sharedSongFolder(userID, song.ownerID, song.songID);
        std::error_code ec;
        return fs::is_regular_file(folders_.databasePath(folder), ec);
    } catch (const UnsafePathError&) {
        return false; // an owner id that cannot be a folder name has no folder
    }
}

void SharedSongsCache::mergeServerSongs(const std::string& userID, const std::vector<SharedSongInfo>& songs) {
    switchUser(userID);
    const Date now = clock_();
    std::unordered_map<Uuid, CachedSharedSong> merged;
    for (const auto& song : songs) {
        const auto old = cachedSongs_.find(song.songID);
        const bool downloaded = old != cachedSongs_.end() ? old->second.isDownloaded : databaseExists(userID, song);
        merged[song.songID] = CachedSharedSong{song, downloaded, now};
    }
    cachedSongs_ = std::move(merged);
    lastFetchDate_ = now;
    saveToDisk(userID);
}

std::vector<SharedSongInfo> SharedSongsCache::loadCachedSongs(const std::string& userID) {
    switchUser(userID);
    if (cachedSongs_.empty()) loadFromDisk(userID);
    scanSharedFolders(userID);
    std::vector<SharedSongInfo> out;
    out.reserve(cachedSongs_.size());
    for (const auto& [id, entry] : cachedSongs_)
        out.push_back(entry.info);
    std::stable_sort(out.begin(), out.end(), [](const SharedSongInfo& a, const SharedSongInfo& b) {
        if (a.sharedAt != b.sharedAt) return a.sharedAt > b.sharedAt;
        return a.songID.toString() < b.songID.toString(); // a stable order for equal dates
    });
    return out;
}

void SharedSongsCache::markDownloaded(const std::string& userID, const Uuid& songID) {
    switchUser(userID);
    const auto it = cachedSongs_.find(songID);
    if (it == cachedSongs_.end()) return;
    it->second.isDownloaded = true;
    it->second.lastSyncedAt = clock_();
    saveToDisk(userID);
}

void SharedSongsCache::loadFromDisk(const std::string& userID) {
    try {
        const fs::path file = cacheFileURL(userID);
        std::error_code ec;
        if (!fs::exists(file, ec)) return;
        const auto data = decodeSharedSongsCache(readWholeFile(file, maxFileBytes));
        cachedSongs_.clear();
        // An entry the server never confirmed came from a folder left on disk by an earlier version:
        // the share may have ended, or the song been deleted, since.
        for (const auto& song : data.songs)
            if (song.lastSyncedAt) cachedSongs_[song.info.songID] = song;
        lastFetchDate_ = data.lastFetchDate;
    } catch (const std::exception& e) {
        logger_.error([&] { return "Failed to load cache: " + describe(e); });
    }
}

void SharedSongsCache::saveToDisk(const std::string& userID) {
    try {
        SharedSongsCacheData data{{}, lastFetchDate_};
        data.songs.reserve(cachedSongs_.size());
        for (const auto& [id, song] : cachedSongs_)
            data.songs.push_back(song);
        // A stable file for equal tables: entries by song id (its bytes order as its text does).
        std::sort(data.songs.begin(), data.songs.end(),
                  [](const CachedSharedSong& a, const CachedSharedSong& b) { return a.info.songID < b.info.songID; });
        // A cache: a rename lost to a crash leaves the previous whole file, so the folder is not synced.
        encodeSharedSongsCache(data, encoded_);
        writePrivateFileAtomically(cacheFileURL(userID), encoded_, false);
    } catch (const std::exception& e) {
        logger_.error([&] { return "Failed to save cache: " + describe(e); });
    }
}

void SharedSongsCache::scanSharedFolders(const std::string& userID) {
    // Only the songs the server listed are looked for: a folder stays on disk after its share ends or
    // its song is deleted, and listing it again would offer a song the user can no longer reach.
    bool changed = false;
    for (auto& [id, entry] : cachedSongs_) {
        if (entry.isDownloaded || !databaseExists(userID, entry.info)) continue;
        entry.isDownloaded = true;
        changed = true;
    }
    // The file is written again only when the scan found something new: the push guard asks often.
    if (changed) saveToDisk(userID);
}

} // namespace qv
