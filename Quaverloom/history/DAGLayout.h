#pragma once

// The commit graph as drawable geometry: one node per commit, left to right in topological order,
// one lane per branch with "main" on top, one edge from each parent to its child.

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

struct DAGLayoutResult {
    std::shared_ptr<const CommitDAG> owner;                // set when the layout made its own graph
    std::shared_ptr<const std::vector<std::string>> names; // the nodes' branch names
    // The nodes laid out so far, a prefix of the whole layout's; x grows with the position.
    std::vector<DAGNode> nodes;
    std::vector<DAGEdge> edges; // those whose both ends are laid out, in the whole layout's order
    // The whole layout's size, known before any node is placed.
    double width = 180, height = 180;
    std::size_t columnCount = 0; // the nodes of the whole layout
    bool complete() const { return nodes.size() == columnCount; }
    // The node of each position in the graph's index, or noNode.
    static constexpr std::uint32_t noNode = ~std::uint32_t{0};
    std::vector<std::uint32_t> nodeOfPosition;
    // Edges by the node columns they span: bin k lists the edges meeting nodes k*binWidth up to
    // (k+1)*binWidth - 1, so a view finds its edges without testing the others. One list per bin,
    // since a long edge laid out late lands in bins filled before it.
    static constexpr std::size_t binWidth = 64;
    std::vector<std::vector<std::uint32_t>> binEdges;
};

// The node of a commit, if laid out.
std::optional<std::size_t> nodeOf(const DAGLayoutResult& layout, const CommitDAG& dag, const CommitID& id);
// The edges that meet the nodes from `first` to `last` (positions in `nodes`) or pass over them,
// each once, in edge order.
std::vector<std::uint32_t> edgesMeeting(const DAGLayoutResult& layout, std::size_t first, std::size_t last);

// One computation: build, assignBranchColors, assignCommitsToBranches, computeLayout, read. Or, for a
// view that shows a few columns of a long history: startLayout, then extendLayout as the view moves
// right. Columns come in the whole layout's order and a placed node never moves, so an extended
// layout is always a prefix of the whole one.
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
    DAGLayoutResult computeLayout();

    // A layout with no node placed yet, sized for the whole history, from what the graph's index
    // keeps (counts, roots, the heads' lines): no pass over the history and no commit read.
    DAGLayoutResult startLayout();
    // Places nodes until the first `columns` are placed and every edge meeting them is known: an
    // edge from a placed parent to a child not yet placed would cross them, so its child is
    // placed too.
    void extendLayout(DAGLayoutResult& result, std::size_t columns);
    // Places nodes until the commit at `position` is placed, and no further.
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
    // Ready commits go by date, then id.
    struct Ready {
        double date;
        Position position;
    };
    bool later(const Ready& a, const Ready& b) const;
    void makeReady(Position p);
    // Places the next column (or, once no commit is ready, all that are left), with its edges.
    void placeNext(DAGLayoutResult& result);
    void place(DAGLayoutResult& result, Position p);
    void addEdges(DAGLayoutResult& result, Position child);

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
    // Parents not yet placed, for the commits with some placed and some not: only the frontier.
    std::unordered_map<Position, std::uint32_t> waiting_;
    std::vector<std::uint32_t> openEdges_;   // by column: children not yet placed
    std::vector<std::int32_t> branchOfColumn_;
    std::vector<Ready> ready_;               // a heap, the earliest on top
    std::vector<Position> placedOrder_;      // the position of each placed column
    std::size_t oldestOpen_ = 0;             // no column before it has an open edge
};

// The legend's entries: each branch of the list with the colour the layout gives it.
std::vector<std::pair<std::string, Rgb>> legendBranches(const std::vector<Branch>& branches);

// The legend as shown: the current branch first, then "main", then the rest in list order, each
// with the colour the layout gives it.
std::vector<std::pair<std::string, Rgb>> legendEntries(const std::vector<Branch>& branches,
                                                       const std::string& currentBranch);

} // namespace qv
