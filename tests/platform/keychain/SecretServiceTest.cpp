/*
 * Round-trips a secret through a running Secret Service. It saves the secret and reads it back
 * byte for byte, overwrites it, looks up an absent key and an absent service, then removes the
 * item twice.
 */
#include <QUuid>

#include <gtest/gtest.h>

#include "AwaitFuture.h"
#include "keychain/SecureStore.h"

namespace qv::test {
namespace {

using keychain::SecretServiceStore;
using keychain::SecureStatus;

// Fails loudly when no Secret Service runs: the test script starts one (secret-service-session.sh).
TEST(SecretService, WritesReadsReplacesAndDeletesForReal) {
    SecretServiceStore store;
    // A fresh UUID in the service name keeps each run's item apart from items left by earlier
    // runs.
    const QString service = "com.quaverloom.test." + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The explicit length of 9 keeps the embedded NUL and the two non-ASCII bytes, so binary data
    // must survive unchanged.
    const QByteArray secret("tok\0en-\xc3\xa9", 9);
    ASSERT_EQ(await(store.save(service, "access_token", secret)), SecureStatus::ok)
        << "no Secret Service: run the tests through scripts/secret-service-session.sh";
    auto read = await(store.read(service, "access_token"));
    EXPECT_EQ(read.status, SecureStatus::ok);
    EXPECT_EQ(read.data, secret);

    ASSERT_EQ(await(store.save(service, "access_token", "newer")), SecureStatus::ok);
    EXPECT_EQ(await(store.read(service, "access_token")).data, "newer");
    // Another key under the same service reads as missing, not as an error.
    EXPECT_EQ(await(store.read(service, "refresh_token")).status, SecureStatus::missing);
    EXPECT_EQ(await(store.read(service + ".other", "access_token")).status, SecureStatus::missing)
        << "items are kept per service";

    EXPECT_EQ(await(store.remove(service, "access_token")), SecureStatus::ok);
    EXPECT_EQ(await(store.read(service, "access_token")).status, SecureStatus::missing);
    EXPECT_EQ(await(store.remove(service, "access_token")), SecureStatus::ok) << "removing twice is no failure";
}

} // namespace
} // namespace qv::test
