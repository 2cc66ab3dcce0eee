/*
 * Shows the transport clock (elapsed time and bar.beat readouts) and a tempo field that can be
 * edited in place. The `set*` methods store state pushed from outside and call `refreshReadouts`
 * for the time readouts or `refreshTempo` for the tempo area. The tempo area holds two sibling
 * widgets, a display and an editor. `refreshTempo` shows exactly one of them according to
 * `isEditingTempo_` and `isEditable_`. Clicks and keys reach the editing methods through
 * `eventFilter`. A submitted value leaves only through the `onTempoChange` callback; the view does
 * not change its own `tempo_` until `setTempo` is called.
 */
#include "ClockView.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "TimelineText.h"

namespace qv {

using namespace timeline;

namespace {

// The readouts use a monospace font, so every digit has the same advance and the text keeps its
// width as the numbers change.
QLabel* readout(QWidget* parent) {
    auto* l = new QLabel(parent);
    QFont f("Monospace");
    f.setStyleHint(QFont::Monospace);
    f.setPointSize(12);
    f.setWeight(QFont::Medium);
    l->setFont(f);
    return l;
}

// The value sits under a small gray caption, with no margins, so columns line up across the row.
QWidget* column(const QString& title, QWidget* value, QWidget* parent) {
    auto* w = new QWidget(parent);
    auto* v = new QVBoxLayout(w);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(1);
    auto* label = new QLabel(title, w);
    QFont f = label->font();
    f.setPointSize(6);
    label->setFont(f);
    label->setStyleSheet("color: gray;");
    v->addWidget(label);
    v->addWidget(value);
    return w;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::VLine);
    line->setFixedHeight(30);
    return line;
}

} // namespace

ClockView::ClockView(QWidget* parent) : QWidget(parent) {
    setObjectName("clock");
    // A plain QWidget subclass paints no style-sheet background or border unless this attribute is
    // set.
    setAttribute(Qt::WA_StyledBackground);
    // Keyed to the class: the screen names each of its clocks, and every one of them has the frame.
    setStyleSheet("qv--ClockView { background: palette(base); border: 1px solid rgba(128,128,128,51); "
                  "border-radius: 6px; }");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(12);
    time_ = readout(this);
    barBeat_ = readout(this);
    row->addWidget(column("TIME", time_, this));
    row->addWidget(divider(this));
    row->addWidget(column("BAR.BEAT", barBeat_, this));
    row->addWidget(divider(this));

    auto* bpm = new QWidget(this);
    auto* bpmLayout = new QHBoxLayout(bpm);
    bpmLayout->setContentsMargins(0, 0, 0, 0);
    // The display and the editor share one parent and one layout; `refreshTempo` hides one and
    // shows the other.
    display_ = new QWidget(bpm);
    auto* displayLayout = new QHBoxLayout(display_);
    displayLayout->setContentsMargins(0, 0, 0, 0);
    displayLayout->setSpacing(4);
    tempoLabel_ = readout(display_);
    pencil_ = new QLabel(QString::fromUtf8("\u270E"), display_);
    pencil_->setStyleSheet("color: gray;");
    displayLayout->addWidget(tempoLabel_);
    displayLayout->addWidget(pencil_);
    // The display and its label are both filtered, because a press on the label is delivered to
    // the label and not to its parent.
    display_->installEventFilter(this);
    tempoLabel_->installEventFilter(this);
    editor_ = new QWidget(bpm);
    auto* editorLayout = new QHBoxLayout(editor_);
    editorLayout->setContentsMargins(0, 0, 0, 0);
    editorLayout->setSpacing(4);
    field_ = new QLineEdit(editor_);
    field_->setPlaceholderText("BPM");
    field_->setFont(tempoLabel_->font());
    field_->setFixedWidth(48);
    field_->installEventFilter(this);
    auto* stepper = new QWidget(editor_);
    auto* arrows = new QVBoxLayout(stepper);
    arrows->setContentsMargins(0, 0, 0, 0);
    arrows->setSpacing(0);
    stepUp_ = new QToolButton(stepper);
    stepUp_->setArrowType(Qt::UpArrow);
    stepDown_ = new QToolButton(stepper);
    stepDown_->setArrowType(Qt::DownArrow);
    for (auto* b : {stepUp_, stepDown_}) {
        b->setFixedSize(14, 11);
        arrows->addWidget(b);
    }
    editorLayout->addWidget(field_);
    editorLayout->addWidget(stepper);
    bpmLayout->addWidget(display_);
    bpmLayout->addWidget(editor_);
    row->addWidget(column("BPM", bpm, this));

    // Each readout is as wide as its widest usual text (up to 99 minutes, 9999 bars, 300 BPM or
    // the tempo editor), so what sits beside the clock stays put while the clock runs.
    time_->setMinimumWidth(time_->fontMetrics().horizontalAdvance("00:00.00"));
    barBeat_->setMinimumWidth(barBeat_->fontMetrics().horizontalAdvance("0000.0"));
    tempoLabel_->setMinimumWidth(tempoLabel_->fontMetrics().horizontalAdvance("300"));
    // The column is as wide as the wider of its two faces, so switching between display and editor
    // does not resize the clock.
    bpm->setMinimumWidth(std::max(display_->sizeHint().width(), editor_->sizeHint().width()));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);

    connect(field_, &QLineEdit::returnPressed, this, &ClockView::submitTempo);
    connect(stepUp_, &QToolButton::clicked, this, [this] { stepTempo(1); });
    connect(stepDown_, &QToolButton::clicked, this, [this] { stepTempo(-1); });
    // Both refreshes run once here so the labels have text before the first update arrives.
    refreshReadouts();
    refreshTempo();
}

void ClockView::setPlaybackPosition(double position) {
    // Repeated positions skip the refresh; a NaN never compares equal, so it always refreshes.
    if (position == position_) return;
    position_ = position;
    refreshReadouts();
}

// Tempo changes also refresh the readouts, because the bar.beat text is computed from tempo as
// well as position.
void ClockView::setTempo(double tempo) {
    tempo_ = tempo;
    refreshReadouts();
    refreshTempo();
}

void ClockView::setTransport(bool isPlaying, bool isRecording, bool isCountingIn, int countInBeat) {
    isPlaying_ = isPlaying;
    isRecording_ = isRecording;
    isCountingIn_ = isCountingIn;
    countInBeat_ = countInBeat;
    refreshReadouts();
}

void ClockView::setEditable(bool editable) {
    isEditable_ = editable;
    refreshTempo();
}

void ClockView::refreshReadouts() {
    const QString color = isCountingIn_ || isRecording_ ? "rgb(255,59,48)" : isPlaying_ ? "rgb(52,199,89)" : "palette(text)";
    // During count-in both readouts show the beat with a minus sign, for example "-3" when
    // `countInBeat_` is 3.
    const QString count = "-" + QString::number(countInBeat_);
    const QString time = isCountingIn_ ? count : QString::fromStdString(clockTimeText(position_));
    const QString bar = isCountingIn_ ? count : QString::fromStdString(barBeatText(position_, tempo_));
    // Only what changed is repainted: at 60 updates a second the labels are the whole cost.
    if (time_->text() != time) time_->setText(time);
    if (barBeat_->text() != bar) barBeat_->setText(bar);
    const QString style = "color: " + color + ";";
    // Both labels always receive the same style, so comparing only `time_` tells whether either
    // needs it.
    if (time_->styleSheet() != style) {
        time_->setStyleSheet(style);
        barBeat_->setStyleSheet(style);
    }
}

void ClockView::refreshTempo() {
    tempoLabel_->setText(QString::fromStdString(tempoText(tempo_)));
    pencil_->setVisible(isEditable_);
    display_->setToolTip(isEditable_ ? "Click to edit tempo" : QString());
    // Turning editing off during an edit hides the editor but leaves `isEditingTempo_` set; making
    // the view editable again shows the editor once more.
    const bool editing = isEditingTempo_ && isEditable_;
    display_->setVisible(!editing);
    editor_->setVisible(editing);
}

void ClockView::beginTempoEdit() {
    if (!isEditable_) return;
    // The field starts out holding the current tempo text, so Return with no edits submits the
    // same value.
    field_->setText(QString::fromStdString(tempoText(tempo_)));
    isEditingTempo_ = true;
    refreshTempo();
    field_->setFocus();
}

void ClockView::submitTempo() {
    // Text that does not parse, or a missing callback, sends nothing, but the edit closes either
    // way.
    if (const auto tempo = parseTempo(field_->text().toStdString()); tempo && onTempoChange) onTempoChange(*tempo);
    isEditingTempo_ = false;
    refreshTempo();
}

void ClockView::cancelTempoEdit() {
    isEditingTempo_ = false;
    refreshTempo();
}

void ClockView::stepTempo(int steps) {
    // The stepper reads the text when it is a number, else the tempo, and writes back the integer part.
    bool ok = false;
    const double typed = field_->text().toDouble(&ok); // C locale whatever the process locale
    double value = ok && std::isfinite(typed) ? typed : tempo_;
    // The clamp is applied after the step, so 299.7 stepped up gives 300, and an unparsable field
    // with tempo 120 stepped down gives 119.
    value = std::clamp(value + steps, 20.0, 300.0);
    // The cast truncates toward zero, so 119.9 is written as "119".
    field_->setText(QString::number(static_cast<long long>(value)));
}

bool ClockView::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == display_ || watched == tempoLabel_) && event->type() == QEvent::MouseButtonPress) {
        beginTempoEdit();
        // Returning true consumes the press, so the label and display never see it.
        return true;
    }
    if (watched == field_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Escape closes the edit without calling `onTempoChange`; keys other than Escape, Up and
        // Down reach the field as usual.
        if (key == Qt::Key_Escape) {
            cancelTempoEdit();
            return true;
        }
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            stepTempo(key == Qt::Key_Up ? 1 : -1);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace qv
