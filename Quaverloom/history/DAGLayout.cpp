#include "DAGLayout.h"

#include <algorithm>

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

DAGLayout::Position DAGLayout::firstParent(Position p) const {
    // The index keeps distinct parents in stored order, so its first is the stored first parent.
    const auto parents = dag_->parentPositions(p);
    return parents.empty() || !isStored(parents.front()) ? none : parents.front();
}

void DAGLayout::assignBranchColors() {
    branchColors_.clear();
    for (const auto& [name, color] : legendBranches(branches_))
        branchColors_[name] = color;
    branchColors_[mainName()] = branchPalette()[0];
}

void DAGLayout::assignCommitsToBranches() {
    walkHeads_.clear();
    for (const std::size_t b : walkOrder_) {
        const Position p = dag_->positionOf(branches_[b].headCommitID.hash);
        if (p != none && isStored(p)) walkHeads_.emplace_back(b, p);
    }
    lazyLookups_ = 0;
    lazy_ = dag_->firstParentLinesAcyclic();
    if (!lazy_) walkAll();
}

void DAGLayout::walkAll() {
    lazy_ = false;
    branchOf_.assign(dag_->positionCount(), -1);
    for (const auto& [b, head] : walkHeads_) {
        // A commit already kept by an earlier walk has had its whole first-parent line kept too,
        // so the walk stops there; this also ends a first-parent cycle.
        for (Position p = head; p != none && branchOf_[p] < 0; p = firstParent(p))
            branchOf_[p] = static_cast<std::int32_t>(b);
    }
}

std::int32_t DAGLayout::ownerOf(Position p) const {
    if (!lazy_) return p < branchOf_.size() ? branchOf_[p] : -1;
    for (const auto& [b, head] : walkHeads_)
        if (dag_->onFirstParentLine(p, head)) return static_cast<std::int32_t>(b);
    return -1;
}

std::int32_t DAGLayout::branchAt(Position p) {
    // Each lookup asks every line; past a small part of the history one walk of them all is cheaper.
    if (lazy_ && ++lazyLookups_ > std::max<std::size_t>(4096, dag_->positionCount() / 16)) walkAll();
    return ownerOf(p);
}

std::unordered_map<std::string, std::string> DAGLayout::commitToBranch() const {
    std::unordered_map<std::string, std::string> out;
    for (Position p = 0; p < dag_->positionCount(); ++p)
        if (const Commit* c = dag_->commitAtPosition(p))
            if (const std::int32_t b = ownerOf(p); b >= 0)
                out.emplace(c->id.hash, branches_[static_cast<std::size_t>(b)].name);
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
        out.insert(out.end(), layout.binEdges[bin].begin(), layout.binEdges[bin].end());
    // An edge spanning several of the bins is listed in each.
    if (to > from) {
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return out;
}

std::unordered_map<std::string, int> DAGLayout::columnAssignments() const {
    std::unordered_map<std::string, int> out;
    for (std::size_t column = 0; column < placedOrder_.size(); ++column) {
        const Position p = placedOrder_[column];
        const std::int32_t b = branchOfColumn_[column];
        out.emplace(dag_->commitAtPosition(p)->id.hash, b < 0 ? 0 : laneOfBranch_[static_cast<std::size_t>(b)]);
    }
    return out;
}

DAGLayoutResult DAGLayout::computeLayout() {
    if (lazy_) walkAll();
    DAGLayoutResult result = startLayout();
    extendLayout(result, result.columnCount);
    return result;
}

DAGLayoutResult DAGLayout::startLayout() {
    const CommitDAG& dag = *dag_;
    const auto positions = static_cast<Position>(dag.positionCount());
    DAGLayoutResult result;
    result.owner = owner_;

    // Lanes: "main" on top, the others in list order from 1.
    laneOfBranch_.assign(branches_.size(), 0);
    colorOfBranch_.assign(branches_.size(), branchPalette()[0]);
    std::int32_t counter = 1;
    for (std::size_t b = 0; b < branches_.size(); ++b) {
        if (branches_[b].name != mainName()) laneOfBranch_[b] = counter++;
        if (const auto it = branchColors_.find(branches_[b].name); it != branchColors_.end())
            colorOfBranch_[b] = it->second;
    }
    mainBranch_ = -1;
    for (std::size_t b = 0; b < branches_.size(); ++b)
        if (branches_[b].name == mainName()) mainBranch_ = static_cast<std::int32_t>(b);
    mainColor_ = branchColors_.contains(mainName()) ? branchColors_.at(mainName()) : branchPalette()[0];
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(branches_.size() + 1);
    for (const Branch& b : branches_)
        names->push_back(b.name);
    names->push_back(mainName());
    result.names = std::move(names);

    // The lowest lane holding a commit: lane 0, or that of a branch whose walk keeps its own head.
    const std::size_t stored = dag.storedPositionCount();
    std::int32_t bottomLane = 0;
    for (const auto& [b, head] : walkHeads_)
        if (ownerOf(head) == static_cast<std::int32_t>(b)) bottomLane = std::max(bottomLane, laneOfBranch_[b]);
    waiting_.clear();
    openEdges_.clear();
    branchOfColumn_.clear();
    ready_.clear();
    placedOrder_.clear();
    oldestOpen_ = 0;
    for (const Position p : dag.rootPositions())
        makeReady(p);

    // Room for the whole layout, only reserved: pages are touched as nodes are placed, and a long
    // layout is never copied to grow.
    result.nodes.reserve(stored);
    result.edges.reserve(dag.parentLinkCount());
    result.columnCount = stored;
    result.nodeOfPosition.assign(positions, DAGLayoutResult::noNode);
    result.binEdges.resize(stored == 0 ? 0 : (stored - 1) / DAGLayoutResult::binWidth + 1);
    result.width = (stored == 0 ? 100 : static_cast<double>(stored - 1) * nodeSpacingX + 40) + 80;
    result.height = (stored == 0 ? 100 : bottomLane * nodeSpacingY + 40) + 80;
    return result;
}

bool DAGLayout::later(const Ready& a, const Ready& b) const {
    if (a.date != b.date) return b.date < a.date;
    return dag_->commitAtPosition(b.position)->id.hash < dag_->commitAtPosition(a.position)->id.hash;
}

void DAGLayout::makeReady(Position p) {
    ready_.push_back(Ready{dag_->commitAtPosition(p)->createdAt.secondsSince2001, p});
    std::push_heap(ready_.begin(), ready_.end(), [this](const Ready& a, const Ready& b) { return later(a, b); });
}

void DAGLayout::extendLayout(DAGLayoutResult& result, std::size_t columns) {
    const std::size_t target = std::min(columns, result.columnCount);
    for (;;) {
        while (oldestOpen_ < placedOrder_.size() && openEdges_[oldestOpen_] == 0)
            ++oldestOpen_;
        if ((result.nodes.size() >= target && oldestOpen_ >= target) || result.complete()) return;
        placeNext(result);
    }
}

void DAGLayout::extendLayoutTo(DAGLayoutResult& result, Position position) {
    if (position >= result.nodeOfPosition.size() || !isStored(position)) return;
    while (result.nodeOfPosition[position] == DAGLayoutResult::noNode && !result.complete())
        placeNext(result);
}

void DAGLayout::placeNext(DAGLayoutResult& result) {
    if (!ready_.empty()) {
        std::pop_heap(ready_.begin(), ready_.end(), [this](const Ready& a, const Ready& b) { return later(a, b); });
        const Position p = ready_.back().position;
        ready_.pop_back();
        place(result, p);
        addEdges(result, p);
        for (const Position child : dag_->childPositions(p)) {
            const auto [it, first] = waiting_.try_emplace(child, 0);
            if (first)
                for (const Position parent : dag_->parentPositions(child))
                    it->second += isStored(parent) ? 1 : 0;
            if (--it->second == 0) {
                waiting_.erase(it);
                makeReady(child);
            }
        }
        return;
    }
    // Commits in a parent cycle (and what descends from them) never become ready: after the rest,
    // by date, all at once, since their edges may point either way.
    std::vector<Ready> rest;
    for (Position p = 0; p < result.nodeOfPosition.size(); ++p)
        if (result.nodeOfPosition[p] == DAGLayoutResult::noNode && isStored(p))
            rest.push_back(Ready{dag_->commitAtPosition(p)->createdAt.secondsSince2001, p});
    std::sort(rest.begin(), rest.end(), [this](const Ready& a, const Ready& b) { return later(b, a); });
    for (const Ready& r : rest)
        place(result, r.position);
    for (const Ready& r : rest)
        addEdges(result, r.position);
}

void DAGLayout::place(DAGLayoutResult& result, Position p) {
    const auto column = static_cast<std::uint32_t>(result.nodes.size());
    const std::int32_t b = branchAt(p);
    const std::int32_t lane = b < 0 ? 0 : laneOfBranch_[static_cast<std::size_t>(b)];
    DAGNode node;
    node.commit = dag_->commitAtPosition(p);
    node.x = column * nodeSpacingX + 40;
    node.y = lane * nodeSpacingY + 40;
    node.column = lane;
    node.color = b < 0 ? mainColor_ : colorOfBranch_[static_cast<std::size_t>(b)];
    node.branch = b < 0 ? &result.names->back() : &(*result.names)[static_cast<std::size_t>(b)];
    result.nodeOfPosition[p] = column;
    placedOrder_.push_back(p);
    branchOfColumn_.push_back(b);
    openEdges_.push_back(static_cast<std::uint32_t>(dag_->childCount(p)));
    result.nodes.push_back(node);
}

void DAGLayout::addEdges(DAGLayoutResult& result, Position child) {
    // Read from the flat arrays rather than the nodes, which lie far apart in a long layout.
    const std::uint32_t to = result.nodeOfPosition[child];
    const auto nameOf = [this](std::int32_t b) { return b < 0 ? mainBranch_ : b; };
    const std::int32_t cb = branchOfColumn_[to];
    const double toY = (cb < 0 ? 0 : laneOfBranch_[static_cast<std::size_t>(cb)]) * nodeSpacingY + 40;
    std::uint32_t k = 0;
    for (const Position parent : dag_->parentPositions(child)) {
        const std::uint32_t at = k++;
        const std::uint32_t from = result.nodeOfPosition[parent];
        if (from == DAGLayoutResult::noNode) continue; // a missing parent holds nothing back
        const std::int32_t pb = branchOfColumn_[from];
        DAGEdge edge;
        edge.from = {from * nodeSpacingX + 40, (pb < 0 ? 0 : laneOfBranch_[static_cast<std::size_t>(pb)]) * nodeSpacingY + 40};
        edge.to = {to * nodeSpacingX + 40, toY};
        edge.color = pb < 0 ? mainColor_ : colorOfBranch_[static_cast<std::size_t>(pb)];
        edge.isMerge = at > 0 || nameOf(pb) != nameOf(cb);
        const auto e = static_cast<std::uint32_t>(result.edges.size());
        result.edges.push_back(edge);
        for (std::size_t bin = std::min(from, to) / DAGLayoutResult::binWidth;
             bin <= std::max(from, to) / DAGLayoutResult::binWidth; ++bin)
            result.binEdges[bin].push_back(e);
        --openEdges_[from];
    }
}

} // namespace qv
