#pragma once

#include <QObject>

#include "log/Logger.h"
#include "collab/SharedSongs.h"

namespace qv {

class SharedSongsCache;
class SongFolderProviding;
class UserApiClient;

// The songs other users share with the signed-in user: the server's list, merged into the cache;
// the cache's list when the server cannot be had. Main thread.
class SharedSongsClient : public QObject, public SharedSongsService {
public:
    // Defaults: the shared client, cache and folder provider.
    explicit SharedSongsClient(UserApiClient* client = nullptr, SharedSongsCache* cache = nullptr,
                               const SongFolderProviding* folders = nullptr, QObject* parent = nullptr);

    QFuture<std::vector<SharedSongInfo>> fetchSharedSongs(const std::string& userID) override;
    // The server's list, merged into the cache; no fallback to it.
    QFuture<std::vector<SharedSongInfo>> fetchSharedSongsFromServer(const std::string& userID) override;
    std::vector<SharedSongInfo> loadCachedSongs(const std::string& userID) override;
    // One request; fails with SharedSongsError, the token's, the transport's or the reader's error.
    QFuture<std::vector<SharedSongInfo>> fetchFromServer();
    // Writes "shared_metadata.json" (0600) into the song's shared folder and marks the song
    // downloaded in the cache. Failures are logged only.
    void saveSharedMetadata(const std::string& userID, const SharedSongInfo& info);

private:
    Logger logger_{"SharedSongs"};
    UserApiClient& client_;
    SharedSongsCache& cache_;
    const SongFolderProviding& folders_;
};

} // namespace qv
