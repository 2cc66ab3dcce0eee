#pragma once

#include "model/ProjectState.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// Geometry and rules of a plug-in chain drawn as a signal flow, shared by the track and master
// graphs. Points, origin top left.
namespace chain_graph {
inline constexpr double nodeWidth = 100, nodeHeight = 70, nodeSpacing = 40, terminalWidth = 60,
                        graphHeight = 120, padding = 16;

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Edge {
    Point from, to;
    bool isActive = true;
    bool operator==(const Edge&) const = default;
};

// An empty chain is laid out as one card wide.
double contentWidth(std::size_t pluginCount);
double inputCentreX();
double cardCentreX(std::size_t index);
double outputCentreX(std::size_t pluginCount);

// The chain sorted by order (stable), as both graphs show it.
std::vector<Plugin> sortedChain(std::vector<Plugin> plugins);
// Each edge shows whether the plug-in it leads into plays; the edge into the output is always solid.
std::vector<Edge> edges(const std::vector<Plugin>& chain);
// One slot per card and gap, halves away from zero, kept inside the chain.
std::size_t dropIndex(std::size_t index, double dx, std::size_t pluginCount);

// Which controls a card and a graph offer.
struct CardControls {
    bool showsBypass = false;
    bool bypassEnabled = false;
    bool showsEditorButton = false; // master cards only
    bool showsRemove = false;
    bool dragEnabled = false;
    bool tapOpensEditor = false;
    bool operator==(const CardControls&) const = default;
};
enum class GraphKind { track, master };
CardControls cardControls(GraphKind kind, bool isReadOnly, bool isUnavailable);
inline bool showsAddButtons(bool isReadOnly) { return !isReadOnly; }

// Text of the latency row under the graph; nothing when it is hidden.
std::optional<std::vector<std::string>> trackLatencyLabel(std::size_t pluginCount, std::optional<double> latency,
                                                          std::optional<double> compensation);
std::optional<std::string> masterLatencyLabel(std::size_t pluginCount, double latencySeconds);

// A card being dragged sideways. `end` says which reorder to commit, if any, and resets.
class ChainDrag {
public:
    struct Reorder {
        std::size_t from = 0, to = 0;
        bool operator==(const Reorder&) const = default;
    };
    void change(const std::vector<Plugin>& chain, const Uuid& pluginID, double dx);
    std::optional<Reorder> end(const std::vector<Plugin>& chain);

    const std::optional<Uuid>& draggingPluginID() const { return draggingPluginID_; }
    double dragOffsetX() const { return dragOffsetX_; }
    const std::optional<std::size_t>& dropTargetIndex() const { return dropTargetIndex_; }
    // The dragged card itself is never the drop target.
    bool isDropTarget(const std::vector<Plugin>& chain, std::size_t index) const;

private:
    std::optional<Uuid> draggingPluginID_;
    double dragOffsetX_ = 0;
    std::optional<std::size_t> dropTargetIndex_;
};
} // namespace chain_graph

} // namespace qv
