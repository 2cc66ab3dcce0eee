#pragma once

#include <QPointer>
#include <QWidget>

#include <optional>

#include "DAGLayout.h"

class QDialog;
class QLabel;
class QScrollArea;
class QScrollBar;
class QToolButton;

namespace qv {

class CommitDetailView;

// The colour under the graph.
QColor graphBackground();
// Paints the part of a laid-out graph inside `visible` (canvas points, before zoom): the background,
// the edges found through the layout's column bins whose bounding box meets it, then the nodes in
// it, found by binary search since x grows with the node order. Returns the number of nodes drawn.
int paintGraph(QPainter& p, const DAGLayoutResult& layout, const QRectF& visible,
               const std::optional<CommitID>& selected, std::optional<std::size_t> hovered);
// The positions of the nodes whose dots may reach into `visible`.
std::pair<std::size_t, std::size_t> visibleNodeRange(const DAGLayoutResult& layout, const QRectF& visible);

class DAGCanvas;

// The whole history graph as a picture: a dot per commit in its branch's lane and colour, lines
// from parents to children, a legend, zoom controls, and the detail panel of the clicked commit.
// It only reads the graph. The layout starts when the viewer is made and at each refresh (a new
// history revision), placing only the columns the view reaches from the newest end, and grows
// towards the oldest as the view scrolls or zooms out, never starting again for a hover, a selection
// or a zoom step. The canvas is only as large as the view and draws the part the scroll bars select,
// so no zoom puts a commit out of reach; the legend sits above the lanes, never over them. It opens
// on the current branch's head, the latest work, laying out the history back from the newest commit
// to it.
class DAGViewer : public QWidget {
    Q_OBJECT
public:
    explicit DAGViewer(const CommitDAG& dag, QWidget* parent = nullptr);
    ~DAGViewer() override;

    // Lays the graph out again; the selection stays while its commit exists.
    void refresh();

    double scale() const { return scale_; }
    void setScale(double scale);
    void zoomIn();
    void zoomOut();
    void resetZoom();
    // Pinch steps of one gesture: the zoom follows the magnification from the gesture's start.
    void beginPinch();
    void pinchBy(double delta);

    const std::optional<CommitID>& selectedCommitID() const { return selected_; }
    // A click on a node: selects it, or closes the panel when it was selected.
    void tapNode(const CommitID& id);

    const DAGLayoutResult& layout() const { return layout_; }
    int layoutCount() const { return layoutCount_; }
    CommitDetailView* detailPanel() const;
    DAGCanvas* canvas() const { return canvas_; }
    QScrollBar* horizontalScrollBar() const { return hbar_; }
    QScrollBar* verticalScrollBar() const { return vbar_; }
    // The zoomed drawing's top left corner in the canvas is at minus this (negative when the
    // drawing is smaller than the view and centred in it).
    QPointF scrollOffset() const;
    // Where the centre of the node in a column shows in the canvas widget, and the canvas point of
    // a widget point.
    QPointF nodeCentreInCanvas(std::size_t column) const;
    QPointF canvasPoint(QPointF widgetPoint) const;
    // The legend's entries in the order shown.
    std::vector<std::string> legendNames() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Scrolls the current branch's head into view, near the right edge with its history before it.
    void scrollToCurrentHead();
    void placeOverlays();
    void updateDetail();
    void updateZoomLabel();
    void updateScrollRanges();
    void fitLegend();
    // Extends the layout over the columns in view and as many again before them.
    void layOutView();
    friend class DAGCanvas;

    const CommitDAG& dag_;
    std::optional<DAGLayout> layoutState_;
    DAGLayoutResult layout_;
    int layoutCount_ = 0;
    bool openedOnHead_ = false;
    double scale_ = 1.0;
    double pinchMagnification_ = 1.0;
    std::optional<CommitID> selected_;
    DAGCanvas* canvas_;
    QScrollBar* hbar_;
    QScrollBar* vbar_;
    QWidget* topBar_;
    QScrollArea* legendScroll_;
    QWidget* legend_;
    QLabel* zoomLabel_;
    QPointer<CommitDetailView> detail_;
};

// The painted canvas: the size of the view.
class DAGCanvas : public QWidget {
    Q_OBJECT
public:
    explicit DAGCanvas(DAGViewer& viewer);
    void setHovered(std::optional<std::size_t> node);
    std::optional<std::size_t> hovered() const { return hovered_; } // a column
    std::optional<std::size_t> nodeAt(QPointF widgetPoint) const;
    int lastPaintedNodes() const { return lastPainted_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    DAGViewer& viewer_;
    std::optional<std::size_t> hovered_;
    int lastPainted_ = 0;
};

} // namespace qv

namespace qv {
class SongProject;
// The song screen's window around the viewer: titled "Commit Graph", with a "Done" button; the
// graph is laid out again whenever the song's history moves.
QDialog* makeDAGViewerSheet(const SongProject& project, QWidget* parent);
} // namespace qv
