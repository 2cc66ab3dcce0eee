#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFuture>
#include <QFutureWatcher>
#include <QTimer>

#include <functional>
#include <stdexcept>

namespace qv::test {

// Runs the event loop until `done` holds or `ms` have passed; true when it held.
inline bool pumpUntil(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

// The future's value (or its exception, rethrown) once the event loop has finished it.
template <class T> T await(QFuture<T> future, int ms = 10000) {
    if (!future.isFinished()) {
        QEventLoop loop;
        QFutureWatcher<T> watcher;
        QObject::connect(&watcher, &QFutureWatcher<T>::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        watcher.setFuture(future);
        if (!future.isFinished()) loop.exec();
        if (!future.isFinished()) throw std::runtime_error("future did not finish in time");
    }
    if constexpr (std::is_void_v<T>) {
        future.waitForFinished(); // rethrows a stored exception
    } else {
        return future.result();
    }
}

} // namespace qv::test
