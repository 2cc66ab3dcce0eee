#pragma once

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/Error.h"

namespace qv {

namespace net {
class HttpClient;
struct HttpResponse;
} // namespace net

// The server's own failures, shared by the sharing, shared-song and review clients (each names it
// after itself); what() is the message shown.
class UserApiError : public Error {
public:
    enum class Kind { serverError, invalidResponse, notAuthenticated, forbidden, notFound };

    UserApiError(Kind kind, int status = 0);
    Kind kind() const { return kind_; }
    // The HTTP status for serverError, else 0.
    int status() const { return status_; }

private:
    Kind kind_;
    int status_;
};

using PermissionError = UserApiError;
using SharedSongsError = UserApiError;
using MergeRequestError = UserApiError;

// How an operation turns a status outside 200-299 into an error.
enum class StatusMapping {
    detailed,        // 401, 403, 404 by name, others serverError
    onlyUnauthorized, // 401 by name, others serverError
    serverErrorOnly, // every status serverError
};
// Throws the UserApiError for `status`; returns for 200-299.
void checkStatus(int status, StatusMapping mapping);

// The current access token; fails with the account's error when none can be had.
using AccessTokenProvider = std::function<QFuture<std::string>()>;

// One request to the server's user API: a path of segments below the built-in address (each one
// percent-encoded segment, "/" included), an optional query and JSON body.
struct UserApiRequest {
    QByteArray method = "GET";
    std::vector<std::string> segments;
    std::vector<std::pair<std::string, std::string>> query;
    std::optional<QByteArray> jsonBody;
    std::int64_t maxResponseBytes = 4 << 20;
};

// The client of the server's user API. Main thread. Each request fetches a fresh token first and
// sends nothing without one; redirects are never followed (the token goes only to `baseURL`); a
// request fails after `idleTimeout` without traffic. Any received HTTP status is an answer.
class UserApiClient : public QObject {
public:
    static constexpr std::chrono::milliseconds defaultIdleTimeout{30000};

    // Defaults: the built-in server address, AuthRepository::shared()'s token, a client of its own.
    explicit UserApiClient(std::optional<QUrl> baseURL = std::nullopt, AccessTokenProvider tokens = {},
                           std::chrono::milliseconds idleTimeout = defaultIdleTimeout,
                           net::HttpClient* http = nullptr, QObject* parent = nullptr);
    ~UserApiClient() override;

    const QUrl& baseURL() const { return baseURL_; }
    QUrl urlFor(const UserApiRequest& request) const;

    QFuture<net::HttpResponse> send(UserApiRequest request);

    // The process-wide client; tests install their own.
    static UserApiClient& shared();
    static void setShared(UserApiClient* client);

private:
    QUrl baseURL_;
    AccessTokenProvider tokens_;
    std::chrono::milliseconds idleTimeout_;
    net::HttpClient* http_;
};

// A server text fit for a log line: valid UTF-8 with control characters as spaces, at most
// `maxCharacters` characters; "(no body)" for bytes that are not UTF-8.
std::string plainLogText(const QByteArray& body, std::size_t maxCharacters = 200);

} // namespace qv
