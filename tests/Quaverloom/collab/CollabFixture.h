/*
 * Shared base for the collab tests. Each test gets its own TestCollabServer, seeded with four
 * users, three bearer tokens and one song with per-user access, and started before the test body
 * runs. client() builds a UserApiClient whose token callback reads the fixture's `token` field at
 * each request and counts calls, so tests switch users or sign out by assigning `token`. outcome()
 * awaits a future and reduces its result or exception to a short string, letting table tests
 * compare results as text.
 */
#pragma once

#include <gtest/gtest.h>

#include <QUrl>

#include <atomic>
#include <memory>

#include "AwaitFuture.h"
#include "TestCollabServer.h"
#include "account/AuthError.h"
#include "collab/SharedSongDownloader.h"
#include "collab/UserApiClient.h"
#include "net/Http.h"
#include "net/Json.h"

namespace qv::test {

// Used both as the server's song key and, parsed, as the Uuid the services are given.
inline const std::string songID = "5E1A0000-0000-4000-8000-000000000001";

// The loopback server with one song: "owner" owns it, "rw" may edit, "reader" may read.
struct CollabFixture : ::testing::Test {
    TestCollabServer server;
    std::string token = "tok-owner";
    // Counts every call of the token callback, including ones that fail; tests use it to see when
    // a token was asked for.
    std::atomic<int> tokenRequests{0};

    CollabFixture() {
        // Maps each bearer token to the user ID the server treats the request as.
        server.tokens = {{"tok-owner", "owner"}, {"tok-rw", "rw"}, {"tok-r", "reader"}};
        // The user with a slash and a space in its ID exists only to exercise path encoding.
        server.users = {{"owner", {"owner", "Olivia", "o@example.com"}},
                        {"rw", {"rw", "Rob", "rob@example.com"}},
                        {"reader", {"reader", "Ray", "ray@example.com"}},
                        {"a/b c", {"a/b c", "Slashy", "s@example.com"}}};
        TestCollabServer::Song song;
        song.owner = "owner";
        song.name = "Band Demo";
        song.access = {{"rw", "read_write"}, {"reader", "read"}};
        server.songs[songID] = song;
        // Started after seeding, so the first request already sees all users and the song.
        server.start();
    }

    // A client whose token is `token` at the time of each request; empty means signed out.
    std::unique_ptr<UserApiClient> client(std::chrono::milliseconds idle = std::chrono::milliseconds(2000),
                                          std::string base = {}) {
        return std::make_unique<UserApiClient>(
            QUrl(QString::fromStdString((base.empty() ? server.base() : base) + "/")),
            [this]() -> QFuture<std::string> {
                ++tokenRequests;
                // Signed out: the future fails with tokenExpired, which outcome reports as "auth".
                if (token.empty()) return QtFuture::makeExceptionalFuture<std::string>(
                    std::make_exception_ptr(AuthError::tokenExpired()));
                return QtFuture::makeReadyFuture(token);
            },
            idle);
    }
};

// What an operation ended with: "ok", "api <kind> <status>", "net <kind>", "json" or "auth".
template <class T> std::string outcome(QFuture<T> future) {
    try {
        await(future);
        return "ok";
    } catch (const UserApiError& e) {
        // Indexed by the Kind's integer value, so this order must match the enum's declaration
        // order.
        static const char* names[] = {"serverError", "invalidResponse", "notAuthenticated", "forbidden", "notFound"};
        std::string s = std::string("api ") + names[static_cast<int>(e.kind())];
        // Only serverError carries a status, e.g. "api serverError 409"; the other kinds stand
        // alone.
        return e.kind() == UserApiError::Kind::serverError ? s + " " + std::to_string(e.status()) : s;
    } catch (const net::NetError& e) {
        return "net " + std::string(net::toString(e.kind()));
    } catch (const net::JsonAnswerError&) {
        return "json";
    } catch (const AuthError&) {
        return "auth";
    } catch (const SharedSongError& e) {
        return std::string("shared ") + e.what();
    }
}

} // namespace qv::test
