#pragma once

#include <QObject>

#include <array>
#include <csignal>

class QSocketNotifier;

namespace qv {

// SIGTERM, SIGINT and SIGHUP (a shutdown, a logout, Ctrl+C in a terminal, `kill`) brought to the
// main thread as `received`, so the program can end as its Quit does. The handler only writes the
// signal's number to a pipe, on whichever thread the signal lands: no thread of a library can take a
// signal away or be cut short by it. A signal ignored when the program started (nohup) stays ignored.
// While an object lives, a further signal is only noted, so a take being saved is never cut off;
// once it is gone the previous handling is back, and a signal then ends a quit that hangs.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    static constexpr std::array handled{SIGTERM, SIGINT, SIGHUP};

    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // "SIGTERM", "SIGINT" or "SIGHUP".
    static const char* name(int signal);

signals:
    // On the main thread, once for each signal received (several may come together).
    void received(int signal);

private:
    void readPending();

    QSocketNotifier* notifier_ = nullptr;
    std::array<bool, handled.size()> installed_{};
    std::array<struct sigaction, handled.size()> previous_{};
};

} // namespace qv
