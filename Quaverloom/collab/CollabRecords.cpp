/*
 * Converts between the server's JSON answers and the sharing and merge-request records, and writes
 * and reads the shared-song files. Every reader parses with the strict parser, then pulls members
 * through small helpers that throw JsonAnswerError naming the member, so one bad item fails the
 * whole answer. Request bodies are compact dumps of a json tree, while the files use
 * appendPretty's form: two-space indents, " : " separators, sorted keys and escaped slashes.
 * encodeSharedSongsCache writes that same form straight from the records, so its member order must
 * stay in step with the sorted order appendPretty produces.
 */
#include "collab/CollabRecords.h"

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "net/Json.h"

namespace qv {

using nlohmann::json;
using net::JsonAnswerError;

namespace {

// Server answers and the cache file are read through the same strict parser.
json parseAnswer(const QByteArray& body) {
    return net::parseStrictJson(body);
}
json parseText(std::string_view text) {
    return net::parseStrictJson(QByteArray(text.data(), static_cast<qsizetype>(text.size())));
}

// The message names the member: fail("songID", "is not a UUID") throws The member "songID" is not
// a UUID.
[[noreturn]] void fail(std::string_view key, std::string_view what) {
    throw JsonAnswerError("The member \"" + std::string(key) + "\" " + std::string(what));
}

// A member set to null counts as missing. A value that is not an object fails before any lookup,
// so a list item that is a string or number fails the whole answer.
const json& requiredMember(const json& object, std::string_view key) {
    if (!object.is_object()) throw JsonAnswerError("The answer is not a JSON object");
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) fail(key, "is missing");
    return *it;
}

const json& requiredArray(const json& object, std::string_view key) {
    const json& value = requiredMember(object, key);
    if (!value.is_array()) fail(key, "is not an array");
    return value;
}

// The member must first pass requiredString, and only then is its text checked, so a wrong type
// and a malformed value give different messages.
Uuid requiredUuid(const json& object, std::string_view key) {
    const auto text = net::requiredString(object, key);
    const auto id = Uuid::fromString(text);
    if (!id) fail(key, "is not a UUID");
    return *id;
}

Date requiredDate(const json& object, std::string_view key) {
    const auto text = net::requiredString(object, key);
    const auto date = net::parseRfc3339(text);
    if (!date) fail(key, "is not an RFC 3339 date");
    return *date;
}

// Any empty result from optionalBool is reported as the member missing.
bool requiredBool(const json& object, std::string_view key) {
    const auto value = net::optionalBool(object, key);
    if (!value) fail(key, "is missing");
    return *value;
}

AccessLevel requiredAccessLevel(const json& object, std::string_view key) {
    const auto level = accessLevelFromString(net::requiredString(object, key));
    if (!level) fail(key, "is not an access level");
    return *level;
}

// Dates are written in whole seconds; a date that has no such form cannot be written.
std::string dateText(Date date, std::string_view key) {
    // Fractions are floored, so 12.7 seconds becomes 12 and -0.5 becomes -1. A failed conversion
    // throws JsonError, not JsonAnswerError, naming the date.
    const auto text = toIso8601(Date{std::floor(date.secondsSince2001)}, false);
    if (!text) throw JsonError("The date \"" + std::string(key) + "\" cannot be written");
    return *text;
}

void putOptional(json& out, const char* key, const std::optional<std::string>& value) {
    // An absent value leaves the key out rather than writing null.
    if (value) out[key] = *value;
}

QByteArray bytes(const json& value) {
    // dump() with no indent gives the compact single-line text used for request bodies.
    return QByteArray::fromStdString(value.dump());
}

void appendString(std::string& out, const std::string& text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // Runs that need no escape go in whole: names and ids rarely hold one.
    std::size_t run = 0;
    // run is the first byte not yet copied. Each escape first copies the pending bytes before it,
    // and the final append copies whatever follows the last escape.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up pass through unchanged, so UTF-8 text is copied as it is; only
        // control bytes, quote, backslash and slash are escaped.
        if (c >= 0x20 && c != '"' && c != '\\' && c != '/') continue;
        out.append(text, run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    out.append(text, run, std::string::npos);
    out += '"';
}

// Empty objects and arrays stay on one line as {} and []. Otherwise each element starts a new line
// indented two spaces per level, and the closing bracket returns to the parent's indent.
void appendPretty(std::string& out, const json& value, int level) {
    const auto newline = [&](int depth) {
        out += '\n';
        out.append(static_cast<std::size_t>(2 * depth), ' ');
    };
    switch (value.type()) {
    case json::value_t::object: {
        if (value.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) { // plain json keeps its keys sorted
            if (!first) out += ',';
            first = false;
            newline(level + 1);
            appendString(out, key);
            out += " : ";
            appendPretty(out, item, level + 1);
        }
        newline(level);
        out += '}';
        return;
    }
    case json::value_t::array: {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ',';
            first = false;
            newline(level + 1);
            appendPretty(out, item, level + 1);
        }
        newline(level);
        out += ']';
        return;
    }
    case json::value_t::string:
        appendString(out, value.get_ref<const std::string&>());
        return;
    default:
        out += value.dump(); // Booleans, integers and null: the same text in every form
    }
}

CachedSharedSong cachedSongFromJson(const json& object) {
    // isDownloaded must be present as a boolean, while lastSyncedAt may be absent. The song's
    // other members go through sharedSongFromJson's checks.
    CachedSharedSong song{sharedSongFromJson(object), requiredBool(object, "isDownloaded"),
                          net::optionalDate(object, "lastSyncedAt")};
    return song;
}

} // namespace

// --- access levels and sharing -------------------------------------------------------------------

std::optional<AccessLevel> accessLevelFromString(std::string_view text) {
    if (text == "owner") return AccessLevel::owner;
    if (text == "read_write") return AccessLevel::readWrite;
    if (text == "read") return AccessLevel::read;
    return std::nullopt;
}

std::string_view displayName(AccessLevel level) {
    switch (level) {
    case AccessLevel::owner: return "Owner";
    case AccessLevel::readWrite: return "Can Edit";
    case AccessLevel::read: return "Read Only";
    }
    // Reached only for a value outside the three enumerators, which is then shown as read only.
    return "Read Only";
}

PermissionsResponse readPermissionsResponse(const QByteArray& body) {
    const json root = parseAnswer(body);
    // ownerID is read before the list. Every entry needs userID, a known access level and
    // grantedAt, and one bad entry fails the whole response.
    PermissionsResponse response{net::requiredString(root, "ownerID"), {}};
    for (const json& item : requiredArray(root, "permissions")) {
        response.permissions.push_back(PermissionDetail{
            net::requiredString(item, "userID"), net::optionalString(item, "userName"),
            net::optionalString(item, "userEmail"), net::optionalString(item, "userPicture"),
            requiredAccessLevel(item, "accessLevel"), requiredDate(item, "grantedAt")});
    }
    return response;
}

std::vector<UserSearchResult> readUserSearchResponse(const QByteArray& body) {
    const json root = parseAnswer(body);
    std::vector<UserSearchResult> users;
    for (const json& item : requiredArray(root, "users"))
        users.push_back(UserSearchResult{net::requiredString(item, "id"), net::optionalString(item, "email"),
                                         net::optionalString(item, "name"), net::optionalString(item, "picture")});
    return users;
}

QByteArray grantPermissionBody(const std::string& userID, AccessLevel level) {
    // Request bodies go out as compact dumps, not in the pretty file form.
    return bytes(json{{"userID", userID}, {"accessLevel", std::string(toString(level))}});
}

QByteArray updatePermissionBody(AccessLevel level) {
    return bytes(json{{"accessLevel", std::string(toString(level))}});
}

// --- shared songs and their cache ----------------------------------------------------------------

json toJson(const SharedSongInfo& info) {
    // A json object keeps its keys sorted, so prettyJson of this tree gives the same member order
    // as the cache encoder.
    json out{{"songID", info.songID.toString()},
             {"songName", info.songName},
             {"ownerID", info.ownerID},
             {"accessLevel", std::string(toString(info.accessLevel))},
             {"sharedAt", dateText(info.sharedAt, "sharedAt")}};
    putOptional(out, "ownerName", info.ownerName);
    putOptional(out, "ownerEmail", info.ownerEmail);
    putOptional(out, "ownerPicture", info.ownerPicture);
    return out;
}

SharedSongInfo sharedSongFromJson(const json& object) {
    return SharedSongInfo{requiredUuid(object, "songID"),
                          net::requiredString(object, "songName"),
                          net::requiredString(object, "ownerID"),
                          net::optionalString(object, "ownerName"),
                          net::optionalString(object, "ownerEmail"),
                          net::optionalString(object, "ownerPicture"),
                          requiredAccessLevel(object, "accessLevel"),
                          requiredDate(object, "sharedAt")};
}

std::vector<SharedSongInfo> readSharedSongsResponse(const QByteArray& body) {
    const json root = parseAnswer(body);
    std::vector<SharedSongInfo> songs;
    for (const json& item : requiredArray(root, "songs"))
        songs.push_back(sharedSongFromJson(item));
    return songs;
}

std::string prettyJson(const json& value) {
    std::string out;
    appendPretty(out, value, 0);
    return out;
}

std::string encodeSharedSongsCache(const SharedSongsCacheData& data) {
    std::string out;
    encodeSharedSongsCache(data, out);
    return out;
}

void encodeSharedSongsCache(const SharedSongsCacheData& data, std::string& out) {
    // Written straight from the records, in the form prettyJson gives their JSON (keys in byte order):
    // the cache is saved after every fetch of the list, and a tree of its thousand entries cost more
    // than the write itself. Sized up front: growing a buffer of that size copies it whole.
    const auto length = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
    // The estimate is 64 bytes for the outer frame, plus 400 per song for keys, indentation, dates
    // and ids, plus the lengths of its strings. A song with a 10-byte name, a 20-byte owner id and
    // no optional strings reserves 430. Escapes can make the text longer, and the string then
    // simply grows.
    std::size_t size = 64;
    for (const auto& song : data.songs) {
        const SharedSongInfo& info = song.info;
        size += 400 + info.songName.size() + info.ownerID.size() + length(info.ownerName) +
                length(info.ownerEmail) + length(info.ownerPicture);
    }
    out.clear();
    out.reserve(size);
    const auto member = [&out](int depth, std::string_view key) {
        out += '\n';
        out.append(static_cast<std::size_t>(2 * depth), ' ');
        out += '"';
        out += key;
        out += "\" : ";
    };
    const auto text = [&](int depth, std::string_view key, const std::string& value) {
        member(depth, key);
        appendString(out, value);
    };
    out += '{';
    // lastFetchDate sorts before songs, so it comes first and adds the separating comma only when
    // present.
    if (data.lastFetchDate) {
        text(1, "lastFetchDate", dateText(*data.lastFetchDate, "lastFetchDate"));
        out += ',';
    }
    member(1, "songs");
    if (data.songs.empty()) {
        out += "[]";
    } else {
        out += '[';
        bool first = true;
        for (const auto& song : data.songs) {
            const SharedSongInfo& info = song.info;
            // Songs sit at depth 2 (four spaces) and their members at depth 3, as appendPretty
            // would indent them.
            out += first ? "\n    {" : ",\n    {";
            first = false;
            // Members follow the byte order of their keys: accessLevel, isDownloaded,
            // lastSyncedAt, ownerEmail, ownerID, ownerName, ownerPicture, sharedAt, songID,
            // songName. ownerEmail precedes ownerID because uppercase E sorts before I. Reordering
            // these calls moves the file away from prettyJson's form. accessLevel is always first,
            // so each later member writes its comma before itself.
            text(3, "accessLevel", std::string(toString(info.accessLevel)));
            out += ',';
            member(3, "isDownloaded");
            out += song.isDownloaded ? "true" : "false";
            if (song.lastSyncedAt) {
                out += ',';
                text(3, "lastSyncedAt", dateText(*song.lastSyncedAt, "lastSyncedAt"));
            }
            const auto optional = [&](std::string_view key, const std::optional<std::string>& value) {
                if (!value) return;
                out += ',';
                text(3, key, *value);
            };
            optional("ownerEmail", info.ownerEmail);
            out += ',';
            text(3, "ownerID", info.ownerID);
            optional("ownerName", info.ownerName);
            optional("ownerPicture", info.ownerPicture);
            out += ',';
            text(3, "sharedAt", dateText(info.sharedAt, "sharedAt"));
            out += ',';
            text(3, "songID", info.songID.toString());
            out += ',';
            text(3, "songName", info.songName);
            out += "\n    }";
        }
        out += "\n  ]";
    }
    out += "\n}";
}

SharedSongsCacheData decodeSharedSongsCache(std::string_view text) {
    const json root = parseText(text);
    SharedSongsCacheData data;
    // index maps a song id to its slot, so a repeated id overwrites the first entry's slot. Ids A,
    // B, then A again give two songs, with the later A in first place.
    std::unordered_map<Uuid, std::size_t> index;
    for (const json& item : requiredArray(root, "songs")) {
        auto song = cachedSongFromJson(item);
        if (const auto it = index.find(song.info.songID); it != index.end()) {
            data.songs[it->second] = std::move(song);
        } else {
            index.emplace(song.info.songID, data.songs.size());
            data.songs.push_back(std::move(song));
        }
    }
    // Read after the songs, so a bad songs array fails before the date is looked at.
    data.lastFetchDate = net::optionalDate(root, "lastFetchDate");
    return data;
}

std::string encodeSharedMetadata(const SharedSongInfo& info) {
    return prettyJson(toJson(info));
}

SharedSongInfo decodeSharedMetadata(std::string_view text) {
    return sharedSongFromJson(parseText(text));
}

// --- merge requests ------------------------------------------------------------------------------

std::string_view toString(MergeRequestStatus status) {
    switch (status) {
    case MergeRequestStatus::open: return "open";
    case MergeRequestStatus::merged: return "merged";
    case MergeRequestStatus::rejected: return "rejected";
    }
    // Fallback for a value outside the three enumerators.
    return "open";
}

std::optional<MergeRequestStatus> mergeRequestStatusFromString(std::string_view text) {
    if (text == "open") return MergeRequestStatus::open;
    if (text == "merged") return MergeRequestStatus::merged;
    if (text == "rejected") return MergeRequestStatus::rejected;
    return std::nullopt;
}

MergeRequest mergeRequestFromJson(const json& object) {
    // The status is checked before any other member, so an unknown status is reported even when
    // other members are also wrong.
    const auto status = mergeRequestStatusFromString(net::requiredString(object, "status"));
    if (!status) fail("status", "is not a merge request status");
    return MergeRequest{requiredUuid(object, "id"),
                        requiredUuid(object, "songID"),
                        net::requiredString(object, "sourceBranch"),
                        net::requiredString(object, "targetBranch"),
                        net::requiredString(object, "title"),
                        net::optionalString(object, "description"),
                        net::requiredString(object, "authorID"),
                        net::optionalString(object, "authorName"),
                        net::optionalString(object, "authorPicture"),
                        *status,
                        requiredDate(object, "createdAt"),
                        requiredDate(object, "updatedAt"),
                        net::optionalDate(object, "closedAt"),
                        net::optionalString(object, "closedBy")};
}

json toJson(const MergeRequest& r) {
    json out{{"id", r.id.toString()},
             {"songID", r.songID.toString()},
             {"sourceBranch", r.sourceBranch},
             {"targetBranch", r.targetBranch},
             {"title", r.title},
             {"authorID", r.authorID},
             {"status", std::string(toString(r.status))},
             {"createdAt", dateText(r.createdAt, "createdAt")},
             {"updatedAt", dateText(r.updatedAt, "updatedAt")}};
    putOptional(out, "description", r.description);
    putOptional(out, "authorName", r.authorName);
    putOptional(out, "authorPicture", r.authorPicture);
    // closedAt is written only when set, in whole seconds like the other dates.
    if (r.closedAt) out["closedAt"] = dateText(*r.closedAt, "closedAt");
    putOptional(out, "closedBy", r.closedBy);
    return out;
}

MergeRequestComment mergeRequestCommentFromJson(const json& object) {
    return MergeRequestComment{requiredUuid(object, "id"),
                               requiredUuid(object, "mergeRequestID"),
                               net::requiredString(object, "authorID"),
                               net::optionalString(object, "authorName"),
                               net::optionalString(object, "authorPicture"),
                               net::requiredString(object, "content"),
                               requiredDate(object, "createdAt")};
}

json toJson(const MergeRequestComment& c) {
    json out{{"id", c.id.toString()},
             {"mergeRequestID", c.mergeRequestID.toString()},
             {"authorID", c.authorID},
             {"content", c.content},
             {"createdAt", dateText(c.createdAt, "createdAt")}};
    putOptional(out, "authorName", c.authorName);
    putOptional(out, "authorPicture", c.authorPicture);
    return out;
}

std::vector<MergeRequest> readMergeRequestList(const QByteArray& body) {
    const json root = parseAnswer(body);
    // Unlike the other readers, this answer must be a bare array, not an object holding one.
    if (!root.is_array()) throw JsonAnswerError("The answer is not a JSON array");
    std::vector<MergeRequest> list;
    list.reserve(root.size());
    for (const json& item : root)
        list.push_back(mergeRequestFromJson(item));
    return list;
}

MergeRequest readMergeRequest(const QByteArray& body) {
    return mergeRequestFromJson(parseAnswer(body));
}

MergeRequestWithComments readMergeRequestWithComments(const QByteArray& body) {
    const json root = parseAnswer(body);
    // The comments array must be present and not null, though it may be empty. The merge request
    // itself comes from the nested mergeRequest member.
    MergeRequestWithComments out{mergeRequestFromJson(requiredMember(root, "mergeRequest")), {}};
    for (const json& item : requiredArray(root, "comments"))
        out.comments.push_back(mergeRequestCommentFromJson(item));
    return out;
}

MergeRequestComment readMergeRequestComment(const QByteArray& body) {
    return mergeRequestCommentFromJson(parseAnswer(body));
}

MergeApprovalResponse readMergeApproval(const QByteArray& body) {
    const json root = parseAnswer(body);
    // success and message are required, and the branch names are optional.
    return MergeApprovalResponse{requiredBool(root, "success"), net::requiredString(root, "message"),
                                 net::optionalString(root, "sourceBranch"),
                                 net::optionalString(root, "targetBranch")};
}

QByteArray createMergeRequestBody(const std::string& sourceBranch, const std::string& targetBranch,
                                  const std::string& title, const std::optional<std::string>& description) {
    json out{{"sourceBranch", sourceBranch}, {"targetBranch", targetBranch}, {"title", title}};
    putOptional(out, "description", description);
    return bytes(out);
}

QByteArray rejectMergeRequestBody(const std::optional<std::string>& reason) {
    // Starting from an empty object makes a missing reason give {} rather than the null a default
    // json would dump.
    json out = json::object();
    putOptional(out, "reason", reason);
    return bytes(out);
}

QByteArray addCommentBody(const std::string& content) {
    return bytes(json{{"content", content}});
}

} // namespace qv
