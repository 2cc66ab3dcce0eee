#pragma once

#include <QFuture>
#include <QObject>

#include <optional>
#include <string>

#include "storage/UserProfile.h"

namespace qv {

// The account state the shell shows and the song library works for. The account subsystem provides
// the signed-in implementation; until then the program works signed out (LocalAuthRepository).
// Main thread only; `changed` is emitted after any of isLoading, isAuthenticated or user changed.
class AuthRepository : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual bool isLoading() const = 0;
    virtual bool isAuthenticated() const = 0;
    virtual std::optional<UserProfile> user() const = 0;
    // "device-" and a UUID, made on first use and the same on every later call.
    virtual std::string deviceID() = 0;
    // The current access token; fails (and signs out) when it cannot be renewed.
    virtual QFuture<std::string> getAccessToken() = 0;

    // The program's one repository: LocalAuthRepository unless another one was installed.
    static AuthRepository& shared();
    // Installs the program's repository (the caller keeps ownership); nullptr restores the local one.
    static void setShared(AuthRepository* repository);

signals:
    void changed();
};

// Signed out, with nothing to restore: the device id is kept in the user defaults under
// "local_device_id" until the account subsystem keeps it in the keychain.
class LocalAuthRepository : public AuthRepository {
    Q_OBJECT
public:
    using AuthRepository::AuthRepository;

    bool isLoading() const override { return false; }
    bool isAuthenticated() const override { return false; }
    std::optional<UserProfile> user() const override { return std::nullopt; }
    std::string deviceID() override;
    QFuture<std::string> getAccessToken() override;
};

// Raised by getAccessToken when no token can be had.
class AuthError : public std::exception {
public:
    const char* what() const noexcept override { return "Token expired"; }
};

// The profile of the songs kept only on this computer.
UserProfile deviceUser(AuthRepository& auth);

} // namespace qv
