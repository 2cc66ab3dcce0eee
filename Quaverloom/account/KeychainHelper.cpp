/*
 * Maps the account items to secure-store names under one service, clears the token items, and
 * settles the device id from the keychain, with a copy in the user defaults as fallback. Reads and
 * saves pass straight to the store. clearTokens and loadDeviceID build their own promises, which
 * finish once the store's futures have settled, whatever their outcome. The mirror helper both
 * reads and creates the defaults copy, so every path through loadDeviceID leaves an id in the
 * defaults.
 */
#include "KeychainHelper.h"

#include <QPromise>

#include <memory>

#include "model/Text.h"
#include "model/Uuid.h"
#include "async/Async.h"
#include "storage/UserDefaults.h"

namespace qv {

using keychain::SecureStatus;

namespace {
constexpr std::string_view deviceIDDefaultsKey = "local_device_id";

// Rejects an empty, over-256-byte or non-UTF-8 value, so a damaged stored id is replaced rather
// than used.
bool isUsableID(const std::string& id) {
    return !id.empty() && id.size() <= 256 && isValidUtf8(id);
}
} // namespace

std::string_view accountName(KeychainKey key) {
    switch (key) {
    case KeychainKey::accessToken: return "access_token";
    case KeychainKey::refreshToken: return "refresh_token";
    case KeychainKey::idToken: return "id_token";
    case KeychainKey::localDeviceID: return "local_device_id";
    }
    return "";
}

std::string mirroredDeviceID(UserDefaults& defaults) {
    // A stored but unusable value falls through and is overwritten with a new "device-" id.
    if (auto stored = defaults.stringValue(deviceIDDefaultsKey); stored && isUsableID(*stored)) return *stored;
    std::string id = "device-" + Uuid::random().toString();
    defaults.setString(deviceIDDefaultsKey, id);
    return id;
}

KeychainHelper::KeychainHelper(keychain::SecureStore& store, QString service, QObject* parent)
    : QObject(parent), store_(store), service_(std::move(service)) {}

static QString nameOf(KeychainKey key) {
    const auto name = accountName(key);
    return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

QFuture<keychain::SecureRead> KeychainHelper::read(KeychainKey key) {
    return store_.read(service_, nameOf(key));
}

QFuture<SecureStatus> KeychainHelper::save(const QByteArray& data, KeychainKey key) {
    return store_.save(service_, nameOf(key), data);
}

QFuture<void> KeychainHelper::clearTokens() {
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    // Counts down from three. Each removal takes one whether it succeeded or failed, and the third
    // finishes the promise, so a failing item never leaves the future waiting.
    auto left = std::make_shared<int>(3);
    const auto done = [promise, left] {
        if (--*left == 0) promise->finish();
    };
    for (const KeychainKey key : {KeychainKey::accessToken, KeychainKey::refreshToken, KeychainKey::idToken})
        net::settle(store_.remove(service_, nameOf(key)), this, [done](SecureStatus) { done(); },
                    [done](std::exception_ptr) { done(); });
    return promise->future();
}

QFuture<std::string> KeychainHelper::loadDeviceID(UserDefaults& defaults) {
    auto promise = std::make_shared<QPromise<std::string>>();
    promise->start();
    auto settleWith = [promise](std::string id) {
        promise->addResult(std::move(id));
        promise->finish();
    };
    net::settle(
        read(KeychainKey::localDeviceID), this,
        [this, &defaults, settleWith](const keychain::SecureRead& read) {
            const std::string kept = read.data.toStdString();
            if (read.status == SecureStatus::ok && isUsableID(kept)) {
                // Writes the mirror only when it differs, which keeps the defaults in step with
                // the keychain.
                if (defaults.stringValue(deviceIDDefaultsKey) != kept) defaults.setString(deviceIDDefaultsKey, kept);
                return settleWith(kept);
            }
            const std::string id = mirroredDeviceID(defaults);
            // Missing or unreadable in a working keychain: copy it in. Without one, the mirror serves.
            if (read.status != SecureStatus::unavailable) save(QByteArray::fromStdString(id), KeychainKey::localDeviceID);
            settleWith(id);
        },
        [&defaults, settleWith](std::exception_ptr) { settleWith(mirroredDeviceID(defaults)); });
    return promise->future();
}

} // namespace qv
