#pragma once

#include <QFuture>
#include <QObject>

#include <optional>
#include <string>

#include "account/AuthError.h"
#include "storage/UserProfile.h"

namespace qv {

// The account state the shell shows and the song library works for. Main thread only; `changed`
// is emitted when isLoading or isAuthenticated change, and on every write of user or error.
class AuthRepository : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual bool isLoading() const = 0;
    virtual bool isAuthenticated() const = 0;
    virtual std::optional<UserProfile> user() const = 0;
    // The failure of the last sign-in or sign-up.
    virtual std::optional<AuthError> error() const { return std::nullopt; }
    // "device-" and a UUID, the same on every call and in every run.
    virtual std::string deviceID() = 0;
    // The current access token; fails with AuthError (tokenExpired signs out).
    virtual QFuture<std::string> getAccessToken() = 0;

    // The account actions report through the state above and never fail to their callers.
    virtual QFuture<void> login() { return QtFuture::makeReadyFuture(); }
    virtual QFuture<void> signUp() { return QtFuture::makeReadyFuture(); }
    virtual QFuture<void> logout() { return QtFuture::makeReadyFuture(); }
    // True while a sign-in waits for the person in the browser; cancelSignIn ends that wait.
    virtual bool isWaitingForBrowser() const { return false; }
    virtual void cancelSignIn() {}
    // A note for the person, given once per run (for example that the sign-in lasts this run only).
    virtual std::optional<std::string> takeNotice() { return std::nullopt; }

    // The program's one repository: LocalAuthRepository unless another one was installed.
    static AuthRepository& shared();
    // Installs the program's repository (the caller keeps ownership); nullptr restores the local one.
    static void setShared(AuthRepository* repository);

signals:
    void changed();
};

// Signed out, with nothing to restore; the device id lives in the user defaults.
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

// The profile of the songs kept only on this computer.
UserProfile deviceUser(AuthRepository& auth);

} // namespace qv
