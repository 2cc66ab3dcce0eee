/*
 * Exercises the commit graph through its public calls. It covers how the first commit creates the
 * current branch, and how adding a commit differs from storing one in moving tips, the branch head
 * and the snapshot counter. It also checks the rules for creating, checking out and deleting
 * branches and tags, and the snapshot taken every hundred adds. The largest test builds random
 * histories with unstored, repeated and cyclic parents and loads them by whole map, oldest first,
 * newest first and in shuffled batches. After each load it compares every index answer with a
 * plain recomputation from the stored commits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <set>

#include "Fixtures.h"

namespace qv::test {
namespace {

TEST(Graph, NewGraphHasNoBranchUntilTheFirstCommit) {
    CommitDAG dag;
    // Before any commit the current branch name is already set but no branch record exists, so
    // branching from the head and tagging the head both fail.
    EXPECT_EQ(dag.currentBranchName(), "main");
    EXPECT_FALSE(dag.currentBranch());
    EXPECT_FALSE(dag.createBranch("b", "u"));
    EXPECT_FALSE(dag.tagCurrentHead("t"));

    const Commit first = commitOf({}, {E::songCreated{uuid(1), "u", "Song", 120}});
    Commit authored = first;
    authored.authorID = "alice";
    // The first add creates the missing current branch, taking its head from the commit and its
    // creator from the commit's author.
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

    // Adding a commit whose id is already stored replaces its contents instead of adding a second
    // entry. The count stays at 2, while the snapshot counter still counts the add and reads 3
    // after three adds.
    Commit again = b;
    again.message = "replaced";
    dag.addCommit(again);
    EXPECT_EQ(dag.getCommit(b.id)->message, "replaced");
    EXPECT_EQ(dag.commitCount(), 2u);
    EXPECT_EQ(dag.commitsSinceLastSnapshot(), 3);

    // storeCommit touches nothing but the dictionary.
    const Commit side = commitOf({a.id}, {}, "side");
    // The side commit becomes stored without becoming a tip or counting toward the next snapshot.
    dag.storeCommit(side);
    EXPECT_TRUE(dag.hasCommit(side.id));
    EXPECT_EQ(dag.headIDs(), std::vector<CommitID>{b.id});
    EXPECT_EQ(dag.commitsSinceLastSnapshot(), 3);
}

TEST(Graph, LoadedGraphCreatesItsCurrentBranchOnTheNextCommitAndSnapshotsEveryHundredAdds) {
    const Commit root = commitOf({}, {E::songCreated{uuid(1), "u", "S", 120}});
    // Loaded with only main while the current name is feature, so no feature branch record exists
    // until the first add creates it.
    CommitDAG dag(CommitMap{{root.id, root}}, BranchMap{{"main", Branch{"main", root.id, "u"}}}, {},
                  "feature", {});
    EXPECT_EQ(dag.headIDs(), std::vector<CommitID>{root.id});
    // A freshly loaded graph starts counting adds toward the next snapshot from zero.
    EXPECT_EQ(dag.commitsSinceLastSnapshot(), 0);
    dag.setCurrentBranchName("feature");
    CommitID last = root.id;
    for (int i = 1; i <= 200; ++i) {
        const Commit c = commitOf({last}, {E::tempoChanged{static_cast<double>(i)}}, std::to_string(i));
        dag.addCommit(c);
        last = c.id;
        if (i == 1) {
            ASSERT_TRUE(dag.getBranch("feature"));
            // The branch created by the first add takes its creator from the added commit, here
            // "user".
            EXPECT_EQ(dag.getBranch("feature")->creatorID, "user");
        }
        // The hundredth add takes a snapshot at that commit, holding the state replayed through it
        // (tempo 100 from the hundredth tempo change), and resets the counter. Add 200 takes the
        // second snapshot the same way.
        if (i == 99) { EXPECT_EQ(dag.snapshotCount(), 0u); }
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
    // With the counter at the int64 maximum the next add must not wrap to a negative count. It
    // takes a snapshot and resets the counter to zero instead.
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
    // A branch may point at a commit id that is not stored, and creating it leaves the current
    // branch unchanged.
    EXPECT_TRUE(dag.createBranch("elsewhere", "bob", CommitID{"not-stored"}));
    EXPECT_EQ(dag.currentBranchName(), "main");

    // A failed checkout keeps the current branch name.
    EXPECT_FALSE(dag.checkout("missing"));
    EXPECT_EQ(dag.currentBranchName(), "main");
    EXPECT_TRUE(dag.checkout("feature"));
    EXPECT_FALSE(dag.deleteBranch("feature")); // current
    EXPECT_FALSE(dag.deleteBranch("main"));    // never, even when not current
    // Deleting a branch that does not exist reports success, unlike deleting a missing tag.
    EXPECT_TRUE(dag.deleteBranch("nothing"));
    EXPECT_TRUE(dag.deleteBranch("elsewhere"));
    EXPECT_FALSE(dag.getBranch("elsewhere"));

    // allBranches orders names by byte comparison, so the capitalised Zeta comes before alpha.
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
    // A tag needs a new name and a stored commit. tagCurrentHead then puts a second tag on the
    // same commit, so taggedCommitIDs still holds only one id.
    EXPECT_TRUE(dag.createTag("v1", a.id));
    EXPECT_FALSE(dag.createTag("v1", a.id));
    EXPECT_FALSE(dag.createTag("v2", CommitID{"not-stored"}));
    EXPECT_TRUE(dag.tagCurrentHead("v2"));
    EXPECT_EQ(dag.tagsForCommit(a.id).size(), 2u);
    EXPECT_EQ(dag.taggedCommitIDs(), CommitIDSet{a.id});

    // sortedTags puts the latest creation date first: v2, dated 2, comes before v1, dated 1.
    TagMap tags = dag.tags();
    tags.at("v1").createdAt = Date{1};
    tags.at("v2").createdAt = Date{2};
    dag.setTags(tags);
    EXPECT_EQ(dag.sortedTags().front().name, "v2");
    EXPECT_TRUE(dag.deleteTag("v2"));
    EXPECT_FALSE(dag.deleteTag("v2"));
    EXPECT_FALSE(dag.getTag("v2"));
}

// What the index keeps for views (children, roots, tips, first-parent lines, latest ancestors)
// against plain answers from the stored commits, whatever order they arrived in.
// Faults caught: a commit stored after its children have named it leaving their lines stale (the
// "named" branch of storing not marking the lines for recomputation); a commit whose date is
// replaced leaving its descendants' latest ancestor as it was; a commit that loses its last child
// to a replacement missing from the tips.
TEST(Graph, IndexKeepsChildrenRootsTipsAndLinesWhateverTheOrderOfArrival) {
    // Fixed seed, so every round is the same history and a failure can be replayed.
    std::mt19937 rng(17);
    const auto historyOf = [&](int n) {
        std::vector<Commit> commits;
        for (int i = 0; i < n; ++i) {
            std::vector<std::string> parents;
            // Parents always name earlier indexes, so in arrival order each stored parent precedes
            // its child. About one commit in eight gets no first parent and about one in four gets
            // a second parent.
            if (i > 0 && rng() % 8 != 0) parents.push_back("c" + std::to_string(rng() % i));
            if (i > 1 && rng() % 4 == 0) parents.push_back("c" + std::to_string(rng() % i));
            if (rng() % 10 == 0) parents.push_back("ghost" + std::to_string(i)); // never stored
            // A repeated parent checks that a child is listed once per distinct parent, not once
            // per mention.
            if (!parents.empty() && rng() % 10 == 0) parents.push_back(parents.front());
            // Dates mostly rising, some behind their parents', some equal.
            const double date = rng() % 5 == 0 ? static_cast<double>(rng() % 40) : i;
            commits.push_back(rawCommit("c" + std::to_string(i), parents, {}, date));
        }
        return commits;
    };
    // Rebuilds each answer the index gives from the stored commits alone, then compares the two.
    const auto check = [](const CommitDAG& dag, const std::string& how) {
        SCOPED_TRACE(how);
        using P = CommitDAG::Position;
        const P n = static_cast<P>(dag.positionCount());
        // Ids named only as parents still get a position but no commit, so storedAt answers
        // noPosition unless a commit is actually stored there.
        const auto storedAt = [&](const CommitID& id) {
            const P p = dag.positionOf(id.hash);
            return p != CommitDAG::noPosition && dag.commitAtPosition(p) ? p : CommitDAG::noPosition;
        };
        std::vector<std::multiset<P>> children(n);
        std::set<P> roots;
        std::size_t stored = 0;
        for (P p = 0; p < n; ++p) {
            const Commit* c = dag.commitAtPosition(p);
            if (!c) continue;
            ++stored;
            std::set<P> named, storedParents;
            for (const CommitID& parent : c->parentIDs)
                if (named.insert(dag.positionOf(parent.hash)).second) children[dag.positionOf(parent.hash)].insert(p);
            for (const CommitID& parent : c->parentIDs)
                if (storedAt(parent) != CommitDAG::noPosition) storedParents.insert(storedAt(parent));
            if (storedParents.empty()) roots.insert(p);
        }
        EXPECT_EQ(dag.storedPositionCount(), stored);
        const auto rootSpan = dag.rootPositions();
        EXPECT_EQ(std::multiset<P>(rootSpan.begin(), rootSpan.end()), std::multiset<P>(roots.begin(), roots.end()));
        std::multiset<P> tips;
        // Tips are stored commits with no children, counting children that name them before they
        // are stored.
        for (P p = 0; p < n; ++p)
            if (dag.commitAtPosition(p) && children[p].empty()) tips.insert(p);
        const auto tipSpan = dag.tipPositions();
        EXPECT_EQ(std::multiset<P>(tipSpan.begin(), tipSpan.end()), tips);
        // The latest by (date, hash) over a plain walk of the stored ancestry.
        const auto later = [&](P a, P b) {
            const Commit &x = *dag.commitAtPosition(a), &y = *dag.commitAtPosition(b);
            return x.createdAt != y.createdAt ? x.createdAt > y.createdAt : x.id.hash > y.id.hash;
        };
        // The latest ancestor is compared only while the ancestry has no cycle. A position without
        // a commit must answer noPosition.
        for (P p = 0; p < n && dag.ancestryAcyclic(); ++p) {
            if (!dag.commitAtPosition(p)) {
                EXPECT_EQ(dag.latestAncestor(p), CommitDAG::noPosition);
                continue;
            }
            P latest = p;
            std::set<P> seen{p};
            // Depth-first over stored parents, starting with the commit itself, keeping the latest
            // by (date, hash) seen so far.
            for (std::vector<P> stack{p}; !stack.empty();) {
                const P at = stack.back();
                stack.pop_back();
                if (later(at, latest)) latest = at;
                for (const CommitID& parent : dag.commitAtPosition(at)->parentIDs)
                    if (const P q = storedAt(parent); q != CommitDAG::noPosition && seen.insert(q).second)
                        stack.push_back(q);
            }
            ASSERT_EQ(dag.latestAncestor(p), latest) << dag.commitAtPosition(p)->id.hash;
        }
        for (P p = 0; p < n; ++p) {
            std::multiset<P> listed;
            for (const P c : dag.childPositions(p))
                listed.insert(c);
            EXPECT_EQ(listed, children[p]) << p;
            EXPECT_EQ(dag.childCount(p), children[p].size()) << p;
        }
        // The expected first-parent line follows first parents while they are stored. It stops at
        // the first repeated position, so a first-parent loop still ends.
        for (P from = 0; from < n; ++from) {
            std::set<P> line;
            for (P at = storedAt(CommitID{dag.commitAtPosition(from) ? dag.commitAtPosition(from)->id.hash : ""});
                 at != CommitDAG::noPosition && line.insert(at).second;) {
                const auto& parents = dag.commitAtPosition(at)->parentIDs;
                at = parents.empty() ? CommitDAG::noPosition : storedAt(parents.front());
            }
            for (P p = 0; p < n; ++p)
                ASSERT_EQ(dag.onFirstParentLine(p, from), line.contains(p)) << p << " from " << from;
        }
    };

    // Each round loads one history in four ways, and every way must match the plain answers.
    for (int round = 0; round < 6; ++round) {
        const std::vector<Commit> commits = historyOf(40 + static_cast<int>(rng() % 60));
        CommitMap map;
        for (const Commit& c : commits)
            map.emplace(c.id, c);
        check(CommitDAG(map, {}, {}, "main", {}), "loaded");

        CommitDAG oldestFirst;
        for (const Commit& c : commits) {
            oldestFirst.storeCommit(c);
            // Asked between appends, so that the appends keep the answers rather than recompute them.
            if (c.id.hash.back() == '5') check(oldestFirst, "appended up to " + c.id.hash);
        }
        check(oldestFirst, "oldest first");
        // A stored commit dated later than all, and one given other parents.
        Commit redated = commits[commits.size() / 3];
        redated.createdAt = Date{1000};
        // Giving a stored commit a later date than all others must change the latest ancestor of
        // every descendant.
        oldestFirst.storeCommit(redated);
        check(oldestFirst, "date replaced");
        Commit moved = commits[commits.size() / 2];
        moved.parentIDs = {commits[1].id, commits[0].id};
        // New parents move the commit between children lists and can leave its old parents as
        // tips.
        oldestFirst.storeCommit(moved);
        check(oldestFirst, "parents replaced");
        EXPECT_TRUE(oldestFirst.firstParentLinesAcyclic());

        CommitDAG newestFirst;
        // Importing newest first makes children arrive before their parents, so parents are named
        // long before they are stored.
        for (auto it = commits.rbegin(); it != commits.rend(); ++it)
            newestFirst.importCommit(*it);
        check(newestFirst, "newest first");

        CommitDAG batches;
        std::vector<Commit> shuffled = commits;
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        // Shuffled batches of seven are merged in, with a check after every batch.
        for (std::size_t at = 0; at < shuffled.size(); at += 7) {
            CommitMap batch;
            for (std::size_t k = at; k < std::min(at + 7, shuffled.size()); ++k)
                batch.emplace(shuffled[k].id, shuffled[k]);
            batches.mergeIn(batch, {}, {}, {});
            check(batches, "batch from " + std::to_string(at));
        }
    }

    // First parents in a loop, and a commit that is its own first parent: the lines still answer
    // along the walk, and again in O(log n) once the loop is broken.
    CommitDAG cyclic;
    // x and y are each other's first parent, k hangs off that loop, and s is its own parent.
    for (const Commit& c : {rawCommit("r", {}), rawCommit("x", {"y", "r"}), rawCommit("y", {"x"}),
                            rawCommit("k", {"x"}), rawCommit("s", {"s"})})
        cyclic.storeCommit(c);
    EXPECT_FALSE(cyclic.firstParentLinesAcyclic());
    EXPECT_FALSE(cyclic.ancestryAcyclic());
    // Once the ancestry has a cycle, even the root r, outside the loop, answers noPosition for its
    // latest ancestor.
    EXPECT_EQ(cyclic.latestAncestor(cyclic.positionOf("r")), CommitDAG::noPosition);
    check(cyclic, "cycle");
    // Storing x and s again with r as their only parent breaks both loops.
    cyclic.storeCommit(rawCommit("x", {"r"}));
    cyclic.storeCommit(rawCommit("s", {"r"}));
    EXPECT_TRUE(cyclic.firstParentLinesAcyclic());
    EXPECT_TRUE(cyclic.ancestryAcyclic());
    check(cyclic, "cycle broken");

    // A parent named, then left by its only child before it arrives: it arrives a tip.
    CommitDAG orphaned;
    // child names parent, then is replaced with no parents, so parent loses its only child before
    // it arrives.
    orphaned.storeCommit(rawCommit("child", {"parent"}));
    orphaned.storeCommit(rawCommit("child", {}));
    check(orphaned, "parent left before it arrived");
    orphaned.storeCommit(rawCommit("parent", {}));
    check(orphaned, "parent arrived");
}

} // namespace
} // namespace qv::test
