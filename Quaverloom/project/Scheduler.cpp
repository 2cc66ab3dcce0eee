/*
 * Implements MainThreadScheduler on Qt single-shot timers. schedule creates a timer owned by an
 * internal QObject and records it by handle. The timer's timeout removes that entry and then runs
 * the task. cancel stops and deletes a timer that is still recorded, and ignores any other handle.
 */
#include "Scheduler.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <unordered_map>

namespace qv {

namespace {

class QtScheduler final : public MainThreadScheduler {
public:
    double now() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    Handle schedule(double delay, std::function<void()> task) override {
        // Handles count up from 1, so 0 is never handed out.
        const Handle h = ++next_;
        auto* timer = new QTimer(&owner_);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, &owner_, [this, h, timer, task = std::move(task)] {
            // The entry is removed before the task runs, so a cancel of this handle from inside
            // the task is ignored. deleteLater is used because the timer is still emitting.
            timers_.erase(h);
            timer->deleteLater();
            task();
        });
        timers_.emplace(h, timer);
        // Seconds become rounded milliseconds, so 0.0016 gives 2 ms. A zero or negative delay
        // gives 0, which runs the task on a later turn of the event loop.
        timer->start(static_cast<int>(delay > 0 ? delay * 1000.0 + 0.5 : 0));
        return h;
    }
    void cancel(Handle handle) override {
        const auto it = timers_.find(handle);
        if (it == timers_.end()) return;
        it->second->stop();
        it->second->deleteLater();
        timers_.erase(it);
    }

private:
    QObject owner_;
    Handle next_ = 0;
    std::unordered_map<Handle, QTimer*> timers_;
};

} // namespace

MainThreadScheduler& qtScheduler() {
    // Never destroyed: a song closed at exit still cancels its timers here.
    static auto* instance = new QtScheduler;
    return *instance;
}

} // namespace qv
