#pragma once

#include <httplib.h>

#include <QString>
#include <QUrl>

#include <stdexcept>
#include <string>
#include <thread>

namespace qv::test {

// A cpp-httplib server on 127.0.0.1 with a free port, listening on its own thread until destroyed.
// Register the handlers on `server` before calling start().
class LoopbackHttpServer {
public:
    httplib::Server server;

    ~LoopbackHttpServer() { stop(); }

    void start() {
        server.set_keep_alive_timeout(1); // stop() waits for idle keep-alive connections
        server.set_tcp_nodelay(true);
        port_ = server.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
        thread_ = std::thread([this] { server.listen_after_bind(); });
    }
    void stop() {
        if (!thread_.joinable()) return;
        server.stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    QUrl url(const std::string& path) const { return QUrl(QString::fromStdString(base() + path)); }

private:
    int port_ = 0;
    std::thread thread_;
};

} // namespace qv::test
