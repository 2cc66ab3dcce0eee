#pragma once

#include <QWidget>

#include <functional>

class QToolButton;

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

    // How the program opens its windows by identifier ("spectrum-analyzer"); the application sets it
    // at start-up, so views below it can open its windows.
    static void setWindowOpener(std::function<void(const QString&)> opener);
    static void openWindow(const QString& identifier);

    bool isMixerMode() const { return isMixerMode_; }
    // The song screen's value changed.
    void setMixerMode(bool on);

    QToolButton* feedbackButton() const { return feedback_; }
    QToolButton* spectrumButton() const { return spectrum_; }
    QToolButton* mixerButton() const { return mixer_; }

private:
    void updateMixerButton();
    Actions actions_;
    bool isMixerMode_;
    QToolButton* feedback_;
    QToolButton* spectrum_;
    QToolButton* mixer_;
};

} // namespace qv
