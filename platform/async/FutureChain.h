/*
 * Builds ready and failed QFutures, and chains asynchronous steps with andThen. andThen hands back
 * the future of a QPromise of its own at once. It attaches one synchronous continuation to the
 * incoming future that calls fn. A second continuation on the future fn returns then forwards that
 * result or exception into the promise. An error at either stage skips the later steps and reaches
 * the caller's future as its exception.
 */
#pragma once

#include <QFuture>
#include <QPromise>

#include <exception>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace qv::chain {

// Maps a future type to its value type; andThen uses it to learn R from what fn returns, so fn
// must return a QFuture.
template <class> struct FutureValue;
template <class R> struct FutureValue<QFuture<R>> {
    using type = R;
};

inline QFuture<void> done() { return QtFuture::makeReadyFuture(); }
template <class T> QFuture<T> ready(T value) { return QtFuture::makeReadyFuture(std::move(value)); }
template <class T> QFuture<T> failed(std::exception_ptr error) { return QtFuture::makeExceptionalFuture<T>(error); }
template <class T, class E> QFuture<T> failed(E error) {
    return QtFuture::makeExceptionalFuture<T>(std::make_exception_ptr(std::move(error)));
}

// Runs `fn` with the value of `future` (nothing for void) once it has finished, on the thread that
// finished it, and gives the future `fn` returns. A failure anywhere skips the rest and is passed on.
template <class T, class Fn> auto andThen(QFuture<T> future, Fn fn) {
    using Next = std::conditional_t<std::is_void_v<T>, std::invoke_result<Fn>, std::invoke_result<Fn, T>>;
    using NextFuture = typename Next::type;
    using R = typename FutureValue<NextFuture>::type;
    // Shared so both continuations can hold the promise after andThen returns; started before its
    // future is taken, so the caller gets a running future.
    auto promise = std::make_shared<QPromise<R>>();
    promise->start();
    QFuture<R> result = promise->future();
    future.then(QtFuture::Launch::Sync, [promise, fn = std::move(fn)](QFuture<T> finished) mutable {
        NextFuture next;
        try {
            finished.waitForFinished(); // rethrows
            // A future cancelled without a result counts as a failure, so fn is never called
            // without a value.
            if (finished.isCanceled() && finished.resultCount() == 0)
                throw std::runtime_error("The operation was cancelled");
            if constexpr (std::is_void_v<T>) {
                next = fn();
            } else {
                next = fn(finished.result());
            }
        } catch (...) {
            promise->setException(std::current_exception());
            promise->finish();
            return;
        }
        // Attached with Launch::Sync, so the result is forwarded on whichever thread finishes
        // `next`.
        next.then(QtFuture::Launch::Sync, [promise](QFuture<R> inner) {
            try {
                inner.waitForFinished();
                if constexpr (!std::is_void_v<R>) {
                    // A non-void inner future that finished with no result, as a cancelled one
                    // does, becomes an error rather than an empty result.
                    if (inner.resultCount() == 0) throw std::runtime_error("The operation was cancelled");
                    promise->addResult(inner.result());
                }
            } catch (...) {
                promise->setException(std::current_exception());
            }
            promise->finish();
        });
    });
    return result;
}

} // namespace qv::chain
