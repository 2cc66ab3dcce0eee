/*
 * Loads the credential set from the secure store once and lazily, queueing every caller behind
 * that single read. credentials() then serves the cached set, or sends an expired one into
 * renew(), where the first caller starts one refresh and later callers only queue behind it.
 * store() and clear() change the memory copy first and bump a generation counter when the refresh
 * token changes or the set is cleared, so a renewal that settles afterwards does not overwrite
 * them. Every save or remove outcome passes through noted(), which remembers an unavailable store.
 */
#include "CredentialsManager.h"

#include <QPromise>

#include <ctime>

#include "async/Async.h"
#include "net/Json.h"

namespace qv::identity {

using keychain::SecureStatus;

CredentialsManager::CredentialsManager(keychain::SecureStore& store, OidcClient& client, QString service,
                                       QString storeKey, Clock clock, QObject* parent)
    : QObject(parent), store_(store), client_(client), service_(std::move(service)), storeKey_(std::move(storeKey)),
      clock_(clock ? std::move(clock) : Clock([] { return static_cast<std::int64_t>(std::time(nullptr)); })) {}

void CredentialsManager::noteStatus(SecureStatus status) {
    if (status == SecureStatus::unavailable) unavailable_ = true;
}

void CredentialsManager::withLoaded(Loaded then) {
    // Once loaded, callers are answered at once from memory, with no store read.
    if (loaded_) return then(current_);
    loadWaiters_.push_back(std::move(then));
    // Only the first waiter starts the read; later ones are answered when that read settles.
    if (loading_) return;
    loading_ = true;
    net::settle(
        store_.read(service_, storeKey_), this,
        [this](const keychain::SecureRead& read) {
            noteStatus(read.status);
            // A set stored meanwhile (a sign-in during the read) is newer than what was read.
            if (!loaded_ && read.status == SecureStatus::ok) {
                try {
                    // A malformed or incomplete stored set throws here and falls to the catch
                    // below.
                    current_ = Credentials::fromJson(net::parseStrictJson(read.data, 8));
                } catch (const std::exception&) {
                    current_.reset(); // unreadable: as if nothing were stored
                }
            }
            loaded_ = true;
            loading_ = false;
            for (auto& waiter : std::exchange(loadWaiters_, {}))
                waiter(current_);
        },
        [this](std::exception_ptr) {
            // A failed read still ends the load, so waiters get the memory copy, which is empty
            // unless store() ran meanwhile.
            loaded_ = true;
            loading_ = false;
            for (auto& waiter : std::exchange(loadWaiters_, {}))
                waiter(current_);
        });
}

QFuture<bool> CredentialsManager::canRenew() {
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    withLoaded([promise](const std::optional<Credentials>& set) {
        promise->addResult(set && set->refreshToken.has_value());
        promise->finish();
    });
    return promise->future();
}

QFuture<Credentials> CredentialsManager::credentials() {
    auto promise = std::make_shared<QPromise<Credentials>>();
    promise->start();
    withLoaded([this, promise](const std::optional<Credentials>& set) {
        if (!set) {
            promise->setException(std::make_exception_ptr(
                IdentityError(IdentityErrorKind::noCredentials, "No credentials are stored")));
            promise->finish();
        } else if (!set->isExpired(clock_())) {
            promise->addResult(*set);
            promise->finish();
        } else {
            renew(promise);
        }
    });
    return promise->future();
}

void CredentialsManager::renew(std::shared_ptr<QPromise<Credentials>> waiter) {
    renewWaiters_.push_back(std::move(waiter));
    if (renewWaiters_.size() > 1) return; // one renewal already under way answers every caller
    // current_ holds a set here, because renew() is reached only from credentials() after the
    // empty case was answered.
    const Credentials spent = *current_;
    // For example, the generation is 3 while renewing, and a sign-in with a new refresh token
    // makes it 4; the renewal then sees 3 != 4 and does not store.
    const int generation = generation_;
    net::settle(
        client_.refresh(spent), this,
        [this, generation](const Credentials& fresh) {
            // A sign-out or a new sign-in while renewing wins over the renewed set.
            if (generation == generation_) store(fresh);
            for (auto& waiter : std::exchange(renewWaiters_, {})) {
                // Callers still get the fresh set even when a newer generation kept it out of
                // memory.
                waiter->addResult(fresh);
                waiter->finish();
            }
        },
        [this](std::exception_ptr error) {
            for (auto& waiter : std::exchange(renewWaiters_, {})) {
                waiter->setException(error);
                waiter->finish();
            }
        });
}

QFuture<SecureStatus> CredentialsManager::noted(QFuture<SecureStatus> outcome) {
    auto promise = std::make_shared<QPromise<SecureStatus>>();
    promise->start();
    const auto give = [this, promise](SecureStatus status) {
        noteStatus(status);
        promise->addResult(status);
        promise->finish();
    };
    // A failed save or remove counts as an unavailable store.
    net::settle(outcome, this, give, [give](std::exception_ptr) { give(SecureStatus::unavailable); });
    return promise->future();
}

QFuture<SecureStatus> CredentialsManager::store(const Credentials& credentials) {
    // A first set or a different refresh token starts a new generation, so a store() that keeps
    // the same refresh token does not cut off a renewal already under way.
    if (!current_ || current_->refreshToken != credentials.refreshToken) ++generation_;
    current_ = credentials;
    // Marking the set loaded stops a store read still in flight from replacing this newer set (see
    // the check in withLoaded).
    loaded_ = true;
    return noted(store_.save(service_, storeKey_, QByteArray::fromStdString(credentials.toJson().dump())));
}

QFuture<SecureStatus> CredentialsManager::clear() {
    ++generation_;
    current_.reset();
    loaded_ = true;
    return noted(store_.remove(service_, storeKey_));
}

} // namespace qv::identity
