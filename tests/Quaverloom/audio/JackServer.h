#pragma once

// A JACK server of the test's own on the dummy driver, found by the clients of this process and of
// the programs it starts through the environment.

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string_view>
#include <sys/prctl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qv::test {

class JackServer {
public:
    explicit JackServer(std::uint32_t blockFrames = 128) {
        std::mt19937_64 rng(std::random_device{}());
        name_ = "qvtest" + std::to_string(getpid()) + "x" + std::to_string(rng() % 1000000);
        setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        std::vector<std::string> args{"jackd", "--no-realtime",
                                      "-n",    name_,
                                      "-d",    "dummy",
                                      "-r",    "48000",
                                      "-p",    std::to_string(blockFrames)};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Resolved before the fork: the child may only make async-signal-safe calls.
        std::string path;
        for (std::string_view dirs = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin"; path.empty();) {
            const std::string dir(dirs.substr(0, dirs.find(':')));
            if (access((dir + "/jackd").c_str(), X_OK) == 0) path = dir + "/jackd";
            if (dirs.find(':') == std::string_view::npos) break;
            dirs.remove_prefix(dirs.find(':') + 1);
        }
        if (path.empty()) return;
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // Ends with this process however it ends: a server left behind by a killed test holds
            // one of the few places JACK has for servers, and later tests then find none.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execve(path.c_str(), argv.data(), environ);
            _exit(127);
        }
    }
    ~JackServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        unsetenv("JACK_DEFAULT_SERVER");
        unsetenv("JACK_NO_START_SERVER");
    }
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;
    bool started() const { return pid_ > 0; }

private:
    std::string name_;
    pid_t pid_ = -1;
};

} // namespace qv::test
