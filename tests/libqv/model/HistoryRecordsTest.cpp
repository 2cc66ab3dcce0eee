/*
 * Checks the JSON form of history records: commit ids, branches, version tags, snapshots that
 * embed a whole ProjectState, and song metadata. Each test writes a record with toJson, reads it
 * back with fromJson or fromJsonText and expects equality. It then drops or mistypes one field and
 * expects JsonError. The iso8601 cases pass the same DateForm to both the write and the read.
 */
#include <gtest/gtest.h>

#include "Fixtures.h"
#include "model/Error.h"
#include "model/HistoryRecords.h"

namespace qv {
namespace {

using test::id;
using test::json;

TEST(HistoryRecords, CommitIdIsExactText) {
    // Unknown keys are ignored. The hash is compared as exact text, so case matters.
    EXPECT_EQ(fromJsonText<CommitID>(R"({"hash":"abc","extra":1})").hash, "abc");
    EXPECT_NE(CommitID{"abc"}, CommitID{"ABC"});
    EXPECT_THROW(fromJsonText<CommitID>("{}"), JsonError);
    EXPECT_THROW(fromJsonText<CommitID>(R"({"hash":null})"), JsonError);
    EXPECT_THROW(fromJsonText<CommitID>(R"({"hash":5})"), JsonError);
}

TEST(HistoryRecords, BranchTagAndSnapshotForms) {
    const Branch b{"main", CommitID{"00ff"}, "user-1"};
    EXPECT_EQ(toJson(b),
              (json{{"name", "main"}, {"headCommitID", {{"hash", "00ff"}}}, {"creatorID", "user-1"}}));
    EXPECT_EQ(fromJson<Branch>(toJson(b)), b);
    // Dropping creatorID makes the read fail, so that field is required.
    json noCreator = toJson(b);
    noCreator.erase("creatorID");
    EXPECT_THROW(fromJson<Branch>(noCreator), JsonError);

    const VersionTag tag{"v1", CommitID{"aa"}, Date{5}};
    EXPECT_EQ(fromJson<VersionTag>(toJson(tag, DateForm::iso8601), DateForm::iso8601), tag);

    const Snapshot snap{CommitID{"bb"}, test::completeState(), Date{7}};
    EXPECT_EQ(fromJson<Snapshot>(toJson(snap)), snap);
    json brokenState = toJson(snap);
    // A snapshot whose state lacks the midiNotes dictionary is rejected as a whole.
    brokenState["state"].erase("midiNotes");
    EXPECT_THROW(fromJson<Snapshot>(brokenState), JsonError);
}

TEST(HistoryRecords, SongMetadata) {
    // Without an update time, make sets updatedAt to the creation time, 10 here. A fourth argument
    // overrides it.
    const auto plain = SongMetadata::make(id(1), "Song", Date{10});
    EXPECT_EQ(plain.updatedAt, Date{10});
    EXPECT_EQ(SongMetadata::make(id(1), "Song", Date{10}, Date{20}).updatedAt, Date{20});

    const json j = toJson(plain, DateForm::iso8601);
    // An absent fragmentFileNames map is left out of the JSON rather than written as null, and it
    // reads back as absent.
    EXPECT_FALSE(j.contains("fragmentFileNames"));
    EXPECT_EQ(j.at("createdAt"), "2001-01-01T00:00:10Z");
    EXPECT_FALSE(fromJson<SongMetadata>(j, DateForm::iso8601).fragmentFileNames);

    auto withNames = plain;
    withNames.fragmentFileNames = std::map<std::string, std::string>{{"a", "a.wav"}};
    const json named = toJson(withNames);
    EXPECT_EQ(named.at("fragmentFileNames"), (json{{"a", "a.wav"}}));
    EXPECT_EQ(fromJson<SongMetadata>(named), withNames);

    json noUpdated = j;
    noUpdated.erase("updatedAt");
    // updatedAt is required on read, even though make can fill it in.
    EXPECT_THROW(fromJson<SongMetadata>(noUpdated, DateForm::iso8601), JsonError);
}

} // namespace
} // namespace qv
