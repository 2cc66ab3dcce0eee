#pragma once

#include <QFuture>
#include <QPromise>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qv {

// One piece of work's outcome for any number of callers, each through a future of its own. Qt 6.4
// keeps one continuation per future: a future handed to two callers runs only the continuation
// attached last, and the other caller waits for ever. Copies share the outcome; any thread.
template <class T> class FanOut {
public:
    FanOut()
        : state_(std::make_shared<State>()) {}

    // A future for one caller, finished with the outcome (at once when it is known already).
    QFuture<T> future() const {
        auto promise = std::make_shared<QPromise<T>>();
        promise->start();
        QFuture<T> future = promise->future();
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->finished) {
                state_->waiting.push_back(std::move(promise));
                return future;
            }
        }
        give(*promise, *state_);
        return future;
    }

    template <class U = T>
        requires(!std::is_void_v<U>)
    void resolve(U value) const {
        finish([&](State& s) { s.value.emplace(std::move(value)); });
    }
    void resolve() const
        requires std::is_void_v<T>
    {
        finish([](State& s) { s.value.emplace(); });
    }
    void reject(std::exception_ptr error) const {
        finish([&](State& s) { s.error = std::move(error); });
    }

    // Takes over `source`'s one continuation and hands its outcome to every caller.
    void follow(QFuture<T> source) const {
        const auto cancelled = [] {
            return std::make_exception_ptr(std::runtime_error("The operation was cancelled"));
        };
        source
            .then(QtFuture::Launch::Sync,
                  [self = *this, cancelled](QFuture<T> done) {
                      try {
                          done.waitForFinished(); // rethrows
                          if (done.isCanceled() && done.resultCount() == 0) return self.reject(cancelled());
                          if constexpr (std::is_void_v<T>) self.resolve();
                          else self.resolve(done.result());
                      } catch (...) {
                          self.reject(std::current_exception());
                      }
                  })
            // A source cancelled without an error never runs the continuation above.
            .onCanceled([self = *this, cancelled] { self.reject(cancelled()); });
    }

    bool isFinished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }

private:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    struct State {
        mutable std::mutex mutex;
        bool finished = false;
        std::optional<Value> value;
        std::exception_ptr error;
        std::vector<std::shared_ptr<QPromise<T>>> waiting;
    };

    // Only the first outcome counts.
    template <class Set> void finish(Set set) const {
        std::vector<std::shared_ptr<QPromise<T>>> waiting;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->finished) return;
            set(*state_);
            state_->finished = true;
            waiting.swap(state_->waiting);
        }
        // Outside the lock: a caller's continuation may ask for another future.
        for (const auto& promise : waiting) give(*promise, *state_);
    }

    // The outcome is written once, before `finished`, and never changed after.
    static void give(QPromise<T>& promise, const State& state) {
        if (state.error) {
            promise.setException(state.error);
        } else if constexpr (!std::is_void_v<T>) {
            promise.addResult(*state.value);
        }
        promise.finish();
    }

    std::shared_ptr<State> state_;
};

} // namespace qv
