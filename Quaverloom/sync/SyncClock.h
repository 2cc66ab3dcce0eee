#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "model/Date.h"

namespace qv {

// The file sync's time: the date it stamps and the waits of its loops. Tests drive a virtual one.
class SyncClock {
public:
    using Duration = std::chrono::milliseconds;
    virtual ~SyncClock() = default;
    virtual Date now() const = 0;
    // Calls `callback` on `context`'s thread after `delay`, unless `context` is gone by then.
    virtual void after(Duration delay, QObject* context, std::function<void()> callback) = 0;

    static SyncClock& system();
};

class SystemSyncClock : public SyncClock {
public:
    Date now() const override { return Date::now(); }
    void after(Duration delay, QObject* context, std::function<void()> callback) override {
        QTimer::singleShot(delay, context, std::move(callback));
    }
};

inline SyncClock& SyncClock::system() {
    static SystemSyncClock clock;
    return clock;
}

// Time that moves only when told: advance() runs every callback that falls due, in time order, on
// the caller's thread.
class VirtualSyncClock : public SyncClock {
public:
    explicit VirtualSyncClock(Date start = Date{800000000.0})
        : now_(start) {}
    Date now() const override { return now_; }
    void after(Duration delay, QObject* context, std::function<void()> callback) override {
        const double due = now_.secondsSince2001 + static_cast<double>(delay.count()) / 1000.0;
        pending_.emplace(std::make_pair(due, sequence_++), Pending{QPointer<QObject>(context), std::move(callback)});
    }
    // Moves time forward by `by`, firing what falls due on the way.
    void advance(Duration by) {
        const double end = now_.secondsSince2001 + static_cast<double>(by.count()) / 1000.0;
        while (!pending_.empty() && pending_.begin()->first.first <= end) {
            auto node = pending_.extract(pending_.begin());
            now_.secondsSince2001 = std::max(now_.secondsSince2001, node.key().first);
            if (node.mapped().context) node.mapped().callback();
        }
        now_.secondsSince2001 = end;
    }
    std::size_t pendingCount() const { return pending_.size(); }

private:
    struct Pending {
        QPointer<QObject> context;
        std::function<void()> callback;
    };
    Date now_;
    std::uint64_t sequence_ = 0;
    std::map<std::pair<double, std::uint64_t>, Pending> pending_;
};

} // namespace qv
