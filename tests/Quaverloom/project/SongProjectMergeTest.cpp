// Merging branches and the selective merge through the song project: outcomes, rebuilt state and
// the refusal of a stale conflict set.

#include "ProjectTestSupport.h"

namespace qv::test {
namespace {

// Each test starts from the fixture song on main with a 'feature' branch that SetUp makes at the
// same head.
class Merging : public ::testing::Test {
protected:
    Doubles d;
    std::unique_ptr<SongProject> p = fixtureSong(d);

    // Runs the edits as commits on feature and returns to main, so a test's later edits land on
    // main and the two branches diverge from the shared head.
    void onFeature(const std::function<void()>& edits) {
        ASSERT_TRUE(p->checkoutBranch("feature"));
        edits();
        ASSERT_TRUE(p->checkoutBranch("main"));
    }
    void SetUp() override { ASSERT_TRUE(p->createBranch("feature")); }
};

// A missing branch name is reported as branchNotFound, and the unchanged state version shows that
// no rebuild of the current state took place.
TEST_F(Merging, UnknownBranchFailsWithoutARebuild) {
    const auto version = p->stateVersion();
    const auto r = p->mergeBranch("nope");
    ASSERT_TRUE(r.is<MergeResult::failure>());
    EXPECT_EQ(r.get<MergeResult::failure>()->error, MergeError::branchNotFound);
    EXPECT_EQ(p->stateVersion(), version);
}

// There is nothing to merge, yet the state is rebuilt once: the version rises by one and no commit
// is added to the fixture's two.
TEST_F(Merging, UpToDateStillRefreshes) {
    const auto version = p->stateVersion();
    EXPECT_TRUE(p->mergeBranch("feature").is<MergeResult::alreadyUpToDate>());
    EXPECT_EQ(p->stateVersion(), version + 1);
    EXPECT_EQ(commitCount(*p), 2u);
}

TEST_F(Merging, FastForwardShowsTheSourceContent) {
    onFeature([&] {
        p->addTrack("Strings", 1.0);
        p->renameSong("Live");
    });
    EXPECT_EQ(p->displayName(), "Demo");
    const auto featureHead = p->dag().getBranch("feature")->headCommitID;
    const auto r = p->mergeBranch("feature");
    ASSERT_TRUE(r.is<MergeResult::fastForward>());
    // Fast-forward moves main's head onto feature's head commit instead of making a new commit;
    // the fixture's three active tracks plus Strings give four.
    EXPECT_EQ(p->dag().getBranch("main")->headCommitID, featureHead);
    EXPECT_EQ(p->currentState().activeTracks().size(), 4u);
    EXPECT_EQ(p->displayName(), "Live") << "the name is the merged state's";
}

TEST_F(Merging, DivergedWithoutConflictsMakesATwoParentCommit) {
    onFeature([&] { p->renameTrack(ids::midiTrack, "Piano"); });
    p->toggleTrackMute(ids::audioTrack);
    const auto version = p->stateVersion();
    const auto r = p->mergeBranch("feature");
    ASSERT_TRUE(r.is<MergeResult::merged>()) << r.value().index();
    EXPECT_EQ(head(*p).parentIDs.size(), 2u);
    EXPECT_EQ(p->currentState().tracks.at(ids::midiTrack).name, "Piano");
    EXPECT_TRUE(p->currentState().tracks.at(ids::audioTrack).isMuted);
    EXPECT_EQ(p->stateVersion(), version + 1);
}

// Both branches set the same track's volume, 0.6 on main and 0.3 on feature, so the merge reports
// conflicts without committing or rebuilding.
TEST_F(Merging, ConflictsAreCompletedOnlyAgainstTheHeadTheyWereFoundOn) {
    onFeature([&] { p->setTrackVolume(ids::audioTrack, 0.3); });
    p->setTrackVolume(ids::audioTrack, 0.6);
    const auto before = head(*p).id;
    const auto version = p->stateVersion();
    const auto r = p->mergeBranch("feature");
    ASSERT_TRUE(r.is<MergeResult::conflicts>());
    EXPECT_EQ(head(*p).id, before);
    EXPECT_EQ(p->stateVersion(), version);
    auto set = r.get<MergeResult::conflicts>()->conflictSet;
    ASSERT_FALSE(set.conflicts.empty());

    // A conflict set with no resolutions chosen is refused as unresolvedConflicts.
    const auto pending = p->completeMerge(set);
    ASSERT_TRUE(pending.is<MergeResult::failure>());
    EXPECT_EQ(pending.get<MergeResult::failure>()->error, MergeError::unresolvedConflicts);

    set.acceptAllRemote();
    p->renameSong("Moved on"); // the head moves after the conflicts were found
    const auto moved = head(*p).id;
    // The set is resolved but was found against the head before the rename, so completion is
    // refused as stale; the head stays on the rename commit and the volume stays at main's 0.6.
    const auto stale = p->completeMerge(set);
    ASSERT_TRUE(stale.is<MergeResult::failure>());
    EXPECT_EQ(stale.get<MergeResult::failure>()->error, MergeError::staleConflictSet);
    EXPECT_EQ(head(*p).id, moved);
    EXPECT_EQ(p->currentState().tracks.at(ids::audioTrack).volume, 0.6);

    // Merging again from the moved head yields a fresh conflict set; accepting the remote side
    // gives feature's 0.3 and keeps the rename made after the first attempt.
    auto fresh = p->mergeBranch("feature");
    ASSERT_TRUE(fresh.is<MergeResult::conflicts>());
    auto current = fresh.get<MergeResult::conflicts>()->conflictSet;
    current.acceptAllRemote();
    ASSERT_TRUE(p->completeMerge(current).is<MergeResult::merged>());
    EXPECT_EQ(p->currentState().tracks.at(ids::audioTrack).volume, 0.3);
    EXPECT_EQ(p->currentState().song->name, "Moved on");
}

// Cherry-picking all of feature's changes makes one commit whose single parent is main's old head,
// taking feature's volume of 0.3 while main's own track rename stays.
TEST_F(Merging, SelectiveMergeTakesTheSourceChangesAndKeepsOurOwn) {
    onFeature([&] { p->setTrackVolume(ids::audioTrack, 0.3); });
    p->renameTrack(ids::midiTrack, "Our name");
    const auto preview = p->makeMergePreview("feature");
    ASSERT_TRUE(preview);
    EXPECT_FALSE(p->makeMergePreview("nope"));
    MergeSelection selection;
    selection.selectAll(*preview);
    const auto before = head(*p).id;
    const auto version = p->stateVersion();
    ASSERT_TRUE(p->applySelectiveMerge(*preview, selection, {}));
    const auto commit = head(*p);
    EXPECT_EQ(commit.message, "Cherry-pick from 'feature'");
    EXPECT_EQ(commit.parentIDs, std::vector<CommitID>{before});
    EXPECT_EQ(p->stateVersion(), version + 1);
    EXPECT_EQ(p->currentState().tracks.at(ids::audioTrack).volume, 0.3);
    EXPECT_EQ(p->currentState().tracks.at(ids::midiTrack).name, "Our name") << "our own work is not reverted";

    MergeSelection none;
    none.deselectAll();
    // An empty selection commits nothing: the call returns false and the head stays on the
    // cherry-pick commit.
    EXPECT_FALSE(p->applySelectiveMerge(*preview, none, {}));
    EXPECT_EQ(head(*p).id, commit.id);
}

} // namespace
} // namespace qv::test
