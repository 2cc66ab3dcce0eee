/*
 * Paints the piano roll and turns mouse gestures on it into note requests. paintPianoRoll draws
 * only the exposed rectangle: shaded rows and beat lines, C lines, note boxes, then the
 * translucent drawing preview. The canvas keeps a copy of the editor's layout, notes, selection
 * and tool from setContent. Press, move and release drive a gesture state (grid, note body, note
 * resize), and a release sends its result through the Requests callbacks. Only eraseAt changes
 * notes_ itself; drag previews are painted from a modified copy.
 */
#include "PianoRollCanvas.h"

#include "NoteEditPopover.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qv {

namespace {
// A pressed note becomes a drag only after the pointer has moved 10 pixels from the press point in
// straight-line distance; anything shorter counts as a click and selects.
constexpr double kDragThreshold = 10.0;
} // namespace

void paintPianoRoll(QPainter& painter, const QRectF& visible, const PianoRollLayout& layout,
                    const std::vector<MIDINote>& notes, const std::unordered_set<Uuid>& selected,
                    const std::optional<DrawnNote>& preview, const QColor& background) {
    const double ppb = layout.pixelsPerBeat();
    const double rowH = layout.rowHeight();
    const double width = layout.gridWidth();
    const double height = layout.gridHeight();
    const QColor secondary(128, 128, 128);
    painter.setRenderHint(QPainter::Antialiasing, false);

    // Background, beat lines and shaded rows. Vertical lines blend one pixel per scanline and a
    // translucent fill blends every pixel, so both are composed once into a one-pixel strip per
    // row kind, and the rows are copied from the strips: the grid costs about what filling it does.
    const double firstBeat = std::max(0.0, std::floor(visible.left() / ppb * 4.0) / 4.0);
    const double lastBeat = std::min(layout.lastBeatLine(), visible.right() / ppb + 0.25);
    const double top = std::max(0.0, visible.top()), bottom = std::min(height, visible.bottom());
    // Whole-pixel strip spanning the exposed columns clipped to the grid, e.g. a left of 130.4 and
    // right of 500.2 give x 130 and width 371.
    const int stripLeft = static_cast<int>(std::floor(std::max(0.0, visible.left())));
    const int stripWidth = static_cast<int>(std::ceil(std::min(width, visible.right()))) - stripLeft;
    // y grows downward while pitch falls, so the top edge yields the highest visible pitch and the
    // bottom edge the lowest.
    const int highest = layout.pitchForY(visible.top());
    const int lowest = layout.pitchForY(visible.bottom());
    // Nothing to lay down when the exposed area lies wholly outside the grid.
    if (stripWidth > 0 && bottom > top) {
        QImage plain(stripWidth, 1, QImage::Format_ARGB32_Premultiplied);
        plain.fill(background);
        {
            QPainter lines(&plain);
            lines.setRenderHint(QPainter::Antialiasing, true);
            // Shifts canvas x into strip x, so strip pixel 0 stands for canvas column stripLeft.
            lines.translate(-stripLeft, 0);
            // q counts quarter beats: every 16th gets the heaviest 1.5-pixel line, every whole
            // beat a 1-pixel line, the rest a faint half-pixel one, each centred on its beat.
            // Antialiasing lets sub-pixel widths blend into partial pixels.
            for (int q = static_cast<int>(firstBeat * 4.0); q / 4.0 <= lastBeat; ++q) {
                QColor c = secondary;
                double w = 0.5;
                if (q % 16 == 0) c.setAlphaF(0.4f), w = 1.5;
                else if (q % 4 == 0) c.setAlphaF(0.2f), w = 1.0;
                else c.setAlphaF(0.1f);
                lines.fillRect(QRectF(q / 4.0 * ppb - w / 2, 0, w, 1), c);
            }
        }
        // The black-key strip is the plain one with 5% black laid over it, lines included.
        QImage shaded = plain.copy();
        {
            QColor shade(0, 0, 0);
            shade.setAlphaF(0.05f);
            QPainter(&shaded).fillRect(shaded.rect(), shade);
        }
        // One row's height of each, copied scanline by scanline, then blitted row by row.
        const int rowPixels = static_cast<int>(std::ceil(rowH));
        const auto tall = [&](const QImage& line) {
            QImage image(stripWidth, rowPixels, QImage::Format_ARGB32_Premultiplied);
            for (int y = 0; y < rowPixels; ++y)
                std::memcpy(image.scanLine(y), line.constScanLine(0), static_cast<std::size_t>(stripWidth) * 4);
            return image;
        };
        const QImage plainRow = tall(plain), shadedRow = tall(shaded);
        painter.save();
        // Source mode copies the strip pixels as they are instead of blending them, which is why
        // the strips carry the background colour themselves.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        for (int pitch = lowest; pitch <= highest; ++pitch) {
            // Rows are clipped to the exposed band; since every scanline of a strip is the same,
            // cropping from the image's top is correct for any partial row.
            const double y0 = std::max(top, layout.rowTop(pitch)), y1 = std::min(bottom, layout.rowTop(pitch) + rowH);
            if (y1 > y0)
                painter.drawImage(QRectF(stripLeft, y0, stripWidth, y1 - y0), isBlackKey(pitch) ? shadedRow : plainRow,
                                  QRectF(0, 0, stripWidth, y1 - y0));
        }
        painter.restore();
    }

    // A line under every C row.
    const double left = std::max(0.0, visible.left()), right = std::min(width, visible.right());
    QColor cLine = secondary;
    cLine.setAlphaF(0.3f);
    for (int pitch = lowest; pitch <= highest; ++pitch)
        if (pitch % 12 == 0) painter.fillRect(QRectF(left, layout.rowTop(pitch) + rowH - 0.5, right - left, 1), cLine);

    // Notes that reach into the exposed rectangle: the border colour filled as the rounded shape,
    // the body inset on it. Filled rectangles, not stroked paths: thousands of notes stay cheap.
    QColor faint(0, 0, 0);
    faint.setAlphaF(0.3f);
    // Whole pixels: integer rectangles take the raster engine's plain fill.
    const auto rounded = [&](const QRect& r, const QColor& c) {
        if (r.width() <= 2 || r.height() <= 2) return painter.fillRect(r, c);
        painter.fillRect(r.adjusted(1, 0, -1, 0), c);
        painter.fillRect(QRect(r.left(), r.top() + 1, 1, r.height() - 2), c);
        painter.fillRect(QRect(r.right(), r.top() + 1, 1, r.height() - 2), c);
    };
    for (const auto& note : notes) {
        const NoteBox box = noteBox(note, layout);
        // QRect's right() and bottom() are left + width - 1 and top + height - 1, which is where
        // the edge strips below land.
        const QRect r(static_cast<int>(std::lround(box.x)), static_cast<int>(std::lround(box.y)),
                      static_cast<int>(std::lround(box.width)), static_cast<int>(std::lround(box.height)));
        if (!QRectF(r).intersects(visible)) continue;
        const bool isSelected = selected.contains(note.id);
        // A selected note gets a 2-pixel white rim from a full white shape with the body inset on
        // it; others get a 1-pixel faint ring.
        const int border = isSelected ? 2 : 1;
        if (isSelected) {
            rounded(r, Qt::white);
        } else {
            // The faint ring only: the body covers the rest.
            painter.fillRect(QRect(r.left() + 1, r.top(), r.width() - 2, 1), faint);
            painter.fillRect(QRect(r.left() + 1, r.bottom(), r.width() - 2, 1), faint);
            painter.fillRect(QRect(r.left(), r.top() + 1, 1, r.height() - 2), faint);
            painter.fillRect(QRect(r.right(), r.top() + 1, 1, r.height() - 2), faint);
        }
        rounded(r.adjusted(border, border, -border, -border), noteColor(note.velocity));
    }
    painter.setBrush(Qt::NoBrush);

    // The preview spans startBeat to endBeat on its pitch row, half transparent over the notes.
    if (preview) {
        QColor accent = QColor(10, 132, 255);
        accent.setAlphaF(0.5f);
        painter.fillRect(QRectF(preview->startBeat * ppb, layout.rowTop(preview->pitch),
                                (preview->endBeat - preview->startBeat) * ppb, rowH),
                         accent);
    }
}

PianoRollCanvas::PianoRollCanvas(QWidget* parent)
    : QWidget(parent) {
    setMouseTracking(true);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
}

void PianoRollCanvas::setContent(const PianoRollLayout& layout, std::vector<MIDINote> notes,
                                 std::unordered_set<Uuid> selected, MIDIEditorTool tool) {
    layout_ = layout;
    notes_ = std::move(notes);
    selected_ = std::move(selected);
    tool_ = tool;
    if (tool_ != MIDIEditorTool::draw) drawStart_.reset(), drawCurrent_.reset();
    setFixedSize(static_cast<int>(std::ceil(layout_.gridWidth())), static_cast<int>(std::ceil(layout_.gridHeight())));
    update();
}

void PianoRollCanvas::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // A preview exists only in draw mode while both press and current points are held.
    std::optional<DrawnNote> preview;
    if (tool_ == MIDIEditorTool::draw && drawStart_ && drawCurrent_)
        preview = drawnNote(layout_, drawStart_->x(), drawStart_->y(), drawCurrent_->x());
    // A copy, so the drag offset shown here never reaches notes_ or the editor before release.
    auto notes = notes_;
    // A note being dragged is drawn where it would land.
    if (dragging_ && pressedNote_)
        for (auto& n : notes)
            if (n.id == *pressedNote_) {
                if (gesture_ == Gesture::noteBody) {
                    // Matches what release sends for a body drag, but clamps duration to at least
                    // 0 for a resize; pitch comes from movedNote with no horizontal offset.
                    n.startBeat = std::max(0.0, n.startBeat + dragOffset_.x() / layout_.pixelsPerBeat());
                    n.pitch = static_cast<std::uint8_t>(movedNote(n, layout_, 0, dragOffset_.y()).pitch);
                } else {
                    n.durationBeats = std::max(0.0, resizedDuration(n, layout_, dragOffset_.x()));
                }
            }
    // The exposed rectangle is what gets painted, on the same Base colour the widget fills its
    // background with.
    paintPianoRoll(painter, QRectF(event->rect()), layout_, notes, selected_, preview, palette().color(QPalette::Base));
}

std::optional<std::size_t> PianoRollCanvas::noteAt(QPointF p) const {
    // Walks backwards so the last drawn, topmost note wins. It tests the drawn box (at least 10
    // pixels wide), while hitNote used by select clicks and erase tests the pitch row and beat
    // range.
    for (std::size_t i = notes_.size(); i-- > 0;)
        if (noteBox(notes_[i], layout_).contains(p.x(), p.y())) return i;
    return std::nullopt;
}

void PianoRollCanvas::mousePressEvent(QMouseEvent* event) {
    // Other buttons start no gesture, so a right click reaches the context menu with the state
    // untouched.
    if (event->button() != Qt::LeftButton) return;
    pressAt_ = event->position();
    dragging_ = false;
    dragOffset_ = {};
    pressedNote_.reset();
    // A note's own gestures take precedence over the grid's where the pointer is over it.
    if (const auto i = noteAt(pressAt_)) {
        pressedNote_ = notes_[*i].id;
        // A press in the box's resize handle resizes; anywhere else on the note moves it.
        gesture_ = noteBox(notes_[*i], layout_).inResizeHandle(pressAt_.x()) ? Gesture::noteResize : Gesture::noteBody;
        return;
    }
    // Off any note the tool decides: draw starts a preview, erase removes at once, select waits
    // for the release.
    gesture_ = Gesture::grid;
    if (tool_ == MIDIEditorTool::draw) {
        drawStart_ = pressAt_;
        drawCurrent_ = pressAt_;
        update();
    } else if (tool_ == MIDIEditorTool::erase) {
        eraseAt(pressAt_);
    }
}

void PianoRollCanvas::mouseMoveEvent(QMouseEvent* event) {
    const QPointF p = event->position();
    // With no button held, mouse tracking still delivers moves; they only set the resize cursor
    // over a handle.
    if (gesture_ == Gesture::none) {
        const auto i = noteAt(p);
        const bool onHandle = i && noteBox(notes_[*i], layout_).inResizeHandle(p.x());
        setCursor(onHandle ? Qt::SizeHorCursor : Qt::ArrowCursor);
        return;
    }
    const QPointF delta = p - pressAt_;
    if (gesture_ == Gesture::grid) {
        if (tool_ == MIDIEditorTool::draw) {
            // If the start was cleared, as setContent does whenever the tool is not draw, the
            // press point takes its place.
            if (!drawStart_) drawStart_ = pressAt_;
            drawCurrent_ = p;
            update();
        } else if (tool_ == MIDIEditorTool::erase) {
            // Erasing on every move removes each note the pointer sweeps over.
            eraseAt(p);
        }
        return;
    }
    if (!dragging_ && std::hypot(delta.x(), delta.y()) >= kDragThreshold) dragging_ = true;
    if (dragging_) {
        // A resize keeps only horizontal movement; once set, dragging_ stays true until release.
        dragOffset_ = gesture_ == Gesture::noteBody ? delta : QPointF(delta.x(), 0);
        update();
    }
}

void PianoRollCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QPointF p = event->position();
    const QPointF delta = p - pressAt_;
    // All gesture state is reset before any request is made, so nothing stale is left whatever the
    // callbacks do.
    const auto gesture = std::exchange(gesture_, Gesture::none);
    const auto noteID = std::exchange(pressedNote_, std::nullopt);
    const bool dragged = std::exchange(dragging_, false);
    dragOffset_ = {};
    if (gesture == Gesture::grid) {
        if (tool_ == MIDIEditorTool::draw) {
            const auto start = std::exchange(drawStart_, std::nullopt);
            const auto current = std::exchange(drawCurrent_, std::nullopt);
            update();
            // The note spans from the press to the last moved point; its pitch is the press row's.
            if (start && current && requests_.draw) requests_.draw(drawnNote(layout_, start->x(), start->y(), current->x()));
        } else if (tool_ == MIDIEditorTool::select && selectDragIsClick(delta.x(), delta.y())) {
            const auto hit = hitNote(notes_, layout_, p.x(), p.y());
            // Shift extends the selection; a click on empty grid clears it.
            if (hit && requests_.select) requests_.select(notes_[*hit].id, event->modifiers() & Qt::ShiftModifier);
            else if (!hit && requests_.clearSelection) requests_.clearSelection();
        }
        return;
    }
    if (!noteID) return;
    const auto it = std::find_if(notes_.begin(), notes_.end(), [&](const MIDINote& n) { return n.id == *noteID; });
    // The note may have gone if setContent replaced notes_ during the gesture; then nothing is
    // sent.
    if (it == notes_.end()) return;
    if (!dragged) {
        // A note clicked without dragging is selected whichever tool is active.
        if (requests_.select) requests_.select(*noteID, event->modifiers() & Qt::ShiftModifier);
    } else if (gesture == Gesture::noteBody) {
        // Uses the full release delta, not dragOffset_, so the move matches the pointer's final
        // position.
        const auto moved = movedNote(*it, layout_, delta.x(), delta.y());
        if (requests_.move) requests_.move(*noteID, moved.startBeat, moved.pitch);
    } else if (requests_.resize) {
        requests_.resize(*noteID, resizedDuration(*it, layout_, delta.x()));
    }
    update();
}

void PianoRollCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
    // Overriding this keeps the second press of a double click from reaching mousePressEvent, so
    // its release finds no gesture and sends nothing.
    if (const auto i = noteAt(event->position())) openEditor(notes_[*i].id);
}

void PianoRollCanvas::contextMenuEvent(QContextMenuEvent* event) {
    const auto i = noteAt(event->pos());
    if (!i) return;
    const Uuid id = notes_[*i].id;
    QMenu menu(this);
    // The actions capture the note's id rather than its index, since notes_ can change while the
    // menu is open.
    menu.addAction(QStringLiteral("Edit Note"), this, [this, id] { openEditor(id); });
    menu.addSeparator();
    menu.addAction(QStringLiteral("Delete Note"), this, [this, id] {
        if (requests_.remove) requests_.remove(id);
    });
    menu.exec(event->globalPos());
}

void PianoRollCanvas::leaveEvent(QEvent*) { unsetCursor(); }

void PianoRollCanvas::openEditor(const Uuid& noteID) {
    const auto it = std::find_if(notes_.begin(), notes_.end(), [&](const MIDINote& n) { return n.id == noteID; });
    if (it == notes_.end()) return;
    // The popover is a top-level popup parented to the canvas; its callbacks read requests_ when
    // they run and forward the note's id.
    auto* popover = new NoteEditPopover(
        *it, [this, noteID](const NoteEdit& e) { if (requests_.edit) requests_.edit(noteID, e); },
        [this, noteID] { if (requests_.remove) requests_.remove(noteID); }, this);
    popover->setObjectName(QStringLiteral("noteEditPopover"));
    const NoteBox box = noteBox(*it, layout_);
    // Popups sit in global coordinates: the form opens 4 pixels under the note's box, aligned with
    // its left edge.
    popover->move(mapToGlobal(QPointF(box.x, box.y + box.height + 4).toPoint()));
    popover->show();
}

void PianoRollCanvas::eraseAt(QPointF p) {
    const auto hit = hitNote(notes_, layout_, p.x(), p.y());
    if (!hit) return;
    const Uuid id = notes_[*hit].id;
    // The view drops it at once, so a drag passing on does not ask twice before the redraw.
    notes_.erase(notes_.begin() + static_cast<std::ptrdiff_t>(*hit));
    if (requests_.remove) requests_.remove(id);
}

} // namespace qv
