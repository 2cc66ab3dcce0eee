/*
 * Tests the sync network client against a loopback HTTP stub that records every request and
 * answers with whatever the test sets. Each test sets the stub's answer, calls one client
 * operation, then checks either the error (through failureOf and kindOf) or the decoded result,
 * along with the recorded method, target, headers and body. Hostile answers such as bad hashes,
 * cycles, deep nesting or oversize bodies must come back as errors. Fallbacks to older endpoints
 * must log a warning. Two standalone tests cover picking the server address from an optional
 * value, and check that the streamed commit reader agrees with the whole-document reader on many
 * bodies, including every truncation of a plain answer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "AwaitFuture.h"
#include "CaptureStdout.h"
#include "model/Json.h"
#include "net/Http.h"
#include "net/Json.h"
#include "servers/LoopbackHttpServer.h"
#include "sync/SyncNetworkClient.h"

namespace qv {
namespace {

using nlohmann::json;
using K = SyncNetworkError::Kind;

// Builds a 64-character commit id by left-padding the decimal number with 'a'; for example, 7
// gives sixty-three 'a' characters followed by "7". Different numbers give different ids, and the
// tests treat these ids as valid, while an id with one upper-case letter is refused.
std::string hashOf(int n) {
    std::string s = std::to_string(n);
    return std::string(64 - s.size(), 'a') + s;
}

// One commit in the form the server sends: hash and parent hashes made by hashOf, a fixed author
// and message, and no events. createdAt defaults to a date with milliseconds so that tests can
// swap in other date forms.
json commitJson(int n, std::vector<int> parents, std::string createdAt = "2024-05-01T10:20:30.123Z") {
    json parentHashes = json::array();
    for (int p : parents)
        parentHashes.push_back(hashOf(p));
    return json{{"hash", hashOf(n)},         {"parentHashes", parentHashes}, {"authorID", "u"},
                {"events", json::array()},   {"message", "m"},               {"createdAt", createdAt}};
}

// What the stub saw of one request; a header that was not sent is recorded as an empty string.
struct Seen {
    std::string method, target, authorization, contentType, body;
};

// A loopback stub that answers every request with whatever `answer` decides and records it.
struct Stub {
    test::LoopbackHttpServer http;
    // Guards seen, because handlers run on the server's threads while the test reads requests()
    // from its own thread.
    std::mutex lock;
    std::vector<Seen> seen;
    // Must be set before the first request arrives; it is called outside the lock, so a slow
    // answer does not block requests().
    std::function<void(const httplib::Request&, httplib::Response&)> answer;

    Stub() {
        // Records the request before answering, so the request is in seen before the client gets
        // its reply.
        const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard guard(lock);
                seen.push_back({req.method, req.target, req.get_header_value("Authorization"),
                                req.get_header_value("Content-Type"), req.body});
            }
            answer(req, res);
        };
        // A one-element loop over the catch-all pattern, so GET, PUT and POST to any path reach
        // the same handler; other methods are not routed.
        for (const char* pattern : {".*"}) {
            http.server.Get(pattern, handle);
            http.server.Put(pattern, handle);
            http.server.Post(pattern, handle);
        }
        // Started in the constructor so that http.base() is usable as soon as the Stub exists.
        http.start();
    }
    // Returns a copy taken under the lock, so a test can inspect it while the server keeps
    // appending.
    std::vector<Seen> requests() {
        std::lock_guard guard(lock);
        return seen;
    }
    // Replaces answer with a fixed status and JSON body; both are captured by value, so the lambda
    // outlives this call.
    void reply(int status, std::string body) {
        answer = [status, body](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/json");
        };
    }
};

// A provider that returns the same ready future on each call; std::nullopt stands for a user with
// no token.
SyncTokenProvider tokenOf(std::optional<std::string> token) {
    return [token] { return QtFuture::makeReadyFuture(token); };
}

// stub is declared before client, so the server is already started when client is built from its
// base address; each test gets a fresh random song.
struct Fixture : ::testing::Test {
    Stub stub;
    Uuid song = Uuid::random();
    SyncNetworkClient client{QUrl(QString::fromStdString(stub.http.base() + "/")), tokenOf("tok-1")};
    // The path prefix every request about this song must carry; targets are compared to it
    // exactly.
    std::string songPath() const { return "/api/songs/" + song.toString(); }
};

// Awaits the future and returns whatever it threw, or null on success, so tests can compare error
// kinds without try blocks.
template <class T> std::exception_ptr failureOf(QFuture<T> future) {
    try {
        test::await(future);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Gives std::nullopt both for a null error and for an exception that is not a SyncNetworkError, so
// comparing against a kind fails on success and on foreign errors alike.
std::optional<K> kindOf(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const SyncNetworkError& e) {
        return e.kind();
    } catch (...) {
    }
    return std::nullopt;
}

// Catches: a status mapped to the wrong error (a 302 or 600 taken as success or server error,
// 499 as a server error), or an answer read before its status is checked.
TEST_F(Fixture, StatusTable) {
    // Each status with its expected kind and describeError text. 401, 403, 404 and 409 have kinds
    // of their own, 500 and 599 are server errors, and 302, 400, 499 and 600 are plain HTTP
    // errors.
    const struct {
        int status;
        K kind;
        std::string text;
    } cases[] = {
        {302, K::httpError, "HTTP error (302)"},    {401, K::notAuthenticated, "Not authenticated"},
        {403, K::forbidden, "Access denied"},       {404, K::notFound, "Resource not found"},
        {409, K::conflict, "Conflict with server state"}, {499, K::httpError, "HTTP error (499)"},
        {500, K::serverError, "Server error (500)"}, {599, K::serverError, "Server error (599)"},
        {600, K::httpError, "HTTP error (600)"},    {400, K::httpError, "HTTP error (400)"},
    };
    for (const auto& c : cases) {
        // The body is a valid success answer, so a client that read the body before checking the
        // status would wrongly succeed.
        stub.reply(c.status, R"({"branches":[]})");
        const auto error = failureOf(client.fetchBranches(song));
        ASSERT_EQ(kindOf(error), c.kind) << c.status;
        EXPECT_EQ(describeError(error), c.text);
        // The same table for an operation with a body and an answer of its own.
        stub.reply(c.status, R"({"insertedCount":1})");
        // An empty commit list still sends a request, and its status maps through the same table.
        EXPECT_EQ(kindOf(failureOf(client.pushCommits(song, {}))), c.kind) << c.status;
    }
}

// Catches: a redirect followed with the token, which would hand the user's credential to another host.
TEST_F(Fixture, RedirectIsNotFollowed) {
    // A second stub as the redirect target; any request reaching it means the redirect was
    // followed.
    Stub elsewhere;
    elsewhere.reply(200, R"({"branches":[]})");
    stub.answer = [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", elsewhere.http.base() + "/steal");
    };
    const auto error = failureOf(client.fetchBranches(song));
    ASSERT_TRUE(error);
    // Checked before the error kind, so a followed redirect fails the test even if the error that
    // came back looked right.
    EXPECT_TRUE(elsewhere.requests().empty());
    // Two outcomes are accepted: the network layer refusing the redirect, or the client mapping
    // the 302 as an HTTP error under the status table. Any other error fails.
    try {
        std::rethrow_exception(error);
    } catch (const net::NetError& e) {
        EXPECT_EQ(e.kind(), net::NetErrorKind::redirectRefused);
    } catch (const SyncNetworkError& e) {
        EXPECT_EQ(e.kind(), K::httpError);
    } catch (...) {
        ADD_FAILURE() << "unexpected error " << describeError(error);
    }
}

// Catches: a request sent without a token, or with a token that could inject headers.
TEST_F(Fixture, NoTokenSendsNothing) {
    // A good reply is set, so any request that got through would succeed and be recorded.
    stub.reply(200, R"({"branches":[]})");
    // Three providers: no token, a token holding CR LF that would add a header, and a failing
    // future. For each one, all five operations must give notAuthenticated.
    for (const auto& provider :
         {tokenOf(std::nullopt), tokenOf("bad\r\nX-Injected: 1"), SyncTokenProvider([] {
              return QtFuture::makeExceptionalFuture<std::optional<std::string>>(
                  std::make_exception_ptr(std::runtime_error("expired")));
          })}) {
        // Uses the same base address as the fixture's client, so any request that was sent would
        // reach the stub.
        SyncNetworkClient anonymous(client.baseURL(), provider);
        EXPECT_EQ(kindOf(failureOf(anonymous.fetchBranches(song))), K::notAuthenticated);
        EXPECT_EQ(kindOf(failureOf(anonymous.updateBranchHead(song, "main", hashOf(1), 0))), K::notAuthenticated);
        EXPECT_EQ(kindOf(failureOf(anonymous.fetchCommits(song, {}))), K::notAuthenticated);
        EXPECT_EQ(kindOf(failureOf(anonymous.pushCommits(song, {}))), K::notAuthenticated);
        EXPECT_EQ(kindOf(failureOf(anonymous.getServerCommitHashes(song))), K::notAuthenticated);
    }
    // Checked once after all providers: no request from any operation reached the stub.
    EXPECT_TRUE(stub.requests().empty());
}

// Catches: a branch name spliced into the path raw (a "?" or "%" cutting it, ".." folding the path),
// its "/" escaped (the server takes the rest of the path as the name), the song id in lower case, or
// the token or body missing from the update.
TEST_F(Fixture, BranchUpdateRequestForm) {
    stub.reply(200, R"({"success":true,"newVersion":4})");
    // Each branch name with the exact path segment expected. Spaces, "?", "#" and "%" are
    // percent-encoded, "/" and "." stay as they are, and non-ASCII bytes are percent-encoded in
    // upper-case hex.
    const struct {
        std::string name, segment;
    } names[] = {{"main", "main"},
                 {"feature/x y", "feature/x%20y"},
                 {"v1.2", "v1.2"},
                 {"a?b#c%d", "a%3Fb%23c%25d"},
                 {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"}};
    for (const auto& n : names) {
        // Expected version 3 must travel in the body as expectedVersion.
        const auto result = test::await(client.updateBranchHead(song, n.name, hashOf(9), 3));
        ASSERT_TRUE(std::holds_alternative<BranchUpdateResult::success>(result.value));
        // back() is the request just made: requests are appended in arrival order, and each await
        // finishes before the next call.
        const Seen last = stub.requests().back();
        EXPECT_EQ(last.method, "PUT");
        EXPECT_EQ(last.target, songPath() + "/branches/" + n.segment);
        EXPECT_EQ(last.authorization, "Bearer tok-1");
        EXPECT_EQ(last.contentType, "application/json");
        // Compared as parsed JSON, so member order and spacing do not matter.
        EXPECT_EQ(json::parse(last.body), (json{{"head", hashOf(9)}, {"expectedVersion", 3}}));
    }
    // A head that is not a commit id is never sent.
    const auto before = stub.requests().size();
    EXPECT_ANY_THROW(test::await(client.updateBranchHead(song, "main", "ABC", 0)));
    EXPECT_ANY_THROW(test::await(client.updateBranchHead(song, "", hashOf(1), 0)));
    EXPECT_ANY_THROW(test::await(client.updateBranchHead(song, "..", hashOf(1), 0)));
    EXPECT_ANY_THROW(test::await(client.updateBranchHead(song, ".", hashOf(1), 0)));
    // Names with an empty, "." or ".." segment, or with a leading or trailing slash, are refused;
    // because "/" is sent unescaped, such names could fold into another path.
    for (const char* folded : {"a/../b", "a//b", "a/", "/a", "a/."})
        EXPECT_ANY_THROW(test::await(client.updateBranchHead(song, folded, hashOf(1), 0))) << folded;
    EXPECT_EQ(stub.requests().size(), before);
}

// Catches: a 2xx answer without a version taken as success, a conflict lost, or a hostile head accepted.
TEST_F(Fixture, BranchUpdateAnswers) {
    // A valid id that the conflict answers echo back as the server's head.
    const std::string head = hashOf(5);
    // Success with newVersion gives success. conflictHead with conflictVersion gives a conflict
    // even when success is true. Success without a version, or a conflictHead that is not an id,
    // is invalidResponse. A 409 status is a conflict error, not a conflict result.
    const struct {
        int status;
        std::string body;
        std::optional<std::int64_t> newVersion;
        std::optional<std::int64_t> conflictVersion;
        std::optional<K> error;
    } cases[] = {
        {200, R"({"success":true,"newVersion":7})", 7, {}, {}},
        {200, R"({"success":false,"conflictHead":")" + head + R"(","conflictVersion":9})", {}, 9, {}},
        {200, R"({"success":true,"conflictHead":")" + head + R"(","conflictVersion":9})", {}, 9, {}},
        {200, R"({"success":true})", {}, {}, K::invalidResponse},
        {200, R"({"success":false,"conflictHead":"XYZ","conflictVersion":9})", {}, {}, K::invalidResponse},
        {409, R"({"success":false})", {}, {}, K::conflict},
    };
    for (const auto& c : cases) {
        stub.reply(c.status, c.body);
        // The client sends expected version 6 each time; the canned answers do not depend on it.
        auto future = client.updateBranchHead(song, "main", head, 6);
        if (c.error) {
            EXPECT_EQ(kindOf(failureOf(future)), c.error) << c.body;
            continue;
        }
        const auto result = test::await(future);
        if (c.newVersion) {
            ASSERT_TRUE(std::holds_alternative<BranchUpdateResult::success>(result.value)) << c.body;
            EXPECT_EQ(std::get<BranchUpdateResult::success>(result.value).newVersion, *c.newVersion);
        } else {
            ASSERT_TRUE(std::holds_alternative<BranchUpdateResult::conflict>(result.value)) << c.body;
            const auto& conflict = std::get<BranchUpdateResult::conflict>(result.value);
            // The conflict must carry the head from the body, not the head that was sent (the two
            // are equal here).
            EXPECT_EQ(conflict.serverHead, head);
            EXPECT_EQ(conflict.serverVersion, *c.conflictVersion);
        }
    }
}

// Catches: branches reordered or hostile branch heads passed on to the history.
TEST_F(Fixture, FetchBranches) {
    // zeta comes before alpha, so a client that sorted the branches would fail the index checks
    // below.
    stub.reply(200, json{{"branches",
                          {{{"name", "zeta"}, {"headCommitHash", hashOf(1)}, {"version", 2}},
                           {{"name", "alpha"}, {"headCommitHash", hashOf(2)}, {"version", 5}}}}}
                        .dump());
    const auto branches = test::await(client.fetchBranches(song));
    ASSERT_EQ(branches.size(), 2u);
    EXPECT_EQ(branches[0], (RemoteBranchInfo{"zeta", hashOf(1), 2}));
    EXPECT_EQ(branches[1], (RemoteBranchInfo{"alpha", hashOf(2), 5}));
    EXPECT_EQ(stub.requests().back().target, songPath() + "/branches");
    EXPECT_EQ(stub.requests().back().method, "GET");

    // A head that is a path rather than an id makes the whole fetch fail; the branch is not just
    // dropped.
    stub.reply(200, R"({"branches":[{"name":"x","headCommitHash":"../../etc","version":1}]})");
    EXPECT_EQ(kindOf(failureOf(client.fetchBranches(song))), K::invalidResponse);
}

// Catches: the known set not sent, the fallback missing or unfiltered, or its warning missing.
TEST_F(Fixture, FetchCommitsAndFallback) {
    // The stub answers the same way whatever known set is sent, so the client returns both commits
    // as given.
    stub.reply(200, json{{"commits", {commitJson(2, {1}), commitJson(3, {2})}}}.dump());
    const auto commits = test::await(client.fetchCommits(song, {hashOf(1)}));
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[1].parentHashes, std::vector<std::string>{hashOf(2)});
    const Seen fetch = stub.requests().back();
    EXPECT_EQ(fetch.method, "POST");
    EXPECT_EQ(fetch.target, songPath() + "/commits/fetch");
    // The known ids go out as a JSON array under knownHashes.
    EXPECT_EQ(json::parse(fetch.body), (json{{"knownHashes", {hashOf(1)}}}));

    // Empty set: an empty array, and the fallback gives every commit.
    stub.answer = [](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "POST") {
            res.status = 404;
            return;
        }
        res.set_content(json{{"commits", {commitJson(1, {}), commitJson(2, {1})}}, {"totalCount", 2}}.dump(),
                        "application/json");
    };
    std::vector<CommitDTO> all;
    const std::string log = test::captureStdout([&] { all = test::await(client.fetchCommits(song, {})); });
    EXPECT_EQ(all.size(), 2u);
    EXPECT_NE(log.find("[SyncNetwork] WARN: New fetch endpoint not available, falling back to legacy"),
              std::string::npos);
    const auto requests = stub.requests();
    // The second-to-last request is the POST carrying an empty array; the last is the fallback
    // GET.
    EXPECT_EQ(json::parse(requests[requests.size() - 2].body), (json{{"knownHashes", json::array()}}));
    EXPECT_EQ(requests.back().target, songPath() + "/commits");

    // Same fallback with commit 1 known: the client filters the full list itself and keeps only
    // commit 2.
    const auto missing = test::await(client.fetchCommits(song, {hashOf(1)}));
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].hash, hashOf(2));
}

// Catches: hostile commit answers (bad hashes, missing parents, cycles, self-parents, duplicates,
// garbage, oversize) taken in, or crashing the reader.
TEST_F(Fixture, HostileCommitAnswersAreErrors) {
    // The id for 7 with its first character made upper case, otherwise valid.
    const std::string upper = [] {
        std::string s = hashOf(7);
        s[0] = 'A';
        return s;
    }();
    json badHash = commitJson(7, {});
    badHash["hash"] = upper;
    // Commit 8 whose only parent is itself.
    json selfParent = commitJson(8, {8});
    // The kind is checked only where a case names one; the malformed bodies only need to produce
    // some error.
    const struct {
        std::string what, body;
        std::optional<K> kind;
    } cases[] = {
        {"upper-case hash", json{{"commits", {badHash}}}.dump(), K::invalidResponse},
        {"missing parent", json{{"commits", {commitJson(3, {99})}}}.dump(), K::invalidResponse},
        {"cycle", json{{"commits", {commitJson(3, {4}), commitJson(4, {3})}}}.dump(), K::invalidResponse},
        {"self parent", json{{"commits", {selfParent}}}.dump(), K::invalidResponse},
        {"duplicate", json{{"commits", {commitJson(3, {}), commitJson(3, {})}}}.dump(), K::invalidResponse},
        {"not json", "{\"commits\": [", {}},
        {"wrong type", R"({"commits": {"a": 1}})", {}},
        {"missing key", R"({"items": []})", {}},
        {"deep", std::string(5000, '[') + std::string(5000, ']'), {}},
        {"commit not an object", R"({"commits": [1]})", {}},
    };
    for (const auto& c : cases) {
        stub.reply(200, c.body);
        const auto error = failureOf(client.fetchCommits(song, {}));
        ASSERT_TRUE(error) << c.what;
        if (c.kind) {
            EXPECT_EQ(kindOf(error), c.kind) << c.what;
        }
    }
    // Oversized: more than a branch list may be.
    stub.reply(200, R"({"branches":[],"pad":")" + std::string(2 << 20, 'x') + "\"}");
    const auto error = failureOf(client.fetchBranches(song));
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const net::NetError& e) {
        EXPECT_EQ(e.kind(), net::NetErrorKind::tooLarge);
    } catch (...) {
        ADD_FAILURE() << describeError(error);
    }
}

// Catches: a sticky date form that fails once the first date set it (decision: per value), or a
// broken date accepted.
TEST_F(Fixture, DatesWithOrWithoutFractionsPerValue) {
    // The two pairs swap which commit has fractional seconds, so a reader that fixed the date form
    // from the first date would fail on the second date in one of them.
    for (const auto& [first, second] : {std::pair{"2024-05-01T10:20:30.123Z", "2024-05-01T10:20:31Z"},
                                        std::pair{"2024-05-01T10:20:30Z", "2024-05-01T10:20:31.5Z"}}) {
        stub.reply(200, json{{"commits", {commitJson(1, {}, first), commitJson(2, {1}, second)}}}.dump());
        const auto commits = test::await(client.fetchCommits(song, {}));
        ASSERT_EQ(commits.size(), 2u);
        // The expected values come from dateFromIso8601 on the same strings, so each form must
        // decode to the instant that function gives.
        EXPECT_EQ(commits[0].createdAt, *dateFromIso8601(first));
        EXPECT_EQ(commits[1].createdAt, *dateFromIso8601(second));
    }
    stub.reply(200, json{{"commits", {commitJson(1, {}, "yesterday")}}}.dump());
    // A single unreadable date fails the whole fetch, and the error text names the value.
    EXPECT_EQ(describeError(failureOf(client.fetchCommits(song, {}))), "Cannot decode date: yesterday");
}

// Catches: fractions sent in upload dates (events included), the wrong count returned, or the
// fallback answer accepted without its total.
TEST_F(Fixture, PushCommitsAndCommitLists) {
    // The .9 fraction is there to show that fractions are dropped on upload.
    const Date when = *dateFromIso8601("2024-05-01T10:20:30.9Z");
    // The event carries the same date, so the dates inside events are checked as well as the
    // commit date.
    CommitDTO dto{hashOf(1), {}, "u", {DAWEvent::trackDeleted{Uuid::random(), when}}, "m", when};
    stub.reply(200, R"({"insertedCount":0})");
    // The result is the server's insertedCount, 0 here even though one commit was sent.
    EXPECT_EQ(test::await(client.pushCommits(song, {dto})), 0);
    const Seen push = stub.requests().back();
    EXPECT_EQ(push.method, "POST");
    EXPECT_EQ(push.target, songPath() + "/commits");
    const json body = json::parse(push.body);
    ASSERT_EQ(body["commits"].size(), 1u);
    // 30.9 seconds is sent as 30, cut rather than rounded.
    EXPECT_EQ(body["commits"][0]["createdAt"], "2024-05-01T10:20:30Z");
    EXPECT_EQ(push.body.find("30.9"), std::string::npos);
    EXPECT_NE(push.body.find("\"deletedAt\":\"2024-05-01T10:20:30Z\""), std::string::npos);

    stub.reply(200, json{{"commits", {commitJson(1, {})}}}.dump());
    // fetchCommitsSince requires totalCount; an answer without it throws.
    EXPECT_ANY_THROW(test::await(client.fetchCommitsSince(song, std::nullopt))); // no totalCount
    stub.reply(200, json{{"commits", {commitJson(2, {1})}}, {"totalCount", 1}}.dump());
    EXPECT_EQ(test::await(client.fetchCommitsSince(song, hashOf(1))).size(), 1u);
    // The since id goes into the query unencoded, since an id is letters and digits only.
    EXPECT_EQ(stub.requests().back().target, songPath() + "/commits?since=" + hashOf(1));
    stub.reply(200, json{{"commits", json::array()}, {"totalCount", 0}}.dump());
    // With no since value, the target carries no query at all.
    test::await(client.fetchCommitsSince(song, std::nullopt));
    EXPECT_EQ(stub.requests().back().target, songPath() + "/commits");
}

// Catches: duplicate hashes kept, bad hashes accepted, or the hash fallback missing its warning.
TEST_F(Fixture, CommitHashes) {
    // The repeated id collapses into a single entry of the set.
    stub.reply(200, json{{"hashes", {hashOf(1), hashOf(2), hashOf(1)}}}.dump());
    EXPECT_EQ(test::await(client.getServerCommitHashes(song)), (HashSet{hashOf(1), hashOf(2)}));
    EXPECT_EQ(stub.requests().back().target, songPath() + "/commits/hashes");
    // One bad id fails the whole answer.
    stub.reply(200, R"({"hashes":["nope"]})");
    EXPECT_EQ(kindOf(failureOf(client.getServerCommitHashes(song))), K::invalidResponse);

    // Only the hashes path answers 404; the fallback GET lists all commits, and the set is built
    // from their hashes.
    stub.answer = [](const httplib::Request& req, httplib::Response& res) {
        if (req.path.ends_with("/hashes")) {
            res.status = 404;
            return;
        }
        res.set_content(json{{"commits", {commitJson(1, {}), commitJson(2, {1})}}, {"totalCount", 2}}.dump(),
                        "application/json");
    };
    HashSet hashes;
    const std::string log = test::captureStdout([&] { hashes = test::await(client.getServerCommitHashes(song)); });
    EXPECT_EQ(hashes, (HashSet{hashOf(1), hashOf(2)}));
    EXPECT_NE(log.find("[SyncNetwork] WARN: Hashes endpoint not available, falling back to fetching all commits"),
              std::string::npos);
}

// Catches: a plain-http or foreign address taken from the environment, which would send tokens in
// the clear; or a good one ignored.
TEST(SyncServerURL, AddressRule) {
    const QUrl builtIn("https://api.example.test/");
    const Logger logger("Sync");
    // Only https with a host and no user info, or plain http to a numeric loopback address (IPv4,
    // or IPv6 in brackets), is taken. Plain http by host name, even localhost, other schemes, user
    // info, non-URLs, empty and unset all give builtIn.
    const struct {
        std::optional<std::string> value;
        bool taken;
    } cases[] = {
        {std::nullopt, false},
        {"https://sync.example.test/base/", true},
        {"http://127.0.0.1:8080/", true},
        {"http://[::1]:9000/", true},
        {"http://example.com/", false},
        {"http://localhost:8080/", false},
        {"ftp://127.0.0.1/", false},
        {"https://user:pw@sync.example.test/", false},
        {"not a url at all", false},
        {"", false},
    };
    for (const auto& c : cases) {
        QUrl chosen;
        // The log is captured to check for an INFO line when the value is taken and a WARN line
        // when a non-empty value is refused.
        const std::string log = test::captureStdout([&] { chosen = syncServerURL(c.value, builtIn, logger); });
        if (c.taken) {
            EXPECT_EQ(chosen, QUrl(QString::fromStdString(*c.value))) << *c.value;
            EXPECT_NE(log.find("[Sync] INFO: "), std::string::npos) << *c.value;
        } else {
            EXPECT_EQ(chosen, builtIn) << c.value.value_or("(unset)");
            if (c.value && !c.value->empty()) {
                EXPECT_NE(log.find("[Sync] WARN: "), std::string::npos) << *c.value;
            }
        }
    }
}

// What a commit reader made of an answer, in a form two readers can be compared by: the commits
// with their dates to the bit, or the kind and text of the error.
std::string outcomeOf(const std::function<std::vector<CommitDTO>()>& read) {
    // Turns a reader's result into one string. Each commit is written as JSON with fractional
    // dates, followed by its seconds printed with %a as an exact hex float, so dates that differ
    // by any amount compare unequal. An error becomes a category prefix plus its message, so two
    // readers must fail in the same category with the same text.
    try {
        std::string out;
        for (const CommitDTO& c : read()) {
            char seconds[40];
            std::snprintf(seconds, sizeof seconds, "%a", c.createdAt.unixSeconds());
            out += toJson<CommitDTO>(c, DateForm::iso8601Fractional).dump() + " @" + seconds + "\n";
        }
        return out;
    } catch (const SyncNetworkError& e) {
        return std::string("sync error: ") + e.what();
    } catch (const net::JsonAnswerError& e) {
        return std::string("answer error: ") + e.what();
    } catch (const JsonError& e) {
        return std::string("commit error: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    }
}

// Catches: the streamed commit reader taking, refusing or reading differently any answer the
// whole-document reader handles (escapes, whitespace, numbers, repeated or unknown members, nulls,
// nesting, broken UTF-8, dates, hash forms, truncation).
TEST(CommitAnswerReader, StreamReadsEveryAnswerAsTheDocumentDoes) {
    // A two-commit answer with totalCount; the base for the whitespace variant and for the
    // truncations.
    const std::string plain =
        json{{"commits", {commitJson(1, {}), commitJson(2, {1})}}, {"totalCount", 2}}.dump();
    const std::string h1 = hashOf(1), h2 = hashOf(2);
    // A one-commit answer with id h2, empty parents and empty events; each case appends its own
    // members, and any member it repeats follows the built-in ones.
    const auto commit = [&](const std::string& members) {
        return R"({"commits":[{"hash":")" + h2 + R"(","parentHashes":[],"authorID":"u","events":[],)" +
               members + "}],\"totalCount\":1}";
    };
    // An array nested the given number of levels deep: that many '[' followed by as many ']'.
    const auto nested = [](int levels) {
        return std::string(static_cast<std::size_t>(levels), '[') +
               std::string(static_cast<std::size_t>(levels), ']');
    };
    // No body has an expected outcome of its own; the only check is that both readers give the
    // same outcome, so the list mixes bodies both accept with bodies both refuse.
    std::vector<std::string> bodies = {
        plain,
        json::parse(plain).dump(2), // whitespace everywhere
        json{{"commits", json::array()}, {"totalCount", 0}}.dump(),
        json{{"commits", json::array()}}.dump(),
        // escapes, in values and in member names
        commit(R"("message":"a\"b\\c\/\u00e9\ud83c\udfb5\n\t","createdAt":"2024-05-01T10:20:30Z")"),
        commit(R"("mess\u0061ge":"m","createdAt":"2024-05-01T10:20:30Z")"),
        commit(R"("message":"\ud800","createdAt":"2024-05-01T10:20:30Z")"),
        commit(R"("message":"\u0000","createdAt":"2024-05-01T10:20:30Z")"),
        // repeated members: the last one counts
        commit(R"("message":"first","message":"second","createdAt":"2024-05-01T10:20:30Z")"),
        commit(R"("message":"m","createdAt":"yesterday","createdAt":"2024-05-01T10:20:30Z")"),
        R"({"commits":[1],"commits":[],"totalCount":0})",
        R"({"commits":[],"totalCount":-1,"totalCount":3})",
        // unknown members of any shape, nulls
        commit(R"("message":"m","x":{"y":[1,{"z":null}],"w":true},"createdAt":"2024-05-01T10:20:30Z")"),
        R"({"x":[{"commits":1}],"commits":[],"totalCount":0,"y":null})",
        commit(R"("message":null,"createdAt":"2024-05-01T10:20:30Z")"),
        R"({"commits":null,"totalCount":0})",
        R"({"commits":[],"totalCount":null})",
        // numbers
        R"({"commits":[],"totalCount":5.0})",
        R"({"commits":[],"totalCount":1e2})",
        R"({"commits":[],"totalCount":-0})",
        R"({"commits":[],"totalCount":-5})",
        R"({"commits":[],"totalCount":18446744073709551615})",
        R"({"commits":[],"totalCount":9223372036854775807})",
        R"({"commits":[],"totalCount":"5"})",
        R"({"commits":[],"totalCount":01})",
        commit(R"("message":5,"createdAt":"2024-05-01T10:20:30Z")"),
        // events: known, unknown, with extra members, malformed
        R"({"commits":[{"hash":")" + h1 +
            R"(","parentHashes":[],"authorID":"u","events":[{"tempoChanged":{"newTempo":120.5}},{"futureKind":{"a":[1,2]}},{"tempoChanged":{"newTempo":90},"extra":1}],"message":"m","createdAt":"2024-05-01T10:20:30.5Z"}],"totalCount":1})",
        R"({"commits":[{"hash":")" + h1 +
            R"(","parentHashes":[],"authorID":"u","events":[{"tempoChanged":{"newTempo":"fast"}}],"message":"m","createdAt":"2024-05-01T10:20:30Z"}],"totalCount":1})",
        R"({"commits":[{"hash":")" + h1 +
            R"(","parentHashes":[],"authorID":"u","events":[1],"message":"m","createdAt":"2024-05-01T10:20:30Z"}],"totalCount":1})",
        R"({"commits":[{"hash":")" + h1 +
            R"(","parentHashes":[],"authorID":"u","events":{},"message":"m","createdAt":"2024-05-01T10:20:30Z"}],"totalCount":1})",
        // nesting around the limit
        R"({"commits":[],"totalCount":0,"x":)" + nested(61) + "}",
        R"({"commits":[],"totalCount":0,"x":)" + nested(62) + "}",
        R"({"commits":[],"totalCount":0,"x":)" + nested(63) + "}",
        R"({"commits":[{"hash":")" + h1 + R"(","parentHashes":[],"authorID":"u","events":[{"x":)" +
            nested(58) + R"(}],"message":"m","createdAt":"2024-05-01T10:20:30Z"}]})",
        R"({"commits":[{"hash":")" + h1 + R"(","parentHashes":[],"authorID":"u","events":[{"x":)" +
            nested(59) + R"(}],"message":"m","createdAt":"2024-05-01T10:20:30Z"}]})",
        // broken UTF-8, outside and inside strings
        commit("\"message\":\"\xff\",\"createdAt\":\"2024-05-01T10:20:30Z\""),
        commit("\"message\":\"\xc3\xa9\xed\xa0\x80\",\"createdAt\":\"2024-05-01T10:20:30Z\""),
        // dates
        commit(R"("message":"m","createdAt":"2024-05-01T10:20:30.123456789+02:00")"),
        commit(R"("message":"m","createdAt":"2024-02-30T10:20:30Z")"),
        commit(R"("message":"m","createdAt":"9999-12-31T23:59:59.9999Z")"),
        commit(R"("message":"m","createdAt":1714558830)"),
        // hash forms and parents
        commit(R"("message":"m","createdAt":"2024-05-01T10:20:30Z","hash":"abc")"),
        R"({"commits":[{"hash":")" + h1 + R"(","parentHashes":[")" + h1 +
            R"("],"authorID":"u","events":[],"message":"m","createdAt":"2024-05-01T10:20:30Z"}],"totalCount":1})",
        R"({"commits":[{"hash":")" + h1 +
            R"(","parentHashes":[7],"authorID":"u","events":[],"message":"m","createdAt":"2024-05-01T10:20:30Z"}],"totalCount":1})",
        // missing members, wrong shapes, trailing bytes
        R"({"commits":[{"hash":")" + h1 +
            R"(","parentHashes":[],"authorID":"u","events":[],"message":"m"}]})",
        R"({"commits":{},"totalCount":0})",
        R"([{"commits":[]}])",
        "5",
        "",
        plain + " ",
        plain + "x",
        plain + "{}",
    };
    // Every cut of a plain answer: truncated input.
    for (std::size_t cut = 0; cut < plain.size(); ++cut)
        bodies.push_back(plain.substr(0, cut));
    // Each body is tried with totalCount both optional and required, since the rule for a missing
    // total must match in both modes.
    for (const std::string& text : bodies) {
        const QByteArray body = QByteArray::fromStdString(text);
        for (const bool requireTotal : {false, true}) {
            // The failure message shows the first 300 characters of the body and which mode
            // failed.
            EXPECT_EQ(outcomeOf([&] { return syncwire::readCommits(body, requireTotal); }),
                      outcomeOf([&] { return syncwire::readCommitsDocument(body, requireTotal); }))
                << text.substr(0, 300) << (requireTotal ? " (total required)" : "");
        }
    }
    // The plain answer is read, not refused by both.
    EXPECT_EQ(syncwire::readCommits(QByteArray::fromStdString(plain), true).size(), 2u);
}

} // namespace
} // namespace qv
