#pragma once

#include <QObject>

#include <cmath>

namespace qv {

// The timeline's zoom and scroll, one per timeline section. Writers keep the zooms within their
// limits; an assignment of the stored value notifies nobody (a NaN always differs).
class CanvasState : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    double horizontalZoom() const { return horizontalZoom_; }
    double verticalZoom() const { return verticalZoom_; }
    double scrollOffsetX() const { return scrollOffsetX_; }
    void setHorizontalZoom(double v) { if (store(horizontalZoom_, v)) emit horizontalZoomChanged(); }
    void setVerticalZoom(double v) { if (store(verticalZoom_, v)) emit verticalZoomChanged(); }
    void setScrollOffsetX(double v) { if (store(scrollOffsetX_, v)) emit scrollOffsetXChanged(); }

signals:
    void horizontalZoomChanged();
    void verticalZoomChanged();
    void scrollOffsetXChanged();

private:
    static bool store(double& field, double value) {
        const bool same = field == value; // false when either is NaN
        field = value;
        return !same;
    }
    double horizontalZoom_ = 1.0;
    double verticalZoom_ = 1.0;
    double scrollOffsetX_ = 0.0;
};

} // namespace qv
