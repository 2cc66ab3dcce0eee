#pragma once

#include <QFuture>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/Date.h"
#include "model/Uuid.h"

namespace qv {

enum class AccessLevel { owner, readWrite, read };

// "owner", "read_write", "read".
std::string_view toString(AccessLevel level);

// One song another user shares with the user.
struct SharedSongInfo {
    Uuid songID;
    std::string songName;
    std::string ownerID;
    std::optional<std::string> ownerName;
    std::optional<std::string> ownerEmail;
    std::optional<std::string> ownerPicture;
    AccessLevel accessLevel = AccessLevel::read;
    Date sharedAt;

    friend bool operator==(const SharedSongInfo&, const SharedSongInfo&) = default;
};

// The songs shared with a user: from the server, falling back to the cache (the collaboration
// subsystem implements it). Until then nobody is signed in and nothing is shared.
class SharedSongsService {
public:
    virtual ~SharedSongsService() = default;
    virtual QFuture<std::vector<SharedSongInfo>> fetchSharedSongs(const std::string& userID) = 0;
    // The cached list, newest share first; empty when there is none.
    virtual std::vector<SharedSongInfo> loadCachedSongs(const std::string& userID) = 0;

    static SharedSongsService& shared();
    static void setShared(SharedSongsService* service);
};

class NoSharedSongsService : public SharedSongsService {
public:
    QFuture<std::vector<SharedSongInfo>> fetchSharedSongs(const std::string&) override {
        return QtFuture::makeReadyFuture(std::vector<SharedSongInfo>{});
    }
    std::vector<SharedSongInfo> loadCachedSongs(const std::string&) override { return {}; }
};

} // namespace qv
