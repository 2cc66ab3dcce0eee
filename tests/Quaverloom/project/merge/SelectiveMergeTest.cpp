/*
 * Tests planning and applying a selective merge, and merging whole branches. planSelectiveMerge
 * turns a preview, a selection and conflict resolutions into the events to append on the current
 * branch, checked against the current state. applySelectiveMerge commits those events. mergeBranch
 * and completeMerge run a full merge whose outcome also says whether the caller must rebuild its
 * state. The SelectiveMerge fixture starts the DAG with one song commit. BranchMerge adds track 1
 * and a 'feature' branch, and edits that branch through onFeature before returning to main.
 */
#include <gtest/gtest.h>

#include "MergeFixtures.h"

namespace qv::test {
namespace {

using Resolution = Conflict::ConflictResolution;

struct SelectiveMerge : ::testing::Test {
    CommitDAG dag;
    void SetUp() override { edit(dag, {E::songCreated{songID, "user", "Song", 120}}); }

    // Plans at a fixed date and returns the planned events, or an empty list when no plan is made.
    // Here 'no plan' and 'a plan with nothing in it' therefore look the same.
    std::vector<DAWEvent> eventsFor(const MergePreview& p, const MergeSelection& selection,
                                    const std::vector<Conflict>& conflicts = {}) {
        const auto plan = planSelectiveMerge(dag, p.targetState, songID, p, selection, conflicts, Date{7});
        return plan ? plan->events : std::vector<DAWEvent>{};
    }
};

// Clears every set and flag, whereas a default MergeSelection has all flags set.
MergeSelection none() {
    MergeSelection s;
    s.deselectAll();
    return s;
}

MergeSelection everything(const MergePreview& p) {
    MergeSelection s;
    s.selectAll(p);
    return s;
}

TEST_F(SelectiveMerge, NothingHappensWithoutACurrentBranchOrAnythingToTake) {
    const S base = stateOf({track(1, "Drums")});
    const MergePreview p = previewOf(stateOf({E::trackVolumeChanged{id(1), 0.3}}, base), base, base);

    CommitDAG noCurrent = dag;
    noCurrent.setCurrentBranchName("gone");
    // With no current branch there is neither a plan nor a commit, and the copy keeps its single
    // SetUp commit.
    EXPECT_FALSE(planSelectiveMerge(noCurrent, base, songID, p, everything(p), {}));
    EXPECT_FALSE(applySelectiveMerge(noCurrent, base, songID, "user", p, everything(p), {}));
    EXPECT_EQ(noCurrent.commitCount(), 1u);

    // The volume change is not selected and nothing else is offered, so no commit is added.
    EXPECT_FALSE(applySelectiveMerge(dag, base, songID, "user", p, none(), {}));
    EXPECT_EQ(dag.commitCount(), 1u);
}

// Faults caught: a take recorded on the source on a track both sides share coming only when its
// clip is ticked (or twice when it is), bringing a take the current branch deleted since the fork,
// coming onto a track deleted here, or changing which take the track shows.
TEST_F(SelectiveMerge, ARecordingOnASharedTrackComesWhateverTheSelection) {
    // Take 11 is a new recording on track 1, which both sides share. Track 2 is deleted on the
    // current branch, so take 13 and clip 23 on it stay out. Clip 21, added then deleted, also
    // stays out, as do MIDI clip 40 and the take selection.
    const S base = stateOf({track(1, "Drums"), take(10, 1), track(2, "Bass"), take(12, 2)});
    const S source = stateOf({take(11, 1, "Take 2"), clip(20, 11, 1, 2), fragment(30, 20, "rec.wav"),
                              clip(21, 11, 3, 1), E::clipDeleted{id(21), Date{}},
                              midiClip(40, 11), E::takeSelected{id(1), id(11)},
                              // A track the current branch deleted, and a take it deleted.
                              take(13, 2, "Take 2"), clip(22, 13), E::clipAdded{id(23), id(12), 0, 1}},
                             base);
    const S current = stateOf({E::trackDeleted{id(2), Date{}}}, base);
    const MergePreview p = previewOf(source, current, base);
    const std::vector<DAWEvent> recording{take(11, 1, "Take 2"), clip(20, 11, 1, 2),
                                          fragment(30, 20, "rec.wav")};

    MergeSelection clipOnly = none();
    clipOnly.selectedAddedClipIDs = {id(20)};
    MergeSelection tempoOnly = none();
    tempoOnly.selectedTempoChange = true;
    // The three selections differ only in what is ticked, and each must yield the same three
    // events, once each.
    for (const auto& [name, selection] : std::vector<std::pair<std::string, MergeSelection>>{
             {"nothing selected", none()}, {"its clip selected", clipOnly}, {"something else", tempoOnly}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(eventsFor(p, selection, {}), recording);
    }

    const auto commit = applySelectiveMerge(dag, current, songID, "user", p, none(), {});
    ASSERT_TRUE(commit);
    // The message uses the source branch name that previewOf sets.
    EXPECT_EQ(commit->message, "Cherry-pick from 'feature'");
    EXPECT_EQ(commit->authorID, "user");
    // The commit id must match a hash recomputed from the parents, author, events and message.
    EXPECT_EQ(commit->id.hash,
              Commit::computeHash(commit->parentIDs, "user", commit->events, commit->message));
    EXPECT_EQ(commit->events, recording);
    EXPECT_EQ(dag.currentBranch()->headCommitID, commit->id);

    // Here take 11 exists at the fork and the current branch deleted it. Of the source's takes,
    // only take 13 comes, because its track 2 is still present here.
    const S deletedTake = stateOf({E::takeDeleted{id(11)}}, stateOf({take(11, 1, "Take 2")}, base));
    const MergePreview gone = previewOf(source, deletedTake, stateOf({take(11, 1, "Take 2")}, base));
    const auto takes = eventsOf<E::takeAdded>(eventsFor(gone, none()));
    EXPECT_EQ(takes, (std::vector<E::takeAdded>{take(13, 2, "Take 2")}))
        << "a take deleted here since the fork stays deleted";
}

TEST_F(SelectiveMerge, AddedTracksFollowTheActiveTracksAndCarryNoMixerSettings) {
    const S current =
        stateOf({track(1, "A"), track(2, "B"), track(3, "C"), track(4, "D"), E::trackDeleted{id(4), Date{}}});
    const S source =
        stateOf({track(5, "E", 0.7, 10), E::trackPanChanged{id(5), 0.5},
                 E::midiTrackAdded{id(6), songID, "F", 9, 0.6, 3, 255, Date{11}, TrackColor::teal},
                 E::trackMuted{id(6), true}},
                current);
    // The current state has three active tracks and one deleted. Added tracks get orders 3 and 4
    // after the active ones, replacing the source's 0 and 9. They keep their volume, creation time
    // and color, while the pan and mute events are not replayed.
    const MergePreview p = previewOf(source, current, current);
    const auto events = eventsFor(p, everything(p));
    EXPECT_EQ(events,
              (std::vector<DAWEvent>{
                  E::trackAdded{id(5), songID, "E", 3, 0.7, Date{10}, TrackColor::cyan},
                  E::midiTrackAdded{id(6), songID, "F", 4, 0.6, 3, 255, Date{11}, TrackColor::teal}}));
}

TEST_F(SelectiveMerge, ResolutionsSuppressOnlyTheirOwnProperty) {
    const S base = stateOf({track(1, "Drums", 0.5)});
    const S ours = stateOf({E::trackVolumeChanged{id(1), 0.6}, E::trackRenamed{id(1), "Drums 2"}}, base);
    const S theirs = stateOf({E::trackVolumeChanged{id(1), 0.7}, E::trackRenamed{id(1), "Percussion"}}, base);
    const MergePreview p = previewOf(theirs, ours, base);
    // Index 0 is the volume and index 1 the name, the order the conflict tests fix.
    std::vector<Conflict> conflicts = p.conflicts(everything(p));
    ASSERT_EQ(conflicts.size(), 2u);

    conflicts[0].resolution = Resolution::acceptRemote; // volume
    // acceptRemote emits the source value, while keepLocal emits nothing for that property.
    conflicts[1].resolution = Resolution::keepLocal;    // name
    EXPECT_EQ(eventsFor(p, everything(p), conflicts),
              (std::vector<DAWEvent>{E::trackVolumeChanged{id(1), 0.7}}));

    // A pending volume conflict withholds the volume as well, so no event remains.
    conflicts[0].resolution = Resolution::pending;
    EXPECT_TRUE(eventsFor(p, everything(p), conflicts).empty());
    // A later entry for the same property overrides an earlier one.
    conflicts.push_back(conflicts[0]);
    conflicts.back().resolution = Resolution::acceptRemote;
    EXPECT_EQ(eventsFor(p, everything(p), conflicts),
              (std::vector<DAWEvent>{E::trackVolumeChanged{id(1), 0.7}}));
}

TEST_F(SelectiveMerge, WithoutConflictsEveryDifferingPropertyIsTaken) {
    const S target = stateOf({track(1, "Drums", 0.5), track(2, "Bass", 0.5)});
    const S source = stateOf({E::trackRenamed{id(1), "Kit"}, E::trackVolumeChanged{id(1), 0.8},
                              E::trackRenamed{id(2), "Low"}, E::trackVolumeChanged{id(2), 0.5009}},
                             target);
    const MergePreview p = previewOf(source, target, std::nullopt);
    // Track 2's volume differs by 0.0009, under a thousandth, so only its rename comes. Events
    // follow track order, and within a track the name comes before the volume.
    EXPECT_EQ(eventsFor(p, everything(p)),
              (std::vector<DAWEvent>{E::trackRenamed{id(1), "Kit"}, E::trackVolumeChanged{id(1), 0.8},
                                     E::trackRenamed{id(2), "Low"}}));
}

TEST_F(SelectiveMerge, ThingsThatProduceNoEvent) {
    const S base = stateOf({E::songCreated{songID, "user", "Song", 120}, track(1, "Drums"), take(10, 1),
                            take(11, 1, "Take 2"), midiClip(40, 10), clip(20, 10)});
    struct Case {
        std::string name;
        std::vector<DAWEvent> target, source;
    };
    // Each case differs from the base in a way that plans no event, even with the tempo flag
    // forced on.
    const std::vector<Case> cases = {
        {"MIDI clip moved to another take at the same beat", {}, {midiClip(40, 11)}},
        {"tempo within a thousandth", {}, {E::tempoChanged{120.0009}}},
        // The target removed the take since the fork: the clip is not moved into it.
        {"clip moved into a take the target removed",
         {E::takeDeleted{id(11)}},
         {E::clipMovedToTake{id(20), id(11), 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const S target = stateOf(c.target, base);
        const MergePreview p = previewOf(stateOf(c.source, base), target, base);
        MergeSelection all = everything(p);
        // Forces the tempo flag on even when selectAll cleared it, so the tempo case is really
        // offered.
        all.selectedTempoChange = true;
        EXPECT_TRUE(eventsFor(p, all).empty());
    }
}

TEST_F(SelectiveMerge, AnAddedTrackBringsOnlyTheTakesAndClipsTheCurrentStateLacks) {
    const S target = stateOf({track(1, "Drums"), take(10, 1)});
    const S source = stateOf({track(2, "Vox"), take(11, 2), clip(20, 11), fragment(30, 20),
                              clip(21, 11, 5, 1), E::clipDeleted{id(21), Date{}},
                              // Already in the current state by id: left as it is.
                              E::takeAdded{id(10), id(2), "Take 1", 0}},
                             target);
    const MergePreview p = previewOf(source, target, target);
    // The deleted clip 21 brings no event, and take 10, already present by id, is not re-added.
    // That leaves four events, in track, take, clip, fragment order.
    const auto events = eventsFor(p, everything(p));
    EXPECT_EQ(kindsOf(events),
              (std::vector<std::string>{"trackAdded", "takeAdded", "clipAdded", "fragmentAdded"}));
    EXPECT_EQ(eventsOf<E::takeAdded>(events)[0].id, id(11));
}

TEST_F(SelectiveMerge, ATrackDeletedOnTheTargetIsRestoredWithItsSettings) {
    const S target =
        stateOf({track(1, "Drums", 0.4), E::trackPanChanged{id(1), -0.5}, E::trackDeleted{id(1), Date{}}});
    const S source = stateOf({track(1, "Drums", 0.4)});
    const MergePreview p = previewOf(source, target, std::nullopt);
    const auto events = eventsFor(p, everything(p));
    // Only a restore is emitted. The pan afterwards is the target's stored −0.5, not the source's
    // default.
    ASSERT_EQ(events, (std::vector<DAWEvent>{E::trackRestored{id(1)}}));
    const S after = stateOf(events, target);
    EXPECT_TRUE(after.tracks.at(id(1)).isActive());
    EXPECT_EQ(after.tracks.at(id(1)).pan, -0.5);
}

TEST_F(SelectiveMerge, AnAddedNoteWaitsForItsClip) {
    const S base = stateOf({track(1, "Synth"), take(10, 1), midiClip(40, 10)});
    // The note is the only change, and MergeSelection{} keeps the added-notes flag set.
    const MergePreview p = previewOf(stateOf({note(50, 40)}, base), base, base);
    // The song changed since the preview: the clip is gone from the current state.
    S current = base;
    current.midiClips.erase(id(40));
    // No plan is made while the note's clip is missing from the current state. With the clip
    // present, the plan is made.
    EXPECT_FALSE(planSelectiveMerge(dag, current, songID, p, MergeSelection{}, {}));
    EXPECT_TRUE(planSelectiveMerge(dag, base, songID, p, MergeSelection{}, {}));
}

struct BranchMerge : ::testing::Test {
    CommitDAG dag;
    void SetUp() override {
        edit(dag, {E::songCreated{songID, "user", "Song", 120}, track(1, "Drums", 0.5)});
        ASSERT_TRUE(dag.createBranch("feature", "user"));
    }
    // Commits on feature, then checks out main again, so each test acts with main current.
    void onFeature(std::vector<DAWEvent> events) {
        ASSERT_TRUE(dag.checkout("feature"));
        edit(dag, std::move(events));
        ASSERT_TRUE(dag.checkout("main"));
    }
};

TEST_F(BranchMerge, OutcomesAndWhetherTheStateIsRebuilt) {
    // An unknown branch fails and asks for no rebuild.
    auto outcome = mergeBranch(dag, "nope", "user");
    ASSERT_TRUE(outcome.result.is<MergeResult::failure>());
    EXPECT_EQ(outcome.result.get<MergeResult::failure>()->error, MergeError::branchNotFound);
    EXPECT_FALSE(outcome.refreshState);

    // Merging main into itself is already up to date, yet still asks for a rebuild.
    outcome = mergeBranch(dag, "main", "user");
    EXPECT_TRUE(outcome.result.is<MergeResult::alreadyUpToDate>());
    EXPECT_TRUE(outcome.refreshState);

    onFeature({E::trackRenamed{id(1), "Kit"}});
    outcome = mergeBranch(dag, "feature", "user");
    ASSERT_TRUE(outcome.result.is<MergeResult::fastForward>());
    EXPECT_EQ(headOf(dag, "main"), headOf(dag, "feature"));
    EXPECT_TRUE(outcome.refreshState);

    // Each branch changed a different property since the fork, so a two-parent merge commit keeps
    // both: volume 0.9 from feature and pan 0.5 from main.
    edit(dag, {E::trackPanChanged{id(1), 0.5}});
    onFeature({E::trackVolumeChanged{id(1), 0.9}});
    outcome = mergeBranch(dag, "feature", "user");
    ASSERT_TRUE(outcome.result.is<MergeResult::merged>());
    EXPECT_EQ(outcome.result.get<MergeResult::merged>()->mergeCommit.parentIDs.size(), 2u);
    EXPECT_TRUE(outcome.refreshState);
    const S merged = dag.stateAt(headOf(dag, "main"));
    EXPECT_EQ(merged.tracks.at(id(1)).volume, 0.9);
    EXPECT_EQ(merged.tracks.at(id(1)).pan, 0.5);
}

TEST_F(BranchMerge, ConflictsWaitForResolutionAndAStaleSetIsRefused) {
    edit(dag, {E::trackVolumeChanged{id(1), 0.6}});
    onFeature({E::trackVolumeChanged{id(1), 0.7}});
    const std::size_t commits = dag.commitCount();

    // Both sides set the volume differently, so the merge stops with a conflict set and adds no
    // commit.
    auto outcome = mergeBranch(dag, "feature", "user");
    ASSERT_TRUE(outcome.result.is<MergeResult::conflicts>());
    EXPECT_FALSE(outcome.refreshState);
    EXPECT_EQ(dag.commitCount(), commits);
    MergeConflictSet set = outcome.result.get<MergeResult::conflicts>()->conflictSet;

    // completeMerge refuses while any conflict is pending.
    outcome = completeMerge(dag, set, "user");
    ASSERT_TRUE(outcome.result.is<MergeResult::failure>());
    EXPECT_EQ(outcome.result.get<MergeResult::failure>()->error, MergeError::unresolvedConflicts);
    EXPECT_FALSE(outcome.refreshState);

    set.acceptAllRemote();
    const CommitDAG beforeMove = dag;
    // The rename moves main's head after the set was found. completeMerge then refuses the set as
    // stale, and the rename commit stays.
    edit(dag, {E::trackRenamed{id(1), "Kit"}}); // the head moves after the conflicts were found
    outcome = completeMerge(dag, set, "user");
    ASSERT_TRUE(outcome.result.is<MergeResult::failure>());
    EXPECT_EQ(outcome.result.get<MergeResult::failure>()->error, MergeError::staleConflictSet);
    EXPECT_FALSE(outcome.refreshState);
    EXPECT_EQ(dag.commitCount(), commits + 1);

    // Restoring the copy puts the head back where the set expects it, so the resolved set merges
    // and feature's 0.7 wins.
    dag = beforeMove;
    outcome = completeMerge(dag, set, "user");
    ASSERT_TRUE(outcome.result.is<MergeResult::merged>());
    EXPECT_TRUE(outcome.refreshState);
    EXPECT_EQ(dag.stateAt(headOf(dag, "main")).tracks.at(id(1)).volume, 0.7);
}

} // namespace
} // namespace qv::test
