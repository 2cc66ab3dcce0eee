#pragma once

#include "ChainGraphModel.h"
#include "PluginSongEditing.h"

#include <QFrame>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QScrollArea;

namespace qv {

class PluginBrowserView;
class PluginCatalogue;
class PluginChainGraphView;

// One plug-in of the chain: its name and buttons; dragged sideways to reorder.
class PluginNodeView : public QFrame {
    Q_OBJECT
public:
    PluginNodeView(PluginChainGraphView& graph, const Plugin& plugin, QWidget* parent);
    const Plugin& plugin() const { return plugin_; }
    void setFlags(bool isSelected, bool isDragging, bool isDropTarget);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    PluginChainGraphView& graph_;
    Plugin plugin_;
    bool unavailable_ = false;
    bool isSelected_ = false, isDragging_ = false, isDropTarget_ = false;
    QPointF pressAt_;
    bool pressed_ = false, moved_ = false;
};

// A track's or the master bus's effect chain drawn as a signal flow from input to output. Every
// edit goes through the song, followed by onSave; the caller passes the new chain with setPlugins.
class PluginChainGraphView : public QWidget {
    Q_OBJECT
public:
    PluginChainGraphView(chain_graph::GraphKind kind, std::optional<Uuid> trackID, std::vector<Plugin> plugins,
                         PluginChainEditing& song, bool isReadOnly, std::function<void()> onSave,
                         PluginCatalogue& catalogue, QWidget* parent = nullptr);

    void setPlugins(std::vector<Plugin> plugins);
    const std::vector<Plugin>& chain() const { return chain_; }
    const chain_graph::ChainDrag& drag() const { return drag_; }
    const std::optional<Uuid>& selectedPluginID() const { return selectedPluginID_; }

    // The card's actions, also reachable for tests.
    void tapped(const Plugin& plugin);
    void dragChanged(const Plugin& plugin, double dx);
    void dragEnded();
    void toggleBypass(const Plugin& plugin);
    void remove(const Plugin& plugin);
    void openEditor(const Plugin& plugin);
    // Opens the browser as a window-modal sheet and returns at once.
    PluginBrowserView* showBrowser();

    chain_graph::GraphKind kind() const { return kind_; }
    bool isReadOnly() const { return isReadOnly_; }
    bool isUnavailable(const Plugin& plugin) const;
    // The plug-in's URI when its probe ran out of time (a busy machine, not a missing plug-in), so
    // the card can say so and offer another try.
    std::optional<std::string> timedOutURI(const Plugin& plugin) const;
    bool cardControlsAllowDrag() const;

private:
    friend class ChainCanvas;
    void rebuild();
    void layoutCards();
    void resizeEvent(QResizeEvent* event) override;
    void afterEdit();

    chain_graph::GraphKind kind_;
    std::optional<Uuid> trackID_;
    std::vector<Plugin> chain_;
    PluginChainEditing& song_;
    bool isReadOnly_;
    std::function<void()> onSave_;
    PluginCatalogue& catalogue_;
    std::optional<Uuid> selectedPluginID_;
    chain_graph::ChainDrag drag_;

    QWidget* canvas_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QLabel* latency_ = nullptr;
    std::vector<PluginNodeView*> cards_;
};

} // namespace qv
