#pragma once

// The form that sets all four properties of one note at once; nothing reaches the song until Apply.

#include "PianoRollModel.h"

#include <QFrame>

#include <functional>

class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QSlider;
class QSpinBox;

namespace qv {

class NoteEditPopover : public QFrame {
    Q_OBJECT
public:
    using Update = std::function<void(const NoteEdit&)>;
    NoteEditPopover(const MIDINote& note, Update onUpdate, std::function<void()> onDelete, QWidget* parent = nullptr);

    // Tests and keyboard users reach the controls by name.
    QSpinBox* pitchStepper() const { return pitch_; }
    QSlider* velocitySlider() const { return velocity_; }
    QLineEdit* startField() const { return start_; }
    QLineEdit* durationField() const { return duration_; }
    QLabel* pitchLabel() const { return pitchLabel_; }
    void apply();
    void cancel() { close(); }
    void remove();

private:
    void showPitch();
    static QString beatsText(double beats);
    void readField(QLineEdit* field, double& value);

    NoteEdit form_;
    Update onUpdate_;
    std::function<void()> onDelete_;
    QSpinBox* pitch_ = nullptr;
    QLabel* pitchLabel_ = nullptr;
    QSlider* velocity_ = nullptr;
    QLabel* velocityLabel_ = nullptr;
    QLineEdit* start_ = nullptr;
    QLineEdit* duration_ = nullptr;
};

} // namespace qv
