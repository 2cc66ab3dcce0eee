#pragma once

#include "LoopbackHttpServer.h"

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace qv::test {

// Something in front of a server on 127.0.0.1 (a proxy, a captive portal, a gateway whose path moved):
// it forwards each request to the server and the server's answer back, except the requests its rule
// answers itself. Every request is forwarded while no rule is set.
class StandInProxy {
public:
    struct Answer {
        int status = 404;
        std::string body;
        std::string contentType; // none: no body at all
    };
    // Sees each request before it is forwarded; an answer keeps it from the server.
    using Rule = std::function<std::optional<Answer>(const httplib::Request&)>;

    // The page such a thing answers with for what it does not know.
    static Answer notFoundPage() { return {404, "<html>Not Found</html>", "text/html"}; }

    explicit StandInProxy(int serverPort)
        : serverPort_(serverPort) {
        const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
            forward(request, response);
        };
        http_.server.Get(".*", handle);
        http_.server.Post(".*", handle);
        http_.server.Put(".*", handle);
        http_.server.Delete(".*", handle);
        http_.server.set_payload_max_length(std::size_t(1) << 31);
        http_.start();
    }

    std::string base() const { return http_.base(); }
    void setRule(Rule rule) {
        std::lock_guard lock(mutex_);
        rule_ = std::move(rule);
    }
    void passEverything() { setRule(nullptr); }
    // Requests the rule answered itself.
    std::int64_t answered() const { return answered_; }

private:
    void forward(const httplib::Request& request, httplib::Response& response) {
        Rule rule;
        {
            std::lock_guard lock(mutex_);
            rule = rule_;
        }
        if (rule)
            if (const std::optional<Answer> own = rule(request)) {
                ++answered_;
                response.status = own->status;
                if (!own->contentType.empty()) response.set_content(own->body, own->contentType.c_str());
                return;
            }
        httplib::Client server("127.0.0.1", serverPort_);
        server.set_url_encode(false); // the target goes on as it came
        server.set_read_timeout(120);
        server.set_write_timeout(120);
        httplib::Request out;
        out.method = request.method;
        out.path = request.target.empty() ? request.path : request.target;
        out.body = request.body;
        for (const char* name : {"Authorization", "Content-Type", "X-Original-Filename", "Accept"})
            if (request.has_header(name)) out.headers.emplace(name, request.get_header_value(name));
        const httplib::Result answer = server.send(out);
        if (!answer) {
            response.status = 502;
            return;
        }
        response.status = answer->status;
        if (answer->has_header("Content-Type"))
            response.set_content(answer->body, answer->get_header_value("Content-Type").c_str());
        else
            response.body = answer->body;
    }

    const int serverPort_;
    mutable std::mutex mutex_;
    Rule rule_;
    std::atomic<std::int64_t> answered_ = 0;
    LoopbackHttpServer http_; // last: it stops before the rest goes
};

} // namespace qv::test
