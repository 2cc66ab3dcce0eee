#pragma once

// The commit graph as drawable geometry: one node per commit, left to right in topological order,
// one lane per branch with "main" on top, one edge from each parent to its child.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vcs/CommitDAG.h"

namespace qv {

// An sRGB colour, components 0...1.
struct Rgb {
    double red = 0, green = 0, blue = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The six branch colours; entry 0 is "main"'s and the fallback of a branch without one.
const std::array<Rgb, 6>& branchPalette();

struct GraphPoint {
    double x = 0, y = 0;
    friend bool operator==(const GraphPoint&, const GraphPoint&) = default;
};

struct DAGNode {
    const Commit* commit = nullptr; // the graph's own
    const CommitID& id() const { return commit->id; }
    double x = 0, y = 0;
    int column = 0;
    Rgb color;
    const std::string* branch = nullptr; // the layout result's name list
    const std::string& branchName() const { return *branch; }
};

struct DAGEdge {
    GraphPoint from; // the parent's centre
    GraphPoint to;   // the child's centre
    Rgb color;       // the parent's branch colour
    bool isMerge = false;
};

// The nodes laid out so far, by column: one run of the whole layout's columns, which grows at
// either end. Kept in blocks of 64 columns, so a run placed from the newest end costs what it holds.
class LaidOutNodes {
public:
    static constexpr std::size_t blockWidth = 64;
    const DAGNode& operator[](std::size_t column) const { return blocks_[column / blockWidth][column % blockWidth]; }
    std::size_t firstColumn() const { return first_; }
    std::size_t endColumn() const { return end_; }
    std::size_t size() const { return end_ - first_; }
    bool empty() const { return first_ == end_; }
    bool contains(std::size_t column) const { return column >= first_ && column < end_; }
    const DAGNode& front() const { return (*this)[first_]; }
    const DAGNode& back() const { return (*this)[end_ - 1]; }

    class iterator {
    public:
        const DAGNode& operator*() const { return (*nodes_)[column_]; }
        const DAGNode* operator->() const { return &(*nodes_)[column_]; }
        iterator& operator++() {
            ++column_;
            return *this;
        }
        bool operator==(const iterator&) const = default;

    private:
        friend class LaidOutNodes;
        iterator(const LaidOutNodes* nodes, std::size_t column) : nodes_(nodes), column_(column) {}
        const LaidOutNodes* nodes_;
        std::size_t column_;
    };
    iterator begin() const { return {this, first_}; }
    iterator end() const { return {this, end_}; }

private:
    friend class DAGLayout;
    void reset(std::size_t columns) {
        blocks_.assign(columns == 0 ? 0 : (columns - 1) / blockWidth + 1, {});
        first_ = end_ = 0;
    }
    // The node of a column next to the run (or the first of it).
    DAGNode& place(std::size_t column) {
        auto& block = blocks_[column / blockWidth];
        if (block.empty()) block.resize(blockWidth);
        if (empty()) {
            first_ = column;
            end_ = column + 1;
        } else {
            first_ = std::min(first_, column);
            end_ = std::max(end_, column + 1);
        }
        return block[column % blockWidth];
    }
    std::vector<std::vector<DAGNode>> blocks_;
    std::size_t first_ = 0, end_ = 0;
};

struct DAGLayoutResult {
    std::shared_ptr<const CommitDAG> owner;                // set when the layout made its own graph
    std::shared_ptr<const std::vector<std::string>> names; // the nodes' branch names
    // x grows with the column.
    LaidOutNodes nodes;
    std::vector<DAGEdge> edges; // those whose both ends are laid out
    // Each edge's place in the whole layout's edge order (its child's column, then the parent's
    // place among the child's parents), which is the order the edges are drawn in.
    std::vector<std::uint64_t> edgeRanks;
    // The whole layout's size, known before any node is placed.
    double width = 180, height = 180;
    std::size_t columnCount = 0; // the nodes of the whole layout
    bool complete() const { return nodes.size() == columnCount; }
    // The column of each position in the graph's index, or noNode.
    static constexpr std::uint32_t noNode = ~std::uint32_t{0};
    std::vector<std::uint32_t> columnOfPosition;
    // Edges by the node columns they span: bin k lists the edges meeting columns k*binWidth up to
    // (k+1)*binWidth - 1, so a view finds its edges without testing the others. One list per bin,
    // since a long edge laid out late lands in bins filled before it.
    static constexpr std::size_t binWidth = 64;
    std::vector<std::vector<std::uint32_t>> binEdges;
};

// The column of a commit, if laid out.
std::optional<std::size_t> nodeOf(const DAGLayoutResult& layout, const CommitDAG& dag, const CommitID& id);
// The edges that meet the columns from `first` to `last` or pass over them, each once, in the whole
// layout's edge order.
std::vector<std::uint32_t> edgesMeeting(const DAGLayoutResult& layout, std::size_t first, std::size_t last);

// One computation: build, assignBranchColors, assignCommitsToBranches, computeLayout, read. Or, for a
// view that opens on the latest work of a long history: startLayout, then extendLayoutFrom as the
// view moves left, towards older commits. Each placed node is the whole layout's node in the same
// column and never moves, so what is laid out is always the end of the whole layout: the columns
// follow the latest commit among each commit's ancestors, which the graph's index keeps.
class DAGLayout {
public:
    static constexpr double nodeSpacingX = 60;
    static constexpr double nodeSpacingY = 50;

    DAGLayout(CommitMap commits, std::vector<Branch> branches);
    // From the graph's index and its branches by name; the graph must outlive the result.
    explicit DAGLayout(const CommitDAG& dag);

    const std::unordered_map<std::string, Rgb>& branchColors() const { return branchColors_; }
    // Commit hash to branch name, for the commits some walk reached.
    std::unordered_map<std::string, std::string> commitToBranch() const;
    // Commit hash to lane, for the commits laid out.
    std::unordered_map<std::string, int> columnAssignments() const;

    // "main" takes entry 0; the other branches, in list order, take entries 1 to 5 in turn.
    void assignBranchColors();
    // First-parent walks from each head, "main" first, then the others in list order; the first
    // walk to reach a commit keeps it. While the graph can tell in O(log n) whether a commit lies
    // on a head's first-parent line, a commit's walk is found only when it is placed, so a view of
    // a few columns walks nothing; a layout that grows past a small part of the history walks
    // every line once instead.
    void assignCommitsToBranches();
    // The whole layout, oldest first.
    DAGLayoutResult computeLayout();

    // A layout with no node placed yet, sized for the whole history, from what the graph's index
    // keeps (counts, tips, latest ancestors, the heads' lines): no pass over the history and no
    // commit read. A history whose ancestry has a cycle has no newest end to start from; it is laid
    // out whole.
    DAGLayoutResult startLayout();
    // Places nodes, newest first, until every column from `column` on is placed and every edge
    // meeting them is known: an edge into them from a parent not yet placed would cross them, so
    // the parent is placed too.
    void extendLayoutFrom(DAGLayoutResult& result, std::size_t column);
    // Places nodes, newest first, until the commit at `position` is placed, and no further.
    void extendLayoutTo(DAGLayoutResult& result, CommitDAG::Position position);

    // The whole computation in its order.
    static DAGLayoutResult layout(const CommitDAG& dag);

private:
    using Position = CommitDAG::Position;
    static constexpr Position none = CommitDAG::noPosition;
    DAGLayout(std::shared_ptr<const CommitDAG> owner, const CommitDAG* graph, std::vector<Branch> branches);
    bool isStored(Position p) const { return dag_->commitAtPosition(p) != nullptr; }
    Position firstParent(Position p) const;
    // The index in branches_ of the walk that keeps `p`, or -1.
    std::int32_t ownerOf(Position p) const;
    std::int32_t branchAt(Position p);
    void walkAll();
    DAGLayoutResult emptyLayout();

    // Oldest first: ready commits go by date, then id.
    struct Ready {
        double date;
        Position position;
    };
    bool later(const Ready& a, const Ready& b) const;
    void makeReady(std::vector<Ready>& heap, Position p);
    Position popEarliest(std::vector<Ready>& heap);
    void placeAllOldestFirst(DAGLayoutResult& result);
    // Places the next column (or, once no commit is ready, all that are left), with its edges.
    void placeNext(DAGLayoutResult& result);

    // Newest first: commits whose children are all placed, the latest ancestor's (date, id) on top.
    struct Available {
        double date;     // of the latest ancestor
        Position latest; // the latest ancestor
        Position position;
    };
    bool sortsBefore(const Available& a, const Available& b) const;
    void makeAvailable(Position p);
    // Places the commits sharing the latest ancestor of the newest commit not placed, in the
    // columns just before those placed; false when nothing is left.
    bool placePreviousRun(DAGLayoutResult& result);
    // Orders a run oldest first, as the whole layout does.
    void orderRun(Position latest);

    void place(DAGLayoutResult& result, Position p, std::size_t column);
    void addEdge(DAGLayoutResult& result, Position parent, Position child, std::uint32_t parentIndex);
    std::size_t slotOf(std::size_t column) const { return newestFirst_ ? columnCount_ - 1 - column : column; }

    std::shared_ptr<const CommitDAG> owner_;
    const CommitDAG* dag_;
    std::vector<Branch> branches_;
    std::vector<std::size_t> walkOrder_; // positions in branches_: "main" first
    std::unordered_map<std::string, Rgb> branchColors_;
    std::vector<std::pair<std::size_t, Position>> walkHeads_; // (index in branches_, stored head), walk order
    bool lazy_ = true;                   // walks found per commit; else branchOf_
    std::size_t lazyLookups_ = 0;
    std::vector<std::int32_t> branchOf_; // by position, once every line is walked: index in branches_, -1: none

    // The walk's state, by position in the graph's index (flat arrays, no object per commit).
    std::vector<std::int32_t> laneOfBranch_;
    std::vector<Rgb> colorOfBranch_;
    Rgb mainColor_;
    std::int32_t mainBranch_ = -1; // the branch named "main", whose name commits no walk reached show
    std::size_t columnCount_ = 0;
    // By slot: the columns in the order placed, from the oldest or from the newest.
    bool newestFirst_ = false;
    std::vector<Position> positionOfSlot_;
    std::vector<std::int32_t> branchOfSlot_;
    // Oldest first: parents not yet placed, for the commits with some placed and some not.
    std::unordered_map<Position, std::uint32_t> waiting_;
    std::vector<Ready> ready_; // a heap, the earliest on top
    // Newest first: children not yet placed, for the commits with some placed and some not.
    std::unordered_map<Position, std::uint32_t> unplacedChildren_;
    std::vector<Available> available_; // a heap
    std::vector<Position> run_;
    std::vector<std::uint32_t> openParents_; // by slot: stored parents not yet placed
    std::size_t closedSlots_ = 0;             // no slot before it has an open parent
    std::size_t nextColumn_ = 0;              // newest first: the run placed starts here
};

// The legend's entries: each branch of the list with the colour the layout gives it.
std::vector<std::pair<std::string, Rgb>> legendBranches(const std::vector<Branch>& branches);

// The legend as shown: the current branch first, then "main", then the rest in list order, each
// with the colour the layout gives it.
std::vector<std::pair<std::string, Rgb>> legendEntries(const std::vector<Branch>& branches,
                                                       const std::string& currentBranch);

} // namespace qv
