// Runs plug-ins the way playback will, apart from the host, so that a plug-in that crashes cannot
// end the application. Only the plug-in's own bundle is read: loading every installed plug-in to
// start one took seconds on a full system.
//   qv_plugin_probe --bundle <folder> [--rate <Hz>] [--block <frames>] -- <plug-in URI>
//     runs one plug-in and exits 0 when it came through.
//   qv_plugin_probe --serve [--rate <Hz>] [--block <frames>] [--spares <n>]
//     stays up for the host: each request on standard input is run in a child forked for it ahead
//     of time (n are kept ready), and its answer written to standard output. Starting a program
//     for each probe was most of a probe's time.
//     Requests are NUL-terminated fields: "probe" <id> <bundle> <URI>, or "kill" <id>.
//     Answers are lines "<id> <0 when it came through, else 1>". End of input ends every probe.

#include "plugins/ProbeRun.h"

#include <alloca.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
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

// A process forked ahead of its request, with its heap and stack already touched: page faults
// are most of what a fresh process pays, and a spare pays them before a probe is asked for.
struct Spare {
    int requests = -1; // the server's end of the pipe the request comes through
};

class Server {
public:
    Server(const qv::PluginInstanceSettings& settings, const sigset_t& originalMask, unsigned spares)
        : settings_(settings)
        , originalMask_(originalMask)
        , spareCount_(spares) {}

    int run(int childSignals) {
        refill();
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {childSignals, POLLIN, 0}};
        bool open = true;
        while (open) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Requests first: a spare is made while a probe runs, not while one waits.
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) open = readRequests();
            if (fds[1].revents & POLLIN) {
                signalfd_siginfo info;
                while (read(childSignals, &info, sizeof info) == sizeof info) {}
                if (!reap()) break;
            }
            if (open) refill();
        }
        for (const auto& [pid, spare] : spares_) {
            close(spare.requests);
            kill(pid, SIGKILL);
        }
        for (const auto& [pid, id] : running_) kill(pid, SIGKILL);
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
            for (const auto& [pid, id] : running_)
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
        if (spares_.empty()) fork1();
        if (spares_.empty()) {
            answer(id, false);
            return;
        }
        const auto [pid, spare] = *spares_.begin();
        spares_.erase(spares_.begin());
        std::string request = id + '\0' + bundle + '\0' + uri + '\0';
        // A spare that died before its request is answered for when it is reaped.
        writeAll(spare.requests, request);
        close(spare.requests);
        running_[pid] = id;
    }

    void refill() {
        while (spares_.size() < spareCount_)
            if (!fork1()) return;
    }

    bool fork1() {
        int pipeEnds[2];
        if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
        const pid_t pid = fork();
        if (pid < 0) {
            close(pipeEnds[0]);
            close(pipeEnds[1]);
            return false;
        }
        if (pid == 0) {
            close(pipeEnds[1]);
            for (const auto& [other, spare] : spares_) close(spare.requests);
            std::_Exit(runSpare(pipeEnds[0]));
        }
        close(pipeEnds[0]);
        spares_[pid] = {pipeEnds[1]};
        return true;
    }

    int runSpare(int requests) {
        // The probe must not outlive the server, nor see its requests; only its answer goes out.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1) return 1;
        const int answers = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        signal(SIGPIPE, SIG_DFL);
        sigprocmask(SIG_SETMASK, &originalMask_, nullptr);
        warmUp();

        std::string request;
        char buffer[4096];
        for (ssize_t length; (length = read(requests, buffer, sizeof buffer)) != 0;) {
            if (length < 0 && errno == EINTR) continue;
            if (length < 0) return 1;
            request.append(buffer, static_cast<std::size_t>(length));
        }
        std::vector<std::string> fields;
        for (std::size_t start = 0, end; (end = request.find('\0', start)) != std::string::npos; start = end + 1)
            fields.emplace_back(request, start, end - start);
        if (fields.size() != 3) return 1;
        if (!qv::probePlugin(fields[1], fields[2], settings_)) return 1;
        // Answered before the process is torn down, which the host need not wait for. Failures and
        // crashes are answered by the server once it reaps the process.
        writeAll(answers, fields[0] + " 0\n");
        return 0;
    }

    static void warmUp() {
        // A forked process shares its parent's pages but not the page tables of its code: each
        // first touch of a library page, and each first write to a page the parent owns, is a
        // fault, and on a virtual machine faults cost a good part of a probe.
        if (std::FILE* maps = std::fopen("/proc/self/maps", "re")) {
            char line[512];
            while (std::fgets(line, sizeof line, maps)) {
                unsigned long start = 0, end = 0;
                char permissions[8] = {}, name[256] = {};
                if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %255s", &start, &end, permissions, name) < 3) continue;
                const std::string_view file = name, rights = permissions;
                const unsigned long size = end - start;
                if (rights.size() < 4 || rights[0] != 'r') continue;
                const bool writable = rights[1] == 'w' && rights[3] == 'p';
                if (file == "[heap]" && size <= (64ul << 20))
                    madvise(reinterpret_cast<void*>(start), size, MADV_POPULATE_WRITE);
                else if (file.starts_with('/') && size <= (writable ? (1ul << 20) : (64ul << 20)))
                    madvise(reinterpret_cast<void*>(start), size, writable ? MADV_POPULATE_WRITE : MADV_POPULATE_READ);
            }
            std::fclose(maps);
        }
        mallopt(M_TRIM_THRESHOLD, 256 << 20);
        constexpr std::size_t heapBytes = 1 << 20, chunk = 64 << 10;
        std::vector<void*> chunks;
        for (std::size_t total = 0; total < heapBytes; total += chunk)
            if (void* block = std::malloc(chunk)) {
                std::memset(block, 0, chunk);
                chunks.push_back(block);
            }
        for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) std::free(*it);
        touchStack(256 << 10);
    }

    [[gnu::noinline]] static void touchStack(std::size_t bytes) {
        auto* stack = static_cast<volatile char*>(alloca(bytes));
        for (std::size_t i = 0; i < bytes; i += 4096) stack[i] = 0;
    }

    bool reap() {
        while (true) {
            int status = 0;
            const pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid <= 0) return true;
            if (const auto spare = spares_.find(pid); spare != spares_.end()) {
                close(spare->second.requests);
                spares_.erase(spare);
                continue;
            }
            const auto found = running_.find(pid);
            if (found == running_.end()) continue;
            const bool answered = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            const auto id = found->second;
            running_.erase(found);
            if (!answered && !answer(id, false)) return false;
        }
    }

    bool answer(const std::string& id, bool passed) {
        return writeAll(STDOUT_FILENO, id + (passed ? " 0\n" : " 1\n"));
    }

    qv::PluginInstanceSettings settings_;
    sigset_t originalMask_;
    unsigned spareCount_;
    std::string pending_;
    std::vector<std::string> fields_;
    std::map<pid_t, Spare> spares_;
    std::map<pid_t, std::string> running_; // by process, the request's id
};

int serve(const qv::PluginInstanceSettings& settings, unsigned spares) {
    // The host may go at any time; its end of the socket closing is the signal to stop.
    signal(SIGPIPE, SIG_IGN);
    sigset_t childSignal, original;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childSignal, &original);
    const int childSignals = signalfd(-1, &childSignal, SFD_NONBLOCK | SFD_CLOEXEC);
    if (childSignals < 0) return 2;
    Server server(settings, original, spares);
    return server.run(childSignals);
}

} // namespace

int main(int argc, char** argv) {
    std::string bundle;
    bool serving = false;
    unsigned spares = 1;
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
        else if (option == "--spares") ok = parse(value, spares) && spares <= 64;
        else ok = false;
        if (!ok) return 2;
    }
    if (serving) {
        if (index != argc || !bundle.empty()) return 2;
        // Every symbol of every library bound once, here, rather than again in each process forked
        // for a probe, which would throw its bindings away: that was most of a forked probe's time.
        if (!std::getenv("LD_BIND_NOW")) {
            setenv("LD_BIND_NOW", "1", 1);
            execv("/proc/self/exe", argv);
        }
        unsetenv("LD_BIND_NOW"); // not passed on to what a plug-in may start
        return serve(settings, spares);
    }
    if (bundle.empty() || index + 2 != argc || std::strcmp(argv[index], "--") != 0) return 2;
    const bool passed = qv::probePlugin(bundle, argv[index + 1], settings);
    // The instance is gone by now. Ending here skips exit-time work that is not the plug-in's run:
    // a leak checker reporting the plug-in's own leaks would fail a plug-in that plays fine.
    std::_Exit(passed ? 0 : 1);
}
