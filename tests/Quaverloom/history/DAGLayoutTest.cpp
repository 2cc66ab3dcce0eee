#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

#include "HistoryFixtures.h"
#include "history/DAGLayout.h"

namespace qv {
namespace {

using test::branchList;
using test::commit;
using test::commitMap;

DAGLayoutResult run(const std::vector<Commit>& commits, const std::vector<Branch>& branches,
                    DAGLayout* keep = nullptr) {
    DAGLayout layout(commitMap(commits), branches);
    layout.assignBranchColors();
    layout.assignCommitsToBranches();
    auto result = layout.computeLayout();
    if (keep) *keep = layout;
    return result;
}

// Colours and branch walks assigned, as the viewer does before it lays out in steps.
DAGLayout readyToStep(const CommitDAG& dag) {
    DAGLayout state(dag);
    state.assignBranchColors();
    state.assignCommitsToBranches();
    return state;
}

// Node order as ids, and each id's (x, y, branch, palette entry).
struct Placed {
    double x, y;
    std::string branch;
    int palette;
};
int paletteEntry(const Rgb& c) {
    for (int i = 0; i < 6; ++i)
        if (branchPalette()[static_cast<std::size_t>(i)] == c) return i;
    return -1;
}
std::map<std::string, Placed> placed(const DAGLayoutResult& r) {
    std::map<std::string, Placed> out;
    for (const auto& n : r.nodes)
        out[n.id().hash] = {n.x, n.y, n.branchName(), paletteEntry(n.color)};
    return out;
}
std::string order(const DAGLayoutResult& r) {
    std::string s;
    for (const auto& n : r.nodes)
        s += n.id().hash;
    return s;
}
const DAGEdge* edge(const DAGLayoutResult& r, const std::map<std::string, Placed>& at, const std::string& from,
                    const std::string& to) {
    for (const auto& e : r.edges)
        if (e.from == GraphPoint{at.at(from).x, at.at(from).y} && e.to == GraphPoint{at.at(to).x, at.at(to).y})
            return &e;
    return nullptr;
}

TEST(DAGLayout, SizesOfEmptyOneAndChain) {
    const auto empty = run({}, {});
    EXPECT_TRUE(empty.nodes.empty());
    EXPECT_TRUE(empty.edges.empty());
    EXPECT_EQ(empty.width, 180);
    EXPECT_EQ(empty.height, 180);

    const auto one = run({commit("A", {}, 1)}, branchList({{"main", "A"}}));
    ASSERT_EQ(one.nodes.size(), 1u);
    EXPECT_EQ(one.nodes[0].x, 40);
    EXPECT_EQ(one.nodes[0].y, 40);
    EXPECT_TRUE(one.edges.empty());
    EXPECT_EQ(one.width, 120);
    EXPECT_EQ(one.height, 120);

    const auto chain = run({commit("A", {}, 1), commit("B", {"A"}, 2), commit("C", {"B"}, 3), commit("D", {"C"}, 4)},
                           branchList({{"main", "D"}}));
    EXPECT_EQ(order(chain), "ABCD");
    EXPECT_EQ(chain.width, 60 * 4 + 60);
    EXPECT_EQ(chain.height, 120);
    ASSERT_EQ(chain.edges.size(), 3u);
    for (const auto& e : chain.edges)
        EXPECT_FALSE(e.isMerge);
}

// main: A, B, C; dev forked after B with D, then merged back into main as M.
TEST(DAGLayout, MainKeepsItsLineAndTheTopLane) {
    const std::vector<Commit> commits = {commit("A", {}, 1), commit("B", {"A"}, 2), commit("D", {"B"}, 3),
                                         commit("C", {"B"}, 4), commit("M", {"C", "D"}, 5)};
    // "dev" sorts before "main": it must still not claim main's history.
    const auto r = run(commits, branchList({{"dev", "D"}, {"main", "M"}}));
    const auto at = placed(r);
    EXPECT_EQ(order(r), "ABDCM");
    for (const char* id : {"A", "B", "C", "M"}) {
        EXPECT_EQ(at.at(id).branch, "main") << id;
        EXPECT_EQ(at.at(id).y, 40) << id;
        EXPECT_EQ(at.at(id).palette, 0) << id;
    }
    EXPECT_EQ(at.at("D").branch, "dev");
    EXPECT_EQ(at.at("D").y, 90);
    EXPECT_EQ(at.at("D").palette, 1) << "never main's colour";

    const auto* ab = edge(r, at, "A", "B");
    const auto* bd = edge(r, at, "B", "D");
    const auto* dm = edge(r, at, "D", "M");
    const auto* cm = edge(r, at, "C", "M");
    ASSERT_TRUE(ab && bd && dm && cm);
    EXPECT_FALSE(ab->isMerge);
    EXPECT_TRUE(bd->isMerge) << "joins two branches";
    EXPECT_EQ(paletteEntry(bd->color), 0) << "the parent's colour";
    EXPECT_FALSE(cm->isMerge) << "first parent on the same branch";
    EXPECT_TRUE(dm->isMerge);
    EXPECT_EQ(paletteEntry(dm->color), 1);
    EXPECT_EQ(r.height, 50 * 1 + 120);
}

TEST(DAGLayout, CommitsNoBranchReachesAndMissingHeads) {
    // X was merged in through M's second parent and its branch deleted; "ghost" points nowhere.
    const std::vector<Commit> commits = {commit("A", {}, 1), commit("X", {"A"}, 2), commit("M", {"A", "X"}, 3),
                                         commit("P", {"missing", "M"}, 4)};
    DAGLayout layout({}, {});
    const auto r = run(commits, branchList({{"ghost", "nowhere"}, {"main", "P"}}), &layout);
    const auto at = placed(r);
    EXPECT_EQ(at.at("X").branch, "main");
    EXPECT_EQ(at.at("X").y, 40);
    EXPECT_EQ(at.at("X").palette, 0);
    EXPECT_TRUE(edge(r, at, "X", "M")->isMerge) << "a second parent";
    EXPECT_FALSE(layout.commitToBranch().contains("X"));
    // The missing first parent gives no edge, and the stored second parent is still a merge edge.
    EXPECT_EQ(r.edges.size(), 4u);
    EXPECT_TRUE(edge(r, at, "M", "P")->isMerge);
    EXPECT_EQ(paletteEntry(layout.branchColors().at("ghost")), 1);
    EXPECT_EQ(r.height, 120) << "ghost's lane stays empty";
    EXPECT_EQ(layout.columnAssignments().at("P"), 0);
}

TEST(DAGLayout, WithoutMainAndWithSevenBranches) {
    const std::vector<Commit> commits = {commit("R", {}, 1), commit("A", {"R"}, 2), commit("B", {"R"}, 3),
                                         commit("L", {}, 4)};
    DAGLayout layout({}, {});
    const auto r = run(commits, branchList({{"a", "A"}, {"b", "B"}}), &layout);
    const auto at = placed(r);
    EXPECT_EQ(at.at("A").y, 90);
    EXPECT_EQ(at.at("R").y, 90) << "a's walk reaches the root first";
    EXPECT_EQ(at.at("B").y, 140);
    EXPECT_EQ(at.at("L").y, 40) << "lane 0 holds what no branch reached";
    EXPECT_EQ(at.at("L").branch, "main");
    EXPECT_EQ(paletteEntry(layout.branchColors().at("main")), 0);
    EXPECT_EQ(paletteEntry(layout.branchColors().at("a")), 1);

    std::vector<Branch> seven = branchList({{"b1", "R"}, {"b2", "R"}, {"b3", "R"}, {"b4", "R"}, {"b5", "R"},
                                            {"b6", "R"}, {"main", "R"}});
    std::vector<int> entries;
    for (const auto& [name, color] : legendBranches(seven))
        entries.push_back(paletteEntry(color));
    EXPECT_EQ(entries, (std::vector<int>{1, 2, 3, 4, 5, 1, 0}));
    DAGLayout sevenLayout(commitMap({commit("R", {}, 1)}), seven);
    sevenLayout.assignBranchColors();
    for (const auto& [name, color] : legendBranches(seven))
        EXPECT_EQ(sevenLayout.branchColors().at(name), color) << "legend and graph agree on " << name;
}

TEST(DAGLayout, OrderIsTopologicalThenByDateThenId) {
    // C's clock ran behind: it is dated before its parent yet must come after it.
    const auto skewed = run({commit("A", {}, 5), commit("C", {"A"}, 1), commit("B", {}, 3)}, {});
    EXPECT_EQ(order(skewed), "BAC");
    const auto ties = run({commit("b", {}, 1), commit("a", {}, 1), commit("c", {}, 1)}, {});
    EXPECT_EQ(order(ties), "abc");
}

TEST(DAGLayout, CyclesAndSelfParentsArePlacedAfterTheRest) {
    const auto r = run({commit("R", {}, 9), commit("X", {"Y"}, 1), commit("Y", {"X"}, 2), commit("S", {"S"}, 0),
                        commit("K", {"X"}, 3)},
                       branchList({{"main", "K"}, {"self", "S"}}));
    EXPECT_EQ(order(r), "RSXYK") << "R is the only commit ever ready; the rest by date";
    EXPECT_EQ(r.nodes.size(), 5u);
}

TEST(DAGLayout, TwoHundredThousandCommitChain) {
    std::vector<Commit> commits;
    commits.reserve(200000);
    for (int i = 0; i < 200000; ++i)
        commits.push_back(commit("c" + std::to_string(i), i ? std::vector<std::string>{"c" + std::to_string(i - 1)}
                                                             : std::vector<std::string>{},
                                 i));
    const auto r = run(commits, branchList({{"main", "c199999"}}));
    ASSERT_EQ(r.nodes.size(), 200000u);
    EXPECT_EQ(r.nodes.back().id().hash, "c199999");
    EXPECT_EQ(r.width, 60.0 * 200000 + 60);
}

// Random histories with merges: every commit once, every edge forward, and each commit on the lane
// of the first branch (main first) whose first-parent line reaches it.
TEST(DAGLayout, RandomHistoriesAgreeWithPlainWalks) {
    std::mt19937 rng(7);
    for (int round = 0; round < 30; ++round) {
        std::vector<Commit> commits;
        const int n = 2 + static_cast<int>(rng() % 60);
        for (int i = 0; i < n; ++i) {
            std::vector<std::string> parents;
            if (i > 0) parents.push_back("n" + std::to_string(rng() % i));
            if (i > 1 && rng() % 4 == 0) parents.push_back("n" + std::to_string(rng() % i));
            commits.push_back(commit("n" + std::to_string(i), parents, static_cast<double>(rng() % 10)));
        }
        std::vector<Branch> branches;
        for (const char* name : {"alpha", "main", "zeta"})
            branches.push_back(Branch{name, CommitID{"n" + std::to_string(rng() % n)}, "u1"});
        const auto r = run(commits, branches);
        ASSERT_EQ(r.nodes.size(), static_cast<std::size_t>(n));
        for (const auto& e : r.edges)
            EXPECT_LT(e.from.x, e.to.x) << "round " << round;

        const CommitMap map = commitMap(commits);
        std::map<std::string, std::string> owner;
        for (const char* name : {"main", "alpha", "zeta"}) {
            const auto& b = *std::find_if(branches.begin(), branches.end(), [&](const Branch& x) { return x.name == name; });
            for (auto id = std::optional<CommitID>(b.headCommitID); id;) {
                owner.emplace(id->hash, name);
                const auto& c = map.at(*id);
                id = c.parentIDs.empty() ? std::nullopt : std::optional<CommitID>(c.parentIDs[0]);
            }
        }
        const std::map<std::string, double> laneY = {{"main", 40}, {"alpha", 90}, {"zeta", 140}};
        for (const auto& node : r.nodes) {
            const auto it = owner.find(node.id().hash);
            const std::string expected = it == owner.end() ? "main" : it->second;
            EXPECT_EQ(node.branchName(), expected) << node.id().hash;
            EXPECT_EQ(node.y, laneY.at(expected));
        }
    }
}

// The column bins must hand the painter every edge that meets a range of columns, and the lookup
// by position must find each commit's own node.
TEST(DAGLayout, EdgeBinsAndNodeLookupAgreeWithPlainSearch) {
    std::mt19937 rng(3);
    for (int round = 0; round < 12; ++round) {
        std::vector<Commit> commits;
        const int n = 2 + static_cast<int>(rng() % 400);
        for (int i = 0; i < n; ++i) {
            std::vector<std::string> parents;
            if (i > 0) parents.push_back("n" + std::to_string(i - 1 - rng() % std::min(i, 1 + (round % 3) * 150)));
            if (i > 1 && rng() % 5 == 0) parents.push_back("n" + std::to_string(rng() % i));
            commits.push_back(commit("n" + std::to_string(i), parents, static_cast<double>(i)));
        }
        const CommitDAG dag = test::graph(commits, branchList({{"main", "n" + std::to_string(n - 1)}}));
        const DAGLayoutResult r = DAGLayout::layout(dag);
        ASSERT_EQ(r.nodes.size(), static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < r.nodes.size(); ++i)
            EXPECT_EQ(nodeOf(r, dag, r.nodes[i].id()), std::optional<std::size_t>(i));
        EXPECT_EQ(nodeOf(r, dag, CommitID{"absent"}), std::nullopt);
        const auto column = [&](double x) { return static_cast<std::size_t>((x - 40) / DAGLayout::nodeSpacingX + 0.5); };
        for (int query = 0; query < 40; ++query) {
            std::size_t first = rng() % static_cast<std::size_t>(n), last = rng() % static_cast<std::size_t>(n);
            if (first > last) std::swap(first, last);
            if (query % 2) last = std::min<std::size_t>(first + rng() % 8, static_cast<std::size_t>(n) - 1);
            std::vector<std::uint32_t> expected;
            for (std::uint32_t e = 0; e < r.edges.size(); ++e) {
                const std::size_t a = column(std::min(r.edges[e].from.x, r.edges[e].to.x));
                const std::size_t b = column(std::max(r.edges[e].from.x, r.edges[e].to.x));
                if (a <= last && b >= first) expected.push_back(e);
            }
            const auto found = edgesMeeting(r, first, last);
            // The bins may hand over a few more edges from the same bins, never fewer, and each once.
            EXPECT_TRUE(std::includes(found.begin(), found.end(), expected.begin(), expected.end()))
                << "round " << round << " columns " << first << "-" << last;
            EXPECT_TRUE(std::adjacent_find(found.begin(), found.end()) == found.end());
        }
    }
}

// A history for laying out in steps: twelve branches taking turns at random with merges, one date
// running behind its parent, and "old" forked near the start, silent until near the end, then
// merged: its edge spans almost every column.
CommitDAG branchyWithALongEdge(std::mt19937& rng, int n) {
    std::vector<Commit> commits{commit("n0", {}, 0), commit("n1", {"n0"}, 1), commit("old1", {"n1"}, 2)};
    std::vector<std::string> heads(12, "n1");
    for (int i = 2; i < n; ++i) {
        const std::size_t b = rng() % heads.size();
        std::vector<std::string> parents{heads[b]};
        if (rng() % 6 == 0) {
            const std::string& other = heads[rng() % heads.size()];
            if (other != heads[b]) parents.push_back(other);
        }
        const std::string id = "n" + std::to_string(i);
        commits.push_back(commit(id, parents, i == n / 2 ? 1.5 : static_cast<double>(i + 2)));
        heads[b] = id;
    }
    commits.push_back(commit("old2", {"old1"}, n + 10.0));
    commits.push_back(commit("merge", {heads[0], "old2"}, n + 11.0));
    std::vector<std::pair<std::string, std::string>> branches{{"main", "merge"}, {"old", "old2"}};
    for (std::size_t b = 1; b < heads.size(); ++b)
        branches.emplace_back("b" + std::to_string(b), heads[b]);
    return test::graph(commits, branchList(branches));
}

bool sameNode(const DAGNode& a, const DAGNode& b) {
    return a.commit == b.commit && a.x == b.x && a.y == b.y && a.column == b.column && a.color == b.color &&
           a.branchName() == b.branchName();
}
bool sameEdge(const DAGEdge& a, const DAGEdge& b) {
    return a.from == b.from && a.to == b.to && a.color == b.color && a.isMerge == b.isMerge;
}

// Random histories for laying out from the newest end: merges (some of a parent twice), parents
// never stored, dates behind or ahead of their parents' (so that runs of commits share a latest
// ancestor), equal dates, tips no branch names, and a branch whose head is not stored. Parents and
// skewed dates stay near their commit, so that a few columns need a few more, unless `wild`.
CommitDAG skewedHistory(std::mt19937& rng, int n, bool wild) {
    const auto near = [&](int i, int reach) { return i - 1 - static_cast<int>(rng() % std::min(i, reach)); };
    std::vector<Commit> commits;
    for (int i = 0; i < n; ++i) {
        std::vector<std::string> parents;
        if (i > 0 && rng() % 12 != 0) parents.push_back("n" + std::to_string(near(i, 6)));
        if (i > 1 && rng() % 4 == 0) parents.push_back("n" + std::to_string(wild ? near(i, i) : near(i, 30)));
        if (rng() % 15 == 0) parents.push_back("ghost" + std::to_string(i));
        if (!parents.empty() && rng() % 20 == 0) parents.push_back(parents.front());
        double date = i;
        if (rng() % 4 == 0) date = wild ? rng() % (n + 5) : i + static_cast<double>(rng() % 41) - 20;
        if (rng() % 6 == 0) date = 7;
        commits.push_back(commit("n" + std::to_string(i), parents, date));
    }
    std::vector<std::pair<std::string, std::string>> branches{{"main", "n" + std::to_string(n - 1)},
                                                              {"gone", "nowhere"}};
    for (int b = 0; b < 4; ++b)
        branches.emplace_back("b" + std::to_string(b), "n" + std::to_string(rng() % n));
    return test::graph(commits, branchList(branches));
}

// The edges of a layout that meet columns `first` to `last`, in the order drawn.
std::vector<DAGEdge> drawnEdges(const DAGLayoutResult& r, std::size_t first, std::size_t last) {
    const auto column = [](double x) { return static_cast<std::size_t>((x - 40) / 60 + 0.5); };
    std::vector<DAGEdge> out;
    for (const std::uint32_t e : edgesMeeting(r, first, last))
        if (column(std::min(r.edges[e].from.x, r.edges[e].to.x)) <= last &&
            column(std::max(r.edges[e].from.x, r.edges[e].to.x)) >= first)
            out.push_back(r.edges[e]);
    return out;
}

// The layout from the newest end, extended step by step towards the oldest, against the whole
// layout: every column placed holds the whole layout's node, and every edge meeting the columns
// asked for is there, drawn in the whole layout's order.
// Catches: a run of commits sharing a latest ancestor placed in the order they were freed rather
// than oldest first, a run cut short, an extension that stops at the columns asked for while an edge
// into them still waits for its parent, edges drawn in the order made, and a size known only once
// everything is placed.
TEST(DAGLayout, FromTheNewestEndEqualsLaidOutAtOnce) {
    std::mt19937 rng(5);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const CommitDAG dag = round % 8 == 7 ? branchyWithALongEdge(rng, 150 + static_cast<int>(rng() % 300))
                                             : skewedHistory(rng, 1 + static_cast<int>(rng() % 400), round % 4 == 3);
        const DAGLayoutResult whole = DAGLayout::layout(dag);
        const std::size_t n = whole.nodes.size();
        ASSERT_EQ(n, dag.storedPositionCount());

        DAGLayout state = readyToStep(dag);
        DAGLayoutResult steps = state.startLayout();
        EXPECT_TRUE(steps.nodes.empty());
        EXPECT_EQ(steps.columnCount, n);
        EXPECT_EQ(steps.width, whole.width);
        EXPECT_EQ(steps.height, whole.height);

        std::size_t target = n;
        while (!steps.complete()) {
            target -= std::min(target, 1 + rng() % (round % 2 ? 5 : 70));
            state.extendLayoutFrom(steps, target);
            ASSERT_EQ(steps.nodes.endColumn(), n) << "placed from the newest end";
            ASSERT_LE(steps.nodes.firstColumn(), target);
            for (std::size_t c = steps.nodes.firstColumn(); c < n; ++c) {
                ASSERT_TRUE(sameNode(steps.nodes[c], whole.nodes[c])) << "column " << c << " after " << target;
                ASSERT_EQ(nodeOf(steps, dag, steps.nodes[c].id()), std::optional<std::size_t>(c));
            }
            const std::size_t last = target + rng() % (n - target), first = target + rng() % (last - target + 1);
            const auto shown = drawnEdges(steps, first, last), expected = drawnEdges(whole, first, last);
            ASSERT_EQ(shown.size(), expected.size()) << "columns " << first << "-" << last << " after " << target;
            for (std::size_t e = 0; e < shown.size(); ++e)
                ASSERT_TRUE(sameEdge(shown[e], expected[e])) << e << " of the edges meeting " << first << "-" << last;
        }
        EXPECT_EQ(steps.edges.size(), whole.edges.size());
        EXPECT_EQ(steps.columnOfPosition, whole.columnOfPosition);
        const auto all = drawnEdges(steps, 0, n == 0 ? 0 : n - 1), expected = drawnEdges(whole, 0, n == 0 ? 0 : n - 1);
        ASSERT_EQ(all.size(), expected.size());
        for (std::size_t e = 0; e < all.size(); ++e)
            ASSERT_TRUE(sameEdge(all[e], expected[e])) << "edge " << e;
        DAGLayout full = readyToStep(dag);
        full.computeLayout();
        EXPECT_EQ(state.columnAssignments(), full.columnAssignments());
    }
}

// Twelve branches taking turns, as a long-lived song grows: the view at the newest end needs a
// few columns, and the layout places about that many, equal to the whole layout's.
// Catches: the layout placed from the oldest commit, so that the newest columns cost the whole history.
TEST(DAGLayout, NewestColumnsCostWhatTheyHold) {
    const int n = 20000;
    const CommitDAG dag = test::branchesTakingTurns(21, n, 12);
    const std::string mainHead = dag.getBranch("main")->headCommitID.hash;
    const DAGLayoutResult whole = DAGLayout::layout(dag);

    DAGLayout state = readyToStep(dag);
    DAGLayoutResult r = state.startLayout();
    state.extendLayoutTo(r, dag.positionOf(mainHead));
    state.extendLayoutFrom(r, n - 40);
    EXPECT_LT(r.nodes.size(), 1000u);
    ASSERT_LE(r.nodes.firstColumn(), static_cast<std::size_t>(n - 40));
    for (std::size_t c = r.nodes.firstColumn(); c < r.nodes.endColumn(); ++c)
        ASSERT_TRUE(sameNode(r.nodes[c], whole.nodes[c])) << c;
    EXPECT_EQ(drawnEdges(r, n - 40, n - 1).size(), drawnEdges(whole, n - 40, n - 1).size());
}

// A layout grown past a small part of the history stops asking each commit's lines and walks them
// all once; the nodes placed before and after must match the whole layout's.
// Fault caught: the walks of all lines not stopping at commits an earlier branch keeps, so a later
// branch takes them over once the layout switches to them.
TEST(DAGLayout, ExtendedPastTheLookupLimitEqualsLaidOutAtOnce) {
    std::mt19937 rng(13);
    const CommitDAG dag = branchyWithALongEdge(rng, 9000);
    const DAGLayoutResult whole = DAGLayout::layout(dag);
    DAGLayout state = readyToStep(dag);
    DAGLayoutResult steps = state.startLayout();
    EXPECT_EQ(steps.height, whole.height);
    for (std::size_t target = steps.columnCount; !steps.complete();)
        state.extendLayoutFrom(steps, target -= std::min<std::size_t>(target, 1500));
    ASSERT_EQ(steps.nodes.size(), whole.nodes.size());
    ASSERT_EQ(steps.edges.size(), whole.edges.size());
    for (std::size_t i = 0; i < steps.nodes.size(); ++i)
        ASSERT_TRUE(sameNode(steps.nodes[i], whole.nodes[i])) << "node " << i;
    EXPECT_EQ(state.commitToBranch().size(), dag.commitCount());
}

// Catches: the current head's or the selected commit's node not found when it lies before the
// columns in view, or found only by laying out the whole history.
TEST(DAGLayout, ExtendsToOneCommit) {
    std::mt19937 rng(9);
    const CommitDAG dag = branchyWithALongEdge(rng, 400);
    const DAGLayoutResult whole = DAGLayout::layout(dag);
    DAGLayout state = readyToStep(dag);
    DAGLayoutResult r = state.startLayout();
    EXPECT_EQ(nodeOf(r, dag, CommitID{"n100"}), std::nullopt) << "nothing placed yet";
    state.extendLayoutTo(r, dag.positionOf("n100"));
    const auto node = nodeOf(r, dag, CommitID{"n100"});
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node, nodeOf(whole, dag, CommitID{"n100"}));
    EXPECT_EQ(r.nodes.firstColumn(), *node) << "placed back to it and no further";
    state.extendLayoutTo(r, CommitDAG::noPosition);
    EXPECT_EQ(r.nodes.firstColumn(), *node) << "an unknown commit places nothing more";
}

// A history whose parents loop has no newest end: it is laid out whole at the start.
TEST(DAGLayout, ParentCycleLaidOutWholeAtTheStart) {
    const CommitDAG dag = test::graph({commit("R", {}, 9), commit("X", {"Y"}, 1), commit("Y", {"X"}, 2),
                                       commit("K", {"X"}, 3)},
                                      branchList({{"main", "K"}}));
    DAGLayout state = readyToStep(dag);
    const DAGLayoutResult r = state.startLayout();
    ASSERT_TRUE(r.complete());
    EXPECT_EQ(order(r), order(DAGLayout::layout(dag)));
}

TEST(DAGLayout, LegendShowsTheCurrentBranchThenMainFirst) {
    const std::vector<Branch> branches =
        branchList({{"alpha", "R"}, {"beta", "R"}, {"main", "R"}, {"zeta", "R"}});
    const auto colours = legendBranches(branches);
    const auto names = [](const std::vector<std::pair<std::string, Rgb>>& entries) {
        std::vector<std::string> out;
        for (const auto& [name, color] : entries)
            out.push_back(name);
        return out;
    };
    EXPECT_EQ(names(legendEntries(branches, "main")), (std::vector<std::string>{"main", "alpha", "beta", "zeta"}));
    EXPECT_EQ(names(legendEntries(branches, "zeta")), (std::vector<std::string>{"zeta", "main", "alpha", "beta"}));
    EXPECT_EQ(names(legendEntries(branches, "gone")), (std::vector<std::string>{"main", "alpha", "beta", "zeta"}));
    for (const auto& entry : legendEntries(branches, "zeta"))
        EXPECT_NE(std::find(colours.begin(), colours.end(), entry), colours.end()) << "colour kept for " << entry.first;
}

} // namespace
} // namespace qv
