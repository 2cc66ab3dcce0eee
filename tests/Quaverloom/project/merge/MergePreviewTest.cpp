/*
 * Tests what a merge preview lists: the tracks, clips, MIDI clips, notes, takes and tempo the
 * source offers to the target, with and without a common ancestor. It also tests how
 * makeMergePreview finds both heads and their ancestor in a CommitDAG. Most cases replay edits
 * onto one fork state, build the preview with previewOf, and compare listsOf against the expected
 * ids for each category. Without an ancestor every difference between the two heads counts; with
 * one, only what the source changed since the fork counts.
 */
#include <gtest/gtest.h>

#include <map>

#include "MergeFixtures.h"

namespace qv::test {
namespace {

using Lists = std::map<std::string, std::vector<Uuid>>;

// Every non-empty list of a preview by name; a present tempo change shows as an empty entry.
Lists listsOf(const MergePreview& p) {
    // A std::map keyed by category name, so comparisons ignore the order of categories but keep
    // the id order within each list.
    Lists out;
    const auto put = [&](const char* name, const auto& list) {
        if (!list.empty()) out[name] = idsOf(list);
    };
    put("addedTracks", p.addedTracks());
    put("modifiedTracks", p.modifiedTracks());
    put("modifiedClips", p.modifiedClips());
    put("modifiedMidiClips", p.modifiedMidiClips());
    put("deletedTracks", p.deletedTracks());
    put("deletedClips", p.deletedClips());
    put("deletedMidiClips", p.deletedMidiClips());
    put("trimmedClips", p.trimmedClips());
    put("mutedClips", p.mutedClips());
    put("mutedMidiClips", p.mutedMidiClips());
    put("mutedTracks", p.mutedTracks());
    put("soloChangedTracks", p.soloChangedTracks());
    put("panChangedTracks", p.panChangedTracks());
    put("orderChangedTracks", p.orderChangedTracks());
    put("resizedMidiClips", p.resizedMidiClips());
    put("addedMidiNotes", p.addedMidiNotes());
    put("modifiedMidiNotes", p.modifiedMidiNotes());
    put("deletedMidiNotes", p.deletedMidiNotes());
    put("renamedTakes", p.renamedTakes());
    put("addedClips", p.addedClips());
    put("addedMidiClips", p.addedMidiClips());
    // The tempo change has no id, so its presence is recorded as an empty list.
    if (p.tempoChange()) out["tempoChange"] = {};
    return out;
}

// Bass (1) and Keys (2) active, Old (3) deleted; two takes on Bass with clip 20 and the deleted
// clip 21; a MIDI track (4) with clip 40 holding note 50.
S forkState() {
    return stateOf({E::songCreated{songID, "user", "Song", 120}, track(1, "Bass", 0.5, 1),
                    track(2, "Keys", 0.8, 2), track(3, "Old", 0.8, 3), E::trackDeleted{id(3), Date{9}},
                    take(10, 1), take(11, 1, "Take 2"), clip(20, 10), clip(21, 10, 4, 2),
                    E::clipDeleted{id(21), Date{9}},
                    E::midiTrackAdded{id(4), songID, "Synth", 3, 0.8, 0, 0, Date{4}, TrackColor::pink},
                    take(12, 4), midiClip(40, 12), note(50, 40)});
}

struct ListCase {
    std::string name;
    bool withAncestor;
    std::vector<DAWEvent> target;
    std::vector<DAWEvent> source;
    Lists expected;
};

// everyKindOfEdit touches each category once, and everyKindListed is what the source should be
// offered for it. The same pair serves both with and without the ancestor.
TEST(MergePreviewLists, EachCategoryAgainstTheForkOrWithoutOne) {
    const std::vector<DAWEvent> everyKindOfEdit = {E::trackVolumeChanged{id(1), 0.9},
                                                   E::trackRenamed{id(1), "Bass 2"},
                                                   E::trackMuted{id(1), true},
                                                   E::trackPanChanged{id(2), 0.5},
                                                   E::trackSoloed{id(2), true},
                                                   E::trackOrderChanged{id(2), 5},
                                                   E::clipTrimmed{id(20), 1, 3},
                                                   E::clipMuted{id(20), true},
                                                   E::midiClipMoved{id(40), 2},
                                                   E::midiClipResized{id(40), 8},
                                                   note(51, 40, 64),
                                                   E::midiNoteModified{id(50), 61, {}, {}, {}},
                                                   E::takeRenamed{id(11), "B"},
                                                   E::tempoChanged{90}};
    const Lists everyKindListed = {{"modifiedTracks", {id(1)}},     {"mutedTracks", {id(1)}},
                                   {"panChangedTracks", {id(2)}},   {"soloChangedTracks", {id(2)}},
                                   {"orderChangedTracks", {id(2)}}, {"modifiedClips", {id(20)}},
                                   {"trimmedClips", {id(20)}},      {"mutedClips", {id(20)}},
                                   {"modifiedMidiClips", {id(40)}}, {"resizedMidiClips", {id(40)}},
                                   {"addedMidiNotes", {id(51)}},    {"modifiedMidiNotes", {id(50)}},
                                   {"renamedTakes", {id(11)}},      {"tempoChange", {}}};

    // Without an ancestor, the source's view wins. A track only the target deleted comes back as
    // added, while a track or clip only the target added or deleted is not listed. A source track
    // deleted after a volume change lists only as deleted, yet a clip moved and then deleted lists
    // as both modified and deleted. Volumes and tempo compare within a thousandth, so 0.5009 is
    // equal and 0.5011 is not. Names compare case-sensitively, and a note's channel alone is no
    // difference.
    const std::vector<ListCase> cases = {
        // Without a common ancestor every difference of the two heads is listed.
        {"equal states", false, {}, {}, {}},
        {"track deleted on the target only",
         false,
         {E::trackDeleted{id(2), Date{1}}},
         {},
         {{"addedTracks", {id(2)}}}},
        {"track only the target added", false, {track(5, "New")}, {}, {}},
        {"track deleted on the source",
         false,
         {},
         {E::trackVolumeChanged{id(1), 0.9}, E::trackDeleted{id(1), Date{1}}},
         {{"deletedTracks", {id(1)}}}},
        {"volume within a thousandth", false, {}, {E::trackVolumeChanged{id(1), 0.5009}}, {}},
        {"volume beyond a thousandth",
         false,
         {},
         {E::trackVolumeChanged{id(1), 0.5011}},
         {{"modifiedTracks", {id(1)}}}},
        {"names differing in case",
         false,
         {},
         {E::trackRenamed{id(1), "bass"}},
         {{"modifiedTracks", {id(1)}}}},
        {"clip moved to another take at the same time",
         false,
         {},
         {E::clipMovedToTake{id(20), id(11), 0}},
         {{"modifiedClips", {id(20)}}}},
        {"deleted clip resized", false, {}, {E::clipTrimmed{id(21), 4, 3}}, {{"trimmedClips", {id(21)}}}},
        {"clip moved, then deleted on the source",
         false,
         {},
         {E::clipMoved{id(20), 1}, E::clipDeleted{id(20), Date{1}}},
         {{"modifiedClips", {id(20)}}, {"deletedClips", {id(20)}}}},
        {"clip deleted on the target only", false, {E::clipDeleted{id(20), Date{1}}}, {}, {}},
        {"clip trimmed at its start",
         false,
         {},
         {E::clipTrimmed{id(20), 1, 3}},
         {{"modifiedClips", {id(20)}}, {"trimmedClips", {id(20)}}}},
        {"note channel alone", false, {}, {E::midiNoteAdded{id(50), id(40), 60, 100, 0, 1, 3}}, {}},
        {"note velocity by one",
         false,
         {},
         {E::midiNoteModified{id(50), {}, 101, {}, {}}},
         {{"modifiedMidiNotes", {id(50)}}}},
        {"tempo within a thousandth", false, {}, {E::tempoChanged{120.0005}}, {}},
        {"a note the target added shows as deleted",
         false,
         {note(51, 40)},
         {},
         {{"deletedMidiNotes", {id(51)}}}},
        {"every kind of edit made by the source, without ancestor",
         false,
         {},
         everyKindOfEdit,
         everyKindListed},

        // With the ancestor only the source's own changes are offered.
        {"every kind of edit made by the source", true, {}, everyKindOfEdit, everyKindListed},
        {"every kind of edit made by the target", true, everyKindOfEdit, {}, {}},
        {"the same edits on both sides", true, everyKindOfEdit, everyKindOfEdit, {}},
        {"track deleted on the target, changed on the source",
         true,
         {E::trackDeleted{id(1), Date{1}}},
         {E::trackVolumeChanged{id(1), 0.9}, E::clipAdded{id(22), id(10), 5, 1}},
         {}},
        {"track restored on the source", true, {}, {E::trackRestored{id(3)}}, {{"addedTracks", {id(3)}}}},
        {"track restored on the target", true, {E::trackRestored{id(3)}}, {}, {}},
        {"clip restored on the target", true, {E::clipRestored{id(21)}}, {}, {}},
        {"note deleted on the target", true, {E::midiNoteDeleted{id(50)}}, {}, {}},
        {"deletions on the source",
         true,
         {},
         {E::trackDeleted{id(2), Date{1}}, E::clipDeleted{id(20), Date{1}},
          E::midiClipDeleted{id(40), Date{1}}, E::midiNoteDeleted{id(50)}},
         {{"deletedTracks", {id(2)}},
          {"deletedClips", {id(20)}},
          {"deletedMidiClips", {id(40)}},
          {"deletedMidiNotes", {id(50)}}}},
        {"clips added by the source on shared tracks",
         true,
         {},
         {clip(22, 10, 5, 1), take(13, 2), clip(23, 13), midiClip(41, 12, 8), note(52, 41),
          clip(24, 10, 9, 1), E::clipDeleted{id(24), Date{1}}},
         {{"addedClips", {id(22), id(23)}}, {"addedMidiClips", {id(41)}}}},
    };

    const S fork = forkState();
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        // With the ancestor, edits made only by the target or by both sides list nothing. A source
        // change on a track the target deleted lists nothing either. New clips on shared tracks
        // list as added clips, but their new take, the note inside the new MIDI clip and a clip
        // added then deleted are not listed.
        const MergePreview p = previewOf(stateOf(c.source, fork), stateOf(c.target, fork),
                                         c.withAncestor ? std::optional<S>(fork) : std::nullopt);
        EXPECT_EQ(listsOf(p), c.expected);
        // hasChanges must be true exactly when some list is non-empty.
        EXPECT_EQ(p.hasChanges(), !c.expected.empty());
    }
}

// tempoChange reports the target tempo, then the source tempo. When the source's song is removed
// there is none, even though the tempos differ.
TEST(MergePreviewLists, TempoChangeIsTargetThenSourceAndNeedsBothSongs) {
    const S fork = forkState();
    const MergePreview p = previewOf(stateOf({E::tempoChanged{121}}, fork), fork, std::nullopt);
    ASSERT_TRUE(p.tempoChange());
    EXPECT_EQ(p.tempoChange()->target, 120);
    EXPECT_EQ(p.tempoChange()->source, 121);

    S songless = stateOf({E::tempoChanged{121}}, fork);
    songless.song.reset();
    EXPECT_FALSE(previewOf(songless, fork, fork).tempoChange());
}

TEST(MergePreviewLists, TrackListsComeEarliestCreatedFirst) {
    // Ids run against creation times, so UUID order would give the reverse.
    const S fork = stateOf({track(9, "A", 0.5, 1), track(8, "B", 0.5, 2), track(7, "C", 0.5, 3),
                            track(6, "D", 0.5, 4), track(5, "E", 0.5, 5), track(4, "F", 0.5, 6)});
    const S source = stateOf({E::trackVolumeChanged{id(9), 0.1}, E::trackVolumeChanged{id(8), 0.1},
                              E::trackDeleted{id(7), Date{}}, E::trackDeleted{id(6), Date{}},
                              track(2, "G", 0.5, 7), track(3, "H", 0.5, 0.5)},
                             fork);
    // Track 3 is created at 0.5, before track 2 at 7, so it comes first among the added tracks
    // although its id is larger.
    const MergePreview p = previewOf(source, fork, fork);
    EXPECT_EQ(idsOf(p.modifiedTracks()), (std::vector{id(9), id(8)}));
    EXPECT_EQ(idsOf(p.deletedTracks()), (std::vector{id(7), id(6)}));
    EXPECT_EQ(idsOf(p.addedTracks()), (std::vector{id(3), id(2)}));
}

// Builds main with one commit holding the song and track 1, and branches 'Café' at that commit. It
// then adds a volume change with main still current, so only main moves and Café stays at the
// ancestor.
struct Histories : ::testing::Test {
    CommitDAG dag;
    void SetUp() override {
        edit(dag, {E::songCreated{songID, "user", "Song", 120}, track(1, "Bass")});
        ASSERT_TRUE(dag.createBranch("Café", "user")); // NFC
        edit(dag, {E::trackVolumeChanged{id(1), 0.3}});
    }
};

TEST_F(Histories, PreviewNeedsBothBranches) {
    // An unknown source branch gives no preview.
    EXPECT_FALSE(makeMergePreview(dag, "nope"));
    // A copy whose current branch name matches no branch gives no preview, even for an existing
    // source.
    CommitDAG noCurrent = dag;
    noCurrent.setCurrentBranchName("gone");
    EXPECT_FALSE(makeMergePreview(noCurrent, "main"));
}

TEST_F(Histories, PreviewHoldsBothHeadsAndTheirAncestor) {
    // The name is found as Unicode text: the decomposed form names the same branch.
    const auto p = makeMergePreview(dag, "Cafe\xCC\x81");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->sourceBranch, "Cafe\xCC\x81");
    EXPECT_EQ(p->targetBranch, "main");
    EXPECT_EQ(p->sourceHead, headOf(dag, "Café"));
    EXPECT_EQ(p->targetHead, headOf(dag, "main"));
    // Café's head lies behind main's, so it is itself the common ancestor.
    EXPECT_EQ(p->commonAncestor, headOf(dag, "Café"));
    EXPECT_TRUE(p->sourceState == *p->baseState);
    EXPECT_EQ(p->targetState.tracks.at(id(1)).volume, 0.3);
    // The source is behind: it changed nothing since the ancestor, so nothing is offered.
    EXPECT_FALSE(p->hasChanges());
}

// Merging main into itself makes all three states equal.
TEST_F(Histories, PreviewOfTheCurrentBranchItselfIsEmpty) {
    const auto p = makeMergePreview(dag, "main");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->commonAncestor, headOf(dag, "main"));
    EXPECT_TRUE(p->sourceState == p->targetState);
    EXPECT_TRUE(p->targetState == *p->baseState);
    EXPECT_FALSE(p->hasChanges());
}

TEST_F(Histories, UnrelatedHistoriesHaveNoAncestorAndListEveryDifference) {
    // The current branch is named 'other' before that branch exists, so the following edit has no
    // parent and starts a history unrelated to main.
    dag.setCurrentBranchName("other");
    edit(dag, {E::songCreated{songID, "user", "Song", 120}, track(2, "Drums")});
    ASSERT_TRUE(dag.checkout("main"));

    const auto p = makeMergePreview(dag, "other");
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->commonAncestor);
    EXPECT_FALSE(p->baseState);
    EXPECT_EQ(idsOf(p->addedTracks()), std::vector{id(2)});
    // Without an ancestor no conflict is found, even under the default selection.
    EXPECT_TRUE(p->conflicts(MergeSelection{}).empty());
}

} // namespace
} // namespace qv::test
