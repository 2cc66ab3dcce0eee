// Runs plug-ins the way playback will, apart from the host, so that a plug-in that crashes cannot
// end the application. Only the plug-in's own bundle is read: loading every installed plug-in to
// start one took seconds on a full system.
//   qv_plugin_probe --bundle <folder> [--rate <Hz>] [--block <frames>] -- <plug-in URI>
//     runs one plug-in and exits 0 when it came through.
//   qv_plugin_probe --serve [--rate <Hz>] [--block <frames>]
//     stays up for the host: each request on standard input is run in a child forked for it, and
//     its answer written to standard output. Forking this small, already linked process costs a
//     fraction of starting a program, which was most of a probe's time.
//     Requests are NUL-terminated fields: "probe" <id> <bundle> <URI>, or "kill" <id>.
//     Answers are lines "<id> <0 when it came through, else 1>". End of input ends every probe.

#include "plugins/ProbeRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

template <class T> bool parse(std::string_view text, T& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

class Server {
public:
    Server(const qv::PluginInstanceSettings& settings, const sigset_t& originalMask)
        : settings_(settings)
        , originalMask_(originalMask) {}

    int run(int childSignals) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {childSignals, POLLIN, 0}};
        bool open = true;
        while (open) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents & POLLIN) {
                signalfd_siginfo info;
                while (read(childSignals, &info, sizeof info) == sizeof info) {}
                if (!reap()) break;
            }
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) open = readRequests();
        }
        for (const auto& [pid, id] : children_) kill(pid, SIGKILL);
        while (!children_.empty()) {
            const pid_t pid = waitpid(-1, nullptr, 0);
            if (pid < 0 && errno != EINTR) break;
            children_.erase(pid);
        }
        return 0;
    }

private:
    bool readRequests() {
        char buffer[4096];
        const ssize_t length = read(STDIN_FILENO, buffer, sizeof buffer);
        if (length < 0) return errno == EINTR || errno == EAGAIN;
        if (length == 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(length));
        for (std::size_t start = 0;;) {
            const auto end = pending_.find('\0', start);
            if (end == std::string::npos) {
                pending_.erase(0, start);
                break;
            }
            fields_.emplace_back(pending_, start, end - start);
            start = end + 1;
            if (!handle()) return false;
        }
        return true;
    }

    // Acts on the fields read so far once they make a whole request; false on a malformed one.
    bool handle() {
        const auto& command = fields_.front();
        if (command == "kill" && fields_.size() == 2) {
            for (const auto& [pid, id] : children_)
                if (id == fields_[1]) kill(pid, SIGKILL);
        } else if (command == "probe" && fields_.size() == 4) {
            start(fields_[1], fields_[2], fields_[3]);
        } else if ((command == "kill" && fields_.size() < 2) || (command == "probe" && fields_.size() < 4)) {
            return true;
        } else return false;
        fields_.clear();
        return true;
    }

    void start(const std::string& id, const std::string& bundle, const std::string& uri) {
        const pid_t pid = fork();
        if (pid < 0) {
            answer(id, false);
            return;
        }
        if (pid == 0) {
            // The probe must not outlive the server, nor see its requests and answers.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            signal(SIGPIPE, SIG_DFL);
            sigprocmask(SIG_SETMASK, &originalMask_, nullptr);
            std::_Exit(qv::probePlugin(bundle, uri, settings_) ? 0 : 1);
        }
        children_[pid] = id;
    }

    bool reap() {
        while (true) {
            int status = 0;
            const pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid <= 0) return true;
            const auto found = children_.find(pid);
            if (found == children_.end()) continue;
            const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            const auto id = found->second;
            children_.erase(found);
            if (!answer(id, passed)) return false;
        }
    }

    bool answer(const std::string& id, bool passed) {
        return writeAll(STDOUT_FILENO, id + (passed ? " 0\n" : " 1\n"));
    }

    qv::PluginInstanceSettings settings_;
    sigset_t originalMask_;
    std::string pending_;
    std::vector<std::string> fields_;
    std::map<pid_t, std::string> children_;
};

int serve(const qv::PluginInstanceSettings& settings) {
    // The host may go at any time; its end of the socket closing is the signal to stop.
    signal(SIGPIPE, SIG_IGN);
    sigset_t childSignal, original;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childSignal, &original);
    const int childSignals = signalfd(-1, &childSignal, SFD_NONBLOCK | SFD_CLOEXEC);
    if (childSignals < 0) return 2;
    Server server(settings, original);
    return server.run(childSignals);
}

} // namespace

int main(int argc, char** argv) {
    std::string bundle;
    bool serving = false;
    qv::PluginInstanceSettings settings;
    settings.channels = 2;
    int index = 1;
    for (; index < argc && std::strcmp(argv[index], "--") != 0; ++index) {
        const std::string_view option = argv[index];
        if (option == "--serve") {
            serving = true;
            continue;
        }
        if (index + 1 >= argc) return 2;
        const std::string_view value = argv[++index];
        bool ok = true;
        if (option == "--bundle") bundle = value;
        else if (option == "--rate") ok = parse(value, settings.sampleRate);
        else if (option == "--block") ok = parse(value, settings.maxBlockFrames);
        else ok = false;
        if (!ok) return 2;
    }
    if (serving) return index == argc && bundle.empty() ? serve(settings) : 2;
    if (bundle.empty() || index + 2 != argc || std::strcmp(argv[index], "--") != 0) return 2;
    const bool passed = qv::probePlugin(bundle, argv[index + 1], settings);
    // The instance is gone by now. Ending here skips exit-time work that is not the plug-in's run:
    // a leak checker reporting the plug-in's own leaks would fail a plug-in that plays fine.
    std::_Exit(passed ? 0 : 1);
}
