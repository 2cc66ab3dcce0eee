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
    if (p == CommitDAG::noPosition || p >= layout.columnOfPosition.size()) return std::nullopt;
    const auto column = layout.columnOfPosition[p];
    if (column == DAGLayoutResult::noNode || layout.nodes[column].commit != dag.commitAtPosition(p)) return std::nullopt;
    return column;
}

std::vector<std::uint32_t> edgesMeeting(const DAGLayoutResult& layout, std::size_t first, std::size_t last) {
    std::vector<std::uint32_t> out;
    if (layout.columnCount == 0 || first > last) return out;
    last = std::min(last, layout.columnCount - 1);
    if (first > last) return out;
    const std::size_t from = first / DAGLayoutResult::binWidth, to = last / DAGLayoutResult::binWidth;
    for (std::size_t bin = from; bin <= to; ++bin)
        out.insert(out.end(), layout.binEdges[bin].begin(), layout.binEdges[bin].end());
    // Drawn in the whole layout's order, whichever end was laid out first: where edges cross, the
    // later one is on top. An edge spanning several of the bins is listed in each.
    std::sort(out.begin(), out.end(),
              [&](std::uint32_t a, std::uint32_t b) { return layout.edgeRanks[a] < layout.edgeRanks[b]; });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::unordered_map<std::string, int> DAGLayout::columnAssignments() const {
    std::unordered_map<std::string, int> out;
    for (std::size_t slot = 0; slot < positionOfSlot_.size(); ++slot) {
        const std::int32_t b = branchOfSlot_[slot];
        out.emplace(dag_->commitAtPosition(positionOfSlot_[slot])->id.hash,
                    b < 0 ? 0 : laneOfBranch_[static_cast<std::size_t>(b)]);
    }
    return out;
}

DAGLayoutResult DAGLayout::emptyLayout() {
    const CommitDAG& dag = *dag_;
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
    columnCount_ = stored;
    positionOfSlot_.clear();
    branchOfSlot_.clear();
    waiting_.clear();
    ready_.clear();
    unplacedChildren_.clear();
    available_.clear();
    openParents_.clear();
    closedSlots_ = 0;
    nextColumn_ = stored;

    // Blocks and bins are made as nodes are placed: a long layout is never filled or copied to grow.
    result.nodes.reset(stored);
    result.columnCount = stored;
    result.columnOfPosition.assign(dag.positionCount(), DAGLayoutResult::noNode);
    result.binEdges.resize(stored == 0 ? 0 : (stored - 1) / DAGLayoutResult::binWidth + 1);
    result.width = (stored == 0 ? 100 : static_cast<double>(stored - 1) * nodeSpacingX + 40) + 80;
    result.height = (stored == 0 ? 100 : bottomLane * nodeSpacingY + 40) + 80;
    return result;
}

DAGLayoutResult DAGLayout::computeLayout() {
    if (lazy_) walkAll();
    DAGLayoutResult result = emptyLayout();
    placeAllOldestFirst(result);
    return result;
}

DAGLayoutResult DAGLayout::startLayout() {
    DAGLayoutResult result = emptyLayout();
    if (!dag_->ancestryAcyclic()) {
        placeAllOldestFirst(result);
        return result;
    }
    newestFirst_ = true;
    for (const Position p : dag_->tipPositions())
        makeAvailable(p);
    return result;
}

// ---- oldest first ----

bool DAGLayout::later(const Ready& a, const Ready& b) const {
    if (a.date != b.date) return b.date < a.date;
    return dag_->commitAtPosition(b.position)->id.hash < dag_->commitAtPosition(a.position)->id.hash;
}

void DAGLayout::makeReady(std::vector<Ready>& heap, Position p) {
    heap.push_back(Ready{dag_->commitAtPosition(p)->createdAt.secondsSince2001, p});
    std::push_heap(heap.begin(), heap.end(), [this](const Ready& a, const Ready& b) { return later(a, b); });
}

DAGLayout::Position DAGLayout::popEarliest(std::vector<Ready>& heap) {
    std::pop_heap(heap.begin(), heap.end(), [this](const Ready& a, const Ready& b) { return later(a, b); });
    const Position p = heap.back().position;
    heap.pop_back();
    return p;
}

void DAGLayout::placeAllOldestFirst(DAGLayoutResult& result) {
    newestFirst_ = false;
    positionOfSlot_.reserve(columnCount_);
    branchOfSlot_.reserve(columnCount_);
    for (const Position p : dag_->rootPositions())
        makeReady(ready_, p);
    while (!result.complete())
        placeNext(result);
}

void DAGLayout::placeNext(DAGLayoutResult& result) {
    const auto addEdges = [&](Position child) {
        std::uint32_t k = 0;
        for (const Position parent : dag_->parentPositions(child)) {
            const std::uint32_t at = k++;
            // A missing parent holds nothing back.
            if (result.columnOfPosition[parent] != DAGLayoutResult::noNode) addEdge(result, parent, child, at);
        }
    };
    if (!ready_.empty()) {
        const Position p = popEarliest(ready_);
        place(result, p, result.nodes.size());
        addEdges(p);
        for (const Position child : dag_->childPositions(p)) {
            const auto [it, first] = waiting_.try_emplace(child, 0);
            if (first)
                for (const Position parent : dag_->parentPositions(child))
                    it->second += isStored(parent) ? 1 : 0;
            if (--it->second == 0) {
                waiting_.erase(it);
                makeReady(ready_, child);
            }
        }
        return;
    }
    // Commits in a parent cycle (and what descends from them) never become ready: after the rest,
    // by date, all at once, since their edges may point either way.
    std::vector<Ready> rest;
    for (Position p = 0; p < result.columnOfPosition.size(); ++p)
        if (result.columnOfPosition[p] == DAGLayoutResult::noNode && isStored(p))
            rest.push_back(Ready{dag_->commitAtPosition(p)->createdAt.secondsSince2001, p});
    std::sort(rest.begin(), rest.end(), [this](const Ready& a, const Ready& b) { return later(b, a); });
    for (const Ready& r : rest)
        place(result, r.position, result.nodes.size());
    for (const Ready& r : rest)
        addEdges(r.position);
}

// ---- newest first ----
//
// Oldest first, each column takes the earliest ready commit. So along the columns the latest
// ancestor never goes back: it is the latest commit placed so far, since anything ready and later
// would have gone first. The commits sharing one latest ancestor therefore fill a run of columns
// that starts with it, ordered among themselves by the same rule. Newest first, then: of the commits
// whose children are all placed, the one with the latest latest-ancestor belongs to the last run
// not placed yet; taking that run's commits as their children are taken yields all of it, and it
// goes just before the columns placed.

bool DAGLayout::sortsBefore(const Available& a, const Available& b) const {
    if (a.date != b.date) return a.date < b.date;
    return dag_->commitAtPosition(a.latest)->id.hash < dag_->commitAtPosition(b.latest)->id.hash;
}

void DAGLayout::makeAvailable(Position p) {
    const Position latest = dag_->latestAncestor(p);
    available_.push_back(Available{dag_->commitAtPosition(latest)->createdAt.secondsSince2001, latest, p});
    std::push_heap(available_.begin(), available_.end(),
                   [this](const Available& a, const Available& b) { return sortsBefore(a, b); });
}

bool DAGLayout::placePreviousRun(DAGLayoutResult& result) {
    if (available_.empty()) return false;
    const Position latest = available_.front().latest;
    run_.clear();
    // Taking a commit frees its parents once all their children are taken; those of this run come
    // out on top, since nothing left sorts later.
    while (!available_.empty() && available_.front().latest == latest) {
        std::pop_heap(available_.begin(), available_.end(),
                      [this](const Available& a, const Available& b) { return sortsBefore(a, b); });
        const Position p = available_.back().position;
        available_.pop_back();
        run_.push_back(p);
        for (const Position parent : dag_->parentPositions(p)) {
            if (!isStored(parent)) continue;
            const auto [it, first] =
                unplacedChildren_.try_emplace(parent, static_cast<std::uint32_t>(dag_->childCount(parent)));
            if (--it->second == 0) {
                unplacedChildren_.erase(it);
                makeAvailable(parent);
            }
        }
    }
    if (run_.size() > 1) orderRun(latest);
    for (auto it = run_.rbegin(); it != run_.rend(); ++it) {
        place(result, *it, --nextColumn_);
        std::uint32_t stored = 0;
        for (const Position parent : dag_->parentPositions(*it))
            stored += isStored(parent) ? 1 : 0;
        openParents_.push_back(stored);
    }
    // Every child of the run is placed now, the run's own included.
    for (const Position p : run_)
        for (const Position child : dag_->childPositions(p)) {
            std::uint32_t k = 0;
            for (const Position parent : dag_->parentPositions(child)) {
                if (parent == p) break;
                ++k;
            }
            addEdge(result, p, child, k);
            --openParents_[slotOf(result.columnOfPosition[child])];
        }
    return true;
}

void DAGLayout::orderRun(Position latest) {
    // The run's first commit is `latest` itself, every other one descends from it through the run.
    std::unordered_map<Position, std::uint32_t> waiting;
    std::vector<Ready> heap;
    for (const Position p : run_) {
        std::uint32_t inRun = 0;
        for (const Position parent : dag_->parentPositions(p))
            inRun += isStored(parent) && dag_->latestAncestor(parent) == latest ? 1 : 0;
        if (inRun == 0)
            makeReady(heap, p);
        else
            waiting.emplace(p, inRun);
    }
    run_.clear();
    while (!heap.empty()) {
        const Position p = popEarliest(heap);
        run_.push_back(p);
        for (const Position child : dag_->childPositions(p))
            if (const auto it = waiting.find(child); it != waiting.end() && --it->second == 0) makeReady(heap, child);
    }
}

void DAGLayout::extendLayoutFrom(DAGLayoutResult& result, std::size_t column) {
    if (!newestFirst_) return;
    const std::size_t wanted = result.columnCount - std::min(column, result.columnCount);
    for (;;) {
        while (closedSlots_ < openParents_.size() && openParents_[closedSlots_] == 0)
            ++closedSlots_;
        if (closedSlots_ >= wanted || !placePreviousRun(result)) return;
    }
}

void DAGLayout::extendLayoutTo(DAGLayoutResult& result, Position position) {
    if (!newestFirst_ || position >= result.columnOfPosition.size() || !isStored(position)) return;
    while (result.columnOfPosition[position] == DAGLayoutResult::noNode)
        if (!placePreviousRun(result)) return;
}

// ---- both ----

void DAGLayout::place(DAGLayoutResult& result, Position p, std::size_t column) {
    const std::int32_t b = branchAt(p);
    const std::int32_t lane = b < 0 ? 0 : laneOfBranch_[static_cast<std::size_t>(b)];
    DAGNode& node = result.nodes.place(column);
    node.commit = dag_->commitAtPosition(p);
    node.x = static_cast<double>(column) * nodeSpacingX + 40;
    node.y = lane * nodeSpacingY + 40;
    node.column = lane;
    node.color = b < 0 ? mainColor_ : colorOfBranch_[static_cast<std::size_t>(b)];
    node.branch = b < 0 ? &result.names->back() : &(*result.names)[static_cast<std::size_t>(b)];
    result.columnOfPosition[p] = static_cast<std::uint32_t>(column);
    positionOfSlot_.push_back(p);
    branchOfSlot_.push_back(b);
}

void DAGLayout::addEdge(DAGLayoutResult& result, Position parent, Position child, std::uint32_t parentIndex) {
    // Read from the flat arrays rather than the nodes, which lie far apart in a long layout.
    const std::uint32_t from = result.columnOfPosition[parent], to = result.columnOfPosition[child];
    const auto nameOf = [this](std::int32_t b) { return b < 0 ? mainBranch_ : b; };
    const std::int32_t pb = branchOfSlot_[slotOf(from)], cb = branchOfSlot_[slotOf(to)];
    const auto laneY = [this](std::int32_t b) {
        return (b < 0 ? 0 : laneOfBranch_[static_cast<std::size_t>(b)]) * nodeSpacingY + 40;
    };
    DAGEdge edge;
    edge.from = {from * nodeSpacingX + 40, laneY(pb)};
    edge.to = {to * nodeSpacingX + 40, laneY(cb)};
    edge.color = pb < 0 ? mainColor_ : colorOfBranch_[static_cast<std::size_t>(pb)];
    edge.isMerge = parentIndex > 0 || nameOf(pb) != nameOf(cb);
    const auto e = static_cast<std::uint32_t>(result.edges.size());
    result.edges.push_back(edge);
    result.edgeRanks.push_back(std::uint64_t{to} << 32 | parentIndex);
    for (std::size_t bin = std::min(from, to) / DAGLayoutResult::binWidth;
         bin <= std::max(from, to) / DAGLayoutResult::binWidth; ++bin)
        result.binEdges[bin].push_back(e);
}

} // namespace qv
