/*
 * Implements the in-memory collaboration server. Each of GET, POST, PUT and DELETE on any path
 * goes to handle, which records the request, offers it to intercept, checks the bearer token, and
 * then dispatches on path segments. The routes are user search, the shared-song list, and per-song
 * database, fragment, permission and merge-request routes. Song, fragment and merge-request ids
 * taken from the path are upper-cased before lookup, so clients may send either case. The maps are
 * read and changed under lock, which is held for the whole dispatch but not while intercept runs.
 */
#include "TestCollabServer.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace qv::test {

using nlohmann::json;

namespace {

// Empty segments are dropped, so "/api//songs/" yields {"api", "songs"} and leading or trailing
// slashes add nothing.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : path) {
        if (c == '/') {
            if (!current.empty()) parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

// With the default null body no content is set, so 204, 403, 404 and 405 answers go out bodiless.
void reply(httplib::Response& res, int status, const json& body = nullptr) {
    res.status = status;
    if (!body.is_null()) res.set_content(body.dump(), "application/json");
}

// Each char is cast to unsigned char before toupper, because passing a negative char value is
// undefined.
std::string upper(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Every timestamp in the answers is this one constant, so answers are the same from run to run.
constexpr const char* now = "2026-03-01T12:00:00Z";

} // namespace

// Catch-all patterns send every path of these four methods through handle, which does all the
// routing.
TestCollabServer::TestCollabServer() {
    const auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    http_.server.Get(".*", h);
    http_.server.Post(".*", h);
    http_.server.Put(".*", h);
    http_.server.Delete(".*", h);
}

// The server is stopped in the destructor body, while the maps that handle reads are still alive.
TestCollabServer::~TestCollabServer() {
    stop();
}

void TestCollabServer::start() { http_.start(); }

void TestCollabServer::stop() { http_.stop(); }

// Returns a copy taken under the lock, so a test can inspect it while requests keep arriving.
std::vector<TestCollabServer::Seen> TestCollabServer::requests() {
    std::lock_guard guard(lock);
    return seen_;
}

void TestCollabServer::handle(const httplib::Request& req, httplib::Response& res) {
    // The path is taken from the raw target so its percent-escapes survive until each segment is
    // decoded below.
    std::string query, rawPath = req.target;
    if (const auto q = req.target.find('?'); q != std::string::npos) {
        query = req.target.substr(q + 1);
        rawPath = req.target.substr(0, q);
    }
    std::function<bool(const httplib::Request&, httplib::Response&)> first;
    {
        std::lock_guard guard(lock);
        // Every request is recorded, including those that intercept answers or that fail
        // authorization.
        seen_.push_back({req.method, rawPath, query, req.get_header_value("Authorization"), req.body});
        // intercept is copied under the lock and called without it, so an intercept may itself
        // take lock without deadlocking on this non-recursive mutex.
        first = intercept;
    }
    if (first && first(req, res)) return;
    std::lock_guard guard(lock);

    const std::string auth = req.get_header_value("Authorization");
    // rfind at position 0 is a prefix test: "Bearer abc" looks up "abc", while a missing header
    // yields an empty string and so a 401.
    const auto token = auth.rfind("Bearer ", 0) == 0 ? tokens.find(auth.substr(7)) : tokens.end();
    if (token == tokens.end()) return reply(res, 401, json{{"error", "unauthorized"}});
    const std::string me = token->second;
    auto p = split(rawPath); // each segment decoded on its own: an encoded "/" stays inside it
    for (auto& part : p)
        part = httplib::detail::decode_url(part, false);
    // Parsing with exceptions off turns malformed JSON into a discarded value, and an empty body
    // becomes null; the object checks below then answer 400 instead of throwing.
    const auto body = json::parse(req.body.empty() ? "null" : req.body, nullptr, false);

    // The search is a case-sensitive substring match on name or email and leaves out the caller;
    // an empty q matches every other user.
    if (p.size() == 3 && p[0] == "api" && p[1] == "users" && p[2] == "search" && req.method == "GET") {
        const std::string q = req.get_param_value("q");
        json list = json::array();
        for (const auto& [id, u] : users)
            if (id != me && (u.name.find(q) != std::string::npos || u.email.find(q) != std::string::npos))
                list.push_back(json{{"id", id}, {"name", u.name}, {"email", u.email}});
        return reply(res, 200, json{{"users", list}});
    }
    // Only songs where the caller has an access entry are listed, so songs the caller owns are not
    // listed here.
    if (p.size() == 2 && p[0] == "api" && p[1] == "shared-songs" && req.method == "GET") {
        json list = json::array();
        for (const auto& [id, s] : songs)
            if (const auto a = s.access.find(me); a != s.access.end()) {
                json entry{{"songID", id}, {"songName", s.name}, {"ownerID", s.owner},
                           {"accessLevel", a->second}, {"sharedAt", now}};
                if (const auto u = users.find(s.owner); u != users.end()) entry["ownerName"] = u->second.name;
                list.push_back(entry);
            }
        return reply(res, 200, json{{"songs", list}});
    }
    // Every remaining route must have the form /api/songs/<id>/<what>[/...].
    if (p.size() < 4 || p[0] != "api" || p[1] != "songs") return reply(res, 404);
    const auto songIt = songs.find(upper(p[2]));
    if (songIt == songs.end()) return reply(res, 404);
    Song& song = songIt->second;
    const bool owner = song.owner == me;
    const auto level = song.access.find(me);
    // Anyone who is neither the owner nor in the access map gets 403, even for reads.
    if (!owner && level == song.access.end()) return reply(res, 403);
    // owner short-circuits the test, so level is never dereferenced for an owner who has no access
    // entry.
    const bool canWrite = owner || level->second == "read_write";
    const std::string& what = p[3];

    if (what == "database" && p.size() == 4 && req.method == "GET") {
        res.status = 200;
        res.set_content(song.database, "application/octet-stream");
        return;
    }
    if (what == "fragments" && p.size() == 5 && req.method == "GET") {
        const auto f = song.fragments.find(upper(p[4]));
        if (f == song.fragments.end()) return reply(res, 404);
        res.status = 200;
        res.set_content(f->second, "application/octet-stream");
        return;
    }
    // Any reader may list permissions, but every change below is for the owner only.
    if (what == "permissions") {
        if (p.size() == 4 && req.method == "GET") {
            json list = json::array();
            for (const auto& [user, lvl] : song.access) {
                json entry{{"userID", user}, {"accessLevel", lvl}, {"grantedAt", now}};
                if (const auto u = users.find(user); u != users.end()) {
                    entry["userName"] = u->second.name;
                    entry["userEmail"] = u->second.email;
                }
                list.push_back(entry);
            }
            return reply(res, 200, json{{"ownerID", song.owner}, {"permissions", list}});
        }
        if (!owner) return reply(res, 403);
        const auto validLevel = [](const json& b) {
            return b.is_object() && b.contains("accessLevel") &&
                   (b["accessLevel"] == "read" || b["accessLevel"] == "read_write");
        };
        if (p.size() == 4 && req.method == "POST") {
            if (!validLevel(body) || !body.contains("userID") || !body["userID"].is_string()) return reply(res, 400);
            const std::string user = body["userID"];
            // The user must exist and must not be the owner; an existing grant is simply
            // overwritten and still answers 201.
            if (!users.count(user) || user == song.owner) return reply(res, 400);
            song.access[user] = body["accessLevel"];
            return reply(res, 201, json{{"ok", true}});
        }
        if (p.size() == 5) {
            // Unlike song ids, this user id is not upper-cased, so it must match exactly.
            const auto target = song.access.find(p[4]);
            if (target == song.access.end()) return reply(res, 404);
            if (req.method == "PUT") {
                if (!validLevel(body)) return reply(res, 400);
                target->second = body["accessLevel"];
                return reply(res, 204);
            }
            if (req.method == "DELETE") {
                song.access.erase(target);
                return reply(res, 204);
            }
        }
        // Any other shape, such as a POST with five segments, is answered 405.
        return reply(res, 405);
    }
    if (what == "merge-requests") {
        auto& list = song.mergeRequests;
        if (p.size() == 4 && req.method == "GET") return reply(res, 200, json(list));
        if (p.size() == 4 && req.method == "POST") {
            if (!canWrite) return reply(res, 403);
            if (!body.is_object() || !body.contains("title") || !body.contains("sourceBranch") ||
                !body.contains("targetBranch"))
                return reply(res, 400);
            // The id ends with the current list size zero-padded to 12 digits; with three existing
            // requests the suffix is "000000000003".
            json mr{{"id", "7D0F3A52-1C4B-4E8A-9F01-" + std::string(12 - std::to_string(list.size()).size(), '0') +
                               std::to_string(list.size())},
                    {"songID", songIt->first}, {"sourceBranch", body["sourceBranch"]},
                    {"targetBranch", body["targetBranch"]}, {"title", body["title"]}, {"authorID", me},
                    {"status", "open"}, {"createdAt", now}, {"updatedAt", now}};
            if (body.contains("description")) mr["description"] = body["description"];
            // New requests go to the front, so listings are newest first.
            list.insert(list.begin(), mr);
            return reply(res, 201, mr);
        }
        if (p.size() < 5) return reply(res, 405);
        const auto mr = std::find_if(list.begin(), list.end(),
                                     [&](const json& m) { return m["id"] == upper(p[4]); });
        if (mr == list.end()) return reply(res, 404);
        if (p.size() == 5 && req.method == "GET")
            return reply(res, 200, json{{"mergeRequest", *mr}, {"comments", json(song.comments[upper(p[4])])}});
        if (p.size() == 6 && req.method == "POST") {
            if (p[5] == "comments") {
                if (!body.is_object() || !body.contains("content")) return reply(res, 400);
                // The last digit is the existing comment count modulo 10, padded by 11 zeros; with
                // two earlier comments the id ends in "000000000002".
                json c{{"id", "0C0C0C0C-0000-4000-8000-" + std::string(11, '0') +
                                  std::to_string(song.comments[upper(p[4])].size() % 10)},
                       {"mergeRequestID", upper(p[4])}, {"authorID", me}, {"content", body["content"]},
                       {"createdAt", now}};
                song.comments[upper(p[4])].push_back(c);
                return reply(res, 201, c);
            }
            if (p[5] == "approve" || p[5] == "reject") {
                if (!owner) return reply(res, 403);
                // Only an open request can be closed; a second approve or reject answers 409.
                if ((*mr)["status"] != "open") return reply(res, 409);
                (*mr)["status"] = p[5] == "approve" ? "merged" : "rejected";
                (*mr)["closedAt"] = now;
                (*mr)["closedBy"] = me;
                // A rejection answers 204 with no body, while a merge answers 200 naming both
                // branches.
                if (p[5] == "reject") return reply(res, 204);
                return reply(res, 200, json{{"success", true}, {"message", "Merged"},
                                            {"sourceBranch", (*mr)["sourceBranch"]},
                                            {"targetBranch", (*mr)["targetBranch"]}});
            }
        }
        return reply(res, 405);
    }
    // An unknown route under a song the caller can see gets 404 only after the access checks have
    // passed.
    reply(res, 404);
}

} // namespace qv::test
