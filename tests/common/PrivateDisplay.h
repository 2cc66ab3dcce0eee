#pragma once

// A program that includes this has an X server of its own: GUI test programs run side by side on
// one shared display, where another program's window can lie over ours or take the keyboard (a
// window-wide shortcut then does not fire and the key goes to the focused button).

#include <csignal>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::test {

// Started before main, so before any QApplication connects to a display. The server outlives the
// program's restart of itself (an exec keeps the process): the restarted program adopts it through
// the environment rather than starting a second one. Without Xvfb the shared display stays.
class PrivateDisplay {
public:
    PrivateDisplay() {
        if (const char* started = std::getenv(kVariable)) {
            // "server:owner". A program this one starts (a death test's child) uses the display
            // as it is and leaves the stopping to its owner.
            const std::string value = started;
            const auto colon = value.find(':');
            if (colon != std::string::npos && std::atol(value.c_str() + colon + 1) == getpid())
                server_ = static_cast<pid_t>(std::atol(value.c_str()));
            return;
        }
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        const pid_t parent = getpid();
        const pid_t child = fork();
        if (child == 0) {
            // Gone with the program however it ends (a failed assertion aborts).
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(1);
            if (ready[1] == 3)
                fcntl(3, F_SETFD, 0);
            else
                dup2(ready[1], 3); // the copy is not closed on exec
            const int devNull = open("/dev/null", O_WRONLY);
            if (devNull >= 0) dup2(devNull, STDERR_FILENO); // its start-up chatter
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                   "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        std::string number;
        char c = 0;
        // The server writes its display number once it accepts clients; end of file: it did not start.
        while (child > 0 && read(ready[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(ready[0]);
        if (child <= 0) return;
        if (number.empty()) {
            waitpid(child, nullptr, 0);
            return;
        }
        server_ = child;
        setenv("DISPLAY", (":" + number).c_str(), 1);
        setenv(kVariable, (std::to_string(child) + ":" + std::to_string(parent)).c_str(), 1);
    }
    ~PrivateDisplay() {
        if (server_ <= 0) return;
        kill(server_, SIGTERM);
        waitpid(server_, nullptr, 0);
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

private:
    static constexpr const char* kVariable = "QV_PRIVATE_DISPLAY";
    pid_t server_ = 0;
};

inline PrivateDisplay privateDisplay;

} // namespace qv::test
