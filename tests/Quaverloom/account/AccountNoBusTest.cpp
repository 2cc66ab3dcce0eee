/*
 * With no session bus, sign-in must still work for the rest of the run while nothing secret
 * reaches disk and the device id holds. The real SecretServiceStore finds no Secret Service. The
 * store says so once through a notice and keeps the session in memory. Settings go to a
 * settings.ini under HOME, and afterwards every file under HOME and all captured output are
 * searched for any token the provider issued.
 */
#include "AccountRig.h"
#include "CaptureStdout.h"
#include "TempDir.h"

namespace qv::test {
namespace {

// No session bus at all (see NoBusMain): the real secure store can reach no Secret Service.
TEST(AccountWithoutSecretService, SignInLastsTheRunNothingReachesTheDiskAndTheDeviceIDHolds) {
    // The real Secret Service store, not a memory fake, so its failure to reach a service is what
    // the store reacts to.
    keychain::SecretServiceStore secrets;
    const std::filesystem::path home = std::getenv("HOME");
    QSettingsUserDefaults defaults(home / "settings.ini");
    std::string device;
    AccountRig rig(secrets);
    rig.defaults = &defaults;
    std::string log = captureStdout([&] {
        auto store = rig.start();
        device = store->deviceID();
        // The notice is taken once; a second call must return nothing.
        const auto notice = store->takeNotice();
        ASSERT_TRUE(notice);
        EXPECT_NE(notice->find("until Quaverloom quits"), std::string::npos);
        EXPECT_FALSE(store->takeNotice()) << "said once";

        await(store->login());
        EXPECT_TRUE(store->isAuthenticated());
        EXPECT_TRUE(store->user());
        const auto token = await(store->getAccessToken());
        EXPECT_FALSE(token.empty());
        EXPECT_EQ(rig.server.registrations, 1);
        // Moves the rig's clock two hours ahead, past the token's lifetime, so the next request
        // must renew.
        rig.clockOffset = 7200;
        EXPECT_NE(await(store->getAccessToken()), token) << "renewal works from memory";

        // A second store in the same process must not see the first one's session. That shows the
        // session lived only in the first store's memory.
        auto next = rig.start();
        EXPECT_FALSE(next->isAuthenticated()) << "the session lasted the run only";
        EXPECT_EQ(next->deviceID(), device);
        // The browser's thread is joined before HOME is read, so no write from it can land after
        // the scan.
        rig.browser.join();
        EXPECT_EQ(secretsIn(rig.provider, readAll(home)), std::vector<std::string>{});
    });
    EXPECT_EQ(secretsIn(rig.provider, log), std::vector<std::string>{});
    EXPECT_TRUE(device.starts_with("device-"));
    // settings.ini is the only file allowed anywhere under HOME.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
        if (entry.is_regular_file()) { EXPECT_EQ(entry.path().filename(), "settings.ini") << entry.path(); }
}

} // namespace
} // namespace qv::test
