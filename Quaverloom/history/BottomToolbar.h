#pragma once

#include <QWidget>

#include <functional>

class QPushButton;

namespace qv {

// The bar along the bottom of the song screen: "Send Feedback" on the left, "Spectrum" and the
// mixer toggle on the right. It owns no song data; the song screen gives it its three actions and
// tells it whether the mixer is shown.
class BottomToolbar : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void(bool)> setMixerMode; // the new value
        std::function<void()> openSpectrum;
        std::function<void()> sendFeedback;
    };
    BottomToolbar(bool isMixerMode, Actions actions, QWidget* parent = nullptr);

    bool isMixerMode() const { return isMixerMode_; }
    // The song screen's value changed.
    void setMixerMode(bool on);

    QPushButton* feedbackButton() const { return feedback_; }
    QPushButton* spectrumButton() const { return spectrum_; }
    QPushButton* mixerButton() const { return mixer_; }

private:
    void updateMixerButton();
    Actions actions_;
    bool isMixerMode_;
    QPushButton* feedback_;
    QPushButton* spectrum_;
    QPushButton* mixer_;
};

} // namespace qv
