#pragma once

#include "visual/SpectrumFrame.h"

#include <QOpenGLWidget>

namespace qv {

// The analyzer's canvas: grid, particles and the spectrum line on black, drawn with OpenGL 3.3
// core. Each tick hands it the particle system; it fills the frame's records and repaints.
class SpectrumView : public QOpenGLWidget {
    Q_OBJECT
public:
    explicit SpectrumView(QWidget* parent = nullptr);
    ~SpectrumView() override;

    // Width and height are the canvas in points.
    void update(const ParticleSystem& system, double width, double height);
    using QOpenGLWidget::update;

    const SpectrumFrame& frame() const { return frame_; }

protected:
    void initializeGL() override;
    void paintGL() override;

private:
    void releaseGL();

    SpectrumFrame frame_;
    bool glReady_ = false;
    unsigned programs_[3] = {0, 0, 0}; // grid, particles, line
    unsigned arrays_[3] = {0, 0, 0};
    unsigned particleBuffer_ = 0, lineBuffer_ = 0, gridBuffer_ = 0, uniformBuffer_ = 0;
    std::size_t lineCapacity_ = 0;
    std::uint64_t uploadedGrid_ = 0;
    QMetaObject::Connection contextGone_;
};

} // namespace qv
