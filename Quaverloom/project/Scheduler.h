#pragma once

// One clock and timer source for the song project's main-thread timers (the preparation debounce,
// the count-in, the recording playhead, deferred tasks). The Qt scheduler runs them on the event
// loop; the virtual clock lets tests move time by hand.

#include <cstdint>
#include <functional>
#include <algorithm>
#include <map>
#include <utility>

namespace qv {

class MainThreadScheduler {
public:
    using Handle = std::uint64_t; // 0 is never a live handle
    virtual ~MainThreadScheduler() = default;
    // Seconds on a monotonic clock.
    virtual double now() const = 0;
    // Runs `task` once on the main thread after `delay` seconds (0: on the next loop turn).
    virtual Handle schedule(double delay, std::function<void()> task) = 0;
    // A task not yet run never runs; unknown or finished handles are ignored.
    virtual void cancel(Handle handle) = 0;
};

// The process's Qt event-loop scheduler.
MainThreadScheduler& qtScheduler();

// Time moves only when the test says so; tasks due run in time order (ties in scheduling order).
class VirtualClock final : public MainThreadScheduler {
public:
    double now() const override { return now_; }
    Handle schedule(double delay, std::function<void()> task) override {
        const Handle h = ++next_;
        tasks_.emplace(std::pair{now_ + (delay > 0 ? delay : 0.0), h}, std::move(task));
        return h;
    }
    void cancel(Handle handle) override {
        for (auto it = tasks_.begin(); it != tasks_.end(); ++it)
            if (it->first.second == handle) {
                tasks_.erase(it);
                return;
            }
    }
    // Moves the clock forward by `seconds`, running every task that falls due on the way.
    void advance(double seconds) {
        const double until = now_ + seconds;
        while (!tasks_.empty() && tasks_.begin()->first.first <= until + 1e-12) {
            auto node = tasks_.extract(tasks_.begin());
            now_ = std::max(now_, node.key().first);
            node.mapped()();
        }
        now_ = until;
    }
    std::size_t pendingTasks() const { return tasks_.size(); }

private:
    double now_ = 0.0;
    Handle next_ = 0;
    std::map<std::pair<double, Handle>, std::function<void()>> tasks_;
};

// A one-shot or repeating timer on a scheduler; stopped when destroyed, so nothing fires into an
// owner that is gone.
class ScheduledTimer {
public:
    explicit ScheduledTimer(MainThreadScheduler* scheduler = nullptr)
        : scheduler_(scheduler) {}
    ~ScheduledTimer() { stop(); }
    ScheduledTimer(const ScheduledTimer&) = delete;
    ScheduledTimer& operator=(const ScheduledTimer&) = delete;

    void setScheduler(MainThreadScheduler* scheduler) {
        stop();
        scheduler_ = scheduler;
    }
    // (Re)starts the timer: `task` runs after `interval` seconds, then every `interval` when repeating.
    void start(double interval, std::function<void()> task, bool repeating = false) {
        stop();
        interval_ = interval;
        repeating_ = repeating;
        task_ = std::move(task);
        arm();
    }
    void stop() {
        if (handle_ && scheduler_) scheduler_->cancel(handle_);
        handle_ = 0;
    }
    bool isActive() const { return handle_ != 0; }

private:
    void arm() {
        handle_ = scheduler_->schedule(interval_, [this] {
            handle_ = 0;
            if (repeating_) arm();
            // The task may stop or restart the timer, or end the owner; nothing here runs after it.
            auto task = task_;
            task();
        });
    }

    MainThreadScheduler* scheduler_;
    MainThreadScheduler::Handle handle_ = 0;
    double interval_ = 0.0;
    bool repeating_ = false;
    std::function<void()> task_;
};

} // namespace qv
