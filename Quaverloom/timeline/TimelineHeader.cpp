/*
 * Builds the strip above the lanes: a ruler that draws seconds and the playhead and turns pointer
 * presses into seeks, a row of zoom buttons, and a header view that stacks the two. The ruler and
 * the zoom row share one CanvasState, and both repaint or relabel when its scroll offset or zoom
 * factors change. Pointer positions go into RulerSeek in content coordinates, and its callbacks
 * are wired to the song's seek calls. Playback updates repaint only the narrow strips where the
 * playhead was and where it now is, not the whole ruler.
 */
#include "TimelineHeader.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

#include "CanvasState.h"
#include "TimelineGeometry.h"
#include "TimelineText.h"
#include "project/SongProject.h"

namespace qv {

using namespace timeline;

TimelineRuler::TimelineRuler(CanvasState& state, QWidget* parent) : QWidget(parent), state_(state) {
    setFixedHeight(static_cast<int>(kRulerHeight));
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Scrolling or zooming moves every tick and label, so the whole ruler is repainted.
    connect(&state_, &CanvasState::scrollOffsetXChanged, this, [this] { update(); });
    connect(&state_, &CanvasState::horizontalZoomChanged, this, [this] { update(); });
}

void TimelineRuler::setDuration(double seconds) {
    // The comparison is exact, so any change at all causes a repaint.
    if (duration_ == seconds) return; // every edit sets it again
    duration_ = seconds;
    update();
}

// Converts a widget x into a position on the whole canvas. For example, a click at 40 with a
// scroll offset of 500 lands at 540.
double TimelineRuler::contentX(double viewX) const { return viewX + state_.scrollOffsetX(); }

int TimelineRuler::playheadX() const {
    // While the pointer is dragging, the playhead follows the drag position instead of playback,
    // so it tracks the pointer before the song has seeked.
    const double shown = seek_.isDragging() ? seek_.dragPosition() : shownPlayheadTime(position_, latency_);
    return playheadColumn(shown, pixelsPerSecond(state_.horizontalZoom()), state_.scrollOffsetX());
}

// Covers the 1-pixel playhead column at x plus one pixel on each side (x-1 to x+1).
void TimelineRuler::updateStrip(int x) { update(QRect(x - 1, 0, 3, height())); }

void TimelineRuler::setPlayback(double position, double latency) {
    position_ = position;
    latency_ = latency;
    const int x = playheadX();
    // Playback updates arrive far more often than the column moves. When it does move, the old
    // strip is repainted to erase the line and the new strip to draw it.
    if (x == lastX_) return;
    updateStrip(lastX_);
    updateStrip(x);
    lastX_ = x;
}

void TimelineRuler::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    const QRect dirty = event->rect();
    // WA_OpaquePaintEvent means Qt does not clear the background first, so the dirty rectangle
    // must be filled here.
    p.fillRect(dirty, palette().color(QPalette::Window).darker(108));
    const double pps = pixelsPerSecond(state_.horizontalZoom()), sx = state_.scrollOffsetX();
    QFont font = p.font();
    font.setPointSizeF(7);
    p.setFont(font);
    const QFontMetricsF metrics(font);
    // The range that follows is asked for in content coordinates. dirty.right() is inclusive,
    // hence the +1; the label width is passed along with it.
    const double labelWidth = metrics.horizontalAdvance("0000:00");
    // Ticks and labels of the visible seconds only: a day-long canvas costs what a minute does.
    const auto range = visibleSeconds(duration_, pps, dirty.left() + sx, dirty.right() + 1 + sx, labelWidth);
    // These record what this paint drew, for paintedTicks() and paintedLabels().
    paintedTicks_ = range.count();
    paintedLabels_ = labelCount(range);
    const QColor secondary(128, 128, 128);
    for (auto i = range.first; i <= range.last; ++i) {
        // Second i sits at i × pps on the canvas, shifted by the scroll. For example, i=10,
        // pps=50, sx=300 gives x=200.
        const double x = static_cast<double>(i) * pps - sx;
        // Every fifth second gets a 12-point tick and a label. The others get a 6-point tick.
        const bool major = i % 5 == 0;
        p.fillRect(QRectF(x, 4, 1, major ? 12 : 6), secondary);
        if (major) {
            p.setPen(secondary);
            // The label starts 15 points left of its tick, and its baseline sits one ascent below
            // y=16, just under the longest tick.
            p.drawText(QPointF(x - 15, 16 + metrics.ascent()), QString::fromStdString(rulerLabel(i)));
        }
    }
    const int x = playheadX();
    p.fillRect(QRect(x, 0, 1, height()), QColor(255, 59, 48));
    // Remembers the column drawn, so the next setPlayback erases the right strip.
    lastX_ = x;
}

void TimelineRuler::mousePressEvent(QMouseEvent* event) {
    // A press goes through change like any move. The move and release handlers then act only while
    // seek_ reports a drag.
    if (event->button() != Qt::LeftButton) return;
    seek_.change(contentX(event->position().x()), pixelsPerSecond(state_.horizontalZoom()), duration_);
    update();
}

void TimelineRuler::mouseMoveEvent(QMouseEvent* event) {
    if (!seek_.isDragging()) return;
    seek_.change(contentX(event->position().x()), pixelsPerSecond(state_.horizontalZoom()), duration_);
    update();
}

void TimelineRuler::mouseReleaseEvent(QMouseEvent* event) {
    if (!seek_.isDragging()) return;
    seek_.end(contentX(event->position().x()), pixelsPerSecond(state_.horizontalZoom()), duration_);
    // Repaints the ruler fully, so the playhead leaves the drag position.
    update();
}

namespace {
QPushButton* zoomButton(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setFlat(true);
    b->setFixedWidth(22);
    return b;
}
QLabel* caption(const QString& text, QWidget* parent, int width = 0) {
    auto* l = new QLabel(text, parent);
    QFont f = l->font();
    f.setPointSize(8);
    l->setFont(f);
    // A width of 0 leaves the label free to size itself.
    if (width) l->setFixedWidth(width);
    l->setAlignment(Qt::AlignCenter);
    return l;
}
} // namespace

ZoomControlsView::ZoomControlsView(CanvasState& state, QWidget* parent) : QWidget(parent), state_(state) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(4);
    row->addWidget(caption(QString::fromUtf8("\u2194"), this));
    hMinus_ = zoomButton("-", this);
    hLabel_ = caption("", this, 40);
    hPlus_ = zoomButton("+", this);
    row->addWidget(hMinus_);
    row->addWidget(hLabel_);
    row->addWidget(hPlus_);
    row->addSpacing(12);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::VLine);
    line->setFixedHeight(16);
    row->addWidget(line);
    row->addSpacing(12);
    row->addWidget(caption(QString::fromUtf8("\u2195"), this));
    vMinus_ = zoomButton("-", this);
    vLabel_ = caption("", this, 40);
    vPlus_ = zoomButton("+", this);
    row->addWidget(vMinus_);
    row->addWidget(vLabel_);
    row->addWidget(vPlus_);
    row->addStretch();
    reset_ = new QPushButton("Reset", this);
    reset_->setFlat(true);
    row->addWidget(reset_);
    // Each step is computed from the current factor. The state's change signal then relabels the
    // row through refresh.
    connect(hMinus_, &QPushButton::clicked, this, [this] { state_.setHorizontalZoom(zoomOutHorizontal(state_.horizontalZoom())); });
    connect(hPlus_, &QPushButton::clicked, this, [this] { state_.setHorizontalZoom(zoomInHorizontal(state_.horizontalZoom())); });
    connect(vMinus_, &QPushButton::clicked, this, [this] { state_.setVerticalZoom(zoomOutVertical(state_.verticalZoom())); });
    connect(vPlus_, &QPushButton::clicked, this, [this] { state_.setVerticalZoom(zoomInVertical(state_.verticalZoom())); });
    connect(reset_, &QPushButton::clicked, this, [this] {
        // Both factors return to 1 together, eased over a fifth of a second; the scroll offset stays.
        auto* animation = new QVariantAnimation(this);
        // The starting factors are captured, and each frame blends from them toward 1. For
        // example, h=2 at eased t=0.5 gives 1.5.
        const double h = state_.horizontalZoom(), v = state_.verticalZoom();
        animation->setDuration(200);
        animation->setEasingCurve(QEasingCurve::InOutQuad);
        animation->setStartValue(0.0);
        animation->setEndValue(1.0);
        connect(animation, &QVariantAnimation::valueChanged, this, [this, h, v](const QVariant& value) {
            const double t = value.toDouble();
            state_.setHorizontalZoom(h + (1.0 - h) * t);
            state_.setVerticalZoom(v + (1.0 - v) * t);
        });
        // The animation is parented to this view and deletes itself once it stops.
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    });
    connect(&state_, &CanvasState::horizontalZoomChanged, this, &ZoomControlsView::refresh);
    connect(&state_, &CanvasState::verticalZoomChanged, this, &ZoomControlsView::refresh);
    // Sets the labels before any zoom signal has fired.
    refresh();
}

void ZoomControlsView::refresh() {
    hLabel_->setText(QString::fromStdString(zoomPercentText(state_.horizontalZoom())));
    vLabel_->setText(QString::fromStdString(zoomPercentText(state_.verticalZoom())));
}

AudioCanvasHeaderView::AudioCanvasHeaderView(SongProject* project, CanvasState& state, QWidget* parent)
    : QWidget(parent) {
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    zoom_ = new ZoomControlsView(state, this);
    column->addWidget(zoom_);
    auto* rulerRow = new QHBoxLayout;
    rulerRow->setSpacing(0);
    auto* corner = new QWidget(this);
    corner->setFixedSize(static_cast<int>(kHeaderWidth), static_cast<int>(kRulerHeight));
    rulerRow->addWidget(corner);
    ruler_ = new TimelineRuler(state, this);
    rulerRow->addWidget(ruler_, 1);
    column->addLayout(rulerRow);
    // Without a project, the seek callbacks are left unset.
    if (project) {
        ruler_->seek().onSeekStart = [project] { project->seekStart(); };
        ruler_->seek().onSeekChange = [project](double t) { project->seekChange(t); };
        ruler_->seek().onSeekEnd = [project](double t) { project->seekEnd(t); };
    }
}

} // namespace qv
