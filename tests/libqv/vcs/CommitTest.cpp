/*
 * Pins down how a commit's id is derived and how commits and their transfer form are written and
 * read. Each expected digest is an independent SHA-256 over input laid out by the local `bytes`
 * helper: the sorted parent hashes joined by commas, the author, the events as compact JSON and
 * the message, with a NUL byte between parts. Further tests check that the digest, stored events
 * and stored states share one number text. They also check that the creation date stays out of the
 * identity, and that JSON reading requires every key, ignores extra keys and keeps field order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "Fixtures.h"
#include "model/Error.h"

namespace qv::test {
namespace {

// SHA-256 of the given bytes as lower-case hex, computed independently of the code under test.
std::string sha256Hex(const std::string& bytes) {
    // EVP_MAX_MD_SIZE fits any digest OpenSSL offers; `length` receives how many bytes SHA-256
    // actually filled (32), so the loop below yields 64 hex characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The whole string is digested by size rather than as a C string, so the NUL separators built
    // by `bytes` are hashed like any other byte.
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    // Two hex digits plus the terminating NUL that snprintf writes.
    char buf[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        out += buf;
    }
    return out;
}

// Four parts with one NUL between each, so an empty part still leaves its separators: four empty
// parts give exactly three NUL bytes.
std::string bytes(std::string_view parents, std::string_view author, std::string_view events,
                  std::string_view message) {
    std::string s(parents);
    // Appending the char keeps the NUL inside the std::string; a string literal containing it
    // would end there.
    s += '\0';
    s += author;
    s += '\0';
    s += events;
    s += '\0';
    s += message;
    return s;
}

TEST(CommitDigest, IsBuiltFromSortedParentsAuthorSortedKeyEventsAndMessage) {
    const std::vector<DAWEvent> events{E::trackRenamed{uuid(1), "Bass"}, E::tempoChanged{96.5}};
    // Keys inside each event come sorted ("id" before "newName"), with no spaces, and 96.5 is
    // written as is.
    const std::string expectedEvents =
        R"([{"trackRenamed":{"id":"00000000-0000-0000-0000-000000000001","newName":"Bass"}},)"
        R"({"tempoChanged":{"newTempo":96.5}}])";
    // The parents are passed as "bb", "aa" but must enter the digest as "aa,bb".
    const std::string digest = Commit::computeHash({CommitID{"bb"}, CommitID{"aa"}}, "me", events, "msg");
    EXPECT_EQ(digest, sha256Hex(bytes("aa,bb", "me", expectedEvents, "msg")));
    EXPECT_EQ(digest.size(), 64u);
    // Parent order does not matter to the digest but is kept by the commit.
    const Commit c = Commit::make({CommitID{"bb"}, CommitID{"aa"}}, "me", events, "msg");
    EXPECT_EQ(c.id.hash, digest);
    // make stores the parents in the order given, so index 0 is still "bb" although the digest
    // used the sorted order.
    EXPECT_EQ(c.parentIDs[0].hash, "bb");
    // Passing the parents already sorted gives the same digest, so the sort happens inside
    // computeHash.
    EXPECT_EQ(Commit::computeHash({CommitID{"aa"}, CommitID{"bb"}}, "me", events, "msg"), digest);
}

TEST(CommitDigest, EmptyPartsKeepTheirSeparators) {
    // No events still contributes "[]", two characters, between the second and third separators.
    EXPECT_EQ(Commit::computeHash({}, "", {}, ""), sha256Hex(bytes("", "", "[]", "")));
    // Dates in events are written as seconds since 2001.
    const std::vector<DAWEvent> events{E::trackDeleted{uuid(2), Date{10.5}}};
    // "deletedAt" sorts before "id", and the Date appears as the bare number 10.5.
    EXPECT_EQ(
        Commit::computeHash({}, "a", events, "m"),
        sha256Hex(bytes(
            "", "a", R"([{"trackDeleted":{"deletedAt":10.5,"id":"00000000-0000-0000-0000-000000000002"}}])",
            "m")));
}

// Each number as the shortest text that reads back as the same double, in the layout the writer
// has always used for numbers it already wrote shortest (".0" on whole numbers, exponents from
// 1e15 up and below 1e-4, at least two exponent digits).
TEST(CommitDigest, NumbersAreWrittenShortestInTheDigestAndInStoredJson) {
    // The rows cover rounding in the last digit, a sum that is not exactly 0.3, both ends of the
    // double range, negative zero, whole numbers, and both sides of each exponent switch (1e14
    // against 1e15, 0.0001 against 0.00001).
    const struct {
        double value;
        const char* text;
    } rows[] = {
        {174.77624476173241, "174.7762447617324"},
        {818876617.7697876, "818876617.7697875"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1e+21"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-0.0, "-0.0"},
        {2.0, "2.0"},
        {-1.5, "-1.5"},
        {1e15, "1e+15"},
        {1e14, "100000000000000.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
    };
    // Each row is checked three ways: inside the digest input, as the text of the single event,
    // and as the song tempo of a stored state.
    for (const auto& row : rows) {
        const std::string event = std::string(R"({"tempoChanged":{"newTempo":)") + row.text + "}}";
        const std::vector<DAWEvent> events{E::tempoChanged{row.value}};
        EXPECT_EQ(Commit::computeHash({}, "a", events, "m"),
                  sha256Hex(bytes("", "a", "[" + event + "]", "m")))
            << row.text;
        // As the song database stores events and states.
        EXPECT_EQ(dumpJson(toJson(events[0])), event) << row.text;
        // Only the song is set, so the state text holds one tempo to find.
        S state;
        state.song = S::Song{uuid(1), "u", "S", row.value};
        const std::string stateText = toJsonText(state);
        // The expected text must be followed by a comma, so the search matches the whole number
        // and not a prefix of a longer one.
        EXPECT_NE(stateText.find(std::string(R"("tempo":)") + row.text + ","), std::string::npos)
            << stateText;
        const double back = fromJsonText<S>(stateText).song->tempo;
        // Bytes are compared instead of using ==, so -0.0 must read back as -0.0; == would also
        // accept 0.0.
        EXPECT_EQ(std::memcmp(&back, &row.value, sizeof back), 0) << row.text;
    }
}

TEST(CommitDigest, EventsThatCannotBeWrittenContributeNothing) {
    // NaN has no JSON number form; the expected events part is empty, not "[]", so the whole
    // events text drops out and only the separators remain.
    const std::vector<DAWEvent> events{E::tempoChanged{std::nan("")}};
    EXPECT_EQ(Commit::computeHash({CommitID{"p"}}, "a", events, "m"), sha256Hex(bytes("p", "a", "", "m")));
}

TEST(CommitDigest, CreationDateIsNotPartOfTheIdentity) {
    // Two commits of the same content made at different times have one id.
    const Commit a = Commit::make({CommitID{"p"}}, "a", {E::songRenamed{"x"}}, "m");
    // b starts as a copy of a and is remade until the clock yields a different createdAt, so the
    // loop ends only after the time has moved.
    Commit b = a;
    while (b.createdAt == a.createdAt)
        b = Commit::make({CommitID{"p"}}, "a", {E::songRenamed{"x"}}, "m");
    EXPECT_EQ(b.id, a.id);
    // The commit read back with another creation date keeps its id too.
    nlohmann::json json = toJson(a);
    // The stored creation date is moved one hour later before reading back.
    json["createdAt"] = a.createdAt.secondsSince2001 + 3600;
    const Commit moved = fromJson<Commit>(json);
    EXPECT_EQ(moved.id, a.id);
}

TEST(CommitDTO, ConvertsBothWaysAndTrustsTheCarriedHash) {
    const Commit c = Commit::make({CommitID{"p1"}, CommitID{"p2"}}, "a", {E::tempoChanged{100}}, "m");
    // fromCommit carries the id hash as `hash` and the parent hashes in their order; toCommit
    // gives back an equal commit.
    const CommitDTO dto = CommitDTO::fromCommit(c);
    EXPECT_EQ(dto.hash, c.id.hash);
    EXPECT_EQ(dto.parentHashes, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_TRUE(dto.toCommit() == c);

    CommitDTO forged = dto;
    // toCommit keeps whatever hash it is given without recomputing it, so a string that is no
    // digest becomes the id.
    forged.hash = "not-a-digest";
    EXPECT_EQ(forged.toCommit().id.hash, "not-a-digest");
}

TEST(CommitJson, RoundTripsAndRefusesMissingOrMistypedKeys) {
    const Commit c = Commit::make({CommitID{"p"}}, "a", {E::trackRenamed{uuid(1), "Keys"}}, "m");
    const nlohmann::json json = toJson(c);
    EXPECT_EQ(json["id"]["hash"], c.id.hash);
    EXPECT_EQ(json["parentIDs"][0]["hash"], "p");
    EXPECT_TRUE(fromJson<Commit>(json) == c);
    EXPECT_TRUE(fromJsonText<CommitDTO>(toJsonText(CommitDTO::fromCommit(c))).toCommit() == c);

    // Each of the six keys is required: removing any one makes fromJson throw JsonError.
    for (const char* key : {"id", "parentIDs", "authorID", "events", "message", "createdAt"}) {
        nlohmann::json missing = json;
        missing.erase(key);
        EXPECT_THROW(fromJson<Commit>(missing), JsonError) << key;
    }
    nlohmann::json extra = json;
    extra["unknown"] = 1;
    // An unknown key is ignored.
    EXPECT_NO_THROW(fromJson<Commit>(extra));
    nlohmann::json wrong = toJson(CommitDTO::fromCommit(c));
    // A string where the array of parent hashes belongs is rejected.
    wrong["parentHashes"] = "p";
    EXPECT_THROW(fromJson<CommitDTO>(wrong), JsonError);
    // Rebuilt from a fresh conversion so only the hash is wrong in the next check.
    wrong = toJson(CommitDTO::fromCommit(c));
    wrong["hash"] = nullptr;
    EXPECT_THROW(fromJson<CommitDTO>(wrong), JsonError);
}

// Keys come in the record's field order, not sorted.
void expectKeyOrder(const std::string& text, std::initializer_list<const char*> keys) {
    // Each key must be found at or after the previous one's position; ASSERT_NE returns from this
    // helper when a key is missing, so later keys go unchecked.
    std::size_t last = 0;
    for (const char* key : keys) {
        // The pattern includes the quotes and the colon, so it matches the word as a key and not
        // as a string value.
        const std::size_t at = text.find('"' + std::string(key) + "\":");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GE(at, last) << key << " in " << text;
        last = at;
    }
}

TEST(CommitJson, TextKeepsFieldOrder) {
    const Commit c = Commit::make({CommitID{"p"}}, "a", {E::trackRenamed{uuid(1), "Keys"}}, "m");
    const std::string commitText = toJsonText(c);
    EXPECT_EQ(commitText.front(), '{');
    expectKeyOrder(commitText, {"id", "parentIDs", "authorID", "events", "message", "createdAt"});
    EXPECT_TRUE(fromJsonText<Commit>(commitText) == c);
    // Written with fractional ISO 8601 dates and read back with the plain ISO 8601 form; only the
    // hash is compared after reading.
    const std::string dtoText = toJsonText(CommitDTO::fromCommit(c), DateForm::iso8601Fractional);
    expectKeyOrder(dtoText, {"hash", "parentHashes", "authorID", "events", "message", "createdAt"});
    EXPECT_EQ(fromJsonText<CommitDTO>(dtoText, DateForm::iso8601).hash, c.id.hash);
}

} // namespace
} // namespace qv::test
