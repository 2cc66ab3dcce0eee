#pragma once

#include <QWidget>

#include "TimelineGestures.h"

class QLabel;
class QPushButton;

namespace qv {

class CanvasState;
class SongProject;

// The 30-point ruler: a tick per second and a label per fifth second of the visible seconds only, the
// playhead, and seeking by click or drag. Shifted with the lanes by the canvas state's scroll offset.
class TimelineRuler : public QWidget {
    Q_OBJECT
public:
    TimelineRuler(CanvasState& state, QWidget* parent = nullptr);
    void setDuration(double seconds);
    void setPlayback(double position, double latency);
    timeline::RulerSeek& seek() { return seek_; }
    int playheadX() const;
    double duration() const { return duration_; }
    // The seconds that the last paint drew ticks and labels for.
    std::int64_t paintedTicks() const { return paintedTicks_; }
    std::int64_t paintedLabels() const { return paintedLabels_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    double contentX(double viewX) const;
    void updateStrip(int x);
    CanvasState& state_;
    timeline::RulerSeek seek_;
    double duration_ = 256.0;
    double position_ = 0.0, latency_ = 0.0;
    int lastX_ = 0;
    std::int64_t paintedTicks_ = 0, paintedLabels_ = 0;
};

// The zoom row: horizontal and vertical groups of minus, percentage and plus, and "Reset".
class ZoomControlsView : public QWidget {
    Q_OBJECT
public:
    explicit ZoomControlsView(CanvasState& state, QWidget* parent = nullptr);
    QPushButton* horizontalMinus() const { return hMinus_; }
    QPushButton* horizontalPlus() const { return hPlus_; }
    QPushButton* verticalMinus() const { return vMinus_; }
    QPushButton* verticalPlus() const { return vPlus_; }
    QPushButton* resetButton() const { return reset_; }
    QLabel* horizontalLabel() const { return hLabel_; }
    QLabel* verticalLabel() const { return vLabel_; }

private:
    void refresh();
    CanvasState& state_;
    QPushButton *hMinus_, *hPlus_, *vMinus_, *vPlus_, *reset_;
    QLabel *hLabel_, *vLabel_;
};

// Above the lanes: the zoom row, then the blank 200-point corner beside the ruler.
class AudioCanvasHeaderView : public QWidget {
    Q_OBJECT
public:
    AudioCanvasHeaderView(SongProject* project, CanvasState& state, QWidget* parent = nullptr);
    TimelineRuler* ruler() const { return ruler_; }
    ZoomControlsView* zoom() const { return zoom_; }

private:
    TimelineRuler* ruler_;
    ZoomControlsView* zoom_;
};

} // namespace qv
