// Both branches changed different and the same things since their fork; the preview, its conflicts
// and the selective merge are checked on that one history.

#include <gtest/gtest.h>

#include "MergeFixtures.h"

namespace qv::test {
namespace {

using Resolution = Conflict::ConflictResolution;

// One timestamp serves both the source's own deletions and the merge planner. That way the
// deletedAt values in the merged state match a plain replay of the source events.
const Date mergeTime{50};

// The fork point is the base edit. Main then gets five commits of its own, and feature gets one
// commit per source event. SetUp leaves main checked out, and every helper and test expects that.
struct ForkedSong : ::testing::Test {
    CommitDAG dag;
    std::vector<DAWEvent> sourceEvents;

    void SetUp() override {
        edit(dag,
             {E::songCreated{songID, "user", "Song", 120}, track(1, "Drums", 0.5, 1, 0),
              track(2, "Bass", 0.8, 2, 1), track(3, "Keys", 0.8, 3, 2),
              E::midiTrackAdded{id(4), songID, "Synth", 3, 0.8, 0, 0, Date{4}, TrackColor::pink}, take(10, 1),
              clip(20, 10, 0, 4), fragment(30, 20), clip(21, 10, 4, 2), take(11, 4), midiClip(40, 11),
              note(50, 40, 60, 0), note(51, 40, 62, 1), note(52, 40, 64, 2), take(12, 2)});
        // Everything edited before this branch exists is base for both sides. The edits that
        // follow, up to the checkout, land on main only.
        ASSERT_TRUE(dag.createBranch("feature", "user"));

        // The current branch's own work.
        edit(dag, {E::trackVolumeChanged{id(1), 0.6}, E::trackPanChanged{id(1), 0.2}});
        edit(dag,
             {E::trackRenamed{id(2), "Bass 2"}, E::trackMuted{id(2), true}, E::trackPanChanged{id(3), -0.5}});
        // Main changes note 50's velocity and the source changes its pitch. These are different
        // properties of the same note, so they must merge without a conflict. Note 53 is new on
        // main only.
        edit(dag, {E::tempoChanged{100}, note(53, 40, 72, 3), E::midiNoteModified{id(50), {}, 90, {}, {}}});
        // Main moves clip 20 to 2 while the source moves it to 1, which gives the "Take 1
        // position" conflict (base 0, ours 2, theirs 1). Main also moves clip 21 to 6 while the
        // source deletes it, and main adds track 5, which exists only on main.
        edit(dag, {E::clipMoved{id(21), 6}, E::clipMoved{id(20), 2}, track(5, "Target track", 0.8, 5, 4)});
        // The source makes the same rename, so track 4 must show up neither as modified nor as a
        // conflict.
        edit(dag, {E::trackRenamed{id(4), "Lead"}});

        ASSERT_TRUE(dag.checkout("feature"));
        sourceEvents = {
            E::trackVolumeChanged{id(1), 0.7}, E::trackPanChanged{id(1), -0.2},
            E::trackRenamed{id(1), "Percussion"}, E::tempoChanged{90}, E::clipMoved{id(20), 1},
            E::clipMuted{id(20), true}, E::clipDeleted{id(21), mergeTime}, E::trackDeleted{id(3), mergeTime},
            E::midiNoteDeleted{id(51)}, E::midiNoteModified{id(50), 61, {}, {}, {}}, note(54, 40, 67, 3),
            E::midiClipResized{id(40), 8},
            // A new take with a recording on a track both sides have.
            take(13, 2, "Take 2"), clip(24, 13, 0, 3), fragment(32, 24, "b.wav"),
            E::takeRenamed{id(10), "Verse"}, E::trackSoloed{id(2), true}, E::trackOrderChanged{id(4), 7},
            // A new track whose take holds a clip the source deleted again.
            track(6, "Vox", 0.9, 10, 5), take(14, 6), clip(25, 14, 2, 3), fragment(33, 25, "c.wav"),
            clip(26, 14, 5, 1), E::clipDeleted{id(26), mergeTime},
            // The same change on both sides.
            E::trackRenamed{id(4), "Lead"}};
        // Each source event gets its own commit, so the preview has to fold a whole chain of
        // commits since the fork into one set of changes.
        for (const DAWEvent& e : sourceEvents)
            edit(dag, {e});
        ASSERT_TRUE(dag.checkout("main"));
    }

    // The preview is rebuilt on every call, so it reflects the DAG after a merge has moved main's
    // head.
    MergePreview preview() const { return *makeMergePreview(dag, "feature"); }
    S target() const { return dag.stateAt(headOf(dag, "main")); }

    // The helper plans a selective merge against main's head and commits the plan as a
    // single-parent commit on main. It returns the resulting state, or an empty state once
    // planning has already failed the test.
    S merge(const MergeSelection& selection, const std::vector<Conflict>& resolved) {
        const auto plan =
            planSelectiveMerge(dag, target(), songID, preview(), selection, resolved, mergeTime);
        EXPECT_TRUE(plan);
        if (!plan) return {};
        EXPECT_EQ(plan->parent, headOf(dag, "main"));
        EXPECT_EQ(plan->message, "Cherry-pick from 'feature'");
        const Commit commit = plan->makeCommit("user");
        dag.addCommit(commit);
        EXPECT_EQ(headOf(dag, "main"), commit.id);
        EXPECT_EQ(commit.parentIDs, std::vector<CommitID>{plan->parent});
        return dag.stateAt(commit.id);
    }
};

// Properties that only main changed, or that both sides changed the same way, must be absent from
// every list. Only changes unique to the source since the fork appear.
TEST_F(ForkedSong, ListsOfferOnlyWhatTheSourceChangedSinceTheFork) {
    const MergePreview p = preview();
    ASSERT_TRUE(p.baseState);
    EXPECT_EQ(idsOf(p.addedTracks()), std::vector{id(6)});
    EXPECT_EQ(idsOf(p.modifiedTracks()), std::vector{id(1)});
    EXPECT_EQ(idsOf(p.modifiedClips()), std::vector{id(20)});
    EXPECT_TRUE(p.modifiedMidiClips().empty());
    EXPECT_EQ(idsOf(p.deletedTracks()), std::vector{id(3)});
    EXPECT_EQ(idsOf(p.deletedClips()), std::vector{id(21)});
    EXPECT_TRUE(p.deletedMidiClips().empty());
    EXPECT_TRUE(p.trimmedClips().empty());
    EXPECT_EQ(idsOf(p.mutedClips()), std::vector{id(20)});
    EXPECT_TRUE(p.mutedMidiClips().empty());
    EXPECT_TRUE(p.mutedTracks().empty()); // only the current branch muted Bass
    EXPECT_EQ(idsOf(p.soloChangedTracks()), std::vector{id(2)});
    EXPECT_EQ(idsOf(p.panChangedTracks()), std::vector{id(1)}); // Keys' pan is the current branch's
    EXPECT_EQ(idsOf(p.orderChangedTracks()), std::vector{id(4)});
    EXPECT_EQ(idsOf(p.resizedMidiClips()), std::vector{id(40)});
    EXPECT_EQ(idsOf(p.addedMidiNotes()), std::vector{id(54)});
    EXPECT_EQ(idsOf(p.modifiedMidiNotes()), std::vector{id(50)});
    EXPECT_EQ(idsOf(p.deletedMidiNotes()), std::vector{id(51)}); // not the current branch's new note 53
    EXPECT_EQ(idsOf(p.renamedTakes()), std::vector{id(10)});
    ASSERT_TRUE(p.tempoChange());
    EXPECT_EQ(p.tempoChange()->target, 100);
    EXPECT_EQ(p.tempoChange()->source, 90);
    EXPECT_EQ(idsOf(p.addedClips()), std::vector{id(24)});
    EXPECT_TRUE(p.addedMidiClips().empty());
    EXPECT_TRUE(p.hasChanges());
}

// Conflicts come out in a fixed order: track properties, then clip position, then song tempo.
// Values are formatted for display. Pan 0.2 shows as 60% and -0.2 as 40%, which is consistent with
// pan -1..1 being shown as 0..100%.
TEST_F(ForkedSong, ConflictsAreThePropertiesBothSidesChangedDifferently) {
    MergeSelection all;
    all.selectAll(preview());
    const std::vector<Conflict> conflicts = preview().conflicts(all);

    struct Expected {
        std::string description, base, ours, theirs;
    };
    const std::vector<Expected> expected = {{"Drums volume", "50%", "60%", "70%"},
                                            {"Drums pan", "50%", "60%", "40%"},
                                            // Named after the clip's take on the current branch.
                                            {"Take 1 position", "0.00s", "2.00s", "1.00s"},
                                            {"Song tempo", "120 BPM", "100 BPM", "90 BPM"}};
    // Checking the size first keeps the loop from indexing past the end of a short conflict list.
    ASSERT_EQ(conflicts.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].description);
        EXPECT_EQ(conflicts[i].property.description(), expected[i].description);
        EXPECT_EQ(conflicts[i].baseValue, expected[i].base);
        EXPECT_EQ(conflicts[i].oursValue, expected[i].ours);
        EXPECT_EQ(conflicts[i].theirsValue, expected[i].theirs);
        EXPECT_EQ(conflicts[i].resolution, Resolution::pending);
    }
    // Track 2 changes only in properties that the two sides touched separately (solo on the
    // source, name and mute on main), so it has no conflict.
    EXPECT_TRUE(preview().trackHasConflict(id(1)));
    EXPECT_FALSE(preview().trackHasConflict(id(2)));
}

// Every conflict resolves to the source's value, so the merged state must equal the source's
// events replayed on main's head.
TEST_F(ForkedSong, TakingEverythingAppliesExactlyTheSourcesChanges) {
    const S before = target();
    MergeSelection all;
    all.selectAll(preview());
    std::vector<Conflict> conflicts = preview().conflicts(all);
    for (Conflict& c : conflicts)
        c.resolution = Resolution::acceptRemote;

    const S merged = merge(all, conflicts);

    // The source's edits replayed on the current head, less the clip it deleted under its new track.
    S expected = stateOf(sourceEvents, before);
    // The source added clip 26 and then deleted it. Replaying the events keeps it as a deleted
    // record, but the merge brings it over not at all.
    expected.clips.erase(id(26));
    EXPECT_TRUE(merged == expected);

    // The current branch's own work is all still there.
    EXPECT_EQ(merged.tracks.at(id(2)).name, "Bass 2");
    EXPECT_TRUE(merged.tracks.at(id(2)).isMuted);
    EXPECT_TRUE(merged.tracks.at(id(2)).isSolo);
    EXPECT_EQ(merged.tracks.at(id(3)).pan, -0.5);
    EXPECT_EQ(merged.midiNotes.at(id(50)).velocity, 90);
    EXPECT_EQ(merged.midiNotes.at(id(50)).pitch, 61);
    EXPECT_TRUE(merged.midiNotes.contains(id(53)));
    EXPECT_TRUE(merged.tracks.at(id(5)).isActive());
    // Brought in: the new track after the five active ones, the new take with its recording.
    EXPECT_EQ(merged.tracks.at(id(6)).order, 5);
    EXPECT_TRUE(merged.fragments.contains(id(33)));
    EXPECT_TRUE(merged.fragments.contains(id(32)));
    EXPECT_EQ(merged.takes.at(id(13)).trackID, id(2));
    // The source's deletion wins over main's move without any listed conflict, stamped with the
    // merge time.
    EXPECT_EQ(merged.clips.at(id(21)).deletedAt, mergeTime);
    EXPECT_FALSE(merged.clips.contains(id(26)));

    // Nothing is left to take afterwards.
    const MergePreview after = preview();
    MergeSelection again;
    again.selectAll(after);
    EXPECT_FALSE(after.hasChanges());
    // Once everything has been taken, planning yields no plan, so no empty commit is made.
    EXPECT_FALSE(planSelectiveMerge(dag, merged, songID, after, again, {}, mergeTime));
}

// keepLocal reverts only the four conflicting properties. The source's non-conflicting changes,
// such as the rename to "Percussion" and the clip mute, still apply.
TEST_F(ForkedSong, KeepingLocalHoldsOnlyTheConflictingProperties) {
    MergeSelection all;
    all.selectAll(preview());
    std::vector<Conflict> conflicts = preview().conflicts(all);
    for (Conflict& c : conflicts)
        c.resolution = Resolution::keepLocal;

    const S merged = merge(all, conflicts);

    EXPECT_EQ(merged.tracks.at(id(1)).volume, 0.6);
    EXPECT_EQ(merged.tracks.at(id(1)).pan, 0.2);
    EXPECT_EQ(merged.tracks.at(id(1)).name, "Percussion");
    EXPECT_EQ(merged.clips.at(id(20)).startTime, 2);
    EXPECT_TRUE(merged.clips.at(id(20)).isMuted);
    EXPECT_EQ(merged.song->tempo, 100);
}

// An untouched MergeSelection takes the source's note changes and its new take on a shared track.
// Tempo is still reported as a conflict. Keeping the local tempo means no tempo event appears in
// the plan.
TEST_F(ForkedSong, TheDefaultSelectionTakesTheSourcesNotesAndItsNewTakeOnASharedTrack) {
    const S before = target();
    const MergeSelection defaults;
    std::vector<Conflict> conflicts = preview().conflicts(defaults);
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_TRUE(conflicts[0].property.is<ConflictProperty::songTempo>());
    conflicts[0].resolution = Resolution::keepLocal;

    // The plan is inspected before merging to pin its event order: note additions, modifications
    // and deletions, then the take with its clip and fragment.
    const auto plan = planSelectiveMerge(dag, before, songID, preview(), defaults, conflicts, mergeTime);
    ASSERT_TRUE(plan);
    EXPECT_EQ(kindsOf(plan->events),
              (std::vector<std::string>{"midiNoteAdded", "midiNoteModified", "midiNoteDeleted", "takeAdded",
                                        "clipAdded", "fragmentAdded"}));

    const S merged = merge(defaults, conflicts);
    const S expected = stateOf({note(54, 40, 67, 3), E::midiNoteModified{id(50), 61, {}, {}, {}},
                                E::midiNoteDeleted{id(51)}, take(13, 2, "Take 2"), clip(24, 13, 0, 3),
                                fragment(32, 24, "b.wav")},
                               before);
    EXPECT_TRUE(merged == expected);
    EXPECT_TRUE(merged.midiNotes.contains(id(53)));
    EXPECT_EQ(merged.song->tempo, 100);
}

// An extra source commit moves clip 21 into a new take (15) at start 4, while main had moved that
// clip to 6.
TEST_F(ForkedSong, AMovedClipBringsTheNewTakeItNeedsAndTheTakeItsRecording) {
    ASSERT_TRUE(dag.checkout("feature"));
    edit(dag, {take(15, 1, "Take 3"), clip(27, 15), E::clipMovedToTake{id(21), id(15), 4}});
    ASSERT_TRUE(dag.checkout("main"));

    MergeSelection only;
    // Everything is deselected before picking clip 21, so nothing else from the source is
    // selected.
    only.deselectAll();
    only.selectedModifiedClipIDs = {id(21)};
    const auto plan = planSelectiveMerge(dag, target(), songID, preview(), only, {}, mergeTime);
    ASSERT_TRUE(plan);
    // The start only the current branch changed (to 6) stays; both new takes on shared tracks come
    // with their clips whatever the selection, the moved clip's take once.
    EXPECT_EQ(plan->events, (std::vector<DAWEvent>{E::takeAdded{id(15), id(1), "Take 3", 0.0},
                                                   E::clipMovedToTake{id(21), id(15), 6}, clip(27, 15),
                                                   take(13, 2, "Take 2"), clip(24, 13, 0, 3),
                                                   fragment(32, 24, "b.wav")}));
}

} // namespace
} // namespace qv::test
