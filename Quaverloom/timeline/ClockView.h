/*
 * Declares the transport clock widget, which keeps the position, tempo and transport flags it is
 * given, and exposes its time, bar-and-beat and tempo labels, a tempo field and a step-up button
 * through accessors. Tempo editing goes through beginTempoEdit, then submitTempo or
 * cancelTempoEdit, or through stepTempo, and onTempoChange is the callback an owner assigns to
 * hear tempo values.
 */
#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QToolButton;

namespace qv {

// The transport's clock: time, bar and beat, and the tempo, editable in place (20 to 300).
class ClockView : public QWidget {
    Q_OBJECT
public:
    explicit ClockView(QWidget* parent = nullptr);

    void setPlaybackPosition(double position);
    void setTempo(double tempo);
    void setTransport(bool isPlaying, bool isRecording, bool isCountingIn, int countInBeat);
    void setEditable(bool editable);
    // A default-constructed std::function holds no target until an owner assigns one.
    std::function<void(double)> onTempoChange;

    QLabel* timeLabel() const { return time_; }
    QLabel* barBeatLabel() const { return barBeat_; }
    QLabel* tempoLabel() const { return tempoLabel_; }
    QLineEdit* tempoField() const { return field_; }
    QToolButton* stepUpButton() const { return stepUp_; }
    bool isEditingTempo() const { return isEditingTempo_; }
    void beginTempoEdit();
    void submitTempo();
    void cancelTempoEdit();
    void stepTempo(int steps);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refreshReadouts();
    void refreshTempo();

    // The position starts at 0 and the tempo at 120 until the setters are called.
    double position_ = 0, tempo_ = 120;
    bool isPlaying_ = false, isRecording_ = false, isCountingIn_ = false, isEditable_ = true;
    int countInBeat_ = 0;
    // Read through isEditingTempo(); it is separate from isEditable_, which is set by setEditable.
    bool isEditingTempo_ = false;
    QLabel *time_, *barBeat_, *tempoLabel_, *pencil_;
    QWidget* display_;
    QWidget* editor_;
    QLineEdit* field_;
    QToolButton *stepUp_, *stepDown_;
};

} // namespace qv
