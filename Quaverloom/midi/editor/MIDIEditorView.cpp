/*
 * Builds the piano-roll dialog for one MIDI clip: a toolbar for tool, snap, default velocity and
 * zoom, a key column, and a scrolling PianoRollCanvas. The canvas reports gestures through its
 * Requests callbacks. Each one becomes an add, modify or delete on SongProject, followed by
 * saved(), which runs the save callback. The view keeps the tool, the selection, the layout and
 * the default velocity itself, and rebuild pushes them to the canvas with the clip's sorted notes.
 * rebuild also runs on every currentStateChanged of the project, and it ends in refreshToolbar,
 * which restyles the buttons and resynchronises the velocity controls.
 */
#include "MIDIEditorView.h"

#include "project/SongProject.h"

#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPaintEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace qv {

namespace {
// Makes a sunken separator line. A vertical one is capped at 20 px high to fit the toolbar row;
// the constructor lifts that cap again for the one between the key column and the grid.
QFrame* divider(QWidget* parent, bool vertical) {
    auto* line = new QFrame(parent);
    line->setFrameShape(vertical ? QFrame::VLine : QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    if (vertical) line->setFixedHeight(20);
    return line;
}

// Small caption at 85% of the inherited point size, in the placeholder colour. The Maximum
// horizontal policy keeps it from growing past its text's width in a toolbar row.
QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont f = label->font();
    f.setPointSizeF(f.pointSizeF() * 0.85);
    label->setFont(f);
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    return label;
}

// Toolbar glyph for each tool. The trailing empty string is reached only for a value outside the
// three enumerators.
const char* toolGlyph(MIDIEditorTool tool) {
    switch (tool) {
    case MIDIEditorTool::select: return "⤡";
    case MIDIEditorTool::draw: return "✎";
    case MIDIEditorTool::erase: return "⌫";
    }
    return "";
}
} // namespace

PianoKeyColumn::PianoKeyColumn(QWidget* parent)
    : QWidget(parent) {
    // This is the same 60 px as the fixed width of the scroll area that holds the column, so it
    // fills that area with nothing to scroll sideways.
    setFixedWidth(60);
    setBackgroundRole(QPalette::Window);
    setAutoFillBackground(true);
}

void PianoKeyColumn::setRowHeight(double rowHeight) {
    rowHeight_ = rowHeight;
    // One row per MIDI pitch, rounded up so the bottom row is never cut off. For example, rows of
    // 7.3 px give 934.4, so the height becomes 935 px.
    setFixedHeight(static_cast<int>(std::ceil(128 * rowHeight_)));
    update();
}

void PianoKeyColumn::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    const QRect exposed = event->rect();
    QColor outline(128, 128, 128);
    outline.setAlphaF(0.3f);
    QFont font = p.font();
    font.setPixelSize(9);
    p.setFont(font);
    // Paints only the rows the exposed rectangle touches. With 24 px rows and an exposed band from
    // y 100 to 340, rows 4 to 14 are painted, which are pitches 123 down to 113. The clamps keep
    // the index within 0..127 when the band runs past the keys.
    const int first = std::max(0, static_cast<int>(exposed.top() / rowHeight_));
    const int last = std::min(127, static_cast<int>(exposed.bottom() / rowHeight_));
    for (int row = first; row <= last; ++row) {
        // Row 0 is pitch 127, so higher notes sit higher on screen.
        const int pitch = 127 - row;
        const QRectF r(0, row * rowHeight_, width(), rowHeight_);
        // Only the left 40 px form the key face; the strip to its right keeps the background and
        // holds the octave names.
        p.fillRect(QRectF(0, r.top(), 40, rowHeight_), isBlackKey(pitch) ? Qt::black : Qt::white);
        // Only the C of each octave gets a name: pitches 0, 12, …, 120.
        if (pitch % 12 == 0) {
            p.setPen(palette().color(QPalette::PlaceholderText));
            // A throwaway note that carries just the pitch, built only to borrow noteName for the
            // label.
            const MIDINote probe{{}, {}, static_cast<std::uint8_t>(pitch)};
            p.drawText(QRectF(44, r.top(), width() - 44, rowHeight_), Qt::AlignLeft | Qt::AlignVCenter,
                       QString::fromStdString(probe.noteName()));
        }
        p.setPen(QPen(outline, 0.5));
        // Inset by half the 0.5 px pen width so each outline stays inside its own row.
        p.drawRect(r.adjusted(0.25, 0.25, -0.25, -0.25));
    }
}

MIDIEditorView::MIDIEditorView(Uuid clipID, SongProject& project, SaveCallback onSave, QWidget* parent)
    : QDialog(parent)
    , clipID_(clipID)
    , project_(project)
    , onSave_(std::move(onSave)) {
    setWindowTitle(QStringLiteral("Piano Roll"));
    setMinimumSize(900, 500);
    resize(1200, 650);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("toolbar"));
    bar->setBackgroundRole(QPalette::Button);
    bar->setAutoFillBackground(true);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(16);

    auto* closeButton = toolbarButton(QStringLiteral("✕"), QStringLiteral("Close editor"), 28);
    closeButton->setObjectName(QStringLiteral("close"));
    // Closing rejects the dialog. Every edit is committed as it happens, so closing commits
    // nothing further.
    connect(closeButton, &QToolButton::clicked, this, &QDialog::reject);
    row->addWidget(closeButton);
    row->addWidget(divider(bar, true));
    for (auto tool : {MIDIEditorTool::select, MIDIEditorTool::draw, MIDIEditorTool::erase}) {
        auto* b = toolbarButton(QString::fromUtf8(toolGlyph(tool)), QString::fromUtf8(toolName(tool)), 28);
        b->setObjectName(QString::fromUtf8(toolName(tool)).toLower());
        connect(b, &QToolButton::clicked, this, [this, tool] { setSelectedTool(tool); });
        // Indexed by the enumerator's integer value, as refreshToolbar reads it back. This needs
        // the three tools to convert to 0, 1 and 2.
        toolButtons_[static_cast<int>(tool)] = b;
        row->addWidget(b);
    }
    row->addWidget(divider(bar, true));
    snap_ = toolbarButton(QStringLiteral("▦"), {}, 28);
    snap_->setObjectName(QStringLiteral("snap"));
    connect(snap_, &QToolButton::clicked, this, [this] {
        // Only the layout flag flips here. rebuild hands it to the canvas, and refreshToolbar
        // swaps the snap glyph, tooltip and highlight.
        layout_.snapEnabled = !layout_.snapEnabled;
        rebuild();
    });
    row->addWidget(snap_);
    row->addWidget(divider(bar, true));

    auto* velocity = new QHBoxLayout;
    velocity->setSpacing(4);
    velocity->addWidget(caption(QStringLiteral("Velocity:"), bar));
    velocityField_ = new QLineEdit(bar);
    velocityField_->setObjectName(QStringLiteral("velocityField"));
    velocityField_->setFixedWidth(50);
    // Drawn notes are stored, so they take only the playable velocities.
    velocityField_->setValidator(new QIntValidator(1, 127, velocityField_));
    connect(velocityField_, &QLineEdit::editingFinished, this, [this] {
        bool ok = false;
        const int v = velocityField_->text().toInt(&ok);
        // The value is checked again here, so text that does not parse or lies outside 1..127
        // leaves defaultVelocity_ unchanged. refreshToolbar then writes the current value back
        // into the field, but only once the field has lost focus.
        if (ok && v >= 1 && v <= 127) defaultVelocity_ = v;
        refreshToolbar();
    });
    velocitySlider_ = new QSlider(Qt::Horizontal, bar);
    velocitySlider_->setObjectName(QStringLiteral("velocitySlider"));
    velocitySlider_->setRange(1, 127);
    velocitySlider_->setFixedWidth(100);
    connect(velocitySlider_, &QSlider::valueChanged, this, [this](int v) {
        // The slider's range is already 1..127; the clamp holds defaultVelocity_ to it regardless.
        defaultVelocity_ = std::clamp(v, 1, 127);
        refreshToolbar();
    });
    velocity->addWidget(velocityField_);
    velocity->addWidget(velocitySlider_);
    row->addLayout(velocity);
    row->addStretch();

    auto* zoom = new QHBoxLayout;
    zoom->setSpacing(4);
    zoom->addWidget(caption(QStringLiteral("↔"), bar));
    auto* zoomOut = toolbarButton(QStringLiteral("−"), QStringLiteral("Zoom out"), 24);
    zoomOut->setObjectName(QStringLiteral("zoomOut"));
    connect(zoomOut, &QToolButton::clicked, this, [this] {
        // The new zoom is stored in the layout, and rebuild carries it to the canvas and the zoom
        // label.
        layout_.horizontalZoom = zoomedOut(layout_.horizontalZoom);
        rebuild();
    });
    zoomLabel_ = caption({}, bar);
    zoomLabel_->setObjectName(QStringLiteral("zoom"));
    zoomLabel_->setFixedWidth(40);
    zoomLabel_->setAlignment(Qt::AlignCenter);
    auto* zoomIn = toolbarButton(QStringLiteral("+"), QStringLiteral("Zoom in"), 24);
    zoomIn->setObjectName(QStringLiteral("zoomIn"));
    connect(zoomIn, &QToolButton::clicked, this, [this] {
        layout_.horizontalZoom = zoomedIn(layout_.horizontalZoom);
        rebuild();
    });
    zoom->addWidget(zoomOut);
    zoom->addWidget(zoomLabel_);
    zoom->addWidget(zoomIn);
    row->addLayout(zoom);
    countLabel_ = caption({}, bar);
    countLabel_->setObjectName(QStringLiteral("noteCount"));
    lengthLabel_ = caption({}, bar);
    lengthLabel_->setObjectName(QStringLiteral("clipLength"));
    row->addWidget(countLabel_);
    row->addWidget(lengthLabel_);
    column->addWidget(bar);
    column->addWidget(divider(this, false));

    // The keys scroll with the grid vertically and stay put horizontally.
    auto* body = new QHBoxLayout;
    body->setSpacing(0);
    auto* keyScroll = new QScrollArea(this);
    keyScroll->setFixedWidth(60);
    keyScroll->setFrameShape(QFrame::NoFrame);
    keyScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    keyScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    keys_ = new PianoKeyColumn;
    keyScroll->setWidget(keys_);
    body->addWidget(keyScroll);
    body->addWidget(divider(this, true));
    // The divider just added is item 1 of the body. Its 20 px cap is lifted so it spans the full
    // height of the body.
    body->itemAt(1)->widget()->setFixedHeight(QWIDGETSIZE_MAX);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    canvas_ = new PianoRollCanvas;
    canvas_->setObjectName(QStringLiteral("pianoRollCanvas"));
    scroll_->setWidget(canvas_);
    body->addWidget(scroll_, 1);
    // One-way link: the grid's vertical offset is copied to the key column, whose own scroll bars
    // are hidden.
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, keyScroll->verticalScrollBar(), &QScrollBar::setValue);
    column->addLayout(body, 1);

    PianoRollCanvas::Requests requests;
    requests.select = [this](const Uuid& id, bool shift) {
        // A plain click makes this note the only selection. A shift-click toggles it: erase
        // returns 0 when the id was absent, and only then is the id inserted.
        if (!shift) selected_ = {id};
        else if (!selected_.erase(id)) selected_.insert(id);
        rebuild();
    };
    requests.clearSelection = [this] {
        selected_.clear();
        rebuild();
    };
    requests.draw = [this](const DrawnNote& drawn) { drawNote(drawn); };
    requests.move = [this](const Uuid& id, double start, int pitch) {
        // A move changes only pitch and start; velocity and duration are passed as nullopt. These
        // callbacks do not rebuild, so the redraw relies on the currentStateChanged connection
        // made below.
        project_.modifyMIDINote(id, pitch, std::nullopt, start, std::nullopt);
        saved();
    };
    requests.resize = [this](const Uuid& id, double duration) {
        // Only the duration changes, and it passes through atLeastQuarterBeat first.
        project_.modifyMIDINote(id, std::nullopt, std::nullopt, std::nullopt, atLeastQuarterBeat(duration));
        saved();
    };
    requests.remove = [this](const Uuid& id) { removeNote(id); };
    requests.edit = [this](const Uuid& id, const NoteEdit& e) {
        project_.modifyMIDINote(id, e.pitch, e.velocity, e.startBeat, e.durationBeats);
        saved();
    };
    canvas_->setRequests(std::move(requests));

    // Space plays and pauses here as on the song screen, never pressing the focused toolbar button
    // (which would close the sheet); a text field keeps its own Space.
    auto* space = new QShortcut(QKeySequence(Qt::Key_Space), this);
    space->setContext(Qt::WindowShortcut);
    connect(space, &QShortcut::activated, this, [this] {
        if (qobject_cast<QLineEdit*>(focusWidget())) return;
        // A press during recording or count-in does nothing.
        if (!project_.isRecording() && !project_.isCountingIn()) project_.togglePlayback();
    });

    // Any change to the project's current state redraws the sheet, whether it came from this sheet
    // or not. syncPlaybackState runs before the first rebuild fills the canvas.
    connect(&project_, &SongProject::currentStateChanged, this, &MIDIEditorView::rebuild);
    project_.syncPlaybackState();
    rebuild();
}

void MIDIEditorView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Placement happens only on the first show. std::exchange sets the flag and returns its old
    // value, so later shows keep the user's scroll position.
    if (std::exchange(placed_, true)) return;
    // The sheet opens on the clip's notes; the scroll range exists once the sheet is laid out.
    QDialog::layout()->activate();
    const QSize view = scroll_->viewport()->size();
    const auto at = openingScroll(layout_, project_.currentState().notesForClip(clipID_), view.width(), view.height());
    // openingScroll picks the offsets from the layout, the clip's notes and the viewport size.
    // They are rounded to whole pixels for the scroll bars.
    scroll_->horizontalScrollBar()->setValue(static_cast<int>(std::lround(at.left)));
    scroll_->verticalScrollBar()->setValue(static_cast<int>(std::lround(at.top)));
}

QToolButton* MIDIEditorView::toolbarButton(const QString& glyph, const QString& tip, int size) {
    auto* b = new QToolButton(this);
    b->setText(glyph);
    b->setToolTip(tip);
    b->setAutoRaise(true);
    b->setFixedSize(size, size);
    // Never checkable: refreshToolbar's style sheets draw the on state of the tool and snap
    // buttons instead.
    b->setCheckable(false);
    return b;
}

void MIDIEditorView::setSelectedTool(MIDIEditorTool tool) {
    tool_ = tool;
    rebuild();
}

void MIDIEditorView::saved() {
    // An empty callback is skipped; the project has already taken the edit.
    if (onSave_) onSave_(project_);
}

void MIDIEditorView::drawNote(const DrawnNote& drawn) {
    // The note lasts the drawn span, end minus start, and takes the toolbar's current default
    // velocity.
    project_.addMIDINote(clipID_, drawn.pitch, defaultVelocity_, drawn.startBeat, drawn.endBeat - drawn.startBeat, 0);
    saved();
}

void MIDIEditorView::removeNote(const Uuid& noteID) {
    project_.deleteMIDINote(noteID);
    // Dropping the id keeps the selection from naming a deleted note. The explicit rebuild hands
    // the trimmed selection to the canvas.
    selected_.erase(noteID);
    saved();
    rebuild();
}

void MIDIEditorView::rebuild() {
    const auto& state = project_.currentState();
    const auto clip = state.midiClips.find(clipID_);
    // A clip id the state no longer holds falls back to a 16-beat canvas, and its count and length
    // labels are hidden.
    layout_.clipDurationBeats = clip == state.midiClips.end() ? 16.0 : clip->second.durationBeats;
    auto notes = state.notesForClip(clipID_);
    // stable_sort orders the notes by start beat and keeps notes that start together in their
    // stored order.
    std::stable_sort(notes.begin(), notes.end(), [](const MIDINote& a, const MIDINote& b) { return a.startBeat < b.startBeat; });
    const bool hasClip = clip != state.midiClips.end();
    countLabel_->setVisible(hasClip);
    lengthLabel_->setVisible(hasClip);
    countLabel_->setText(QStringLiteral("%1 notes").arg(static_cast<qlonglong>(notes.size())));
    lengthLabel_->setText(QString::fromStdString(clipLengthText(layout_.clipDurationBeats)));
    canvas_->setContent(layout_, std::move(notes), selected_, tool_);
    // Key rows take the layout's row height so they line up with the grid rows.
    keys_->setRowHeight(layout_.rowHeight());
    refreshToolbar();
}

void MIDIEditorView::refreshToolbar() {
    const QColor accent = palette().color(QPalette::Highlight);
    // On: an accent-coloured glyph over the accent at 20% opacity. Off: a placeholder-coloured
    // glyph with no fill.
    auto style = [&](QToolButton* b, bool on) {
        QColor fill = accent;
        fill.setAlphaF(0.2f);
        b->setStyleSheet(on ? QStringLiteral("QToolButton { color: %1; background: %2; border-radius: 4px; }")
                                  .arg(accent.name(), fill.name(QColor::HexArgb))
                            : QStringLiteral("QToolButton { color: palette(placeholder-text); border-radius: 4px; }"));
    };
    for (int i = 0; i < 3; ++i) style(toolButtons_[i], static_cast<int>(tool_) == i);
    style(snap_, layout_.snapEnabled);
    snap_->setText(layout_.snapEnabled ? QStringLiteral("▦") : QStringLiteral("◌"));
    snap_->setToolTip(layout_.snapEnabled ? QStringLiteral("Snap to grid (on)") : QStringLiteral("Snap to grid (off)"));
    zoomLabel_->setText(QString::fromStdString(zoomText(layout_.horizontalZoom)));
    // Blocking the slider's signals keeps this setValue from emitting valueChanged and re-entering
    // refreshToolbar.
    const QSignalBlocker block(velocitySlider_);
    velocitySlider_->setValue(defaultVelocity_);
    // The field is left alone while it has focus, so a value being typed is not overwritten.
    if (!velocityField_->hasFocus()) velocityField_->setText(QString::number(defaultVelocity_));
}

} // namespace qv
