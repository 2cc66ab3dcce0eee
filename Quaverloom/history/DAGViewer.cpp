#include "DAGViewer.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QToolTip>

#include <algorithm>

#include "CommitDetailView.h"
#include "HistoryPaint.h"
#include "HistoryRules.h"

namespace qv {

namespace {
constexpr double glowRadius = 14, dotRadius = 10, centreRadius = 4;
// The farthest a drawn node reaches from its centre: the selected glow, scaled.
constexpr double nodeReach = (glowRadius + 8) * 1.3;

QColor overlayBackground() { return QColor::fromRgbF(0.1f, 0.1f, 0.1f, 0.8f); }
QColor secondaryOnDark() { return QColor(170, 170, 176); }

void drawPill(QPainter& p, const QRectF& r) {
    QPainterPath pill;
    pill.addRoundedRect(r, 8, 8);
    p.fillPath(pill, overlayBackground());
}

// The legend: a dot and a name per branch.
class BranchLegend : public QWidget {
public:
    explicit BranchLegend(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("branchLegend")); }
    void setBranches(std::vector<std::pair<std::string, Rgb>> branches) {
        branches_ = std::move(branches);
        updateGeometry();
        adjustSize();
        update();
    }
    const std::vector<std::pair<std::string, Rgb>>& branches() const { return branches_; }
    QSize sizeHint() const override {
        const QFontMetrics fm(captionFont());
        int w = 24;
        for (std::size_t i = 0; i < branches_.size(); ++i)
            w += 10 + 6 + fm.horizontalAdvance(QString::fromStdString(branches_[i].first)) + (i ? 16 : 0);
        return {w, std::max(fm.height(), 10) + 16};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        drawPill(p, rect());
        p.setFont(captionFont());
        const QFontMetrics fm(p.font());
        double x = 12;
        const double cy = height() / 2.0;
        for (const auto& [name, color] : branches_) {
            p.setPen(Qt::NoPen);
            p.setBrush(toQColor(color));
            p.drawEllipse(QPointF(x + 5, cy), 5, 5);
            x += 16;
            const QString text = QString::fromStdString(name);
            p.setPen(secondaryOnDark());
            p.drawText(QPointF(x, cy + (fm.ascent() - fm.descent()) / 2.0), text);
            x += fm.horizontalAdvance(text) + 16;
        }
    }

private:
    QFont captionFont() const {
        QFont f = font();
        f.setPointSizeF(f.pointSizeF() * 0.85);
        return f;
    }
    std::vector<std::pair<std::string, Rgb>> branches_;
};

class Pill : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        drawPill(p, rect());
    }
};

QIcon symbolIcon(std::string_view name) {
    QPixmap pixmap(40, 40);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    drawHistorySymbol(p, name, QRectF(4, 4, 32, 32), QColor(225, 225, 230));
    return QIcon(pixmap);
}

void drawNode(QPainter& p, const DAGNode& node, bool selected, bool hovered) {
    const double scale = selected ? 1.3 : hovered ? 1.15 : 1.0;
    const QPointF c(node.x, node.y);
    // The glow: a soft disc, wider for the selected node.
    const double blur = selected ? 8 : 4;
    const double outer = (glowRadius + blur) * scale;
    QRadialGradient glow(c, outer);
    glow.setColorAt(0, toQColor(node.color, 0.4));
    glow.setColorAt(glowRadius * scale / outer, toQColor(node.color, 0.3));
    glow.setColorAt(1, toQColor(node.color, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(c, outer, outer);
    p.setBrush(toQColor(node.color));
    p.drawEllipse(c, dotRadius * scale, dotRadius * scale);
    p.setBrush(QColor::fromRgbF(1, 1, 1, 0.8f));
    p.drawEllipse(c, centreRadius * scale, centreRadius * scale);
}

void drawEdge(QPainter& p, const DAGEdge& e) {
    p.setPen(QPen(toQColor(e.color, 0.6), 2, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    p.setBrush(Qt::NoBrush);
    if (e.isMerge || e.from.y != e.to.y) {
        const double mx = (e.from.x + e.to.x) * 0.5;
        QPainterPath path(QPointF(e.from.x, e.from.y));
        path.cubicTo(QPointF(mx, e.from.y), QPointF(mx, e.to.y), QPointF(e.to.x, e.to.y));
        p.drawPath(path);
    } else {
        p.drawLine(QPointF(e.from.x, e.from.y), QPointF(e.to.x, e.to.y));
    }
}
} // namespace

std::pair<std::size_t, std::size_t> visibleNodeRange(const DAGLayoutResult& layout, const QRectF& visible) {
    const auto& nodes = layout.nodes;
    const auto begin = std::lower_bound(nodes.begin(), nodes.end(), visible.left() - nodeReach,
                                        [](const DAGNode& n, double x) { return n.x < x; });
    const auto end = std::upper_bound(begin, nodes.end(), visible.right() + nodeReach,
                                      [](double x, const DAGNode& n) { return x < n.x; });
    return {static_cast<std::size_t>(begin - nodes.begin()), static_cast<std::size_t>(end - nodes.begin())};
}

int paintGraph(QPainter& p, const DAGLayoutResult& layout, const QRectF& visible,
               const std::optional<CommitID>& selected, std::optional<std::size_t> hovered) {
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF area = visible.adjusted(-2, -2, 2, 2);
    for (const DAGEdge& e : layout.edges) {
        const double left = std::min(e.from.x, e.to.x), right = std::max(e.from.x, e.to.x);
        const double top = std::min(e.from.y, e.to.y), bottom = std::max(e.from.y, e.to.y);
        if (right < area.left() || left > area.right() || bottom < area.top() || top > area.bottom()) continue;
        drawEdge(p, e);
    }
    const auto [begin, end] = visibleNodeRange(layout, visible);
    int drawn = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const DAGNode& node = layout.nodes[i];
        if (node.y + nodeReach < visible.top() || node.y - nodeReach > visible.bottom()) continue;
        drawNode(p, node, selected && *selected == node.id(), hovered == i);
        ++drawn;
    }
    return drawn;
}

// ---- canvas ----

DAGCanvas::DAGCanvas(DAGViewer& viewer) : QWidget(nullptr), viewer_(viewer) {
    setObjectName(QStringLiteral("dagCanvas"));
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void DAGCanvas::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    p.fillRect(event->rect(), QColor::fromRgbF(0.08f, 0.08f, 0.08f));
    const double s = viewer_.scale();
    p.scale(s, s);
    const QRectF visible(event->rect().x() / s, event->rect().y() / s, event->rect().width() / s,
                         event->rect().height() / s);
    lastPainted_ = paintGraph(p, viewer_.layout(), visible, viewer_.selectedCommitID(), hovered_);
}

std::optional<std::size_t> DAGCanvas::nodeAt(QPointF point) const {
    const double s = viewer_.scale();
    const QPointF at(point.x() / s, point.y() / s);
    const auto [begin, end] = visibleNodeRange(viewer_.layout(), QRectF(at, QSizeF(0, 0)));
    for (std::size_t i = begin; i < end; ++i) {
        const DAGNode& n = viewer_.layout().nodes[i];
        const double dx = n.x - at.x(), dy = n.y - at.y();
        if (dx * dx + dy * dy <= glowRadius * glowRadius) return i;
    }
    return std::nullopt;
}

void DAGCanvas::setHovered(std::optional<std::size_t> node) {
    if (hovered_ == node) return;
    hovered_ = node;
    update();
}

void DAGCanvas::mouseMoveEvent(QMouseEvent* event) { setHovered(nodeAt(event->position())); }

void DAGCanvas::leaveEvent(QEvent*) { setHovered(std::nullopt); }

void DAGCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    if (const auto node = nodeAt(event->position())) viewer_.tapNode(viewer_.layout().nodes[*node].id());
}

bool DAGCanvas::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        if (const auto node = nodeAt(help->pos())) {
            QToolTip::showText(help->globalPos(),
                               plainToolTip(QString::fromStdString(nodeToolTip(*viewer_.layout().nodes[*node].commit))), this);
        } else {
            QToolTip::hideText();
            event->ignore();
        }
        return true;
    }
    return QWidget::event(event);
}

// ---- viewer ----

DAGViewer::DAGViewer(const CommitDAG& dag, QWidget* parent) : QWidget(parent), dag_(dag) {
    setObjectName(QStringLiteral("dagViewer"));
    setMinimumSize(480, 320);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("dagScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->setAlignment(Qt::AlignCenter);
    scroll_->viewport()->setAutoFillBackground(false);
    canvas_ = new DAGCanvas(*this);
    scroll_->setWidget(canvas_);
    scroll_->viewport()->installEventFilter(this);
    canvas_->installEventFilter(this);

    topBar_ = new QWidget(this);
    auto* bar = new QHBoxLayout(topBar_);
    legend_ = new BranchLegend(topBar_);
    bar->addWidget(legend_, 0, Qt::AlignVCenter);
    bar->addStretch(1);
    auto* zoom = new Pill(topBar_);
    zoom->setObjectName(QStringLiteral("zoomControls"));
    auto* zoomRow = new QHBoxLayout(zoom);
    zoomRow->setContentsMargins(12, 8, 12, 8);
    zoomRow->setSpacing(8);
    const auto button = [&](const char* name, const char* symbol, const char* tip) {
        auto* b = new QToolButton(zoom);
        b->setObjectName(QString::fromLatin1(name));
        b->setIcon(symbolIcon(symbol));
        b->setIconSize(QSize(20, 20));
        b->setAutoRaise(true);
        b->setToolTip(QString::fromLatin1(tip));
        return b;
    };
    auto* out = button("zoomOut", "minus.magnifyingglass", "Zoom out");
    zoomLabel_ = new QLabel(zoom);
    zoomLabel_->setObjectName(QStringLiteral("zoomLabel"));
    zoomLabel_->setFixedWidth(40);
    zoomLabel_->setAlignment(Qt::AlignCenter);
    zoomLabel_->setStyleSheet(QStringLiteral("color: rgb(170,170,176);"));
    auto* in = button("zoomIn", "plus.magnifyingglass", "Zoom in");
    auto* reset = button("zoomReset", "1.magnifyingglass", "Actual size");
    zoomRow->addWidget(out);
    zoomRow->addWidget(zoomLabel_);
    zoomRow->addWidget(in);
    zoomRow->addWidget(reset);
    bar->addWidget(zoom, 0, Qt::AlignVCenter);
    connect(out, &QToolButton::clicked, this, &DAGViewer::zoomOut);
    connect(in, &QToolButton::clicked, this, &DAGViewer::zoomIn);
    connect(reset, &QToolButton::clicked, this, &DAGViewer::resetZoom);

    refresh();
    updateZoomLabel();
}

DAGViewer::~DAGViewer() = default;

CommitDetailView* DAGViewer::detailPanel() const { return detail_.data(); }

void DAGViewer::refresh() {
    DAGLayout layout(dag_);
    layout.assignBranchColors();
    layout.assignCommitsToBranches();
    layout_ = layout.computeLayout();
    ++layoutCount_;
    static_cast<BranchLegend*>(legend_)->setBranches(legendBranches(dag_.allBranches()));
    setScale(scale_);
    updateDetail();
    canvas_->setHovered(std::nullopt);
    canvas_->update();
}

void DAGViewer::setScale(double scale) {
    scale_ = clampZoom(scale);
    // The scrollable area follows the zoom, so every part of the drawing can be reached.
    canvas_->setFixedSize(static_cast<int>(std::ceil(layout_.width * scale_)),
                          static_cast<int>(std::ceil(layout_.height * scale_)));
    canvas_->update();
    updateZoomLabel();
}

void DAGViewer::zoomIn() { setScale(zoomedIn(scale_)); }
void DAGViewer::zoomOut() { setScale(zoomedOut(scale_)); }
void DAGViewer::resetZoom() { setScale(1.0); }

void DAGViewer::beginPinch() { pinchMagnification_ = 1.0; }

void DAGViewer::pinchBy(double delta) {
    pinchMagnification_ *= 1.0 + delta;
    setScale(pinchZoom(pinchMagnification_));
}

void DAGViewer::updateZoomLabel() { zoomLabel_->setText(QString::fromStdString(zoomPercentText(scale_))); }

void DAGViewer::tapNode(const CommitID& id) {
    if (selected_ == id)
        selected_.reset();
    else
        selected_ = id;
    updateDetail();
    canvas_->update();
}

QPointF DAGViewer::nodeCentreInCanvas(std::size_t node) const {
    return {layout_.nodes[node].x * scale_, layout_.nodes[node].y * scale_};
}

void DAGViewer::updateDetail() {
    const DAGNode* node = nullptr;
    if (selected_)
        for (const auto& n : layout_.nodes)
            if (n.id() == *selected_) {
                node = &n;
                break;
            }
    if (detail_ && (!node || detail_->commitID() != node->id())) {
        detail_->hide();
        detail_->deleteLater();
        detail_ = nullptr;
    }
    if (node && !detail_) {
        detail_ = new CommitDetailView(*node->commit, node->branchName, node->color, this);
        detail_->show();
    }
    placeOverlays();
}

void DAGViewer::placeOverlays() {
    scroll_->setGeometry(rect());
    const int barHeight = topBar_->sizeHint().height();
    topBar_->setGeometry(0, 0, width() - scroll_->verticalScrollBar()->sizeHint().width(), barHeight);
    topBar_->raise();
    if (detail_) {
        detail_->adjustSize();
        const QSize size = detail_->sizeHint().expandedTo(QSize(280, 0));
        const int margin = 11;
        detail_->setGeometry(width() - size.width() - margin - scroll_->verticalScrollBar()->sizeHint().width(),
                             height() - size.height() - margin - scroll_->horizontalScrollBar()->sizeHint().height(),
                             size.width(), size.height());
        detail_->raise();
    }
}

void DAGViewer::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgbF(0.08f, 0.08f, 0.08f));
}

void DAGViewer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeOverlays();
}

bool DAGViewer::event(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::BeginNativeGesture) beginPinch();
        if (gesture->gestureType() == Qt::ZoomNativeGesture) pinchBy(gesture->value());
        // Accepted, so the pinch is not handed on to the canvas's parents as well.
        gesture->accept();
        return true;
    }
    return QWidget::event(event);
}

bool DAGViewer::eventFilter(QObject* watched, QEvent* event) {
    // Pinches over the canvas reach the viewer.
    if (event->type() == QEvent::NativeGesture && (watched == canvas_ || watched == scroll_->viewport()))
        return DAGViewer::event(event);
    return QWidget::eventFilter(watched, event);
}

} // namespace qv

#include <QDialog>
#include <QPushButton>
#include <QVBoxLayout>

#include "project/SongProject.h"

namespace qv {

QDialog* makeDAGViewerSheet(const SongProject& project, QWidget* parent) {
    auto* sheet = new QDialog(parent);
    sheet->setWindowTitle(QStringLiteral("Commit Graph"));
    sheet->setWindowModality(Qt::WindowModal);
    sheet->resize(960, 600);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 8);
    auto* viewer = new DAGViewer(project.dag(), sheet);
    layout->addWidget(viewer, 1);
    auto* done = new QPushButton(QStringLiteral("Done"), sheet);
    done->setObjectName(QStringLiteral("dagViewerDone"));
    done->setAutoDefault(false);
    layout->addWidget(done, 0, Qt::AlignRight);
    layout->setSpacing(8);
    QObject::connect(done, &QPushButton::clicked, sheet, &QDialog::accept);
    QObject::connect(&project, &SongProject::stateVersionChanged, viewer, &DAGViewer::refresh);
    return sheet;
}

} // namespace qv
