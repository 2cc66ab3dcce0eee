/*
 * Drives merging in the commit graph. Fork builds a base commit with main and feature diverging
 * from it. Tests merge feature into main by name or by remote head, and resolve the returned
 * conflict sets through completeMerge or acceptAllRemote. They check outcomes that make no commit,
 * conflict detection and the texts shown for each value, and the merge commit's parents, message,
 * printed diagnostics and events. They also check that pending or stale sets are refused, and that
 * the replayed merged state keeps both sides' additions, removals, splits and reverts, with or
 * without an ancestor handed to the merge commit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Fixtures.h"

namespace qv::test {
namespace {

using P = ConflictProperty;
using R = Conflict::ConflictResolution;

// A history forked at `base`: "main" gets `ours`, "feature" gets `theirs`; main is current.
struct Fork {
    CommitDAG dag;
    Commit base;
    Fork(std::vector<DAWEvent> baseEvents, std::vector<DAWEvent> ours, std::vector<DAWEvent> theirs) {
        // The song is created first in every base, so each side's state has a song unless the test
        // removes it.
        baseEvents.insert(baseEvents.begin(), E::songCreated{uuid(900), "u", "Song", 120});
        base = edit(dag, std::move(baseEvents), "base");
        // feature branches from base before ours is added, so base is the fork point.
        dag.createBranch("feature", "u");
        // An empty side adds no commit, and that branch head stays at base.
        if (!ours.empty()) edit(dag, std::move(ours), "ours");
        dag.checkout("feature");
        if (!theirs.empty()) edit(dag, std::move(theirs), "theirs");
        dag.checkout("main");
    }
    CommitID ours() const { return head(dag, "main"); }
    CommitID theirs() const { return head(dag, "feature"); }
    std::vector<Conflict> conflicts() const { return dag.detectConflicts(base.id, ours(), theirs()); }
    // Merges feature into main; returns the merged state.
    S mergedState(MergeResult* out = nullptr) {
        // Swallows the merge's diagnostic lines.
        testing::internal::CaptureStdout();
        const MergeResult result = dag.merge("feature", "me");
        testing::internal::GetCapturedStdout();
        if (out) *out = result;
        // Only a clean merge is expected here; tests that expect conflicts call merge themselves.
        EXPECT_TRUE(result.is<MergeResult::merged>());
        return dag.rebuildState(head(dag, "main"));
    }
};

S::Track trackIn(const S& s, unsigned id) {
    return s.tracks.at(uuid(id));
}

TEST(Merge, OutcomesWithoutAMergeCommit) {
    CommitDAG empty;
    // On an empty graph, merging a missing branch fails with branchNotFound. A remote merge fails
    // first with noCurrentBranch, because no branch exists yet.
    EXPECT_EQ(empty.merge("x", "u").get<MergeResult::failure>()->error, MergeError::branchNotFound);
    EXPECT_EQ(empty.mergeRemote(CommitID{"x"}, "u").get<MergeResult::failure>()->error,
              MergeError::noCurrentBranch);

    CommitDAG dag;
    const Commit a = edit(dag, {}, "a");
    dag.createBranch("old", "u");
    dag.createBranch("ahead", "u");
    edit(dag, {}, "b");
    // Merging the current branch, an ancestor branch or an ancestor id gives alreadyUpToDate and
    // makes no commit.
    EXPECT_TRUE(dag.merge("main", "u").is<MergeResult::alreadyUpToDate>());
    EXPECT_TRUE(dag.merge("old", "u").is<MergeResult::alreadyUpToDate>());
    EXPECT_TRUE(dag.mergeRemote(head(dag, "main"), "u").is<MergeResult::alreadyUpToDate>());
    EXPECT_TRUE(dag.mergeRemote(a.id, "u").is<MergeResult::alreadyUpToDate>());

    dag.checkout("ahead");
    const Commit c1 = edit(dag, {}, "c1");
    const Commit c2 = edit(dag, {}, "c2");
    dag.checkout("old");
    // old sits at a, an ancestor of ahead's c2, so old moves to c2 without a merge commit. The
    // count stays 4 (a, b, c1, c2), and a is no longer a tip.
    const MergeResult ff = dag.merge("ahead", "u");
    ASSERT_TRUE(ff.is<MergeResult::fastForward>());
    EXPECT_EQ(ff.get<MergeResult::fastForward>()->newHead, c2.id);
    EXPECT_EQ(head(dag, "old"), c2.id);
    EXPECT_EQ(head(dag, "ahead"), c2.id);
    EXPECT_EQ(dag.commitCount(), 4u);
    EXPECT_FALSE(dag.heads().contains(a.id));

    dag.checkout("main");
    // behind starts at c1, an ancestor of c2, so a remote merge of c2 fast-forwards it too.
    dag.createBranch("behind", "u", c1.id);
    dag.checkout("behind");
    EXPECT_EQ(dag.mergeRemote(c2.id, "u").get<MergeResult::fastForward>()->newHead, c2.id);

    const Commit lone = commitOf({}, {}, "other root");
    // island's head is set before its commit is stored. That commit is a second root, so merging
    // it finds no common ancestor, and neither does an id never stored.
    dag.upsertBranch("island", lone.id, "u");
    dag.storeCommit(lone);
    EXPECT_EQ(dag.merge("island", "u").get<MergeResult::failure>()->error, MergeError::noCommonAncestor);
    EXPECT_EQ(dag.mergeRemote(CommitID{"unknown"}, "u").get<MergeResult::failure>()->error,
              MergeError::noCommonAncestor);
}

TEST(Merge, ConflictsComeBackWithoutChangingTheGraph) {
    // Both sides rename the same track differently, giving exactly one conflict.
    Fork f({track(1, "Bass")}, {E::trackRenamed{uuid(1), "Low"}}, {E::trackRenamed{uuid(1), "Sub"}});
    const auto before = f.dag.heads();
    const MergeResult result = f.dag.merge("feature", "me");
    const auto* set = result.get<MergeResult::conflicts>();
    ASSERT_TRUE(set);
    EXPECT_FALSE(result.isSuccess());
    EXPECT_EQ(set->conflictSet.sourceBranch, "feature");
    EXPECT_EQ(set->conflictSet.targetBranch, "main");
    EXPECT_EQ(set->conflictSet.commonAncestor, f.base.id);
    EXPECT_EQ(set->conflictSet.sourceHead, f.theirs());
    EXPECT_EQ(set->conflictSet.targetHead, f.ours());
    ASSERT_EQ(set->conflictSet.conflicts.size(), 1u);
    EXPECT_EQ(set->conflictSet.conflicts[0].resolution, R::pending);
    // Each merge attempt issues a new conflict set id, even for identical inputs.
    EXPECT_NE(f.dag.merge("feature", "me").get<MergeResult::conflicts>()->conflictSet.id,
              set->conflictSet.id);
    // Heads and the three commits (base, ours, theirs) are unchanged by a merge that stops at
    // conflicts.
    EXPECT_EQ(f.dag.heads(), before);
    EXPECT_EQ(f.dag.commitCount(), 3u);
}

TEST(Merge, MergeCommitShapeMessageAndDiagnostics) {
    // The MIDI track name contains quotes to check how diagnostics escape them.
    Fork f({track(1, "A")}, {track(2, "B", 1, 5)},
           {E::midiTrackAdded{uuid(3), uuid(900), "Keys \"1\"", 0, 0.8, 2, 5, Date{10}, TrackColor::pink}});
    const CommitID ours = f.ours();
    const CommitID theirs = f.theirs();
    testing::internal::CaptureStdout();
    const MergeResult result = f.dag.merge("feature", "me");
    const std::string out = testing::internal::GetCapturedStdout();
    const auto* merged = result.get<MergeResult::merged>();
    ASSERT_TRUE(merged);
    // Parents are the target head first, then the source head.
    EXPECT_EQ(merged->mergeCommit.parentIDs, (std::vector<CommitID>{ours, theirs}));
    EXPECT_EQ(merged->mergeCommit.message, "Merge branch 'feature' into main");
    EXPECT_EQ(merged->mergeCommit.authorID, "me");
    EXPECT_EQ(merged->commonAncestor, f.base.id);
    EXPECT_EQ(head(f.dag, "main"), merged->mergeCommit.id);
    // The merge commit becomes main's head and the only tip, while feature stays where it was.
    EXPECT_EQ(f.dag.heads(), CommitIDSet{merged->mergeCommit.id});
    EXPECT_EQ(head(f.dag, "feature"), theirs);
    EXPECT_EQ(f.dag.commitsSinceLastSnapshot(), 3);
    EXPECT_THAT(out, testing::HasSubstr("[Merge] oursState - tracks: 2, takes: 0, clips: 0, fragments: 0, "
                                        "midiClips: 0, midiNotes: 0\n"));
    EXPECT_THAT(out, testing::HasSubstr("[Merge] theirsState - tracks: 2,"));
    EXPECT_THAT(out, testing::HasSubstr("[Merge] oursState MIDI tracks: 0 - []\n"));
    // Track names are printed in double quotes with inner quotes backslash-escaped.
    EXPECT_THAT(out, testing::HasSubstr("[Merge] theirsState MIDI tracks: 1 - [\"Keys \\\"1\\\"\"]\n"));
    EXPECT_THAT(out, testing::HasSubstr("[Merge] Adding new track 'Keys \"1\"' of type midi\n"
                                        "[Merge] -> Using midiTrackAdded event\n"));
    // Tracks renumbered by creation: A (0), B (created 5, order 1), Keys (created 10, order 0 -> 2).
    const S state = f.dag.rebuildState(merged->mergeCommit.id);
    EXPECT_EQ(trackIn(state, 1).order, 0);
    EXPECT_EQ(trackIn(state, 2).order, 1);
    EXPECT_EQ(trackIn(state, 3).order, 2);
    EXPECT_EQ(trackIn(state, 3).midiChannel, 2);

    // The same merge of the server's head is named "remote".
    Fork g({track(1, "A")}, {track(2, "B")}, {track(3, "C")});
    testing::internal::CaptureStdout();
    // The remote head is passed as an id instead of a branch name.
    const MergeResult remote = g.dag.mergeRemote(g.theirs(), "me");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(remote.is<MergeResult::merged>());
    EXPECT_EQ(remote.get<MergeResult::merged>()->mergeCommit.message, "Merge branch 'remote' into main");
}

TEST(MergeCommit, CarriesTrackPropertyChangesOfTheSourceSideOnly) {
    Fork f({track(1, "A"), E::trackVolumeChanged{uuid(1), 0.5}, track(2, "B")},
           {E::trackVolumeChanged{uuid(2), 0.6}},
           {E::trackVolumeChanged{uuid(1), 0.7}, E::trackVolumeChanged{uuid(2), 0.9},
            E::trackMuted{uuid(2), true}});
    testing::internal::CaptureStdout();
    // The resolution event is passed in, with base as the ancestor. The second call gives no
    // resolutions and no ancestor.
    const auto withBase = f.dag.createMergeCommit("feature", f.theirs(), f.ours(), "me",
                                                  {E::trackMuted{uuid(2), false}}, f.base.id);
    const auto withoutBase = f.dag.createMergeCommit("feature", f.theirs(), f.ours(), "me", {}, std::nullopt);
    testing::internal::GetCapturedStdout();
    const auto& events = withBase.get<MergeResult::merged>()->mergeCommit.events;
    ASSERT_FALSE(events.empty());
    // Resolution events come first in the merge commit.
    EXPECT_EQ(events[0], DAWEvent(E::trackMuted{uuid(2), false})); // resolution events lead
    std::vector<DAWEvent> properties;
    for (const DAWEvent& e : events)
        if (e.is<E::trackVolumeChanged>() || e.is<E::trackMuted>()) properties.push_back(e);
    // With an ancestor, the only property events are the resolution's mute and theirs' track 1
    // volume. Theirs' own volume and mute changes to track 2 do not appear.
    EXPECT_EQ(properties,
              (std::vector<DAWEvent>{E::trackMuted{uuid(2), false}, E::trackVolumeChanged{uuid(1), 0.7}}));
    // Without an ancestor, no volume, mute or rename events are carried.
    for (const DAWEvent& e : withoutBase.get<MergeResult::merged>()->mergeCommit.events)
        EXPECT_FALSE(e.is<E::trackVolumeChanged>() || e.is<E::trackMuted>() || e.is<E::trackRenamed>());
}

// One row of the detection table. Each text triple is the base, ours and theirs value as
// displayed, in conflict order.
struct DetectCase {
    const char* name;
    std::vector<DAWEvent> base, ours, theirs;
    std::vector<std::string> descriptions; // in order
    std::vector<std::array<std::string, 3>> texts;
};

TEST(DetectConflicts, Table) {
    const Uuid take = uuid(20), clip = uuid(30), mclip = uuid(40), note = uuid(50);
    const auto note60 = E::midiNoteAdded{note, mclip, 60, 100, 1.0, 1.0, 0};
    const std::vector<DAWEvent> withNote{track(1, "Keys"), E::takeAdded{take, uuid(1), "Take 1", 0},
                                         E::midiClipAdded{mclip, take, 0, 4}, note60};
    const auto with = [](std::vector<DAWEvent> a, std::vector<DAWEvent> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Rows fix how values show and what counts as a change. Volume is a truncated percent, so 0.29
    // shows 28%. Pan -1..1 maps onto 0..100%, and tempo truncates to whole BPM, so 128.7 shows
    // 128. Seconds and beats show two decimals. A change within a thousandth, equal values, delete
    // against rename, and a note channel alone give no conflict, while song tempo is listed before
    // track conflicts.
    const std::vector<DetectCase> cases{
        {"all equal", {track(1, "A")}, {}, {}, {}, {}},
        {"volume both ways",
         {track(1, "A")},
         {E::trackVolumeChanged{uuid(1), 0.5}},
         {E::trackVolumeChanged{uuid(1), 0.6}},
         {"A volume"},
         {{"80%", "50%", "60%"}}},
        {"same volume both sides",
         {track(1, "A")},
         {E::trackVolumeChanged{uuid(1), 0.5}},
         {E::trackVolumeChanged{uuid(1), 0.5}},
         {},
         {}},
        {"within a thousandth",
         {track(1, "A")},
         {E::trackVolumeChanged{uuid(1), 0.8005}},
         {E::trackVolumeChanged{uuid(1), 0.6}},
         {},
         {}},
        {"truncated volume",
         {track(1, "A")},
         {E::trackVolumeChanged{uuid(1), 0.29}},
         {E::trackVolumeChanged{uuid(1), 0.6}},
         {"A volume"},
         {{"80%", "28%", "60%"}}},
        {"pan",
         {track(1, "A")},
         {E::trackPanChanged{uuid(1), -1}},
         {E::trackPanChanged{uuid(1), 1}},
         {"A pan"},
         {{"50%", "0%", "100%"}}},
        {"tempo first",
         {track(1, "A"), E::tempoChanged{120}},
         {E::tempoChanged{128.7}, E::trackRenamed{uuid(1), "X"}},
         {E::tempoChanged{90}, E::trackRenamed{uuid(1), "Y"}},
         {"Song tempo", "Track name"},
         {{"120 BPM", "128 BPM", "90 BPM"}, {"A", "X", "Y"}}},
        {"track new on both sides",
         {},
         {track(1, "A"), E::trackVolumeChanged{uuid(1), 0.5}},
         {track(1, "B"), E::trackVolumeChanged{uuid(1), 0.6}},
         {"Track name", "A volume"},
         {{"", "A", "B"}, {"80%", "50%", "60%"}}},
        {"deleted versus renamed",
         {track(1, "A")},
         {E::trackRenamed{uuid(1), "N"}},
         {E::trackDeleted{uuid(1), Date{1}}},
         {},
         {}},
        {"take removed on one side",
         {track(1, "A"), E::takeAdded{take, uuid(1), "Take 1", 0}},
         {},
         {E::takeDeleted{take}},
         {"Take 1 deletion"},
         {{"Exists", "Exists", "Deleted"}}},
        {"selected take",
         {track(1, "A"), E::takeAdded{take, uuid(1), "T1", 0}, E::takeSelected{uuid(1), take}},
         {E::takeDeleted{take}, E::takeAdded{uuid(21), uuid(1), "T2", 0}, E::takeSelected{uuid(1), uuid(21)}},
         {E::takeDeleted{take}, E::takeAdded{uuid(22), uuid(1), "T3", 0}, E::takeSelected{uuid(1), uuid(22)}},
         {"A take selection"},
         {{"None", "T2", "T3"}}},
        {"clip position",
         {track(1, "A"), E::takeAdded{take, uuid(1), "Take 1", 0}, E::clipAdded{clip, take, 1.5, 2}},
         {E::clipMoved{clip, 2.25}},
         {E::clipMoved{clip, 3}},
         {"Take 1 position"},
         {{"1.50s", "2.25s", "3.00s"}}},
        {"note moved both ways",
         withNote,
         {E::midiNoteModified{note, {}, {}, 2.0, {}}},
         {E::midiNoteModified{note, {}, {}, 3.0, {}}},
         {"Take 1 note"},
         {{"Note 60", "Note 60 @ 2.00", "Note 60 @ 3.00"}}},
        {"note fields changed differently",
         withNote,
         {E::midiNoteModified{note, {}, 90, {}, {}}},
         {E::midiNoteModified{note, 61, {}, {}, {}}},
         {"Take 1 note"},
         {{"Note 60", "Note 60 @ 1.00", "Note 61 @ 1.00"}}},
        {"note channel only",
         with(withNote, {}),
         {E::midiNoteDeleted{note}, E::midiNoteAdded{note, mclip, 60, 100, 1, 1, 3}},
         {E::midiNoteDeleted{note}, E::midiNoteAdded{note, mclip, 60, 100, 1, 1, 5}},
         {},
         {}},
        {"note removed in ours",
         withNote,
         {E::midiNoteDeleted{note}},
         {},
         {"Take 1 note deletion"},
         {{"Exists", "Deleted", "Exists"}}},
        {"MIDI clip length",
         withNote,
         {E::midiClipResized{mclip, 8}},
         {E::midiClipResized{mclip, 2}},
         {"Take 1 duration"},
         {{"4.00 beats", "8.00 beats", "2.00 beats"}}},
    };
    // Every detected conflict starts pending.
    for (const DetectCase& c : cases) {
        Fork f(c.base, c.ours, c.theirs);
        const std::vector<Conflict> found = f.conflicts();
        std::vector<std::string> descriptions;
        std::vector<std::array<std::string, 3>> texts;
        for (const Conflict& conflict : found) {
            descriptions.push_back(conflict.property.description());
            texts.push_back({conflict.baseValue, conflict.oursValue, conflict.theirsValue});
            EXPECT_EQ(conflict.resolution, R::pending) << c.name;
        }
        EXPECT_EQ(descriptions, c.descriptions) << c.name;
        EXPECT_EQ(texts, c.texts) << c.name;
    }

    // A base without a song reports no song conflicts.
    CommitDAG dag;
    const Commit root = edit(dag, {track(1, "A")});
    dag.createBranch("b", "u");
    // Both sides create a song with different tempos after a base that has none.
    edit(dag, {E::songCreated{uuid(9), "u", "S", 100}});
    dag.checkout("b");
    edit(dag, {E::songCreated{uuid(9), "u", "S", 90}});
    EXPECT_TRUE(dag.detectConflicts(root.id, head(dag, "main"), head(dag, "b")).empty());
}

TEST(Completion, PendingAndStaleSetsAreRefusedAndChangeNothing) {
    Fork f({track(1, "A")}, {E::trackVolumeChanged{uuid(1), 0.5}, E::trackRenamed{uuid(1), "X"}},
           {E::trackVolumeChanged{uuid(1), 0.6}, E::trackRenamed{uuid(1), "Y"}});
    MergeConflictSet set = f.dag.merge("feature", "me").get<MergeResult::conflicts>()->conflictSet;
    ASSERT_EQ(set.conflicts.size(), 2u);
    // Only one of the two conflicts is resolved, so completion is refused and no commit is made.
    set.conflicts[0].resolution = R::keepLocal;
    const std::size_t count = f.dag.commitCount();
    EXPECT_EQ(f.dag.completeMerge(set, "me").get<MergeResult::failure>()->error,
              MergeError::unresolvedConflicts);
    EXPECT_EQ(f.dag.commitCount(), count);

    // Resolving everything is not enough once the set no longer matches the branch state.
    set.keepAllLocal();
    // The target branch is no longer current.
    f.dag.checkout("feature");
    EXPECT_EQ(f.dag.completeMerge(set, "me").get<MergeResult::failure>()->error,
              MergeError::staleConflictSet);
    EXPECT_EQ(f.dag.acceptAllRemote(set, "me").get<MergeResult::failure>()->error,
              MergeError::staleConflictSet);
    // The target branch moved on since the set was made.
    f.dag.checkout("main");
    edit(f.dag, {E::songRenamed{"later"}});
    const auto heads = f.dag.heads();
    EXPECT_EQ(f.dag.completeMerge(set, "me").get<MergeResult::failure>()->error,
              MergeError::staleConflictSet);
    // The count grows only by the later edit, and the refused completion leaves heads as they
    // were.
    EXPECT_EQ(f.dag.commitCount(), count + 1);
    EXPECT_EQ(f.dag.heads(), heads);
}

TEST(Completion, ResolutionsRestateTheChosenSideInConflictOrder) {
    Fork f({track(1, "A")}, {E::trackVolumeChanged{uuid(1), 0.5}, E::trackRenamed{uuid(1), "X"}},
           {E::trackVolumeChanged{uuid(1), 0.6}, E::trackRenamed{uuid(1), "Y"}});
    MergeConflictSet set = f.dag.merge("feature", "me").get<MergeResult::conflicts>()->conflictSet;
    ASSERT_EQ(set.conflicts.size(), 2u); // name, then volume
    // Theirs' name and ours' volume are chosen.
    set.conflicts[0].resolution = R::acceptRemote;
    set.conflicts[1].resolution = R::keepLocal;
    testing::internal::CaptureStdout();
    const MergeResult result = f.dag.completeMerge(set, "me");
    testing::internal::GetCapturedStdout();
    const auto* merged = result.get<MergeResult::merged>();
    ASSERT_TRUE(merged);
    const auto& events = merged->mergeCommit.events;
    ASSERT_GE(events.size(), 2u);
    // Resolution events follow conflict order and restate the chosen side: theirs' name Y, then
    // ours' volume 0.5.
    EXPECT_EQ(events[0], DAWEvent(E::trackRenamed{uuid(1), "Y"}));
    EXPECT_EQ(events[1], DAWEvent(E::trackVolumeChanged{uuid(1), 0.5}));
    const S state = f.dag.rebuildState(merged->mergeCommit.id);
    EXPECT_EQ(trackIn(state, 1).name, "Y");
    EXPECT_EQ(trackIn(state, 1).volume, 0.5);

    // resolutionEvents always takes theirs; acceptAllRemote completes pending sets and leaves the
    // caller's set untouched.
    Fork g({track(1, "A")}, {E::trackVolumeChanged{uuid(1), 0.5}}, {E::trackVolumeChanged{uuid(1), 0.6}});
    const MergeConflictSet pending = g.dag.merge("feature", "me").get<MergeResult::conflicts>()->conflictSet;
    // Called on a pending set, resolutionEvents returns theirs' volume.
    EXPECT_EQ(g.dag.resolutionEvents(pending), (std::vector<DAWEvent>{E::trackVolumeChanged{uuid(1), 0.6}}));
    testing::internal::CaptureStdout();
    const MergeResult all = g.dag.acceptAllRemote(pending, "me");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(all.is<MergeResult::merged>());
    // acceptAllRemote accepted a pending set and left the caller's copy pending.
    EXPECT_EQ(pending.conflicts[0].resolution, R::pending);
    EXPECT_EQ(trackIn(g.dag.rebuildState(head(g.dag, "main")), 1).volume, 0.6);
}

// ---- merges keep both sides' work ----

TEST(MergedState, DeletionsOnOneSideStayDeletedAndSplitsAreNotDoubled) {
    const Uuid take = uuid(20), clip = uuid(30), right = uuid(31), frag = uuid(40);
    const std::vector<DAWEvent> base{track(1, "Gtr"), track(2, "Bass"), E::takeAdded{take, uuid(1), "T", 0},
                                     E::clipAdded{clip, take, 0, 10},
                                     E::fragmentAdded{frag, clip, "a.wav", 0, 10}};
    // Ours splits the clip at 4 s, cutting the fragment in two files; theirs deletes the bass track.
    const std::vector<DAWEvent> split{
        E::clipTrimmed{clip, 0, 4}, E::clipAdded{right, take, 4, 6}, E::fragmentDeleted{frag},
        E::fragmentAdded{uuid(41), clip, "l.wav", 0, 4}, E::fragmentAdded{uuid(42), right, "r.wav", 0, 6}};
    // Ours splits the clip, and theirs deletes track 2.
    Fork f(base, split, {E::trackDeleted{uuid(2), Date{5}}});
    const S state = f.mergedState();
    // Theirs' deletion survives, and the split's two fragments replace the original. The audio
    // totals the original 10 s, not the split's plus the old fragment.
    EXPECT_TRUE(trackIn(state, 2).deletedAt);
    EXPECT_FALSE(state.fragments.contains(frag));
    double audio = 0;
    for (const auto& [id, fragment] : state.fragments)
        audio += fragment.duration;
    EXPECT_EQ(audio, 10);

    // The same with the sides swapped.
    Fork g(base, {E::trackDeleted{uuid(2), Date{5}}}, split);
    const S swapped = g.mergedState();
    EXPECT_TRUE(trackIn(swapped, 2).deletedAt);
    EXPECT_EQ(swapped.fragments.size(), 2u);
    // The clip keeps the split's 4 s duration.
    EXPECT_EQ(swapped.clips.at(clip).duration, 4);
}

TEST(MergedState, EntitiesAddedOnTheSourceSideKeepEveryField) {
    const Uuid instrument = uuid(70);
    std::vector<DAWEvent> theirs{
        E::midiTrackAdded{uuid(3), uuid(900), "Keys", 1, 0.7, 4, 9, Date{3}, TrackColor::teal},
        E::trackPanChanged{uuid(3), 0.3},
        E::trackMuted{uuid(3), true},
        E::trackSoloed{uuid(3), true},
        E::instrumentPluginSet{uuid(3), instrument, 1, 2, 3, "Synth"},
        E::instrumentPluginPresetChanged{uuid(3), instrument, {1, 2, 3}},
        track(4, "Gone", 2, 4),
        E::trackDeleted{uuid(4), Date{6}},
        E::takeAdded{uuid(20), uuid(3), "T", 0},
        E::clipAdded{uuid(30), uuid(20), 1, 2},
        E::clipMuted{uuid(30), true}};
    Fork f({track(1, "A")}, {E::songRenamed{"ours"}}, theirs);
    // Theirs' replayed state is the reference for the entities theirs added.
    const S expected = f.dag.stateAt(f.theirs());
    const S state = f.mergedState();
    for (unsigned id : {3u, 4u}) {
        S::Track want = trackIn(expected, id);
        want.order = trackIn(state, id).order; // renumbered by creation, as every merge does
        EXPECT_TRUE(trackIn(state, id) == want) << id;
    }
    EXPECT_TRUE(state.plugins.at(instrument) == expected.plugins.at(instrument));
    EXPECT_TRUE(state.clips.at(uuid(30)) == expected.clips.at(uuid(30)));
    // Ours' song rename, made on the other side, is kept.
    EXPECT_EQ(state.song->name, "ours");
}

TEST(MergedState, RemovedTakeOrNoteInAConflictEndsAsTheChosenSideHasIt) {
    const Uuid take = uuid(20), clip = uuid(30), frag = uuid(40), mclip = uuid(50), note = uuid(60);
    const std::vector<DAWEvent> base{track(1, "A"),
                                     E::takeAdded{take, uuid(1), "T", 0},
                                     E::clipAdded{clip, take, 0, 2},
                                     E::clipMuted{clip, true},
                                     E::fragmentAdded{frag, clip, "f.wav", 0, 2},
                                     E::takeAdded{uuid(21), uuid(1), "M", 0},
                                     E::midiClipAdded{mclip, uuid(21), 0, 4},
                                     E::midiNoteAdded{note, mclip, 60, 100, 1, 1, 0}};
    // Both choices are tried. The merged state must hold the take, clip, fragment and note exactly
    // when the chosen side does, with equal contents.
    for (const R choice : {R::keepLocal, R::acceptRemote}) {
        // Theirs removes the take; ours removes the note.
        Fork f(base, {E::midiNoteDeleted{note}}, {E::takeDeleted{take}});
        const S ours = f.dag.stateAt(f.ours());
        const S theirs = f.dag.stateAt(f.theirs());
        MergeConflictSet set = f.dag.merge("feature", "me").get<MergeResult::conflicts>()->conflictSet;
        // One conflict for the take theirs removed and one for the note ours removed.
        ASSERT_EQ(set.conflicts.size(), 2u);
        for (Conflict& c : set.conflicts)
            c.resolution = choice;
        testing::internal::CaptureStdout();
        const MergeResult result = f.dag.completeMerge(set, "me");
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(result.is<MergeResult::merged>());
        const S state = f.dag.rebuildState(head(f.dag, "main"));
        const S& chosen = choice == R::keepLocal ? ours : theirs;
        EXPECT_EQ(state.takes.contains(take), chosen.takes.contains(take));
        EXPECT_EQ(state.clips.contains(clip), chosen.clips.contains(clip));
        EXPECT_EQ(state.fragments.contains(frag), chosen.fragments.contains(frag));
        EXPECT_EQ(state.midiNotes.contains(note), chosen.midiNotes.contains(note));
        // Contents are compared only where the chosen side kept the entity.
        if (chosen.clips.contains(clip)) { EXPECT_TRUE(state.clips.at(clip) == chosen.clips.at(clip)); }
        if (chosen.midiNotes.contains(note)) {
            EXPECT_TRUE(state.midiNotes.at(note) == chosen.midiNotes.at(note));
        }
    }
}

TEST(MergedState, ARevertOnOneSideDoesNotWipeWhatTheOtherSideAdded) {
    Fork f({track(1, "A")}, {}, {});
    // Ours adds a track with a take, clip, fragment and an effect; theirs reverts to the base.
    edit(f.dag,
         {track(5, "New", 1, 9), E::trackPanChanged{uuid(5), -0.5}, E::takeAdded{uuid(20), uuid(5), "T", 0},
          E::clipAdded{uuid(30), uuid(20), 0, 3}, E::fragmentAdded{uuid(40), uuid(30), "n.wav", 0, 3},
          E::pluginAdded{uuid(60), uuid(5), 1, 2, 3, 0, "EQ"}});
    f.dag.checkout("feature");
    edit(f.dag, {E::songRenamed{"theirs"}});
    // feature returns to base after its rename, so theirs matches base, and the merge must not
    // read that as removing ours' additions.
    ASSERT_TRUE(f.dag.revert(f.base.id, "u"));
    f.dag.checkout("main");
    const S ours = f.dag.stateAt(f.ours());
    const S state = f.mergedState();
    // Ours' new track, take, clip, fragment and plugin all come through unchanged.
    EXPECT_TRUE(trackIn(state, 5) == trackIn(ours, 5));
    EXPECT_TRUE(state.takes == ours.takes);
    EXPECT_TRUE(state.clips == ours.clips);
    EXPECT_TRUE(state.fragments == ours.fragments);
    EXPECT_TRUE(state.plugins == ours.plugins);
    EXPECT_EQ(state.song->name, "Song"); // theirs renamed, then reverted: unchanged there
}

TEST(MergedState, ARevertOnOurSideKeepsWhatTheSourceSideAdded) {
    Fork f({track(1, "A")}, {}, {track(6, "Theirs", 1, 9), E::trackMuted{uuid(6), true}});
    edit(f.dag, {E::songRenamed{"ours"}});
    // main renames the song, then reverts to base. Theirs' new muted track must still arrive.
    ASSERT_TRUE(f.dag.revert(f.base.id, "u"));
    const S theirs = f.dag.stateAt(f.theirs());
    const S state = f.mergedState();
    EXPECT_TRUE(trackIn(state, 6) == trackIn(theirs, 6));
    EXPECT_EQ(state.song->name, "Song");
}

TEST(Determinism, IdenticalMergesGiveIdenticalEventsAndConflictOrder) {
    // The source side adds the same tracks and takes in a different order on each machine.
    std::vector<DAWEvent> adds;
    // Twenty tracks each with a take, later fed to theirs in order and then reversed.
    for (unsigned i = 0; i < 20; ++i) {
        adds.push_back(track(100 + i, "T" + std::to_string(i), 0, 7));
        adds.push_back(E::takeAdded{uuid(200 + i), uuid(100 + i), "K", 0});
    }
    std::vector<DAWEvent> reversed(adds.rbegin(), adds.rend());
    std::vector<DAWEvent> conflicting;
    for (unsigned i = 0; i < 5; ++i)
        conflicting.push_back(track(10 + i, "C"));
    std::vector<std::vector<DAWEvent>> eventLists;
    std::vector<std::vector<std::string>> conflictLists;
    // The same fork is built once with theirs' additions in order and once reversed. Conflict
    // order and merge commit events must come out identical.
    for (const auto* theirsAdds : {&adds, &reversed}) {
        std::vector<DAWEvent> ours, theirs = *theirsAdds;
        for (unsigned i = 0; i < 5; ++i) {
            ours.push_back(E::trackRenamed{uuid(10 + i), "O" + std::to_string(i)});
            theirs.push_back(E::trackRenamed{uuid(10 + i), "T" + std::to_string(i)});
        }
        Fork f(conflicting, ours, theirs);
        MergeConflictSet set = f.dag.merge("feature", "me").get<MergeResult::conflicts>()->conflictSet;
        std::vector<std::string> order;
        for (const Conflict& c : set.conflicts)
            order.push_back(c.property.entityID().toString());
        conflictLists.push_back(order);
        set.acceptAllRemote();
        testing::internal::CaptureStdout();
        eventLists.push_back(f.dag.completeMerge(set, "me").get<MergeResult::merged>()->mergeCommit.events);
        testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(eventLists[0], eventLists[1]);
    EXPECT_EQ(conflictLists[0], conflictLists[1]);
}

TEST(CommonAncestor, MergeAndRemoteMergeUseTheSameBase) {
    // Criss-cross: both heads have two lowest common ancestors.
    CommitDAG dag;
    edit(dag, {E::songCreated{uuid(9), "u", "S", 1}, track(1, "A")}, "root");
    dag.createBranch("feature", "u");
    const Commit p = edit(dag, {E::trackVolumeChanged{uuid(1), 0.1}}, "p");
    dag.checkout("feature");
    const Commit q = edit(dag, {E::trackPanChanged{uuid(1), 0.2}}, "q");
    // m2 on feature merges q and p, while m1 on main merges main's head, which descends from p,
    // with q. That leaves p and q as two lowest common ancestors.
    dag.storeCommit(commitOf({q.id, p.id}, {}, "m2"));
    // feature's head is set directly to m2, so the next edit on feature builds on it.
    dag.upsertBranch("feature", commitOf({q.id, p.id}, {}, "m2").id, "u");
    edit(dag, {E::trackRenamed{uuid(1), "theirs"}}, "t");
    dag.checkout("main");
    edit(dag, {}, "m1-content");
    const Commit m1 = commitOf({head(dag, "main"), q.id}, {E::trackRenamed{uuid(1), "ours"}}, "m1");
    dag.addCommit(m1);
    const MergeResult branchResult = dag.merge("feature", "me");
    const MergeResult remoteResult = dag.mergeRemote(head(dag, "feature"), "me");
    const auto* viaBranch = branchResult.get<MergeResult::conflicts>();
    const auto* viaRemote = remoteResult.get<MergeResult::conflicts>();
    ASSERT_TRUE(viaBranch && viaRemote);
    // Either ancestor may be picked, but the branch and remote paths must pick the same one.
    EXPECT_EQ(viaBranch->conflictSet.commonAncestor, viaRemote->conflictSet.commonAncestor);
    EXPECT_TRUE(viaBranch->conflictSet.commonAncestor == p.id ||
                viaBranch->conflictSet.commonAncestor == q.id);
}

} // namespace
} // namespace qv::test

namespace qv::test {
namespace {

// What each conflict restates, taken from the source side (theirs).
TEST(Completion, ResolutionEventPerProperty) {
    const Uuid t = uuid(1), gone = uuid(2), take = uuid(20), clip = uuid(30), mclip = uuid(40),
               note = uuid(50);
    CommitDAG dag;
    // One commit holds a deleted track with a take, clip, selected take, MIDI clip and note. gone
    // is a track never created.
    const Commit theirs =
        edit(dag, {track(1, "A"), E::trackVolumeChanged{t, 0.4}, E::trackDeleted{t, Date{3}},
                   E::takeAdded{take, t, "K", 0}, E::clipAdded{clip, take, 2, 5}, E::takeSelected{t, take},
                   E::midiClipAdded{mclip, take, 1, 3}, E::midiNoteAdded{note, mclip, 64, 90, 0.5, 1, 0}});
    // Read before the calls, to bound the date given to a restated deletion.
    const Date before = Date::now();
    struct Case {
        P property;
        std::vector<DAWEvent> events;
    };
    // Each property restates theirs' value. For the missing track, volume, pan and name come back
    // as 0.8, 0 and an empty name. A missing take selection or clip gives nothing, deletions
    // restate as deletions, and song tempo and name give none.
    const std::vector<Case> cases{
        {P::trackVolume{t, ""}, {E::trackVolumeChanged{t, 0.4}}},
        {P::trackVolume{gone, ""}, {E::trackVolumeChanged{gone, 0.8}}},
        {P::trackPan{gone, ""}, {E::trackPanChanged{gone, 0.0}}},
        {P::trackName{gone}, {E::trackRenamed{gone, ""}}},
        {P::trackRestored{gone, ""}, {E::trackRestored{gone}}},
        {P::takeSelected{t, ""}, {E::takeSelected{t, take}}},
        {P::takeSelected{gone, ""}, {}},
        {P::clipDuration{clip, ""}, {E::clipTrimmed{clip, 2, 5}}},
        {P::clipPosition{uuid(99), ""}, {}},
        {P::midiClipPosition{mclip, ""}, {E::midiClipMoved{mclip, 1}}},
        {P::midiNoteModified{note, ""}, {E::midiNoteModified{note, 64, 90, 0.5, 1.0}}},
        {P::midiNoteDeleted{uuid(98), ""}, {E::midiNoteDeleted{uuid(98)}}},
        {P::takeDeleted{uuid(97), ""}, {E::takeDeleted{uuid(97)}}},
        {P::songTempo{}, {}},
        {P::songName{}, {}},
    };
    for (const Case& c : cases) {
        // The three commit fields all name the one commit, so its state supplies theirs' values.
        // Each set holds a single conflict.
        MergeConflictSet set{Uuid::random(),
                             "b",
                             "main",
                             theirs.id,
                             theirs.id,
                             theirs.id,
                             {Conflict{Uuid::random(), c.property, "", "", "", R::keepLocal}}};
        EXPECT_EQ(dag.resolutionEvents(set), c.events) << c.property.description();
    }
    // A deletion restated from the chosen side is dated at the completion.
    MergeConflictSet set{Uuid::random(),
                         "b",
                         "main",
                         theirs.id,
                         theirs.id,
                         theirs.id,
                         {Conflict{Uuid::random(), P::trackRestored{t, "A"}, "", "", "", R::pending}}};
    const std::vector<DAWEvent> events = dag.resolutionEvents(set);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].is<E::trackDeleted>());
    EXPECT_GE(events[0].get<E::trackDeleted>()->deletedAt, before);
}

} // namespace
} // namespace qv::test

namespace qv::test {
namespace {

// Merges the feature branch into main through `mergeRemote` (no ancestor handed to the merge
// commit), resolving conflicts with `choice`; returns the replayed merged state.
S remoteMerged(CommitDAG& dag, std::optional<R> choice = std::nullopt, bool acceptAll = false) {
    testing::internal::CaptureStdout();
    MergeResult result = dag.mergeRemote(head(dag, "feature"), "me");
    // On conflicts every conflict is set to choice, or stays pending when none is given. The set
    // is then completed, or accepted wholesale when acceptAll is set.
    if (const auto* stopped = result.get<MergeResult::conflicts>()) {
        MergeConflictSet set = stopped->conflictSet;
        for (Conflict& c : set.conflicts)
            c.resolution = choice.value_or(R::pending);
        result = acceptAll ? dag.acceptAllRemote(set, "me") : dag.completeMerge(set, "me");
    }
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(result.is<MergeResult::merged>());
    return dag.rebuildState(head(dag, "main"));
}

// Sums the durations of the fragments that belong to one clip.
double audioIn(const S& s, const Uuid& clip) {
    double seconds = 0;
    for (const auto& [id, fragment] : s.fragments)
        if (fragment.clipID == clip) seconds += fragment.duration;
    return seconds;
}

TEST(MergeWithoutGivenAncestor, RemovalsOnEitherSideStayRemoved) {
    const Uuid take = uuid(20), clip = uuid(30), right = uuid(31), frag = uuid(40), fx = uuid(60);
    const std::vector<DAWEvent> base{track(1, "Gtr"),
                                     track(2, "Bass"),
                                     E::takeAdded{take, uuid(1), "T", 0},
                                     E::clipAdded{clip, take, 0, 14},
                                     E::fragmentAdded{frag, clip, "a.wav", 0, 14},
                                     E::pluginAdded{fx, uuid(2), 1, 2, 3, 0, "EQ"}};
    // A split at 4 s: the clip keeps 4 s of new audio, a new clip the other 10 s.
    const std::vector<DAWEvent> split{
        E::clipTrimmed{clip, 0, 4}, E::clipAdded{right, take, 4, 10}, E::fragmentDeleted{frag},
        E::fragmentAdded{uuid(41), clip, "l.wav", 0, 4}, E::fragmentAdded{uuid(42), right, "r.wav", 0, 10}};
    const std::vector<DAWEvent> other{E::trackRenamed{uuid(2), "Low"}, E::pluginRemoved{fx}};
    // The split goes on each side in turn. The old fragment and the removed plugin stay gone, and
    // the split's 4 s and 10 s are each kept once.
    for (const bool splitOnServer : {false, true}) {
        Fork f(base, splitOnServer ? other : split, splitOnServer ? split : other);
        const S state = remoteMerged(f.dag);
        EXPECT_EQ(state.clips.at(clip).duration, 4) << splitOnServer;
        EXPECT_EQ(audioIn(state, clip), 4) << splitOnServer;
        EXPECT_EQ(audioIn(state, right), 10) << splitOnServer;
        EXPECT_FALSE(state.fragments.contains(frag)) << splitOnServer;
        EXPECT_FALSE(state.plugins.contains(fx)) << splitOnServer;
    }
}

TEST(AcceptAllRemote, EndsAsTheRemoteSideLeftIt) {
    const Uuid take = uuid(20), clip = uuid(30), mtake = uuid(21), mclip = uuid(50), note = uuid(60);
    Fork f({track(1, "A"), E::takeAdded{take, uuid(1), "T", 0}, E::clipAdded{clip, take, 0, 2},
            E::fragmentAdded{uuid(40), clip, "f.wav", 0, 2}, E::takeAdded{mtake, uuid(1), "M", 0},
            E::midiClipAdded{mclip, mtake, 0, 4}, E::midiNoteAdded{note, mclip, 60, 100, 1, 1, 0}},
           {E::trackVolumeChanged{uuid(1), 0.5}}, {E::takeDeleted{take}, E::midiNoteDeleted{note}});
    const S theirs = f.dag.rebuildState(f.theirs());
    // Conflicts are marked keepLocal, yet acceptAllRemote takes the remote side for each.
    S state = remoteMerged(f.dag, R::keepLocal, true);
    EXPECT_FALSE(state.takes.contains(take));
    EXPECT_FALSE(state.clips.contains(clip));
    EXPECT_FALSE(state.fragments.contains(uuid(40)));
    EXPECT_FALSE(state.midiNotes.contains(note));
    // Everything else is the remote side's, with our volume change on top.
    EXPECT_EQ(trackIn(state, 1).volume, 0.5);
    // Only tracks differ from theirs, by our volume, so copying theirs' tracks in leaves a
    // whole-state comparison.
    state.tracks = theirs.tracks;
    EXPECT_TRUE(state == theirs);
}

TEST(MergedState, ARevertOnTheSourceSideDoesNotUndoTheTargetsWork) {
    const Uuid take = uuid(20), clip = uuid(30);
    Fork f(
        {track(1, "A"), track(2, "B"), E::takeAdded{take, uuid(1), "T", 0}, E::clipAdded{clip, take, 1, 2}},
        {E::trackDeleted{uuid(2), Date{50}}, E::trackVolumeChanged{uuid(1), 0.3}, E::clipMoved{clip, 7}},
        {E::songRenamed{"theirs"}});
    f.dag.checkout("feature");
    ASSERT_TRUE(f.dag.revert(f.base.id, "u"));
    f.dag.checkout("main");
    for (const bool remote : {false, true}) {
        // Each pass merges a copy, so both merge paths start from the same graph.
        CommitDAG dag = f.dag;
        // A revert to base on the source side leaves nothing in conflict with the target's work.
        EXPECT_TRUE(dag.detectConflicts(f.base.id, f.ours(), f.theirs()).empty());
        S state;
        if (remote) {
            state = remoteMerged(dag);
        } else {
            testing::internal::CaptureStdout();
            ASSERT_TRUE(dag.merge("feature", "me").is<MergeResult::merged>());
            testing::internal::GetCapturedStdout();
            state = dag.rebuildState(head(dag, "main"));
        }
        // Ours' deletion, volume and clip move survive both paths, and the song keeps its base
        // name.
        EXPECT_EQ(trackIn(state, 2).deletedAt, Date{50}) << remote;
        EXPECT_EQ(trackIn(state, 1).volume, 0.3) << remote;
        EXPECT_EQ(state.clips.at(clip).startTime, 7) << remote;
        EXPECT_EQ(state.song->name, "Song") << remote;
    }
}

TEST(MergedState, AKeptTakeDeletionLeavesNoClipOrAudioBehind) {
    const Uuid take = uuid(20), clip = uuid(30), recorded = uuid(31);
    for (const R choice : {R::keepLocal, R::acceptRemote}) {
        // Ours deletes the take; theirs records a new clip into it.
        Fork f({track(1, "A"), E::takeAdded{take, uuid(1), "T", 0}, E::clipAdded{clip, take, 0, 2}},
               {E::takeDeleted{take}},
               {E::clipAdded{recorded, take, 3, 2}, E::fragmentAdded{uuid(41), recorded, "n.wav", 0, 2}});
        MergeConflictSet set = f.dag.merge("feature", "me").get<MergeResult::conflicts>()->conflictSet;
        ASSERT_EQ(set.conflicts.size(), 1u);
        set.conflicts[0].resolution = choice;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(f.dag.completeMerge(set, "me").is<MergeResult::merged>());
        testing::internal::GetCapturedStdout();
        const S state = f.dag.rebuildState(head(f.dag, "main"));
        // The recorded clip and its audio exist only when theirs is chosen. In either case no clip
        // may outlive its take, and no fragment its clip.
        const bool kept = choice == R::acceptRemote;
        EXPECT_EQ(state.takes.contains(take), kept);
        EXPECT_EQ(state.clips.contains(recorded), kept);
        EXPECT_EQ(state.fragments.contains(uuid(41)), kept);
        for (const auto& [id, c] : state.clips)
            EXPECT_TRUE(state.takes.contains(c.takeID)) << "orphan clip " << id.toString();
        for (const auto& [id, fragment] : state.fragments)
            EXPECT_TRUE(state.clips.contains(fragment.clipID)) << "orphan fragment " << id.toString();
    }
}

} // namespace
} // namespace qv::test
