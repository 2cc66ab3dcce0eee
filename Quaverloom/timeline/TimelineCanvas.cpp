#include "TimelineCanvas.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QLinearGradient>
#include <QMimeData>
#include <QMimeDatabase>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QUrl>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <fstream>
#include <random>

#include "CanvasState.h"
#include "TimelineGeometry.h"
#include "TimelineText.h"
#include "async/Async.h"
#include "project/SongProject.h"
#include "visual/ClipWaveforms.h"
#include "visual/GlSupport.h"
#include "visual/WaveformView.h"

namespace qv {

using namespace timeline;

namespace {

QColor trackColor(const ProjectState::Track& track) {
    const auto c = rgbComponents(track.color);
    return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue));
}

QColor withAlpha(QColor c, double a) {
    c.setAlphaF(static_cast<float>(c.alphaF() * a));
    return c;
}

const QColor kSecondary(128, 128, 128);

const Logger waveformLogger("Waveform");

// `top` seen through `alpha` over `under`, as one opaque colour: a waveform is thousands of
// one-point columns, and opaque fills are the cheap ones.
QColor over(const QColor& under, const QColor& top, double alpha) {
    const auto mix = [alpha](float a, float b) { return static_cast<float>(a * (1 - alpha) + b * alpha); };
    return QColor::fromRgbF(mix(under.redF(), top.redF()), mix(under.greenF(), top.greenF()),
                            mix(under.blueF(), top.blueF()));
}

// Heights of the placeholder bars of a recording: drawn once, shared by every placeholder.
const std::array<double, 2000>& recordingBarHeights() {
    static const auto heights = [] {
        std::array<double, 2000> h{};
        std::mt19937 engine{std::random_device{}()};
        std::uniform_real_distribution<double> d(0.15, 0.85);
        for (auto& v : h)
            v = d(engine);
        return h;
    }();
    return heights;
}

// Relative luminance of an sRGB colour.
double luminance(const QColor& c) {
    const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

// Black or white, whichever stands out more from the clip body behind a label (one of the two
// always reaches 4.5:1): white on a pastel body is unreadable on a light lane.
QColor labelInk(const QPalette& palette, const QRectF& box, const QColor& base) {
    const double along = std::clamp(12.0 / std::max(box.height(), 1.0), 0.0, 1.0); // the label's middle
    const QColor lane = palette.color(QPalette::Base).darker(104).toRgb();
    const QColor rgb = base.toRgb();
    const double alpha = base.alphaF() * (0.8 - 0.2 * along);
    const auto mix = [alpha](double under, double top) { return static_cast<float>(under * (1 - alpha) + top * alpha); };
    const QColor body = QColor::fromRgbF(mix(lane.redF(), rgb.redF()), mix(lane.greenF(), rgb.greenF()),
                                         mix(lane.blueF(), rgb.blueF()));
    const double l = luminance(body);
    return (l + 0.05) / 0.05 >= 1.05 / (l + 0.05) ? QColor(Qt::black) : QColor(Qt::white);
}

void drawMutedMark(QPainter& p, QPointF at, const QColor& ink) {
    p.save();
    p.setPen(QPen(ink, 1.2));
    p.setBrush(ink);
    QPolygonF speaker;
    speaker << at + QPointF(0, 3) << at + QPointF(3, 3) << at + QPointF(6, 0) << at + QPointF(6, 10)
            << at + QPointF(3, 7) << at + QPointF(0, 7);
    p.drawPolygon(speaker);
    p.drawLine(at + QPointF(-1, 10), at + QPointF(9, 0));
    p.restore();
}

// A clip body: a rounded box with a vertical gradient and an inner border. A dirty strip that lies
// inside the body away from its corners (a playhead tick) is filled as plain rectangles.
void drawClipBody(QPainter& p, const QRectF& box, const QColor& base, const QColor& border, double penWidth,
                  const QRect& dirty) {
    QLinearGradient gradient(box.topLeft(), box.bottomLeft());
    gradient.setColorAt(0, withAlpha(base, 0.8));
    gradient.setColorAt(1, withAlpha(base, 0.6));
    // Between its rounded ends a box meets the pixel grid as any of its height does: one just past
    // the strip, its ends clipped away, paints the same pixels as a box far wider than the view.
    // (Filling the strip instead lost the fill the pen's edge rows blend over.)
    const bool ends = !(box.left() + 6 < dirty.left() && dirty.right() + 1 < box.right() - 6);
    const QRectF shape = ends ? box : QRectF(dirty.left() - 8, box.top(), dirty.width() + 16, box.height());
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setBrush(gradient);
    p.setPen(QPen(border, penWidth));
    p.drawRoundedRect(shape.adjusted(penWidth / 2, penWidth / 2, -penWidth / 2, -penWidth / 2), 4, 4);
    p.setRenderHint(QPainter::Antialiasing, false);
}

// A clip's box as drawn: a gap before the next clip's, so the halves of a split read as two clips.
QRectF drawnBox(const QRectF& box) {
    return box.width() > kMinClipWidth + 2 ? box.adjusted(0, 0, -2, 0) : box;
}

bool acceptedSuffix(const QString& suffix) {
    static const QStringList suffixes{"wav", "wave", "aif", "aiff", "aifc", "mp3", "m4a", "caf", "flac", "ogg"};
    return suffixes.contains(suffix.toLower());
}

} // namespace

// What a GL frame collects while painting the clips: their waveforms, drawn in one pass over all
// clip bodies, and what goes over the waveforms.
struct TimelineCanvas::WaveformPass {
    std::vector<WaveformRenderer::Item> items;
    std::deque<WaveformData> slices; // the columns in view of clips wider than the view
    struct Label {
        QRectF box;
        double duration;
        bool isMuted;
        QColor ink;
    };
    std::vector<Label> labels;
    std::vector<int> recordingLanes;
    QRect dirty;
    bool partial = false; // strips of a kept frame: the clips not drawn keep their peaks
};

// A clip's picture is kept whole, lane and grid behind it and its trailing gap included, so one copy
// of opaque pixels draws it. The picture sits on whole pixels with the clip's fraction inside it, and
// the grid's phase under it is fixed by where it lies in the song: scrolling does not redraw it.
struct TimelineCanvas::ClipImages {
    struct Key {
        double fractionX = 0, fractionY = 0, width = 0, height = 0;
        int songLeft = 0; // the picture's left edge in the song's pixels: the grid's phase
        double duration = 0;
        bool isMuted = false;
        QRgb color = 0;
        ClipWaveforms::Shown shown;
        std::uint64_t peaks = 0; // the revision of the drawn columns
        bool operator==(const Key& o) const {
            return fractionX == o.fractionX && fractionY == o.fractionY && width == o.width && height == o.height &&
                   songLeft == o.songLeft && duration == o.duration && isMuted == o.isMuted && color == o.color &&
                   shown.hasPeaks == o.shown.hasPeaks && shown.isLoading == o.shown.isLoading && peaks == o.peaks;
        }
    };
    struct Entry {
        Key key;
        QImage image;
        std::uint64_t lastUsed = 0;
    };
    // What every picture depends on alike: a change of any redraws them all.
    struct Look {
        QRgb lane = 0;
        QString font;
        double scale = 0, pixelsPerSecond = 0, trackHeight = 0, duration = 0;
        bool operator==(const Look&) const = default;
    };
    static constexpr double kMaxWidth = 4096; // wider clips draw directly: a picture per clip would be huge
    std::unordered_map<Uuid, Entry> entries;
    Look look;
    std::size_t bytes = 0;
    std::uint64_t frame = 0; // paints so far
    bool enabled = true;
    bool rows = false; // the frame being painted lays its rows from `row`
    QImage row;
    int rowFrom = 0; // the song pixel at the row's left edge
    int rowLeft = 0; // where that edge lies in the view being painted

    void clear() {
        entries.clear();
        bytes = 0;
        row = QImage();
    }
    void erase(const Uuid& id) {
        if (const auto it = entries.find(id); it != entries.end()) {
            bytes -= static_cast<std::size_t>(it->second.image.sizeInBytes());
            entries.erase(it);
        }
    }
    // Least recently drawn first, until what is kept fits `budget` bytes.
    void trim(std::size_t budget) {
        while (bytes > budget && !entries.empty()) {
            auto oldest = entries.begin();
            for (auto it = entries.begin(); it != entries.end(); ++it)
                if (it->second.lastUsed < oldest->second.lastUsed) oldest = it;
            if (oldest->second.lastUsed == frame) return; // all in the frame being painted
            erase(oldest->first);
        }
    }
};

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
    connect(&state_, &CanvasState::horizontalZoomChanged, this, [this] { relayout(); });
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

void TimelineCanvas::setIndex(std::shared_ptr<const CanvasIndex> index) {
    index_ = std::move(index);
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

void TimelineCanvas::relayout() {
    const double pps = pixelsPerSecond();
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

// ---- painting ----

void TimelineCanvas::repaintAll() {
    glWhole_ = true;
    surface()->update();
}

void TimelineCanvas::repaintPart(const QRect& rect) {
    glPending_ += rect;
    surface()->update(rect);
}

QWidget* TimelineCanvas::surface() const {
    return glViewport_ ? static_cast<QWidget*>(glViewport_) : viewport();
}

QOpenGLWidget* TimelineCanvas::glSurface() const { return glViewport_; }

void TimelineCanvas::paintGLFrame(QPainter& p) {
    // Qt repaints a GL widget whole whatever was asked: the parts asked for are kept here. A new
    // framebuffer (a resize, a new context) has nothing to keep.
    const QRect all = viewport()->rect();
    const bool whole = glWhole_ || glViewport_->framebufferIsNew();
    const QRegion region = whole ? QRegion(all) : glPending_.intersected(all);
    glWhole_ = false;
    glPending_ = QRegion();
    WaveformPass pass;
    pass.partial = !whole;
    pass_ = glViewport_->canDrawWaveforms() ? &pass : nullptr;
    // Nothing asked (a grab): the framebuffer holds the frame.
    for (const QRect& rect : region)
        paintContent(p, rect);
    pass_ = nullptr;
}

void TimelineCanvas::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    paintContent(painter, event->rect());
}

void TimelineCanvas::paintContent(QPainter& p, const QRect& dirty) {
    const double pps = pixelsPerSecond(), th = trackHeight(), pitch = rowPitch(th);
    const double sx = horizontalScrollBar()->value();
    p.setClipRect(dirty);
    if (pass_) pass_->dirty = dirty;
    if (waveforms_ && context_->project) audioFolder_ = context_->project->audioFolder();
    const double t0 = (dirty.left() + sx) / pps, t1 = (dirty.right() + 1 + sx) / pps;
    const int laneCount = static_cast<int>(index_->lanes.size());
    const int firstLane = std::max(0, static_cast<int>(std::floor((dirty.top() + verticalScrollBar()->value()) / pitch)));
    const int lastLane = std::min(laneCount - 1,
                                  static_cast<int>(std::floor((dirty.bottom() + verticalScrollBar()->value()) / pitch)));
    const double contentBottom = std::min<double>(rowTop(laneCount), dirty.bottom() + 1);
    startPictures(p, dirty);
    const QColor laneColour = palette().color(QPalette::Base).darker(104);
    const bool rows = clipImages_->rows;
    if (rows) {
        // Each lane lays its own row; below the last one the plain lane colour.
        if (contentBottom < dirty.bottom() + 1) {
            const QRectF below(dirty.left(), std::max<double>(contentBottom, dirty.top()), dirty.width(),
                               dirty.bottom() + 1 - std::max<double>(contentBottom, dirty.top()));
            p.fillRect(below, laneColour);
            // The grid's square caps reach a pixel row past the last lane, which no row holds.
            if (contentBottom > 0) {
                p.save();
                p.setClipRect(below, Qt::IntersectClip);
                paintGrid(p, dirty.left(), dirty.right() + 1, std::max(0.0, rowTop(0)), contentBottom);
                p.restore();
            }
        }
    } else {
        p.fillRect(dirty, laneColour);
        // Grid: whole seconds of the dirty strip only.
        if (contentBottom > 0) paintGrid(p, dirty.left(), dirty.right() + 1, std::max(0.0, rowTop(0)), contentBottom);
    }
    std::vector<std::pair<const QImage*, QRect>>& pictures = pictureScratch_;
    for (int i = firstLane; i <= lastLane; ++i) {
        const double top = rowTop(i);
        const auto& lane = index_->lanes[static_cast<std::size_t>(i)];
        // The clips drawn from pictures, before the row: it is laid only where they do not cover it.
        pictures.clear();
        std::pair<std::size_t, std::size_t> visible{0, 0};
        if (!lane.track.isMIDI()) {
            visible = index_->visibleClips(lane, t0, t1);
            // How far right the clips before are drawn: an overlap need not come from the one just before.
            double reach = -std::numeric_limits<double>::infinity();
            for (auto c = visible.first; c < visible.second; ++c) {
                QRect at;
                const QImage* picture = nullptr;
                const bool dragged = lane.clips[c].id == pressedClip_ && audioDrag_ && audioDrag_->isDragging();
                // A drop highlight lies under the clips.
                if (!dragged && dropLane_ != i) picture = clipPicture(p, i, c, reach, at);
                if (picture) ++clipsFromPictures_;
                pictures.emplace_back(picture, at);
                if (!dragged) reach = std::max(reach, drawnBox(audioClipBox(i, lane.clips[c], 0)).right());
            }
        }
        if (rows) {
            const QRect row(dirty.left(), static_cast<int>(top), dirty.width(), static_cast<int>(pitch));
            const QRect rowImage(clipImages_->rowLeft, static_cast<int>(top),
                                 qRound(clipImages_->row.width() / clipImages_->row.devicePixelRatio()),
                                 static_cast<int>(pitch));
            // Pictures of one lane share their rows (a clip spans the lane below its inset).
            int coveredTop = row.bottom() + 1, coveredBottom = row.bottom() + 1;
            int x = dirty.left();
            for (const auto& [picture, at] : pictures) {
                if (!picture) continue;
                coveredTop = at.top();
                coveredBottom = at.bottom() + 1;
                if (at.left() > x) blit(p, clipImages_->row, rowImage, QRect(x, at.top(), at.left() - x, at.height()) & row);
                x = std::max(x, at.right() + 1);
            }
            blit(p, clipImages_->row, rowImage, QRect(row.left(), row.top(), row.width(), coveredTop - row.top()));
            blit(p, clipImages_->row, rowImage, QRect(x, coveredTop, row.right() + 1 - x, coveredBottom - coveredTop) & row);
            blit(p, clipImages_->row, rowImage, QRect(row.left(), coveredBottom, row.width(), row.bottom() + 1 - coveredBottom));
        } else {
            paintLaneLines(p, top, dirty.left(), dirty.right() + 1);
        }
        if (dropLane_ == i) {
            const QRectF box(-sx, top, duration_ * pps, th);
            QColor accent = palette().color(QPalette::Highlight);
            p.fillRect(box, withAlpha(accent, 0.2));
            p.setPen(QPen(accent, 2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(box.adjusted(5, 5, -5, -5), 4, 4);
        }
        if (lane.track.isMIDI()) {
            const auto [first, last] = index_->visibleMIDIClips(lane, t0, t1);
            for (auto c = first; c < last; ++c) {
                const auto& clip = lane.midiClips[c];
                if (clip.id == pressedClip_ && midiDrag_) continue; // drawn last, above the others
                paintMIDIClip(p, i, clip, 0, 0, dirty);
            }
        } else {
            for (auto c = visible.first; c < visible.second; ++c) {
                const auto& clip = lane.clips[c];
                if (clip.id == pressedClip_ && audioDrag_ && audioDrag_->isDragging()) continue;
                if (const auto& [picture, at] = pictures[c - visible.first]; picture)
                    blit(p, *picture, at, dirty);
                else
                    paintAudioClip(p, i, clip, 0, 0);
            }
            if (isRecording_ && armed_.contains(lane.track.id)) {
                if (pass_)
                    pass_->recordingLanes.push_back(i);
                else
                    paintRecording(p, i);
            }
        }
    }
    endPictures();
    // The clip being dragged, above everything but the playhead (its waveform in a pass of its own).
    int draggedLane = -1;
    const auto* dragged = audioDrag_ && audioDrag_->isDragging() ? findClip(pressedClip_, &draggedLane) : nullptr;
    if (pass_) flushWaveforms(p, !dragged && !pass_->partial);
    if (dragged) {
        paintAudioClip(p, draggedLane, *dragged, audioDrag_->offsetX(), audioDrag_->offsetY());
        if (pass_) flushWaveforms(p, !pass_->partial);
    }
    if (midiDrag_)
        if (int lane = -1; const auto* clip = findMIDIClip(pressedClip_, &lane))
            paintMIDIClip(p, lane, *clip, midiDrag_->mode() == MIDIClipDrag::Mode::move ? midiDrag_->offsetX() : 0,
                          midiDrag_->mode() == MIDIClipDrag::Mode::resize ? midiDrag_->offsetX() : 0, dirty);

    // Playhead over all lanes.
    const int x = playheadX();
    if (laneCount > 0 && x >= dirty.left() - 1 && x <= dirty.right() + 1)
        p.fillRect(QRectF(x, std::max(0.0, rowTop(0)), 1, std::max(0.0, rowTop(laneCount) - std::max(0.0, rowTop(0)))),
                   QColor(255, 59, 48));
}

void TimelineCanvas::paintGrid(QPainter& p, double left, double right, double top, double bottom) const {
    const double pps = pixelsPerSecond(), sx = horizontalScrollBar()->value();
    const auto seconds = visibleSeconds(duration_, pps, left + sx, right + sx);
    for (auto i = seconds.first; i <= seconds.last; ++i) {
        const bool major = i % 5 == 0;
        p.setPen(QPen(withAlpha(kSecondary, major ? 0.3 : 0.1), major ? 1.0 : 0.5));
        const double x = static_cast<double>(i) * pps - sx;
        p.drawLine(QPointF(x, top), QPointF(x, bottom));
    }
}

QRectF TimelineCanvas::audioClipBox(int lane, const ProjectState::Clip& clip, double dx) const {
    const double pps = pixelsPerSecond();
    double x = clip.startTime * pps + dx;
    x = std::isfinite(x) ? std::max(0.0, x) : 0.0;
    const double w = std::isfinite(clip.duration * pps) ? clip.duration * pps : kMinClipWidth;
    return laneClipBox(lane, x, w);
}

void TimelineCanvas::setCachesClipImages(bool caches) {
    clipImages_->enabled = caches;
    clipImages_->clear();
    repaintAll();
}

void TimelineCanvas::startPictures(QPainter& p, const QRect& dirty) {
    ClipImages& cache = *clipImages_;
    const double scale = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    const ClipImages::Look look{palette().color(QPalette::Base).darker(104).rgba(), p.font().key(), scale,
                                pixelsPerSecond(), trackHeight(), duration_};
    if (!(look == cache.look)) {
        cache.clear();
        cache.look = look;
    }
    ++cache.frame;
    // The row behind every lane: lane, grid, its top line and the divider under it. Rows a whole
    // number of pixels apart only, so each sits on whole pixels as the picture does.
    const double pitch = rowPitch(trackHeight());
    cache.rows = cache.enabled && !pass_ && pitch == std::floor(pitch);
    if (!cache.rows) return;
    // Laid out in the song's pixels from a stop a margin before the view: scroll steps within the
    // margin reuse it.
    constexpr int kMargin = 512;
    const int sx = horizontalScrollBar()->value();
    const int from = sx / kMargin * kMargin;
    const int width = std::max(viewport()->width(), dirty.right() + 1) + kMargin;
    if (cache.row.isNull() || cache.rowFrom != from || cache.row.width() != qRound(width * scale)) {
        cache.rowFrom = from;
        cache.row = QImage(QSize(width, static_cast<int>(pitch)) * scale, QImage::Format_RGB32);
        cache.row.setDevicePixelRatio(scale);
        QPainter ip(&cache.row);
        // The view's coordinates shifted by whole pixels: the same pixels as painting the view.
        ip.translate(sx - from, 0);
        const double left = from - sx, right = left + width;
        ip.fillRect(QRectF(left, 0, width, pitch), QColor::fromRgba(look.lane));
        paintGrid(ip, left, right, 0, pitch);
        paintLaneLines(ip, 0, left, right);
    }
    cache.rowLeft = from - sx;
}

void TimelineCanvas::paintLaneLines(QPainter& p, double top, double left, double right) const {
    const double laneEnd = duration_ * pixelsPerSecond() - horizontalScrollBar()->value();
    p.setPen(QPen(withAlpha(kSecondary, 0.2), 0.5));
    p.drawLine(QPointF(left, top), QPointF(std::min(right, laneEnd), top));
    p.fillRect(QRectF(left, top + trackHeight(), right - left, kDivider), withAlpha(kSecondary, 0.35));
}

const QImage* TimelineCanvas::clipPicture(QPainter& p, int lane, std::size_t index, double reach, QRect& at) {
    ClipImages& cache = *clipImages_;
    if (!cache.enabled || !waveforms_ || pass_) return nullptr;
    const auto& clips = index_->lanes[static_cast<std::size_t>(lane)].clips;
    const auto& clip = clips[index];
    const QRectF full = audioClipBox(lane, clip, 0);
    if (!(full.width() <= ClipImages::kMaxWidth) || !std::isfinite(full.top())) return nullptr;
    // A box between pixels is drawn directly: its picture was seen to differ from the drawing.
    if (full.left() != std::floor(full.left()) || full.width() != std::floor(full.width())) return nullptr;
    const double left = std::floor(full.left()), top = std::floor(full.top());
    const QRectF picture(left, top, std::ceil(full.right()) - left, std::ceil(full.bottom()) - top);
    // Clips whose drawn boxes reach into the picture's columns would be covered by it.
    if (reach > left) return nullptr;
    if (index + 1 < clips.size() && std::floor(audioClipBox(lane, clips[index + 1], 0).left()) < drawnBox(full).right())
        return nullptr;
    const auto& track = index_->lanes[static_cast<std::size_t>(lane)].track;
    ClipImages::Key key{full.left() - left, full.top() - top, full.width(), full.height(),
                        static_cast<int>(left) + horizontalScrollBar()->value(), clip.duration, clip.isMuted,
                        trackColor(track).rgba()};
    key.shown = waveforms_->request(clip.id, index_->fragments(clip.id), audioFolder_);
    if (key.shown.hasPeaks) {
        const auto wanted = static_cast<std::uint32_t>(std::clamp(std::floor(full.width() - 8), 1.0, 4.0e9));
        if (const WaveformData* data = waveforms_->columnData(clip.id, wanted)) key.peaks = data->revision;
    }
    auto& entry = cache.entries[clip.id];
    if (entry.image.isNull() || !(entry.key == key)) {
        const double scale = cache.look.scale;
        cache.bytes -= static_cast<std::size_t>(entry.image.sizeInBytes());
        entry.key = key;
        entry.image = QImage((picture.size() * scale).toSize(), QImage::Format_RGB32);
        entry.image.setDevicePixelRatio(scale);
        QPainter ip(&entry.image);
        ip.setFont(p.font());
        ip.translate(-picture.topLeft());
        ip.setClipRect(picture);
        ip.fillRect(picture, QColor::fromRgba(cache.look.lane));
        paintGrid(ip, picture.left(), picture.right(), picture.top(), picture.bottom());
        paintAudioClip(ip, lane, clip, 0, 0);
        ip.end();
        cache.bytes += static_cast<std::size_t>(entry.image.sizeInBytes());
    }
    entry.lastUsed = cache.frame;
    at = picture.toRect();
    return &entry.image;
}

void TimelineCanvas::blit(QPainter& p, const QImage& image, const QRect& at, const QRect& part) {
    const QRect target = at & part;
    if (target.isEmpty()) return;
    const double scale = image.devicePixelRatio();
    const QRectF source(QPointF(target.topLeft() - at.topLeft()) * scale, QSizeF(target.size()) * scale);
    p.drawImage(QRectF(target), image, source);
}

void TimelineCanvas::endPictures() {
    // A few screens' worth: what is in view and what a scroll back brings.
    const QSize view = viewport()->size() * clipImages_->look.scale;
    clipImages_->trim(std::max<std::size_t>(std::size_t{64} << 20, std::size_t(view.width()) * view.height() * 4 * 6));
}

void TimelineCanvas::paintAudioClip(QPainter& p, int lane, const ProjectState::Clip& clip, double dx, double dy) {
    const QRectF full = audioClipBox(lane, clip, dx).translated(0, dy);
    const QRectF box = drawnBox(full);
    const bool dragging = dx != 0 || dy != 0 || (audioDrag_ && audioDrag_->isDragging() && clip.id == pressedClip_);
    const auto& track = index_->lanes[static_cast<std::size_t>(lane)].track;
    const QColor base = clip.isMuted ? QColor(142, 142, 147) : withAlpha(trackColor(track), 0.3);
    if (dragging) p.fillRect(box.translated(0, 2).adjusted(-2, -2, 2, 2), QColor(0, 0, 0, 40));
    const QRect dirty = p.clipBoundingRect().toAlignedRect();
    const QColor border = dragging ? palette().color(QPalette::Highlight) : withAlpha(Qt::white, 0.3);
    drawClipBody(p, box, base, border, dragging ? 2.0 : 1.0, dirty);
    if (waveforms_) {
        // Under the header row, inset 4 on the other sides; drawn opaque over the body's middle.
        QFont font = p.font();
        font.setPointSizeF(8);
        // Over the clip's true span, so its columns keep their times; inside the body still.
        const QRectF area = full.adjusted(4, 4 + QFontMetricsF(font).height() + 2, -4, -4);
        const WaveformLook look{clip.isMuted ? QColor(142, 142, 147) : trackColor(track), clip.isMuted ? 0.5 : 1.0,
                                over(palette().color(QPalette::Base).darker(104), base, base.alphaF() * 0.7)};
        paintWaveform(p, clip, area, look, dirty);
    }
    if (pass_)
        pass_->labels.push_back({box, clip.duration, clip.isMuted, labelInk(palette(), box, base)});
    else
        paintClipLabel(p, box, clip.duration, clip.isMuted, labelInk(palette(), box, base), dirty);
}

void TimelineCanvas::paintClipLabel(QPainter& p, const QRectF& box, double duration, bool isMuted, const QColor& ink,
                                    const QRect& dirty) {
    // The label sits in the top-left corner; a strip elsewhere does not lay out its text.
    if (!QRectF(box.left(), box.top(), 120, 20).intersects(dirty)) return;
    QFont font = p.font();
    font.setPointSizeF(8);
    const QFontMetricsF metrics(font);
    p.save();
    p.setClipRect(box, Qt::IntersectClip);
    p.setFont(font);
    p.setPen(ink);
    const QString label = QString::fromStdString(formatClipDuration(duration));
    p.drawText(QPointF(box.left() + 4, box.top() + 4 + metrics.ascent()), label);
    if (isMuted) drawMutedMark(p, QPointF(box.left() + 10 + metrics.horizontalAdvance(label), box.top() + 4), ink);
    p.restore();
}

void TimelineCanvas::flushWaveforms(QPainter& p, bool lastOfFrame) {
    glViewport_->drawWaveforms(p, pass_->items, lastOfFrame, pass_->dirty);
    for (const auto& label : pass_->labels)
        paintClipLabel(p, label.box, label.duration, label.isMuted, label.ink, pass_->dirty);
    for (const int lane : pass_->recordingLanes)
        paintRecording(p, lane);
    pass_->items.clear();
    pass_->slices.clear();
    pass_->labels.clear();
    pass_->recordingLanes.clear();
}

void TimelineCanvas::queueWaveform(const Uuid& clipID, const QRectF& area, std::uint32_t columns,
                                   const WaveformLook& look) {
    const WaveformData* data = waveforms_->columnData(clipID, columns);
    if (!data || data->peaks.empty()) return;
    // Only the columns in view: a clip may be far wider than the largest drawable.
    const auto count = static_cast<std::uint32_t>(data->peaks.size());
    const double pitch = area.width() / count;
    const auto column = [&](double x) {
        return static_cast<std::uint32_t>(std::clamp(std::floor((x - area.left()) / pitch), 0.0, double(count)));
    };
    const std::uint32_t first = column(0), end = std::min(count, column(viewport()->width()) + 1);
    if (first >= end) return;
    const WaveformData* shown = data;
    if (first > 0 || end < count) {
        // A display set has at most 32768 peaks: both ends fit above the revision's low 32 bits.
        WaveformData& slice = pass_->slices.emplace_back();
        slice.id = data->id;
        slice.samplesPerPeak = data->samplesPerPeak;
        slice.peaks.assign(data->peaks.begin() + first, data->peaks.begin() + end);
        slice.revision = (data->revision & 0xffffffffu) | (std::uint64_t{first} << 48) | (std::uint64_t{end} << 32);
        shown = &slice;
    }
    const double scale = viewport()->devicePixelRatioF();
    const double left = area.left() + first * pitch, width = (end - first) * pitch;
    const QRect pixels(QPoint(static_cast<int>(std::lround(left * scale)), static_cast<int>(std::lround(area.top() * scale))),
                       targetDrawableSize(QSizeF(width, area.height()), scale));
    pass_->items.push_back({pixels, shown, look.tint, look.opacity, state_.horizontalZoom(), static_cast<float>(scale),
                            look.body});
}

void TimelineCanvas::paintWaveform(QPainter& p, const ProjectState::Clip& clip, const QRectF& area,
                                   const WaveformLook& look, const QRect& dirty) {
    const double from = std::max(area.left(), static_cast<double>(dirty.left()));
    const double to = std::min(area.right(), static_cast<double>(dirty.right() + 1));
    if (!(area.height() > 2) || !(to > from)) return;
    const auto shown = waveforms_->request(clip.id, index_->fragments(clip.id), audioFolder_);
    if (!shown.hasPeaks) {
        // Faint bars, one every 3 points, while loading (brighter) or without audio.
        const QColor faint = withAlpha(Qt::white, (shown.isLoading ? 0.5 : 0.3) * 0.3);
        const auto first = static_cast<std::int64_t>(std::floor((from - area.left()) / 3));
        const auto last = static_cast<std::int64_t>(std::ceil((to - area.left()) / 3));
        for (auto i = std::max<std::int64_t>(0, first); i < last; ++i) {
            const double h = std::max(placeholderBarHeight(i) * area.height(), 4.0);
            p.fillRect(QRectF(area.left() + 3.0 * static_cast<double>(i), area.center().y() - h / 2, 2, h), faint);
        }
        return;
    }
    // One column per point, at most one per peak.
    const auto wanted = static_cast<std::uint32_t>(std::clamp(std::floor(area.width()), 1.0, 4.0e9));
    if (pass_) return queueWaveform(clip.id, area, wanted, look);
    const QColor color = over(look.body, look.tint, 0.8 * look.opacity);
    const WaveformData* data = waveforms_->columnData(clip.id, wanted);
    if (!data || data->peaks.empty()) return;
    const auto& columns = data->peaks;
    const double pitch = area.width() / static_cast<double>(columns.size());
    const double middle = area.center().y(), reach = area.height() / 2 * 0.9;
    const auto firstColumn = static_cast<std::size_t>(std::max(0.0, std::floor((from - area.left()) / pitch)));
    const auto endColumn =
        std::min(columns.size(), static_cast<std::size_t>(std::max(0.0, std::ceil((to - area.left()) / pitch))));
    if (firstColumn >= endColumn) return;
    // Columns and heights stay inside the area: no clip to set up (a clipped raster paint is slower).
    p.save();
    if (data->samplesPerPeak == 1 && columns.size() < wanted) {
        // Single samples wider apart than a point: a line through them.
        std::vector<QPointF> line;
        line.reserve(endColumn - firstColumn + 2);
        const std::size_t begin = firstColumn > 0 ? firstColumn - 1 : 0;
        const std::size_t end = std::min(columns.size(), endColumn + 1);
        for (std::size_t c = begin; c < end; ++c) {
            const Peak& peak = columns[c];
            const float value = peak.max; // a sample: min and max are one
            line.emplace_back(area.left() + (static_cast<double>(c) + 0.5) * pitch, middle - value * reach);
        }
        // A cosmetic, aliased pen: the one a raster engine strokes without building outlines.
        p.setPen(QPen(color, 0));
        p.drawPolyline(line.data(), static_cast<int>(line.size()));
    } else {
        // Bars from each column's highest value down to its lowest, at least a point tall. Columns a
        // point wide go as vertical cosmetic lines, the raster engine's cheapest primitive.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        const bool thin = pitch < 1.5;
        std::vector<QLine> lines;
        std::vector<QRect> bars;
        (thin ? lines.reserve(endColumn - firstColumn) : bars.reserve(endColumn - firstColumn));
        for (std::size_t c = firstColumn; c < endColumn; ++c) {
            const Peak& peak = columns[c];
            const int left = static_cast<int>(std::floor(area.left() + static_cast<double>(c) * pitch));
            const int top = static_cast<int>(std::floor(middle - std::max(peak.max, 0.0f) * reach));
            const int bottom = std::max(top, static_cast<int>(std::ceil(middle - std::min(peak.min, 0.0f) * reach)) - 1);
            if (thin) {
                lines.emplace_back(left, top, left, bottom);
            } else {
                const int right = static_cast<int>(std::floor(area.left() + static_cast<double>(c + 1) * pitch));
                bars.emplace_back(QPoint(left, top), QPoint(std::max(left, right - 1), bottom));
            }
        }
        if (thin) {
            p.setPen(QPen(color, 0));
            p.drawLines(lines.data(), static_cast<int>(lines.size()));
        } else {
            p.drawRects(bars.data(), static_cast<int>(bars.size()));
        }
    }
    p.restore();
}

void TimelineCanvas::paintMIDIClip(QPainter& p, int lane, const MIDIClip& clip, double dx, double resize,
                                   const QRect& dirty) {
    const double pps = pixelsPerSecond(), tempo = index_->tempo;
    double x = secondsOfBeats(clip.startBeat, tempo) * pps + dx;
    x = std::isfinite(x) ? std::max(0.0, x) : 0.0;
    double w = secondsOfBeats(clip.durationBeats, tempo) * pps + resize;
    if (!std::isfinite(w)) w = kMinClipWidth;
    const QRectF box = drawnBox(laneClipBox(lane, x, w));
    const bool active = dx != 0 || resize != 0;
    const auto& track = index_->lanes[static_cast<std::size_t>(lane)].track;
    const QColor base = clip.isMuted ? QColor(142, 142, 147) : withAlpha(trackColor(track), 0.3);
    if (active) p.fillRect(box.translated(0, 2).adjusted(-2, -2, 2, 2), QColor(0, 0, 0, 40));
    drawClipBody(p, box, base, dx != 0 ? palette().color(QPalette::Highlight) : withAlpha(Qt::white, 0.3),
                 dx != 0 ? 2.0 : 1.0, dirty);
    p.save();
    p.setClipRect(box, Qt::IntersectClip);
    QFont font = p.font();
    font.setPointSizeF(8);
    p.setFont(font);
    const QFontMetricsF metrics(font);
    const auto& notes = index_->notes(clip.id);
    if (QRectF(box.left(), box.top(), box.width(), metrics.height() + 6).intersects(dirty)) {
        const QColor ink = labelInk(palette(), box, base);
        p.setPen(ink);
        const QString label = QString::fromStdString(formatClipDuration(secondsOfBeats(clip.durationBeats, tempo)));
        const double baseline = box.top() + 4 + metrics.ascent();
        p.drawText(QPointF(box.left() + 4, baseline), label);
        if (clip.isMuted) drawMutedMark(p, QPointF(box.left() + 10 + metrics.horizontalAdvance(label), box.top() + 4), ink);
        const QString count = QString::fromStdString(noteCountText(notes.size()));
        p.drawText(QPointF(box.right() - 4 - metrics.horizontalAdvance(count), baseline), count);
    }

    // Note preview: beats across the clip, the whole MIDI range top to bottom; visible notes only.
    const QRectF area = box.adjusted(4, 4 + metrics.height() + 2, -4, -4);
    if (clip.durationBeats > 0 && !notes.empty() && area.height() > 0) {
        const double perBeat = area.width() / clip.durationBeats;
        const double firstBeat = (dirty.left() - area.left()) / perBeat, lastBeat = (dirty.right() + 1 - area.left()) / perBeat;
        const auto begin = std::partition_point(notes.begin(), notes.end(),
                                                [&](const MIDINote& n) { return n.startBeat < firstBeat - 64; });
        p.setPen(Qt::NoPen);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setOpacity(clip.isMuted ? 0.5 : 1.0);
        for (auto it = begin; it != notes.end() && it->startBeat <= lastBeat; ++it) {
            const double pitch = it->pitch / 127.0;
            const QColor color = pitch < 0.33 ? QColor::fromRgbF(0.2f, 0.4f, 1.0f)
                                 : pitch < 0.66 ? QColor::fromRgbF(0.2f, 0.8f, 0.4f)
                                                : QColor::fromRgbF(1.0f, 0.8f, 0.2f);
            const double nx = area.left() + it->startBeat * perBeat;
            const double nw = std::max(it->durationBeats * perBeat, 2.0);
            if (nx + nw < dirty.left()) continue;
            p.setBrush(color);
            p.drawRoundedRect(QRectF(nx, area.top() + (1 - pitch) * area.height() - 1.5, nw, 3), 1, 1);
        }
        p.setOpacity(1.0);
    }
    p.restore();
}

void TimelineCanvas::paintRecording(QPainter& p, int lane) {
    const double pps = pixelsPerSecond();
    const double width = std::max(10.0, std::max(0.0, position_ - recordingStart_) * pps);
    const QRectF box = laneClipBox(lane, std::max(0.0, recordingStart_ * pps), width);
    QLinearGradient gradient(box.topLeft(), box.bottomLeft());
    gradient.setColorAt(0, QColor(255, 59, 48, 102));
    gradient.setColorAt(1, QColor(255, 59, 48, 64));
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setBrush(gradient);
    p.setPen(QPen(QColor(255, 59, 48, 153), 1));
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    const QRectF bars = box.adjusted(4, 12, -4, -12);
    const auto n = static_cast<long>(std::max(0.0, bars.width()) / 3);
    const auto& heights = recordingBarHeights();
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(Qt::white, 0.5));
    const long firstBar = std::max(0L, static_cast<long>((p.clipBoundingRect().left() - bars.left()) / 3) - 1);
    const long lastBar = std::min(n, static_cast<long>((p.clipBoundingRect().right() - bars.left()) / 3) + 2);
    for (long i = firstBar; i < lastBar; ++i) {
        const double h = std::max(4.0, heights[static_cast<std::size_t>(i % 2000)] * (bars.height() - 24));
        p.drawRoundedRect(QRectF(bars.left() + 3.0 * i, bars.top() + (bars.height() - h) / 2, 2, h), 1, 1);
    }
    p.setRenderHint(QPainter::Antialiasing, false);
}

// ---- hit tests and lookups ----

namespace {
// The clip with `id` in the lanes' lists named by `list`, and its lane.
template <class Clip>
const Clip* findInLanes(const CanvasIndex& index, std::vector<Clip> CanvasLane::*list, const Uuid& id, int* laneOut) {
    for (std::size_t i = 0; i < index.lanes.size(); ++i)
        for (const auto& clip : index.lanes[i].*list)
            if (clip.id == id) {
                if (laneOut) *laneOut = static_cast<int>(i);
                return &clip;
            }
    return nullptr;
}
} // namespace

const ProjectState::Clip* TimelineCanvas::findClip(const Uuid& id, int* laneOut) const {
    return findInLanes(*index_, &CanvasLane::clips, id, laneOut);
}

const MIDIClip* TimelineCanvas::findMIDIClip(const Uuid& id, int* laneOut) const {
    return findInLanes(*index_, &CanvasLane::midiClips, id, laneOut);
}

QRectF TimelineCanvas::clipRect(const Uuid& clipID) const {
    const double pps = pixelsPerSecond();
    int lane = -1;
    if (const auto* clip = findClip(clipID, &lane))
        return laneClipBox(lane, std::max(0.0, clip->startTime * pps), clip->duration * pps);
    if (const auto* clip = findMIDIClip(clipID, &lane))
        return laneClipBox(lane, std::max(0.0, secondsOfBeats(clip->startBeat, index_->tempo) * pps),
                           secondsOfBeats(clip->durationBeats, index_->tempo) * pps);
    return {};
}

TimelineCanvas::Hit TimelineCanvas::hitAt(QPointF pos) const {
    Hit hit;
    const double pitch = rowPitch(trackHeight());
    const double y = pos.y() + verticalScrollBar()->value();
    if (y < 0) return hit;
    const int lane = static_cast<int>(y / pitch);
    if (lane >= static_cast<int>(index_->lanes.size()) || y - lane * pitch >= trackHeight()) return hit;
    hit.kind = HitKind::lane;
    hit.lane = lane;
    const double t = (pos.x() + horizontalScrollBar()->value()) / pixelsPerSecond();
    const auto& l = index_->lanes[static_cast<std::size_t>(lane)];
    // Later clips draw over earlier ones, so they are hit first.
    if (l.track.isMIDI()) {
        const auto [first, last] = index_->visibleMIDIClips(l, t, t);
        for (auto c = last; c-- > first;) {
            const QRectF box = clipRect(l.midiClips[c].id);
            if (!box.contains(pos)) continue;
            hit.clipID = l.midiClips[c].id;
            hit.kind = !context_ || context_->isReadOnly || pos.x() < box.right() - 8 ? HitKind::midiClip
                                                                                      : HitKind::midiResizeHandle;
            return hit;
        }
    } else {
        const auto [first, last] = index_->visibleClips(l, t, t);
        for (auto c = last; c-- > first;)
            if (clipRect(l.clips[c].id).contains(pos)) {
                hit.clipID = l.clips[c].id;
                hit.kind = HitKind::audioClip;
                return hit;
            }
    }
    return hit;
}

// ---- pointer gestures ----

void TimelineCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !editable()) return;
    const auto hit = hitAt(event->position());
    pressPos_ = event->position();
    pressedLane_ = hit.lane;
    pressedClip_ = hit.clipID;
    if (hit.kind == HitKind::audioClip)
        audioDrag_.emplace(AudioClipDrag::Lanes{hit.lane, index_->laneIsMIDI(), trackHeight(), pixelsPerSecond()});
    else if (hit.kind == HitKind::midiClip || hit.kind == HitKind::midiResizeHandle)
        midiDrag_.emplace(hit.kind == HitKind::midiClip ? MIDIClipDrag::Mode::move : MIDIClipDrag::Mode::resize,
                          pixelsPerSecond(), index_->tempo);
}

void TimelineCanvas::mouseMoveEvent(QMouseEvent* event) {
    const QPointF d = event->position() - pressPos_;
    if (audioDrag_ && audioDrag_->change(d.x(), d.y())) repaintAll();
    if (midiDrag_ && midiDrag_->change(d.x())) repaintAll();
    if (!audioDrag_ && !midiDrag_ && editable()) {
        const auto hit = hitAt(event->position());
        viewport()->setCursor(hit.kind == HitKind::midiResizeHandle ? Qt::SizeHorCursor : Qt::ArrowCursor);
    }
}

void TimelineCanvas::mouseReleaseEvent(QMouseEvent* event) {
    const QPointF d = event->position() - pressPos_;
    auto* project = context_ ? context_->project : nullptr;
    if (audioDrag_) {
        auto drag = std::move(*audioDrag_);
        audioDrag_.reset();
        const auto* clip = findClip(pressedClip_);
        if (clip && project) {
            const auto result = drag.end(clip->startTime, d.x(), d.y());
            const Uuid clipID = clip->id;
            if (result.outcome == AudioClipDrag::Outcome::moveInTime) {
                project->moveClip(clipID, result.newStart);
                save();
            } else if (result.outcome == AudioClipDrag::Outcome::moveToTrack) {
                project->moveClipToTrack(clipID, index_->lanes[static_cast<std::size_t>(result.targetIndex)].track.id,
                                         result.newStart);
                save();
            }
        }
    }
    if (midiDrag_) {
        auto drag = std::move(*midiDrag_);
        midiDrag_.reset();
        if (const auto* clip = findMIDIClip(pressedClip_); clip && project) {
            const Uuid clipID = clip->id;
            if (const auto value = drag.end(clip->startBeat, clip->durationBeats, d.x())) {
                if (drag.mode() == MIDIClipDrag::Mode::move)
                    project->moveMIDIClip(clipID, *value);
                else
                    project->resizeMIDIClip(clipID, *value);
                save();
            }
        }
    }
    pressedClip_ = Uuid{};
    repaintAll();
}

void TimelineCanvas::openMIDIEditor(const Uuid& clipID) {
    if (context_->hooks.openMIDIEditor) return context_->hooks.openMIDIEditor(this, clipID);
    // Stand-in until the piano roll is plugged in: a sheet that names the clip and its notes.
    auto* sheet = new QDialog(this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setObjectName("midiEditorStandIn");
    sheet->setWindowTitle("Edit Notes");
    auto* layout = new QVBoxLayout(sheet);
    auto* text = new QLabel(QString::fromStdString(noteCountText(index_->notes(clipID).size())), sheet);
    text->setTextFormat(Qt::PlainText);
    layout->addWidget(text);
    auto* done = new QPushButton("Done", sheet);
    connect(done, &QPushButton::clicked, sheet, &QDialog::accept);
    layout->addWidget(done);
    sheet->open();
}

void TimelineCanvas::addMIDIClip(int lane, double startBeat) {
    auto* project = context_->project;
    const auto id = project->createMIDIClip(index_->lanes[static_cast<std::size_t>(lane)].track.id, startBeat, 4.0);
    if (!id) return;
    save();
    openMIDIEditor(*id);
}

void TimelineCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
    if (!editable() || event->button() != Qt::LeftButton) return;
    const auto hit = hitAt(event->position());
    if (hit.kind == HitKind::midiClip || hit.kind == HitKind::midiResizeHandle) {
        openMIDIEditor(hit.clipID);
    } else if (hit.kind == HitKind::lane && index_->lanes[static_cast<std::size_t>(hit.lane)].track.isMIDI()) {
        addMIDIClip(hit.lane, beatAtX(event->position().x() + horizontalScrollBar()->value(), pixelsPerSecond(),
                                      index_->tempo));
    }
}

std::unique_ptr<QMenu> TimelineCanvas::contextMenuAt(QPointF pos) {
    if (!editable()) return nullptr;
    const auto hit = hitAt(pos);
    auto* project = context_->project;
    auto menu = std::make_unique<QMenu>(this);
    const double position = project->playbackPosition();
    if (hit.kind == HitKind::audioClip) {
        const auto* clip = findClip(hit.clipID);
        const Uuid id = hit.clipID;
        auto* split = menu->addAction("Split at playhead", this, [this, project, id] {
            project->splitClip(id);
            save(); // a split is a commit like any other
        });
        split->setEnabled(clip->startTime < position && position < clip->startTime + clip->duration);
        menu->addSeparator();
        menu->addAction(clip->isMuted ? "Unmute" : "Mute", this, [this, project, id] {
            project->toggleClipMute(id);
            save();
        });
        menu->addSeparator();
        auto* isolate = menu->addAction(
            QString::fromStdString(isolationLabel(project->isIsolatingVocals(), project->vocalIsolationProgress())));
        isolate->setEnabled(!project->isIsolatingVocals());
        connect(isolate, &QAction::triggered, this, [this, project, id] {
            const auto& hooks = context_->hooks;
            auto future = hooks.makeSeparationService && hooks.makeModelDownloadService
                              ? project->isolateVocals(id, hooks.makeSeparationService(), hooks.makeModelDownloadService())
                              : project->isolateVocals(id);
            // A failed or cancelled isolation commits nothing and reports through the project.
            settle(future, this, [this] { save(); }, [](std::exception_ptr) {});
        });
        if (project->isIsolatingVocals())
            menu->addAction("Cancel vocal isolation", this, [project] { project->cancelVocalIsolation(); });
        menu->addSeparator();
        menu->addAction("Delete", this, [this, project, id] {
            project->deleteClip(id);
            save();
        });
    } else if (hit.kind == HitKind::midiClip || hit.kind == HitKind::midiResizeHandle) {
        const auto* clip = findMIDIClip(hit.clipID);
        const Uuid id = hit.clipID;
        menu->addAction("Edit Notes", this, [this, id] { openMIDIEditor(id); });
        const double beat = beatAtTime(position, index_->tempo);
        auto* split = menu->addAction("Split at Playhead", this, [this, project, id] {
            project->splitMIDIClip(id);
            save();
        });
        split->setEnabled(clip->startBeat < beat && beat < clip->startBeat + clip->durationBeats);
        menu->addSeparator();
        menu->addAction("Delete", this, [this, project, id] {
            project->deleteMIDIClip(id);
            save();
        });
    } else if (hit.kind == HitKind::lane && index_->lanes[static_cast<std::size_t>(hit.lane)].track.isMIDI()) {
        const int lane = hit.lane;
        menu->addAction("Add MIDI Clip at Playhead", this,
                        [this, lane, position] { addMIDIClip(lane, beatAtTime(position, index_->tempo)); });
        menu->addAction("Add MIDI Clip at Start", this, [this, lane] { addMIDIClip(lane, 0.0); });
    } else {
        return nullptr;
    }
    return menu;
}

void TimelineCanvas::contextMenuEvent(QContextMenuEvent* event) {
    if (auto menu = contextMenuAt(viewport()->mapFrom(this, QPointF(event->pos())))) menu->exec(event->globalPos());
}

void TimelineCanvas::wheelEvent(QWheelEvent* event) {
    const auto mods = event->modifiers();
    if (mods & Qt::ControlModifier) {
        const QPoint delta = event->angleDelta();
        const int steps = delta.y() != 0 ? delta.y() : delta.x();
        const double factor = std::pow(1.0015, steps);
        if (mods & Qt::ShiftModifier)
            state_.setVerticalZoom(clampVerticalZoom(state_.verticalZoom() * factor));
        else
            state_.setHorizontalZoom(clampHorizontalZoom(state_.horizontalZoom() * factor));
        event->accept();
        return;
    }
    QAbstractScrollArea::wheelEvent(event);
}

bool TimelineCanvas::viewportEvent(QEvent* event) {
    if (glViewport_) {
        // The GL surface covers the viewport and paints the frame (through paintContent).
        if (event->type() == QEvent::Paint) return true;
        // A repaint Qt asks for itself repaints the whole frame.
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange ||
            event->type() == QEvent::FontChange || event->type() == QEvent::Show)
            glWhole_ = true;
        if (event->type() == QEvent::Resize) glViewport_->setGeometry(viewport()->rect());
    }
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            pinchTotal_ *= 1.0 + gesture->value();
            double h = state_.horizontalZoom(), v = state_.verticalZoom();
            const bool modifier = QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier;
            if (pinch_.change(pinchTotal_, modifier, h, v)) {
                state_.setHorizontalZoom(h);
                state_.setVerticalZoom(v);
            }
            return true;
        }
        if (gesture->gestureType() == Qt::EndNativeGesture || gesture->gestureType() == Qt::BeginNativeGesture) {
            pinch_.end();
            pinchTotal_ = 1.0;
            return true;
        }
    }
    return QAbstractScrollArea::viewportEvent(event);
}

// ---- file drops ----

std::optional<std::vector<std::filesystem::path>> TimelineCanvas::droppableAudioFiles(const QMimeData& data) {
    if (!data.hasUrls() || data.urls().isEmpty()) return std::nullopt;
    static const QMimeDatabase mimes;
    std::vector<std::filesystem::path> files;
    for (const auto& url : data.urls()) {
        if (!url.isLocalFile()) return std::nullopt;
        const QString path = url.toLocalFile();
        const QFileInfo info(path);
        const bool audio = acceptedSuffix(info.suffix()) ||
                           mimes.mimeTypeForFile(info, QMimeDatabase::MatchExtension).name().startsWith("audio/");
        if (!audio) return std::nullopt;
        files.emplace_back(path.toStdString());
    }
    return files;
}

std::optional<int> TimelineCanvas::dropLaneAt(QPointF pos, const QMimeData* data) const {
    if (!editable() || !data || !droppableAudioFiles(*data)) return std::nullopt;
    const auto hit = hitAt(pos);
    if (hit.lane < 0 || index_->lanes[static_cast<std::size_t>(hit.lane)].track.isMIDI()) return std::nullopt;
    return hit.lane;
}

void TimelineCanvas::dragEnterEvent(QDragEnterEvent* event) {
    dropLane_ = dropLaneAt(event->position(), event->mimeData());
    if (dropLane_) event->acceptProposedAction(); else event->ignore();
    repaintAll();
}

void TimelineCanvas::dragMoveEvent(QDragMoveEvent* event) {
    dropLane_ = dropLaneAt(event->position(), event->mimeData());
    if (dropLane_) event->acceptProposedAction(); else event->ignore();
    repaintAll();
}

void TimelineCanvas::dragLeaveEvent(QDragLeaveEvent*) {
    dropLane_.reset();
    repaintAll();
}

void TimelineCanvas::dropEvent(QDropEvent* event) {
    dropLane_.reset();
    repaintAll();
    const auto files = event->mimeData() ? droppableAudioFiles(*event->mimeData()) : std::nullopt;
    if (files && dropFiles(*files, event->position()))
        event->acceptProposedAction();
    else
        event->ignore();
}

bool TimelineCanvas::dropFiles(const std::vector<std::filesystem::path>& files, QPointF pos) {
    if (!editable()) return false;
    const auto hit = hitAt(pos);
    if (hit.lane < 0) return false;
    const auto& track = index_->lanes[static_cast<std::size_t>(hit.lane)].track;
    if (track.isMIDI()) return false;
    double dropTime = (pos.x() + horizontalScrollBar()->value()) / pixelsPerSecond();
    dropTime = std::isnan(dropTime) ? 0.0 : std::max(0.0, dropTime);
    auto* project = context_->project;
    const Uuid trackID = track.id;
    // The files are read where they lie: nothing is staged, so two drops of equal names never meet.
    for (const auto& file : files) {
        std::ifstream probe(file, std::ios::binary);
        if (!probe) {
            logger_.error([&] { return "Failed to load file representation: cannot read " + file.string(); });
            emit importFailed(QStringLiteral("Could not import \u201c") + QString::fromStdString(file.filename().string()) +
                              QStringLiteral("\u201d: the file cannot be read"));
            continue;
        }
        probe.close();
        if (project->importAudio(file, trackID, dropTime)) save();
    }
    return true;
}

} // namespace qv
