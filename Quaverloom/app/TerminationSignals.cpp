#include "TerminationSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qv {

namespace {

// Made once and never closed: a handler already running on another thread may still write while
// the handlers are being put back.
int selfPipe[2] = {-1, -1};

void onTerminationSignal(int signal) {
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a wake-up; the signal is dropped, not waited for.
    [[maybe_unused]] const ssize_t written = ::write(selfPipe[1], &byte, 1);
    errno = savedErrno;
}

bool ensurePipe() {
    return selfPipe[0] >= 0 || ::pipe2(selfPipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent)
    : QObject(parent) {
    if (!ensurePipe()) return;
    // Bytes left by an earlier object are not this one's signals.
    unsigned char stale[64];
    while (::read(selfPipe[0], stale, sizeof stale) > 0)
        continue;
    notifier_ = new QSocketNotifier(selfPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::readPending);
    for (std::size_t i = 0; i < handled.size(); ++i) {
        if (::sigaction(handled[i], nullptr, &previous_[i]) != 0) continue;
        if (!(previous_[i].sa_flags & SA_SIGINFO) && previous_[i].sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        // Calls interrupted on the thread the signal lands on go on by themselves.
        action.sa_flags = SA_RESTART;
        installed_[i] = ::sigaction(handled[i], &action, nullptr) == 0;
    }
}

TerminationSignals::~TerminationSignals() {
    for (std::size_t i = 0; i < handled.size(); ++i)
        if (installed_[i]) ::sigaction(handled[i], &previous_[i], nullptr);
}

const char* TerminationSignals::name(int signal) {
    switch (signal) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    }
    return "signal";
}

void TerminationSignals::readPending() {
    unsigned char bytes[64];
    for (;;) {
        const ssize_t count = ::read(selfPipe[0], bytes, sizeof bytes);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        for (ssize_t i = 0; i < count; ++i)
            emit received(bytes[i]);
    }
}

} // namespace qv
