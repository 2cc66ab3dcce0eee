/*
 * Sends authenticated requests to the server's user API and maps its answers to errors. send
 * rejects unusable path segments, gets a token from the provider, checks that the token can go
 * into a header, and builds the address with urlFor. It then passes method, bearer token, idle
 * timeout, size cap and optional JSON body to the HTTP client. Any non-redirect status resolves
 * the future; callers turn it into a UserApiError with checkStatus, whose text comes from
 * messageFor. plainLogText makes server text fit for one log line.
 */
#include "collab/UserApiClient.h"

#include "account/AccountConfig.h"
#include "account/AuthError.h"
#include "account/AuthRepository.h"
#include "async/Async.h"
#include "net/Http.h"
#include "async/SyncAsync.h"

#include <QUrlQuery>

namespace qv {

namespace {

std::string messageFor(UserApiError::Kind kind, int status) {
    switch (kind) {
    case UserApiError::Kind::serverError: return "Server error: " + std::to_string(status);
    case UserApiError::Kind::invalidResponse: return "Invalid server response";
    case UserApiError::Kind::notAuthenticated: return "Not authenticated";
    case UserApiError::Kind::forbidden: return "You don't have permission for this action";
    case UserApiError::Kind::notFound: return "Not found";
    }
    // Reached only for a value outside the enum.
    return "Invalid server response";
}

// A token goes into a header: anything but visible ASCII could smuggle headers of its own.
bool isSendableToken(const std::string& token) {
    // The range 0x21 to 0x7e excludes space, so a token containing a space or a line break is
    // refused, as is an empty one.
    if (token.empty()) return false;
    for (const unsigned char c : token)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

UserApiClient* installed = nullptr;

} // namespace

// The status is kept only for serverError: UserApiError(Kind::notFound, 404).status() is 0.
UserApiError::UserApiError(Kind kind, int status)
    : Error(messageFor(kind, status))
    , kind_(kind)
    , status_(kind == Kind::serverError ? status : 0) {}

void checkStatus(int status, StatusMapping mapping) {
    using K = UserApiError::Kind;
    // For example, 204 returns; 401 gives notAuthenticated unless the mapping is serverErrorOnly,
    // where it gives serverError(401). 403 under onlyUnauthorized gives serverError(403), and so
    // does any 1xx or 3xx.
    if (status >= 200 && status < 300) return;
    if (status == 401 && mapping != StatusMapping::serverErrorOnly) throw UserApiError(K::notAuthenticated);
    if (mapping == StatusMapping::detailed) {
        if (status == 403) throw UserApiError(K::forbidden);
        if (status == 404) throw UserApiError(K::notFound);
    }
    throw UserApiError(K::serverError, status);
}

// A default HTTP client is created with this object as its Qt parent, so it is deleted along with
// it.
UserApiClient::UserApiClient(std::optional<QUrl> baseURL, AccessTokenProvider tokens,
                             std::chrono::milliseconds idleTimeout, net::HttpClient* http, QObject* parent)
    : QObject(parent)
    , baseURL_(baseURL.value_or(QUrl(QString::fromLatin1(serverBaseAddress))))
    , tokens_(std::move(tokens))
    , idleTimeout_(idleTimeout)
    , http_(http ? http : new net::HttpClient(this)) {
    // The default asks AuthRepository::shared() on every request, so each request gets the current
    // token.
    if (!tokens_) tokens_ = [] { return AuthRepository::shared().getAccessToken(); };
}

UserApiClient::~UserApiClient() = default;

UserApiClient& UserApiClient::shared() {
    if (installed) return *installed;
    static UserApiClient* builtIn = new UserApiClient(); // lives as long as the program
    return *builtIn;
}

void UserApiClient::setShared(UserApiClient* client) {
    installed = client;
}

QUrl UserApiClient::urlFor(const UserApiRequest& request) const {
    // Taken fully encoded, so escapes already in the base path survive being set back in
    // StrictMode.
    QString path = baseURL_.path(QUrl::FullyEncoded);
    if (!path.endsWith('/')) path += '/';
    for (std::size_t i = 0; i < request.segments.size(); ++i) {
        if (i) path += '/';
        // Each segment is escaped whole, so a segment "a/b" becomes "a%2Fb". With base path "/v1",
        // segments {"api", "shared-songs"} give "/v1/api/shared-songs".
        path += QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(request.segments[i])));
    }
    QUrl url = baseURL_;
    url.setFragment(QString());
    url.setPath(path, QUrl::StrictMode);
    QString query;
    for (const auto& [name, value] : request.query) {
        if (!query.isEmpty()) query += '&';
        query += QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(name))) + '=' +
                 QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(value)));
    }
    // An empty query clears any query the base address had, so only the request's own pairs are
    // sent.
    url.setQuery(query.isEmpty() ? QString() : query, QUrl::StrictMode);
    return url;
}

QFuture<net::HttpResponse> UserApiClient::send(UserApiRequest request) {
    // URL layers fold "." and ".." segments even when escaped, which would aim the request elsewhere.
    for (const auto& segment : request.segments)
        if (segment.empty() || segment == "." || segment == "..")
            return net::failedFuture<net::HttpResponse>(
                std::make_exception_ptr(UserApiError(UserApiError::Kind::invalidResponse)));
    Pending<net::HttpResponse> pending;
    QFuture<std::string> token;
    // A provider that throws at once becomes a failed future, so every token failure reaches the
    // same rejection below.
    try {
        token = tokens_();
    } catch (...) {
        token = net::failedFuture<std::string>(std::current_exception());
    }
    const QUrl url = urlFor(request);
    net::settle(
        token, this,
        [this, pending, url, request](const std::string& value) {
            // An unsendable token is reported as an expired one, so callers see the same error as
            // for a missing sign-in.
            if (!isSendableToken(value)) return pending.reject(std::make_exception_ptr(AuthError::tokenExpired()));
            net::HttpRequest http;
            http.method = request.method;
            http.url = url;
            http.bearer(value);
            http.inactivityTimeout = idleTimeout_;
            http.maxResponseBytes = request.maxResponseBytes;
            // Content-Type is set only when there is a body to describe.
            if (request.jsonBody) {
                http.header("Content-Type", "application/json");
                http.body = *request.jsonBody;
            }
            net::settle(
                http_->send(std::move(http)), this,
                [pending](const net::HttpResponse& response) {
                    // The layer refuses redirects of a request with a credential; a 3xx that reaches
                    // here anyway is no answer of ours.
                    if (response.status >= 300 && response.status < 400)
                        return pending.reject(std::make_exception_ptr(net::NetError(
                            net::NetErrorKind::redirectRefused, "The server redirected a signed request")));
                    // Every other status resolves, 4xx and 5xx included; mapping them to errors is
                    // left to the caller.
                    pending.resolve(response);
                },
                [pending](std::exception_ptr error) { pending.reject(error); });
        },
        [pending](std::exception_ptr error) { pending.reject(error); });
    return pending.future();
}

std::string plainLogText(const QByteArray& body, std::size_t maxCharacters) {
    const QString text = QString::fromUtf8(body);
    // fromUtf8 replaces invalid sequences, so bytes that are not UTF-8 no longer match after
    // re-encoding. An empty body passes and yields "".
    if (text.toUtf8() != body) return "(no body)";
    std::string out;
    std::size_t count = 0;
    // A surrogate pair is taken as one piece and counts as one character toward maxCharacters.
    for (qsizetype i = 0; i < text.size() && count < maxCharacters; ++i, ++count) {
        QString piece(text[i]);
        if (text[i].isHighSurrogate() && i + 1 < text.size()) piece += text[++i];
        const char32_t code = piece.toUcs4().value(0);
        // C0 controls, DEL and C1 controls each become one space, so "a\nb" is logged as "a b".
        out += (code < 0x20 || code == 0x7f || (code >= 0x80 && code < 0xa0)) ? std::string(" ")
                                                                                : piece.toStdString();
    }
    return out;
}

} // namespace qv
