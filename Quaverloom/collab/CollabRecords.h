#pragma once

// The records the server's user API sends and receives for sharing and review, and the files that
// keep shared songs on disk. Readers are strict: a missing required member, a member of the wrong
// type, an unknown access level or status fails the whole answer (JsonAnswerError or JsonError).

#include <QByteArray>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collab/SharedSongs.h"
#include "model/Date.h"
#include "model/Uuid.h"

namespace qv {

// --- access levels and sharing -------------------------------------------------------------------

// Exact, case-sensitive: "owner", "read_write", "read".
std::optional<AccessLevel> accessLevelFromString(std::string_view text);
// "Owner", "Can Edit", "Read Only".
std::string_view displayName(AccessLevel level);

struct UserSearchResult {
    std::string id;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> picture;
    friend bool operator==(const UserSearchResult&, const UserSearchResult&) = default;
};

struct PermissionDetail {
    std::string userID;
    std::optional<std::string> userName;
    std::optional<std::string> userEmail;
    std::optional<std::string> userPicture;
    AccessLevel accessLevel = AccessLevel::read;
    Date grantedAt;
    friend bool operator==(const PermissionDetail&, const PermissionDetail&) = default;
};

struct PermissionsResponse {
    std::string ownerID;
    std::vector<PermissionDetail> permissions;
    friend bool operator==(const PermissionsResponse&, const PermissionsResponse&) = default;
};

PermissionsResponse readPermissionsResponse(const QByteArray& body);
std::vector<UserSearchResult> readUserSearchResponse(const QByteArray& body);
QByteArray grantPermissionBody(const std::string& userID, AccessLevel level);
QByteArray updatePermissionBody(AccessLevel level);

// --- shared songs and their cache ----------------------------------------------------------------

nlohmann::json toJson(const SharedSongInfo& info);
SharedSongInfo sharedSongFromJson(const nlohmann::json& object);
// The body of the shared-songs list: {"songs": [...]}; other members are ignored.
std::vector<SharedSongInfo> readSharedSongsResponse(const QByteArray& body);

struct CachedSharedSong {
    SharedSongInfo info;
    bool isDownloaded = false;
    std::optional<Date> lastSyncedAt;
    friend bool operator==(const CachedSharedSong&, const CachedSharedSong&) = default;
};

struct SharedSongsCacheData {
    std::vector<CachedSharedSong> songs;
    std::optional<Date> lastFetchDate;
    friend bool operator==(const SharedSongsCacheData&, const SharedSongsCacheData&) = default;
};

// The cache file's text: pretty-printed, sorted keys, "key" : value, "/" written as "\/". Entries in
// the order given.
std::string encodeSharedSongsCache(const SharedSongsCacheData& data);
// The same into `out`, replacing its contents: a caller that saves often keeps the buffer.
void encodeSharedSongsCache(const SharedSongsCacheData& data, std::string& out);
// Throws JsonAnswerError for anything else. A song id listed twice keeps its last entry.
SharedSongsCacheData decodeSharedSongsCache(std::string_view text);
// "shared_metadata.json": one record in the cache file's form.
std::string encodeSharedMetadata(const SharedSongInfo& info);
SharedSongInfo decodeSharedMetadata(std::string_view text);

// Pretty-printed JSON in the form the shared-song files use (see encodeSharedSongsCache).
std::string prettyJson(const nlohmann::json& value);

// --- merge requests ------------------------------------------------------------------------------

// MergeRequestStatus and isClosed: collab/SharedSongs.h.
std::string_view toString(MergeRequestStatus status);
std::optional<MergeRequestStatus> mergeRequestStatusFromString(std::string_view text);

struct MergeRequest {
    Uuid id;
    Uuid songID;
    std::string sourceBranch;
    std::string targetBranch;
    std::string title;
    std::optional<std::string> description;
    std::string authorID;
    std::optional<std::string> authorName;
    std::optional<std::string> authorPicture;
    MergeRequestStatus status = MergeRequestStatus::open;
    Date createdAt;
    Date updatedAt;
    std::optional<Date> closedAt;
    std::optional<std::string> closedBy;
};

struct MergeRequestComment {
    Uuid id;
    Uuid mergeRequestID;
    std::string authorID;
    std::optional<std::string> authorName;
    std::optional<std::string> authorPicture;
    std::string content;
    Date createdAt;
};

struct MergeRequestWithComments {
    MergeRequest mergeRequest;
    std::vector<MergeRequestComment> comments;
};

struct MergeApprovalResponse {
    bool success = false;
    std::string message;
    std::optional<std::string> sourceBranch;
    std::optional<std::string> targetBranch;
};

MergeRequest mergeRequestFromJson(const nlohmann::json& object);
nlohmann::json toJson(const MergeRequest& request);
MergeRequestComment mergeRequestCommentFromJson(const nlohmann::json& object);
nlohmann::json toJson(const MergeRequestComment& comment);

std::vector<MergeRequest> readMergeRequestList(const QByteArray& body);
MergeRequest readMergeRequest(const QByteArray& body);
MergeRequestWithComments readMergeRequestWithComments(const QByteArray& body);
MergeRequestComment readMergeRequestComment(const QByteArray& body);
MergeApprovalResponse readMergeApproval(const QByteArray& body);

QByteArray createMergeRequestBody(const std::string& sourceBranch, const std::string& targetBranch,
                                  const std::string& title, const std::optional<std::string>& description);
QByteArray rejectMergeRequestBody(const std::optional<std::string>& reason);
QByteArray addCommentBody(const std::string& content);

} // namespace qv
