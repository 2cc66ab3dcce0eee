/*
 * A zoomable, scrollable view of the commit graph, with a branch legend, zoom buttons and a detail
 * panel for the selected commit. DAGViewer owns a DAGLayout and its growing result: refresh starts
 * an empty layout sized for the whole history, and layOutView extends it towards older columns
 * whenever the horizontal scroll or a canvas paint might uncover unplaced ones. DAGCanvas paints
 * through the viewer's scale and scroll offset and hit-tests nodes for hover, tooltips and clicks.
 * Until the first show puts the view on the current head, layOutView places nothing, so the scroll
 * position never triggers a layout of the wrong end.
 */
#include "DAGViewer.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRadialGradient>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QToolTip>
#include <QGridLayout>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <tuple>

#include "CommitDetailView.h"
#include "DAGNodeSize.h"
#include "HistoryPaint.h"
#include "ui/UserText.h"
#include "HistoryRules.h"

namespace qv {

using namespace dagnode;

namespace {

QColor overlayBackground() { return QColor::fromRgbF(0.1f, 0.1f, 0.1f, 0.8f); }
QColor secondaryOnDark() { return QColor(170, 170, 176); }

// Only the rounded shape is filled, so in a cached overlay the corners stay transparent and the
// graph's colour shows through.
void drawPill(QPainter& p, const QRectF& r) {
    QPainterPath pill;
    pill.addRoundedRect(r, 8, 8);
    p.fillPath(pill, overlayBackground());
}

// An overlay painted once into a pixmap and copied at every repaint of the graph below it: text
// layout and rounded translucent fills cost more than the graph's own frame.
class CachedOverlay : public QWidget {
public:
    using QWidget::QWidget;

protected:
    virtual void paintContent(QPainter& p) = 0;
    // Callers use this when what paintContent draws has changed; the next paint rebuilds the
    // pixmap.
    void invalidate() {
        cache_ = QPixmap();
        update();
    }
    void paintEvent(QPaintEvent*) override {
        const double ratio = devicePixelRatioF();
        // Rebuilt when empty or when the device-pixel size no longer matches: a 100×30 widget at
        // ratio 2 needs a 200×60 pixmap, so moving to a screen with another ratio also repaints
        // the content. Setting the pixmap's ratio lets paintContent draw in widget coordinates.
        if (cache_.isNull() || cache_.size() != size() * ratio) {
            cache_ = QPixmap(size() * ratio);
            cache_.setDevicePixelRatio(ratio);
            cache_.fill(Qt::transparent);
            QPainter p(&cache_);
            p.setRenderHint(QPainter::Antialiasing);
            paintContent(p);
        }
        QPainter(this).drawPixmap(0, 0, cache_);
    }
    void changeEvent(QEvent* event) override {
        // These change the caption font or colours, so the cached drawing is dropped and rebuilt
        // at the next paint.
        if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange ||
            event->type() == QEvent::StyleChange)
            cache_ = QPixmap();
        QWidget::changeEvent(event);
    }

private:
    QPixmap cache_;
};

// The legend: a dot and a name per branch.
class BranchLegend : public CachedOverlay {
public:
    explicit BranchLegend(QWidget* parent) : CachedOverlay(parent) { setObjectName(QStringLiteral("branchLegend")); }
    void setBranches(std::vector<std::pair<std::string, Rgb>> branches) {
        branches_ = std::move(branches);
        updateGeometry();
        adjustSize();
        invalidate();
    }
    const std::vector<std::pair<std::string, Rgb>>& branches() const { return branches_; }
    // Mirrors paintContent's advances: 12 on each side, 16 per entry for the dot and its gap, the
    // name, and 16 between entries. Two 40-pixel names give 24 + 56 + 56 + 16 = 152. The height
    // leaves 8 above and below a line at least 10 high.
    QSize sizeHint() const override {
        const QFontMetrics fm(captionFont());
        int w = 24;
        for (std::size_t i = 0; i < branches_.size(); ++i)
            w += 10 + 6 + fm.horizontalAdvance(QString::fromStdString(branches_[i].first)) + (i ? 16 : 0);
        return {w, std::max(fm.height(), 10) + 16};
    }

protected:
    void paintContent(QPainter& p) override {
        drawPill(p, rect());
        p.setFont(captionFont());
        const QFontMetrics fm(p.font());
        double x = 12;
        const double cy = height() / 2.0;
        for (const auto& [name, color] : branches_) {
            p.setPen(Qt::NoPen);
            p.setBrush(toQColor(color));
            // The dot is 10 wide, starting at x; the 16 added next covers it plus a 6-pixel gap
            // before the name.
            p.drawEllipse(QPointF(x + 5, cy), 5, 5);
            x += 16;
            const QString text = QString::fromStdString(name);
            p.setPen(secondaryOnDark());
            // Shifting the baseline by half of ascent minus descent centres the glyphs on the
            // pill's middle line.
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

class Pill : public CachedOverlay {
public:
    using CachedOverlay::CachedOverlay;

protected:
    void paintContent(QPainter& p) override { drawPill(p, rect()); }
};

// The symbol is drawn 32 pixels wide inside a 40-pixel transparent square; the buttons show it at
// 20×20.
QIcon symbolIcon(std::string_view name) {
    QPixmap pixmap(40, 40);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    drawHistorySymbol(p, name, QRectF(4, 4, 32, 32), QColor(225, 225, 230));
    return QIcon(pixmap);
}

} // namespace

// ---- canvas ----

DAGCanvas::DAGCanvas(DAGViewer& viewer) : QWidget(nullptr), viewer_(viewer) {
    setObjectName(QStringLiteral("dagCanvas"));
    setMouseTracking(true);
    // paintEvent fills every exposed rectangle itself, so Qt need not clear it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void DAGCanvas::paintEvent(QPaintEvent* event) {
    // Placing the columns this paint may cover before drawing them; the viewer's layout can grow
    // here.
    viewer_.layOutView();
    QPainter p(this);
    const double s = viewer_.scale();
    const QPointF offset = viewer_.scrollOffset();
    p.fillRect(event->rect(), graphBackground());
    p.scale(s, s);
    // Together these map a canvas point c to c·s − offset on the widget. The visible rectangle is
    // the inverse: at s = 2 and offset x 100, an exposed strip from 0 to 400 covers canvas x 50 to
    // 250.
    p.translate(-offset.x() / s, -offset.y() / s);
    const QRectF visible((event->rect().x() + offset.x()) / s, (event->rect().y() + offset.y()) / s,
                         event->rect().width() / s, event->rect().height() / s);
    lastPainted_ = paintGraph(p, viewer_.layout(), visible, viewer_.selectedCommitID(), hovered_);
}

// Returns a column of layout().nodes. The hit radius is the glow's 14 canvas units, so the target
// grows and shrinks with the zoom; the first column in the range that matches wins.
std::optional<std::size_t> DAGCanvas::nodeAt(QPointF point) const {
    const QPointF at = viewer_.canvasPoint(point);
    const auto [begin, end] = visibleNodeRange(viewer_.layout(), QRectF(at, QSizeF(0, 0)));
    for (std::size_t i = begin; i < end; ++i) {
        const DAGNode& n = viewer_.layout().nodes[i];
        const double dx = n.x - at.x(), dy = n.y - at.y();
        if (dx * dx + dy * dy <= glowRadius * glowRadius) return i;
    }
    return std::nullopt;
}

void DAGCanvas::wheelEvent(QWheelEvent* event) {
    // A vertical wheel over a wide, flat graph moves along the history.
    QPoint delta = event->angleDelta();
    // Only when the graph fits vertically (the bar's maximum is 0), and the wheel has no sideways
    // part and no Shift, does vertical motion turn sideways. With Shift the axes swap; otherwise
    // the deltas are used as they are.
    if (delta.x() == 0 && !(event->modifiers() & Qt::ShiftModifier) &&
        viewer_.verticalScrollBar()->maximum() == 0)
        delta = QPoint(delta.y(), 0);
    else if (event->modifiers() & Qt::ShiftModifier)
        delta = QPoint(delta.y(), delta.x());
    QScrollBar* h = viewer_.horizontalScrollBar();
    QScrollBar* v = viewer_.verticalScrollBar();
    // A typical notch of 120 angle units moves three single steps, each one node spacing at the
    // current zoom. Wheel-forward lowers the value, moving left, towards older commits.
    h->setValue(h->value() - delta.x() * h->singleStep() / 40);
    v->setValue(v->value() - delta.y() * v->singleStep() / 40);
    event->accept();
}

void DAGCanvas::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // With the scale unchanged, setScale keeps the scroll values but refits the ranges to the new
    // size and extends the layout for a wider view.
    viewer_.setScale(viewer_.scale());
}

void DAGCanvas::setHovered(std::optional<std::size_t> node) {
    // Moves within one node, or between empty spots, cause no repaint.
    if (hovered_ == node) return;
    hovered_ = node;
    update();
}

void DAGCanvas::mouseMoveEvent(QMouseEvent* event) { setHovered(nodeAt(event->position())); }

void DAGCanvas::leaveEvent(QEvent*) { setHovered(std::nullopt); }

void DAGCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // A release over a node toggles its selection; a release elsewhere changes nothing.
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
        // Handled in both branches, so the widget's own tooltip is never shown instead.
        return true;
    }
    return QWidget::event(event);
}

// ---- viewer ----

DAGViewer::DAGViewer(const CommitDAG& dag, QWidget* parent) : QWidget(parent), dag_(dag) {
    setObjectName(QStringLiteral("dagViewer"));
    setMinimumSize(480, 320);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    canvas_ = new DAGCanvas(*this);
    canvas_->setParent(this);
    // Pinch gestures over the canvas are rerouted to the viewer through eventFilter.
    canvas_->installEventFilter(this);
    hbar_ = new QScrollBar(Qt::Horizontal, this);
    hbar_->setObjectName(QStringLiteral("dagHorizontalScroll"));
    vbar_ = new QScrollBar(Qt::Vertical, this);
    vbar_->setObjectName(QStringLiteral("dagVerticalScroll"));
    // Only horizontal motion can uncover unplaced columns, so only the horizontal bar extends the
    // layout; this is connected before the repaint so the paint finds them placed.
    connect(hbar_, &QScrollBar::valueChanged, this, &DAGViewer::layOutView);
    connect(hbar_, &QScrollBar::valueChanged, canvas_, qOverload<>(&QWidget::update));
    connect(vbar_, &QScrollBar::valueChanged, canvas_, qOverload<>(&QWidget::update));

    topBar_ = new QWidget(this);
    topBar_->setObjectName(QStringLiteral("dagTopBar"));
    auto* bar = new QHBoxLayout(topBar_);
    // The legend scrolls sideways when the branches do not fit beside the zoom controls.
    legendScroll_ = new QScrollArea(topBar_);
    legendScroll_->setObjectName(QStringLiteral("legendScroll"));
    legendScroll_->setFrameShape(QFrame::NoFrame);
    legendScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    legendScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The legend keeps its full hinted width, so the area scrolls it instead of squeezing the
    // names.
    legendScroll_->setWidgetResizable(false);
    legendScroll_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    {
        // The pill's rounded corners and the scroll bar sit on the graph's colour.
        QPalette dark = legendScroll_->palette();
        for (const auto role : {QPalette::Window, QPalette::Base, QPalette::Button})
            dark.setColor(role, graphBackground());
        dark.setColor(QPalette::Mid, QColor(60, 60, 64));
        legendScroll_->setPalette(dark);
        legendScroll_->viewport()->setAutoFillBackground(true);
    }
    legend_ = new BranchLegend(legendScroll_);
    legendScroll_->setWidget(legend_);
    bar->addWidget(legendScroll_, 1, Qt::AlignVCenter);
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

    // The top bar spans both columns; the stretches give all spare room to the canvas, with the
    // bars beside and below it.
    grid->addWidget(topBar_, 0, 0, 1, 2);
    grid->addWidget(canvas_, 1, 0);
    grid->addWidget(vbar_, 1, 1);
    grid->addWidget(hbar_, 2, 0);
    grid->setRowStretch(1, 1);
    grid->setColumnStretch(0, 1);

    // The view is not moved to the head here; that waits for the first show, when the canvas has
    // its real size.
    refresh();
    updateZoomLabel();
}

DAGViewer::~DAGViewer() = default;

CommitDetailView* DAGViewer::detailPanel() const { return detail_.data(); }

// Rebuilds the layout in the order DAGLayout needs: colours, branch walks, then an empty layout
// for the whole history. Old columns no longer apply, so the hover is cleared; the selection is
// kept and updateDetail finds it again, extending the new layout to it. setScale with the current
// scale refits the scroll ranges to the new size.
void DAGViewer::refresh() {
    layoutState_.emplace(dag_);
    layoutState_->assignBranchColors();
    layoutState_->assignCommitsToBranches();
    layout_ = layoutState_->startLayout();
    ++layoutCount_;
    auto* legend = static_cast<BranchLegend*>(legend_);
    legend->setBranches(legendEntries(dag_.allBranches(), dag_.currentBranchName()));
    fitLegend();
    setScale(scale_);
    updateDetail();
    canvas_->setHovered(std::nullopt);
    canvas_->update();
}

void DAGViewer::setScale(double scale) {
    const double old = scale_;
    const QSizeF view = canvas_->size();
    // The canvas point in the middle of the view stays there.
    const QPointF centre = canvasPoint(QPointF(view.width() / 2, view.height() / 2));
    scale_ = clampZoom(scale);
    // Ranges first, so the new values are not clamped to the old maximum. At scale 2, a view 800
    // wide, centred on canvas x 1000, gets 2000 − 400 = 1600.
    updateScrollRanges();
    if (old != scale_) {
        hbar_->setValue(static_cast<int>(std::lround(centre.x() * scale_ - view.width() / 2)));
        vbar_->setValue(static_cast<int>(std::lround(centre.y() * scale_ - view.height() / 2)));
    }
    layOutView();
    canvas_->update();
    updateZoomLabel();
}

void DAGViewer::layOutView() {
    // Until the view has been put on the head, the scroll position says nothing about what it shows.
    if (!layoutState_ || !openedOnHead_ || layout_.complete()) return;
    const double view = canvas_->width() / scale_;
    // One whole view width to the left of what is shown is laid out ahead, so scrolling left
    // rarely meets unplaced columns.
    const double left = std::max(0.0, scrollOffset().x() / scale_) - view;
    // In whole bins, so that scrolling extends the layout now and then rather than at every step.
    const double column = std::floor((left - nodeReach - 40) / DAGLayout::nodeSpacingX) - 2;
    // Scroll x 12000 at scale 1, view 800: left is 11200, (11200 − 28.6 − 40) / 60 floors to 185,
    // minus 2 is 183, bin 2, so columns from 128 on are placed. A negative estimate places
    // everything from column 0.
    const auto bin = static_cast<std::size_t>(std::max(0.0, column)) / DAGLayoutResult::binWidth;
    layoutState_->extendLayoutFrom(layout_, bin * DAGLayoutResult::binWidth);
}

void DAGViewer::updateScrollRanges() {
    // Scroll values are device-independent pixels of the zoomed drawing: int holds 35 million
    // commits at the largest zoom.
    const auto range = [](double content, int view) {
        // Content 3000 wide at scale 1.5 in an 800-pixel view gives a maximum of 3700; content
        // narrower than the view gives 0.
        return static_cast<int>(std::clamp(std::ceil(content) - view, 0.0, 2.0e9));
    };
    const QSize view = canvas_->size();
    hbar_->setRange(0, range(layout_.width * scale_, view.width()));
    vbar_->setRange(0, range(layout_.height * scale_, view.height()));
    hbar_->setPageStep(std::max(1, view.width()));
    vbar_->setPageStep(std::max(1, view.height()));
    hbar_->setSingleStep(std::max(1, static_cast<int>(DAGLayout::nodeSpacingX * scale_)));
    vbar_->setSingleStep(std::max(1, static_cast<int>(DAGLayout::nodeSpacingY * scale_)));
}

QPointF DAGViewer::scrollOffset() const {
    const QSize view = canvas_->size();
    const auto axis = [](double content, int viewSize, int value) {
        // Content narrower than the view is centred, ignoring the bar: 500 in 800 gives −150, so
        // the drawing starts 150 pixels in.
        return content < viewSize ? -(viewSize - content) / 2 : static_cast<double>(value);
    };
    return {axis(std::ceil(layout_.width * scale_), view.width(), hbar_->value()),
            axis(std::ceil(layout_.height * scale_), view.height(), vbar_->value())};
}

QPointF DAGViewer::canvasPoint(QPointF widgetPoint) const {
    const QPointF offset = scrollOffset();
    // The inverse of the canvas's paint transform; hit tests and setScale use it.
    return {(widgetPoint.x() + offset.x()) / scale_, (widgetPoint.y() + offset.y()) / scale_};
}

void DAGViewer::fitLegend() {
    // Room for the scroll bar only while the branches do not fit.
    const int available = legendScroll_->width();
    const QSize wanted = legend_->sizeHint();
    // The scroll bar's height is added only while the legend is wider than the area, so a fitting
    // legend wastes no room.
    legendScroll_->setFixedHeight(
        wanted.height() + (wanted.width() > available ? legendScroll_->horizontalScrollBar()->sizeHint().height() : 0));
}

std::vector<std::string> DAGViewer::legendNames() const {
    std::vector<std::string> out;
    for (const auto& [name, color] : static_cast<const BranchLegend*>(legend_)->branches())
        out.push_back(name);
    return out;
}

void DAGViewer::zoomIn() { setScale(zoomedIn(scale_)); }
void DAGViewer::zoomOut() { setScale(zoomedOut(scale_)); }
void DAGViewer::resetZoom() { setScale(1.0); }

// The magnification accumulates from 1 for each gesture: deltas of 0.1 and 0.1 give 1.21, which
// pinchZoom turns into a scale.
void DAGViewer::beginPinch() { pinchMagnification_ = 1.0; }

void DAGViewer::pinchBy(double delta) {
    pinchMagnification_ *= 1.0 + delta;
    setScale(pinchZoom(pinchMagnification_));
}

void DAGViewer::updateZoomLabel() { zoomLabel_->setText(QString::fromStdString(zoomPercentText(scale_))); }

void DAGViewer::tapNode(const CommitID& id) {
    // Tapping the selected commit again deselects it.
    if (selected_ == id)
        selected_.reset();
    else
        selected_ = id;
    updateDetail();
    canvas_->update();
}

// The column must already be laid out.
QPointF DAGViewer::nodeCentreInCanvas(std::size_t column) const {
    const QPointF offset = scrollOffset();
    return {layout_.nodes[column].x * scale_ - offset.x(), layout_.nodes[column].y * scale_ - offset.y()};
}

void DAGViewer::updateDetail() {
    // The panel shows its commit's node wherever the view is.
    if (selected_ && layoutState_ && !layout_.complete())
        layoutState_->extendLayoutTo(layout_, dag_.positionOf(selected_->hash));
    const auto found = selected_ ? nodeOf(layout_, dag_, *selected_) : std::nullopt;
    const DAGNode* node = found ? &layout_.nodes[*found] : nullptr;
    // A panel for another commit, or for none, is removed; deleteLater defers the deletion to the
    // event loop.
    if (detail_ && (!node || detail_->commitID() != node->id())) {
        detail_->hide();
        detail_->deleteLater();
        detail_ = nullptr;
    }
    if (node && !detail_) {
        detail_ = new CommitDetailView(*node->commit, node->branchName(), node->color, this);
        detail_->show();
    }
    placeOverlays();
}

void DAGViewer::placeOverlays() {
    if (!detail_) return;
    detail_->adjustSize();
    // At least 280 wide, in the canvas's bottom-right corner with an 11-pixel margin; QRect's
    // right() and bottom() are the last pixel, hence the + 1.
    const QSize size = detail_->sizeHint().expandedTo(QSize(280, 0));
    const int margin = 11;
    const QRect area = canvas_->geometry();
    detail_->setGeometry(area.right() + 1 - size.width() - margin, area.bottom() + 1 - size.height() - margin,
                         size.width(), size.height());
    // Above the canvas, which was added to the grid before the panel existed.
    detail_->raise();
}

void DAGViewer::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), graphBackground());
}

void DAGViewer::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (openedOnHead_) return;
    // Set before scrolling, so the layOutView calls inside scrollToCurrentHead are allowed to
    // place columns.
    openedOnHead_ = true;
    scrollToCurrentHead();
}

void DAGViewer::scrollToCurrentHead() {
    // Ranges first, so the values set below are not clamped.
    updateScrollRanges();
    const auto branch = dag_.currentBranch();
    const auto position = branch ? dag_.positionOf(branch->headCommitID.hash) : CommitDAG::noPosition;
    // The head's node must be placed before nodeOf can find it.
    if (layoutState_ && position != CommitDAG::noPosition) layoutState_->extendLayoutTo(layout_, position);
    if (const auto node = branch ? nodeOf(layout_, dag_, branch->headCommitID) : std::nullopt) {
        const QSize view = canvas_->size();
        const DAGNode& head = layout_.nodes[*node];
        const double margin = DAGLayout::nodeSpacingX * scale_;
        // The head sits one node spacing in from the right edge and is centred vertically: head x
        // 6000 at scale 1 in an 800 view gives 5260.
        hbar_->setValue(static_cast<int>(std::lround(head.x * scale_ + margin - view.width())));
        vbar_->setValue(static_cast<int>(std::lround(head.y * scale_ - view.height() / 2.0)));
    } else {
        // Without a head to show, the latest work.
        hbar_->setValue(hbar_->maximum());
    }
    layOutView();
    canvas_->update();
}

void DAGViewer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitLegend();
    placeOverlays();
}

bool DAGViewer::event(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::BeginNativeGesture) beginPinch();
        // Other gesture types are accepted and dropped.
        if (gesture->gestureType() == Qt::ZoomNativeGesture) pinchBy(gesture->value());
        // Accepted, so the pinch is not handed on to the canvas's parents as well.
        gesture->accept();
        return true;
    }
    return QWidget::event(event);
}

bool DAGViewer::eventFilter(QObject* watched, QEvent* event) {
    // Pinches over the canvas reach the viewer.
    if (event->type() == QEvent::NativeGesture && watched == canvas_)
        return DAGViewer::event(event);
    return QWidget::eventFilter(watched, event);
}

} // namespace qv

#include <QDialog>
#include <QPushButton>
#include <QVBoxLayout>

#include "project/SongProject.h"

namespace qv {

using namespace dagnode;

// A window-modal dialog around a viewer of the project's graph, closed by Done; each
// stateVersionChanged from the project rebuilds the viewer's layout.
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
    // Kept from becoming the default button when focused.
    done->setAutoDefault(false);
    layout->addWidget(done, 0, Qt::AlignRight);
    layout->setSpacing(8);
    QObject::connect(done, &QPushButton::clicked, sheet, &QDialog::accept);
    QObject::connect(&project, &SongProject::stateVersionChanged, viewer, &DAGViewer::refresh);
    return sheet;
}

} // namespace qv
