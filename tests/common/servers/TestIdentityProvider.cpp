/*
 * Runs the fake OpenID provider and the account server over loopback HTTP. The authorize handler
 * validates the request, stores a one-time code bound to the challenge and redirect URI, and
 * redirects back. The token handler redeems that code against the verifier, or spends a refresh
 * token, and then issues a fresh set through issue. Handlers hold the recursive mutex, so issue
 * can lock it again from inside them. Token and registration delays are read under the lock but
 * slept outside it.
 */
#include "TestIdentityProvider.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

namespace qv::test {

using nlohmann::json;

namespace {

// Computes the PKCE S256 challenge: base64url of the SHA-256 digest without padding, 43 characters
// for the 32-byte hash, which matches the length that /authorize requires.
std::string s256(const std::string& verifier) {
    return QCryptographicHash::hash(QByteArray::fromStdString(verifier), QCryptographicHash::Sha256)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

bool isLoopbackCallback(const std::string& uri) {
    const std::string prefix = "http://127.0.0.1:";
    if (!uri.starts_with(prefix)) return false;
    const auto slash = uri.find('/', prefix.size());
    return slash != std::string::npos && uri.substr(slash) == "/callback" && slash > prefix.size();
}

void oauthError(httplib::Response& res, int status, const std::string& error) {
    res.status = status;
    res.set_content(json{{"error", error}}.dump(), "application/json");
}

} // namespace

std::string TestIdentityProvider::next(const std::string& prefix) {
    // The counter keeps tokens distinct; for example, the first call with "at" gives a token
    // starting "at-1-".
    std::string token = prefix + "-" + std::to_string(++counter_) + "-" + std::to_string(std::rand());
    issuedTokens.insert(token);
    return token;
}

TestIdentityProvider::Issued TestIdentityProvider::issue() {
    std::lock_guard lock(mutex);
    // The id token is three dot-separated parts with a fresh next("id") in the middle; next
    // records only that middle part, so the whole token is recorded here.
    Issued issued{next("at"), next("rt"), "eyJhbGciOiJub25lIn0." + next("id") + ".sig"};
    issuedTokens.insert(issued.idToken);
    liveAccess_.insert(issued.accessToken);
    liveRefresh_.insert(issued.refreshToken);
    return issued;
}

TestIdentityProvider::TestIdentityProvider() {
    auto& s = server_.server;
    s.Get("/.well-known/openid-configuration", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        ++discoveryRequests;
        // discoveryBody replaces the whole document; without it, endpointBase moves the four
        // endpoints while issuerOverride changes only the named issuer.
        if (discoveryBody) return res.set_content(*discoveryBody, "application/json");
        const std::string base = endpointBase.value_or(issuer());
        res.set_content(json{{"issuer", issuerOverride.value_or(issuer())},
                             {"authorization_endpoint", base + "/authorize"},
                             {"token_endpoint", base + "/oauth/token"},
                             {"userinfo_endpoint", base + "/userinfo"},
                             {"end_session_endpoint", base + "/logout"}}
                            .dump(),
                        "application/json");
    });
    s.Get("/authorize", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        ++authorizeRequests;
        lastAuthorize.clear();
        for (const auto& [key, value] : req.params)
            lastAuthorize[key] = value;
        const std::string redirect = req.get_param_value("redirect_uri");
        // Any failed check answers 400 with no redirect at all.
        if (req.get_param_value("client_id") != clientID || !isLoopbackCallback(redirect) ||
            req.get_param_value("code_challenge_method") != "S256" ||
            req.get_param_value("code_challenge").size() != 43 || req.get_param_value("response_type") != "code") {
            res.status = 400;
            return res.set_content("bad authorization request", "text/plain");
        }
        // The state received is recorded even when callbackState sends a different one back.
        issuedTokens.insert(req.get_param_value("state"));
        const std::string state = callbackState.value_or(req.get_param_value("state"));
        std::string target = redirect + "?state=" + httplib::detail::encode_query_param(state);
        // deny adds an error and no code, while omitCode sends only the state.
        if (deny) {
            target += "&error=access_denied";
        } else if (!omitCode) {
            const std::string code = next("code");
            codes_[code] = PendingCode{req.get_param_value("code_challenge"), redirect};
            target += "&code=" + httplib::detail::encode_query_param(code);
        }
        res.set_redirect(target);
    });
    s.Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
        int delay;
        {
            std::lock_guard lock(mutex);
            delay = tokenDelayMs;
        }
        // Sleeping outside the lock lets other endpoints keep answering during the delay.
        if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        std::lock_guard lock(mutex);
        lastToken.clear();
        for (const auto& [key, value] : req.params)
            lastToken[key] = value;
        // Forced faults come before the client and grant checks, so they answer every token
        // request.
        if (tokenRedirect) return res.set_redirect(*tokenRedirect);
        if (tokenStatus != 200) return oauthError(res, tokenStatus, "server_error");
        if (req.get_param_value("client_id") != clientID) return oauthError(res, 401, "invalid_client");
        const std::string grant = req.get_param_value("grant_type");
        if (grant == "authorization_code") {
            const auto it = codes_.find(req.get_param_value("code"));
            const std::string verifier = req.get_param_value("code_verifier");
            issuedTokens.insert(verifier);
            if (it == codes_.end() || it->second.redirectUri != req.get_param_value("redirect_uri") ||
                s256(verifier) != it->second.challenge)
                return oauthError(res, 400, "invalid_grant");
            // A code is erased only on success, so a second exchange gets invalid_grant, while
            // failed attempts leave the code usable.
            codes_.erase(it);
            ++codeExchanges;
        } else if (grant == "refresh_token") {
            // erase returns 0 for an unknown or already spent token, so reusing a rotated refresh
            // token is refused and counted.
            if (!liveRefresh_.erase(req.get_param_value("refresh_token"))) {
                ++refusedRefreshes;
                return oauthError(res, 400, "invalid_grant");
            }
            ++refreshes;
        } else {
            return oauthError(res, 400, "unsupported_grant_type");
        }
        // With tokenBody set, the code or refresh token is still consumed but no new tokens are
        // issued.
        if (tokenBody) return res.set_content(*tokenBody, "application/json");
        const Issued issued = issue();
        res.set_content(json{{"access_token", issued.accessToken},
                             {"refresh_token", issued.refreshToken},
                             {"id_token", issued.idToken},
                             {"token_type", "Bearer"},
                             {"scope", "openid profile email offline_access"},
                             {"expires_in", expiresIn}}
                            .dump(),
                        "application/json");
    });
    s.Get("/userinfo", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        ++userinfoRequests;
        const std::string auth = req.get_header_value("Authorization");
        // Only access tokens made by issue pass this check, and this handler never removes any.
        if (!auth.starts_with("Bearer ") || !liveAccess_.contains(auth.substr(7))) {
            res.status = 401;
            return;
        }
        if (userinfoStatus != 200) {
            res.status = userinfoStatus;
            return;
        }
        if (userinfoBody) return res.set_content(*userinfoBody, "application/json");
        json body{{"sub", user.sub}};
        if (user.email) body["email"] = *user.email;
        if (user.name) body["name"] = *user.name;
        if (user.picture) body["picture"] = *user.picture;
        res.set_content(body.dump(), "application/json");
    });
    s.Get("/logout", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        ++endSessionRequests;
        // A logout without the hint leaves the previous hint in place.
        if (req.has_param("id_token_hint")) lastEndSessionHint = req.get_param_value("id_token_hint");
        res.set_content("signed out", "text/plain");
    });
    server_.start();
}

// Registers one endpoint that waits out any delay, records the header and body, and answers with
// registerStatus and no body.
TestAccountServer::TestAccountServer() {
    server_.server.Post("/api/users/register", [this](const httplib::Request& req, httplib::Response& res) {
        int delay;
        {
            std::lock_guard lock(mutex);
            delay = registerDelayMs;
        }
        if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        std::lock_guard lock(mutex);
        ++registrations;
        lastAuthorization = req.get_header_value("Authorization");
        lastBody = req.body;
        res.status = registerStatus;
    });
    server_.start();
}

} // namespace qv::test
