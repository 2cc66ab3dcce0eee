#pragma once

// A JACK server of the test's own on the dummy driver, found by the clients of this process and of
// the programs it starts through the environment.

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <spawn.h>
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
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "jackd", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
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
