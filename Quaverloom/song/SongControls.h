#pragma once

// The song screen's painted controls: level meters, the volume fader, the round transport buttons
// and the count-in overlay. Each repaints only itself.

#include <QImage>
#include <QWidget>

#include <functional>
#include <optional>

#include "SongScreenRules.h"
#include "audio/PlaybackTypes.h"

namespace qv {

// A mono (track) or stereo (master) meter, -60...0 dB over its height.
class LevelMeter : public QWidget {
    Q_OBJECT
public:
    LevelMeter(bool stereo, int height, QWidget* parent = nullptr);
    void setTrackLevel(const std::optional<TrackAudioLevel>& level);
    void setStereoLevel(const std::optional<StereoAudioLevel>& level);
    // Fill and peak ratios of each bar, as drawn.
    struct Bar {
        double rms = 0, peak = 0;
        bool operator==(const Bar&) const = default;
    };
    const std::vector<Bar>& bars() const { return bars_; }
    QSize sizeHint() const override;
    // Draws the meter with its top left at `origin`; the paint event draws the same.
    void paintInto(QPainter& painter, QPointF origin) const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void setBars(std::vector<Bar> bars);
    void renderFace();
    bool stereo_;
    std::vector<Bar> bars_;
    QImage face_;
};

// The vertical fader: -60...+6 dB over a linear gain, a readout above. Previews while dragging,
// writes once and commits once at the end. With the keyboard, the arrow keys move it a decibel and
// Page Up and Down six; a key held down is one drag, committed when it is let go.
class VolumeFader : public QWidget {
    Q_OBJECT
public:
    explicit VolumeFader(QWidget* parent = nullptr);
    void setValue(double gain);
    double value() const { return value_; }
    void setDisabledLook(bool disabled);
    bool isDisabledLook() const { return drag_.isDisabled; }
    std::function<void(double)> onPreview;
    std::function<void(double)> onWrite;
    std::function<void()> onCommit;
    QString readout() const;
    QSize sizeHint() const override { return {30, 120}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void keyReleaseEvent(QKeyEvent*) override;
    void focusOutEvent(QFocusEvent*) override;

private:
    QRectF trackArea() const;
    void endKeys();
    double value_ = 1.0;
    FaderDrag drag_;
    bool keyDrag_ = false;
};

// Stop, Play/Pause and Record faces, full or compact size.
class TransportButton : public QWidget {
    Q_OBJECT
public:
    enum class Kind { stop, playPause, record };
    TransportButton(Kind kind, bool compact, QWidget* parent = nullptr);
    void setState(bool enabled, bool active, bool showsStopFace, bool dimWhenDisabled = true);
    Kind kind() const { return kind_; }
    bool isActive() const { return active_; }
    QSize sizeHint() const override;
signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    Kind kind_;
    bool compact_;
    bool active_ = false;
    bool stopFace_ = false;
    bool dim_ = true;
};

// Dims the screen and shows the beats left; clicks pass through it.
class CountInOverlay : public QWidget {
    Q_OBJECT
public:
    explicit CountInOverlay(QWidget* parent);
    void setValues(bool countingIn, int beat, double pulse);
    int beat() const { return beat_; }

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int beat_ = 4;
    double pulse_ = 1.0;
};

} // namespace qv
