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
    // The server's list only, fetched now; fails when the server cannot give it. What may tell the
    // sync that a song it finds is not the user's own: a cached list misses what was shared since.
    virtual QFuture<std::vector<SharedSongInfo>> fetchSharedSongsFromServer(const std::string& userID) = 0;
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
    QFuture<std::vector<SharedSongInfo>> fetchSharedSongsFromServer(const std::string& userID) override {
        return fetchSharedSongs(userID);
    }
    std::vector<SharedSongInfo> loadCachedSongs(const std::string&) override { return {}; }
};

// A merge request the owner approved in the request list; the song screen merges it locally first.
struct ApprovedMergeInfo {
    std::string mergeRequestID;
    std::string sourceBranch;
    std::string targetBranch;

    friend bool operator==(const ApprovedMergeInfo&, const ApprovedMergeInfo&) = default;
};

enum class MergeRequestStatus { open, merged, rejected };
inline bool isClosed(MergeRequestStatus status) { return status != MergeRequestStatus::open; }

// Why approving a request the server has closed merged nothing, in the user's words.
std::string closedRequestText(MergeRequestStatus status);

// Approving merge requests on the server (the collaboration subsystem implements it).
class MergeRequestService {
public:
    virtual ~MergeRequestService() = default;
    // Whether the server took the approval; failures are not errors the caller must handle.
    virtual QFuture<bool> approveMergeRequest(const Uuid& songID, const std::string& mergeRequestID) = 0;
    // The request's status as the server has it now; fails when the server cannot tell.
    virtual QFuture<MergeRequestStatus> mergeRequestStatus(const Uuid& songID, const std::string& mergeRequestID) = 0;

    static MergeRequestService& shared();
    static void setShared(MergeRequestService* service);
};

// Signed out: nothing can be approved, and no request's status is known.
class NoMergeRequestService : public MergeRequestService {
public:
    QFuture<bool> approveMergeRequest(const Uuid&, const std::string&) override {
        return QtFuture::makeReadyFuture(false);
    }
    QFuture<MergeRequestStatus> mergeRequestStatus(const Uuid&, const std::string&) override;
};

// Requests this program merged into their target branch whose approval the server then did not take:
// merged here, not marked merged there. Approving one of them again only asks the server again; it
// never merges a second time. Main thread; kept while the program runs.
class UnmarkedMerges {
public:
    static bool contains(const Uuid& songID, const std::string& mergeRequestID);
    static void add(const Uuid& songID, const std::string& mergeRequestID);
    static void remove(const Uuid& songID, const std::string& mergeRequestID);
};

} // namespace qv
