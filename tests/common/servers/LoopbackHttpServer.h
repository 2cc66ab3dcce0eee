#pragma once

#include <httplib.h>

#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace qv::test {

// A cpp-httplib server (plain or TLS) on 127.0.0.1, its accept loop on a thread of its own until stopped
// or destroyed. Register the handlers on `server` before calling start().
//
// start() returns only once the accept loop runs: httplib's stop() does nothing before that, so a stop
// that came first was lost, and the join then waited for ever on a thread blocked in accept.
template <class Server>
class BasicLoopbackServer {
public:
    Server server;

    template <class... Args>
    explicit BasicLoopbackServer(Args&&... args)
        : server(std::forward<Args>(args)...) {}
    BasicLoopbackServer(const BasicLoopbackServer&) = delete;
    BasicLoopbackServer& operator=(const BasicLoopbackServer&) = delete;
    ~BasicLoopbackServer() { stop(); }

    // Port 0 takes any free port; another is retried for a while, as a port just released may linger.
    void start(int port = 0) {
        if (running()) return;
        server.set_keep_alive_timeout(1); // stop() waits for idle keep-alive connections
        server.set_tcp_nodelay(true);
        if (port) {
            for (int attempt = 0; attempt < 100 && !server.bind_to_port("127.0.0.1", port); ++attempt)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!server.is_valid()) throw std::runtime_error("could not bind loopback port " + std::to_string(port));
            port_ = port;
        } else {
            port_ = server.bind_to_any_port("127.0.0.1");
            if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
        }
        ended_ = false;
        thread_ = std::thread([this] {
            server.listen_after_bind();
            ended_ = true;
        });
        while (!server.is_running() && !ended_) std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (ended_ && !server.is_running()) {
            thread_.join();
            throw std::runtime_error("the loopback server on port " + std::to_string(port_) + " did not listen");
        }
    }
    void stop() {
        if (!thread_.joinable()) return;
        server.stop();
        thread_.join();
    }
    bool running() const { return thread_.joinable(); }
    int port() const { return port_; }
    std::string base() const {
        return std::string(std::is_same_v<Server, httplib::Server> ? "http" : "https") + "://127.0.0.1:" +
               std::to_string(port_);
    }
    QUrl url(const std::string& path) const { return QUrl(QString::fromStdString(base() + path)); }

private:
    int port_ = 0;
    std::atomic<bool> ended_ = false;
    std::thread thread_;
};

using LoopbackHttpServer = BasicLoopbackServer<httplib::Server>;

} // namespace qv::test
