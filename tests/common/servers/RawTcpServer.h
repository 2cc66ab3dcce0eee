/*
 * Binds a TCP listener on a loopback port picked by the system and serves connections one at a
 * time on a single accept thread: each accepted socket goes to the handler and is closed once the
 * handler returns. The destructor sets the stop flag, then shuts down and closes the listener so
 * the pending accept ends and the thread can be joined. A handler that never returns holds up
 * destruction. readHead and writeAll are helpers for handlers.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace qv::test {

// A TCP listener on 127.0.0.1 that hands each connection to `handle` on its own thread, for peers
// that misbehave below HTTP: answers cut short, silence, early closes.
class RawTcpServer {
public:
    explicit RawTcpServer(std::function<void(int fd)> handle)
        : handle_(std::move(handle)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The zeroed address leaves the port at 0, so bind takes any free port and getsockname
        // reads back the one chosen.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("could not listen on loopback");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept(listener_, nullptr, nullptr);
                // A connection accepted after the destructor set stopping_ is closed without being
                // handed to the handler.
                if (fd < 0 || stopping_) {
                    if (fd >= 0) ::close(fd);
                    return;
                }
                // The handler runs on the accept thread itself, so a second client waits in the
                // backlog until this call returns.
                handle_(fd);
                ::close(fd);
            }
        });
    }
    ~RawTcpServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Reads the request head, so the client is not reset before it has sent it.
    static void readHead(int fd) {
        std::string head;
        char c;
        // Reading one byte at a time leaves any bytes past the blank line unread; the head is
        // capped at 65536 bytes, and end of stream or an error just stops reading.
        while (head.size() < 65536 && ::read(fd, &c, 1) == 1) {
            head += c;
            if (head.ends_with("\r\n\r\n")) return;
        }
    }
    static void writeAll(int fd, const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            // A write error or a zero-length write ends silently, leaving the rest unsent.
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

private:
    std::function<void(int)> handle_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

} // namespace qv::test
