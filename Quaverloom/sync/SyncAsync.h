#pragma once

#include <QFuture>
#include <QPromise>

#include <exception>
#include <memory>

namespace qv {

// A result to be delivered later from a chain of callbacks; copies share one promise.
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

} // namespace qv
