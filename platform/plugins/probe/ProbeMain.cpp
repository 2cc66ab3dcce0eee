// Runs plug-ins the way playback will, apart from the host, so that a plug-in that crashes cannot
// end the application. Only the plug-in's own bundle is read: loading every installed plug-in to
// start one took seconds on a full system.
//   qv_plugin_probe --bundle <folder> [--rate <Hz>] [--block <frames>] -- <plug-in URI>
//     runs one plug-in and exits 0 when it came through.
//   qv_plugin_probe --serve [--rate <Hz>] [--block <frames>] [--spares <n>]
//     stays up for the host: each request is run in a child forked for it ahead of time (n are kept
//     ready). Starting a program for each probe was most of a probe's time.
//     Standard input is a packet socket of requests, one a packet, NUL-terminated fields:
//     <id> <bundle> <URI>. Standard output is a stream socket: answers go out as lines
//     "<id> <0 when it came through, else 1>", commands come in as NUL-terminated fields
//     "kill" <id>. End of the commands ends every probe.

#include "plugins/ProbeRun.h"

#include <alloca.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// A process forked ahead of its request. It takes the request from the host's socket itself, so
// a probe never waits for the server to hand it over (nor for a spare the server is forking), and
// tells the server which request it took through its pipe: the id stays readable after the process
// dies, so a crash is still answered for.
struct Spare {
    int taken = -1; // the server's end
};

class Server {
public:
    Server(const qv::PluginInstanceSettings& settings, const sigset_t& originalMask, unsigned spares)
        : settings_(settings)
        , originalMask_(originalMask)
        , spareCount_(spares) {
        prepareHeap();
    }

    int run(int childSignals) {
        refill();
        std::vector<pollfd> fds;
        std::vector<pid_t> watched;
        while (true) {
            fds.assign({{STDOUT_FILENO, POLLIN, 0}, {childSignals, POLLIN, 0}});
            watched.clear();
            for (const auto& [pid, spare] : spares_) {
                fds.push_back({spare.taken, POLLIN, 0});
                watched.push_back(pid);
            }
            // With no spare (fork failing), requests are answered here so the host does not wait.
            const bool refusing = spares_.empty();
            if (refusing) fds.push_back({STDIN_FILENO, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !readCommands()) break;
            for (std::size_t i = 0; i < watched.size(); ++i)
                if (fds[2 + i].revents) noticeTaken(watched[i]);
            if (fds[1].revents & POLLIN) {
                signalfd_siginfo info;
                while (read(childSignals, &info, sizeof info) == sizeof info) {}
                if (!reap()) break;
            }
            if (refusing && (fds.back().revents & (POLLIN | POLLHUP | POLLERR)) && !refuseRequest()) break;
            refill();
        }
        for (const auto& [pid, spare] : spares_) kill(pid, SIGKILL);
        for (const auto& [pid, id] : running_) kill(pid, SIGKILL);
        return 0;
    }

private:
    bool readCommands() {
        char buffer[4096];
        const ssize_t length = read(STDOUT_FILENO, buffer, sizeof buffer);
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

    // Acts on the fields read so far once they make a whole command; false on a malformed one.
    bool handle() {
        if (fields_.front() != "kill") return false;
        if (fields_.size() < 2) return true;
        // Spares that took a request lately may not have been noticed yet.
        for (auto it = spares_.begin(); it != spares_.end();) noticeTaken((it++)->first);
        for (const auto& [pid, id] : running_)
            if (id == fields_[1]) kill(pid, SIGKILL);
        fields_.clear();
        return true;
    }

    // Moves the spare to the running ones once it has said which request it took.
    void noticeTaken(pid_t pid) {
        const auto found = spares_.find(pid);
        if (found == spares_.end()) return;
        char id[64];
        const ssize_t length = read(found->second.taken, id, sizeof id);
        if (length < 0) return; // nothing yet
        close(found->second.taken);
        spares_.erase(found);
        // Ended without taking one: reaped as a spare.
        if (length > 0) running_[pid] = std::string(id, static_cast<std::size_t>(length));
    }

    bool refuseRequest() {
        char buffer[64];
        const ssize_t length = recv(STDIN_FILENO, buffer, sizeof buffer, MSG_DONTWAIT);
        if (length == 0) return false;
        if (length < 0) return errno == EINTR || errno == EAGAIN;
        const std::string_view request(buffer, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer));
        return answer(std::string(request.substr(0, request.find('\0'))), false);
    }

    void refill() {
        while (spares_.size() < spareCount_)
            if (!fork1()) return;
    }

    bool fork1() {
        int pipeEnds[2];
        if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        const pid_t pid = fork();
        if (pid < 0) {
            close(pipeEnds[0]);
            close(pipeEnds[1]);
            return false;
        }
        if (pid == 0) {
            close(pipeEnds[0]);
            for (const auto& [other, spare] : spares_) close(spare.taken);
            std::_Exit(runSpare(pipeEnds[1]));
        }
        close(pipeEnds[1]);
        spares_[pid] = {pipeEnds[0]};
        return true;
    }

    int runSpare(int taken) {
        // The probe must not outlive the server; it reads its request and writes its answer through
        // descriptors the plug-in is not given.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1) return 1;
        const int requests = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10);
        const int answers = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        signal(SIGPIPE, SIG_DFL);
        sigprocmask(SIG_SETMASK, &originalMask_, nullptr);
        warmUp();

        ssize_t length;
        do length = recv(requests, request_.data(), request_.size(), MSG_TRUNC);
        while (length < 0 && errno == EINTR);
        if (length <= 0) return 1; // the host is gone
        close(requests);
        const std::string_view request(request_.data(), std::min(static_cast<std::size_t>(length), request_.size()));
        std::vector<std::string_view> fields;
        for (std::size_t start = 0, end; (end = request.find('\0', start)) != std::string_view::npos; start = end + 1)
            fields.push_back(request.substr(start, end - start));
        if (fields.empty() || fields[0].empty() || fields[0].size() > 32) return 1;
        // Before any plug-in code runs: from here on, the server answers for this process's death.
        if (!writeAll(taken, fields[0])) return 1;
        close(taken);
        if (static_cast<std::size_t>(length) > request_.size() || fields.size() != 3) return 1;
        if (!probe_.run(std::string(fields[1]), std::string(fields[2]), settings_)) return 1;
        // Answered before the process is torn down, which the host need not wait for. Failures and
        // crashes are answered by the server once it reaps the process.
        writeAll(answers, std::string(fields[0]) + " 0\n");
        return 0;
    }

    // The server's heap and stack grown and touched once, before any fork: a spare then copies
    // those pages in one call rather than faulting them in one by one, which on a virtual machine
    // costs tens of microseconds a page.
    static void prepareHeap() {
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
                if ((file == "[heap]" || file == "[stack]") && size <= (64ul << 20))
                    madvise(reinterpret_cast<void*>(start), size, MADV_POPULATE_WRITE);
                else if (file.starts_with('/') && size <= (writable ? (1ul << 20) : (64ul << 20)))
                    madvise(reinterpret_cast<void*>(start), size, writable ? MADV_POPULATE_WRITE : MADV_POPULATE_READ);
            }
            std::fclose(maps);
        }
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
            noticeTaken(pid);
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
    // Made here so every spare starts with them: a probe's lilv world, and room for its request.
    qv::PreparedProbe probe_;
    std::vector<char> request_ = std::vector<char>(64 << 10);
    std::string pending_;
    std::vector<std::string> fields_;
    std::map<pid_t, Spare> spares_;        // forked, no request taken yet
    std::map<pid_t, std::string> running_; // by process, the id of the request it took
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
