/*
 * Drives the account store against a real Secret Service through sign-in, sign-up, restore at
 * start-up, token renewal, sign-out, registration and cancelled sign-ins. Each test starts a store
 * through an AccountRig over the fixture's SecretServiceStore. It then checks the store's state,
 * the items in the rig's keychain service, and the counters and last requests recorded by the test
 * provider and account server. Reads of the provider's or server's last request are taken under
 * their mutex. Some checks wait with `pumpUntil` because keychain copies and logout's end-session
 * request finish after the awaited call returns.
 */
#include <QSignalSpy>

#include "AccountRig.h"
#include "CaptureStdout.h"
#include "TempDir.h"

namespace qv::test {
namespace {

using nlohmann::json;

// These run against the real Secret Service of scripts/secret-service-session.sh.
struct AccountStoreTest : ::testing::Test {
    // Declared before the rig, so it is constructed first; the rig keeps a reference to it.
    keychain::SecretServiceStore secrets;
    AccountRig rig{secrets};
};

TEST_F(AccountStoreTest, SignInKeepsTheSessionInTheKeychainAndRegistersTheUser) {
    auto store = rig.start();
    EXPECT_FALSE(store->isAuthenticated());
    await(store->login());
    EXPECT_TRUE(store->isAuthenticated());
    EXPECT_FALSE(store->isLoading());
    EXPECT_FALSE(store->error());
    ASSERT_TRUE(store->user());
    EXPECT_EQ(store->user()->id, "auth0|user-1");
    EXPECT_EQ(store->user()->email, "ada@example.org");

    // Copied out under the lock, so the checks below don't read a map that the provider's thread
    // may be writing.
    std::map<std::string, std::string> asked;
    {
        std::lock_guard lock(rig.provider.mutex);
        asked = rig.provider.lastAuthorize;
    }
    EXPECT_EQ(asked["scope"], "openid profile email offline_access");
    EXPECT_EQ(asked["audience"], "https://api.test/");
    // A single successful exchange shows the PKCE verifier sent with the code matched the
    // challenge from the authorize request.
    EXPECT_EQ(rig.provider.codeExchanges, 1) << "the verifier matched the challenge";

    // Besides the combined credentials item, sign-in leaves separate copies of each token; the
    // copy must agree with the credentials and with what `getAccessToken` returns.
    const auto access = rig.text("access_token");
    ASSERT_TRUE(access);
    EXPECT_TRUE(rig.text("refresh_token"));
    EXPECT_TRUE(rig.text("id_token"));
    const auto stored = identity::Credentials::fromJson(json::parse(rig.text("credentials").value_or("{}")));
    EXPECT_EQ(stored.accessToken, *access);
    EXPECT_EQ(await(store->getAccessToken()), *access);

    std::lock_guard lock(rig.server.mutex);
    EXPECT_EQ(rig.server.registrations, 1);
    EXPECT_EQ(rig.server.lastAuthorization, "Bearer " + *access);
    // The body carries only the profile fields the provider supplied.
    EXPECT_EQ(json::parse(rig.server.lastBody), json({{"email", "ada@example.org"}, {"name", "Ada"}}));
}

TEST_F(AccountStoreTest, SignUpAsksForTheSignUpPageWithExactlyTwoMoreParameters) {
    auto store = rig.start();
    await(store->login());
    std::map<std::string, std::string> loginAsked, signUpAsked;
    {
        std::lock_guard lock(rig.provider.mutex);
        loginAsked = rig.provider.lastAuthorize;
    }
    await(store->signUp());
    EXPECT_TRUE(store->isAuthenticated());
    {
        std::lock_guard lock(rig.provider.mutex);
        signUpAsked = rig.provider.lastAuthorize;
    }
    EXPECT_EQ(signUpAsked["screen_hint"], "signup");
    EXPECT_EQ(signUpAsked["prompt"], "login");
    // Keys present in the sign-up request but absent from the login request; exactly `screen_hint`
    // and `prompt` may appear.
    std::set<std::string> extra;
    for (const auto& [key, value] : signUpAsked)
        if (!loginAsked.contains(key)) extra.insert(key);
    EXPECT_EQ(extra, (std::set<std::string>{"screen_hint", "prompt"}));
    EXPECT_EQ(signUpAsked["audience"], loginAsked["audience"]);
    EXPECT_EQ(signUpAsked["scope"], loginAsked["scope"]);
}

TEST_F(AccountStoreTest, RestoreAtStartUp) {
    // The stored state before start-up: nothing, credentials without a refresh token, valid
    // credentials, or expired credentials.
    enum class Seed { nothing, noRefreshToken, valid, expired };
    struct Case {
        const char* name;
        Seed seed;
        bool offline = false;
        bool userinfoFails = false;
        bool signedIn;
        bool hasUser;
        int refreshes;
        int userinfo;
        // Whether the separate token copies survive restore.
        bool copiesKept;
    };
    const Case cases[] = {
        {"nothing stored", Seed::nothing, false, false, false, false, 0, 0, false},
        {"no refresh token", Seed::noRefreshToken, false, false, false, false, 0, 0, false},
        {"valid", Seed::valid, false, false, true, true, 0, 1, true},
        {"expired online", Seed::expired, false, false, true, true, 1, 1, true},
        {"expired offline", Seed::expired, true, false, false, false, 0, 0, false},
        {"userinfo failing", Seed::valid, false, true, true, false, 0, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig r(secrets);
        // Seeds with a refresh token except in the noRefreshToken case, and expired only in the
        // expired cases.
        if (c.seed != Seed::nothing) r.seed(c.seed != Seed::noRefreshToken, c.seed == Seed::expired);
        // Copies left by an earlier run; a failed restore removes them.
        await(secrets.save(r.service, "access_token", "stale"));
        // Points the store at an issuer address the test provider isn't on, so restore cannot
        // reach the identity service.
        if (c.offline) r.issuer = "http://127.0.0.1:1";
        r.provider.userinfoStatus = c.userinfoFails ? 500 : 200;
        const std::string log = captureStdout([&] {
            auto store = r.start();
            EXPECT_FALSE(store->isLoading());
            EXPECT_EQ(store->isAuthenticated(), c.signedIn);
            EXPECT_EQ(store->user().has_value(), c.hasUser);
        });
        EXPECT_EQ(r.provider.refreshes, c.refreshes);
        EXPECT_EQ(r.provider.userinfoRequests, c.userinfo);
        // Restore never opens the browser flow.
        EXPECT_EQ(r.provider.codeExchanges + r.provider.authorizeRequests, 0);
        if (c.seed == Seed::nothing || c.seed == Seed::noRefreshToken) { EXPECT_EQ(r.provider.requests(), 0); }
        // The stale copy is expected to stay when there was nothing to restore and to go when
        // restore fails. For expired offline that gives false || false || false, so the copy must
        // be gone.
        EXPECT_EQ(r.text("access_token").has_value(), c.copiesKept || c.seed == Seed::nothing ||
                                                          c.seed == Seed::noRefreshToken);
        // A kept copy must be rewritten from the restored credentials, not left as "stale".
        if (c.copiesKept) { EXPECT_NE(r.text("access_token"), "stale"); }
        if (c.offline) {
            EXPECT_NE(log.find("[Auth] ERROR: credentials() failed: "), std::string::npos) << log;
            // An offline failure keeps the credentials, unlike a refused session, so a later start
            // can still restore.
            EXPECT_TRUE(r.item("credentials")) << "the credential set stays for the next start";
            r.issuer = r.provider.issuer();
            auto online = r.start();
            EXPECT_TRUE(online->isAuthenticated()) << "the next start online signs in again";
        }
        if (c.userinfoFails) { EXPECT_NE(log.find("[Auth] ERROR: Failed to fetch profile: "), std::string::npos) << log; }
    }
}

// Two token requests made while the token is expired share one renewal. A second renewal would
// show as a refused refresh, so the expected count of refused refreshes is 0.
TEST_F(AccountStoreTest, OverlappingTokenRequestsOnAnExpiredTokenRenewOnce) {
    auto store = rig.start();
    await(store->login());
    const auto before = await(store->getAccessToken());
    rig.clockOffset = 7200;
    auto first = store->getAccessToken();
    auto second = store->getAccessToken();
    const auto a = await(first);
    const auto b = await(second);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, before);
    EXPECT_EQ(rig.provider.refreshes, 1);
    EXPECT_EQ(rig.provider.refusedRefreshes, 0);
    EXPECT_TRUE(store->isAuthenticated());
    // The keychain copy is updated after the token is returned, so the test waits for it instead
    // of reading it at once.
    ASSERT_TRUE(pumpUntil([&] { return rig.text("access_token") == a; })) << "the copy follows the renewal";
}

// Counts the writes that reach the real store.
class CountingStore : public keychain::SecureStore {
public:
    explicit CountingStore(keychain::SecureStore& inner)
        : inner_(inner) {}
    int saves = 0;
    QFuture<keychain::SecureRead> read(const QString& s, const QString& a) override { return inner_.read(s, a); }
    QFuture<keychain::SecureStatus> save(const QString& s, const QString& a, const QByteArray& d) override {
        ++saves;
        return inner_.save(s, a, d);
    }
    QFuture<keychain::SecureStatus> remove(const QString& s, const QString& a) override { return inner_.remove(s, a); }

private:
    keychain::SecureStore& inner_;
};

TEST_F(AccountStoreTest, TokenRequestsWhileCopiesAreBeingWrittenWriteNothingMore) {
    CountingStore counting(secrets);
    AccountRig r(counting);
    auto store = r.start();
    auto login = store->login();
    // Waits only for the authenticated state, not for `login` to end, so the token requests below
    // overlap the rest of sign-in.
    ASSERT_TRUE(pumpUntil([&] { return store->isAuthenticated(); }));
    const int afterSignIn = counting.saves;
    std::vector<QFuture<std::string>> tokens;
    for (int i = 0; i < 20; ++i)
        tokens.push_back(store->getAccessToken());
    for (auto& token : tokens)
        EXPECT_FALSE(await(token).empty());
    await(login);
    // The count taken when sign-in first showed as authenticated must still hold after login ends.
    // Neither the 20 token requests nor the remainder of login may add a save.
    EXPECT_EQ(counting.saves, afterSignIn);
}

TEST_F(AccountStoreTest, AnOutageFailsTheCallButARefusedRefreshTokenSignsOut) {
    auto store = rig.start();
    await(store->login());
    rig.clockOffset = 7200;
    // 503 makes the provider answer with an error status; 0 stops it entirely. Both must fail the
    // call as a network error while keeping the session and user.
    for (const int status : {503, 0}) {
        SCOPED_TRACE(status);
        if (status) rig.provider.tokenStatus = status;
        else rig.provider.stop();
        try {
            await(store->getAccessToken());
            ADD_FAILURE() << "a token without the identity service";
        } catch (const AuthError& e) {
            EXPECT_EQ(e.errorCase(), AuthError::Case::networkError);
            EXPECT_TRUE(std::string(e.what()).starts_with("Network error: ")) << e.what();
        }
        EXPECT_TRUE(store->isAuthenticated());
        EXPECT_TRUE(store->user());
    }
}

TEST_F(AccountStoreTest, ARefusedRefreshTokenSignsOutAndKeepsTheUser) {
    auto store = rig.start();
    await(store->login());
    // Another device spends the refresh token first.
    const auto stored = identity::Credentials::fromJson(json::parse(rig.text("credentials").value_or("{}")));
    // A separate client refreshes with the stored credentials, spending the refresh token before
    // the store can use it.
    identity::OidcClient other(rig.http, rig.config().identity, rig.browser);
    await(other.refresh(stored));
    rig.clockOffset = 7200;
    try {
        await(store->getAccessToken());
        ADD_FAILURE() << "a token for a refused session";
    } catch (const AuthError& e) {
        EXPECT_STREQ(e.what(), "Your session has expired. Please log in again.");
    }
    EXPECT_FALSE(store->isAuthenticated());
    // The session ends, but the last known user profile is kept.
    EXPECT_TRUE(store->user());
}

TEST_F(AccountStoreTest, SignOutRemovesTheSessionItemsAndKeepsTheDeviceID) {
    auto store = rig.start();
    const std::string device = store->deviceID();
    // The device id is in the keychain right after start, before any sign-in.
    EXPECT_EQ(rig.text("local_device_id"), device);
    await(store->login());
    const auto idToken = rig.text("id_token");
    await(store->logout());
    EXPECT_FALSE(store->isAuthenticated());
    EXPECT_FALSE(store->user());
    EXPECT_FALSE(store->isLoading());
    for (const char* item : {"credentials", "access_token", "refresh_token", "id_token"}) {
        SCOPED_TRACE(item);
        EXPECT_FALSE(rig.item(item));
    }
    EXPECT_EQ(rig.text("local_device_id"), device);
    EXPECT_EQ(store->deviceID(), device);
    // The end-session request goes through the browser after `logout` returns, so the test waits
    // for it and then joins the browser.
    EXPECT_TRUE(pumpUntil([&] { return rig.provider.endSessionRequests == 1; }));
    rig.browser.join();
    // The hint sent must be the id token of the signed-out session.
    EXPECT_EQ(rig.provider.lastEndSessionHint, idToken);

    // Offline: the provider's session may stay, the local one never does; the next start is silent.
    await(store->login());
    // The provider is stopped before logout, so the end-session request cannot succeed. The local
    // items must still be removed.
    rig.provider.stop();
    await(store->logout());
    for (const char* item : {"credentials", "access_token", "refresh_token", "id_token"})
        EXPECT_FALSE(rig.item(item)) << item;
    auto next = rig.start();
    EXPECT_FALSE(next->isAuthenticated());
    EXPECT_EQ(next->deviceID(), device);
}

// Each row sets the provider's user profile and the server's registration status. The registration
// body is expected to carry only the fields the profile has. A non-2xx status is logged with its
// code, and the account server's registration count is checked after a later start.
TEST_F(AccountStoreTest, RegistrationBodyAndAnswers) {
    struct Case {
        const char* name;
        TestIdentityProvider::User user;
        int status;
        json body;
        bool logged;
    };
    const Case cases[] = {
        {"no picture", {"u-1", "a@b.c", "A", std::nullopt}, 201, {{"email", "a@b.c"}, {"name", "A"}}, false},
        {"picture", {"u-2", std::nullopt, std::nullopt, "https://p.example/x.png"}, 200,
         {{"picture", "https://p.example/x.png"}}, false},
        {"nothing", {"u-3", std::nullopt, std::nullopt, std::nullopt}, 204, json::object(), false},
        {"server error", {"u-4", "a@b.c", std::nullopt, std::nullopt}, 500, {{"email", "a@b.c"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccountRig r(secrets);
        r.provider.user = c.user;
        r.server.registerStatus = c.status;
        std::unique_ptr<AccountStore> store;
        const std::string log = captureStdout([&] {
            store = r.start();
            await(store->login());
        });
        EXPECT_TRUE(store->isAuthenticated());
        {
            std::lock_guard lock(r.server.mutex);
            EXPECT_EQ(json::parse(r.server.lastBody), c.body);
        }
        const bool loggedError =
            log.find("[Auth] ERROR: Failed to register user on server: status " + std::to_string(c.status)) !=
            std::string::npos;
        EXPECT_EQ(loggedError, c.logged) << log;
        // A registration that failed is made again by the next restore, and only then.
        store.reset();
        captureStdout([&] { r.start(); });
        // A failed registration is retried once by the next restore, giving 2. A successful one
        // gives 1.
        EXPECT_EQ(r.server.registrations, c.logged ? 2 : 1);
    }
}

TEST_F(AccountStoreTest, AHangingRegistrationHoldsTheSignInUntilItsTimeOut) {
    // The timeout, 400 ms, is well under the server's 1500 ms delay, so registration must end by
    // timing out.
    rig.registrationTimeout = std::chrono::milliseconds(400);
    rig.server.registerDelayMs = 1500;
    auto store = rig.start();
    bool loadingWhileWaiting = false;
    const std::string log = captureStdout([&] {
        auto done = store->login();
        // A bounded wait until the registration has arrived or login has ended.
        pumpUntil([&] { return rig.server.registrations > 0 || done.isFinished(); }, 300);
        // True only if login was still running and the store still reported loading while
        // registration hung.
        loadingWhileWaiting = store->isLoading() && !done.isFinished();
        await(done);
    });
    EXPECT_TRUE(loadingWhileWaiting);
    EXPECT_FALSE(store->isLoading());
    // The timed-out registration is logged, but sign-in still succeeds.
    EXPECT_TRUE(store->isAuthenticated());
    EXPECT_NE(log.find("[Auth] ERROR: Failed to register user on server: The request to 127.0.0.1 timed out"),
              std::string::npos)
        << log;
}

TEST_F(AccountStoreTest, ACancelledOrRefusedSignInSaysSoAndAnotherStartsClean) {
    auto store = rig.start();
    rig.provider.deny = true;
    await(store->login());
    ASSERT_TRUE(store->error());
    EXPECT_EQ(store->error()->errorCase(), AuthError::Case::networkError);
    EXPECT_STREQ(store->error()->what(), "Network error: The identity service refused the sign-in");
    EXPECT_FALSE(store->isAuthenticated());
    EXPECT_FALSE(store->isLoading());

    // With the browser no longer following redirects, the sign-in stays waiting until it is
    // cancelled.
    rig.browser.follow = false;
    auto pending = store->login();
    // Checked right after `login()` is called, before it finishes, to show the error from the
    // refused sign-in was cleared at the start.
    EXPECT_FALSE(store->error()) << "a new sign-in clears the last error at its start";
    ASSERT_TRUE(pumpUntil([&] { return store->isWaitingForBrowser() && !rig.browser.opened().empty(); }));
    store->cancelSignIn();
    await(pending);
    ASSERT_TRUE(store->error());
    EXPECT_STREQ(store->error()->what(), "Network error: The sign-in was cancelled");
    EXPECT_FALSE(store->isWaitingForBrowser());
    // A cancelled sign-in stores no credentials.
    EXPECT_FALSE(rig.item("credentials"));
}

TEST_F(AccountStoreTest, NoTokenCodeOrVerifierLeavesTheKeychain) {
    // File-backed settings in a temporary folder, so the settings file can be searched afterwards.
    TempDir settings;
    QSettingsUserDefaults fileDefaults(settings / "settings.ini");
    rig.defaults = &fileDefaults;
    std::string log = captureStdout([&] {
        auto store = rig.start();
        await(store->login());
        rig.clockOffset = 7200; // a renewal as well
        await(store->getAccessToken());
        // Destroying the store before the second start means the restore reads only what the
        // keychain and settings hold.
        store.reset();
        auto restored = rig.start();
        EXPECT_TRUE(restored->isAuthenticated());
        await(restored->logout());
    });
    rig.browser.join();
    EXPECT_GE(rig.provider.refreshes, 1);
    // Makes sure the provider issued enough secrets for the searches below to mean something.
    EXPECT_GE(rig.provider.issuedTokens.size(), 8u);
    EXPECT_EQ(secretsIn(rig.provider, log), std::vector<std::string>{}) << "in the log";
    EXPECT_EQ(secretsIn(rig.provider, readAll(settings.path())), std::vector<std::string>{}) << "in the settings";
    const char* home = std::getenv("HOME");
    ASSERT_TRUE(home);
    // Anything the store or its libraries wrote under HOME must also be free of those secrets.
    EXPECT_EQ(secretsIn(rig.provider, readAll(home)), std::vector<std::string>{}) << "under HOME";
}

} // namespace
} // namespace qv::test
