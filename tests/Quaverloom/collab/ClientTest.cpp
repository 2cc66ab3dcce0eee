/*
 * Checks how PermissionService, MergeRequestClient and SharedSongsClient turn server answers into
 * results or errors. The fixture server's intercept hook can force any response. One table test
 * crosses eight forced answers with six operations and compares each outcome string. Other tests
 * cover an unreachable host, a missing token, a redirect, percent-encoding of path pieces and
 * queries, and the server's own access rules for the owner, read-write and read-only tokens.
 * Outcomes are compared as the short strings test::outcome produces.
 */
#include "CollabFixture.h"

#include <thread>

#include "collab/MergeRequestClient.h"
#include "collab/PermissionService.h"
#include "collab/SharedSongsCache.h"
#include "collab/SharedSongsClient.h"

namespace qv {
namespace {

using test::outcome;
const Uuid song = *Uuid::fromString(test::songID);
// A merge request ID the server never created; it only matters that it parses.
const Uuid mr0 = *Uuid::fromString("7D0F3A52-1C4B-4E8A-9F01-000000000000");

struct Client : test::CollabFixture {};

// Every operation against one forced answer: each maps statuses by its own rule.
TEST_F(Client, StatusMappingPerOperation) {
    // A 400 ms idle timeout, so the 900 ms answer below is reported as a timeout.
    auto api = client(std::chrono::milliseconds(400));
    PermissionService permissions(api.get());
    MergeRequestClient reviews(api.get());
    // Default-constructed, with no folder provider; only fetchFromServer is called on the client
    // built over it.
    SharedSongsCache cache;
    SharedSongsClient shared(api.get(), &cache);

    struct Answer {
        const char* name;
        std::function<void(httplib::Response&)> make;
    };
    // 3xx answers also get a Location header so redirect handling is reached; a body is set only
    // when one is given.
    const auto status = [](int code, std::string body = "") {
        return [code, body](httplib::Response& res) {
            res.status = code;
            if (code >= 300 && code < 400) res.set_header("Location", "http://127.0.0.1:1/elsewhere");
            if (!body.empty()) res.set_content(body, "application/json");
        };
    };
    // The order here fixes the column order of every row in `expected`.
    const std::vector<Answer> answers = {
        {"204", status(204)}, {"301", status(301)}, {"401", status(401, "{}")}, {"403", status(403)},
        {"404", status(404)}, {"409", status(409)}, {"500", status(500, "<html>")},
        {"timeout", [](httplib::Response& res) {
             // Sleeps past the client's 400 ms idle limit before answering.
             std::this_thread::sleep_for(std::chrono::milliseconds(900));
             res.status = 200;
         }}};
    // Expected outcome per operation, one column per answer above.
    const std::vector<std::pair<std::string, std::function<std::string()>>> ops = {
        {"getPermissions", [&] { return outcome(permissions.getPermissions(song)); }},
        {"grantPermission", [&] { return outcome(permissions.grantPermission(song, "rw", AccessLevel::read)); }},
        {"searchUsers", [&] { return outcome(permissions.searchUsers("r")); }},
        {"fetchFromServer", [&] { return outcome(shared.fetchFromServer()); }},
        {"listMergeRequests", [&] { return outcome(reviews.listMergeRequests(song)); }},
        {"rejectMergeRequest", [&] { return outcome(reviews.rejectMergeRequest(song, mr0, std::nullopt)); }},
    };
    // Reads that decode JSON report "json" on an empty 204, while writes accept 204 as "ok". Reads
    // map 401, 403 and 404 to their own kinds, but writes report every status as serverError.
    // fetchFromServer maps only 401. A 500 with an HTML body is serverError 500, not a decode
    // failure.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"getPermissions", {"json", "net redirectRefused", "api notAuthenticated", "api forbidden", "api notFound",
                            "api serverError 409", "api serverError 500", "net timedOut"}},
        {"grantPermission", {"ok", "net redirectRefused", "api serverError 401", "api serverError 403",
                             "api serverError 404", "api serverError 409", "api serverError 500", "net timedOut"}},
        {"searchUsers", {"json", "net redirectRefused", "api notAuthenticated", "api forbidden", "api notFound",
                         "api serverError 409", "api serverError 500", "net timedOut"}},
        {"fetchFromServer", {"json", "net redirectRefused", "api notAuthenticated", "api serverError 403",
                             "api serverError 404", "api serverError 409", "api serverError 500", "net timedOut"}},
        {"listMergeRequests", {"json", "net redirectRefused", "api notAuthenticated", "api forbidden",
                               "api notFound", "api serverError 409", "api serverError 500", "net timedOut"}},
        {"rejectMergeRequest", {"ok", "net redirectRefused", "api serverError 401", "api serverError 403",
                                "api serverError 404", "api serverError 409", "api serverError 500", "net timedOut"}},
    };
    for (std::size_t a = 0; a < answers.size(); ++a) {
        // Captures `make` by value so the interceptor keeps its own copy for the whole inner loop.
        server.intercept = [make = answers[a].make](const httplib::Request&, httplib::Response& res) {
            make(res);
            return true;
        };
        for (const auto& [name, run] : ops) {
            // The trace names both the operation and the answer, so a failing cell is easy to
            // find.
            SCOPED_TRACE(name + " answered " + answers[a].name);
            EXPECT_EQ(run(), expected.at(name)[a]);
        }
    }
    // Messages as the views show them.
    EXPECT_STREQ(UserApiError(UserApiError::Kind::serverError, 404).what(), "Server error: 404");
    EXPECT_STREQ(UserApiError(UserApiError::Kind::forbidden).what(), "You don't have permission for this action");
}

TEST_F(Client, NoAnswerAndNoToken) {
    // A loopback port where nothing listens, so the connection is refused.
    auto nowhere = client(std::chrono::milliseconds(2000), "http://127.0.0.1:1");
    EXPECT_EQ(outcome(PermissionService(nowhere.get()).getPermissions(song)), "net refused");
    // The token is asked for once before the connection attempt fails.
    ASSERT_EQ(tokenRequests.load(), 1);

    auto api = client();
    PermissionService permissions(api.get());
    // An empty token makes the fixture's callback fail with an AuthError.
    token.clear();
    MergeRequestClient reviews(api.get());
    EXPECT_EQ(outcome(permissions.getPermissions(song)), "auth");
    EXPECT_EQ(outcome(reviews.addComment(song, mr0, "hi")), "auth");
    // An empty search completes without a request.
    EXPECT_EQ(outcome(permissions.searchUsers("")), "ok");
    EXPECT_TRUE(server.requests().empty()) << "nothing is sent without a token";
    // One earlier call plus getPermissions and addComment make three; the empty search added none.
    EXPECT_EQ(tokenRequests.load(), 3) << "an empty search asks for no token";
}

TEST_F(Client, RedirectNeverCarriesTheToken) {
    test::TestCollabServer elsewhere;
    elsewhere.start();
    // Redirects to the same path on a second server; the client refuses, and the second server
    // seeing nothing shows the bearer token never left.
    server.intercept = [&](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", elsewhere.base() + "/api/songs/" + test::songID + "/permissions");
        return true;
    };
    auto api = client();
    PermissionService permissions(api.get());
    EXPECT_EQ(outcome(permissions.getPermissions(song)), "net redirectRefused");
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(Client, IdsAndQueriesTravelAsOneEncodedPiece) {
    auto api = client();
    PermissionService permissions(api.get());
    // A user ID containing a slash and a space, both of which must be escaped inside one path
    // segment.
    ASSERT_EQ(outcome(permissions.grantPermission(song, "a/b c", AccessLevel::read)), "ok");
    ASSERT_EQ(outcome(permissions.updatePermission(song, "a/b c", AccessLevel::readWrite)), "ok");
    const auto seen = server.requests();
    EXPECT_EQ(seen.back().path, "/api/songs/" + test::songID + "/permissions/a%2Fb%20c");
    EXPECT_EQ(seen.back().authorization, "Bearer tok-owner");
    // The server decoded the segment back to the original ID and stored the new level.
    EXPECT_EQ(server.songs[test::songID].access["a/b c"], "read_write");

    // A one-space query is sent as `q=%20`, not trimmed to empty.
    ASSERT_EQ(outcome(permissions.searchUsers(" ")), "ok");
    EXPECT_EQ(server.requests().back().query, "q=%20") << "the query is sent untrimmed";
    // Refused on the client side before any request, reported as invalidResponse.
    EXPECT_EQ(outcome(permissions.removePermission(song, "..")), "api invalidResponse")
        << "a dot segment would aim the request at another resource";
}

// The server's access rules reach the user as the right failures.
TEST_F(Client, AccessRulesAreEnforcedEndToEnd) {
    auto api = client();
    PermissionService permissions(api.get());
    MergeRequestClient reviews(api.get());

    token = "tok-r";
    // Read-only users get 403 from both writes: grantPermission reports it as serverError,
    // createMergeRequest as forbidden.
    EXPECT_EQ(outcome(permissions.grantPermission(song, "a/b c", AccessLevel::read)), "api serverError 403");
    EXPECT_EQ(outcome(reviews.createMergeRequest(song, "f", "main", "t", std::nullopt)), "api forbidden");
    const auto perms = test::await(permissions.getPermissions(song));
    EXPECT_EQ(perms.ownerID, "owner");
    // Reading permissions is allowed; the list holds the read-write and read entries.
    EXPECT_EQ(perms.permissions.size(), 2u);

    token = "tok-rw";
    const auto created = test::await(reviews.createMergeRequest(song, "feature", "main", "Take it", "why"));
    EXPECT_EQ(created.description, "why");
    // The body omits nothing that was given, and its keys come out in alphabetical order.
    EXPECT_EQ(server.requests().back().body, R"({"description":"why","sourceBranch":"feature","targetBranch":"main","title":"Take it"})");
    EXPECT_EQ(outcome(reviews.rejectMergeRequest(song, created.id, std::nullopt)), "api serverError 403");
    // The read-write user's approval comes back as false, not as an exception.
    EXPECT_FALSE(test::await(reviews.approveMergeRequest(song, created.id.toString())));
    const auto comment = test::await(reviews.addComment(song, created.id, "<b>hi</b>"));
    // Markup in a comment is stored and returned unchanged.
    EXPECT_EQ(comment.content, "<b>hi</b>");

    token = "tok-owner";
    EXPECT_EQ(outcome(reviews.rejectMergeRequest(song, created.id, std::nullopt)), "ok");
    // A rejection without a reason sends an empty JSON object.
    EXPECT_EQ(server.requests().back().body, "{}");
    EXPECT_EQ(outcome(reviews.rejectMergeRequest(song, created.id, "again")), "api serverError 409")
        << "a closed request cannot be rejected again";
    const auto detail = test::await(reviews.getMergeRequest(song, created.id));
    EXPECT_EQ(detail.mergeRequest.status, MergeRequestStatus::rejected);
    // The only comment is the one added above; neither rejection added one.
    EXPECT_EQ(detail.comments.size(), 1u);
    const auto list = test::await(reviews.listMergeRequests(song));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(server.requests().back().path, "/api/songs/" + test::songID + "/merge-requests");
}

} // namespace
} // namespace qv
