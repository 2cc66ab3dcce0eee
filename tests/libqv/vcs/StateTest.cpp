/*
 * Tests the commit graph's ancestry queries, snapshot handling and state rebuilding. Small
 * hand-built graphs pin exact answers: replay order across merges, which lowest common ancestor
 * wins a tie, which snapshot is nearest, and what revert produces. PlainWalks recomputes the same
 * answers by brute-force walks over the commit map and is compared with the graph on random
 * histories that include missing parents, cycles and self-parents. Histories are checked both when
 * loaded whole and when commits arrive one at a time in random order, so the graph's indexes must
 * stay current. Further tests require that snapshots made across missing ancestry are dropped once
 * it arrives, that the state at any commit equals a full replay wherever snapshots and cached
 * state lie, and that very long chains and cycles terminate.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>

#include "Fixtures.h"

namespace qv::test {
namespace {

// Keys each commit by its id; emplace keeps the first of two commits that share an id.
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
    // Every id counts as its own ancestor, even one the graph has never stored.
    EXPECT_TRUE(dag.isAncestor(b.id, b.id));
    EXPECT_TRUE(dag.isAncestor(CommitID{"x"}, CommitID{"x"}));
    EXPECT_TRUE(dag.isAncestor(a.id, c.id));
    EXPECT_FALSE(dag.isAncestor(c.id, b.id));
    std::vector<CommitID> order;
    for (const Commit& x : dag.topologicalAncestors(c.id))
        order.push_back(x.id);
    // The three edits form a chain, and the ancestors come back oldest first with the tip itself
    // last.
    EXPECT_EQ(order, (std::vector<CommitID>{a.id, b.id, c.id}));
    // An unknown tip yields nothing at all, not even itself.
    EXPECT_TRUE(dag.topologicalAncestors(CommitID{"missing"}).empty());
    // From snapshot b to tip c two commits count; a snapshot id that is not in the history makes
    // the whole chain of three count.
    EXPECT_EQ(dag.commitsSinceSnapshot(b.id, c.id).size(), 2u);
    EXPECT_EQ(dag.commitsSinceSnapshot(CommitID{"elsewhere"}, c.id).size(), 3u);
}

TEST(Ancestry, MergeCommitListsFirstParentSideFirst) {
    const Commit root = rawCommit("r", {});
    const Commit p1 = rawCommit("p1", {"r"});
    const Commit p2 = rawCommit("p2", {"r"});
    const Commit m = rawCommit("m", {"p1", "p2"});
    // The arguments are the commits, branches, snapshots, current branch name and tags, in the
    // order the reload in StateAt passes them.
    CommitDAG dag(mapOf({root, p1, p2, m}), {}, {}, "main", {});
    std::vector<std::string> order;
    for (const Commit& x : dag.topologicalAncestors(m.id))
        order.push_back(x.id.hash);
    // Parents are visited in their listed order, so the first parent's side comes before the
    // second's and the merge comes last.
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

    // Equal ids give themselves, and when one commit is an ancestor of the other that ancestor is
    // the answer in either argument order.
    EXPECT_EQ(dag.findCommonAncestor(y.id, y.id), y.id);
    EXPECT_EQ(dag.findCommonAncestor(y.id, x.id), x.id);
    EXPECT_EQ(dag.findCommonAncestor(x.id, y.id), x.id);
    // Candidates p and q are both lowest: the later one (p) wins, whatever the argument order.
    EXPECT_EQ(dag.findCommonAncestor(m1.id, m2.id), p.id);
    EXPECT_EQ(dag.findCommonAncestor(m2.id, m1.id), p.id);
    // p and q are both lowest common ancestors of a and b, because b is not an ancestor of a; p
    // wins by its later time.
    EXPECT_EQ(dag.findCommonAncestor(a.id, b.id), p.id);
    EXPECT_EQ(dag.findCommonAncestor(b.id, a.id), p.id);
    // r is common to all but never chosen over a descendant of it.
    EXPECT_EQ(dag.findCommonAncestor(y.id, a.id), r.id);
    // An id the graph does not know shares no ancestor with anything, so the result is empty.
    EXPECT_FALSE(dag.findCommonAncestor(y.id, CommitID{"unknown"}));
}

// The ancestry answers as plain walks over the whole dictionary give them: every common ancestor
// less those that are a parent of another one, the latest createdAt winning, then the smallest hash.
struct PlainWalks {
    // Only a reference is held, so the map must outlive the walker.
    const CommitMap& commits;

    // Breadth-first from start, with start included; ids missing from the map are listed but end
    // their path, and the seen set stops cycles and self-parents.
    std::vector<std::string> reach(const std::string& start) const {
        std::vector<std::string> order;
        std::set<std::string> seen{start};
        std::deque<std::string> queue{start};
        while (!queue.empty()) {
            const std::string id = queue.front();
            queue.pop_front();
            order.push_back(id);
            if (const auto it = commits.find(CommitID{id}); it != commits.end())
                for (const CommitID& p : it->second.parentIDs)
                    if (seen.insert(p.hash).second) queue.push_back(p.hash);
        }
        return order;
    }
    // d reaches itself, so every id, even an unknown one, counts as its own ancestor, matching the
    // graph.
    bool isAncestor(const std::string& a, const std::string& d) const {
        const auto all = reach(d);
        return std::find(all.begin(), all.end(), a) != all.end();
    }
    // The common ancestors are the ids reachable from both starts; each one that is a parent of
    // another common ancestor is then removed.
    std::optional<std::string> commonAncestor(const std::string& a, const std::string& b) const {
        const auto fromA = reach(a);
        const std::set<std::string> ofA(fromA.begin(), fromA.end());
        std::set<std::string> common;
        for (const auto& id : reach(b))
            if (ofA.contains(id)) common.insert(id);
        std::set<std::string> lowest = common;
        for (const auto& id : common)
            if (const auto it = commits.find(CommitID{id}); it != commits.end())
                for (const CommitID& p : it->second.parentIDs)
                    if (p.hash != id && common.contains(p.hash)) lowest.erase(p.hash);
        // In a cycle every common ancestor can be a parent of another, so all of them are kept
        // rather than none.
        if (lowest.empty()) lowest = common;
        std::optional<std::string> best;
        double bestKey = 0;
        // std::set runs in ascending id order and only a strictly later time replaces the best, so
        // on equal times the smallest id wins; ids missing from the map get a very low key, so any
        // stored commit beats them.
        for (const auto& id : lowest) {
            const auto it = commits.find(CommitID{id});
            const double key = it == commits.end() ? -1e300 : it->second.createdAt.secondsSince2001;
            if (!best || key > bestKey) {
                best = id;
                bestKey = key;
            }
        }
        return best;
    }
    // Depth-first post-order: each commit is emitted after all its parents in listed order, ids
    // missing from the map are skipped, and a commit is marked seen before its parents are
    // visited, so a cycle stops when it returns to that commit.
    std::vector<std::string> replayOrder(const std::string& id) const {
        std::vector<std::string> out;
        std::set<std::string> seen;
        // The lambda takes itself as an argument so that it can recurse.
        const auto visit = [&](auto&& self, const std::string& at) -> void {
            const auto it = commits.find(CommitID{at});
            if (it == commits.end() || !seen.insert(at).second) return;
            for (const CommitID& p : it->second.parentIDs)
                self(self, p.hash);
            out.push_back(at);
        };
        visit(visit, id);
        return out;
    }
};

// Random histories with merges, criss-crosses, parents that never arrive, equal dates and, in
// half of them, parent links pointing forward (cycles, self-parents).
std::vector<Commit> randomHistory(std::mt19937& rng, bool cycles) {
    // Between 2 and 40 commits, named n0, n1 and so on.
    const int count = std::uniform_int_distribution(2, 40)(rng);
    std::vector<Commit> out;
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> parents;
        // Zero to three parents, weighted 2:10:5:1, so a single parent is most common.
        const int parentCount = std::discrete_distribution<int>({2, 10, 5, 1})(rng);
        for (int k = 0; k < parentCount; ++k) {
            // One roll in twenty names a parent that is never stored (gone0 to gone2); in cycle
            // mode one more may name any commit, including itself or a later one; otherwise the
            // parent is one of the six before it, and n0 gets none of these.
            const int roll = std::uniform_int_distribution(0, 19)(rng);
            if (roll == 0)
                parents.push_back("gone" + std::to_string(std::uniform_int_distribution(0, 2)(rng)));
            else if (cycles && roll == 1)
                parents.push_back("n" + std::to_string(std::uniform_int_distribution(0, count - 1)(rng)));
            else if (i > 0)
                parents.push_back(
                    "n" + std::to_string(std::uniform_int_distribution(std::max(0, i - 6), i - 1)(rng)));
        }
        // Creation times from 0 to 8 give many ties, and each commit renames the song to its own
        // id, so replay order shows in the state.
        out.push_back(rawCommit("n" + std::to_string(i), parents, {E::songRenamed{"n" + std::to_string(i)}},
                                std::uniform_int_distribution(0, 8)(rng)));
    }
    return out;
}

std::string pickID(std::mt19937& rng, int count) {
    // With count 5: rolls 0 to 4 give n0 to n4, 5 gives unknown, and 6 to 8 give gone0 to gone2,
    // ids that can appear as parents but are never stored.
    const int roll = std::uniform_int_distribution(0, count + 3)(rng);
    if (roll < count) return "n" + std::to_string(roll);
    return roll == count ? "unknown" : "gone" + std::to_string(roll - count - 1);
}

// Each call runs ten random queries against the reference: common ancestor in both argument
// orders, ancestry and replay order; every assertion message names the seed and the ids.
void expectSameAsPlainWalks(const CommitDAG& dag, std::mt19937& rng, int count, const std::string& where) {
    const PlainWalks plain{dag.commits()};
    for (int q = 0; q < 10; ++q) {
        const std::string a = pickID(rng, count), b = pickID(rng, count);
        const auto expected = plain.commonAncestor(a, b);
        const auto ab = dag.findCommonAncestor(CommitID{a}, CommitID{b});
        const auto ba = dag.findCommonAncestor(CommitID{b}, CommitID{a});
        ASSERT_EQ(ab.has_value(), expected.has_value()) << where << " " << a << " " << b;
        if (expected) {
            ASSERT_EQ(ab->hash, *expected) << where << " " << a << " " << b;
            ASSERT_EQ(ba->hash, *expected) << where << " " << b << " " << a;
        }
        ASSERT_EQ(dag.isAncestor(CommitID{a}, CommitID{b}), plain.isAncestor(a, b))
            << where << " " << a << " " << b;
        std::vector<std::string> order;
        for (const Commit& c : dag.topologicalAncestors(CommitID{a}))
            order.push_back(c.id.hash);
        ASSERT_EQ(order, plain.replayOrder(a)) << where << " " << a;
    }
}

TEST(Ancestry, AnswersAsPlainWalksOnRandomHistoriesHoweverTheyArrive) {
    for (unsigned seed = 1; seed <= 150; ++seed) {
        std::mt19937 rng(seed);
        // Even seeds allow forward links, so half the histories can contain cycles.
        const bool cycles = seed % 2 == 0;
        std::vector<Commit> history = randomHistory(rng, cycles);
        const int count = static_cast<int>(history.size());
        const std::string where = "seed " + std::to_string(seed);

        CommitDAG loaded(mapOf(history), {}, {}, "main", {});
        expectSameAsPlainWalks(loaded, rng, count, where + " loaded");

        // One at a time in random order, asking between arrivals, so that the indexes are kept
        // up to date rather than built once.
        std::shuffle(history.begin(), history.end(), rng);
        CommitDAG imported;
        for (const Commit& c : history) {
            imported.importCommit(c);
            expectSameAsPlainWalks(imported, rng, count, where + " after " + c.id.hash);
        }
        // A stored commit replaced with other parents.
        Commit changed = history[std::uniform_int_distribution<std::size_t>(0, history.size() - 1)(rng)];
        changed.parentIDs = {CommitID{pickID(rng, count)}};
        imported.storeCommit(changed);
        expectSameAsPlainWalks(imported, rng, count, where + " replaced " + changed.id.hash);
    }
}

TEST(Import, NewestFirstGivesTheSameGraphAndDropsSnapshotsBelowTheGap) {
    // A chain whose newest half arrives first, newest first, onto a stored root with a snapshot.
    CommitDAG dag;
    const Commit root = edit(dag, {E::songCreated{uuid(1), "u", "S", 100}});
    dag.createSnapshot(root.id);
    std::vector<Commit> chain;
    CommitID parent = root.id;
    for (int i = 0; i < 50; ++i) {
        chain.push_back(commitOf({parent}, {E::tempoChanged{101.0 + i}}, std::to_string(i)));
        parent = chain.back().id;
    }
    // Commits 49 down to 25 arrive first, each before its own parent, which leaves a gap above the
    // root.
    for (int i = 49; i >= 25; --i)
        dag.importCommit(chain[i]);
    dag.createSnapshot(chain[49].id); // made while commits 0-24 are missing
    // Because of the gap, the walk back from commit 49 does not reach the song creation, so there
    // is no song.
    EXPECT_EQ(dag.stateAt(chain[49].id).song, std::nullopt);
    for (int i = 24; i >= 0; --i)
        dag.importCommit(chain[i]);
    // Once the gap is filled, the snapshot made across it is gone while the root's remains,
    // leaving exactly one.
    EXPECT_FALSE(dag.hasSnapshot(chain[49].id));
    EXPECT_TRUE(dag.hasSnapshot(root.id));
    EXPECT_EQ(dag.snapshotCount(), 1u);
    // Tempo starts at 101 and rises by one per commit, so commit 49 ends at 150.
    EXPECT_EQ(dag.stateAt(chain[49].id).song->tempo, 150);
    EXPECT_TRUE(dag.isAncestor(root.id, chain[49].id));
    // Commit 10 is an ancestor of commit 49, so it is their lowest common ancestor.
    EXPECT_EQ(dag.findCommonAncestor(chain[10].id, chain[49].id), chain[10].id);
}

TEST(Snapshots, NearestSnapshotAndStateAt) {
    CommitDAG dag;
    edit(dag, {E::songCreated{uuid(1), "u", "S", 100}});
    const Commit s = edit(dag, {E::tempoChanged{101}});
    dag.createSnapshot(s.id);
    Commit last = s;
    for (int i = 0; i < 30; ++i)
        last = edit(dag, {E::tempoChanged{102.0 + i}});
    // A commit that has its own snapshot is its own nearest.
    EXPECT_EQ(dag.findNearestSnapshot(last.id)->commitID, s.id);
    EXPECT_EQ(dag.findNearestSnapshot(s.id)->commitID, s.id);
    // The thirty edits set the tempo from 102 up to 131.
    EXPECT_EQ(dag.stateAt(last.id).song->tempo, 131);
    EXPECT_TRUE(dag.stateAt(last.id) == dag.rebuildState(last.id));
    // A commit the graph does not hold gives the default state.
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
    // Both snapshots lie one step below the merge's parents, and a1 on the first parent's side is
    // chosen.
    EXPECT_EQ(merged.findNearestSnapshot(m.id)->commitID, a1.id);
}

TEST(Revert, RestoresTheTargetStateOnTheCurrentBranch) {
    CommitDAG dag;
    const Commit a = edit(dag, {E::songCreated{uuid(1), "u", "Old", 100}});
    edit(dag, {E::songRenamed{"New"}, track(2, "Drums")});
    const CommitDAG before = dag;
    // Reverting to an unknown commit fails and adds no commit.
    EXPECT_FALSE(dag.revert(CommitID{"missing"}, "u"));
    EXPECT_EQ(dag.commitCount(), before.commitCount());

    const auto revert = dag.revert(a.id, "me");
    ASSERT_TRUE(revert);
    // The message quotes the first seven characters of the target hash.
    EXPECT_EQ(revert->message, "Revert to " + a.id.hash.substr(0, 7));
    EXPECT_EQ(revert->authorID, "me");
    EXPECT_EQ(head(dag, "main"), revert->id);
    const S state = dag.stateAt(revert->id);
    EXPECT_EQ(state.song->name, "Old");
    // The track added after the target is gone and the song name is Old again.
    EXPECT_TRUE(state.tracks.empty());

    const auto again = dag.revert(revert->id, "me");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->message, "Revert to " + revert->id.hash.substr(0, 7));
    // Reverting a revert yields a commit whose only parent is the previous head.
    EXPECT_EQ(again->parentIDs, std::vector<CommitID>{revert->id});

    CommitDAG empty;
    // A graph with no commits cannot revert, even to an id that exists in another graph.
    EXPECT_FALSE(empty.revert(a.id, "u"));
}

// Events whose order matters, so a replay that skips or reorders commits shows.
std::vector<DAWEvent> randomEvents(std::mt19937& rng, unsigned& nextTrack) {
    std::vector<DAWEvent> events;
    // One of six event kinds, picked by the generator modulo six.
    const int kind = static_cast<int>(rng() % 6);
    // The track id is drawn from the tracks created so far; std::max keeps the modulus at least
    // one, so before any track exists it is uuid(1).
    const Uuid someTrack = uuid(1 + rng() % std::max(1u, nextTrack));
    switch (kind) {
    case 0:
        events.emplace_back(E::tempoChanged{static_cast<double>(rng() % 200)});
        break;
    case 1:
        // The counter goes up before the track is made, so track ids start at 1.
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
    // Forty seeds, each with 120 random steps on a graph that starts with one song commit.
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        CommitDAG dag;
        unsigned nextTrack = 0;
        edit(dag, {E::songCreated{uuid(500), "u", "Song", 120}}, "root");
        std::vector<std::string> branchNames{"main"};
        std::vector<CommitID> all{head(dag, "main")};
        for (int step = 0; step < 120; ++step) {
            // Of ten outcomes, branch creation, merge, snapshot and checkout each take one, and
            // the other six make plain edits.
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
                // When both heads are the same commit, this step makes no merge.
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
            // Extra stateAt calls in between move the cached state to random commits.
            if (rng() % 3 == 0) dag.stateAt(all[rng() % all.size()]);
        }
        // There must be at least one snapshot, or the comparison would not involve snapshots at
        // all.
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
    // root and child are imported without middle, which leaves a gap between them.
    dag.importCommits({root, child});
    EXPECT_EQ(dag.stateAt(child.id).song, std::nullopt); // the chain stops at the gap
    dag.createSnapshot(child.id);
    dag.importCommit(middle);
    EXPECT_FALSE(dag.hasSnapshot(child.id)); // made without the missing commit's ancestry
    const S state = dag.stateAt(child.id);
    ASSERT_TRUE(state.song);
    // Tempo 90 from middle together with the child's name shows that the whole chain was replayed.
    EXPECT_EQ(state.song->tempo, 90);
    EXPECT_EQ(state.song->name, "child");
}

TEST(Robustness, LongChainsCyclesAndSelfParentsTerminate) {
    // A chain of 200000 commits is built straight into a map, each commit naming the one before
    // it.
    constexpr int length = 200000;
    CommitMap chain;
    std::string previous;
    for (int i = 0; i < length; ++i) {
        Commit c = rawCommit("c" + std::to_string(i), previous.empty() ? std::vector<std::string>{}
                                                                       : std::vector<std::string>{previous});
        // The tempo changes at every thousandth commit, so the last change, at c199000, sets
        // 199000.
        if (i % 1000 == 0) c.events.emplace_back(E::tempoChanged{static_cast<double>(i)});
        if (i == 0) c.events.insert(c.events.begin(), E::songCreated{uuid(1), "u", "S", 1});
        previous = c.id.hash;
        chain.emplace(c.id, std::move(c));
    }
    const CommitID tip{previous};
    CommitDAG dag(std::move(chain), BranchMap{{"main", Branch{"main", tip, "u"}}}, {}, "main", {});
    EXPECT_EQ(dag.topologicalAncestors(tip).size(), static_cast<std::size_t>(length));
    EXPECT_TRUE(dag.isAncestor(CommitID{"c0"}, tip));
    // c5 is an ancestor of the tip, so it is their lowest common ancestor.
    EXPECT_EQ(dag.findCommonAncestor(tip, CommitID{"c5"}), CommitID{"c5"});
    EXPECT_EQ(dag.stateAt(tip).song->tempo, 199000);
    for (int i = 0; i < 3; ++i)
        edit(dag, {E::tempoChanged{1.0 + i}});
    // Three more edits on main set the tempo to 1, 2 and 3, so the new head ends at 3.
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
    // A commit that lists itself as a parent, brought in through the batch import.
    cyclic.importCommits({rawCommit("self", {"self", "a"})});
    for (const char* id : {"a", "b", "c", "self"}) {
        EXPECT_TRUE(cyclic.stateAt(CommitID{id}) == cyclic.rebuildState(CommitID{id})) << id;
        EXPECT_FALSE(cyclic.topologicalAncestors(CommitID{id}).empty());
        // This call only has to return, whatever snapshot it finds.
        cyclic.findNearestSnapshot(CommitID{id});
    }
    // In the cycle b is an ancestor of a.
    EXPECT_TRUE(cyclic.isAncestor(CommitID{"b"}, CommitID{"a"}));
    // self reaches a through its second parent, so the two share an ancestor.
    EXPECT_TRUE(cyclic.findCommonAncestor(CommitID{"a"}, CommitID{"self"}));
}

} // namespace
} // namespace qv::test
