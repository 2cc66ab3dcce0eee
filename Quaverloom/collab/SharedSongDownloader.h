#pragma once

#include <QByteArray>
#include <QFuture>
#include <QObject>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "log/Logger.h"
#include "collab/SharedSongs.h"
#include "model/Error.h"
#include "model/ProjectState.h"

namespace qv {

class SharedSongsCache;
class SongFolderProviding;
class UserApiClient;

// The failures of opening a shared song; what() is the message shown.
class SharedSongError : public Error {
public:
    enum class Kind { downloadFailed, notAuthenticated };
    explicit SharedSongError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Throws SharedSongError(downloadFailed) unless `file` is a song database we can open safely: a
// sound SQLite file (quick_check) holding only the song tables and their indexes, no triggers or
// views, whose one project row is `songID`. Opened read-only, immutable, defensive and without
// trusting its schema.
void checkDownloadedSongDatabase(const std::filesystem::path& file, const Uuid& songID);

// Whether the stored song database at `file` holds exactly one project row, `songID`.
bool storedSongIs(const std::filesystem::path& file, const Uuid& songID);

// Writes "shared_metadata.json" (0600) into `songFolder`. Throws StorageError.
void writeSharedMetadataFile(const std::filesystem::path& songFolder, const SharedSongInfo& info);

// How much a shared song's download may take.
struct SharedSongLimits {
    std::int64_t maxDatabaseBytes = std::int64_t{256} << 20;
    std::int64_t maxFragmentBytes = std::int64_t{1} << 30;
    int parallelFragments = 4;
};

// Brings a shared song's files from the server into users/<user>/shared/<owner>/<song>/. A song is
// downloaded whole or not at all: the database is checked before it is renamed to "song.sqlite",
// which appears last, after "metadata.json" and "shared_metadata.json". Fragments must open as audio
// before they are renamed into place. Main thread.
class SharedSongDownloader : public QObject {
public:
    using Limits = SharedSongLimits;

    // Defaults: the shared client, cache and folder provider.
    SharedSongDownloader(UserApiClient* client = nullptr, SharedSongsCache* cache = nullptr,
                         const SongFolderProviding* folders = nullptr, Limits limits = {}, QObject* parent = nullptr);
    SharedSongDownloader(UserApiClient* client, SharedSongsCache* cache, const SongFolderProviding* folders,
                         QObject* parent)
        : SharedSongDownloader(client, cache, folders, Limits{}, parent) {}

    // The song's folder; throws UnsafePathError for ids that cannot be one folder name.
    std::filesystem::path songFolder(const std::string& userID, const SharedSongInfo& info) const;
    // True when the folder already holds "song.sqlite".
    bool hasCachedCopy(const std::string& userID, const SharedSongInfo& info) const;
    // Downloads and installs the database unless a copy is there; resolves true after a download.
    QFuture<bool> ensureDatabase(const std::string& userID, const SharedSongInfo& info);
    // Downloads every fragment whose file is missing, a few at a time; failed ones are skipped with
    // a WARN line each, in the order given. Resolves once all have ended.
    QFuture<void> downloadMissingFragments(const std::string& userID, const SharedSongInfo& info,
                                           std::vector<ProjectState::Fragment> fragments);

    QFuture<QByteArray> downloadSharedDatabase(const SharedSongInfo& info);
    QFuture<QByteArray> downloadSharedFragment(const SharedSongInfo& info, const ProjectState::Fragment& fragment);

private:
    Logger logger_{"SharedSong"};
    UserApiClient& client_;
    SharedSongsCache& cache_;
    const SongFolderProviding& folders_;
    Limits limits_;
};

} // namespace qv
