/*
 * Holds the stateless arithmetic of the piano roll: mapping between pixels, beats and pitches
 * through a PianoRollLayout, the grid's size and opening scroll position, hit testing and note
 * boxes, note colour, drag and resize results, form sanitizing and toolbar texts. None of it
 * stores state; every result depends only on its arguments.
 */
#include "PianoRollModel.h"

#include <algorithm>
#include <cmath>

namespace qv {

const char* toolName(MIDIEditorTool tool) {
    switch (tool) {
    case MIDIEditorTool::select: return "Select";
    case MIDIEditorTool::draw: return "Draw";
    case MIDIEditorTool::erase: return "Erase";
    }
    return "";
}

double PianoRollLayout::gridWidth() const {
    // Never narrower than 800 pixels; otherwise the clip plus a 100-pixel margin, e.g. 32 beats at
    // 40 pixels per beat gives 1380.
    return std::max(800.0, clipDurationBeats * pixelsPerBeat() + 100.0);
}

int PianoRollLayout::pitchForY(double y) const {
    // Row 0 at the top is pitch 127. With 12-pixel rows, y 30 gives row 2 and pitch 125; y past
    // the bottom clamps to 0 and small negative y truncates to row 0.
    const double rows = std::trunc(y / rowHeight());
    return static_cast<int>(std::clamp(127.0 - rows, 0.0, 127.0));
}

double PianoRollLayout::beatForX(double x) const {
    const double beat = x / pixelsPerBeat();
    // Snaps to the nearest quarter: at 40 pixels per beat, x 55 is 1.375 beats and snaps to 1.5.
    return snapEnabled ? std::round(beat * 4.0) / 4.0 : beat;
}

double zoomedIn(double zoom) { return std::min(PianoRollLayout::kMaxZoom, zoom + 0.25); }
double zoomedOut(double zoom) { return std::max(PianoRollLayout::kMinZoom, zoom - 0.25); }

// Truncates toward zero, so 1.25 reads "125%".
std::string zoomText(double zoom) { return std::to_string(static_cast<long long>(zoom * 100.0)) + "%"; }

std::string clipLengthText(double durationBeats) {
    // One-based bar and beat, counting four beats per bar: 6 beats gives bar 2, beat 3, shown
    // "2.3"; 0 gives "1.1".
    const auto bars = static_cast<long long>(durationBeats / 4.0) + 1;
    const auto beats = static_cast<long long>(std::fmod(durationBeats, 4.0)) + 1;
    return std::to_string(bars) + "." + std::to_string(beats);
}

GridScroll openingScroll(const PianoRollLayout& layout, const std::vector<MIDINote>& notes, double viewWidth,
                         double viewHeight) {
    const auto inRange = [](double value, double size, double view) {
        return std::clamp(value, 0.0, std::max(0.0, size - view));
    };
    const double rows = layout.gridHeight(), columns = layout.gridWidth();
    // With no notes, the row of pitch 84 is put at the top, kept within the scroll range.
    if (notes.empty()) return {0.0, inRange(layout.rowTop(84), rows, viewHeight)};
    int high = notes.front().pitch, low = high;
    double first = notes.front().startBeat;
    for (const auto& n : notes) {
        high = std::max<int>(high, n.pitch);
        low = std::min<int>(low, n.pitch);
        first = std::min(first, n.startBeat);
    }
    const double top = layout.rowTop(high), bottom = layout.rowTop(low) + layout.rowHeight();
    // A pitch span that fits is centred in the view; a taller one puts the highest note one row
    // below the top.
    const double y = bottom - top <= viewHeight ? (top + bottom - viewHeight) / 2.0 : top - layout.rowHeight();
    const double beat = layout.pixelsPerBeat(), x = first * beat;
    // No horizontal scroll if the earliest note plus one beat already fits; otherwise one beat of
    // margin is left before it. Both offsets are clamped to 0 through size minus view.
    return {inRange(x + beat <= viewWidth ? 0.0 : x - beat, columns, viewWidth), inRange(y, rows, viewHeight)};
}

std::optional<std::size_t> hitNote(const std::vector<MIDINote>& notes, const PianoRollLayout& layout, double x, double y) {
    const int pitch = layout.pitchForY(y);
    const double beat = x / layout.pixelsPerBeat();
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const auto& n = notes[i];
        // The first note in order whose row and inclusive beat range hold the point; unlike
        // noteBox there is no minimum width.
        if (n.pitch == pitch && n.startBeat <= beat && beat <= n.startBeat + n.durationBeats) return i;
    }
    return std::nullopt;
}

NoteBox noteBox(const MIDINote& note, const PianoRollLayout& layout) {
    // At least 10 pixels wide, so very short notes can still be seen and clicked; the half-pixel
    // inset and one pixel less height keep adjacent rows apart.
    const double width = std::max(note.durationBeats * layout.pixelsPerBeat(), 10.0);
    return {note.startBeat * layout.pixelsPerBeat(), layout.rowTop(note.pitch) + 0.5, width, layout.rowHeight() - 1.0};
}

QColor noteColor(std::uint8_t velocity) {
    const double v = velocity / 127.0;
    // Velocity 0 gives RGB 0.2, 0.5, 0.9 and 127 gives 0.5, 0.3, 0.6, moving linearly in between.
    return QColor::fromRgbF(static_cast<float>(0.2 + 0.3 * v), static_cast<float>(0.5 - 0.2 * v),
                            static_cast<float>(0.9 - 0.3 * v));
}

DrawnNote drawnNote(const PianoRollLayout& layout, double startX, double startY, double currentX) {
    const int pitch = layout.pitchForY(startY);
    // Start and end are ordered, so dragging leftward works as well; with snap and 40 pixels per
    // beat, a drag from 100 back to 20 gives beats 0.5 to 2.5.
    const double start = std::max(0.0, layout.beatForX(std::min(startX, currentX)));
    // A click without movement still yields a quarter-beat note.
    const double end = std::max(start + 0.25, layout.beatForX(std::max(startX, currentX)));
    return {pitch, start, end};
}

MovedNote movedNote(const MIDINote& note, const PianoRollLayout& layout, double dx, double dy) {
    // Truncation means the pointer must cross a whole row before pitch changes; upward movement
    // (negative dy) raises it, so dy -30 with 12-pixel rows adds 2.
    const int rows = static_cast<int>(std::trunc(-dy / layout.rowHeight()));
    const int pitch = std::clamp(note.pitch + rows, 0, 127);
    const double start = std::max(0.0, note.startBeat + dx / layout.pixelsPerBeat());
    return {start, pitch};
}

double resizedDuration(const MIDINote& note, const PianoRollLayout& layout, double dx) {
    // Neither snapped nor clamped: the raw pixel change converted to beats.
    return note.durationBeats + dx / layout.pixelsPerBeat();
}

NoteEdit appliedNoteEdit(NoteEdit form) {
    form.pitch = std::clamp(form.pitch, 0, 127);
    form.velocity = std::clamp(form.velocity, 1, 127);
    form.startBeat = std::isfinite(form.startBeat) ? std::max(0.0, form.startBeat) : 0.0;
    // Non-finite input falls back to start 0 and duration 0.25; finite durations go through
    // atLeastQuarterBeat.
    form.durationBeats = std::isfinite(form.durationBeats) ? atLeastQuarterBeat(form.durationBeats) : 0.25;
    return form;
}

} // namespace qv
