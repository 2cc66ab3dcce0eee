#pragma once

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QString>

#include <string>
#include <string_view>

#include "keychain/SecureStore.h"

namespace qv {

class UserDefaults;

enum class KeychainKey { accessToken, refreshToken, idToken, localDeviceID };

// The item's account name: "access_token", "refresh_token", "id_token", "local_device_id".
std::string_view accountName(KeychainKey key);

inline constexpr const char* authKeychainService = "com.quaverloom.auth";

// The account's items in the secure store, all under one service. Main thread only.
class KeychainHelper : public QObject {
    Q_OBJECT
public:
    explicit KeychainHelper(keychain::SecureStore& store, QString service = QString::fromLatin1(authKeychainService),
                            QObject* parent = nullptr);

    const QString& service() const { return service_; }
    keychain::SecureStore& store() { return store_; }

    QFuture<keychain::SecureRead> read(KeychainKey key);
    QFuture<keychain::SecureStatus> save(const QByteArray& data, KeychainKey key);
    // Removes the three token items; "local_device_id" stays. Finishes when all three are done.
    QFuture<void> clearTokens();
    // The device id, settled once: the keychain's when it holds a valid one, else the user
    // defaults' copy (a program that kept it there before), else a new one. The defaults keep a
    // non-secret mirror, so the id stays the same with or without a keychain.
    QFuture<std::string> loadDeviceID(UserDefaults& defaults);

private:
    keychain::SecureStore& store_;
    QString service_;
};

// The defaults' copy of the device id, made and kept there when missing.
std::string mirroredDeviceID(UserDefaults& defaults);

} // namespace qv
