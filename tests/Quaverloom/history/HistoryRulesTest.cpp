/*
 * Checks the rules behind the history sheet and graph: which commits the sheet lists and in what
 * order, tag lookup by commit, filter option names, each card's flags and button, card and detail
 * texts, tag-name trimming and refusal, zoom limits and steps, and date formatting. Most tests use
 * one hand-made history with a merge. One test compares the listing with the DAG's own topological
 * walk on forty random histories.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "HistoryFixtures.h"
#include "history/HistoryRules.h"

namespace qv {
namespace {

using test::branchList;
using test::commit;
using test::graph;

// Joins the ids with no separator. With one-letter ids the result reads as the order, such as
// "MGFCBA".
std::string ids(const std::vector<Commit>& commits) {
    std::string s;
    for (const auto& c : commits)
        s += c.id.hash;
    return s;
}

// main: A, B, C, then M merging feature (F1, F2 forked from B); "other" holds O, which main never reaches.
CommitDAG mergedHistory(TagMap tags = {}) {
    // Dates rise in the order written, so newest-first by date would give "MCGFBA", not the
    // expected "MGFCBA". A sort on date alone cannot pass.
    return graph({commit("A", {}, 1), commit("B", {"A"}, 2), commit("F", {"B"}, 3), commit("G", {"F"}, 4),
                  commit("C", {"B"}, 5), commit("M", {"C", "G"}, 6), commit("O", {"A"}, 7)},
                 branchList({{"main", "M"}, {"other", "O"}}), "main", std::move(tags));
}

TEST(HistoryList, HeadFirstWithSecondParentLineBelowTheMerge) {
    const CommitDAG dag = mergedHistory();
    // Below the merge M, its second parent's line (G, F) comes before the first parent C. O sits
    // only on "other", which main never reaches, so it is left out.
    EXPECT_EQ(ids(filteredCommits(dag, CommitFilterOption::all)), "MGFCBA");
    EXPECT_EQ(ids(filteredCommits(dag, CommitFilterOption::tagged)), "") << "no tags";

    TagMap tags;
    tags["v1"] = VersionTag{"v1", CommitID{"B"}, {}};
    tags["v2"] = VersionTag{"v2", CommitID{"G"}, {}};
    tags["elsewhere"] = VersionTag{"elsewhere", CommitID{"O"}, {}};
    // Only tags on commits in main's walk count, and they keep walk order: G before B. The tag on
    // O is dropped.
    EXPECT_EQ(ids(filteredCommits(mergedHistory(tags), CommitFilterOption::tagged)), "GB");

    // The current branch "gone" does not exist, so both filters give nothing.
    const CommitDAG noBranch = graph({commit("A", {}, 1)}, branchList({{"main", "A"}}), "gone", tags);
    EXPECT_TRUE(filteredCommits(noBranch, CommitFilterOption::all).empty());
    EXPECT_TRUE(filteredCommits(noBranch, CommitFilterOption::tagged).empty());
}

// The sheet lists positions in the graph's index; they must name exactly the commits of the full
// walk, in its order, with "Tagged" keeping only the tagged ones among them.
TEST(HistoryList, PositionsAgreeWithTheFullWalkOnRandomHistories) {
    // Fixed seed, so every run checks the same forty histories.
    std::mt19937 rng(5);
    for (int round = 0; round < 40; ++round) {
        std::vector<Commit> commits;
        const int n = 1 + static_cast<int>(rng() % 120);
        for (int i = 0; i < n; ++i) {
            std::vector<std::string> parents;
            // A parent always has a lower index, so the graph has no cycle.
            if (i > 0) parents.push_back("n" + std::to_string(rng() % i));
            // A second parent may repeat the first.
            if (i > 1 && rng() % 3 == 0) parents.push_back("n" + std::to_string(rng() % i));
            // A parent id that names no commit.
            if (rng() % 17 == 0) parents.push_back("missing" + std::to_string(i));
            // Dates from 0 to 9 at random, unrelated to the parent links.
            commits.push_back(commit("n" + std::to_string(i), parents, static_cast<double>(rng() % 10)));
        }
        TagMap tags;
        for (int t = 0; t < 5; ++t) {
            const std::string name = "t" + std::to_string(t);
            tags[name] = VersionTag{name, CommitID{"n" + std::to_string(rng() % n)}, {}};
        }
        // A tag on a commit that is not in the graph; it must never be listed.
        tags["gone"] = VersionTag{"gone", CommitID{"nowhere"}, {}};
        const CommitDAG dag =
            graph(commits, branchList({{"main", "n" + std::to_string(rng() % n)}, {"other", "n0"}}), "main", tags);
        std::vector<Commit> walk = dag.topologicalAncestors(dag.currentBranch()->headCommitID);
        // Reversed so the walk runs head first, the sheet's order, because positions are compared
        // row by row.
        std::reverse(walk.begin(), walk.end());
        const auto positions = filteredPositions(dag, CommitFilterOption::all);
        // Ends the test on a size mismatch instead of indexing past the shorter list.
        ASSERT_EQ(positions.size(), walk.size()) << "round " << round;
        for (std::size_t i = 0; i < walk.size(); ++i)
            EXPECT_EQ(dag.commitAtPosition(positions[i])->id, walk[i].id) << "round " << round << " row " << i;

        std::string tagged;
        for (const auto& c : walk)
            for (const auto& [name, tag] : tags)
                if (tag.commitID == c.id) {
                    tagged += c.id.hash + ",";
                    // Adds each commit once, even when several tags name it.
                    break;
                }
        std::string shown;
        for (const auto p : filteredPositions(dag, CommitFilterOption::tagged))
            shown += dag.commitAtPosition(p)->id.hash + ",";
        EXPECT_EQ(shown, tagged) << "round " << round;
    }
}

TEST(HistoryList, TagNamesByCommitAreSorted) {
    TagMap tags;
    for (const char* name : {"v2", "alpha", "v10"})
        tags[name] = VersionTag{name, CommitID{"B"}, {}};
    tags["x"] = VersionTag{"x", CommitID{"M"}, {}};
    const auto byCommit = tagNamesByCommit(mergedHistory(tags));
    // Plain string order: "v10" sorts before "v2" because '1' is less than '2'.
    EXPECT_EQ(byCommit.at("B"), (std::vector<std::string>{"alpha", "v10", "v2"}));
    EXPECT_EQ(byCommit.at("M"), (std::vector<std::string>{"x"}));
    // A commit without tags has no entry at all, not an empty list.
    EXPECT_FALSE(byCommit.contains("A"));
}

TEST(HistoryList, FilterOptions) {
    // Tagged comes first. Parsing a raw value is case-sensitive, so "all" is not a match.
    EXPECT_EQ(rawValue(allCommitFilterOptions[0]), "Tagged");
    EXPECT_EQ(rawValue(allCommitFilterOptions[1]), "All");
    EXPECT_EQ(commitFilterOption("All"), CommitFilterOption::all);
    EXPECT_EQ(commitFilterOption("all"), std::nullopt);
}

TEST(HistoryCards, FlagsAndTheirButton) {
    const auto main = std::optional<Branch>(Branch{"main", CommitID{"H"}, "u1"});
    // Flags read as {branch head, shown commit}, and the head counts as shown when nothing is
    // checked out. Both true gives no button. Shown but not head offers "Return to HEAD". Head but
    // not shown also returns to the head, though its title stays "Checkout". With no branch,
    // nothing is head or shown.
    struct Case {
        const char* commit;
        std::optional<Branch> branch;
        std::optional<CommitID> checkedOut;
        CardFlags flags;
        CardAction action;
        std::string_view title;
    } cases[] = {
        {"H", main, std::nullopt, {true, true}, CardAction::none, ""},
        {"O", main, std::nullopt, {false, false}, CardAction::checkout, "Checkout"},
        {"O", main, CommitID{"O"}, {false, true}, CardAction::returnToHead, "Return to HEAD"},
        // While an older commit is shown, the head's own card brings the song back rather than
        // leaving it read-only at its head.
        {"H", main, CommitID{"O"}, {true, false}, CardAction::returnToHead, "Checkout"},
        {"H", std::nullopt, std::nullopt, {false, false}, CardAction::checkout, "Checkout"},
    };
    for (const auto& c : cases) {
        const CardFlags flags = cardFlags(CommitID{c.commit}, c.branch, c.checkedOut);
        EXPECT_EQ(flags, c.flags) << c.commit;
        EXPECT_EQ(cardAction(flags), c.action) << c.commit;
        EXPECT_EQ(cardActionTitle(flags), c.title) << c.commit;
    }
}

TEST(HistoryCards, Texts) {
    const Commit merge = commit("0123456789abcdef0123456789abcdef", {"aaaaaaaaaaaa", "bbb"}, 1);
    // A 32-character id keeps its first 20 characters plus "...".
    EXPECT_EQ(abbreviatedHash(merge.id), "0123456789abcdef0123...");
    // Parent ids are cut to 8 characters, shorter ones are kept, and ", " goes between them.
    EXPECT_EQ(parentList(merge), "aaaaaaaa, bbb");
    EXPECT_EQ(parentList(commit("r", {}, 1)), "");
    EXPECT_EQ(eventCountText(0), "0 events");
    EXPECT_EQ(eventCountText(1), "1 event");
    EXPECT_EQ(eventCountText(12), "12 events");
}

TEST(TagNames, TrimmedAndRefused) {
    EXPECT_EQ(trimmedTagName("  Chorus mix  "), "Chorus mix");
    // Unicode spaces such as the ideographic and no-break spaces are trimmed, as well as ASCII
    // whitespace.
    EXPECT_EQ(trimmedTagName("\u3000\u00a0v2\n\t"), "v2");
    EXPECT_EQ(trimmedTagName("   "), "");
    // Inner spaces and non-ASCII letters survive trimming.
    EXPECT_EQ(trimmedTagName("caf\u00e9 \u00e9"), "caf\u00e9 \u00e9");

    TagMap tags;
    tags["v1"] = VersionTag{"v1", CommitID{"M"}, {}};
    const CommitDAG dag = mergedHistory(tags);
    // Refused: a name already taken, empty, "." or "..", control characters (C1 ones included),
    // more than 255 characters, and a slash path with an empty, "." or ".." segment. "..." and an
    // inner slash are accepted.
    const struct {
        std::string name;
        bool refused;
    } cases[] = {
        {"Chorus mix", false},   {"v1", true},
        {"", true},              {".", true},
        {"..", true},            {"...", false},
        {"a\x01z", true},        {"tab\there", true},
        {"del\x7f", true},       {"c1\u0085", true},
        {std::string(255, 'x'), false}, {std::string(256, 'x'), true},
        {"\u00e9t\u00e9", false},
        {"mix/v2", false},       {"mix/", true},
        {"/mix", true},          {"a//b", true},
        {"./a", true},           {"a/..", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tagNameRefusal(c.name, dag).has_value(), c.refused) << c.name;
}

TEST(Zoom, ClampsAndPinch) {
    // Zoom is clamped to 0.5–3.0 and steps 0.25 before clamping again: 2.9 steps out to 2.65 and
    // in to 3.15, which becomes 3.0. The label cuts rather than rounds, so 1.2399 shows 123%.
    const struct {
        double value;
        double out, in, pinch;
        std::string label;
    } cases[] = {
        {0.5, 0.5, 0.75, 0.5, "50%"},  {3.0, 2.75, 3.0, 3.0, "300%"}, {2.9, 2.65, 3.0, 2.9, "290%"},
        {0.63, 0.5, 0.88, 0.63, "63%"}, {5.0, 2.75, 3.0, 3.0, "300%"}, {0.2, 0.5, 0.75, 0.5, "50%"},
        {1.2399, 0.9899, 1.4899, 1.2399, "123%"},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(zoomedOut(clampZoom(c.value)), c.out) << c.value;
        EXPECT_DOUBLE_EQ(zoomedIn(clampZoom(c.value)), c.in) << c.value;
        EXPECT_DOUBLE_EQ(pinchZoom(c.value), c.pinch) << c.value;
        EXPECT_EQ(zoomPercentText(pinchZoom(c.value)), c.label) << c.value;
    }
    // NaN falls back to 1.0 rather than to either limit.
    EXPECT_EQ(clampZoom(std::numeric_limits<double>::quiet_NaN()), 1.0);
}

TEST(Detail, RowsCountLineHashAndTooltip) {
    EXPECT_EQ(moreChangesText(0), std::nullopt);
    EXPECT_EQ(moreChangesText(5), std::nullopt);
    // No line up to five changes. Past five, the extra count is n − 5, so 8 gives 3.
    EXPECT_EQ(moreChangesText(6), "+ 1 more changes");
    EXPECT_EQ(moreChangesText(8), "+ 3 more changes");
    // Seven characters, or the whole id when shorter.
    EXPECT_EQ(shortHash(CommitID{"abcdef0123"}), "abcdef0");
    EXPECT_EQ(shortHash(CommitID{"abc"}), "abc");
    EXPECT_EQ(nodeToolTip(commit("abcdef0123", {}, 1, "Verse")), "Verse");
    Commit silent = commit("abcdef0123", {}, 1);
    silent.message.clear();
    // With an empty message, the tooltip is "Commit" plus the short hash.
    EXPECT_EQ(nodeToolTip(silent), "Commit abcdef0");
}

TEST(Detail, DateInPinnedLocaleAndZone) {
    const Date date = Date::fromUnixSeconds(1765636746); // 2025-12-13 14:39:06 UTC
    // The en_US form puts a narrow no-break space (U+202F) before PM. Berlin is UTC+1 in December,
    // hence 15:39.
    EXPECT_EQ(commitDateText(date, "en_US", "UTC"), "Dec 13, 2025, 2:39\u202fPM");
    EXPECT_EQ(commitDateText(date, "de_DE", "Europe/Berlin"), "13.12.2025, 15:39");
    // A non-finite date prints '?'.
    EXPECT_EQ(commitDateText(Date{std::numeric_limits<double>::infinity()}, "en_US", "UTC"), "?");
}

} // namespace
} // namespace qv
