#pragma once

#include <QFuture>
#include <QObject>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/Error.h"

namespace qv::net {
class CancelToken;
class HttpClient;
} // namespace qv::net

namespace qv::identity {

enum class IdentityErrorKind {
    network,       // no answer, or a 5xx: worth trying again later
    invalidGrant,  // the identity service refused the refresh token
    accessDenied,  // the person or the service refused the sign-in
    cancelled,     // the person cancelled the sign-in
    timedOut,      // the browser step did not come back within the wait limit
    invalidAnswer, // an answer that breaks the protocol or our limits
    browser,       // no browser could be opened
    noCredentials, // nothing stored to give or renew
};

class IdentityError : public Error {
public:
    IdentityError(IdentityErrorKind kind, std::string message)
        : Error(std::move(message)), kind_(kind) {}
    IdentityErrorKind kind() const { return kind_; }

private:
    IdentityErrorKind kind_;
};

struct IdentityConfig {
    QUrl issuer;
    std::string clientID;
    std::string audience;
    // How long the browser step may take before the sign-in gives up.
    std::chrono::milliseconds browserWaitLimit{std::chrono::minutes(5)};
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
};

struct ProviderMetadata {
    QUrl authorizationEndpoint;
    QUrl tokenEndpoint;
    QUrl userinfoEndpoint;
    std::optional<QUrl> endSessionEndpoint;
};

// The identity service's credential set. `expiresAt` is in Unix seconds.
struct Credentials {
    std::string accessToken;
    std::string tokenType;
    std::int64_t expiresAt = 0;
    std::optional<std::string> refreshToken;
    std::optional<std::string> idToken;
    std::optional<std::string> scope;

    bool isExpired(std::int64_t nowUnixSeconds) const;
    // Our own stored form; fromJson throws IdentityError(invalidAnswer) on anything else.
    nlohmann::json toJson() const;
    static Credentials fromJson(const nlohmann::json& json);
};

struct UserInfo {
    std::string sub;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> picture;
};

// Opens an address in the person's browser.
class BrowserLauncher {
public:
    virtual ~BrowserLauncher() = default;
    virtual bool openUrl(const QUrl& url) = 0;
};

// The desktop's default browser.
class DesktopBrowserLauncher : public BrowserLauncher {
public:
    bool openUrl(const QUrl& url) override;
};

// An OpenID Connect client for a native program: authorization code with PKCE (S256), `state` and
// `nonce`, the redirect taken by a one-shot listener on 127.0.0.1 (RFC 8252). Main thread only.
class OidcClient : public QObject {
    Q_OBJECT
public:
    OidcClient(net::HttpClient& http, IdentityConfig config, BrowserLauncher& browser, QObject* parent = nullptr);

    const IdentityConfig& config() const { return config_; }

    // The provider's endpoints; the issuer must be ours and every endpoint https or loopback.
    QFuture<ProviderMetadata> discover();
    // The browser sign-in and the code exchange. `extraParameters` go to the authorization request.
    QFuture<Credentials> signIn(const std::string& scope,
                                std::vector<std::pair<std::string, std::string>> extraParameters,
                                std::shared_ptr<net::CancelToken> cancel = {});
    // A new set for the refresh token; a missing refresh or ID token in the answer keeps the old one.
    QFuture<Credentials> refresh(const Credentials& current);
    QFuture<UserInfo> userInfo(const std::string& accessToken);
    // Asks the browser to end the provider's own session; done once the browser was asked.
    QFuture<void> endSession(const std::optional<std::string>& idToken);

private:
    QFuture<Credentials> exchange(const QUrl& tokenEndpoint, QByteArray form, std::optional<Credentials> previous);

    net::HttpClient& http_;
    IdentityConfig config_;
    BrowserLauncher& browser_;
    std::optional<ProviderMetadata> metadata_;
};

// Random bytes in base64url without padding (OpenSSL's generator).
std::string randomUrlSafe(std::size_t bytes);
// The S256 code challenge of a verifier.
std::string codeChallengeS256(const std::string& verifier);

} // namespace qv::identity
