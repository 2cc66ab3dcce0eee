#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "LoopbackHttpServer.h"

namespace qv::test {

// An OpenID Connect provider on 127.0.0.1 for tests and benchmarks: discovery, authorize (client id,
// loopback redirect and S256 challenge checked), token (verifier checked, rotating refresh tokens,
// invalid_grant on reuse), userinfo and end-session, with counters and fault switches.
// Settings may be changed between requests; every member is guarded by `mutex`.
class TestIdentityProvider {
public:
    struct User {
        std::string sub = "auth0|user-1";
        std::optional<std::string> email = "ada@example.org";
        std::optional<std::string> name = "Ada";
        std::optional<std::string> picture;
    };

    std::string clientID = "quaverloom-test-client";
    User user;
    bool deny = false;
    int expiresIn = 3600;
    // Faults.
    std::optional<std::string> discoveryBody;   // replaces the discovery document
    std::optional<std::string> issuerOverride;  // the issuer the document names
    std::optional<std::string> endpointBase;    // replaces the base of the named endpoints
    std::optional<std::string> callbackState;   // the state sent back to the redirect
    bool omitCode = false;
    std::optional<std::string> tokenBody;       // replaces a successful token answer
    std::optional<std::string> tokenRedirect;   // the token endpoint answers with this redirect
    int tokenStatus = 200;                      // a status other than 200 answers every token request
    int userinfoStatus = 200;
    std::optional<std::string> userinfoBody;
    int tokenDelayMs = 0;

    // What was asked.
    std::map<std::string, std::string> lastAuthorize;
    std::map<std::string, std::string> lastToken;
    std::optional<std::string> lastEndSessionHint;
    std::set<std::string> issuedTokens; // every token, code and verifier handed out or received

    std::atomic<int> discoveryRequests = 0;
    std::atomic<int> authorizeRequests = 0;
    std::atomic<int> codeExchanges = 0;
    std::atomic<int> refreshes = 0;
    std::atomic<int> refusedRefreshes = 0;
    std::atomic<int> userinfoRequests = 0;
    std::atomic<int> endSessionRequests = 0;

    mutable std::recursive_mutex mutex;

    TestIdentityProvider();
    std::string issuer() const { return server_.base(); }
    int requests() const {
        return discoveryRequests + authorizeRequests + codeExchanges + refreshes + refusedRefreshes +
               userinfoRequests + endSessionRequests;
    }
    // Issues a credential set directly, as a sign-in would have: {access, refresh, id}.
    struct Issued {
        std::string accessToken, refreshToken, idToken;
    };
    Issued issue();
    void stop() { server_.stop(); }

private:
    struct PendingCode {
        std::string challenge, redirectUri;
    };
    std::string next(const std::string& prefix);

    LoopbackHttpServer server_;
    int counter_ = 0;
    std::map<std::string, PendingCode> codes_;
    std::set<std::string> liveRefresh_;
    std::set<std::string> liveAccess_;
};

// The server's account API: for now the registration endpoint.
class TestAccountServer {
public:
    int registerStatus = 201;
    int registerDelayMs = 0;
    std::atomic<int> registrations = 0;
    std::string lastAuthorization;
    std::string lastBody;
    mutable std::recursive_mutex mutex;

    TestAccountServer();
    std::string base() const { return server_.base() + "/"; }
    void stop() { server_.stop(); }

private:
    LoopbackHttpServer server_;
};

} // namespace qv::test
