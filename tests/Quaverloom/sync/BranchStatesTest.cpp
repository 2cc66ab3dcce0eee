#include <gtest/gtest.h>

#include <QThread>

#include <deque>
#include <random>
#include <set>

#include "AwaitFuture.h"
#include "sync/BranchStates.h"

namespace qv {
namespace {

using S = BranchSyncState;

CommitID id(const std::string& name) {
    return CommitID{name};
}

struct History {
    CommitMap commits;
    void add(const std::string& name, std::vector<std::string> parents = {}) {
        std::vector<CommitID> ids;
        for (auto& p : parents)
            ids.push_back(id(p));
        commits[id(name)] = Commit{id(name), ids, "u", {}, name, Date{}};
    }
    S state(const std::string& local, const std::string& remote) const {
        BranchMap branches{{"main", Branch{"main", id(local), "u"}}};
        const auto states = computeBranchStates(commits, branches, {RemoteBranch{"main", "origin", id(remote), 1, {}}});
        return states.at("main");
    }
};

// The truth: both ancestor sets in full.
std::set<std::string> ancestors(const CommitMap& commits, const std::string& start) {
    std::set<std::string> seen{start};
    std::deque<std::string> queue{start};
    while (!queue.empty()) {
        const auto it = commits.find(id(queue.front()));
        queue.pop_front();
        if (it == commits.end()) continue;
        for (const auto& p : it->second.parentIDs)
            if (seen.insert(p.hash).second) queue.push_back(p.hash);
    }
    return seen;
}

// Catches: a wrong direction of ahead/behind or of the counts on the plain examples.
TEST(BranchStates, LinearAndForkedHistories) {
    History h;
    h.add("c1");
    h.add("c2", {"c1"});
    h.add("c3", {"c2"});
    h.add("c4", {"c3"});
    h.add("c5", {"c2"});
    h.add("c6", {"c5"});
    EXPECT_EQ(h.state("c4", "c2"), S{S::ahead{2}});
    EXPECT_EQ(h.state("c2", "c4"), S{S::behind{2}});
    EXPECT_EQ(h.state("c4", "c6"), (S{S::diverged{2, 2}}));
    EXPECT_EQ(h.state("c4", "c4"), S{S::synced{}});
}

// Catches: counting "from the head until the other head" (3 here), which walks around the other
// head through a merge and counts commits both sides have.
TEST(BranchStates, CountsSetDifferenceAcrossMerges) {
    History h;
    h.add("b");
    h.add("r1", {"b"});
    h.add("l1", {"b"});
    h.add("m", {"l1", "r1"}); // the local side merged the server's r1
    EXPECT_EQ(h.state("m", "r1"), S{S::ahead{2}});
    EXPECT_EQ(h.state("r1", "m"), S{S::behind{2}});

    // Criss-cross: each side merged the other's first commit; counting down to one common base
    // would count that base's other side as well.
    h.add("l2", {"l1", "r1"});
    h.add("r2", {"r1", "l1"});
    h.add("l3", {"l2"});
    EXPECT_EQ(h.state("l3", "r2"), (S{S::diverged{2, 1}}));
}

// Catches: heads not stored, missing branches or unrelated histories given a count.
TEST(BranchStates, EdgeCases) {
    History h;
    h.add("a1");
    h.add("a2", {"a1"});
    h.add("x1"); // unrelated root
    h.add("x2", {"x1"});
    EXPECT_EQ(h.state("a2", "gone"), S{S::unknown{}});
    EXPECT_EQ(h.state("gone", "gone"), S{S::synced{}});
    EXPECT_EQ(h.state("a2", "x2"), S{S::unknown{}});

    BranchMap local{{"main", Branch{"main", id("a2"), "u"}}, {"only-local", Branch{"only-local", id("a1"), "u"}}};
    const auto states = computeBranchStates(h.commits, local,
                                            {RemoteBranch{"feature", "origin", id("a1"), 1, {}},
                                             RemoteBranch{"main", "origin", id("a1"), 1, {}},
                                             RemoteBranch{"main", "origin", id("a2"), 2, {}}});
    EXPECT_EQ(states.at("feature"), S{S::remoteOnly{}});
    EXPECT_EQ(states.at("main"), S{S::synced{}}); // the later of two same-named branches wins
    EXPECT_FALSE(states.contains("only-local"));
    EXPECT_TRUE(computeBranchStates({}, {}, {}).empty());
}

// Catches: a walk that loops forever or crashes on a cycle or a self-parent from a hostile store.
TEST(BranchStates, CyclesTerminate) {
    History h;
    h.add("root");
    h.add("p", {"q", "root"});
    h.add("q", {"p"});
    h.add("s", {"s", "q"});
    h.add("t", {"root"});
    EXPECT_EQ(h.state("s", "t"), (S{S::diverged{3, 1}}));
}

// Catches: the generation walk stopping early or painting wrongly on any shape of history; it is
// compared with the two full ancestor sets on random histories with merges and missing parents.
TEST(BranchStates, MatchesFullAncestorSetsOnRandomHistories) {
    std::mt19937 rng(20261213);
    for (int round = 0; round < 60; ++round) {
        History h;
        std::vector<std::string> names;
        const int n = 20 + static_cast<int>(rng() % 80);
        for (int i = 0; i < n; ++i) {
            const std::string name = "n" + std::to_string(i);
            std::vector<std::string> parents;
            if (!names.empty()) {
                parents.push_back(names[rng() % names.size()]);
                if (rng() % 3 == 0) parents.push_back(names[rng() % names.size()]);
            }
            if (rng() % 25 == 0) parents.push_back("missing" + std::to_string(i));
            h.add(name, parents);
            names.push_back(name);
        }
        for (int q = 0; q < 20; ++q) {
            const std::string a = names[rng() % names.size()];
            const std::string b = names[rng() % names.size()];
            const auto A = ancestors(h.commits, a);
            const auto B = ancestors(h.commits, b);
            std::int64_t onlyA = 0, onlyB = 0;
            bool common = false;
            for (auto& x : A)
                B.contains(x) ? (void)(common = true) : (void)++onlyA;
            for (auto& x : B)
                onlyB += !A.contains(x);
            S expected{S::unknown{}};
            if (a == b) expected = S{S::synced{}};
            else if (onlyA > 0 && onlyB == 0) expected = S{S::ahead{onlyA}};
            else if (onlyB > 0 && onlyA == 0) expected = S{S::behind{onlyB}};
            else if (onlyA > 0 && onlyB > 0 && common) expected = S{S::diverged{onlyA, onlyB}};
            ASSERT_EQ(h.state(a, b), expected) << "round " << round << ": " << a << " vs " << b;
        }
    }
}

// Catches: the background computation giving a different answer or running on the caller's thread.
TEST(BranchStates, AsyncRunsOffTheCallingThread) {
    History h;
    h.add("c1");
    h.add("c2", {"c1"});
    BranchMap local{{"main", Branch{"main", id("c2"), "u"}}};
    std::vector<RemoteBranch> remote{RemoteBranch{"main", "origin", id("c1"), 1, {}}};
    QThread* ranOn = nullptr;
    auto future = computeBranchStatesAsync(h.commits, local, remote).then([&](BranchStates s) {
        ranOn = QThread::currentThread();
        return s;
    });
    const auto states = test::await(future);
    EXPECT_EQ(states.at("main"), S{S::ahead{1}});
    EXPECT_NE(ranOn, QThread::currentThread());
}

} // namespace
} // namespace qv
