#pragma once

#include <QFuture>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Identity.h"
#include "keychain/SecureStore.h"

namespace qv::identity {

// Keeps the credential set in the secure store under one key, in our own JSON, with a copy in
// memory: a valid token costs no store read after the first. Renewal is single-flight, so a
// rotating refresh token is never spent twice. Without a secure store the set lives for the run.
class CredentialsManager : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<std::int64_t()>;

    CredentialsManager(keychain::SecureStore& store, OidcClient& client, QString service,
                       QString storeKey = QStringLiteral("credentials"), Clock clock = {}, QObject* parent = nullptr);

    // True when a set is stored and it holds a refresh token. No network traffic.
    QFuture<bool> canRenew();
    // The stored set while its access token is valid, else one renewed at the identity service.
    // Fails with IdentityError: noCredentials, invalidGrant, network, invalidAnswer.
    QFuture<Credentials> credentials();
    QFuture<keychain::SecureStatus> store(const Credentials& credentials);
    QFuture<keychain::SecureStatus> clear();

    // Whether the secure store answered as unavailable at any point of this run.
    bool secureStoreUnavailable() const { return unavailable_; }

private:
    using Loaded = std::function<void(const std::optional<Credentials>&)>;
    void withLoaded(Loaded then);
    void renew(std::shared_ptr<QPromise<Credentials>> waiter);
    void noteStatus(keychain::SecureStatus status);
    // The outcome, once noted.
    QFuture<keychain::SecureStatus> noted(QFuture<keychain::SecureStatus> outcome);

    keychain::SecureStore& store_;
    OidcClient& client_;
    QString service_;
    QString storeKey_;
    Clock clock_;
    bool loaded_ = false;
    bool loading_ = false;
    bool unavailable_ = false;
    int generation_ = 0;
    std::optional<Credentials> current_;
    std::vector<Loaded> loadWaiters_;
    std::vector<std::shared_ptr<QPromise<Credentials>>> renewWaiters_;
};

} // namespace qv::identity
