#include "visual/FrameTicker.h"

namespace qv {

FrameTicker::FrameTicker(std::function<void()> onTick, QObject* parent)
    : QObject(parent)
    , onTick_(std::move(onTick)) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(16);
    // A timer event is posted once however late the loop comes back to it, so ticks never pile up.
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (onTick_) onTick_();
    });
}

FrameTicker::~FrameTicker() {
    stop();
}

void FrameTicker::start() {
    if (!timer_.isActive()) timer_.start();
}

void FrameTicker::stop() {
    timer_.stop();
}

} // namespace qv
