#pragma once

// The piano roll's grid with its notes: one painted canvas that draws only what is exposed, and
// turns pointer gestures into note requests. The editor owns the state and commits the requests.

#include "PianoRollModel.h"

#include <QColor>
#include <QPointF>
#include <QWidget>

#include <functional>
#include <optional>
#include <unordered_set>

class QPainter;

namespace qv {

// Paints the grid on its background, the notes and the drawing preview that fall inside `visible`
// (canvas coordinates).
void paintPianoRoll(QPainter& painter, const QRectF& visible, const PianoRollLayout& layout,
                    const std::vector<MIDINote>& notes, const std::unordered_set<Uuid>& selected,
                    const std::optional<DrawnNote>& preview, const QColor& background = Qt::white);

class PianoRollCanvas : public QWidget {
    Q_OBJECT
public:
    // What the canvas asks of its editor.
    struct Requests {
        std::function<void(const Uuid&, bool shift)> select;
        std::function<void()> clearSelection;
        std::function<void(const DrawnNote&)> draw;
        std::function<void(const Uuid&, double startBeat, int pitch)> move;
        std::function<void(const Uuid&, double durationBeats)> resize;
        std::function<void(const Uuid&)> remove;
        std::function<void(const Uuid&, const NoteEdit&)> edit;
    };

    explicit PianoRollCanvas(QWidget* parent = nullptr);

    void setRequests(Requests requests) { requests_ = std::move(requests); }
    void setContent(const PianoRollLayout& layout, std::vector<MIDINote> notes, std::unordered_set<Uuid> selected,
                    MIDIEditorTool tool);
    const std::vector<MIDINote>& notes() const { return notes_; }
    // Opens the note form beside the note (double click, "Edit Note").
    void openEditor(const Uuid& noteID);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    enum class Gesture { none, grid, noteBody, noteResize };
    // The note whose drawn box holds the point, topmost (last drawn) first.
    std::optional<std::size_t> noteAt(QPointF p) const;
    void eraseAt(QPointF p);

    PianoRollLayout layout_;
    std::vector<MIDINote> notes_;
    std::unordered_set<Uuid> selected_;
    MIDIEditorTool tool_ = MIDIEditorTool::draw;
    Requests requests_;

    Gesture gesture_ = Gesture::none;
    QPointF pressAt_;
    std::optional<Uuid> pressedNote_;
    bool dragging_ = false; // a note drag past its 10-point threshold
    QPointF dragOffset_;
    std::optional<QPointF> drawStart_, drawCurrent_;
};

} // namespace qv
