/*
 * Lays out a plug-in chain as a left-to-right row on the graph's horizontal mid line: an input
 * terminal, one card per plug-in by its position in the vector, then an output terminal.
 * contentWidth, cardCentreX and outputCentreX all build on the same sum of padding, terminals,
 * cards and gaps, so they agree, and edges is built on them. dropIndex turns a sideways drag
 * offset into a card slot. ChainDrag keeps the dragged id, offset and target across change calls
 * until end reports the reorder and clears all three.
 */
#include "ChainGraphModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qv::chain_graph {

namespace {
// One card plus its gap, 140 points: the step between neighbouring card centres.
constexpr double slot = nodeWidth + nodeSpacing;
constexpr double mid = graphHeight / 2;

// An empty chain takes the room of one card, so the output terminal stays where a single card
// would end.
std::size_t laidOut(std::size_t count) { return std::max<std::size_t>(count, 1); }

std::string milliseconds(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", seconds * 1000.0);
    return text;
}

std::optional<std::size_t> indexOf(const std::vector<Plugin>& chain, const Uuid& id) {
    for (std::size_t i = 0; i < chain.size(); ++i)
        if (chain[i].id == id) return i;
    return std::nullopt;
}
} // namespace

// Example: three plug-ins give 32 + 120 + 80 + 300 + 80 = 612 points; an empty chain gives 332.
double contentWidth(std::size_t count) {
    const auto n = static_cast<double>(laidOut(count));
    return 2 * padding + 2 * terminalWidth + 2 * nodeSpacing + n * nodeWidth + (n - 1) * nodeSpacing;
}
double inputCentreX() { return padding + terminalWidth / 2; }
double cardCentreX(std::size_t index) {
    // Card 0 centres at 166, and each next card sits 140 further right.
    return padding + terminalWidth + nodeSpacing + nodeWidth / 2 + static_cast<double>(index) * slot;
}
double outputCentreX(std::size_t count) {
    const auto n = static_cast<double>(laidOut(count));
    return padding + terminalWidth + nodeSpacing + n * nodeWidth + (n - 1) * nodeSpacing + nodeSpacing +
           terminalWidth / 2;
}

std::vector<Plugin> sortedChain(std::vector<Plugin> plugins) {
    std::stable_sort(plugins.begin(), plugins.end(), [](const Plugin& a, const Plugin& b) { return a.order < b.order; });
    return plugins;
}

std::vector<Edge> edges(const std::vector<Plugin>& chain) {
    const Point inputRight{padding + terminalWidth, mid};
    const Point outputLeft{outputCentreX(chain.size()) - terminalWidth / 2, mid};
    // Without plug-ins a single solid edge joins input to output.
    if (chain.empty()) return {{inputRight, outputLeft, true}};
    std::vector<Edge> list;
    // Edges follow positions in chain, not the order field.
    list.push_back({inputRight, {cardCentreX(0) - nodeWidth / 2, mid}, !chain[0].isBypassed});
    for (std::size_t i = 0; i + 1 < chain.size(); ++i)
        list.push_back({{cardCentreX(i) + nodeWidth / 2, mid}, {cardCentreX(i + 1) - nodeWidth / 2, mid},
                        !chain[i + 1].isBypassed});
    list.push_back({{cardCentreX(chain.size() - 1) + nodeWidth / 2, mid}, outputLeft, true});
    return list;
}

std::size_t dropIndex(std::size_t index, double dx, std::size_t count) {
    if (count == 0) return 0;
    // Example with a slot of 140: card 1 dragged by +70 rounds to +1 and targets index 2, while a
    // drag of -60 rounds to 0 and stays put. A non-finite offset counts as no move.
    const double slots = std::isfinite(dx) ? std::round(dx / slot) : 0.0; // std::round: halves away from zero
    const double target = std::clamp(static_cast<double>(index) + slots, 0.0, static_cast<double>(count - 1));
    return static_cast<std::size_t>(target);
}

CardControls cardControls(GraphKind kind, bool isReadOnly, bool isUnavailable) {
    CardControls c;
    c.showsBypass = !isUnavailable;
    c.bypassEnabled = !isUnavailable && !isReadOnly;
    c.showsEditorButton = kind == GraphKind::master && !isUnavailable;
    c.showsRemove = !isReadOnly;
    c.dragEnabled = !isReadOnly;
    c.tapOpensEditor = kind == GraphKind::track && !isUnavailable;
    return c;
}

std::optional<std::vector<std::string>> trackLatencyLabel(std::size_t count, std::optional<double> latency,
                                                          std::optional<double> compensation) {
    // Hidden for an empty chain, an unknown latency, or when neither latency nor compensation is
    // above 0; a NaN fails both tests. Example: 0.0125 s with no compensation reads Latency:
    // 12.5ms, Compensation: +0.0ms.
    if (count == 0 || !latency || !(*latency > 0 || compensation.value_or(0) > 0)) return std::nullopt;
    return std::vector<std::string>{"Latency: " + milliseconds(*latency) + "ms",
                                    "Compensation: +" + milliseconds(compensation.value_or(0)) + "ms"};
}

std::optional<std::string> masterLatencyLabel(std::size_t count, double latencySeconds) {
    if (count == 0 || !(latencySeconds > 0)) return std::nullopt;
    return "Master Latency: " + milliseconds(latencySeconds) + "ms";
}

void ChainDrag::change(const std::vector<Plugin>& chain, const Uuid& pluginID, double dx) {
    draggingPluginID_ = pluginID;
    dragOffsetX_ = dx;
    // If the plug-in id is not in chain, the previous drop target is kept, while the id and offset
    // still change.
    if (const auto index = indexOf(chain, pluginID)) dropTargetIndex_ = dropIndex(*index, dx, chain.size());
}

std::optional<ChainDrag::Reorder> ChainDrag::end(const std::vector<Plugin>& chain) {
    std::optional<Reorder> reorder;
    // No reorder is made when the card was dropped on its own slot or has left the chain; the
    // state is cleared in every case.
    if (draggingPluginID_ && dropTargetIndex_)
        if (const auto index = indexOf(chain, *draggingPluginID_); index && *index != *dropTargetIndex_)
            reorder = Reorder{*index, *dropTargetIndex_};
    draggingPluginID_.reset();
    dragOffsetX_ = 0;
    dropTargetIndex_.reset();
    return reorder;
}

bool ChainDrag::isDropTarget(const std::vector<Plugin>& chain, std::size_t index) const {
    return dropTargetIndex_ == index && index < chain.size() && draggingPluginID_ != chain[index].id;
}

} // namespace qv::chain_graph
