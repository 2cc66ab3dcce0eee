/*
 * Records a fatal signal or an uncaught exception into one report file per process: the signal
 * name and a raw backtrace, or the exception's text. configure must come first; it fixes the path
 * in a static character buffer and warms up backtrace, so the handlers only open, write and close.
 * setCollectionEnabled keeps each earlier signal action at the same index of previous, so that
 * disabling puts them back; the terminate handler is added only when the crash-on-exceptions
 * setting is on.
 */
#include "CrashReporter.h"

#include <array>
#include <csignal>
#include <cstring>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>

#include "RegisteredDefaults.h"

namespace qv {

namespace {

constexpr std::array fatalSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Fixed before any crash: the handler may not allocate.
char reportPath[4096] = {};
std::filesystem::path reportFilePath;
bool enabled = false;
// previous[i] is the action fatalSignals[i] had before collection was enabled.
struct sigaction previous[fatalSignals.size()];
std::terminate_handler previousTerminate = nullptr;

void writeText(int fd, const char* text) {
    if (::write(fd, text, std::strlen(text)) < 0) return;
}

const char* signalName(int sig) {
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    }
    return "signal";
}

// Uses only open, write, backtrace_symbols_fd and close, which write straight to the descriptor
// without stdio buffers.
void onFatalSignal(int sig) {
    const int fd = ::open(reportPath, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        writeText(fd, "Quaverloom crashed: ");
        writeText(fd, signalName(sig));
        writeText(fd, "\nBacktrace:\n");
        void* frames[64];
        const int count = backtrace(frames, 64);
        backtrace_symbols_fd(frames, count, fd);
        ::close(fd);
    }
    // Default action, so the process still ends with the signal.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Rethrows the current exception only to read its what(); with no active exception it writes none.
// The abort raises SIGABRT, so with the signal handlers installed a second report with a backtrace
// follows in the same file, and O_APPEND keeps the first one.
void onTerminate() {
    const int fd = ::open(reportPath, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        writeText(fd, "Uncaught exception: ");
        try {
            if (auto current = std::current_exception()) std::rethrow_exception(current);
            writeText(fd, "none");
        } catch (const std::exception& e) {
            writeText(fd, e.what());
        } catch (...) {
            writeText(fd, "unknown");
        }
        writeText(fd, "\n");
        ::close(fd);
    }
    std::abort();
}

} // namespace

void CrashReporter::configure(const std::filesystem::path& reportFolder) {
    std::error_code ec;
    std::filesystem::create_directories(reportFolder, ec);
    // The process id keeps launches apart: pid 4321 writes crash-4321.txt.
    reportFilePath = reportFolder / ("crash-" + std::to_string(::getpid()) + ".txt");
    const std::string text = reportFilePath.string();
    std::strncpy(reportPath, text.c_str(), sizeof reportPath - 1);
    // The first backtrace loads the unwinder, which allocates: do it now, not in the handler.
    void* warmUp[1];
    backtrace(warmUp, 1);
}

void CrashReporter::setCollectionEnabled(bool on) {
    // An unchanged state returns early, so enabling twice never saves this file's own handler into
    // previous; before configure nothing is installed.
    if (on == enabled || reportPath[0] == '\0') return;
    for (std::size_t i = 0; i < fatalSignals.size(); ++i) {
        if (on) {
            struct sigaction action {};
            action.sa_handler = onFatalSignal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESETHAND;
            sigaction(fatalSignals[i], &action, &previous[i]);
        } else {
            sigaction(fatalSignals[i], &previous[i], nullptr);
        }
    }
    if (on && boolSetting(crashOnExceptionsKey))
        previousTerminate = std::set_terminate(onTerminate);
    else if (!on && previousTerminate)
        std::set_terminate(std::exchange(previousTerminate, nullptr));
    enabled = on;
}

bool CrashReporter::isCollectionEnabled() {
    return enabled;
}

std::filesystem::path CrashReporter::reportFile() {
    return reportFilePath;
}

} // namespace qv
