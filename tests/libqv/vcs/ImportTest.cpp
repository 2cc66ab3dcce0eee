/*
 * Checks how commits from elsewhere enter a graph and how branch heads move without a merge
 * commit. importCommits stores only new ids and leaves tips, branches and the snapshot counter
 * alone. fastForwardBranch moves heads only forward, while upsertBranch moves them anywhere.
 * mergeIn stores incoming commits under their own ids, advances only branches that fast-forward,
 * keeps existing tags, drops received snapshots and recomputes tips. The last test feeds mergeIn
 * loops, a self-parent and a dangling parent, and expects it to finish.
 */
#include <gtest/gtest.h>

#include "Fixtures.h"

namespace qv::test {
namespace {

TEST(Import, ImportKeepsStoredCommitsAndTouchesNothingElse) {
    CommitDAG dag;
    const Commit a = edit(dag, {}, "a");
    Commit changed = a;
    changed.message = "other";
    const Commit fresh = commitOf({a.id}, {}, "fresh");
    // The changed copy of a keeps the stored content, and the fresh commit, listed twice, is
    // stored once. Tips, branch head and counter stay as they were before the import.
    dag.importCommits({changed, fresh, fresh});
    EXPECT_EQ(dag.getCommit(a.id)->message, "a");
    EXPECT_TRUE(dag.hasCommit(fresh.id));
    EXPECT_EQ(dag.headIDs(), std::vector<CommitID>{a.id});
    EXPECT_EQ(head(dag, "main"), a.id);
    EXPECT_EQ(dag.commitsSinceLastSnapshot(), 1);

    // commitsMissingFrom returns the stored commits whose hashes the given set lacks: none against
    // the graph's own hashes, both against an empty set.
    EXPECT_TRUE(dag.commitsMissingFrom(dag.commitHashes()).empty());
    EXPECT_EQ(dag.commitsMissingFrom({}).size(), 2u);
    EXPECT_EQ(dag.commitsMissingFrom({a.id.hash}).front().id, fresh.id);
}

TEST(Import, FastForwardAndUpsert) {
    CommitDAG dag;
    const Commit a = edit(dag, {}, "a");
    const Commit b = edit(dag, {}, "b");
    // Moving main to the head it already has counts as success. Moving it back to its ancestor a
    // is refused and leaves b.
    EXPECT_TRUE(dag.fastForwardBranch("main", b.id, "x"));
    EXPECT_EQ(head(dag, "main"), b.id);
    EXPECT_FALSE(dag.fastForwardBranch("main", a.id, "x"));
    EXPECT_EQ(head(dag, "main"), b.id);
    // A branch that does not exist is created at the given commit with the given creator.
    EXPECT_TRUE(dag.fastForwardBranch("new", a.id, "creator"));
    EXPECT_EQ(dag.getBranch("new")->creatorID, "creator");

    // upsertBranch sets the head even backwards but keeps the existing creator. heads() then lists
    // both the moved head a and the childless b.
    dag.upsertBranch("main", a.id, "ignored");
    EXPECT_EQ(head(dag, "main"), a.id);
    EXPECT_EQ(dag.getBranch("main")->creatorID, "user");
    EXPECT_TRUE(dag.heads().contains(b.id));
    EXPECT_TRUE(dag.heads().contains(a.id));
}

TEST(MergeIn, MovesBranchesOnlyForwardAndNeverTheCurrentBranchName) {
    CommitDAG dag;
    const Commit a = edit(dag, {E::songCreated{uuid(1), "u", "S", 1}}, "a");
    dag.createBranch("diverged", "u");
    dag.createTag("v1", a.id);
    const Commit b = commitOf({a.id}, {E::tempoChanged{2}}, "b");
    const Commit c = commitOf({b.id}, {E::tempoChanged{3}}, "c");
    const Commit side = commitOf({a.id}, {}, "side");
    // A local commit on diverged means side does not descend from that branch's head.
    dag.checkout("diverged");
    edit(dag, {}, "local");
    dag.checkout("main");

    // Keys that disagree with the commit's own id are ignored: each commit goes under its id.
    CommitMap incoming{{CommitID{"wrong key"}, c}, {b.id, b}, {side.id, side}};
    BranchMap branches{{"main", Branch{"main", c.id, "remote-user"}},
                       {"diverged", Branch{"diverged", side.id, "remote-user"}},
                       {"fresh", Branch{"fresh", side.id, "remote-user"}}};
    TagMap tags{{"v1", VersionTag{"v1", side.id, Date{}}}, {"v2", VersionTag{"v2", c.id, Date{}}}};
    SnapshotMap snapshots{{c.id, Snapshot{c.id, ProjectState{}, Date{}}}};
    // The incoming main head c descends from main's a, so main moves and takes the remote creator.
    // diverged keeps its local head, while fresh, absent locally, is created.
    dag.mergeIn(incoming, branches, snapshots, tags);

    EXPECT_TRUE(dag.hasCommit(c.id));
    EXPECT_FALSE(dag.hasCommit(CommitID{"wrong key"}));
    EXPECT_EQ(head(dag, "main"), c.id);
    EXPECT_EQ(dag.getBranch("main")->creatorID, "remote-user");
    EXPECT_NE(head(dag, "diverged"), side.id);
    EXPECT_EQ(head(dag, "fresh"), side.id);
    // An existing tag keeps its local commit even when the incoming one differs; only new tag
    // names are added.
    EXPECT_EQ(dag.getTag("v1")->commitID, a.id);
    EXPECT_EQ(dag.getTag("v2")->commitID, c.id);
    EXPECT_EQ(dag.currentBranchName(), "main");
    // A received snapshot is not trusted: the state comes from the commits.
    EXPECT_FALSE(dag.hasSnapshot(c.id));
    EXPECT_EQ(dag.stateAt(c.id).song->tempo, 3);
    // Tips are recomputed from what is stored.
    EXPECT_EQ(dag.heads(), (CommitIDSet{c.id, side.id, head(dag, "diverged")}));
}

TEST(MergeIn, HostileHistoriesTerminate) {
    CommitDAG dag;
    edit(dag, {}, "a");
    CommitMap incoming;
    for (const Commit& c : {rawCommit("x", {"y"}), rawCommit("y", {"x"}), rawCommit("self", {"self"}),
                            rawCommit("orphan", {"missing"})})
        incoming.emplace(c.id, c);
    // The incoming main points at x, inside a loop.
    dag.mergeIn(incoming, {{"main", Branch{"main", CommitID{"x"}, "p"}}}, {}, {});
    // All four incoming commits are stored beside the local one, the dangling orphan becomes a
    // tip, and replaying state at x gives the same result as rebuilding it.
    EXPECT_EQ(dag.commitCount(), 5u);
    EXPECT_TRUE(dag.heads().contains(CommitID{"orphan"}));
    EXPECT_TRUE(dag.stateAt(CommitID{"x"}) == dag.rebuildState(CommitID{"x"}));
}

} // namespace
} // namespace qv::test
