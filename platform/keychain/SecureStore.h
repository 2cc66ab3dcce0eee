#pragma once

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QString>

#include <map>
#include <utility>

namespace qv::keychain {

// `unavailable`: there is no secure store to ask (no Secret Service, a locked or refused one), which
// callers must tell apart from `missing`, an item that simply is not there.
enum class SecureStatus { ok, missing, unavailable };

struct SecureRead {
    SecureStatus status = SecureStatus::missing;
    QByteArray data;
};

// Secrets by service and account. Asynchronous, since the platform's store answers over D-Bus;
// the futures finish on the main thread. There is never a plain-text fallback.
class SecureStore {
public:
    virtual ~SecureStore() = default;
    virtual QFuture<SecureRead> read(const QString& service, const QString& account) = 0;
    virtual QFuture<SecureStatus> save(const QString& service, const QString& account, const QByteArray& data) = 0;
    // Removing an item that is not there succeeds.
    virtual QFuture<SecureStatus> remove(const QString& service, const QString& account) = 0;
};

// The desktop's Secret Service.
class SecretServiceStore : public QObject, public SecureStore {
    Q_OBJECT
public:
    using QObject::QObject;
    QFuture<SecureRead> read(const QString& service, const QString& account) override;
    QFuture<SecureStatus> save(const QString& service, const QString& account, const QByteArray& data) override;
    QFuture<SecureStatus> remove(const QString& service, const QString& account) override;
};

// In memory, for tests: counts the calls and can play an absent Secret Service.
class MemorySecureStore : public SecureStore {
public:
    bool available = true;
    int reads = 0;
    int saves = 0;
    int removes = 0;
    std::map<std::pair<QString, QString>, QByteArray> items;

    QFuture<SecureRead> read(const QString& service, const QString& account) override;
    QFuture<SecureStatus> save(const QString& service, const QString& account, const QByteArray& data) override;
    QFuture<SecureStatus> remove(const QString& service, const QString& account) override;
};

} // namespace qv::keychain
