/*
 * Builds a popup form from one note's pitch, velocity, start and duration and keeps the edited
 * values in form_. Pitch and velocity reach form_ on every change, while the two beat fields are
 * read only when Apply is pressed. Apply passes form_ through appliedNoteEdit to the update
 * callback, Delete calls the delete callback, and Cancel only closes; each closes the popover
 * first.
 */
#include "NoteEditPopover.h"

#include <QDoubleValidator>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

namespace qv {

namespace {
// Right-aligned at a fixed 70-pixel width so every row's label ends at the same column; plain text
// keeps a label from being read as rich text.
QLabel* rowLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setFixedWidth(70);
    return label;
}
} // namespace

NoteEditPopover::NoteEditPopover(const MIDINote& note, Update onUpdate, std::function<void()> onDelete, QWidget* parent)
    : QFrame(parent, Qt::Popup)
    , form_{note.pitch, note.velocity, note.startBeat, note.durationBeats}
    , onUpdate_(std::move(onUpdate))
    , onDelete_(std::move(onDelete)) {
    // Apply, Cancel and Delete all end in close(), which with this attribute also deletes the
    // popover, so the caller never frees it.
    setAttribute(Qt::WA_DeleteOnClose);
    setFrameShape(QFrame::StyledPanel);
    setFixedWidth(280);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);

    auto* title = new QLabel(QStringLiteral("Edit Note"), this);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    column->addWidget(title);

    auto* grid = new QGridLayout;
    column->addLayout(grid);

    grid->addWidget(rowLabel(QStringLiteral("Pitch:"), this), 0, 0);
    pitch_ = new QSpinBox(this);
    pitch_->setObjectName(QStringLiteral("pitch"));
    pitch_->setRange(0, 127);
    pitch_->setValue(form_.pitch);
    pitchLabel_ = new QLabel(this);
    pitchLabel_->setMinimumWidth(80);
    auto* pitchRow = new QHBoxLayout;
    pitchRow->addWidget(pitchLabel_);
    pitchRow->addWidget(pitch_);
    grid->addLayout(pitchRow, 0, 1);
    connect(pitch_, &QSpinBox::valueChanged, this, [this](int value) {
        form_.pitch = value;
        showPitch();
    });
    // Called once by hand because setValue above ran before the connection existed.
    showPitch();

    grid->addWidget(rowLabel(QStringLiteral("Velocity:"), this), 1, 0);
    velocity_ = new QSlider(Qt::Horizontal, this);
    velocity_->setObjectName(QStringLiteral("velocity"));
    velocity_->setRange(1, 127);
    velocity_->setFixedWidth(100);
    // The slider cannot go below 1, so the starting position is clamped; form_.velocity keeps the
    // note's own value until the slider moves, and appliedNoteEdit clamps it on Apply.
    velocity_->setValue(std::clamp(form_.velocity, 1, 127));
    velocityLabel_ = new QLabel(QString::number(form_.velocity), this);
    velocityLabel_->setFixedWidth(30);
    auto* velocityRow = new QHBoxLayout;
    velocityRow->addWidget(velocity_);
    velocityRow->addWidget(velocityLabel_);
    velocityRow->addStretch();
    grid->addLayout(velocityRow, 1, 1);
    connect(velocity_, &QSlider::valueChanged, this, [this](int value) {
        form_.velocity = value;
        velocityLabel_->setText(QString::number(value));
    });

    // Builds one beats row and stores the new line edit through `field`, which aliases start_ or
    // duration_. The validator's two decimals match beatsText's output, but it only shapes typing;
    // readField does the parsing on Apply.
    auto beatsRow = [&](int row, const QString& label, const QString& name, double value, QLineEdit*& field) {
        grid->addWidget(rowLabel(label, this), row, 0);
        field = new QLineEdit(beatsText(value), this);
        field->setObjectName(name);
        field->setFixedWidth(80);
        auto* validator = new QDoubleValidator(field);
        validator->setDecimals(2);
        validator->setNotation(QDoubleValidator::StandardNotation);
        field->setValidator(validator);
        auto* unit = new QLabel(QStringLiteral("beats"), this);
        unit->setForegroundRole(QPalette::PlaceholderText);
        auto* line = new QHBoxLayout;
        line->addWidget(field);
        line->addWidget(unit);
        line->addStretch();
        grid->addLayout(line, row, 1);
    };
    beatsRow(2, QStringLiteral("Start:"), QStringLiteral("start"), form_.startBeat, start_);
    beatsRow(3, QStringLiteral("Duration:"), QStringLiteral("duration"), form_.durationBeats, duration_);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    auto* buttons = new QHBoxLayout;
    auto* del = new QPushButton(QStringLiteral("Delete"), this);
    del->setObjectName(QStringLiteral("delete"));
    QPalette red = del->palette();
    red.setColor(QPalette::ButtonText, Qt::red);
    del->setPalette(red);
    auto* cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    cancelButton->setObjectName(QStringLiteral("cancel"));
    auto* applyButton = new QPushButton(QStringLiteral("Apply"), this);
    applyButton->setObjectName(QStringLiteral("apply"));
    applyButton->setDefault(true);
    buttons->addWidget(del);
    buttons->addStretch();
    buttons->addWidget(cancelButton);
    buttons->addWidget(applyButton);
    column->addLayout(buttons);
    connect(del, &QPushButton::clicked, this, &NoteEditPopover::remove);
    connect(cancelButton, &QPushButton::clicked, this, &NoteEditPopover::cancel);
    connect(applyButton, &QPushButton::clicked, this, &NoteEditPopover::apply);
}

void NoteEditPopover::showPitch() {
    // A note made only to carry the pitch, so MIDINote's own noteName supplies the name shown
    // after the number.
    const MIDINote probe{{}, {}, static_cast<std::uint8_t>(form_.pitch)};
    pitchLabel_->setText(QStringLiteral("%1 (%2)").arg(form_.pitch).arg(QString::fromStdString(probe.noteName())));
}

// Written and read back (readField) with the same default QLocale, so a locale with a comma
// decimal shows 1.5 as "1,50" and parses it back to 1.5.
QString NoteEditPopover::beatsText(double beats) { return QLocale().toString(beats, 'f', 2); }

void NoteEditPopover::readField(QLineEdit* field, double& value) {
    // Text that does not read as a number leaves the value as it was.
    bool ok = false;
    const double read = QLocale().toDouble(field->text(), &ok);
    if (ok) value = read;
}

void NoteEditPopover::apply() {
    readField(start_, form_.startBeat);
    readField(duration_, form_.durationBeats);
    // Start and duration are taken from their fields only now; appliedNoteEdit then clamps the
    // ranges before the edit leaves the form.
    const auto edit = appliedNoteEdit(form_);
    // Copied out because close() deletes the popover; the callback runs last and touches no member
    // of this object.
    auto update = onUpdate_;
    close();
    if (update) update(edit);
}

void NoteEditPopover::remove() {
    // Same order as apply: copy the callback, close, then call it.
    auto del = onDelete_;
    close();
    if (del) del();
}

} // namespace qv
