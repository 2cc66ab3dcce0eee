/*
 * Tests how a SyncOperation builds its id, writes itself to JSON and reads itself back. oneOfEach
 * builds one operation of each kind, in the same order as the list of expected ids, so the first
 * test can compare them index by index. The second test writes and rereads each operation, and the
 * reading table feeds fromJsonText raw texts that must be accepted or must fail with a given piece
 * of message text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/Error.h"
#include "sync/SyncOperation.h"

using namespace qv;
using json = nlohmann::json;

namespace {
// Parsed from lower-case text, while S holds the upper-case form the ids must contain, so an id
// built with lower-case letters fails.
const Uuid song = *Uuid::fromString("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const Uuid frag = *Uuid::fromString("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
const std::string S = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
const std::string F = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
// Sixty-four characters, used wherever a commit hash is expected.
const std::string hash(64, 'a');

std::vector<SyncOperation> oneOfEach() {
    using O = SyncOperation;
    // The other tests pick entries by index: 0 UploadDatabase, 3 DownloadFragment, 4 CreateSong, 9
    // PushCommits. nullopt, the empty hash list and INT64_MAX test absent, empty and extreme
    // values through JSON.
    return {{O::UploadDatabase{song, "Song"}},
            {O::DownloadDatabase{song, "Song"}},
            {O::UploadFragment{song, "Song", frag, "take.wav"}},
            {O::DownloadFragment{song, "Song", frag, std::nullopt}},
            {O::CreateSong{song, "Song \"quoted\" ü"}},
            {O::DeleteSong{song}},
            {O::DeleteFragment{song, frag}},
            {O::UploadSharedDatabase{"auth0|owner", song, "Song"}},
            {O::UploadSharedFragment{"auth0|owner", song, "Song", frag, "take.wav"}},
            {O::PushCommits{song, {}, std::nullopt}},
            {O::PullCommits{song, hash, "owner"}},
            {O::PushBranchHead{song, "my branch-1", hash, INT64_MAX}},
            {O::PullBranches{song, std::nullopt}},
            {O::PushTag{song, "v1-beta", hash}},
            {O::DeleteTag{song, "v1-beta"}},
            {O::PullTags{song}}};
}
} // namespace

// Catches: an id built from the wrong fields, in the wrong order, or with a lower-case UUID.
TEST(SyncOperation, IdsOfEveryKind) {
    const std::vector<std::string> expected = {
        "upload-db-" + S,
        "download-db-" + S,
        "upload-frag-" + S + "-" + F,
        "download-frag-" + S + "-" + F,
        "create-song-" + S,
        "delete-song-" + S,
        "delete-frag-" + S + "-" + F,
        "upload-shared-db-auth0|owner-" + S,
        "upload-shared-frag-auth0|owner-" + S + "-" + F,
        "push-commits-" + S,
        "pull-commits-" + S,
        "push-branch-" + S + "-my branch-1",
        "pull-branches-" + S,
        "push-tag-" + S + "-v1-beta",
        "delete-tag-" + S + "-v1-beta",
        "pull-tags-" + S};
    const auto ops = oneOfEach();
    ASSERT_EQ(ops.size(), expected.size());
    // Streaming i tags a failure with its index, which names the kind that went wrong.
    for (std::size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(ops[i].id(), expected[i]) << i;

    // Fields outside the id do not change it.
    EXPECT_EQ((SyncOperation{SyncOperation::PushCommits{song, {hash}, "x"}}.id()), ops[9].id());
    // Entry 4 is CreateSong: a different name must still give the same id.
    EXPECT_EQ((SyncOperation{SyncOperation::CreateSong{song, "Other"}}.id()), ops[4].id());
}

// Catches: a field lost or changed on the way through the queue's stored JSON, or null written for
// an absent optional.
TEST(SyncOperation, JsonRoundTripOfEveryKind) {
    for (const auto& op : oneOfEach()) {
        const json written = op.toJson();
        // The written form is an object with one key, the kind's name, holding the fields.
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written.begin().key(), op.kind());
        // Searching the dump for "null" works because no field value here contains that text.
        EXPECT_EQ(written.dump().find("null"), std::string::npos) << written.dump();
        const SyncOperation back = SyncOperation::fromJson(written);
        EXPECT_EQ(back.value.index(), op.value.index());
        // Comparing the JSON of a second write checks every field, not only the kind.
        EXPECT_EQ(back.toJson(), written);
    }
    const json download = oneOfEach()[3].toJson();
    // Entry 3 has no audio file name, so the key is left out rather than written as null.
    EXPECT_FALSE(download["downloadFragment"].contains("audioFileName"));
    // An empty list is still written, as an empty array.
    EXPECT_EQ(oneOfEach()[9].toJson()["pushCommits"]["commitHashes"], json::array());
    EXPECT_EQ(oneOfEach()[0].toJson()["uploadDatabase"]["songID"], S);
    // A shared song's head push keeps its owner through the stored queue.
    const SyncOperation sharedHead{SyncOperation::PushBranchHead{song, "main", hash, 3, "owner"}};
    // ownerID is a fifth field that oneOfEach never sets, so it gets its own round trip.
    EXPECT_EQ(std::get<SyncOperation::PushBranchHead>(SyncOperation::fromJson(sharedHead.toJson()).value).ownerID,
              "owner");
}

// Catches: a reader that accepts what it must refuse, or refuses what it must accept.
TEST(SyncOperation, ReadingTable) {
    struct Case {
        const char* text;
        bool ok;
        // Matched as a substring of what(), not the whole text.
        const char* message; // part of the failure's text
    };
    const std::string sid = "\"" + S + "\"";
    // Two known kinds are refused, but one known kind beside an unknown key or field is accepted.
    // expectedVersion must fit in int64: 2^63 and 1.5 are refused, -2^63 is accepted. A null
    // audioFileName is read as absent.
    const std::vector<std::pair<std::string, Case>> cases = {
        {"{}", {"", false, "Invalid number of keys found, expected one."}},
        {"[]", {"", false, "type mismatch"}},
        {"{\"createSong\":{\"songID\":" + sid + ",\"songName\":\"a\"},\"deleteSong\":{\"songID\":" + sid + "}}",
         {"", false, "Invalid number of keys found, expected one."}},
        {"{\"other\":1,\"createSong\":{\"songID\":" + sid + ",\"songName\":\"a\",\"x\":2}}", {"", true, ""}},
        {"{\"createSong\":{\"songID\":" + sid + "}}", {"", false, "key not found"}},
        {"{\"createSong\":5}", {"", false, "type mismatch"}},
        {"{\"deleteSong\":{\"songID\":\"not-a-uuid\"}}", {"", false, "data corrupted"}},
        {"{\"deleteSong\":{\"songID\":7}}", {"", false, "type mismatch"}},
        {"{\"pushBranchHead\":{\"songID\":" + sid +
             ",\"branch\":\"m\",\"head\":\"h\",\"expectedVersion\":9223372036854775808}}",
         {"", false, "type mismatch"}},
        {"{\"pushBranchHead\":{\"songID\":" + sid + ",\"branch\":\"m\",\"head\":\"h\",\"expectedVersion\":1.5}}",
         {"", false, "type mismatch"}},
        {"{\"pushBranchHead\":{\"songID\":" + sid +
             ",\"branch\":\"m\",\"head\":\"h\",\"expectedVersion\":-9223372036854775808}}",
         {"", true, ""}},
        {"{\"downloadFragment\":{\"songID\":" + sid + ",\"songName\":\"n\",\"fragmentID\":\"" + F +
             "\",\"audioFileName\":null}}",
         {"", true, ""}},
        {"{\"pushCommits\":{\"songID\":" + sid + ",\"commitHashes\":[1]}}", {"", false, "type mismatch"}},
    };
    // Each refusal must be a JsonError; any other exception escapes the loop and fails the test.
    for (const auto& [text, c] : cases) {
        if (c.ok) {
            EXPECT_NO_THROW(SyncOperation::fromJsonText(text)) << text;
        } else {
            try {
                SyncOperation::fromJsonText(text);
                // Reached only when the reader threw nothing.
                ADD_FAILURE() << "accepted " << text;
            } catch (const JsonError& e) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << text << ": " << e.what();
            }
        }
    }
    // cases[11] is the downloadFragment text with a null audioFileName.
    const auto download = SyncOperation::fromJsonText(cases[11].first);
    EXPECT_FALSE(std::get<SyncOperation::DownloadFragment>(download.value).audioFileName);
}
