#pragma once

#include "LoopbackHttpServer.h"

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

// The server's sharing, shared-song and review API on 127.0.0.1 with its state in memory, for tests
// and benchmarks only. It enforces the access rules: a known bearer token (else 401); a song is
// seen by its owner and the users it is shared with (else 403); sharing changes, approval and
// rejection by the owner only, on open requests (else 409); requests created by the owner or
// read_write users. `intercept` can answer any request first, to misbehave on purpose.
class TestCollabServer {
public:
    struct Song {
        std::string owner;
        std::string name;
        std::map<std::string, std::string> access; // user id -> "read_write" | "read"
        std::string database;
        std::map<std::string, std::string> fragments; // upper-case id -> bytes
        std::vector<nlohmann::json> mergeRequests;
        std::map<std::string, std::vector<nlohmann::json>> comments; // by request id
    };
    struct User {
        std::string id, name, email;
    };
    struct Seen {
        std::string method, path, query, authorization, body;
    };

    TestCollabServer();
    ~TestCollabServer();

    void start();
    void stop();
    std::string base() const { return http_.base(); }

    // State, guarded by `lock`; set it up before requests are made, or under the lock.
    std::mutex lock;
    std::map<std::string, std::string> tokens; // token -> user id
    std::map<std::string, User> users;
    std::map<std::string, Song> songs; // by upper-case song id
    // Answers a request before the API does when it returns true.
    std::function<bool(const httplib::Request&, httplib::Response&)> intercept;

    std::vector<Seen> requests();

private:
    void handle(const httplib::Request& req, httplib::Response& res);
    LoopbackHttpServer http_;
    std::vector<Seen> seen_;
};

} // namespace qv::test
