#include <gtest/gtest.h>

#include <random>

#include "Fixtures.h"

namespace qv::test {
namespace {

CommitMap mapOf(const std::vector<Commit>& commits) {
    CommitMap map;
    for (const Commit& c : commits)
        map.emplace(c.id, c);
    return map;
}

TEST(Ancestry, IsAncestorAndTopologicalOrder) {
    CommitDAG dag;
    const Commit a = edit(dag, {}, "a");
    const Commit b = edit(dag, {}, "b");
    const Commit c = edit(dag, {}, "c");
    EXPECT_TRUE(dag.isAncestor(b.id, b.id));
    EXPECT_TRUE(dag.isAncestor(CommitID{"x"}, CommitID{"x"}));
    EXPECT_TRUE(dag.isAncestor(a.id, c.id));
    EXPECT_FALSE(dag.isAncestor(c.id, b.id));
    std::vector<CommitID> order;
    for (const Commit& x : dag.topologicalAncestors(c.id))
        order.push_back(x.id);
    EXPECT_EQ(order, (std::vector<CommitID>{a.id, b.id, c.id}));
    EXPECT_TRUE(dag.topologicalAncestors(CommitID{"missing"}).empty());
    EXPECT_EQ(dag.commitsSinceSnapshot(b.id, c.id).size(), 2u);
    EXPECT_EQ(dag.commitsSinceSnapshot(CommitID{"elsewhere"}, c.id).size(), 3u);
}

TEST(Ancestry, MergeCommitListsFirstParentSideFirst) {
    const Commit root = rawCommit("r", {});
    const Commit p1 = rawCommit("p1", {"r"});
    const Commit p2 = rawCommit("p2", {"r"});
    const Commit m = rawCommit("m", {"p1", "p2"});
    CommitDAG dag(mapOf({root, p1, p2, m}), {}, {}, "main", {});
    std::vector<std::string> order;
    for (const Commit& x : dag.topologicalAncestors(m.id))
        order.push_back(x.id.hash);
    EXPECT_EQ(order, (std::vector<std::string>{"r", "p1", "p2", "m"}));
}

TEST(CommonAncestor, IsALowestCommonAncestorAndSymmetric) {
    // r -> x -> y, and a criss-cross: two merges m1 = [p, q], m2 = [q, p] over p, q from r.
    const Commit r = rawCommit("r", {}, {}, 1);
    const Commit x = rawCommit("x", {"r"}, {}, 2);
    const Commit y = rawCommit("y", {"x"}, {}, 3);
    const Commit p = rawCommit("p", {"r"}, {}, 5);
    const Commit q = rawCommit("q", {"r"}, {}, 4);
    const Commit m1 = rawCommit("m1", {"p", "q"}, {}, 6);
    const Commit m2 = rawCommit("m2", {"q", "p"}, {}, 6);
    const Commit a = rawCommit("a", {"m1"}, {}, 7);
    // Both parents of b are ancestors of a; b itself is not.
    const Commit b = rawCommit("b", {"q", "p"}, {}, 8);
    CommitDAG dag(mapOf({r, x, y, p, q, m1, m2, a, b}), {}, {}, "main", {});

    EXPECT_EQ(dag.findCommonAncestor(y.id, y.id), y.id);
    EXPECT_EQ(dag.findCommonAncestor(y.id, x.id), x.id);
    EXPECT_EQ(dag.findCommonAncestor(x.id, y.id), x.id);
    // Candidates p and q are both lowest: the later one (p) wins, whatever the argument order.
    EXPECT_EQ(dag.findCommonAncestor(m1.id, m2.id), p.id);
    EXPECT_EQ(dag.findCommonAncestor(m2.id, m1.id), p.id);
    EXPECT_EQ(dag.findCommonAncestor(a.id, b.id), p.id);
    EXPECT_EQ(dag.findCommonAncestor(b.id, a.id), p.id);
    // r is common to all but never chosen over a descendant of it.
    EXPECT_EQ(dag.findCommonAncestor(y.id, a.id), r.id);
    EXPECT_FALSE(dag.findCommonAncestor(y.id, CommitID{"unknown"}));
}

TEST(Snapshots, NearestSnapshotAndStateAt) {
    CommitDAG dag;
    edit(dag, {E::songCreated{uuid(1), "u", "S", 100}});
    const Commit s = edit(dag, {E::tempoChanged{101}});
    dag.createSnapshot(s.id);
    Commit last = s;
    for (int i = 0; i < 30; ++i)
        last = edit(dag, {E::tempoChanged{102.0 + i}});
    EXPECT_EQ(dag.findNearestSnapshot(last.id)->commitID, s.id);
    EXPECT_EQ(dag.findNearestSnapshot(s.id)->commitID, s.id);
    EXPECT_EQ(dag.stateAt(last.id).song->tempo, 131);
    EXPECT_TRUE(dag.stateAt(last.id) == dag.rebuildState(last.id));
    EXPECT_TRUE(dag.stateAt(CommitID{"missing"}) == ProjectState{});

    // Nearest snapshot across a merge: the first parent's side wins at equal distance.
    const Commit r = rawCommit("r", {});
    const Commit a1 = rawCommit("a1", {"r"});
    const Commit a2 = rawCommit("a2", {"a1"});
    const Commit b1 = rawCommit("b1", {"r"});
    const Commit b2 = rawCommit("b2", {"b1"});
    const Commit m = rawCommit("m", {"a2", "b2"});
    SnapshotMap snaps{{a1.id, Snapshot{a1.id, {}, {}}}, {b1.id, Snapshot{b1.id, {}, {}}}};
    CommitDAG merged(mapOf({r, a1, a2, b1, b2, m}), {}, snaps, "main", {});
    EXPECT_EQ(merged.findNearestSnapshot(m.id)->commitID, a1.id);
}

TEST(Revert, RestoresTheTargetStateOnTheCurrentBranch) {
    CommitDAG dag;
    const Commit a = edit(dag, {E::songCreated{uuid(1), "u", "Old", 100}});
    edit(dag, {E::songRenamed{"New"}, track(2, "Drums")});
    const CommitDAG before = dag;
    EXPECT_FALSE(dag.revert(CommitID{"missing"}, "u"));
    EXPECT_EQ(dag.commitCount(), before.commitCount());

    const auto revert = dag.revert(a.id, "me");
    ASSERT_TRUE(revert);
    EXPECT_EQ(revert->message, "Revert to " + a.id.hash.substr(0, 7));
    EXPECT_EQ(revert->authorID, "me");
    EXPECT_EQ(head(dag, "main"), revert->id);
    const S state = dag.stateAt(revert->id);
    EXPECT_EQ(state.song->name, "Old");
    EXPECT_TRUE(state.tracks.empty());

    const auto again = dag.revert(revert->id, "me");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->message, "Revert to " + revert->id.hash.substr(0, 7));
    EXPECT_EQ(again->parentIDs, std::vector<CommitID>{revert->id});

    CommitDAG empty;
    EXPECT_FALSE(empty.revert(a.id, "u"));
}

// Events whose order matters, so a replay that skips or reorders commits shows.
std::vector<DAWEvent> randomEvents(std::mt19937& rng, unsigned& nextTrack) {
    std::vector<DAWEvent> events;
    const int kind = static_cast<int>(rng() % 6);
    const Uuid someTrack = uuid(1 + rng() % std::max(1u, nextTrack));
    switch (kind) {
    case 0:
        events.emplace_back(E::tempoChanged{static_cast<double>(rng() % 200)});
        break;
    case 1:
        ++nextTrack;
        events.emplace_back(track(nextTrack, "T" + std::to_string(nextTrack)));
        break;
    case 2:
        events.emplace_back(E::trackVolumeChanged{someTrack, (rng() % 100) / 100.0});
        break;
    case 3:
        events.emplace_back(E::trackRenamed{someTrack, "R" + std::to_string(rng() % 1000)});
        break;
    case 4:
        events.emplace_back(E::trackDeleted{someTrack, Date{static_cast<double>(rng() % 50)}});
        break;
    default:
        events.emplace_back(E::songRenamed{"N" + std::to_string(rng() % 1000)});
        break;
    }
    return events;
}

// Histories with branches, merges and snapshots on either side of merges: the state at every
// commit must equal the full replay, however the snapshots and the cached state lie.
TEST(StateAt, NeverDependsOnWhereSnapshotsLie) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        CommitDAG dag;
        unsigned nextTrack = 0;
        edit(dag, {E::songCreated{uuid(500), "u", "Song", 120}}, "root");
        std::vector<std::string> branchNames{"main"};
        std::vector<CommitID> all{head(dag, "main")};
        for (int step = 0; step < 120; ++step) {
            const unsigned action = rng() % 10;
            if (action == 0) {
                const std::string name = "b" + std::to_string(step);
                dag.createBranch(name, "u", all[rng() % all.size()]);
                branchNames.push_back(name);
            } else if (action == 1 && branchNames.size() > 1) {
                // A two-parent commit joining the current branch with another one.
                const std::string other = branchNames[rng() % branchNames.size()];
                const CommitID ours = dag.currentBranch()->headCommitID;
                const CommitID theirs = head(dag, other);
                if (ours == theirs) continue;
                const Commit m =
                    commitOf({ours, theirs}, randomEvents(rng, nextTrack), "merge" + std::to_string(step));
                dag.addCommit(m);
                all.push_back(m.id);
            } else if (action == 2) {
                dag.createSnapshot(all[rng() % all.size()]);
            } else if (action == 3) {
                dag.checkout(branchNames[rng() % branchNames.size()]);
            } else {
                const Commit c = edit(dag, randomEvents(rng, nextTrack), "c" + std::to_string(step));
                all.push_back(c.id);
                if (rng() % 4 == 0) dag.stateAt(c.id); // leaves the cached state at varied commits
            }
            if (rng() % 3 == 0) dag.stateAt(all[rng() % all.size()]);
        }
        ASSERT_GT(dag.snapshotCount(), 0u);
        for (const CommitID& id : all) {
            ASSERT_TRUE(dag.stateAt(id) == dag.rebuildState(id)) << "seed " << seed << " commit " << id.hash;
        }
        // And in a reloaded copy, whose only shortcuts are the stored snapshots.
        const CommitDAG reloaded(dag.commits(), dag.branches(), dag.snapshots(), dag.currentBranchName(),
                                 dag.tags());
        for (const CommitID& id : all)
            ASSERT_TRUE(reloaded.stateAt(id) == dag.rebuildState(id)) << "seed " << seed;
    }
}

TEST(StateAt, ParentArrivingLaterReplacesWhatWasComputedWithoutIt) {
    CommitDAG dag;
    const Commit root = commitOf({}, {E::songCreated{uuid(1), "u", "S", 100}});
    const Commit middle = commitOf({root.id}, {E::tempoChanged{90}}, "middle");
    const Commit child = commitOf({middle.id}, {E::songRenamed{"child"}}, "child");
    dag.importCommits({root, child});
    EXPECT_EQ(dag.stateAt(child.id).song, std::nullopt); // the chain stops at the gap
    dag.createSnapshot(child.id);
    dag.importCommit(middle);
    EXPECT_FALSE(dag.hasSnapshot(child.id)); // made without the missing commit's ancestry
    const S state = dag.stateAt(child.id);
    ASSERT_TRUE(state.song);
    EXPECT_EQ(state.song->tempo, 90);
    EXPECT_EQ(state.song->name, "child");
}

TEST(Robustness, LongChainsCyclesAndSelfParentsTerminate) {
    constexpr int length = 200000;
    CommitMap chain;
    std::string previous;
    for (int i = 0; i < length; ++i) {
        Commit c = rawCommit("c" + std::to_string(i), previous.empty() ? std::vector<std::string>{}
                                                                       : std::vector<std::string>{previous});
        if (i % 1000 == 0) c.events.emplace_back(E::tempoChanged{static_cast<double>(i)});
        if (i == 0) c.events.insert(c.events.begin(), E::songCreated{uuid(1), "u", "S", 1});
        previous = c.id.hash;
        chain.emplace(c.id, std::move(c));
    }
    const CommitID tip{previous};
    CommitDAG dag(std::move(chain), BranchMap{{"main", Branch{"main", tip, "u"}}}, {}, "main", {});
    EXPECT_EQ(dag.topologicalAncestors(tip).size(), static_cast<std::size_t>(length));
    EXPECT_TRUE(dag.isAncestor(CommitID{"c0"}, tip));
    EXPECT_EQ(dag.findCommonAncestor(tip, CommitID{"c5"}), CommitID{"c5"});
    EXPECT_EQ(dag.stateAt(tip).song->tempo, 199000);
    for (int i = 0; i < 3; ++i)
        edit(dag, {E::tempoChanged{1.0 + i}});
    EXPECT_EQ(dag.stateAt(head(dag, "main")).song->tempo, 3);

    // a -> b -> a arriving one by one, and a commit that names itself.
    CommitDAG cyclic;
    cyclic.importCommit(rawCommit("a", {"b"}, {E::songCreated{uuid(1), "u", "A", 1}}));
    cyclic.importCommit(rawCommit("b", {"a"}, {E::songRenamed{"B"}}));
    for (const char* id : {"a", "b"}) {
        EXPECT_TRUE(cyclic.stateAt(CommitID{id}) == cyclic.rebuildState(CommitID{id})) << id;
        cyclic.createSnapshot(CommitID{id});
    }
    cyclic.importCommit(rawCommit("c", {"b"}, {E::songRenamed{"C"}}));
    EXPECT_TRUE(cyclic.stateAt(CommitID{"c"}) == cyclic.rebuildState(CommitID{"c"}));
    cyclic.importCommits({rawCommit("self", {"self", "a"})});
    for (const char* id : {"a", "b", "c", "self"}) {
        EXPECT_TRUE(cyclic.stateAt(CommitID{id}) == cyclic.rebuildState(CommitID{id})) << id;
        EXPECT_FALSE(cyclic.topologicalAncestors(CommitID{id}).empty());
        cyclic.findNearestSnapshot(CommitID{id});
    }
    EXPECT_TRUE(cyclic.isAncestor(CommitID{"b"}, CommitID{"a"}));
    EXPECT_TRUE(cyclic.findCommonAncestor(CommitID{"a"}, CommitID{"self"}));
}

} // namespace
} // namespace qv::test
