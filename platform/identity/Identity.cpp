/*
 * Talks to an OpenID Connect identity service: discover() fetches and caches the provider
 * metadata, and signIn(), refresh(), userInfo() and endSession() each wait on it before sending
 * their own request. signIn() runs the authorization-code flow with a PKCE challenge. It opens the
 * browser at the authorization endpoint, catches the redirect on a loopback listener, and then
 * exchange() trades the code for tokens. refresh() sends the refresh token through the same
 * exchange(). Failures of requests and answers reach callers through translate(), as an
 * IdentityError whose kind tells cancelled, network, invalidGrant and invalidAnswer apart.
 * Credentials also convert to and from the JSON kept in the secure store.
 */
#include "Identity.h"

#include <QDesktopServices>
#include <QPromise>

#include <ctime>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>

#include "LoopbackRedirectListener.h"
#include "async/Async.h"
#include "net/Http.h"
#include "net/Json.h"

namespace qv::identity {

using nlohmann::json;

namespace {

// The HTTP layer is told to stop at 64 KiB, and translate() maps an answer that is too large to
// invalidAnswer.
constexpr std::int64_t maxAnswerBytes = 64 * 1024;
// 366 days in seconds, 31,622,400; exchange() passes it as the upper bound for expires_in.
constexpr std::int64_t maxExpiresIn = 366LL * 24 * 3600;

std::int64_t nowUnix() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::string base64Url(const unsigned char* data, std::size_t size) {
    QByteArray raw(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    // Uses the URL-safe alphabet without padding, so 32 input bytes give 43 characters and 16 give
    // 22.
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

IdentityError invalidAnswer() {
    return IdentityError(IdentityErrorKind::invalidAnswer, "The identity service gave an invalid answer");
}

// Tokens travel in headers and forms: only visible ASCII is accepted.
bool isTokenText(const std::string& text) {
    // An empty text, or one over 16384 characters, is refused. After that every byte must lie
    // between '!' (0x21) and '~' (0x7E), which shuts out spaces, control characters and every byte
    // of non-ASCII UTF-8.
    if (text.empty() || text.size() > 16384) return false;
    for (const unsigned char c : text)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

std::optional<std::string> optionalToken(const json& object, std::string_view key) {
    auto value = net::optionalString(object, key);
    // An absent token is accepted, but a present one that fails isTokenText rejects the whole
    // answer.
    if (value && !isTokenText(*value)) throw invalidAnswer();
    return value;
}

QUrl endpoint(const json& object, std::string_view key, bool required) {
    const auto text = net::optionalString(object, key);
    if (!text) {
        if (required) throw invalidAnswer();
        // An absent optional endpoint yields an empty, invalid QUrl, which discover() tests with
        // isValid().
        return {};
    }
    const QUrl url(QString::fromStdString(*text), QUrl::StrictMode);
    if (!net::isAllowedUrl(url))
        throw IdentityError(IdentityErrorKind::invalidAnswer, "The identity service named an insecure address");
    return url;
}

// What went wrong with a request, in the words the account store decides on.
std::exception_ptr translate(std::exception_ptr error) {
    try {
        // Rethrowing is the way to learn the type behind an exception_ptr. An IdentityError passes
        // unchanged, so an error that has already been translated can go through again without
        // harm.
        std::rethrow_exception(error);
    } catch (const IdentityError&) {
        return error;
    } catch (const net::NetError& e) {
        switch (e.kind()) {
        // A cancel stays a cancel. Size, insecure-address and refused-redirect failures mean the
        // service answered wrongly, and any other transport failure becomes network.
        case net::NetErrorKind::cancelled:
            return std::make_exception_ptr(IdentityError(IdentityErrorKind::cancelled, e.what()));
        case net::NetErrorKind::tooLarge:
        case net::NetErrorKind::insecure:
        case net::NetErrorKind::redirectRefused:
            return std::make_exception_ptr(IdentityError(IdentityErrorKind::invalidAnswer, e.what()));
        default: return std::make_exception_ptr(IdentityError(IdentityErrorKind::network, e.what()));
        }
    } catch (const net::JsonAnswerError&) {
        return std::make_exception_ptr(invalidAnswer());
    } catch (const std::exception& e) {
        // Any other standard exception becomes invalidAnswer and keeps its own message.
        return std::make_exception_ptr(IdentityError(IdentityErrorKind::invalidAnswer, e.what()));
    }
}

std::exception_ptr statusError(int status, const QByteArray& body) {
    // Any status of 500 or above shares the network kind with transport failures.
    if (status >= 500)
        return std::make_exception_ptr(IdentityError(
            IdentityErrorKind::network, "The identity service answered with status " + std::to_string(status)));
    // Only a 400 or 401 whose JSON body has error "invalid_grant" becomes invalidGrant. A 401 with
    // {"error":"invalid_client"}, or with a body that cannot be parsed, falls through to
    // invalidAnswer.
    if (status == 400 || status == 401) {
        try {
            if (net::optionalString(net::parseStrictJson(body, 8), "error") == "invalid_grant")
                return std::make_exception_ptr(
                    IdentityError(IdentityErrorKind::invalidGrant, "The identity service ended the session"));
        } catch (const std::exception&) {
        }
    }
    return std::make_exception_ptr(IdentityError(
        IdentityErrorKind::invalidAnswer, "The identity service answered with status " + std::to_string(status)));
}

QByteArray formOf(const std::vector<std::pair<std::string, std::string>>& items) {
    QByteArray form;
    for (const auto& [key, value] : items) {
        // Keys and values are percent-encoded and pairs joined with '&', so the pairs scope
        // "openid profile" and state "x" become scope=openid%20profile&state=x.
        if (!form.isEmpty()) form += '&';
        form += QUrl::toPercentEncoding(QString::fromStdString(key)) + '=' +
                QUrl::toPercentEncoding(QString::fromStdString(value));
    }
    return form;
}

// Copies a settled future into another promise without translating, because exchange() already
// rejects through translate().
template <class T> void forward(QFuture<T> future, QObject* context, std::shared_ptr<QPromise<T>> promise) {
    net::settle(
        future, context,
        [promise](T value) {
            promise->addResult(std::move(value));
            promise->finish();
        },
        [promise](std::exception_ptr error) {
            promise->setException(error);
            promise->finish();
        });
}

template <class T> std::shared_ptr<QPromise<T>> startedPromise() {
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    return promise;
}

template <class T> void reject(const std::shared_ptr<QPromise<T>>& promise, std::exception_ptr error) {
    // Every rejection made through this helper is translated, so callers only see the identity
    // error kinds.
    promise->setException(translate(error));
    promise->finish();
}

} // namespace

std::string randomUrlSafe(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    // RAND_bytes returns 1 on success, and any other result is turned into an exception.
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1)
        throw std::runtime_error("No random bytes are available");
    return base64Url(buffer.data(), buffer.size());
}

std::string codeChallengeS256(const std::string& verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // The S256 challenge is the SHA-256 of the verifier, base64url without padding: 32 digest
    // bytes give 43 characters.
    EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr);
    return base64Url(digest, size);
}

bool Credentials::isExpired(std::int64_t now) const {
    // A set counts as expired at the very second of expiresAt, not one second later.
    return now >= expiresAt;
}

json Credentials::toJson() const {
    json out = json::object();
    out["accessToken"] = accessToken;
    out["tokenType"] = tokenType;
    out["expiresAt"] = expiresAt;
    // Absent optional fields are left out of the JSON, and fromJson reads them back as absent.
    if (refreshToken) out["refreshToken"] = *refreshToken;
    if (idToken) out["idToken"] = *idToken;
    if (scope) out["scope"] = *scope;
    return out;
}

Credentials Credentials::fromJson(const json& in) {
    try {
        Credentials c;
        c.accessToken = net::requiredString(in, "accessToken");
        c.tokenType = net::requiredString(in, "tokenType");
        c.expiresAt = net::requiredInt64(in, "expiresAt", 0);
        c.refreshToken = net::optionalString(in, "refreshToken");
        c.idToken = net::optionalString(in, "idToken");
        c.scope = net::optionalString(in, "scope");
        return c;
    } catch (const net::JsonAnswerError&) {
        // Only JSON shape errors are mapped here; other exceptions pass through unchanged.
        throw IdentityError(IdentityErrorKind::invalidAnswer, "The stored credentials cannot be read");
    }
}

bool DesktopBrowserLauncher::openUrl(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

OidcClient::OidcClient(net::HttpClient& http, IdentityConfig config, BrowserLauncher& browser, QObject* parent)
    : QObject(parent), http_(http), config_(std::move(config)), browser_(browser) {}

QFuture<ProviderMetadata> OidcClient::discover() {
    // After the first success, metadata comes from memory. A failure is not cached, so the next
    // call fetches again.
    if (metadata_) return QtFuture::makeReadyFuture(*metadata_);
    auto promise = startedPromise<ProviderMetadata>();
    QString issuer = config_.issuer.toString(QUrl::FullyEncoded);
    // Trailing slashes are dropped, so an issuer configured with a final '/' matches one announced
    // without it, and the well-known path gets a single slash.
    while (issuer.endsWith('/'))
        issuer.chop(1);
    net::HttpRequest request;
    request.url = QUrl(issuer + "/.well-known/openid-configuration");
    request.inactivityTimeout = config_.requestTimeout;
    request.maxResponseBytes = maxAnswerBytes;
    net::settle(
        http_.send(request), this,
        [this, promise, issuer](const net::HttpResponse& response) {
            try {
                if (!response.ok()) std::rethrow_exception(statusError(response.status, response.body));
                const json doc = net::parseStrictJson(response.body, 16);
                QString named = QString::fromStdString(net::requiredString(doc, "issuer"));
                while (named.endsWith('/'))
                    named.chop(1);
                // The document must name the configured issuer, after the same slash trimming, or
                // no endpoint from it is used.
                if (named != issuer)
                    throw IdentityError(IdentityErrorKind::invalidAnswer, "The identity service named another issuer");
                ProviderMetadata meta;
                meta.authorizationEndpoint = endpoint(doc, "authorization_endpoint", true);
                meta.tokenEndpoint = endpoint(doc, "token_endpoint", true);
                meta.userinfoEndpoint = endpoint(doc, "userinfo_endpoint", true);
                // The end-session endpoint is optional; it is set only when present and valid.
                if (QUrl end = endpoint(doc, "end_session_endpoint", false); end.isValid()) meta.endSessionEndpoint = end;
                metadata_ = meta;
                promise->addResult(meta);
                promise->finish();
            } catch (...) {
                reject(promise, std::current_exception());
            }
        },
        [promise](std::exception_ptr error) { reject(promise, error); });
    return promise->future();
}

QFuture<Credentials> OidcClient::signIn(const std::string& scope,
                                        std::vector<std::pair<std::string, std::string>> extraParameters,
                                        std::shared_ptr<net::CancelToken> cancel) {
    auto promise = startedPromise<Credentials>();
    net::settle(
        discover(), this,
        [=, this](const ProviderMetadata& meta) {
            // The listener has this client as its parent, and each path below deletes it, either
            // at once or with deleteLater.
            auto* listener = new LoopbackRedirectListener(this);
            if (!listener->listen()) {
                delete listener;
                return reject(promise, std::make_exception_ptr(IdentityError(
                                           IdentityErrorKind::network, "The sign-in could not listen for the browser")));
            }
            // A 32-byte verifier gives 43 characters, and state and nonce each get 16 random
            // bytes, that is 22 characters.
            const std::string verifier = randomUrlSafe(32);
            const std::string state = randomUrlSafe(16);
            const std::string redirect = listener->redirectUri().toString().toStdString();
            std::vector<std::pair<std::string, std::string>> query = {
                {"response_type", "code"},
                {"client_id", config_.clientID},
                {"redirect_uri", redirect},
                {"scope", scope},
                {"state", state},
                {"nonce", randomUrlSafe(16)},
                {"code_challenge", codeChallengeS256(verifier)},
                {"code_challenge_method", "S256"},
                {"audience", config_.audience},
            };
            // Extra parameters are appended after the standard ones, so a key already present is
            // sent twice, not replaced.
            query.insert(query.end(), extraParameters.begin(), extraParameters.end());
            QUrl authorize = meta.authorizationEndpoint;
            // Any query the authorization endpoint already carries is kept, joined to the new one
            // with '&'.
            const QByteArray existing = authorize.query(QUrl::FullyEncoded).toUtf8();
            authorize.setQuery(QString::fromLatin1((existing.isEmpty() ? "" : existing + "&") + formOf(query)),
                               QUrl::StrictMode);
            // The listener gets the expected state, the configured time limit and the cancel token
            // before the browser is opened.
            auto waited = listener->wait(state, config_.browserWaitLimit, cancel);
            // When no browser opens, the listener is deleted at once and the waited future is not
            // settled through here.
            if (!browser_.openUrl(authorize)) {
                delete listener;
                return reject(promise, std::make_exception_ptr(
                                           IdentityError(IdentityErrorKind::browser, "No web browser could be opened")));
            }
            net::settle(
                waited, this,
                [=, this](const RedirectResult& result) {
                    listener->deleteLater();
                    if (result.error) {
                        // access_denied becomes its own kind; every other error code in the
                        // redirect counts as invalidAnswer.
                        const auto kind = *result.error == "access_denied" ? IdentityErrorKind::accessDenied
                                                                            : IdentityErrorKind::invalidAnswer;
                        return reject(promise, std::make_exception_ptr(
                                                   IdentityError(kind, "The identity service refused the sign-in")));
                    }
                    // The code must be present, non-empty and at most 4096 characters before it is
                    // sent to the token endpoint.
                    if (!result.code || result.code->empty() || result.code->size() > 4096)
                        return reject(promise, std::make_exception_ptr(invalidAnswer()));
                    const QByteArray form = formOf({{"grant_type", "authorization_code"},
                                                    {"code", *result.code},
                                                    {"redirect_uri", redirect},
                                                    {"client_id", config_.clientID},
                                                    {"code_verifier", verifier}});
                    // A sign-in passes no previous set, so its credentials hold only what the
                    // token answer gives.
                    forward(exchange(meta.tokenEndpoint, form, std::nullopt), this, promise);
                },
                [promise, listener](std::exception_ptr error) {
                    listener->deleteLater();
                    reject(promise, error);
                });
        },
        [promise](std::exception_ptr error) { reject(promise, error); });
    return promise->future();
}

QFuture<Credentials> OidcClient::refresh(const Credentials& current) {
    // A set without a refresh token fails at once with noCredentials, before any discovery or
    // network traffic.
    if (!current.refreshToken)
        return net::failedFuture<Credentials>(std::make_exception_ptr(
            IdentityError(IdentityErrorKind::noCredentials, "The session cannot be renewed")));
    auto promise = startedPromise<Credentials>();
    net::settle(
        discover(), this,
        [=, this](const ProviderMetadata& meta) {
            const QByteArray form = formOf({{"grant_type", "refresh_token"},
                                            {"refresh_token", *current.refreshToken},
                                            {"client_id", config_.clientID}});
            forward(exchange(meta.tokenEndpoint, form, current), this, promise);
        },
        [promise](std::exception_ptr error) { reject(promise, error); });
    return promise->future();
}

QFuture<Credentials> OidcClient::exchange(const QUrl& tokenEndpoint, QByteArray form,
                                          std::optional<Credentials> previous) {
    auto promise = startedPromise<Credentials>();
    net::HttpRequest request;
    request.method = "POST";
    request.url = tokenEndpoint;
    request.header("Content-Type", "application/x-www-form-urlencoded").header("Accept", "application/json");
    request.body = std::move(form);
    request.carriesCredential = true;
    request.inactivityTimeout = config_.requestTimeout;
    request.maxResponseBytes = maxAnswerBytes;
    net::settle(
        http_.send(request), this,
        [promise, previous](const net::HttpResponse& response) {
            try {
                if (!response.ok()) std::rethrow_exception(statusError(response.status, response.body));
                const json doc = net::parseStrictJson(response.body, 8);
                Credentials c;
                c.accessToken = net::requiredString(doc, "access_token");
                if (!isTokenText(c.accessToken)) throw invalidAnswer();
                c.tokenType = net::requiredString(doc, "token_type");
                // Only the Bearer token type is accepted, in any letter case.
                if (QString::fromStdString(c.tokenType).compare("Bearer", Qt::CaseInsensitive) != 0)
                    throw invalidAnswer();
                // expires_in must lie between 1 and maxExpiresIn, and it counts from the local
                // clock when the answer arrives. An answer with 3600 at time 1000 gives expiresAt
                // 4600.
                c.expiresAt = nowUnix() + net::requiredInt64(doc, "expires_in", 1, maxExpiresIn);
                c.refreshToken = optionalToken(doc, "refresh_token");
                c.idToken = optionalToken(doc, "id_token");
                c.scope = net::optionalString(doc, "scope");
                // A refresh answer may leave out the refresh token, the id token or the scope. The
                // earlier values then carry over, so a service that keeps the same refresh token
                // still leaves a renewable set.
                if (previous) {
                    if (!c.refreshToken) c.refreshToken = previous->refreshToken;
                    if (!c.idToken) c.idToken = previous->idToken;
                    if (!c.scope) c.scope = previous->scope;
                }
                promise->addResult(std::move(c));
                promise->finish();
            } catch (...) {
                reject(promise, std::current_exception());
            }
        },
        [promise](std::exception_ptr error) { reject(promise, error); });
    return promise->future();
}

QFuture<UserInfo> OidcClient::userInfo(const std::string& accessToken) {
    auto promise = startedPromise<UserInfo>();
    net::settle(
        discover(), this,
        [=, this](const ProviderMetadata& meta) {
            net::HttpRequest request;
            request.url = meta.userinfoEndpoint;
            request.bearer(accessToken).header("Accept", "application/json");
            request.inactivityTimeout = config_.requestTimeout;
            request.maxResponseBytes = maxAnswerBytes;
            net::settle(
                http_.send(request), this,
                [promise](const net::HttpResponse& response) {
                    try {
                        if (!response.ok()) std::rethrow_exception(statusError(response.status, response.body));
                        const json doc = net::parseStrictJson(response.body, 8);
                        UserInfo info;
                        info.sub = net::requiredString(doc, "sub");
                        // An empty subject is rejected even though the field is present.
                        if (info.sub.empty()) throw invalidAnswer();
                        info.email = net::optionalString(doc, "email");
                        info.name = net::optionalString(doc, "name");
                        info.picture = net::optionalString(doc, "picture");
                        promise->addResult(std::move(info));
                        promise->finish();
                    } catch (...) {
                        reject(promise, std::current_exception());
                    }
                },
                [promise](std::exception_ptr error) { reject(promise, error); });
        },
        [promise](std::exception_ptr error) { reject(promise, error); });
    return promise->future();
}

QFuture<void> OidcClient::endSession(const std::optional<std::string>& idToken) {
    auto promise = startedPromise<void>();
    net::settle(
        discover(), this,
        [=, this](const ProviderMetadata& meta) {
            // Without an end-session endpoint, nothing is opened and the future still finishes.
            if (meta.endSessionEndpoint) {
                std::vector<std::pair<std::string, std::string>> query = {{"client_id", config_.clientID}};
                if (idToken) query.emplace_back("id_token_hint", *idToken);
                QUrl url = *meta.endSessionEndpoint;
                url.setQuery(QString::fromLatin1(formOf(query)), QUrl::StrictMode);
                // Whether the browser opened is not checked, so the future finishes either way.
                browser_.openUrl(url);
            }
            promise->finish();
        },
        [promise](std::exception_ptr error) { reject(promise, error); });
    return promise->future();
}

} // namespace qv::identity
