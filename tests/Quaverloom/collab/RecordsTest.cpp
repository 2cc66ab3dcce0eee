/*
 * Checks the readers and writers for collaboration records: shared songs, the shared-songs cache
 * file, permissions, user search, merge requests and request bodies. Readers are strict: one bad
 * or unknown member makes the whole answer throw net::JsonAnswerError, with no partial list.
 * Writers are checked byte for byte, and absent optionals are left out. q turns test strings into
 * the QByteArray the readers take.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "collab/CollabRecords.h"
#include "net/Json.h"

namespace qv {
namespace {

QByteArray q(const std::string& s) {
    return QByteArray::fromStdString(s);
}

// Upper-case form of the id that sharedSong writes in lower case. Reading must normalise it to
// this text.
const std::string songA = "0A1B2C3D-0000-4000-8000-00000000000A";

// `level` and `date` are raw JSON text, so a case can put a wrong type there. `extra` goes just
// before the closing brace and must start with a comma.
std::string sharedSong(const std::string& extra, const std::string& level = "\"read\"",
                       const std::string& date = "\"2025-03-01T12:00:00Z\"") {
    return R"({"songID":"0a1b2c3d-0000-4000-8000-00000000000a","songName":"Demo","ownerID":"o","accessLevel":)" +
           level + R"(,"sharedAt":)" + date + extra + "}";
}

TEST(CollabRecords, SharedSongListAcceptsOrRejectsAsAWhole) {
    struct Case {
        const char* name;
        std::string body;
        bool ok;
    };
    const Case cases[] = {
        {"lower-case uuid, optionals missing", R"({"songs":[)" + sharedSong("") + "]}", true},
        {"optionals null", R"({"songs":[)" + sharedSong(R"(,"ownerName":null,"ownerEmail":null,"ownerPicture":null)") + "]}", true},
        {"milliseconds", R"({"songs":[)" + sharedSong("", "\"read\"", "\"2025-03-01T12:00:00.250Z\"") + "]}", true},
        {"offset", R"({"songs":[)" + sharedSong("", "\"read\"", "\"2025-03-01T14:00:00+02:00\"") + "]}", true},
        {"unknown level fails all", R"({"songs":[)" + sharedSong("") + "," + sharedSong("", "\"Read\"") + "]}", false},
        {"numeric date", R"({"songs":[)" + sharedSong("", "\"read\"", "1234") + "]}", false},
        {"name of wrong type", R"({"songs":[)" + sharedSong(R"(,"ownerName":5)") + "]}", false},
        {"no songs key", R"({"other":[]})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.ok) {
            EXPECT_THROW(readSharedSongsResponse(q(c.body)), net::JsonAnswerError);
            continue;
        }
        const auto songs = readSharedSongsResponse(q(c.body));
        ASSERT_EQ(songs.size(), 1u);
        // The lower-case uuid in the body reads back as the upper-case songA text.
        EXPECT_EQ(songs[0].songID.toString(), songA);
        EXPECT_EQ(songs[0].ownerName, std::nullopt);
        // Every form names the same instant up to its fraction.
        EXPECT_EQ(net::formatRfc3339(songs[0].sharedAt), "2025-03-01T12:00:00Z");
    }
}

TEST(CollabRecords, CacheFileHasItsExactBytesAndReadsBack) {
    SharedSongsCacheData data;
    data.lastFetchDate = *net::parseRfc3339("2026-03-02T08:00:00Z");
    // The quotes in the owner name and the slash in the email test escaping in the written cache.
    // The song is marked downloaded with a fetch date.
    data.songs.push_back({SharedSongInfo{*Uuid::fromString(songA), "Demo", "owner-1", "Al \"Q\"", "a/b@example.com",
                                         std::nullopt, AccessLevel::readWrite, *net::parseRfc3339("2025-03-01T12:00:00Z")},
                          true, data.lastFetchDate});
    // Every optional is empty and the song is not downloaded, covering members the writer must
    // omit.
    data.songs.push_back({SharedSongInfo{*Uuid::fromString("0a1b2c3d-0000-4000-8000-00000000000b"), "Tune", "owner-2",
                                         std::nullopt, std::nullopt, std::nullopt, AccessLevel::read,
                                         *net::parseRfc3339("2025-03-02T12:00:00Z")},
                          false, std::nullopt});
    // Read in binary, so line endings are compared byte for byte with the golden file.
    std::ifstream golden(QV_TEST_SOURCE_DIR "/golden/shared_songs_cache.json", std::ios::binary);
    std::stringstream expected;
    expected << golden.rdbuf();
    const std::string text = encodeSharedSongsCache(data);
    EXPECT_EQ(text, expected.str());
    // Decoding the written text must give back equal data.
    EXPECT_EQ(decodeSharedSongsCache(text), data);
    // A plain shared-songs answer lacks the cache-only isDownloaded member, so the cache decoder
    // must refuse it.
    EXPECT_THROW(decodeSharedSongsCache(R"({"songs":[)" + sharedSong("") + "]}"), net::JsonAnswerError)
        << "isDownloaded is required";

    // The records are written straight to text: the same text as the JSON tree of every member, set or not.
    SharedSongsCacheData full;
    // The strings hold a slash, backslash, quote, newline, non-ASCII letter and tab, exercising
    // every escape the hand writer must match.
    full.songs.push_back({SharedSongInfo{*Uuid::fromString(songA), "a/\\\"\n\u00e9", "o/1", "N\t", "e@x", "http://p/q",
                                         AccessLevel::owner, *net::parseRfc3339("2025-03-01T12:00:00Z")},
                          false, *net::parseRfc3339("2025-04-01T12:00:00Z")});
    // Both a fully set record and empty data must come out identical to the JSON library's own
    // pretty printing of the same tree.
    for (const auto& each : {full, SharedSongsCacheData{}}) {
        const std::string written = encodeSharedSongsCache(each);
        EXPECT_EQ(written, prettyJson(nlohmann::json::parse(written)));
        EXPECT_EQ(decodeSharedSongsCache(written), each);
    }
}

TEST(CollabRecords, PermissionsAndSearch) {
    const auto ok = readPermissionsResponse(q(
        R"({"ownerID":"me","permissions":[{"userID":"u1","accessLevel":"read_write","grantedAt":"2025-03-01T12:00:00.5Z","userName":null}]})"));
    ASSERT_EQ(ok.permissions.size(), 1u);
    EXPECT_EQ(ok.permissions[0].accessLevel, AccessLevel::readWrite);
    EXPECT_EQ(ok.permissions[0].userName, std::nullopt);
    // "admin" is no known access level, so the whole answer fails.
    EXPECT_THROW(readPermissionsResponse(q(R"({"ownerID":"me","permissions":[{"userID":"u1","accessLevel":"admin","grantedAt":"2025-03-01T12:00:00Z"}]})")),
                 net::JsonAnswerError);
    // An empty body, as a 204 would give, is not a valid search answer.
    EXPECT_THROW(readUserSearchResponse(q("")), net::JsonAnswerError) << "a 204 body is no answer to a read";
    // Expected key order is accessLevel then userID, and the slash in the id stays unescaped.
    EXPECT_EQ(grantPermissionBody("u/1", AccessLevel::read), q(R"({"accessLevel":"read","userID":"u/1"})"));
    EXPECT_EQ(updatePermissionBody(AccessLevel::readWrite), q(R"({"accessLevel":"read_write"})"));
    // Level names are case sensitive: "Owner" is not recognised.
    EXPECT_EQ(accessLevelFromString("Owner"), std::nullopt);
    EXPECT_EQ(displayName(AccessLevel::readWrite), "Can Edit");
}

// Without an `extra` the record has no updatedAt, which the readers treat as missing.
std::string mergeRequest(const std::string& extra, const std::string& status = "\"open\"") {
    return R"({"id":"11111111-2222-4333-8444-555555555555","songID":")" + songA +
           R"(","sourceBranch":"feature","targetBranch":"main","title":"T","authorID":"u1","status":)" + status +
           R"(,"createdAt":"2025-03-01T12:00:00Z")" + extra + "}";
}

TEST(CollabRecords, MergeRequestsReadStrictly) {
    const std::string updated = R"(,"updatedAt":"2025-03-01T12:00:00Z")";
    // Explicit nulls read the same as absent members.
    const auto list = readMergeRequestList(q("[" + mergeRequest(updated + R"(,"description":null,"closedBy":null)") + "]"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].description, std::nullopt);
    EXPECT_EQ(list[0].id.toString(), "11111111-2222-4333-8444-555555555555");
    // nlohmann objects keep keys sorted, so both dumps share one key order; only the left-out
    // nulls could make them differ.
    EXPECT_EQ(toJson(list[0]).dump(), nlohmann::json::parse(mergeRequest(updated)).dump()) << "absent optionals left out";
    // Bad inputs are an unknown status, a wrong-case status, a missing updatedAt, and an object
    // where a list belongs.
    for (const std::string& bad : {"[" + mergeRequest(updated, "\"closed\"") + "]",
                                  "[" + mergeRequest(updated, "\"Open\"") + "]", "[" + mergeRequest("") + "]",
                                  std::string("{}")}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(readMergeRequestList(q(bad)), net::JsonAnswerError);
    }
    EXPECT_TRUE(readMergeRequestWithComments(q(R"({"mergeRequest":)" + mergeRequest(updated) + R"(,"comments":[]})"))
                    .comments.empty());
    const auto approval = readMergeApproval(q(R"({"success":true,"message":"ok"})"));
    EXPECT_EQ(approval.sourceBranch, std::nullopt);
    // message is required even though success is present.
    EXPECT_THROW(readMergeApproval(q(R"({"success":true})")), net::JsonAnswerError);
    // Without a reason the body is an empty object, not a null reason.
    EXPECT_EQ(rejectMergeRequestBody(std::nullopt), q("{}"));
    EXPECT_EQ(rejectMergeRequestBody("why"), q(R"({"reason":"why"})"));
    EXPECT_EQ(createMergeRequestBody("a", "main", "t", std::nullopt),
              q(R"({"sourceBranch":"a","targetBranch":"main","title":"t"})"));
}

} // namespace
} // namespace qv
