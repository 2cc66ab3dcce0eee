#pragma once

// Results of background work delivered to a QObject's thread. The one place that works around
// Qt 6.4's then(context, ...), which asserts when the context is gone before the future finishes.

#include <QFuture>
#include <QObject>
#include <QPointer>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace qv {

namespace detail {
// Hands a finished future's value or error to the callbacks.
template <class T, class OnValue, class OnError>
void deliverFinished(QFuture<T>& done, OnValue& onValue, OnError& onError) {
    std::exception_ptr error;
    try {
        done.waitForFinished(); // rethrows the stored exception
    } catch (...) {
        error = std::current_exception();
    }
    if (!error && done.isCanceled() && done.resultCount() == 0)
        error = std::make_exception_ptr(std::runtime_error("The operation was cancelled"));
    if (error) return onError(error);
    if constexpr (std::is_void_v<T>) {
        onValue();
    } else {
        // The stored result itself, not a copy of it: results can be whole histories.
        // Other holders of the future may read it too, so it is lent, never moved.
        const auto first = done.begin();
        if (first == done.end())
            return onError(std::make_exception_ptr(std::runtime_error("The operation gave no result")));
        onValue(*first);
    }
}
} // namespace detail

// Once `future` has finished, calls onValue(value) (onValue() for void) or onError(exception) on
// `context`'s thread, from its event loop. Nothing runs when `context` is gone by then.
template <class T, class OnValue, class OnError>
void settle(QFuture<T> future, QObject* context, OnValue onValue, OnError onError) {
    QPointer<QObject> guard(context);
    future.then(QtFuture::Launch::Sync, [guard, onValue = std::move(onValue),
                                         onError = std::move(onError)](QFuture<T> done) mutable {
        if (!guard) return;
        QMetaObject::invokeMethod(
            guard.data(),
            [done, onValue = std::move(onValue), onError = std::move(onError)]() mutable {
                detail::deliverFinished(done, onValue, onError);
            },
            Qt::QueuedConnection);
    });
}

// As settle, but a future that has already finished is handled at once, on the caller's thread
// (which must be `context`'s), without a round through the event loop.
template <class T, class OnValue, class OnError>
void settleSoon(QFuture<T> future, QObject* context, OnValue onValue, OnError onError) {
    if (!future.isFinished()) return settle(std::move(future), context, std::move(onValue), std::move(onError));
    detail::deliverFinished(future, onValue, onError);
}

// The user-facing text of an error delivered by background work: what() of a std::exception.
inline std::string describeError(const std::exception_ptr& error) {
    if (!error) return "Unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

template <class T> QFuture<T> failedFuture(std::exception_ptr error) {
    return QtFuture::makeExceptionalFuture<T>(std::move(error));
}

namespace net {
using qv::failedFuture;
using qv::settle;
using qv::settleSoon;
} // namespace net

} // namespace qv
