/*
 * Implements the secure store on QtKeychain jobs, plus a map-backed double for tests. Each
 * SecretServiceStore call builds a self-deleting job, starts it and returns the future of a shared
 * QPromise. A lambda on the job's finished signal maps the library error to a SecureStatus and
 * finishes that promise. The memory store answers with already finished futures and counts every
 * call, including those it refuses while playing an absent store.
 */
#include "SecureStore.h"

#include <QPromise>

#include <memory>
#include <qt6keychain/keychain.h>

namespace qv::keychain {

namespace {

// Only NoError and EntryNotFound have statuses of their own; every other library error maps to
// unavailable.
SecureStatus statusOf(QKeychain::Error error) {
    switch (error) {
    case QKeychain::NoError: return SecureStatus::ok;
    case QKeychain::EntryNotFound: return SecureStatus::missing;
    default: return SecureStatus::unavailable;
    }
}

template <class Job> Job* makeJob(const QString& service, const QString& account) {
    auto* job = new Job(service);
    // The job deletes itself after finished, so the lambdas touch `job` only inside the finished
    // handler.
    job->setAutoDelete(true);
    // Never let the library keep secrets in a settings file when the Secret Service is missing.
    job->setInsecureFallback(false);
    job->setKey(account);
    return job;
}

// Returns a future that already holds its value and is finished.
template <class T> QFuture<T> ready(T value) {
    QPromise<T> promise;
    promise.start();
    promise.addResult(std::move(value));
    promise.finish();
    return promise.future();
}

} // namespace

QFuture<SecureRead> SecretServiceStore::read(const QString& service, const QString& account) {
    // The promise is shared so the lambda keeps it alive after this function has returned the
    // future.
    auto promise = std::make_shared<QPromise<SecureRead>>();
    promise->start();
    auto* job = makeJob<QKeychain::ReadPasswordJob>(service, account);
    connect(job, &QKeychain::Job::finished, this, [promise, job] {
        SecureRead result{statusOf(job->error()), {}};
        // Data is filled only on ok; missing and unavailable reads carry an empty array.
        if (result.status == SecureStatus::ok) result.data = job->binaryData();
        promise->addResult(std::move(result));
        promise->finish();
    });
    job->start();
    return promise->future();
}

QFuture<SecureStatus> SecretServiceStore::save(const QString& service, const QString& account,
                                               const QByteArray& data) {
    auto promise = std::make_shared<QPromise<SecureStatus>>();
    promise->start();
    auto* job = makeJob<QKeychain::WritePasswordJob>(service, account);
    job->setBinaryData(data);
    connect(job, &QKeychain::Job::finished, this, [promise, job] {
        const SecureStatus status = statusOf(job->error());
        // A write cannot meet a genuinely absent item, so a not-found error on save is reported as
        // unavailable rather than missing.
        promise->addResult(status == SecureStatus::missing ? SecureStatus::unavailable : status);
        promise->finish();
    });
    job->start();
    return promise->future();
}

QFuture<SecureStatus> SecretServiceStore::remove(const QString& service, const QString& account) {
    auto promise = std::make_shared<QPromise<SecureStatus>>();
    promise->start();
    auto* job = makeJob<QKeychain::DeletePasswordJob>(service, account);
    connect(job, &QKeychain::Job::finished, this, [promise, job] {
        const SecureStatus status = statusOf(job->error());
        // Not-found on delete counts as ok, matching the rule that removing an absent item
        // succeeds.
        promise->addResult(status == SecureStatus::missing ? SecureStatus::ok : status);
        promise->finish();
    });
    job->start();
    return promise->future();
}

QFuture<SecureRead> MemorySecureStore::read(const QString& service, const QString& account) {
    ++reads;
    // The availability check comes first, so an unavailable store neither reads nor changes
    // `items`, though the call is still counted.
    if (!available) return ready(SecureRead{SecureStatus::unavailable, {}});
    const auto it = items.find({service, account});
    if (it == items.end()) return ready(SecureRead{SecureStatus::missing, {}});
    return ready(SecureRead{SecureStatus::ok, it->second});
}

QFuture<SecureStatus> MemorySecureStore::save(const QString& service, const QString& account, const QByteArray& data) {
    ++saves;
    if (!available) return ready(SecureStatus::unavailable);
    items[{service, account}] = data;
    return ready(SecureStatus::ok);
}

QFuture<SecureStatus> MemorySecureStore::remove(const QString& service, const QString& account) {
    ++removes;
    if (!available) return ready(SecureStatus::unavailable);
    // Erasing an absent key does nothing, so remove reports ok either way.
    items.erase({service, account});
    return ready(SecureStatus::ok);
}

} // namespace qv::keychain
