#include <gtest/gtest.h>

#include <random>

#include "ForkedHistories.h"

namespace qv::test {
namespace {

// Random forked histories (adds, edits, soft deletes, splits, takes, notes, plug-ins and reverts on
// either side), merged through `merge`, `mergeRemote` with `completeMerge`, or `acceptAllRemote`:
// the replayed merged state equals the three-way merge of the three states. The seed is fixed so
// that a failure names a history that can be replayed.
TEST(MergeProperty, ReplayedMergeEqualsTheThreeWayMergeOfTheThreeStates) {
    std::mt19937 random(20261213);
    const forked::Chooser choose = [&](unsigned n) {
        return std::uniform_int_distribution<unsigned>(0, n - 1)(random);
    };
    int ways[3] = {0, 0, 0};
    for (int i = 0; i < 400; ++i) {
        testing::internal::CaptureStdout(); // the merge's diagnostic lines
        const auto outcome = forked::forkAndMerge(choose, 1 + i % 6);
        testing::internal::GetCapturedStdout();
        if (!outcome) continue;
        ++ways[static_cast<int>(outcome->way)];
        EXPECT_TRUE(outcome->merged == outcome->expected)
            << "history " << i << " merged by way " << static_cast<int>(outcome->way)
            << " differs in: " << forked::differences(outcome->merged, outcome->expected);
        if (HasFailure()) break;
    }
    // Every way of merging was exercised.
    EXPECT_GT(ways[0], 0);
    EXPECT_GT(ways[1], 0);
    EXPECT_GT(ways[2], 0);
}

} // namespace
} // namespace qv::test
