#pragma once

#include "LoopbackHttpServer.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

// The sync server's file API on 127.0.0.1 with its state in memory, for tests and benchmarks only.
// Every request but "health" needs a known bearer token; a song is reached by its owner and the users
// it is shared with, each at a level: reading, reading and writing (its database, fragments, commits,
// branches and tags), or owning (deleting it too). 401 without a known token, 403 for anyone without
// the right. Branch heads move under optimistic versions. It counts requests and can go down, answer
// slowly, or misbehave on purpose.
class TestSyncServer {
public:
    struct Fragment {
        std::string bytes;
        std::string originalFileName;
        std::string lastModified = "2026-01-02T03:04:05Z";
    };
    struct Branch {
        std::string head;
        std::int64_t version = 0;
        bool operator==(const Branch&) const = default;
    };
    struct Tag {
        std::string commitHash;
        std::string createdAt = "2026-01-02T03:04:05Z";
        std::string createdBy;
    };
    enum class Access { read, readWrite, owner };
    struct Song {
        std::string owner;
        std::string name;
        std::map<std::string, Access> sharedWith; // by user id
        std::optional<std::string> database;
        std::map<std::string, Fragment> fragments; // by upper-case id
        std::vector<nlohmann::json> commits;       // in arrival order
        std::map<std::string, Branch> branches;
        std::map<std::string, Tag> tags;
        bool hasCommit(const std::string& hash) const;
    };

    // Ways to misbehave; `none` is the honest server.
    enum class Hostile {
        none,
        oversized,          // every GET but health announces 3 GiB of zeros
        malformedJson,      // JSON answers are cut in the middle, and empty 2xx answers are cut JSON
        htmlBody,           // every 2xx answer is an HTML page
        wrongShape,         // every 2xx answer is a JSON array
        emptyBody,          // every 2xx answer has no body
        pathNames,          // names in answers try to leave their folder
        redirect,           // every request is sent elsewhere with 302
        mixedDates,         // dates with and without fractions in one answer
        serverErrors,       // every request answers 503
        trickle,            // fragment and database bodies come 16 KiB at a time, 20 ms apart
    };

    TestSyncServer();
    ~TestSyncServer();

    // Listens on `port` (0: a free one, kept for later starts).
    void start(int port = 0);
    void stop();
    bool running() const { return http_ && http_->running(); }
    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void addUser(const std::string& token, const std::string& userID);
    void setDelay(std::chrono::milliseconds delay) { delayMs_ = delay.count(); }
    void setHostile(Hostile mode) { hostile_ = mode; }
    // The health check answers this status (200 normally).
    void setHealthStatus(int status) { healthStatus_ = status; }
    // The status document lists, besides a user's own songs, those shared with the user.
    void setStatusListsSharedSongs(bool value) { statusListsShared_ = value; }

    // Requests whose "METHOD path" starts with `prefix` wait, before the server reads anything, until
    // releaseHeld() (or stop()); heldCount() tells how many have come to wait, so that a test acts
    // while such a request is in flight.
    void holdRequests(const std::string& prefix);
    void releaseHeld();
    std::int64_t heldCount() const;

    // Requests received, all or those whose "METHOD path" starts with `prefix` (e.g. "GET /health").
    std::int64_t requestCount(const std::string& prefix = "") const;
    std::vector<std::string> requestLog() const;
    void clearLog();
    // Fragment body bytes sent in answers whose "METHOD path" starts with `prefix`.
    std::int64_t fragmentBytesSent(const std::string& prefix = "") const;
    // How many commit pushes carried the commit of this hash, the server's copy or not.
    std::int64_t commitPosts(const std::string& hash) const;

    // State, copied out or changed under the server's lock.
    std::optional<Song> song(const std::string& songID) const;
    void putSong(const std::string& songID, Song song);
    std::map<std::string, Song> songs() const;

private:
    void routes();
    bool authorise(const httplib::Request& request, httplib::Response& response, std::string& user);
    Song* access(const std::string& songID, const std::string& user, httplib::Response& response, Access needed);
    Song* authorisedSong(const httplib::Request& request, httplib::Response& response, Access needed);
    void answerJson(httplib::Response& response, const nlohmann::json& body, int status = 200);

    std::unique_ptr<LoopbackHttpServer> http_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> users_; // token -> user id
    std::map<std::string, Song> songs_;         // by upper-case id
    std::vector<std::string> log_;
    std::map<std::string, std::int64_t> fragmentBytes_; // by "GET path"
    std::map<std::string, std::int64_t> commitPosts_;   // by hash
    std::atomic<std::int64_t> delayMs_{0};
    std::atomic<Hostile> hostile_{Hostile::none};
    std::atomic<int> healthStatus_{200};
    std::atomic<bool> statusListsShared_{false};
    mutable std::mutex holdMutex_;
    std::condition_variable holdReleased_;
    std::optional<std::string> holdPrefix_;
    std::int64_t held_ = 0;
    std::uint64_t releases_ = 0;
};

} // namespace qv::test
