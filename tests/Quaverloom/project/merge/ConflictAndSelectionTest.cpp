/*
 * Tests how a merge preview reports conflicts and how a merge selection is filled and emptied.
 * Each case builds a base state, then derives a source and a target state from it with stateOf,
 * wraps them with previewOf, and asks the preview for conflicts under a selection. The shown
 * helper flattens each conflict into four comparable texts. A conflict appears only when the
 * target ("ours") and the source ("theirs") both moved a property away from the base to different
 * values, and only for tracks the selection includes. The selection tests check the default state,
 * deselectAll, selectAll and hasSelection against the selection's id sets and boolean flags.
 */
#include <gtest/gtest.h>

#include "MergeFixtures.h"

namespace qv::test {
namespace {

// Comparable copy of a conflict's shown texts. Defaulted equality and the stream operator let
// EXPECT_EQ compare lists of them and print a readable difference on failure.
struct Shown {
    std::string description, base, ours, theirs;
    friend bool operator==(const Shown&, const Shown&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Shown& s) {
        return os << s.description << ": " << s.base << " | " << s.ours << " | " << s.theirs;
    }
};

// Also checks that every conflict starts pending, so a case that returns an already resolved
// conflict fails here instead of comparing equal.
std::vector<Shown> shown(const std::vector<Conflict>& conflicts) {
    std::vector<Shown> out;
    for (const Conflict& c : conflicts) {
        EXPECT_EQ(c.resolution, Conflict::ConflictResolution::pending);
        out.push_back({c.property.description(), c.baseValue, c.oursValue, c.theirsValue});
    }
    return out;
}

// Starts from a default selection and lets selectAll fill it from the preview's own entries.
MergeSelection everything(const MergePreview& p) {
    MergeSelection s;
    s.selectAll(p);
    return s;
}

// One row per scenario. The three volumes and the two names are applied to a single track, and
// expected holds the conflicts in the order the preview returns them.
struct TrackCase {
    std::string name;
    double baseVolume, oursVolume, theirsVolume;
    std::string oursName, theirsName;
    std::vector<Shown> expected;
};

TEST(MergeConflicts, VolumeAndNameOfASelectedTrack) {
    // Ours is the target and theirs the source. Volumes read as percent cut toward zero: 0.502 and
    // 0.504 both show 50% yet still conflict, since each is more than a thousandth from 0.5, while
    // 0.5005 counts as unchanged. 0.29 × 100 is just under 29 in double arithmetic, so it shows
    // 28%. The volume label takes the target's current name, so after a rename it reads 'Drums 2
    // volume'.
    const std::vector<TrackCase> cases = {
        {"both changed the volume", 0.5, 0.6, 0.7, "Drums", "Drums", {{"Drums volume", "50%", "60%", "70%"}}},
        {"only the source changed it", 0.5, 0.5, 0.7, "Drums", "Drums", {}},
        {"ours within a thousandth of the base", 0.5, 0.5005, 0.7, "Drums", "Drums", {}},
        {"texts cut toward zero",
         0.5,
         0.502,
         0.504,
         "Drums",
         "Drums",
         {{"Drums volume", "50%", "50%", "50%"}}},
        {"0.29 shows as 28%", 0.5, 0.29, 0.7, "Drums", "Drums", {{"Drums volume", "50%", "28%", "70%"}}},
        {"both renamed",
         0.5,
         0.5,
         0.5,
         "Drums 2",
         "Percussion",
         {{"Track name", "Drums", "Drums 2", "Percussion"}}},
        {"both gave the same name", 0.5, 0.5, 0.5, "Drums 2", "Drums 2", {}},
        {"volume before name",
         0.5,
         0.6,
         0.7,
         "Drums 2",
         "Percussion",
         {{"Drums 2 volume", "50%", "60%", "70%"}, {"Track name", "Drums", "Drums 2", "Percussion"}}},
    };
    for (const TrackCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each side applies both a volume change and a rename even when the value equals the base.
        // An unchanged side therefore relies on the preview comparing values, not events.
        const S base = stateOf({track(1, "Drums", c.baseVolume)});
        const auto side = [&](double volume, const std::string& name) {
            return stateOf({E::trackVolumeChanged{id(1), volume}, E::trackRenamed{id(1), name}}, base);
        };
        // Arguments are source then target, so theirs goes first and ours second.
        const MergePreview p =
            previewOf(side(c.theirsVolume, c.theirsName), side(c.oursVolume, c.oursName), base);
        EXPECT_EQ(shown(p.conflicts(everything(p))), c.expected);
        // trackHasConflict must agree with whether the case expects any conflict.
        EXPECT_EQ(p.trackHasConflict(id(1)), !c.expected.empty());

        // Conflicts are reported only for tracks in selectedModifiedTrackIDs, so clearing that one
        // set silences them.
        MergeSelection notThisTrack = everything(p);
        notThisTrack.selectedModifiedTrackIDs.clear();
        EXPECT_TRUE(p.conflicts(notThisTrack).empty());
        // Without a base nothing tells which side changed, so no conflict is found and the track
        // is not flagged.
        EXPECT_TRUE(previewOf(p.sourceState, p.targetState, std::nullopt).conflicts(everything(p)).empty());
        EXPECT_FALSE(previewOf(p.sourceState, p.targetState, std::nullopt).trackHasConflict(id(1)));
    }
}

struct PropertyCase {
    std::string name;
    std::vector<DAWEvent> ours, theirs;
    std::vector<Shown> expected;
};

// One shared base holds an audio track with three takes and a clip on Take 1, plus a MIDI track
// whose clip holds note 50. Each case edits one property differently on both sides. The expected
// texts show pan p as (p+1)×50%, so 0.2 reads 60% and −0.2 reads 40%. Clip times read in seconds
// and MIDI times in beats. Labels name the take as the target has it after the edit, as in 'A
// name' or 'Take 2 position'.
TEST(MergeConflicts, EveryListedPropertyBothSidesChanged) {
    const S base = stateOf({E::songCreated{songID, "user", "Song", 120}, track(1, "Drums", 0.5), take(10, 1),
                            take(11, 1, "Take 2"), take(13, 1, "Take 3"), clip(20, 10, 0, 4),
                            E::midiTrackAdded{id(4), songID, "Synth", 1, 0.8, 0, 0, Date{}, TrackColor::pink},
                            take(12, 4, "Synth take"), midiClip(40, 12), note(50, 40, 60, 0)});
    const std::vector<PropertyCase> cases = {
        {"pan",
         {E::trackPanChanged{id(1), 0.2}},
         {E::trackPanChanged{id(1), -0.2}},
         {{"Drums pan", "50%", "60%", "40%"}}},
        {"order",
         {E::trackOrderChanged{id(1), 2}},
         {E::trackOrderChanged{id(1), 3}},
         {{"Drums order", "0", "2", "3"}}},
        {"clip length",
         {E::clipTrimmed{id(20), 0, 3}},
         {E::clipTrimmed{id(20), 0, 2}},
         {{"Take 1 duration", "4.00s", "3.00s", "2.00s"}}},
        {"clip take",
         {E::clipMovedToTake{id(20), id(11), 0}},
         {E::clipMovedToTake{id(20), id(13), 0}},
         {{"Take 2 position", "0.00s (Take 1)", "0.00s (Take 2)", "0.00s (Take 3)"}}},
        {"MIDI clip start",
         {E::midiClipMoved{id(40), 2}},
         {E::midiClipMoved{id(40), 3}},
         {{"Synth take position", "0.00 beats", "2.00 beats", "3.00 beats"}}},
        {"MIDI clip length",
         {E::midiClipResized{id(40), 8}},
         {E::midiClipResized{id(40), 6}},
         {{"Synth take duration", "4.00 beats", "8.00 beats", "6.00 beats"}}},
        {"note start",
         {E::midiNoteModified{id(50), {}, {}, 2.0, {}}},
         {E::midiNoteModified{id(50), {}, {}, 3.0, {}}},
         {{"Synth take note", "Note 60", "Note 60 @ 2.00", "Note 60 @ 3.00"}}},
        // Different fields of one note merge field by field.
        {"note velocity against pitch",
         {E::midiNoteModified{id(50), {}, 90, {}, {}}},
         {E::midiNoteModified{id(50), 61, {}, {}, {}}},
         {}},
        {"take name",
         {E::takeRenamed{id(10), "A"}},
         {E::takeRenamed{id(10), "B"}},
         {{"A name", "Take 1", "A", "B"}}},
        // Two-valued properties cannot differ on all three sides.
        {"mute", {E::trackMuted{id(1), true}}, {E::trackMuted{id(1), true}}, {}},
    };
    for (const PropertyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const MergePreview p = previewOf(stateOf(c.theirs, base), stateOf(c.ours, base), base);
        EXPECT_EQ(shown(p.conflicts(everything(p))), c.expected);
        // deselectAll clears every set and flag, so no conflict survives.
        MergeSelection none;
        none.deselectAll();
        EXPECT_TRUE(p.conflicts(none).empty());
    }
}

// Track 2 is added first but created at time 9, and track 1 at time 1. Conflicts come ordered by
// creation time, and each call mints new conflict ids while the shown texts stay equal.
TEST(MergeConflicts, GroupedByTrackInCreationOrderWithFreshIds) {
    const S base = stateOf({track(2, "Late", 0.5, 9), track(1, "Early", 0.5, 1)});
    const S ours = stateOf({E::trackVolumeChanged{id(1), 0.6}, E::trackVolumeChanged{id(2), 0.6}}, base);
    const S theirs = stateOf({E::trackVolumeChanged{id(1), 0.7}, E::trackVolumeChanged{id(2), 0.7}}, base);
    const MergePreview p = previewOf(theirs, ours, base);
    const auto first = p.conflicts(everything(p));
    const auto second = p.conflicts(everything(p));
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].property.entityID(), id(1));
    EXPECT_EQ(first[1].property.entityID(), id(2));
    EXPECT_NE(first[0].id, second[0].id);
    EXPECT_EQ(shown(first), shown(second));
}

TEST(MergeConflicts, TrackHasConflictIgnoresSelectionAndDeletion) {
    const S base = stateOf({track(1, "Drums", 0.5)});
    const S ours = stateOf({E::trackPanChanged{id(1), 0.5}, E::trackDeleted{id(1), Date{}}}, base);
    const S theirs = stateOf({E::trackPanChanged{id(1), -0.5}}, base);
    const MergePreview p = previewOf(theirs, ours, base);
    // The target deleted the track after changing its pan, and no selection is passed, yet the
    // track is still flagged.
    EXPECT_TRUE(p.trackHasConflict(id(1)));
    // An id that no state holds is not flagged.
    EXPECT_FALSE(p.trackHasConflict(id(2)));
}

// True when each listed id set of the selection is empty. The four boolean flags are checked
// separately by flags.
bool allSetsEmpty(const MergeSelection& s) {
    for (const UuidSet* set :
         {&s.selectedTrackIDs, &s.selectedModifiedTrackIDs, &s.selectedModifiedClipIDs,
          &s.selectedModifiedMidiClipIDs, &s.selectedDeletedTrackIDs, &s.selectedDeletedClipIDs,
          &s.selectedDeletedMidiClipIDs, &s.selectedTrimmedClipIDs, &s.selectedMutedClipIDs,
          &s.selectedMutedMidiClipIDs, &s.selectedMutedTrackIDs, &s.selectedSoloChangedTrackIDs,
          &s.selectedPanChangedTrackIDs, &s.selectedOrderChangedTrackIDs, &s.selectedResizedMidiClipIDs,
          &s.selectedRenamedTakeIDs, &s.selectedAddedClipIDs, &s.selectedAddedMidiClipIDs})
        if (!set->empty()) return false;
    return true;
}

// Order: added, modified and deleted MIDI notes, then the tempo change.
std::vector<bool> flags(const MergeSelection& s) {
    return {s.selectedAddedMidiNotes, s.selectedModifiedMidiNotes, s.selectedDeletedMidiNotes,
            s.selectedTempoChange};
}

// A default selection has no ids but every flag set, and the flags alone count as a selection.
// deselectAll clears the flags too.
TEST(MergeSelectionTest, DefaultDeselectAndSelectAllOnNothing) {
    MergeSelection s;
    EXPECT_TRUE(allSetsEmpty(s));
    EXPECT_EQ(flags(s), std::vector<bool>(4, true));
    EXPECT_TRUE(s.hasSelection());

    s.deselectAll();
    EXPECT_TRUE(allSetsEmpty(s));
    EXPECT_EQ(flags(s), std::vector<bool>(4, false));
    EXPECT_FALSE(s.hasSelection());

    const S state = stateOf({track(1, "Drums")});
    MergeSelection all;
    all.selectedTrackIDs = {id(77)};
    // All three states are equal, so selectAll finds nothing. It drops the id set placed
    // beforehand and clears every flag instead of leaving the defaults.
    all.selectAll(previewOf(state, state, state));
    EXPECT_TRUE(allSetsEmpty(all));
    EXPECT_EQ(flags(all), std::vector<bool>(4, false));
    EXPECT_FALSE(all.hasSelection());
}

TEST(MergeSelectionTest, SelectAllTakesThePreviewsEntriesOnly) {
    const S base = stateOf(
        {track(1, "Drums"), take(10, 1), clip(20, 10), clip(21, 10, 4), take(12, 1), midiClip(40, 12)});
    const S source = stateOf({E::clipMoved{id(20), 1}, E::clipMoved{id(21), 6}, note(50, 40)}, base);
    MergeSelection s;
    s.deselectAll();
    s.selectedModifiedClipIDs = {id(99)};
    s.selectedDeletedTrackIDs = {id(98)};
    // selectAll replaces each set instead of adding to it, so ids 99 and 98 vanish. Only the
    // added-notes flag ends up set, since note 50 is the only MIDI change and the tempo is
    // unchanged.
    s.selectAll(previewOf(source, base, base));
    EXPECT_EQ(s.selectedModifiedClipIDs, (UuidSet{id(20), id(21)}));
    EXPECT_TRUE(s.selectedDeletedTrackIDs.empty());
    EXPECT_EQ(flags(s), (std::vector<bool>{true, false, false, false}));
}

// hasSelection turns true as soon as one set holds an id, even with every flag cleared.
TEST(MergeSelectionTest, AnySingleSetCountsAsASelection) {
    MergeSelection s;
    s.deselectAll();
    s.selectedMutedMidiClipIDs = {id(1)};
    EXPECT_TRUE(s.hasSelection());
    s.deselectAll();
    s.selectedAddedClipIDs = {id(1)};
    EXPECT_TRUE(s.hasSelection());
}

} // namespace
} // namespace qv::test
