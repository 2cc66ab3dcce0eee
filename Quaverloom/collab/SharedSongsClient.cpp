/*
 * Gets the songs other users share with the signed-in user, in three layers. fetchFromServer sends
 * one GET for the list and turns the answer into songs or an error. fetchSharedSongsFromServer
 * merges a successful list into the cache before resolving. fetchSharedSongs adds the fallback: on
 * any failure it answers from the cache, or with the original error when the cache is empty.
 * saveSharedMetadata writes a song's metadata file, then marks the song downloaded in the cache.
 */
#include "collab/SharedSongsClient.h"

#include <filesystem>

#include "collab/CollabRecords.h"
#include "collab/SharedSongsCache.h"
#include "collab/UserApiClient.h"
#include "async/Async.h"
#include "net/Http.h"
#include "storage/SongFolderProvider.h"
#include "async/SyncAsync.h"

namespace qv {

namespace {
// 16 << 20 is 16,777,216 bytes, four times the request's default cap of 4 << 20; a shared-song
// list can be long.
constexpr std::int64_t listAnswerCap = 16 << 20;
}

// Each null argument picks the shared instance once, here; a later setShared does not change what
// this client already holds.
SharedSongsClient::SharedSongsClient(UserApiClient* client, SharedSongsCache* cache,
                                     const SongFolderProviding* folders, QObject* parent)
    : QObject(parent)
    , client_(client ? *client : UserApiClient::shared())
    , cache_(cache ? *cache : SharedSongsCache::shared())
    , folders_(folders ? *folders : SongFolderProvider::shared()) {}

QFuture<std::vector<SharedSongInfo>> SharedSongsClient::fetchFromServer() {
    Pending<std::vector<SharedSongInfo>> pending;
    net::settle(
        client_.send({"GET", {"api", "shared-songs"}, {}, std::nullopt, listAnswerCap}), this,
        [this, pending](const net::HttpResponse& response) {
            // The 401 is logged here and still becomes notAuthenticated in checkStatus below.
            if (response.status == 401) logger_.warn("Not authenticated");
            try {
                // With onlyUnauthorized, 401 gives notAuthenticated and any other non-2xx status,
                // 403 and 404 included, gives serverError with its status.
                checkStatus(response.status, StatusMapping::onlyUnauthorized);
            } catch (...) {
                // Returning here means the body of an error answer is never decoded.
                return pending.reject(std::current_exception());
            }
            try {
                pending.resolve(readSharedSongsResponse(response.body));
            } catch (const std::exception& e) {
                logger_.error([&] { return std::string("Failed to decode response: ") + e.what(); });
                pending.reject(std::current_exception());
            }
        },
        [this, pending](std::exception_ptr error) {
            // Only the log prefix depends on this: transport errors and send's own UserApiError
            // are network failures, anything else came from the token provider. The error is
            // passed on unchanged either way.
            bool tokenFailure = false;
            try {
                std::rethrow_exception(error);
            } catch (const net::NetError&) {
            } catch (const UserApiError&) {
            } catch (...) {
                tokenFailure = true;
            }
            logger_.error([&] {
                return (tokenFailure ? "Failed to add auth header: " : "Network request failed: ") +
                       describeError(error);
            });
            pending.reject(error);
        });
    return pending.future();
}

QFuture<std::vector<SharedSongInfo>> SharedSongsClient::fetchSharedSongsFromServer(const std::string& userID) {
    Pending<std::vector<SharedSongInfo>> pending;
    net::settle(
        fetchFromServer(), this,
        [this, pending, userID](const std::vector<SharedSongInfo>& songs) {
            // The cache takes the list before the future resolves, so a caller reading the cache
            // afterwards sees it; a failed fetch leaves the cache as it was.
            cache_.mergeServerSongs(userID, songs);
            logger_.info([&] { return "Fetched " + std::to_string(songs.size()) + " shared songs from server"; });
            pending.resolve(songs);
        },
        [pending](std::exception_ptr error) { pending.reject(error); });
    return pending.future();
}

QFuture<std::vector<SharedSongInfo>> SharedSongsClient::fetchSharedSongs(const std::string& userID) {
    Pending<std::vector<SharedSongInfo>> pending;
    net::settle(
        fetchSharedSongsFromServer(userID), this,
        [pending](const std::vector<SharedSongInfo>& songs) { pending.resolve(songs); },
        [this, pending, userID](std::exception_ptr error) {
            // Any failure falls back, a 401 included.
            logger_.warn([&] { return "Server fetch failed, falling back to cache: " + describeError(error); });
            auto cached = cache_.loadCachedSongs(userID);
            // An empty cache cannot be told apart from no cache, so the caller gets the server's
            // error rather than an empty list.
            if (cached.empty()) return pending.reject(error);
            pending.resolve(std::move(cached));
        });
    return pending.future();
}

std::vector<SharedSongInfo> SharedSongsClient::loadCachedSongs(const std::string& userID) {
    return cache_.loadCachedSongs(userID);
}

void SharedSongsClient::saveSharedMetadata(const std::string& userID, const SharedSongInfo& info) {
    try {
        const auto folder = folders_.sharedSongFolder(userID, info.ownerID, info.songID);
        std::filesystem::create_directories(folder);
        writePrivateFileAtomically(folder / "shared_metadata.json", encodeSharedMetadata(info));
    } catch (const std::exception& e) {
        logger_.error([&] { return std::string("Failed to save shared song metadata: ") + e.what(); });
        // Returning before markDownloaded keeps the cache from recording a download whose metadata
        // was not written.
        return;
    }
    cache_.markDownloaded(userID, info.songID);
}

} // namespace qv
