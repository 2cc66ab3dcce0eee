/*
 * Tests an OpenID Connect sign-in, refresh and credential cache against a local test identity
 * provider and a scripted browser. Each test builds its own `Fixture`, so provider counters,
 * browser settings and listener ports never carry over between tests. `await` blocks on a returned
 * future, and `pumpUntil` keeps waiting until its predicate holds or its time runs out. The
 * provider records the last authorize and token requests under its mutex, and the assertions read
 * those records. The loopback tests check the redirect listener on its own: which requests it
 * accepts, and which local address it is bound to.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "AwaitFuture.h"
#include "identity/CredentialsManager.h"
#include "identity/LoopbackRedirectListener.h"
#include "net/Http.h"
#include "servers/TestBrowser.h"
#include "servers/TestIdentityProvider.h"

namespace qv::test {
namespace {

using namespace qv::identity;

// Awaits the future and returns the kind of the `IdentityError` it throws. Any other exception
// propagates. If the future succeeds, it records a test failure and returns `network`, so the
// caller's comparison still runs.
IdentityErrorKind failureOf(auto future) {
    try {
        await(future);
    } catch (const IdentityError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no IdentityError";
    return IdentityErrorKind::network;
}

// Member order matters: `provider` is constructed first because the client's config reads
// `provider.issuer()` and `provider.clientID`, and `browser` and `http` must exist before the
// client that holds them.
struct Fixture {
    TestIdentityProvider provider;
    TestBrowser browser;
    net::HttpClient http;
    OidcClient client{http,
                      IdentityConfig{QUrl(QString::fromStdString(provider.issuer())), provider.clientID, "api://test",
                                     std::chrono::milliseconds(1500)},
                      browser};
};

TEST(OidcSignIn, CodeFlowWithPkceStateAndTheGivenParameters) {
    Fixture f;
    const auto credentials =
        await(f.client.signIn("openid profile email offline_access", {{"screen_hint", "signup"}, {"prompt", "login"}}));
    // A count of one means the single token request carried a verifier that the provider accepted.
    EXPECT_EQ(f.provider.codeExchanges, 1) << "the provider checked the verifier against the S256 challenge";
    EXPECT_TRUE(credentials.accessToken.starts_with("at-"));
    EXPECT_TRUE(credentials.refreshToken && credentials.refreshToken->starts_with("rt-"));
    EXPECT_TRUE(credentials.idToken);
    // Allows 5 seconds of slack around a one-hour lifetime measured from now.
    EXPECT_NEAR(credentials.expiresAt, std::time(nullptr) + 3600, 5);
    // The provider's server thread writes `lastAuthorize` and `lastToken`, so they are read under
    // its mutex.
    std::lock_guard lock(f.provider.mutex);
    auto& asked = f.provider.lastAuthorize;
    EXPECT_EQ(asked["scope"], "openid profile email offline_access");
    EXPECT_EQ(asked["audience"], "api://test");
    EXPECT_EQ(asked["screen_hint"], "signup");
    EXPECT_EQ(asked["prompt"], "login");
    EXPECT_GE(asked["state"].size(), 22u);
    EXPECT_GE(asked["nonce"].size(), 22u);
    // A 43-character verifier that differs from the challenge shows the challenge is derived from
    // the verifier rather than sent as the verifier itself.
    EXPECT_EQ(f.provider.lastToken["code_verifier"].size(), 43u);
    EXPECT_NE(f.provider.lastToken["code_verifier"], asked["code_challenge"]);

    // The listener is closed once the sign-in came back.
    f.browser.join();
    // The origin is the redirect URI with its path removed. After the join, a request to it must
    // fail to connect, which gives a false `Result`.
    httplib::Client late(QUrl(QString::fromStdString(asked["redirect_uri"])).adjusted(QUrl::RemovePath).toString().toStdString());
    EXPECT_FALSE(late.Get("/callback?state=x"));
}

// Each of the four cases uses a fresh fixture so that one scenario's provider or browser settings
// cannot leak into the next.
TEST(OidcSignIn, RefusalsCancelsAndSilenceEndTheSignIn) {
    {
        Fixture f;
        f.provider.deny = true;
        EXPECT_EQ(failureOf(f.client.signIn("openid", {})), IdentityErrorKind::accessDenied);
    }
    {
        Fixture f;
        f.browser.follow = false;
        EXPECT_EQ(failureOf(f.client.signIn("openid", {})), IdentityErrorKind::timedOut);
    }
    {
        Fixture f;
        f.browser.follow = false;
        auto cancel = std::make_shared<net::CancelToken>();
        auto future = f.client.signIn("openid", {}, cancel);
        // Cancelling only once the browser has opened a URL makes the cancel land while the flow
        // waits for the redirect, not before it starts.
        ASSERT_TRUE(pumpUntil([&] { return !f.browser.opened().empty(); }));
        cancel->cancel();
        EXPECT_EQ(failureOf(future), IdentityErrorKind::cancelled);
    }
    {
        Fixture f;
        f.browser.available = false;
        EXPECT_EQ(failureOf(f.client.signIn("openid", {})), IdentityErrorKind::browser);
    }
}

TEST(LoopbackListener, OnlyTheRequestWithTheExpectedStateEndsTheWait) {
    LoopbackRedirectListener listener;
    ASSERT_TRUE(listener.listen());
    auto future = listener.wait("expected-state", std::chrono::seconds(10), {});
    const std::string origin = listener.redirectUri().adjusted(QUrl::RemovePath).toString().toStdString();
    // The peer thread writes these statuses, and they are read only after `peer.join()`.
    std::atomic<int> statuses[4] = {};
    std::thread peer([&] {
        httplib::Client c(origin);
        auto status = [](const httplib::Result& r) { return r ? r->status : -1; };
        // A forged state, a wrong path and an oversized request (a 9000-byte pad) must each be
        // refused without ending the wait. Only the fourth request completes the future.
        statuses[0] = status(c.Get("/callback?state=forged&code=stolen"));
        statuses[1] = status(c.Get("/elsewhere?state=expected-state&code=x"));
        statuses[2] = status(c.Get(("/callback?state=expected-state&code=x&pad=" + std::string(9000, 'p')).c_str()));
        statuses[3] = status(c.Get("/callback?state=expected-state&code=the%2Bcode"));
    });
    const RedirectResult result = await(future);
    peer.join();
    EXPECT_EQ(statuses[0], 400);
    EXPECT_EQ(statuses[1], 404);
    EXPECT_EQ(statuses[2], 400);
    EXPECT_EQ(statuses[3], 200);
    // The `%2B` in the query is percent-decoded, so the code comes back as `the+code`.
    EXPECT_EQ(result.code, "the+code");
}

// The local addresses of the listening TCP sockets on `port`, as the kernel lists them (hex, in
// /proc/net/tcp and tcp6 order).
std::vector<std::string> listeningAddresses(int port) {
    std::vector<std::string> found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // Skips the column header line of the table.
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            // The first four whitespace-separated columns are the slot, the local address as hex
            // `address:port`, the remote address, and the state.
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue; // 0A: listening
            // The port after the last colon is hex, so it is parsed with base 16.
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) found.push_back(local.substr(0, colon));
        }
    }
    return found;
}

// Catches: the redirect listener bound to every interface (where another machine could deliver a
// forged redirect) instead of 127.0.0.1 alone.
TEST(LoopbackListener, ListensOn127001Only) {
    LoopbackRedirectListener listener;
    ASSERT_TRUE(listener.listen());
    const QUrl uri = listener.redirectUri();
    EXPECT_EQ(uri.host(), "127.0.0.1");
    // Exactly one listening entry is expected across both tables, so no wildcard and no IPv6
    // socket shares the port.
    EXPECT_EQ(listeningAddresses(uri.port()), std::vector<std::string>{"0100007F"});
}

TEST(OidcRefresh, RotatesAndTellsARefusedTokenFromAnOutage) {
    Fixture f;
    const auto first = f.provider.issue();
    Credentials held{first.accessToken, "Bearer", 0, first.refreshToken, first.idToken, std::nullopt};
    const Credentials renewed = await(f.client.refresh(held));
    EXPECT_NE(renewed.refreshToken, held.refreshToken);
    // After rotation, the old refresh token is spent, and the provider's refusal must surface as
    // `invalidGrant`, not as a network error.
    EXPECT_EQ(failureOf(f.client.refresh(held)), IdentityErrorKind::invalidGrant) << "a spent refresh token";
    f.provider.tokenStatus = 503;
    // A 503 from the token endpoint and a stopped provider are both outages, so each maps to
    // `network`, distinct from a refused grant.
    EXPECT_EQ(failureOf(f.client.refresh(renewed)), IdentityErrorKind::network);
    f.provider.stop();
    EXPECT_EQ(failureOf(f.client.refresh(renewed)), IdentityErrorKind::network);
}

TEST(CredentialsManager, RenewsOnceForOverlappingCallersAndReadsTheStoreOnce) {
    Fixture f;
    keychain::MemorySecureStore store;
    const auto issued = f.provider.issue();
    Credentials expired{issued.accessToken, "Bearer", 1000, issued.refreshToken, issued.idToken, std::nullopt};
    // Seeds the store with the expired credentials as JSON under the key the manager is given.
    store.items[{"svc", "credentials"}] = QByteArray::fromStdString(expired.toJson().dump());
    CredentialsManager manager(store, f.client, "svc");

    // A slow answer keeps the renewal in flight while the second caller asks; the counters are read
    // once any second renewal would have come back too.
    const auto setDelay = [&](int ms) {
        std::lock_guard lock(f.provider.mutex);
        f.provider.tokenDelayMs = ms;
    };
    // With a 300 ms answer, the first refresh is still in flight when `b` is requested, so `b`
    // must join it rather than start its own.
    setDelay(300);
    auto a = manager.credentials();
    auto b = manager.credentials();
    const Credentials first = await(a);
    const Credentials second = await(b);
    // The predicate is never true, so this just waits the full 1000 ms, giving any duplicate
    // refresh time to reach the provider before the counters are read.
    pumpUntil([] { return false; }, 1000);
    EXPECT_EQ(f.provider.refreshes, 1);
    EXPECT_EQ(f.provider.refusedRefreshes, 0);
    setDelay(0);
    EXPECT_EQ(first.accessToken, second.accessToken);
    EXPECT_NE(first.accessToken, issued.accessToken);
    // The renewed credentials are saved once, and the saved refresh token is the rotated one.
    ASSERT_TRUE(pumpUntil([&] { return store.saves == 1; }));
    EXPECT_EQ(Credentials::fromJson(nlohmann::json::parse(store.items[{"svc", "credentials"}].toStdString()))
                  .refreshToken,
              first.refreshToken);

    // Three more calls must be served from memory: the store is read only once and no further
    // refresh is made.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(await(manager.credentials()).accessToken, first.accessToken);
    EXPECT_EQ(store.reads, 1);
    EXPECT_EQ(f.provider.refreshes, 1);
}

} // namespace
} // namespace qv::test
