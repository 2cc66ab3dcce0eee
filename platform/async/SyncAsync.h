#pragma once

#include <QFuture>
#include <QPromise>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "async/Async.h"

namespace qv {

// A result to be delivered later from a chain of callbacks; copies share one promise. Its future goes
// to one caller only (see FanOut for a result that several callers wait for).
template <class T> struct Pending {
    std::shared_ptr<QPromise<T>> promise = std::make_shared<QPromise<T>>();
    Pending() { promise->start(); }
    QFuture<T> future() const { return promise->future(); }
    void resolve(T value) const {
        promise->addResult(std::move(value));
        promise->finish();
    }
    void reject(std::exception_ptr error) const {
        promise->setException(std::move(error));
        promise->finish();
    }
};

// Runs `next` once the future is done, whatever its outcome.
template <class T, class F> void afterwards(QFuture<T> future, QObject* context, F next) {
    if constexpr (std::is_void_v<T>) {
        net::settle(future, context, next, [next](std::exception_ptr) { next(); });
    } else {
        net::settle(future, context, [next](const T&) { next(); }, [next](std::exception_ptr) { next(); });
    }
}

// Names from peers go into log lines with their control characters escaped.
inline std::string loggable(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace qv
