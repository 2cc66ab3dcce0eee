#pragma once

// The piano roll's rules, free of widgets: geometry of the grid, what a pointer position means,
// what each gesture asks of the song, and the note form's values.

#include "model/ProjectState.h"

#include <QColor>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

enum class MIDIEditorTool { select, draw, erase };
// C#, D#, F#, G# and A# rows.
inline bool isBlackKey(int pitch) {
    const int k = pitch % 12;
    return k == 1 || k == 3 || k == 6 || k == 8 || k == 10;
}
// The tool's name, also its button's tooltip.
const char* toolName(MIDIEditorTool tool);

struct PianoRollLayout {
    double horizontalZoom = 1.0;
    double verticalZoom = 1.0;
    double clipDurationBeats = 16.0;
    bool snapEnabled = true;

    static constexpr double kMinZoom = 0.25;
    static constexpr double kMaxZoom = 4.0;

    double pixelsPerBeat() const { return 50.0 * horizontalZoom; }
    double rowHeight() const { return 24.0 * verticalZoom; }
    double gridWidth() const;
    double gridHeight() const { return 128.0 * rowHeight(); }
    // The last beat line: one beat past the clip's end, even where the grid is wider.
    double lastBeatLine() const { return clipDurationBeats + 1.0; }
    double rowTop(int pitch) const { return (127 - pitch) * rowHeight(); }

    // Pitch of a height on the grid, limited to 0-127.
    int pitchForY(double y) const;
    // Beat of an x position; snapped to the quarter beat when snapping is on (drawing only).
    double beatForX(double x) const;
};

double zoomedIn(double zoom);
double zoomedOut(double zoom);
// "100%" for 1.0.
std::string zoomText(double zoom);
// Bar and beat counted from 1: 16 beats read "5.1", 6.5 beats "2.3".
std::string clipLengthText(double durationBeats);

// Where the sheet opens, as the scroll position of the view's top left corner on the grid: on the
// clip's notes, their rows centred (the highest at the top when they are taller than the view),
// and a beat before the first note when that would start out of view. A clip without notes opens
// on the middle keys, C6 at the top, at beat 0.
struct GridScroll {
    double left;
    double top;
    friend bool operator==(const GridScroll&, const GridScroll&) = default;
};
GridScroll openingScroll(const PianoRollLayout& layout, const std::vector<MIDINote>& notes, double viewWidth,
                         double viewHeight);

// The first note (in list order) of the pitch row at y whose span holds the beat at x, ends included.
std::optional<std::size_t> hitNote(const std::vector<MIDINote>& notes, const PianoRollLayout& layout, double x, double y);

// A note's rectangle as drawn: never narrower than 10 points, one pixel shorter than its row.
struct NoteBox {
    double x, y, width, height;
    bool contains(double px, double py) const { return px >= x && px < x + width && py >= y && py < y + height; }
    // The last 8 points carry the resize drag.
    bool inResizeHandle(double px) const { return px >= x + width - 8.0; }
};
NoteBox noteBox(const MIDINote& note, const PianoRollLayout& layout);
QColor noteColor(std::uint8_t velocity);

// A note drawn between two points: the row of the first point, the span between both, at least a
// quarter beat, never before beat 0.
struct DrawnNote {
    int pitch;
    double startBeat;
    double endBeat;
    friend bool operator==(const DrawnNote&, const DrawnNote&) = default;
};
DrawnNote drawnNote(const PianoRollLayout& layout, double startX, double startY, double currentX);

// Where a move drag by (dx, dy) points puts a note: whole rows only (toward zero, up raises), the
// start unsnapped and never before 0.
struct MovedNote {
    double startBeat;
    int pitch;
    friend bool operator==(const MovedNote&, const MovedNote&) = default;
};
MovedNote movedNote(const MIDINote& note, const PianoRollLayout& layout, double dx, double dy);
// The duration a resize drag of dx points asks for, before the editor's quarter-beat floor.
double resizedDuration(const MIDINote& note, const PianoRollLayout& layout, double dx);
inline double atLeastQuarterBeat(double beats) { return beats < 0.25 ? 0.25 : beats; }

// A select-tool drag counts as a click at its end when both signed translations are below 5.
inline bool selectDragIsClick(double dx, double dy) { return dx < 5.0 && dy < 5.0; }

// What the note form's Apply stores: pitch 0-127, velocity 1-127 (a stored velocity outside it,
// or one of 0, would not be a playable note), start at least 0, duration at least a quarter beat.
struct NoteEdit {
    int pitch;
    int velocity;
    double startBeat;
    double durationBeats;
    friend bool operator==(const NoteEdit&, const NoteEdit&) = default;
};
NoteEdit appliedNoteEdit(NoteEdit form);

} // namespace qv
