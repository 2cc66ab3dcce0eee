#pragma once

// The piano roll of one MIDI clip, shown as a sheet. Every edit is committed at once through the
// song project (one commit each) and followed by the save callback.

#include "PianoRollCanvas.h"

#include <QDialog>

#include <functional>
#include <unordered_set>

class QLabel;
class QLineEdit;
class QScrollArea;
class QSlider;
class QToolButton;

namespace qv {

class SongProject;

// The key column: 128 keys painted in one pass, pitch 127 at the top, names on the C rows.
class PianoKeyColumn : public QWidget {
public:
    explicit PianoKeyColumn(QWidget* parent = nullptr);
    void setRowHeight(double rowHeight);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double rowHeight_ = 24.0;
};

class MIDIEditorView : public QDialog {
    Q_OBJECT
public:
    using SaveCallback = std::function<void(SongProject&)>;
    MIDIEditorView(Uuid clipID, SongProject& project, SaveCallback onSave = {}, QWidget* parent = nullptr);

    MIDIEditorTool selectedTool() const { return tool_; }
    void setSelectedTool(MIDIEditorTool tool);
    const std::unordered_set<Uuid>& selectedNotes() const { return selected_; }
    const PianoRollLayout& layout() const { return layout_; }
    int defaultVelocity() const { return defaultVelocity_; }
    PianoRollCanvas* canvas() const { return canvas_; }
    QScrollArea* scrollArea() const { return scroll_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void refreshToolbar();
    void saved();
    void drawNote(const DrawnNote& drawn);
    void removeNote(const Uuid& noteID);
    QToolButton* toolbarButton(const QString& glyph, const QString& tip, int size);

    Uuid clipID_;
    SongProject& project_;
    SaveCallback onSave_;
    MIDIEditorTool tool_ = MIDIEditorTool::draw;
    std::unordered_set<Uuid> selected_;
    PianoRollLayout layout_;
    int defaultVelocity_ = 100;
    bool placed_ = false; // scrolled to the clip's notes on first show

    PianoRollCanvas* canvas_ = nullptr;
    PianoKeyColumn* keys_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QToolButton* toolButtons_[3] = {};
    QToolButton* snap_ = nullptr;
    QLineEdit* velocityField_ = nullptr;
    QSlider* velocitySlider_ = nullptr;
    QLabel* zoomLabel_ = nullptr;
    QLabel* countLabel_ = nullptr;
    QLabel* lengthLabel_ = nullptr;
};

} // namespace qv
