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

std::vector<std::pair<std::string, Rgb>> legendEntries(const std::vector<Branch>& branches,
                                                       const std::string& currentBranch) {
    auto entries = legendBranches(branches);
    const auto rank = [&](const std::string& name) { return name == currentBranch ? 0 : name == mainName() ? 1 : 2; };
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
    return entries;
}

DAGLayout::DAGLayout(std::shared_ptr<const CommitDAG> owner, const CommitDAG* graph, std::vector<Branch> branches)
    : owner_(std::move(owner)), dag_(graph ? graph : owner_.get()), branches_(std::move(branches)) {
    const CommitDAG& dag = *dag_;
    const std::size_t positions = dag.positionCount();
    indexOfPosition_.assign(positions, none);
    byIndex_.reserve(positions);
    positionOf_.reserve(positions);
    for (CommitDAG::Position p = 0; p < positions; ++p)
        if (const Commit* commit = dag.commitAtPosition(p)) {
            indexOfPosition_[p] = static_cast<Index>(byIndex_.size());
            byIndex_.push_back(commit);
            positionOf_.push_back(p);
        }
    branchOf_.assign(byIndex_.size(), -1);
    for (std::size_t b = 0; b < branches_.size(); ++b)
        if (branches_[b].name == mainName()) walkOrder_.push_back(b);
    for (std::size_t b = 0; b < branches_.size(); ++b)
        if (branches_[b].name != mainName()) walkOrder_.push_back(b);
}

DAGLayout::DAGLayout(CommitMap commits, std::vector<Branch> branches)
    : DAGLayout(std::make_shared<const CommitDAG>(std::move(commits), BranchMap{}, SnapshotMap{}, mainName(), TagMap{}),
                nullptr, std::move(branches)) {}

DAGLayout::DAGLayout(const CommitDAG& dag)
    : DAGLayout(nullptr, &dag, dag.allBranches()) {}

DAGLayoutResult DAGLayout::layout(const CommitDAG& dag) {
    DAGLayout layout(dag);
    layout.assignBranchColors();
    layout.assignCommitsToBranches();
    return layout.computeLayout();
}

DAGLayout::Index DAGLayout::indexOf(const std::string& hash) const {
    const auto p = dag_->positionOf(hash);
    return p == CommitDAG::noPosition ? none : indexOfPosition_[p];
}

DAGLayout::Index DAGLayout::firstParent(Index i) const {
    // The index keeps distinct parents in stored order, so its first is the stored first parent.
    const auto parents = dag_->parentPositions(positionOf_[i]);
    return parents.empty() ? none : indexOfPosition_[parents.front()];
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
            i = firstParent(i);
        }
    }
}

std::unordered_map<std::string, std::string> DAGLayout::commitToBranch() const {
    std::unordered_map<std::string, std::string> out;
    for (Index i = 0; i < byIndex_.size(); ++i)
        if (branchOf_[i] >= 0) out.emplace(byIndex_[i]->id.hash, branches_[static_cast<std::size_t>(branchOf_[i])].name);
    return out;
}

std::optional<std::size_t> nodeOf(const DAGLayoutResult& layout, const CommitDAG& dag, const CommitID& id) {
    const auto p = dag.positionOf(id.hash);
    if (p == CommitDAG::noPosition || p >= layout.nodeOfPosition.size()) return std::nullopt;
    const auto node = layout.nodeOfPosition[p];
    if (node == DAGLayoutResult::noNode || layout.nodes[node].commit != dag.commitAtPosition(p)) return std::nullopt;
    return node;
}

std::vector<std::uint32_t> edgesMeeting(const DAGLayoutResult& layout, std::size_t first, std::size_t last) {
    std::vector<std::uint32_t> out;
    if (layout.nodes.empty() || first > last) return out;
    last = std::min(last, layout.nodes.size() - 1);
    if (first > last) return out;
    const std::size_t from = first / DAGLayoutResult::binWidth, to = last / DAGLayoutResult::binWidth;
    for (std::size_t bin = from; bin <= to; ++bin)
        out.insert(out.end(), layout.binEdges.begin() + layout.binStart[bin],
                   layout.binEdges.begin() + layout.binStart[bin + 1]);
    // An edge spanning several of the bins is listed in each.
    if (to > from) {
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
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
    result.owner = owner_;

    // Ties between ready commits go by date, then id. Only the few ready commits are ever compared,
    // so the history is never sorted as a whole.
    // The dates are read into one array first: compared straight from commits spread over the
    // heap, each comparison of a long history would miss the cache.
    std::vector<double> date(n);
    for (Index i = 0; i < n; ++i)
        date[i] = byIndex_[i]->createdAt.secondsSince2001;
    const auto later = [&](Index a, Index b) {
        if (date[a] != date[b]) return date[b] < date[a];
        return byIndex_[b]->id.hash < byIndex_[a]->id.hash;
    };

    // Parents as indexes (stored ones, each once) and children lists for Kahn's walk.
    std::vector<Index> parentStart(n + 1, 0), parentPool;
    std::vector<std::uint32_t> parentPosition; // position in parentIDs, for isMerge
    parentPool.reserve(n + n / 4);
    parentPosition.reserve(n + n / 4);
    std::vector<Index> waiting(n, 0), childCount(n, 0);
    for (Index i = 0; i < n; ++i) {
        parentStart[i] = static_cast<Index>(parentPool.size());
        std::uint32_t k = 0;
        for (const auto position : dag_->parentPositions(positionOf_[i])) {
            const Index p = indexOfPosition_[position];
            const std::uint32_t at = k++;
            if (p == none) continue; // a missing parent holds nothing back
            parentPool.push_back(p);
            parentPosition.push_back(at);
            ++waiting[i];
            ++childCount[p];
        }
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
    std::priority_queue<Index, std::vector<Index>, decltype(later)> ready(later);
    for (Index i = 0; i < n; ++i)
        if (waiting[i] == 0) ready.push(i);
    std::vector<bool> placed(n, false);
    while (!ready.empty()) {
        const Index i = ready.top();
        ready.pop();
        placed[i] = true;
        order.push_back(i);
        for (Index k = childStart[i]; k < childStart[i + 1]; ++k)
            if (--waiting[children[k]] == 0) ready.push(children[k]);
    }
    // Commits in a parent cycle (and what descends from them) never become ready: after the rest, by date.
    if (order.size() < n) {
        std::vector<Index> rest;
        for (Index i = 0; i < n; ++i)
            if (!placed[i]) rest.push_back(i);
        std::sort(rest.begin(), rest.end(), [&](Index a, Index b) { return later(b, a); });
        order.insert(order.end(), rest.begin(), rest.end());
    }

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
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(branches_.size() + 1);
    for (const Branch& b : branches_)
        names->push_back(b.name);
    names->push_back(mainName());
    const auto nameOf = [&](Index i) -> const std::string& {
        return branchOf_[i] < 0 ? names->back() : (*names)[static_cast<std::size_t>(branchOf_[i])];
    };
    result.nodeOfPosition.assign(indexOfPosition_.size(), DAGLayoutResult::noNode);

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
        node.branch = &nameOf(i);
        result.nodeOfPosition[positionOf_[i]] = p;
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

    // The spatial index of the edges: each edge in every bin of columns it spans.
    std::vector<Index> columnOf(n);
    for (Index p = 0; p < n; ++p)
        columnOf[order[p]] = p;
    const std::size_t bins = n == 0 ? 0 : (n - 1) / DAGLayoutResult::binWidth + 1;
    result.binStart.assign(bins + 1, 0);
    const auto forEachEdgeBin = [&](auto&& f) {
        std::uint32_t e = 0;
        for (Index p = 0; p < n; ++p) {
            const Index i = order[p];
            for (Index k = parentStart[i]; k < parentStart[i + 1]; ++k, ++e) {
                const Index a = std::min(columnOf[parentPool[k]], p), b = std::max(columnOf[parentPool[k]], p);
                for (std::size_t bin = a / DAGLayoutResult::binWidth; bin <= b / DAGLayoutResult::binWidth; ++bin)
                    f(bin, e);
            }
        }
    };
    forEachEdgeBin([&](std::size_t bin, std::uint32_t) { ++result.binStart[bin + 1]; });
    for (std::size_t b = 0; b < bins; ++b)
        result.binStart[b + 1] += result.binStart[b];
    result.binEdges.resize(bins ? result.binStart[bins] : 0);
    {
        std::vector<std::uint32_t> fill(result.binStart.begin(), result.binStart.end() - (bins ? 1 : 0));
        forEachEdgeBin([&](std::size_t bin, std::uint32_t e) { result.binEdges[fill[bin]++] = e; });
    }
    result.names = std::move(names);

    result.width = (n == 0 ? 100 : maxX) + 80;
    result.height = (n == 0 ? 100 : maxY) + 80;
    return result;
}

} // namespace qv
