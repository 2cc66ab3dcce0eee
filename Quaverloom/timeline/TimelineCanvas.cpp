#include "TimelineCanvas.h"
#include "TimelineCanvasParts.h"

namespace qv {

using namespace timeline;
using namespace canvasparts;

TimelineCanvas::TimelineCanvas(CanvasState& state, const TimelineContext* context, QWidget* parent)
    : QAbstractScrollArea(parent), state_(state), context_(context),
      index_(std::make_shared<CanvasIndex>()), clipImages_(std::make_unique<ClipImages>()) {
    if (context_ && (context_->waveforms || context_->project)) {
        waveforms_ = std::make_unique<ClipWaveforms>(context_->waveforms ? *context_->waveforms : WaveformCache::shared());
        // Decided before any GL widget exists: without OpenGL the plain viewport paints everything.
        if (openGLWidgetsAvailable("waveform", waveformLogger)) {
            // A child over the plain viewport, not the viewport itself: a GL widget set as a scroll
            // area's viewport composes the window's own backing store, upside down, in its place once
            // the scroll area has moved to another parent (the song screen's rebuilds do that).
            glViewport_ = new WaveformGlWidget(viewport(), [this](QPainter& p) { paintGLFrame(p); });
            glViewport_->setObjectName(QStringLiteral("timelineGlSurface"));
            // Pointer, wheel and drop events reach the viewport beneath, as without GL.
            glViewport_->setAttribute(Qt::WA_TransparentForMouseEvents);
            // The frame stays between paints, so a playhead tick repaints its strips only.
            glViewport_->setUpdateBehavior(QOpenGLWidget::PartialUpdate);
            glViewport_->setGeometry(viewport()->rect());
        }
    }
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFrameShape(QFrame::NoFrame);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    viewport()->setAttribute(Qt::WA_AcceptTouchEvents);
    viewport()->grabGesture(Qt::PinchGesture);
    horizontalScrollBar()->setSingleStep(20);
    verticalScrollBar()->setSingleStep(20);
    connect(&state_, &CanvasState::horizontalZoomChanged, this, [this] { zoomHorizontally(zoomAnchorX_); });
    connect(&state_, &CanvasState::verticalZoomChanged, this, [this] { relayout(); });
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this,
            [this](int value) { state_.setScrollOffsetX(value); });
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &TimelineCanvas::verticalOffsetChanged);
    // Updates coalesce: many clips arriving at once cost one repaint.
    if (waveforms_)
        connect(waveforms_.get(), &ClipWaveforms::changed, this, [this](const Uuid& clipID) {
            clipImages_->erase(clipID);
            repaintAll();
        });
}

TimelineCanvas::~TimelineCanvas() = default;

double TimelineCanvas::pixelsPerSecond() const { return timeline::pixelsPerSecond(state_.horizontalZoom()); }
double TimelineCanvas::trackHeight() const { return timeline::trackHeight(state_.verticalZoom()); }

namespace {

// Whether a lane paints the same in two indexes: its track's colour and kind, its clips, their
// fragments and notes. A name, a mute, a fader or a plug-in of the track shows in its header only.
bool paintsAlike(const CanvasIndex& a, const CanvasLane& x, const CanvasIndex& b, const CanvasLane& y) {
    const auto painted = [](ProjectState::Track track) {
        track.name.clear();
        track.volume = track.pan = 0;
        track.isMuted = track.isSolo = false;
        track.instrumentPluginID.reset();
        track.midiProgram = 0;
        return track;
    };
    if (!(painted(x.track) == painted(y.track)) || !(x.clips == y.clips) || !(x.midiClips == y.midiClips))
        return false;
    for (const auto& clip : x.clips)
        if (!(a.fragments(clip.id) == b.fragments(clip.id))) return false;
    for (const auto& clip : x.midiClips)
        if (!(a.notes(clip.id) == b.notes(clip.id))) return false;
    return true;
}

} // namespace

void TimelineCanvas::setIndex(std::shared_ptr<const CanvasIndex> index) {
    const auto before = std::exchange(index_, std::move(index));
    // The same lanes in the same places: only those whose clips look different are repainted.
    if (before && before->lanes.size() == index_->lanes.size() && before->tempo == index_->tempo) {
        const double pitch = rowPitch(trackHeight());
        for (std::size_t i = 0; i < index_->lanes.size(); ++i)
            if (!paintsAlike(*before, before->lanes[i], *index_, index_->lanes[i])) {
                // A pixel more on each side: the grid's caps and a fractional pitch.
                const double top = rowTop(static_cast<int>(i));
                repaintPart(QRect(0, static_cast<int>(std::floor(top)) - 1, viewport()->width(),
                                  static_cast<int>(std::ceil(pitch)) + 3));
            }
        return;
    }
    relayout();
}

void TimelineCanvas::setDuration(double seconds) {
    if (duration_ == seconds) return;
    duration_ = seconds;
    relayout();
}

void TimelineCanvas::setPlayback(double position, double latency) {
    const double before = position_;
    position_ = position;
    latency_ = latency;
    const int x = playheadX();
    if (x != lastPlayheadX_) {
        updatePlayheadStrip(lastPlayheadX_);
        updatePlayheadStrip(x);
        lastPlayheadX_ = x;
    }
    // A recording box grows with the position: only the columns it gained are repainted.
    if (!isRecording_) return;
    const double pps = pixelsPerSecond(), sx = horizontalScrollBar()->value();
    const int from = playheadColumn(std::min(before, position), pps, sx) - 4;
    const int to = playheadColumn(std::max(before, position), pps, sx) + 4;
    for (std::size_t i = 0; i < index_->lanes.size(); ++i)
        if (armed_.contains(index_->lanes[i].track.id))
            repaintPart(QRect(from, static_cast<int>(rowTop(static_cast<int>(i))), to - from + 1,
                                     static_cast<int>(trackHeight())));
}

void TimelineCanvas::setRecording(bool isRecording, double startPosition, std::unordered_set<Uuid> armedTracks) {
    // Set again after every edit: unchanged, the lanes stand as they are.
    if (isRecording == isRecording_ && (!isRecording || (startPosition == recordingStart_ && armedTracks == armed_)))
        return;
    isRecording_ = isRecording;
    recordingStart_ = startPosition;
    armed_ = std::move(armedTracks);
    repaintAll();
}

int TimelineCanvas::playheadX() const {
    return playheadColumn(shownPlayheadTime(position_, latency_), pixelsPerSecond(), horizontalScrollBar()->value());
}

void TimelineCanvas::updatePlayheadStrip(int x) {
    repaintPart(QRect(x - 1, 0, 3, viewport()->height()));
}

void TimelineCanvas::zoomHorizontally(std::optional<double> anchorX) {
    const double before = laidPixelsPerSecond_;
    const double x = anchorX.value_or(viewport()->width() / 2.0);
    // From the unrounded offset the last zoom asked for, while the bar still shows it: steps of an
    // animation or of a wheel add up no rounding.
    const int shown = horizontalScrollBar()->value();
    const double scroll = std::lround(exactScroll_) == shown ? exactScroll_ : shown;
    const double time = before > 0 ? (scroll + x) / before : 0.0;
    relayout();
    if (before <= 0) return;
    exactScroll_ = std::clamp(time * pixelsPerSecond() - x, 0.0, static_cast<double>(horizontalScrollBar()->maximum()));
    horizontalScrollBar()->setValue(static_cast<int>(std::lround(exactScroll_)));
}

void TimelineCanvas::setHorizontalZoomAt(double zoom, QPointF globalPos) {
    // Over the header column the anchor is the lanes' left edge.
    const double x = std::clamp(viewport()->mapFromGlobal(globalPos).x(), 0.0, static_cast<double>(viewport()->width()));
    zoomAnchorX_ = x;
    state_.setHorizontalZoom(zoom);
    zoomAnchorX_.reset();
}

void TimelineCanvas::relayout() {
    const double pps = pixelsPerSecond();
    laidPixelsPerSecond_ = pps;
    const double width = std::min(duration_ * pps, 2.0e9);
    const double height = rowPitch(trackHeight()) * static_cast<double>(index_->lanes.size());
    horizontalScrollBar()->setRange(0, std::max(0, static_cast<int>(width) - viewport()->width()));
    horizontalScrollBar()->setPageStep(viewport()->width());
    verticalScrollBar()->setRange(0, std::max(0, static_cast<int>(height) - viewport()->height()));
    verticalScrollBar()->setPageStep(viewport()->height());
    lastPlayheadX_ = playheadX();
    repaintAll();
}

void TimelineCanvas::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    relayout();
}

void TimelineCanvas::scrollContentsBy(int, int) {
    lastPlayheadX_ = playheadX();
    repaintAll();
}

double TimelineCanvas::rowTop(int lane) const {
    return lane * rowPitch(trackHeight()) - verticalScrollBar()->value();
}

QRectF TimelineCanvas::laneClipBox(int lane, double x, double width) const {
    return {x - horizontalScrollBar()->value(), rowTop(lane) + kClipTopInset, std::max(kMinClipWidth, width),
            trackHeight() - kClipTopInset};
}

bool TimelineCanvas::editable() const {
    return context_ && context_->project && !context_->isReadOnly;
}

void TimelineCanvas::save() {
    if (context_) context_->save();
}

} // namespace qv
