#include <gtest/gtest.h>

#include <limits>

#include "Fixtures.h"

namespace qv::test {
namespace {

TEST(Graph, NewGraphHasNoBranchUntilTheFirstCommit) {
    CommitDAG dag;
    EXPECT_EQ(dag.currentBranchName(), "main");
    EXPECT_FALSE(dag.currentBranch());
    EXPECT_FALSE(dag.createBranch("b", "u"));
    EXPECT_FALSE(dag.tagCurrentHead("t"));

    const Commit first = commitOf({}, {E::songCreated{uuid(1), "u", "Song", 120}});
    Commit authored = first;
    authored.authorID = "alice";
    dag.addCommit(authored);
    ASSERT_TRUE(dag.currentBranch());
    EXPECT_EQ(dag.currentBranch()->headCommitID, first.id);
    EXPECT_EQ(dag.currentBranch()->creatorID, "alice");
    EXPECT_EQ(dag.headIDs(), std::vector<CommitID>{first.id});
}

TEST(Graph, AddCommitMovesTipsAndBranchAndReplacesAStoredCommit) {
    CommitDAG dag;
    const Commit a = edit(dag, {E::songRenamed{"a"}});
    const Commit b = edit(dag, {E::songRenamed{"b"}});
    EXPECT_EQ(dag.headIDs(), std::vector<CommitID>{b.id});
    EXPECT_EQ(head(dag, "main"), b.id);

    Commit again = b;
    again.message = "replaced";
    dag.addCommit(again);
    EXPECT_EQ(dag.getCommit(b.id)->message, "replaced");
    EXPECT_EQ(dag.commitCount(), 2u);
    EXPECT_EQ(dag.commitsSinceLastSnapshot(), 3);

    // storeCommit touches nothing but the dictionary.
    const Commit side = commitOf({a.id}, {}, "side");
    dag.storeCommit(side);
    EXPECT_TRUE(dag.hasCommit(side.id));
    EXPECT_EQ(dag.headIDs(), std::vector<CommitID>{b.id});
    EXPECT_EQ(dag.commitsSinceLastSnapshot(), 3);
}

TEST(Graph, LoadedGraphCreatesItsCurrentBranchOnTheNextCommitAndSnapshotsEveryHundredAdds) {
    const Commit root = commitOf({}, {E::songCreated{uuid(1), "u", "S", 120}});
    CommitDAG dag(CommitMap{{root.id, root}}, BranchMap{{"main", Branch{"main", root.id, "u"}}}, {},
                  "feature", {});
    EXPECT_EQ(dag.headIDs(), std::vector<CommitID>{root.id});
    EXPECT_EQ(dag.commitsSinceLastSnapshot(), 0);
    dag.setCurrentBranchName("feature");
    CommitID last = root.id;
    for (int i = 1; i <= 200; ++i) {
        const Commit c = commitOf({last}, {E::tempoChanged{static_cast<double>(i)}}, std::to_string(i));
        dag.addCommit(c);
        last = c.id;
        if (i == 1) {
            ASSERT_TRUE(dag.getBranch("feature"));
            EXPECT_EQ(dag.getBranch("feature")->creatorID, "user");
        }
        if (i == 99) EXPECT_EQ(dag.snapshotCount(), 0u);
        if (i == 100) {
            EXPECT_EQ(dag.snapshotCount(), 1u);
            EXPECT_TRUE(dag.hasSnapshot(c.id));
            EXPECT_EQ(dag.getSnapshot(c.id)->state.song->tempo, 100);
            EXPECT_EQ(dag.commitsSinceLastSnapshot(), 0);
        }
    }
    EXPECT_EQ(dag.snapshotCount(), 2u);
    EXPECT_TRUE(dag.hasSnapshot(last));
}

TEST(Graph, SnapshotCounterSetAtItsLimitDoesNotOverflow) {
    CommitDAG dag;
    dag.setCommitsSinceLastSnapshot(std::numeric_limits<std::int64_t>::max());
    const Commit c = edit(dag, {E::songCreated{uuid(1), "u", "S", 120}});
    EXPECT_TRUE(dag.hasSnapshot(c.id));
    EXPECT_EQ(dag.commitsSinceLastSnapshot(), 0);
}

TEST(Graph, BranchRules) {
    CommitDAG dag;
    const Commit a = edit(dag, {});
    EXPECT_TRUE(dag.createBranch("feature", "bob"));
    EXPECT_EQ(dag.getBranch("feature")->headCommitID, a.id);
    EXPECT_EQ(dag.getBranch("feature")->creatorID, "bob");
    EXPECT_FALSE(dag.createBranch("feature", "bob"));
    EXPECT_TRUE(dag.createBranch("elsewhere", "bob", CommitID{"not-stored"}));
    EXPECT_EQ(dag.currentBranchName(), "main");

    EXPECT_FALSE(dag.checkout("missing"));
    EXPECT_EQ(dag.currentBranchName(), "main");
    EXPECT_TRUE(dag.checkout("feature"));
    EXPECT_FALSE(dag.deleteBranch("feature")); // current
    EXPECT_FALSE(dag.deleteBranch("main"));    // never, even when not current
    EXPECT_TRUE(dag.deleteBranch("nothing"));
    EXPECT_TRUE(dag.deleteBranch("elsewhere"));
    EXPECT_FALSE(dag.getBranch("elsewhere"));

    dag.createBranch("Zeta", "u");
    dag.createBranch("alpha", "u");
    std::vector<std::string> names;
    for (const Branch& b : dag.allBranches())
        names.push_back(b.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "feature", "main"}));
}

TEST(Graph, TagRules) {
    CommitDAG dag;
    const Commit a = edit(dag, {});
    EXPECT_TRUE(dag.createTag("v1", a.id));
    EXPECT_FALSE(dag.createTag("v1", a.id));
    EXPECT_FALSE(dag.createTag("v2", CommitID{"not-stored"}));
    EXPECT_TRUE(dag.tagCurrentHead("v2"));
    EXPECT_EQ(dag.tagsForCommit(a.id).size(), 2u);
    EXPECT_EQ(dag.taggedCommitIDs(), CommitIDSet{a.id});

    TagMap tags = dag.tags();
    tags.at("v1").createdAt = Date{1};
    tags.at("v2").createdAt = Date{2};
    dag.setTags(tags);
    EXPECT_EQ(dag.sortedTags().front().name, "v2");
    EXPECT_TRUE(dag.deleteTag("v2"));
    EXPECT_FALSE(dag.deleteTag("v2"));
    EXPECT_FALSE(dag.getTag("v2"));
}

} // namespace
} // namespace qv::test
