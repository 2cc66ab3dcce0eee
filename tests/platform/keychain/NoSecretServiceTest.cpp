/*
 * Checks the Secret Service store when no Secret Service runs: save, read and remove must each
 * report unavailable, and nothing may be left on disk in its place.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "AwaitFuture.h"
#include "keychain/SecureStore.h"

namespace qv::test {
namespace {

using keychain::SecureStatus;

TEST(NoSecretService, EveryCallSaysUnavailableAndNothingReachesTheDisk) {
    keychain::SecretServiceStore store;
    EXPECT_EQ(await(store.save("com.quaverloom.auth", "access_token", "secret-value")), SecureStatus::unavailable);
    EXPECT_EQ(await(store.read("com.quaverloom.auth", "access_token")).status, SecureStatus::unavailable)
        << "unavailable must not pass for missing";
    EXPECT_EQ(await(store.remove("com.quaverloom.auth", "access_token")), SecureStatus::unavailable);
    // Any entry at all under HOME fails the test, so the test relies on HOME starting empty.
    const std::filesystem::path home = std::getenv("HOME");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
        ADD_FAILURE() << "written without a Secret Service: " << entry.path();
}

} // namespace
} // namespace qv::test
