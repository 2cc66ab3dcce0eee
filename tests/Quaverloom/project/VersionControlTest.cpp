// Branches, viewing older commits, tags and revert through the song project.

#include "ProjectTestSupport.h"

namespace qv::test {
namespace {

// Runs branch, commit-viewing, tag and revert scenarios through SongProject. Each test starts from
// a fresh fixture song and checks the commit graph, the shown state, the state version counter and
// the playback preparation flag. The members initialize in declaration order: first the doubles,
// then the song built on them, then fixture, which is read from the song's head. Reordering them
// would read a song that is not built yet. The head's first parent is a commit with no tracks,
// which several tests view or branch from, while the head itself shows four tracks.
class VersionControl : public ::testing::Test {
protected:
    Doubles d;
    std::unique_ptr<SongProject> p = fixtureSong(d);
    CommitID fixture = head(*p).id;
};

TEST_F(VersionControl, BranchesAreListedByNameAndPreviewedByState) {
    EXPECT_TRUE(p->createBranch("zeta"));
    EXPECT_TRUE(p->createBranch("alpha"));
    std::vector<std::string> names;
    for (const auto& b : p->branches())
        names.push_back(b.name);
    // The list comes back sorted by name whatever the creation order, and it includes the main
    // branch the fixture starts on.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "main", "zeta"}));
    EXPECT_FALSE(p->stateForBranch("nope"));
    // Names are compared as Unicode text: canonically equivalent forms match, letter case counts.
    EXPECT_TRUE(p->createBranch("Caf\xC3\xA9"));
    EXPECT_TRUE(p->stateForBranch("Cafe\xCC\x81"));
    EXPECT_FALSE(p->stateForBranch("CAF\xC3\x89"));
    EXPECT_TRUE(p->deleteBranch("Caf\xC3\xA9"));
    p->addTrack("Only on main", 1.0);
    // The track is committed on main only; alpha was cut before it, so its previewed state has one
    // track fewer.
    EXPECT_EQ(p->stateForBranch("main")->tracks.size(), p->currentState().tracks.size());
    EXPECT_EQ(p->stateForBranch("alpha")->tracks.size(), p->currentState().tracks.size() - 1);
}

TEST_F(VersionControl, CreateCheckoutAndDeleteRefusals) {
    EXPECT_FALSE(p->createBranch("main"));
    EXPECT_TRUE(p->createBranch("feature"));
    EXPECT_FALSE(p->createBranch("feature"));
    EXPECT_EQ(p->currentBranchName(), "main") << "creating does not switch";

    const auto version = p->stateVersion();
    EXPECT_FALSE(p->checkoutBranch("nope"));
    EXPECT_EQ(p->stateVersion(), version);
    EXPECT_TRUE(p->checkoutBranch("feature"));
    // A refused checkout leaves the version alone, while a switch counts as exactly one rebuild.
    EXPECT_EQ(p->stateVersion(), version + 1);

    EXPECT_FALSE(p->deleteBranch("main"));
    EXPECT_FALSE(p->deleteBranch("feature")) << "the current branch";
    p->checkoutBranch("main");
    EXPECT_TRUE(p->deleteBranch("feature"));
    EXPECT_FALSE(p->dag().getBranch("feature"));
    EXPECT_TRUE(p->dag().hasCommit(fixture)) << "its commits stay";
    // Deleting a name that was never a branch reports success rather than a refusal.
    EXPECT_TRUE(p->deleteBranch("never-existed"));

    // With the current branch name pointing at no branch, there is no head to branch from, so
    // creation is refused.
    p->dag().setCurrentBranchName("gone");
    EXPECT_FALSE(p->createBranch("from-nowhere"));
}

TEST_F(VersionControl, EditsOnABranchStayOnIt) {
    ASSERT_TRUE(p->createBranch("feature"));
    ASSERT_TRUE(p->checkoutBranch("feature"));
    p->renameTrack(ids::audioTrack, "Lead");
    // The rename advanced only the checked-out branch; main still points at the fixture commit.
    EXPECT_EQ(p->dag().getBranch("main")->headCommitID, fixture);
    EXPECT_EQ(p->dag().getBranch("feature")->headCommitID, head(*p).id);
    ASSERT_TRUE(p->checkoutBranch("main"));
    EXPECT_EQ(p->currentState().tracks.at(ids::audioTrack).name, "Vocals");
}

TEST_F(VersionControl, ViewingAnOlderCommitAndReturning) {
    const auto created = head(*p).parentIDs.at(0);
    const auto version = p->stateVersion();
    EXPECT_TRUE(p->isAtLatestCommit());
    EXPECT_EQ(p->viewedCommitID(), std::optional<CommitID>(fixture));
    p->checkoutCommit(created);
    EXPECT_TRUE(p->isViewingOlderCommit());
    EXPECT_EQ(p->viewedCommitID(), std::optional<CommitID>(created));
    EXPECT_TRUE(p->currentState().tracks.empty());
    EXPECT_EQ(p->contentDuration(), 0.0);
    EXPECT_EQ(p->stateVersion(), version) << "viewing is not a rebuild";
    EXPECT_EQ(head(*p).id, fixture) << "the history is unchanged";

    p->returnToLatest();
    EXPECT_TRUE(p->isAtLatestCommit());
    EXPECT_EQ(p->currentState().tracks.size(), 4u);
    EXPECT_EQ(p->stateVersion(), version + 1);
}

TEST_F(VersionControl, BranchFromAViewedCommitRefreshesLikeAnEdit) {
    const auto created = head(*p).parentIDs.at(0);
    p->checkoutCommit(created);
    // Lets the preparation started by the checkout finish, so the pending flag checked after
    // createBranch can only come from the branch creation itself.
    drainEvents();
    while (p->isPlaybackPreparationPending())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const auto version = p->stateVersion();
    ASSERT_TRUE(p->createBranch("from-old"));
    // The new branch points at the viewed commit, not the head, and creating it ends the viewing
    // without switching away from main.
    EXPECT_EQ(p->dag().getBranch("from-old")->headCommitID, created);
    EXPECT_FALSE(p->checkedOutCommitID());
    EXPECT_EQ(p->currentBranchName(), "main");
    // Back in the latest mode, the state is the current branch's head, versioned and prepared.
    EXPECT_EQ(p->currentState().tracks.size(), 4u);
    EXPECT_EQ(p->stateVersion(), version + 1);
    EXPECT_TRUE(p->isPlaybackPreparationPending());

    ASSERT_TRUE(p->checkoutBranch("from-old"));
    EXPECT_TRUE(p->currentState().tracks.empty());
}

TEST_F(VersionControl, RevertCommitsTheOlderStateAndRefreshes) {
    p->addTrack("Later", 1.0);
    const auto version = p->stateVersion();
    p->checkoutCommit(fixture);
    // Reverting commits one stateRestored event whose message carries the first seven characters
    // of the target's hash, and it leaves the viewed-commit mode.
    p->revertToCommit(fixture);
    const auto revert = head(*p);
    EXPECT_EQ(revert.message, "Revert to " + fixture.hash.substr(0, 7));
    EXPECT_EQ(kinds(revert), std::vector<std::string>{"stateRestored"});
    EXPECT_FALSE(p->checkedOutCommitID());
    EXPECT_EQ(p->currentState().tracks.size(), 4u);
    EXPECT_EQ(p->stateVersion(), version + 1);
    EXPECT_TRUE(p->isPlaybackPreparationPending());

    const auto count = commitCount(*p);
    // A commit ID that is not in the graph is ignored: no commit is added and the version does not
    // move.
    p->revertToCommit(CommitID{std::string(64, 'f')});
    EXPECT_EQ(commitCount(*p), count);
    EXPECT_EQ(p->stateVersion(), version + 1);
}

TEST_F(VersionControl, TheShownAndSavedNameFollowsTheShownState) {
    const auto expectName = [&](const std::string& name) {
        EXPECT_EQ(p->displayName(), name);
        EXPECT_EQ(p->saveData().displayName, name);
    };
    ASSERT_TRUE(p->createBranch("feature"));
    ASSERT_TRUE(p->checkoutBranch("feature"));
    p->renameSong("Live");
    const auto renamed = head(*p).id;
    expectName("Live");
    ASSERT_TRUE(p->checkoutBranch("main"));
    expectName("Demo");
    p->checkoutCommit(renamed);
    expectName("Live");
    p->returnToLatest();
    expectName("Demo");
    p->renameSong("Second");
    // Reverting to the fixture undoes the later rename too, since the name is part of the restored
    // state.
    p->revertToCommit(fixture);
    expectName("Demo");
}

TEST_F(VersionControl, TaggedCommitCanBeViewedBranchedAndContinued) {
    ASSERT_TRUE(p->dag().createTag("v1", fixture));
    p->deleteTrack(ids::audioTrack);
    p->deleteTrack(ids::midiTrack);
    const auto tagged = p->dag().getTag("v1")->commitID;
    p->checkoutCommit(tagged);
    EXPECT_EQ(p->currentState().activeTracks().size(), 3u);
    ASSERT_TRUE(p->createBranch("from-v1"));
    ASSERT_TRUE(p->checkoutBranch("from-v1"));
    p->setTrackVolume(ids::audioTrack, 0.5);
    EXPECT_EQ(head(*p).parentIDs, std::vector<CommitID>{tagged});
    EXPECT_EQ(p->currentState().activeTracks().size(), 3u);
    EXPECT_EQ(p->dag().tagsForCommit(tagged).size(), 1u);
    ASSERT_TRUE(p->checkoutBranch("main"));
    EXPECT_EQ(p->currentState().activeTracks().size(), 1u);
}

} // namespace
} // namespace qv::test
