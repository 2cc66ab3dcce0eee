#include "DAGLayout.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <unordered_set>

namespace qv {

namespace {
const std::string& mainName() {
    static const std::string name{mainBranchName};
    return name;
}

// Each parent once, with its position in the stored list.
template <class F> void forEachDistinctParent(const Commit& commit, F&& f) {
    const auto& parents = commit.parentIDs;
    if (parents.size() <= 8) {
        for (std::size_t k = 0; k < parents.size(); ++k) {
            bool repeated = false;
            for (std::size_t j = 0; j < k && !repeated; ++j)
                repeated = parents[j] == parents[k];
            if (!repeated) f(k, parents[k]);
        }
        return;
    }
    std::unordered_set<std::string_view> seen;
    for (std::size_t k = 0; k < parents.size(); ++k)
        if (seen.insert(parents[k].hash).second) f(k, parents[k]);
}
} // namespace

const std::array<Rgb, 6>& branchPalette() {
    static const std::array<Rgb, 6> palette = {Rgb{0.23, 0.51, 0.96}, Rgb{0.55, 0.36, 0.96}, Rgb{0.13, 0.77, 0.37},
                                               Rgb{0.96, 0.26, 0.21}, Rgb{0.98, 0.58, 0.12}, Rgb{0.09, 0.74, 0.81}};
    return palette;
}

std::vector<std::pair<std::string, Rgb>> legendBranches(const std::vector<Branch>& branches) {
    std::vector<std::pair<std::string, Rgb>> out;
    out.reserve(branches.size());
    std::size_t others = 0;
    for (const Branch& b : branches) {
        const std::size_t entry = b.name == mainName() ? 0 : 1 + others++ % 5;
        out.emplace_back(b.name, branchPalette()[entry]);
    }
    return out;
}

DAGLayout::DAGLayout(CommitMap commits, std::vector<Branch> branches)
    : commits_(std::make_shared<const CommitMap>(std::move(commits)))
    , branches_(std::move(branches)) {
    byIndex_.reserve(commits_->size());
    index_.reserve(commits_->size());
    for (const auto& [id, commit] : *commits_) {
        index_.emplace(id.hash, static_cast<Index>(byIndex_.size()));
        byIndex_.push_back(&commit);
    }
    branchOf_.assign(byIndex_.size(), -1);
    for (std::size_t b = 0; b < branches_.size(); ++b)
        if (branches_[b].name == mainName()) walkOrder_.push_back(b);
    for (std::size_t b = 0; b < branches_.size(); ++b)
        if (branches_[b].name != mainName()) walkOrder_.push_back(b);
}

DAGLayout::DAGLayout(const CommitDAG& dag)
    : DAGLayout(dag.commits(), dag.allBranches()) {}

DAGLayoutResult DAGLayout::layout(const CommitDAG& dag) {
    DAGLayout layout(dag);
    layout.assignBranchColors();
    layout.assignCommitsToBranches();
    return layout.computeLayout();
}

DAGLayout::Index DAGLayout::indexOf(const std::string& hash) const {
    const auto it = index_.find(hash);
    return it == index_.end() ? none : it->second;
}

void DAGLayout::assignBranchColors() {
    branchColors_.clear();
    for (const auto& [name, color] : legendBranches(branches_))
        branchColors_[name] = color;
    branchColors_[mainName()] = branchPalette()[0];
}

void DAGLayout::assignCommitsToBranches() {
    std::fill(branchOf_.begin(), branchOf_.end(), -1);
    for (const std::size_t b : walkOrder_) {
        // A commit already kept by an earlier walk has had its whole first-parent line kept too,
        // so the walk stops there; this also ends a first-parent cycle.
        for (Index i = indexOf(branches_[b].headCommitID.hash); i != none && branchOf_[i] < 0;) {
            branchOf_[i] = static_cast<std::int32_t>(b);
            const Commit& commit = *byIndex_[i];
            i = commit.parentIDs.empty() ? none : indexOf(commit.parentIDs.front().hash);
        }
    }
}

std::unordered_map<std::string, std::string> DAGLayout::commitToBranch() const {
    std::unordered_map<std::string, std::string> out;
    for (Index i = 0; i < byIndex_.size(); ++i)
        if (branchOf_[i] >= 0) out.emplace(byIndex_[i]->id.hash, branches_[static_cast<std::size_t>(branchOf_[i])].name);
    return out;
}

std::unordered_map<std::string, int> DAGLayout::columnAssignments() const {
    std::unordered_map<std::string, int> out;
    for (Index i = 0; i < laneOf_.size(); ++i)
        out.emplace(byIndex_[i]->id.hash, laneOf_[i]);
    return out;
}

DAGLayoutResult DAGLayout::computeLayout() {
    const auto n = static_cast<Index>(byIndex_.size());
    DAGLayoutResult result;
    result.commits = commits_;

    // Ties between ready commits go by date, then id: one rank per commit.
    std::vector<Index> byDate(n);
    for (Index i = 0; i < n; ++i)
        byDate[i] = i;
    std::sort(byDate.begin(), byDate.end(), [&](Index a, Index b) {
        const Commit& ca = *byIndex_[a];
        const Commit& cb = *byIndex_[b];
        if (ca.createdAt != cb.createdAt) return ca.createdAt < cb.createdAt;
        return ca.id.hash < cb.id.hash;
    });
    std::vector<Index> rank(n);
    for (Index r = 0; r < n; ++r)
        rank[byDate[r]] = r;

    // Parents as indexes (stored ones, each once) and children lists for Kahn's walk.
    std::vector<Index> parentStart(n + 1, 0), parentPool;
    std::vector<std::uint32_t> parentPosition; // position in parentIDs, for isMerge
    parentPool.reserve(n + n / 4);
    parentPosition.reserve(n + n / 4);
    std::vector<Index> waiting(n, 0), childCount(n, 0);
    for (Index i = 0; i < n; ++i) {
        parentStart[i] = static_cast<Index>(parentPool.size());
        forEachDistinctParent(*byIndex_[i], [&](std::size_t k, const CommitID& parent) {
            const Index p = indexOf(parent.hash);
            if (p == none) return; // a missing parent holds nothing back
            parentPool.push_back(p);
            parentPosition.push_back(static_cast<std::uint32_t>(k));
            ++waiting[i];
            ++childCount[p];
        });
    }
    parentStart[n] = static_cast<Index>(parentPool.size());
    std::vector<Index> childStart(n + 1, 0);
    for (Index i = 0; i < n; ++i)
        childStart[i + 1] = childStart[i] + childCount[i];
    std::vector<Index> children(parentPool.size());
    {
        std::vector<Index> fill(childStart.begin(), childStart.end() - 1);
        for (Index i = 0; i < n; ++i)
            for (Index k = parentStart[i]; k < parentStart[i + 1]; ++k)
                children[fill[parentPool[k]]++] = i;
    }

    std::vector<Index> order;
    order.reserve(n);
    std::priority_queue<Index, std::vector<Index>, std::greater<>> ready; // ranks
    for (Index i = 0; i < n; ++i)
        if (waiting[i] == 0) ready.push(rank[i]);
    std::vector<bool> placed(n, false);
    while (!ready.empty()) {
        const Index i = byDate[ready.top()];
        ready.pop();
        placed[i] = true;
        order.push_back(i);
        for (Index k = childStart[i]; k < childStart[i + 1]; ++k)
            if (--waiting[children[k]] == 0) ready.push(rank[children[k]]);
    }
    // Commits in a parent cycle (and what descends from them) never become ready: after the rest, by date.
    if (order.size() < n)
        for (const Index i : byDate)
            if (!placed[i]) order.push_back(i);

    // Lanes: "main" on top, the others in list order from 1.
    std::vector<std::int32_t> laneOfBranch(branches_.size(), 0);
    std::vector<Rgb> colorOfBranch(branches_.size(), branchPalette()[0]);
    std::int32_t counter = 1;
    for (std::size_t b = 0; b < branches_.size(); ++b) {
        if (branches_[b].name != mainName()) laneOfBranch[b] = counter++;
        if (const auto it = branchColors_.find(branches_[b].name); it != branchColors_.end())
            colorOfBranch[b] = it->second;
    }
    const Rgb mainColor = branchColors_.contains(mainName()) ? branchColors_.at(mainName()) : branchPalette()[0];
    const auto nameOf = [&](Index i) -> const std::string& {
        return branchOf_[i] < 0 ? mainName() : branches_[static_cast<std::size_t>(branchOf_[i])].name;
    };

    laneOf_.assign(n, 0);
    std::vector<GraphPoint> position(n);
    result.nodes.reserve(n);
    double maxX = -1, maxY = -1;
    for (Index p = 0; p < n; ++p) {
        const Index i = order[p];
        const std::int32_t b = branchOf_[i];
        const std::int32_t lane = b < 0 ? 0 : laneOfBranch[static_cast<std::size_t>(b)];
        DAGNode node;
        node.commit = byIndex_[i];
        node.x = p * nodeSpacingX + 40;
        node.y = lane * nodeSpacingY + 40;
        node.column = lane;
        node.color = b < 0 ? mainColor : colorOfBranch[static_cast<std::size_t>(b)];
        node.branchName = nameOf(i);
        laneOf_[i] = lane;
        position[i] = {node.x, node.y};
        maxX = std::max(maxX, node.x);
        maxY = std::max(maxY, node.y);
        result.nodes.push_back(std::move(node));
    }

    result.edges.reserve(parentPool.size());
    for (Index p = 0; p < n; ++p) {
        const Index i = order[p];
        for (Index k = parentStart[i]; k < parentStart[i + 1]; ++k) {
            const Index parent = parentPool[k];
            const std::int32_t pb = branchOf_[parent];
            DAGEdge edge;
            edge.from = position[parent];
            edge.to = position[i];
            edge.color = pb < 0 ? mainColor : colorOfBranch[static_cast<std::size_t>(pb)];
            edge.isMerge = parentPosition[k] > 0 || nameOf(parent) != nameOf(i);
            result.edges.push_back(edge);
        }
    }

    result.width = (n == 0 ? 100 : maxX) + 80;
    result.height = (n == 0 ? 100 : maxY) + 80;
    return result;
}

} // namespace qv
