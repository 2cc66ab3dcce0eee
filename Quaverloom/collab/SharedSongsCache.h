#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "log/Logger.h"
#include "collab/CollabRecords.h"

namespace qv {

class SongFolderProviding;

// The last list of songs shared with the signed-in user that the server gave, kept per user in
// users/<id>/shared_songs_cache.json, with which of them are downloaded. A shared-song folder on disk
// adds no song to it: the folder stays after its share ends or its song is deleted. Main thread.
// The table holds one user's entries at a time: asking for another user starts from that user's file.
class SharedSongsCache {
public:
    using Clock = std::function<Date()>;
    static constexpr std::string_view cacheFileName = "shared_songs_cache.json";
    // Larger cache or metadata files are not read: they are not ours.
    static constexpr std::size_t maxFileBytes = std::size_t{16} << 20;

    explicit SharedSongsCache(const SongFolderProviding* folders = nullptr, Clock clock = {});

    static SharedSongsCache& shared();
    static void setShared(SharedSongsCache* cache);

    // Makes the table exactly the server's list, keeping what is known about downloads; saves.
    void mergeServerSongs(const std::string& userID, const std::vector<SharedSongInfo>& songs);
    // The songs of the server's last list, newest share first: the file when the table is empty;
    // entries whose database has since been downloaded are marked so (and saved).
    std::vector<SharedSongInfo> loadCachedSongs(const std::string& userID);
    // Records that the song's database is on disk; saves. Unknown songs change nothing.
    void markDownloaded(const std::string& userID, const Uuid& songID);

    std::filesystem::path cacheFileURL(const std::string& userID) const;
    const std::unordered_map<Uuid, CachedSharedSong>& entries() const { return cachedSongs_; }
    std::optional<Date> lastFetchDate() const { return lastFetchDate_; }

private:
    void switchUser(const std::string& userID);
    void loadFromDisk(const std::string& userID);
    void saveToDisk(const std::string& userID);
    void scanSharedFolders(const std::string& userID);
    bool databaseExists(const std::string& userID, const SharedSongInfo& song) const;

    Logger logger_{"SharedSongsCache"};
    const SongFolderProviding& folders_;
    Clock clock_;
    std::optional<std::string> user_;
    std::unordered_map<Uuid, CachedSharedSong> cachedSongs_;
    std::optional<Date> lastFetchDate_;
    std::string encoded_; // kept between saves: a fresh buffer of its size costs a page fault per page
};

// Writes `contents` to a private (0600) temporary file beside `file`, flushes it and renames it over
// `file`, then flushes the folder unless `syncFolder` is false. Throws StorageError.
void writePrivateFileAtomically(const std::filesystem::path& file, std::string_view contents,
                                bool syncFolder = true);

} // namespace qv
