// Painting the lanes: the grid, clips from kept pictures or drawn, waveforms, MIDI notes, recording.
#include "TimelineCanvas.h"
#include "TimelineCanvasParts.h"

namespace qv {

using namespace timeline;
using namespace canvasparts;

// ---- painting ----

void TimelineCanvas::repaintAll() {
    // The next GL frame then paints the whole viewport instead of the rects gathered in
    // glPending_; on the plain viewport, update() alone asks for the whole widget.
    glWhole_ = true;
    surface()->update();
}

void TimelineCanvas::repaintPart(const QRect& rect) {
    // Rects gather here between frames and paintGLFrame reads them. On the plain viewport only the
    // rect given to update() reaches paintEvent.
    glPending_ += rect;
    surface()->update(rect);
}

QWidget* TimelineCanvas::surface() const {
    // The GL widget when one is set, else the scroll area's own viewport: every repaint request
    // goes to the widget that is actually shown.
    return glViewport_ ? static_cast<QWidget*>(glViewport_) : viewport();
}

QOpenGLWidget* TimelineCanvas::glSurface() const { return glViewport_; }

void TimelineCanvas::paintGLFrame(QPainter& p) {
    // Qt repaints a GL widget whole whatever was asked: the parts asked for are kept here. A new
    // framebuffer (a resize, a new context) has nothing to keep.
    const QRect all = viewport()->rect();
    // With glWhole_ set, or a framebuffer just made, the whole viewport is painted; otherwise only
    // the gathered rects that fall inside it.
    const bool whole = glWhole_ || glViewport_->framebufferIsNew();
    const QRegion region = whole ? QRegion(all) : glPending_.intersected(all);
    // Cleared before painting, so a repaint asked for while this frame paints is kept for the next
    // one.
    glWhole_ = false;
    glPending_ = QRegion();
    // The pass lives only for this frame: waveforms, labels and recording overlays queue in it so
    // the GL widget can draw them in batches. When the widget cannot draw waveforms, pass_ stays
    // null and paintContent draws them with the painter.
    WaveformPass pass;
    pass.partial = !whole;
    pass_ = glViewport_->canDrawWaveforms() ? &pass : nullptr;
    // Nothing asked (a grab): the framebuffer holds the frame.
    for (const QRect& rect : region)
        paintContent(p, rect);
    // Reset before the local pass goes out of scope, so a later paintContent from paintEvent takes
    // the painter path.
    pass_ = nullptr;
}

void TimelineCanvas::paintEvent(QPaintEvent* event) {
    // The non-GL path paints only the event's bounding rect; glPending_ and glWhole_ play no part
    // here.
    QPainter painter(viewport());
    paintContent(painter, event->rect());
}

// Paints one dirty rect in order: lane background and grid, then per lane the cached pictures or
// rows, the drop highlight, the clips and the recording; then the dragged clips; the playhead
// last. A GL pass defers waveforms, labels and recordings to flushWaveforms.
void TimelineCanvas::paintContent(QPainter& p, const QRect& dirty) {
    const double pps = pixelsPerSecond(), th = trackHeight(), pitch = rowPitch(th);
    const double sx = horizontalScrollBar()->value();
    p.setClipRect(dirty);
    if (pass_) pass_->dirty = dirty;
    if (waveforms_ && context_->project) audioFolder_ = context_->project->audioFolder();
    // The strip's time span in seconds. With pps 50 and scroll 300, a dirty rect from x 100 to 199
    // gives t0 = 400/50 = 8 s and t1 = 500/50 = 10 s.
    const double t0 = (dirty.left() + sx) / pps, t1 = (dirty.right() + 1 + sx) / pps;
    const int laneCount = static_cast<int>(index_->lanes.size());
    // Lanes touched by the strip. With a pitch of 80 and vertical scroll 250, top 0 gives lane
    // floor(250/80) = 3. With no lanes lastLane is -1 and the lane loop does not run.
    const int firstLane = std::max(0, static_cast<int>(std::floor((dirty.top() + verticalScrollBar()->value()) / pitch)));
    const int lastLane = std::min(laneCount - 1,
                                  static_cast<int>(std::floor((dirty.bottom() + verticalScrollBar()->value()) / pitch)));
    // rowTop(laneCount) is where a row after the last lane would start, i.e. the bottom of all
    // lanes, held to the dirty rect's bottom.
    const double contentBottom = std::min<double>(rowTop(laneCount), dirty.bottom() + 1);
    // Must run before clipImages_->rows is read: it decides whether cached rows are used this time
    // and rebuilds the row picture if needed.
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
        // Without cached rows the whole strip is filled once and the lanes' lines are drawn over
        // it.
        p.fillRect(dirty, laneColour);
        // Grid: whole seconds of the dirty strip only.
        if (contentBottom > 0) paintGrid(p, dirty.left(), dirty.right() + 1, std::max(0.0, rowTop(0)), contentBottom);
    }
    // A member vector reused for each lane. It is cleared per lane, so pictures[k] belongs to clip
    // visible.first + k.
    std::vector<std::pair<const QImage*, QRect>>& pictures = pictureScratch_;
    for (int i = firstLane; i <= lastLane; ++i) {
        const double top = rowTop(i);
        const auto& lane = index_->lanes[static_cast<std::size_t>(i)];
        // The clips drawn from pictures, before the row: it is laid only where they do not cover it.
        pictures.clear();
        // Stays empty for MIDI lanes, which fill no pictures.
        std::pair<std::size_t, std::size_t> visible{0, 0};
        if (!lane.track.isMIDI()) {
            visible = index_->visibleClips(lane, t0, t1);
            // How far right the clips before are drawn: an overlap need not come from the one just before.
            double reach = -std::numeric_limits<double>::infinity();
            for (auto c = visible.first; c < visible.second; ++c) {
                QRect at;
                const QImage* picture = nullptr;
                // The dragged clip keeps a null entry so indices stay aligned; it is skipped below
                // and drawn at the end at its drag offset.
                const bool dragged = lane.clips[c].id == pressedClip_ && audioDrag_ && audioDrag_->isDragging();
                // A drop highlight lies under the clips.
                if (!dragged && dropLane_ != i) picture = clipPicture(p, i, c, reach, at);
                if (picture) ++clipsFromPictures_;
                // Pushed even when null, so the clip loop below can index pictures by position.
                pictures.emplace_back(picture, at);
                // Every clip not being dragged, pictured or not, pushes reach to its drawn right
                // edge, so a later clip reaching back into it is drawn directly.
                if (!dragged) reach = std::max(reach, drawnBox(audioClipBox(i, lane.clips[c], 0)).right());
            }
        }
        if (rows) {
            // The lane's row in view coordinates; rowImage places the cached row picture at
            // rowLeft, so blit maps any part of it back into that image.
            const QRect row(dirty.left(), static_cast<int>(top), dirty.width(), static_cast<int>(pitch));
            const QRect rowImage(clipImages_->rowLeft, static_cast<int>(top),
                                 qRound(clipImages_->row.width() / clipImages_->row.devicePixelRatio()),
                                 static_cast<int>(pitch));
            // Pictures of one lane share their rows (a clip spans the lane below its inset).
            int coveredTop = row.bottom() + 1, coveredBottom = row.bottom() + 1;
            // x walks right past each picture, so only the gaps between pictures are laid with the
            // row.
            int x = dirty.left();
            for (const auto& [picture, at] : pictures) {
                if (!picture) continue;
                coveredTop = at.top();
                coveredBottom = at.bottom() + 1;
                // Row from x up to this picture, in the band the pictures cover. With the row at
                // 80..159 and one picture at x 100..299, y 84..153: band 84..153, gap from the
                // strip's left to 99.
                if (at.left() > x) blit(p, clipImages_->row, rowImage, QRect(x, at.top(), at.left() - x, at.height()) & row);
                x = std::max(x, at.right() + 1);
            }
            // Above the band across the whole width; then the band right of the last picture; then
            // below the band. In the example: rows 80..83, then x 300 onward in the band, then
            // rows 154..159.
            blit(p, clipImages_->row, rowImage, QRect(row.left(), row.top(), row.width(), coveredTop - row.top()));
            blit(p, clipImages_->row, rowImage, QRect(x, coveredTop, row.right() + 1 - x, coveredBottom - coveredTop) & row);
            blit(p, clipImages_->row, rowImage, QRect(row.left(), coveredBottom, row.width(), row.bottom() + 1 - coveredBottom));
        } else {
            // Without cached rows the lane's top line and divider go over the fill already
            // painted.
            paintLaneLines(p, top, dirty.left(), dirty.right() + 1);
        }
        if (dropLane_ == i) {
            // The highlight spans the song from time 0 (x = -sx) to its end, across the track
            // height.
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
                // Skipped only while a MIDI drag is in progress; the drag draws it after all
                // lanes.
                if (clip.id == pressedClip_ && midiDrag_) continue; // drawn last, above the others
                paintMIDIClip(p, i, clip, 0, 0, dirty);
            }
        } else {
            for (auto c = visible.first; c < visible.second; ++c) {
                const auto& clip = lane.clips[c];
                if (clip.id == pressedClip_ && audioDrag_ && audioDrag_->isDragging()) continue;
                // A picture is blitted only inside the dirty rect; a null entry means the clip is
                // drawn directly.
                if (const auto& [picture, at] = pictures[c - visible.first]; picture)
                    blit(p, *picture, at, dirty);
                else
                    paintAudioClip(p, i, clip, 0, 0);
            }
            if (isRecording_ && armed_.contains(lane.track.id)) {
                // In a GL pass the recording waits in the pass and is painted by flushWaveforms,
                // above the queued waveforms.
                if (pass_)
                    pass_->recordingLanes.push_back(i);
                else
                    paintRecording(p, i);
            }
        }
    }
    // After all lanes have asked for their pictures, the cache is cut to its budget.
    endPictures();
    // The clip being dragged, above everything but the playhead (its waveform in a pass of its own).
    int draggedLane = -1;
    // findClip also gives the dragged clip's lane through draggedLane.
    const auto* dragged = audioDrag_ && audioDrag_->isDragging() ? findClip(pressedClip_, &draggedLane) : nullptr;
    // Waveforms queued so far are drawn before the dragged clip so it lands above them. This flush
    // is the frame's last only with no dragged clip and a whole frame.
    if (pass_) flushWaveforms(p, !dragged && !pass_->partial);
    if (dragged) {
        paintAudioClip(p, draggedLane, *dragged, audioDrag_->offsetX(), audioDrag_->offsetY());
        // A second flush for the dragged clip's own waveform and label, now the frame's last for a
        // whole frame.
        if (pass_) flushWaveforms(p, !pass_->partial);
    }
    // A move shifts the clip by the drag offset; a resize adds the offset to its width.
    if (midiDrag_)
        if (int lane = -1; const auto* clip = findMIDIClip(pressedClip_, &lane))
            paintMIDIClip(p, lane, *clip, midiDrag_->mode() == MIDIClipDrag::Mode::move ? midiDrag_->offsetX() : 0,
                          midiDrag_->mode() == MIDIClipDrag::Mode::resize ? midiDrag_->offsetX() : 0, dirty);

    // Playhead over all lanes.
    const int x = playheadX();
    // Drawn when within a pixel of the strip, from the first lane's top (not above the view) to
    // the bottom of the last lane.
    if (laneCount > 0 && x >= dirty.left() - 1 && x <= dirty.right() + 1)
        p.fillRect(QRectF(x, std::max(0.0, rowTop(0)), 1, std::max(0.0, rowTop(laneCount) - std::max(0.0, rowTop(0)))),
                   QColor(255, 59, 48));
}

void TimelineCanvas::paintGrid(QPainter& p, double left, double right, double top, double bottom) const {
    const double pps = pixelsPerSecond(), sx = horizontalScrollBar()->value();
    // Whole seconds the strip spans, limited by the song's duration as visibleSeconds decides.
    const auto seconds = visibleSeconds(duration_, pps, left + sx, right + sx);
    for (auto i = seconds.first; i <= seconds.last; ++i) {
        // Every fifth second is a major line: stronger alpha and a full-pixel pen. With pps 50 and
        // scroll 300, second 10 is major at x 500 - 300 = 200.
        const bool major = i % 5 == 0;
        p.setPen(QPen(withAlpha(kSecondary, major ? 0.3 : 0.1), major ? 1.0 : 0.5));
        const double x = static_cast<double>(i) * pps - sx;
        p.drawLine(QPointF(x, top), QPointF(x, bottom));
    }
}

QRectF TimelineCanvas::audioClipBox(int lane, const ProjectState::Clip& clip, double dx) const {
    const double pps = pixelsPerSecond();
    double x = clip.startTime * pps + dx;
    // Negative or non-finite positions go to 0: a start of 2.5 s at pps 40 dragged by -150 gives
    // -50, drawn at 0.
    x = std::isfinite(x) ? std::max(0.0, x) : 0.0;
    // A non-finite width, from a bad duration or zoom, falls back to kMinClipWidth.
    const double w = std::isfinite(clip.duration * pps) ? clip.duration * pps : kMinClipWidth;
    return laneClipBox(lane, x, w);
}

void TimelineCanvas::setCachesClipImages(bool caches) {
    // Turning caching on or off drops every picture and repaints, so no stale picture is shown in
    // either mode.
    clipImages_->enabled = caches;
    clipImages_->clear();
    repaintAll();
}

void TimelineCanvas::startPictures(QPainter& p, const QRect& dirty) {
    ClipImages& cache = *clipImages_;
    const double scale = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    // Everything a picture depends on beyond the clip: lane colour, font, device scale, zoom,
    // track height and duration. A change in any drops the whole cache.
    const ClipImages::Look look{palette().color(QPalette::Base).darker(104).rgba(), p.font().key(), scale,
                                pixelsPerSecond(), trackHeight(), duration_};
    if (!(look == cache.look)) {
        cache.clear();
        cache.look = look;
    }
    // One tick per painted rect; entries stamp it as lastUsed for the trim in endPictures.
    ++cache.frame;
    // The row behind every lane: lane, grid, its top line and the divider under it. Rows a whole
    // number of pixels apart only, so each sits on whole pixels as the picture does.
    const double pitch = rowPitch(trackHeight());
    // Rows are cached only with caching on, outside a GL pass, and when the row pitch is a whole
    // number of pixels.
    cache.rows = cache.enabled && !pass_ && pitch == std::floor(pitch);
    if (!cache.rows) return;
    // Laid out in the song's pixels from a stop a margin before the view: scroll steps within the
    // margin reuse it.
    constexpr int kMargin = 512;
    const int sx = horizontalScrollBar()->value();
    // Scroll rounded down to a multiple of 512. With sx 1300 and a view 800 wide: from 1024, width
    // 1312, covering song pixels 1024..2335; any sx up to 1535 reuses it.
    const int from = sx / kMargin * kMargin;
    const int width = std::max(viewport()->width(), dirty.right() + 1) + kMargin;
    // Rebuilt when the stop moves or the needed width in device pixels changes, as on a resize or
    // a wider dirty rect.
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
    // Set even when the image is reused: the scroll within the margin moves where the row sits in
    // view.
    cache.rowLeft = from - sx;
}

void TimelineCanvas::paintLaneLines(QPainter& p, double top, double left, double right) const {
    // The x where the song ends in view; the top line stops there while the divider spans the
    // whole width.
    const double laneEnd = duration_ * pixelsPerSecond() - horizontalScrollBar()->value();
    p.setPen(QPen(withAlpha(kSecondary, 0.2), 0.5));
    p.drawLine(QPointF(left, top), QPointF(std::min(right, laneEnd), top));
    p.fillRect(QRectF(left, top + trackHeight(), right - left, kDivider), withAlpha(kSecondary, 0.35));
}

const QImage* TimelineCanvas::clipPicture(QPainter& p, int lane, std::size_t index, double reach, QRect& at) {
    ClipImages& cache = *clipImages_;
    // No pictures without caching or waveforms, or in a GL pass, where waveforms are queued rather
    // than painted.
    if (!cache.enabled || !waveforms_ || pass_) return nullptr;
    const auto& clips = index_->lanes[static_cast<std::size_t>(lane)].clips;
    const auto& clip = clips[index];
    const QRectF full = audioClipBox(lane, clip, 0);
    // Written as !(<=) so a NaN width is also refused; oversized or non-finite boxes are drawn
    // directly.
    if (!(full.width() <= ClipImages::kMaxWidth) || !std::isfinite(full.top())) return nullptr;
    // A box between pixels is drawn directly: its picture was seen to differ from the drawing.
    if (full.left() != std::floor(full.left()) || full.width() != std::floor(full.width())) return nullptr;
    const double left = std::floor(full.left()), top = std::floor(full.top());
    // Rounded out to whole pixels; left and width are whole already, so only a fractional top
    // makes the picture taller than the box.
    const QRectF picture(left, top, std::ceil(full.right()) - left, std::ceil(full.bottom()) - top);
    // Clips whose drawn boxes reach into the picture's columns would be covered by it.
    if (reach > left) return nullptr;
    // A following clip starting before this clip's drawn right edge also sends this clip to direct
    // drawing.
    if (index + 1 < clips.size() && std::floor(audioClipBox(lane, clips[index + 1], 0).left()) < drawnBox(full).right())
        return nullptr;
    const auto& track = index_->lanes[static_cast<std::size_t>(lane)].track;
    // The picture's left is stored in song pixels (view left plus scroll): the grid inside depends
    // on it, while a scroll alone does not.
    ClipImages::Key key{full.left() - left, full.top() - top, full.width(), full.height(),
                        static_cast<int>(left) + horizontalScrollBar()->value(), clip.duration, clip.isMuted,
                        trackColor(track).rgba()};
    // The waveform's load state is part of the key, so a picture is rebuilt when its peaks arrive.
    key.shown = waveforms_->request(clip.id, index_->fragments(clip.id), audioFolder_);
    if (key.shown.hasPeaks) {
        // Same column count paintWaveform asks for: the area is the box inset 4 on each side, so
        // width minus 8, held to at least 1.
        const auto wanted = static_cast<std::uint32_t>(std::clamp(std::floor(full.width() - 8), 1.0, 4.0e9));
        if (const WaveformData* data = waveforms_->columnData(clip.id, wanted)) key.peaks = data->revision;
    }
    // One entry per clip id; a clip whose key changed replaces its own picture.
    auto& entry = cache.entries[clip.id];
    if (entry.image.isNull() || !(entry.key == key)) {
        const double scale = cache.look.scale;
        // The old picture's size is taken off before the new one is made; a null image counts 0,
        // so a new entry works too.
        cache.bytes -= static_cast<std::size_t>(entry.image.sizeInBytes());
        entry.key = key;
        entry.image = QImage((picture.size() * scale).toSize(), QImage::Format_RGB32);
        entry.image.setDevicePixelRatio(scale);
        QPainter ip(&entry.image);
        ip.setFont(p.font());
        // The picture is painted in view coordinates, clipped to its own rect: lane fill, grid and
        // the clip as drawn directly.
        ip.translate(-picture.topLeft());
        ip.setClipRect(picture);
        ip.fillRect(picture, QColor::fromRgba(cache.look.lane));
        paintGrid(ip, picture.left(), picture.right(), picture.top(), picture.bottom());
        paintAudioClip(ip, lane, clip, 0, 0);
        ip.end();
        cache.bytes += static_cast<std::size_t>(entry.image.sizeInBytes());
    }
    // Marks the entry as used this frame, keeping it when the trim drops older ones.
    entry.lastUsed = cache.frame;
    // Where the picture goes in view; paintContent blits it there.
    at = picture.toRect();
    return &entry.image;
}

void TimelineCanvas::blit(QPainter& p, const QImage& image, const QRect& at, const QRect& part) {
    const QRect target = at & part;
    if (target.isEmpty()) return;
    const double scale = image.devicePixelRatio();
    // The part's offset in the picture, in device pixels. With at at (100, 80), a part starting at
    // x 150 and scale 2, the source starts at x 100.
    const QRectF source(QPointF(target.topLeft() - at.topLeft()) * scale, QSizeF(target.size()) * scale);
    p.drawImage(QRectF(target), image, source);
}

void TimelineCanvas::endPictures() {
    // A few screens' worth: what is in view and what a scroll back brings.
    const QSize view = viewport()->size() * clipImages_->look.scale;
    // The budget is the larger of 64 MiB and six screens of 4-byte pixels. A 1600 by 1000 view at
    // scale 2 gives 3200 × 2000 × 4 × 6 bytes, about 154 MB.
    clipImages_->trim(std::max<std::size_t>(std::size_t{64} << 20, std::size_t(view.width()) * view.height() * 4 * 6));
}

void TimelineCanvas::paintAudioClip(QPainter& p, int lane, const ProjectState::Clip& clip, double dx, double dy) {
    // Counts direct drawings per clip id, pictures' drawings included.
    ++drawings_[clip.id];
    const QRectF full = audioClipBox(lane, clip, dx).translated(0, dy);
    const QRectF box = drawnBox(full);
    // Treated as dragged when an offset is given, or when it is the clip pressed in an active
    // audio drag.
    const bool dragging = dx != 0 || dy != 0 || (audioDrag_ && audioDrag_->isDragging() && clip.id == pressedClip_);
    const auto& track = index_->lanes[static_cast<std::size_t>(lane)].track;
    const QColor base = clip.isMuted ? QColor(142, 142, 147) : withAlpha(trackColor(track), 0.3);
    if (dragging) p.fillRect(box.translated(0, 2).adjusted(-2, -2, 2, 2), QColor(0, 0, 0, 40));
    // The painter's current clip: the dirty rect from paintContent, or the picture rect from
    // clipPicture.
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
    // The muted mark follows the label with a gap of 6 past its 4-point inset.
    if (isMuted) drawMutedMark(p, QPointF(box.left() + 10 + metrics.horizontalAdvance(label), box.top() + 4), ink);
    p.restore();
}

void TimelineCanvas::flushWaveforms(QPainter& p, bool lastOfFrame) {
    // Waveforms go first; labels and recording overlays then paint above them, all within the same
    // dirty rect.
    glViewport_->drawWaveforms(p, pass_->items, lastOfFrame, pass_->dirty);
    for (const auto& label : pass_->labels)
        paintClipLabel(p, label.box, label.duration, label.isMuted, label.ink, pass_->dirty);
    for (const int lane : pass_->recordingLanes)
        paintRecording(p, lane);
    // All four lists emptied together, so the next flush draws only what was queued after this
    // one.
    pass_->items.clear();
    pass_->slices.clear();
    pass_->labels.clear();
    pass_->recordingLanes.clear();
}

void TimelineCanvas::queueWaveform(const Uuid& clipID, const QRectF& area, std::uint32_t columns,
                                   const WaveformLook& look) {
    const WaveformData* data = waveforms_->columnData(clipID, columns);
    // Nothing is queued until peaks for this column count exist.
    if (!data || data->peaks.empty()) return;
    // Only the columns in view: a clip may be far wider than the largest drawable.
    const auto count = static_cast<std::uint32_t>(data->peaks.size());
    const double pitch = area.width() / count;
    // Maps a view x to its column, held to 0..count.
    const auto column = [&](double x) {
        return static_cast<std::uint32_t>(std::clamp(std::floor((x - area.left()) / pitch), 0.0, double(count)));
    };
    // Columns from view x 0 to the view's right, plus one. With area left -1000, 4000 peaks over
    // 4000 points and a view 800 wide: first 1000, end 1801.
    const std::uint32_t first = column(0), end = std::min(count, column(viewport()->width()) + 1);
    if (first >= end) return;
    const WaveformData* shown = data;
    if (first > 0 || end < count) {
        // A display set has at most 32768 peaks: both ends fit above the revision's low 32 bits.
        WaveformData& slice = pass_->slices.emplace_back();
        slice.id = data->id;
        slice.samplesPerPeak = data->samplesPerPeak;
        slice.peaks.assign(data->peaks.begin() + first, data->peaks.begin() + end);
        // The data's revision in the low 32 bits, the slice's end in bits 32 to 47 and its start
        // from bit 48: first 1000 and end 1801 make each slice of the same data its own revision.
        slice.revision = (data->revision & 0xffffffffu) | (std::uint64_t{first} << 48) | (std::uint64_t{end} << 32);
        shown = &slice;
    }
    const double scale = viewport()->devicePixelRatioF();
    const double left = area.left() + first * pitch, width = (end - first) * pitch;
    // The visible columns' rect in device pixels, sized by targetDrawableSize.
    const QRect pixels(QPoint(static_cast<int>(std::lround(left * scale)), static_cast<int>(std::lround(area.top() * scale))),
                       targetDrawableSize(QSizeF(width, area.height()), scale));
    pass_->items.push_back({pixels, shown, look.tint, look.opacity, state_.horizontalZoom(), static_cast<float>(scale),
                            look.body});
}

void TimelineCanvas::paintWaveform(QPainter& p, const ProjectState::Clip& clip, const QRectF& area,
                                   const WaveformLook& look, const QRect& dirty) {
    // The horizontal span where area and dirty strip meet; nothing is drawn when it is empty or
    // the area is 2 points tall or less.
    const double from = std::max(area.left(), static_cast<double>(dirty.left()));
    const double to = std::min(area.right(), static_cast<double>(dirty.right() + 1));
    if (!(area.height() > 2) || !(to > from)) return;
    const auto shown = waveforms_->request(clip.id, index_->fragments(clip.id), audioFolder_);
    if (!shown.hasPeaks) {
        // Faint bars, one every 3 points, while loading (brighter) or without audio.
        const QColor faint = withAlpha(Qt::white, (shown.isLoading ? 0.5 : 0.3) * 0.3);
        // Bar indices in that span. With from 10 and to 40 points past the area's left, first 3
        // and last 14 give bars 3 to 13.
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
    // In a GL pass the waveform is queued instead of painted.
    if (pass_) return queueWaveform(clip.id, area, wanted, look);
    // The body colour with the tint laid over it at 0.8 of the look's opacity.
    const QColor color = over(look.body, look.tint, 0.8 * look.opacity);
    const WaveformData* data = waveforms_->columnData(clip.id, wanted);
    if (!data || data->peaks.empty()) return;
    const auto& columns = data->peaks;
    // Derived from the columns returned, which may be fewer than wanted.
    const double pitch = area.width() / static_cast<double>(columns.size());
    const double middle = area.center().y(), reach = area.height() / 2 * 0.9;
    // Visible columns. With pitch 2 and the strip from 10 to 40 points past the area's left:
    // columns 5 to 19.
    const auto firstColumn = static_cast<std::size_t>(std::max(0.0, std::floor((from - area.left()) / pitch)));
    const auto endColumn =
        std::min(columns.size(), static_cast<std::size_t>(std::max(0.0, std::ceil((to - area.left()) / pitch))));
    if (firstColumn >= endColumn) return;
    // Columns and heights stay inside the area: no clip to set up (a clipped raster paint is slower).
    p.save();
    // One sample per column and fewer samples than points: the samples are joined by a line
    // instead of bars.
    if (data->samplesPerPeak == 1 && columns.size() < wanted) {
        // Single samples wider apart than a point: a line through them.
        std::vector<QPointF> line;
        line.reserve(endColumn - firstColumn + 2);
        // One sample past each end, so the line runs to the strip's edges.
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
        // Columns under 1.5 points wide become one-pixel lines, wider ones filled rects.
        const bool thin = pitch < 1.5;
        std::vector<QLine> lines;
        std::vector<QRect> bars;
        (thin ? lines.reserve(endColumn - firstColumn) : bars.reserve(endColumn - firstColumn));
        for (std::size_t c = firstColumn; c < endColumn; ++c) {
            const Peak& peak = columns[c];
            const int left = static_cast<int>(std::floor(area.left() + static_cast<double>(c) * pitch));
            const int top = static_cast<int>(std::floor(middle - std::max(peak.max, 0.0f) * reach));
            // From the peak max (at least 0) down to the min (at most 0), at least one pixel. With
            // middle 50, reach 40, max 0.5 and min -0.25: top 30, bottom 59.
            const int bottom = std::max(top, static_cast<int>(std::ceil(middle - std::min(peak.min, 0.0f) * reach)) - 1);
            if (thin) {
                lines.emplace_back(left, top, left, bottom);
            } else {
                const int right = static_cast<int>(std::floor(area.left() + static_cast<double>(c + 1) * pitch));
                // Right edge one pixel before the next column's left, never before its own left,
                // so neighbouring bars do not overlap.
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
    ++drawings_[clip.id];
    const double pps = pixelsPerSecond(), tempo = index_->tempo;
    // Start beat to seconds at the index's tempo, then to pixels; negative or non-finite starts go
    // to 0.
    double x = secondsOfBeats(clip.startBeat, tempo) * pps + dx;
    x = std::isfinite(x) ? std::max(0.0, x) : 0.0;
    // A resize drag adds its offset to the width; a non-finite width falls back to kMinClipWidth.
    double w = secondsOfBeats(clip.durationBeats, tempo) * pps + resize;
    if (!std::isfinite(w)) w = kMinClipWidth;
    const QRectF box = drawnBox(laneClipBox(lane, x, w));
    // The shadow shows for a move or a resize; the highlight border only for a move.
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
    // The header is laid out only when the strip meets its row, the 8-point font's height plus 6
    // tall.
    if (QRectF(box.left(), box.top(), box.width(), metrics.height() + 6).intersects(dirty)) {
        const QColor ink = labelInk(palette(), box, base);
        p.setPen(ink);
        // The duration (and the muted mark) from the left, the note count from the right, a gap
        // between them: short of room the texts are cut with an ellipsis, never run into each other.
        const double left = box.left() + 4, right = box.right() - 4, baseline = box.top() + 4 + metrics.ascent();
        const QString duration = metrics.elidedText(
            QString::fromStdString(formatClipDuration(secondsOfBeats(clip.durationBeats, tempo))), Qt::ElideRight,
            std::max(0.0, right - left));
        p.drawText(QPointF(left, baseline), duration);
        double taken = left + metrics.horizontalAdvance(duration);
        if (clip.isMuted) {
            drawMutedMark(p, QPointF(taken + 6, box.top() + 4), ink);
            taken += 6 + kMutedMarkWidth;
        }
        const QString count = metrics.elidedText(QString::fromStdString(noteCountText(notes.size())), Qt::ElideRight,
                                                 std::max(0.0, right - taken - kHeaderGap));
        p.drawText(QPointF(right - metrics.horizontalAdvance(count), baseline), count);
    }

    // Note preview: beats across the clip, the whole MIDI range top to bottom; visible notes only.
    const QRectF area = box.adjusted(4, 4 + metrics.height() + 2, -4, -4);
    // Needs a positive length to derive a beat width, and room under the header.
    if (clip.durationBeats > 0 && !notes.empty() && area.height() > 0) {
        const double perBeat = area.width() / clip.durationBeats;
        const double firstBeat = (dirty.left() - area.left()) / perBeat, lastBeat = (dirty.right() + 1 - area.left()) / perBeat;
        // partition_point needs notes ordered so that starts before the bound come first. Notes
        // starting more than 64 beats before the strip are passed over.
        const auto begin = std::partition_point(notes.begin(), notes.end(),
                                                [&](const MIDINote& n) { return n.startBeat < firstBeat - 64; });
        p.setPen(Qt::NoPen);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setOpacity(clip.isMuted ? 0.5 : 1.0);
        // Notes are visited up to the strip's last beat; later ones are not touched.
        for (auto it = begin; it != notes.end() && it->startBeat <= lastBeat; ++it) {
            // Pitch 0..127 as a fraction: under a third blue, under two thirds green, else yellow.
            // Pitch 60 gives 0.47, green.
            const double pitch = it->pitch / 127.0;
            const QColor color = pitch < 0.33 ? QColor::fromRgbF(0.2f, 0.4f, 1.0f)
                                 : pitch < 0.66 ? QColor::fromRgbF(0.2f, 0.8f, 0.4f)
                                                : QColor::fromRgbF(1.0f, 0.8f, 0.2f);
            const double nx = area.left() + it->startBeat * perBeat;
            const double nw = std::max(it->durationBeats * perBeat, 2.0);
            // Ends before the strip: not drawn.
            if (nx + nw < dirty.left()) continue;
            p.setBrush(color);
            // Higher pitches higher up; each note is a 3-point bar centred on its pitch's line.
            p.drawRoundedRect(QRectF(nx, area.top() + (1 - pitch) * area.height() - 1.5, nw, 3), 1, 1);
        }
        p.setOpacity(1.0);
    }
    p.restore();
}

void TimelineCanvas::paintRecording(QPainter& p, int lane) {
    const double pps = pixelsPerSecond();
    // From recording start to the playhead, at least 10 wide even before the playhead moves.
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
    // One bar every 3 points across the inset area.
    const auto n = static_cast<long>(std::max(0.0, bars.width()) / 3);
    const auto& heights = recordingBarHeights();
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(Qt::white, 0.5));
    // Only bars near the painter's clip, with one extra before and two after. With the bars' left
    // at 200 and the clip's left at 500: first bar 300/3 - 1 = 99.
    const long firstBar = std::max(0L, static_cast<long>((p.clipBoundingRect().left() - bars.left()) / 3) - 1);
    const long lastBar = std::min(n, static_cast<long>((p.clipBoundingRect().right() - bars.left()) / 3) + 2);
    for (long i = firstBar; i < lastBar; ++i) {
        // Heights repeat every 2000 bars; each is scaled to the area less 24 and is at least 4
        // tall.
        const double h = std::max(4.0, heights[static_cast<std::size_t>(i % 2000)] * (bars.height() - 24));
        p.drawRoundedRect(QRectF(bars.left() + 3.0 * i, bars.top() + (bars.height() - h) / 2, 2, h), 1, 1);
    }
    // Antialiasing is turned back off because it was set here without a save.
    p.setRenderHint(QPainter::Antialiasing, false);
}
} // namespace qv
