#pragma once

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QPromise>

#include <functional>
#include <memory>
#include <vector>

namespace qv {

// Runs `onDone` on `context`'s thread once `future` has finished, whether it holds a value or an
// error; nothing runs when `context` is gone by then.
template <class T, class F> void whenFinished(QFuture<T> future, QObject* context, F onDone) {
    // Not then(context, ...): its continuation asserts, or posts to nothing, when the context is
    // gone before the future finishes, as at a shutdown in the middle of a sync.
    QPointer<QObject> guard(context);
    future.then(QtFuture::Launch::Sync, [guard, onDone = std::move(onDone)](QFuture<T> finished) mutable {
        if (!guard) return;
        QMetaObject::invokeMethod(
            guard.data(), [finished, onDone = std::move(onDone)]() mutable { onDone(finished); }, Qt::QueuedConnection);
    });
}

// Calls `step` for each item in order, starting the next one when the previous future finished,
// then calls `done`. Items are taken when the run starts.
template <class Item>
void forEachInTurn(QObject* context, std::vector<Item> items, std::function<QFuture<void>(const Item&)> step,
                   std::function<void()> done) {
    struct Run {
        QObject* context;
        std::vector<Item> items;
        std::size_t next = 0;
        std::function<QFuture<void>(const Item&)> step;
        std::function<void()> done;

        static void advance(const std::shared_ptr<Run>& run) {
            if (run->next == run->items.size()) {
                if (run->done) run->done();
                return;
            }
            auto future = run->step(run->items[run->next++]);
            whenFinished(future, run->context, [run](const QFuture<void>&) { advance(run); });
        }
    };
    Run::advance(std::make_shared<Run>(Run{context, std::move(items), 0, std::move(step), std::move(done)}));
}

// A finished-when-called future for operations built from callbacks.
class Completion {
public:
    Completion()
        : promise_(std::make_shared<QPromise<void>>()) {
        promise_->start();
    }
    QFuture<void> future() const { return promise_->future(); }
    void operator()() const { promise_->finish(); }

private:
    std::shared_ptr<QPromise<void>> promise_;
};

} // namespace qv
