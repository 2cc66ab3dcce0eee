#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

namespace qv {

// The analyzer's frame clock on the main thread: one call of `onTick` about every 16 ms while
// running. A busy main thread is never handed a backlog: at most one tick waits, and after stop()
// (or destruction) no tick runs at all.
class FrameTicker : public QObject {
    Q_OBJECT
public:
    explicit FrameTicker(std::function<void()> onTick, QObject* parent = nullptr);
    ~FrameTicker() override;

    void start(); // nothing when running
    void stop();  // nothing when stopped
    bool isRunning() const { return timer_.isActive(); }

private:
    std::function<void()> onTick_;
    QTimer timer_;
};

} // namespace qv
