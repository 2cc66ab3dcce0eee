/*
 * Runs the account store through sign-in attempts that must fail, the device id's start-up rules,
 * token reuse and error messages, each against an in-memory secure store. Every case builds a
 * fresh keychain::MemorySecureStore and an AccountRig over it. The case arranges the test
 * provider, and `start()` waits until restore ends before the test drives the store. Table-driven
 * tests run each row under SCOPED_TRACE so a failure names its row. After a failed sign-in, the
 * test checks the store's state, the keychain items, the account server's counters and a later
 * token request.
 */
#include "AccountRig.h"
#include "CaptureStdout.h"

namespace qv::test {
namespace {

TEST(AccountHostileAnswers, EndTheSignInWithAnErrorAndStoreNothing) {
    // One hostile answer: a label, plus a setup step that bends the test provider before the store
    // starts.
    struct Case {
        const char* name;
        std::function<void(AccountRig&)> arrange;
    };
    // The body's token is 100 * 1024 = 102400 characters, and its case is expected to fail as "too
    // large".
    const std::string big = "{\"access_token\":\"" + std::string(100 * 1024, 'a') + "\"}";
    const Case cases[] = {
        {"state mismatch", [](AccountRig& r) { r.provider.callbackState = "forged"; }},
        {"missing code", [](AccountRig& r) { r.provider.omitCode = true; }},
        {"token answer redirected elsewhere", [](AccountRig& r) { r.provider.tokenRedirect = "https://evil.example/"; }},
        {"issuer mismatch", [](AccountRig& r) { r.provider.issuerOverride = "https://other.example"; }},
        {"http off loopback", [](AccountRig& r) { r.provider.endpointBase = "http://login.example"; }},
        {"oversized token answer", [big](AccountRig& r) { r.provider.tokenBody = big; }},
        {"malformed token answer", [](AccountRig& r) { r.provider.tokenBody = "{\"access_token\":"; }},
        {"malformed discovery", [](AccountRig& r) { r.provider.discoveryBody = "[[[["; }},
        {"negative expires_in",
         [](AccountRig& r) {
             r.provider.tokenBody = R"({"access_token":"a","token_type":"Bearer","expires_in":-5})";
         }},
        {"fractional expires_in",
         [](AccountRig& r) {
             r.provider.tokenBody = R"({"access_token":"a","token_type":"Bearer","expires_in":1e30})";
         }},
        {"text expires_in",
         [](AccountRig& r) {
             r.provider.tokenBody = R"({"access_token":"a","token_type":"Bearer","expires_in":"3600"})";
         }},
        {"token with a line break",
         [](AccountRig& r) {
             r.provider.tokenBody = R"({"access_token":"a\r\nX: y","token_type":"Bearer","expires_in":60})";
         }},
        {"unsafe sub", [](AccountRig& r) { r.provider.user.sub = "../../etc"; }},
        {"sub with a separator", [](AccountRig& r) { r.provider.user.sub = "a/b"; }},
        {"malformed userinfo", [](AccountRig& r) { r.provider.userinfoBody = "{\"sub\":42}"; }},
    };
    // Each case must fail for its own reason, not for a neighbour's.
    const std::map<std::string, std::string> reasons = {
        {"state mismatch", "not completed in the browser in time"},
        {"missing code", "invalid answer"},
        {"token answer redirected elsewhere", "redirect"},
        {"issuer mismatch", "another issuer"},
        {"http off loopback", "insecure address"},
        {"oversized token answer", "too large"},
        {"malformed token answer", "invalid answer"},
        {"malformed discovery", "invalid answer"},
        {"negative expires_in", "invalid answer"},
        {"fractional expires_in", "invalid answer"},
        {"text expires_in", "invalid answer"},
        {"token with a line break", "invalid answer"},
        {"unsafe sub", "unusable user id"},
        {"sub with a separator", "unusable user id"},
        {"malformed userinfo", "invalid answer"},
    };
    // A new keychain and rig per case, so an item left by one case cannot make another pass or
    // fail.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keychain::MemorySecureStore secrets;
        AccountRig rig(secrets);
        // The state mismatch case is expected to end only when this browser wait runs out, so a
        // short wait keeps that case quick.
        rig.browserWait = std::chrono::milliseconds(800);
        c.arrange(rig);
        auto store = rig.start();
        captureStdout([&] { await(store->login()); });
        ASSERT_TRUE(store->error());
        // Matches a fragment of the message rather than the whole text, so each case is tied to
        // its own reason while the wording around it may vary.
        EXPECT_NE(std::string(store->error()->what()).find(reasons.at(c.name)), std::string::npos)
            << store->error()->what();
        // Every hostile answer, whatever its reason, is expected to surface as a network error.
        EXPECT_EQ(store->error()->errorCase(), AuthError::Case::networkError);
        EXPECT_FALSE(store->isAuthenticated());
        EXPECT_FALSE(store->user());
        EXPECT_FALSE(store->isLoading());
        // The device id item may exist, because it is written at start-up; any other item means
        // part of the failed session was stored.
        for (const auto& [key, value] : secrets.items)
            EXPECT_EQ(key.second, "local_device_id") << "stored: " << key.second.toStdString();
        // No failed sign-in may reach the account server's registration.
        EXPECT_EQ(rig.server.registrations, 0);
        // With no session, a token request must throw rather than return an empty string.
        EXPECT_THROW(await(store->getAccessToken()), AuthError);
    }
}

// The device id comes from the keychain when it holds one, from defaults otherwise, or is made
// new. The chosen id is written back to defaults and, when available, to the keychain. It then
// stays the same across a restart, a sign-in and a sign-out.
TEST(AccountDeviceID, TheKeychainWinsTheDefaultsMirrorItAndItNeverChanges) {
    struct Case {
        const char* name;
        std::optional<std::string> inDefaults;
        std::optional<QByteArray> inKeychain;
        bool keychainAvailable;
        // Also used when the keychain is unavailable and defaults are empty.
        std::optional<std::string> expected; // none: a new id
    };
    const std::string shell = "device-11111111-2222-3333-4444-555555555555";
    const std::string kept = "device-AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
    const Case cases[] = {
        {"first run", std::nullopt, std::nullopt, true, std::nullopt},
        {"the shell's id moves into the keychain", shell, std::nullopt, true, shell},
        {"the keychain wins", shell, QByteArray::fromStdString(kept), true, kept},
        {"not UTF-8 in the keychain", shell, QByteArray("\xff\xfe"), true, shell},
        {"no keychain", shell, std::nullopt, false, shell},
        {"no keychain, first run", std::nullopt, std::nullopt, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keychain::MemorySecureStore secrets;
        AccountRig rig(secrets);
        // Only filled when the case names a value, so "first run" starts with both sources empty.
        if (c.inDefaults) rig.memoryDefaults.setString("local_device_id", *c.inDefaults);
        if (c.inKeychain) secrets.items[{rig.service, "local_device_id"}] = *c.inKeychain;
        // Set before `start()`, because the id is resolved during the store's start-up.
        secrets.available = c.keychainAvailable;
        std::string first;
        captureStdout([&] { first = rig.start()->deviceID(); });
        if (c.expected) {
            EXPECT_EQ(first, *c.expected);
        } else {
            // 43 = 7 for "device-" plus 36 for a UUID written without braces.
            EXPECT_EQ(first.size(), 43u);
            EXPECT_TRUE(first.starts_with("device-"));
            // Parsing the suffix as a QUuid and printing it back uppercase without braces must
            // give the same text, so the suffix is a valid UUID in that exact form.
            EXPECT_EQ(first.substr(7), QUuid::fromString(QString::fromStdString(first.substr(7)))
                                           .toString(QUuid::WithoutBraces)
                                           .toUpper()
                                           .toStdString());
        }
        // Defaults are expected to hold the chosen id in every case, including ones where the
        // keychain won.
        EXPECT_EQ(rig.memoryDefaults.stringValue("local_device_id"), first) << "the mirror";
        const std::pair<QString, QString> deviceItem{rig.service, "local_device_id"};
        // Only checked when the keychain is available; otherwise nothing can have been written
        // there.
        if (c.keychainAvailable) { EXPECT_EQ(secrets.items[deviceItem].toStdString(), first); }
        std::string second;
        // A second store on the same rig reads the sources the first one left behind, so this
        // checks persistence, not a value cached in memory.
        captureStdout([&] {
            auto store = rig.start();
            await(store->login());
            await(store->logout());
            second = store->deviceID();
        });
        EXPECT_EQ(second, first);
    }
}

// Once a valid token is held, later token requests are answered without touching the keychain or
// the provider.
TEST(AccountTokens, AValidTokenCostsNoKeychainReadOrWriteAfterTheFirst) {
    keychain::MemorySecureStore secrets;
    AccountRig rig(secrets);
    auto store = rig.start();
    captureStdout([&] { await(store->login()); });
    const auto token = await(store->getAccessToken());
    // Counted after the first token request, since sign-in and that first request may themselves
    // read or save.
    const int reads = secrets.reads;
    const int saves = secrets.saves;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(await(store->getAccessToken()), token);
    EXPECT_EQ(secrets.reads, reads);
    EXPECT_EQ(secrets.saves, saves);
    // The token is still valid, so no renewal may happen.
    EXPECT_EQ(rig.provider.refreshes, 0);
}

// Pins the exact user-facing text for each error kind. A missing server message becomes "Unknown
// error".
TEST(AccountErrors, MessagesOfEveryCase) {
    EXPECT_STREQ(AuthError::serverError(500, std::nullopt).what(), "Server error (500): Unknown error");
    EXPECT_STREQ(AuthError::serverError(403, "Forbidden").what(), "Server error (403): Forbidden");
    EXPECT_STREQ(AuthError::networkError("The connection was lost").what(), "Network error: The connection was lost");
    EXPECT_STREQ(AuthError::notAuthenticated().what(), "You are not logged in");
    EXPECT_STREQ(AuthError::tokenExpired().what(), "Your session has expired. Please log in again.");
    EXPECT_STREQ(AuthError::invalidResponse().what(), "Invalid response from server");
}

} // namespace
} // namespace qv::test
