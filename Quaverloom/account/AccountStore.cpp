/*
 * Keeps the program's account session. At construction it starts restoring a signed-in state from
 * the secure store. It also runs browser sign-in and sign-up, fetches the user's profile,
 * registers each user id with the server once, hands out access tokens and signs out. Asynchronous
 * steps are chained with net::settle on this object, and each public operation returns the future
 * of a Completion that every success and failure path finishes. Flags, profile and error change
 * only through the set* methods, which emit changed() so views can refresh. tokens_ holds the
 * session's tokens and written_ holds what was last sent to each keychain entry, so saveTokens
 * writes only values that differ.
 */
#include "AccountStore.h"

#include <QPromise>

#include <nlohmann/json.hpp>

#include "model/Text.h"
#include "async/Async.h"
#include "net/Http.h"
#include "storage/UserDefaults.h"

namespace qv {

using identity::Credentials;
using identity::IdentityError;
using identity::IdentityErrorKind;

namespace {

// UserDefaults key listing the ids of users already registered with the server. isRegistered reads
// it and markRegistered extends it.
constexpr std::string_view registeredUsersKey = "registeredUserIDs";

// Gives the kind of an IdentityError carried by the pointer, or nullopt for any other exception,
// so callers can compare kinds without writing their own catch.
std::optional<IdentityErrorKind> identityKind(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const IdentityError& e) {
        return e.kind();
    } catch (...) {
        return std::nullopt;
    }
}

// Runs `then` once every future has finished, whatever their outcome.
void afterAll(QObject* context, std::vector<QFuture<void>> futures, std::function<void()> then) {
    // Counter shared by every completion callback; the callback that brings it to zero runs
    // `then`. Example: three futures start it at 3, and `then` runs after the third one ends, in
    // whatever order they finish.
    auto left = std::make_shared<std::size_t>(futures.size());
    // With no futures nothing would ever count down, so `then` runs at once.
    if (*left == 0) return then();
    // `then` is moved into shared storage so all the callbacks call the same single copy.
    auto shared = std::make_shared<std::function<void()>>(std::move(then));
    for (auto& future : futures)
        net::settle(
            future, context, [left, shared] { if (--*left == 0) (*shared)(); },
            [left, shared](std::exception_ptr) {
                // A failed future counts like a finished one, so one failed clear never stalls the
                // rest.
                if (--*left == 0) (*shared)();
            });
}

// Drops the keychain status so a credentials clear can sit in the same list of void futures as the
// token clear in logout.
QFuture<void> discardResult(QFuture<keychain::SecureStatus> future) {
    return future.then([](keychain::SecureStatus) {});
}

// A void promise started on creation. Copies share the promise, so every lambda that captures a
// Completion by value finishes the same future the public method returned.
struct Completion {
    std::shared_ptr<QPromise<void>> promise = std::make_shared<QPromise<void>>();
    Completion() { promise->start(); }
    QFuture<void> future() const { return promise->future(); }
    void operator()() const { promise->finish(); }
};

} // namespace

// Members initialise in declaration order, so config_ is moved in before keychain_, oidc_ and
// credentials_ read its service name and identity settings. deviceID_ starts from mirroredDeviceID
// and is replaced once restoreSession loads the id from the keychain.
AccountStore::AccountStore(AccountConfig config, keychain::SecureStore& secureStore, net::HttpClient& http,
                           identity::BrowserLauncher& browser, UserDefaults& defaults, QObject* parent)
    : AuthRepository(parent), config_(std::move(config)), http_(http), defaults_(defaults), keychain_(secureStore, config_.keychainService),
      oidc_(http, config_.identity, browser),
      credentials_(secureStore, oidc_, config_.keychainService, QStringLiteral("credentials"), config_.clock),
      deviceID_(mirroredDeviceID(defaults)) {
    // The restore starts right away. restored_ follows its future so restored() can hand out
    // futures that finish when it ends.
    restored_.follow(restoreSession());
}

AccountStore::~AccountStore() = default;

AccountStore& AccountStore::program() {
    // Never torn down: the store lives as long as the program, and its services with it.
    static keychain::SecretServiceStore* secrets = new keychain::SecretServiceStore;
    static net::HttpClient* http = new net::HttpClient;
    static identity::DesktopBrowserLauncher* browser = new identity::DesktopBrowserLauncher;
    // This lambda runs only on the first call, so the store is built and installed as the shared
    // repository once.
    static AccountStore* store = [] {
        auto* made = new AccountStore(AccountConfig::builtIn(), *secrets, *http, *browser, userDefaults());
        AuthRepository::setShared(made);
        return made;
    }();
    return *store;
}

// Emits changed only on a real change, so repeated calls with the same value cause no refresh.
void AccountStore::setLoading(bool value) {
    if (isLoading_ == value) return;
    isLoading_ = value;
    emit changed();
}

void AccountStore::setAuthenticated(bool value) {
    if (isAuthenticated_ == value) return;
    isAuthenticated_ = value;
    emit changed();
}

// Unlike the flag setters, this emits changed on every call, even when the value is the same.
void AccountStore::setUser(std::optional<UserProfile> value) {
    user_ = std::move(value);
    emit changed();
}

void AccountStore::setError(std::optional<AuthError> value) {
    error_ = std::move(value);
    emit changed();
}

// Restores in steps: load the device id, ask whether the stored credentials can be renewed, get
// them, save the tokens, fetch the profile and, if needed, register. Every branch, each failure
// included, ends in finish, so loading is cleared and the returned future completes.
QFuture<void> AccountStore::restoreSession() {
    Completion done;
    setLoading(true);
    // finish is copied into many callbacks, but each copy holds the same Completion, so whichever
    // runs completes the one future.
    const auto finish = [this, done] {
        setLoading(false);
        done();
    };
    net::settle(
        keychain_.loadDeviceID(defaults_), this,
        [this, finish](const std::string& id) {
            deviceID_ = id;
            net::settle(
                credentials_.canRenew(), this,
                [this, finish](bool renewable) {
                    // Without renewable credentials the session stays signed out. The log says
                    // whether the secure store was unreachable or simply had no item.
                    if (!renewable) {
                        logger_.warn([this] {
                            return std::string("Keychain entry \"credentials\" is missing: ") +
                                   (credentials_.secureStoreUnavailable() ? "the Secret Service is unavailable"
                                                                           : "no such item");
                        });
                        setAuthenticated(false);
                        return finish();
                    }
                    net::settle(
                        credentials_.credentials(), this,
                        [this, finish](const Credentials& credentials) {
                            // Getting the credentials may have renewed them, so the tokens are
                            // written before the access token is used for the profile.
                            saveTokens(credentials);
                            setAuthenticated(true);
                            net::settle(
                                fetchProfile(), this,
                                [this, finish] {
                                    // A registration that never succeeded is tried again.
                                    if (user_ && !isRegistered(user_->id))
                                        return net::settle(registerUser(), this, finish,
                                                           [finish](std::exception_ptr) { finish(); });
                                    finish();
                                },
                                [finish](std::exception_ptr) { finish(); });
                        },
                        [this, finish](std::exception_ptr error) {
                            // Credentials that cannot be obtained end the session. Tokens are
                            // dropped from memory and the keychain, and emptying written_ makes
                            // the next saveTokens write every token again.
                            logger_.error([&] { return "credentials() failed: " + describeError(error); });
                            setAuthenticated(false);
                            tokens_.clear();
                            written_.clear();
                            net::settle(keychain_.clearTokens(), this, finish,
                                        [finish](std::exception_ptr) { finish(); });
                        });
                },
                [finish](std::exception_ptr) { finish(); });
        },
        [finish](std::exception_ptr) { finish(); });
    return done.future();
}

// Merges the credentials into tokens_, then saves each token whose value differs from written_. A
// missing refresh or id token keeps the earlier value in tokens_. Example: after a renewal that
// changes only the access token, only that entry is saved.
void AccountStore::saveTokens(const Credentials& credentials) {
    tokens_[KeychainKey::accessToken] = credentials.accessToken;
    if (credentials.refreshToken) tokens_[KeychainKey::refreshToken] = *credentials.refreshToken;
    else logger_.warn("saveTokens - no refresh token to save");
    if (credentials.idToken) tokens_[KeychainKey::idToken] = *credentials.idToken;
    // Only what changed is written, counting writes still under way; a failed write is forgotten,
    // so the next token request writes it again.
    for (const auto& [key, value] : tokens_) {
        if (key == KeychainKey::localDeviceID) continue;
        if (const auto written = written_.find(key); written != written_.end() && written->second == value) continue;
        // Recorded before the write ends, so a second call while this write is pending skips the
        // same value.
        written_[key] = value;
        net::settle(
            keychain_.save(QByteArray::fromStdString(value), key), this,
            [this, key, value](keychain::SecureStatus status) {
                // Forgets the entry only if it still holds this value, so a failed older write
                // never undoes a newer one.
                if (status != keychain::SecureStatus::ok && written_.count(key) && written_[key] == value)
                    written_.erase(key);
            },
            [this, key, value](std::exception_ptr) {
                if (written_.count(key) && written_[key] == value) written_.erase(key);
            });
    }
}

namespace {
// The profile a user-info answer gives; `sub` names the user's folder, so it must be one harmless
// path component.
UserProfile profileOf(const identity::UserInfo& info) {
    // The throw turns into a failed sign-in in signIn and into a logged error in fetchProfile.
    if (!isSafeFileName(info.sub) || info.sub.size() > 128)
        throw IdentityError(IdentityErrorKind::invalidAnswer, "The identity service gave an unusable user id");
    return UserProfile{info.sub, info.email, info.name, info.picture};
}
} // namespace

// Without an access token there is nothing to ask, so the future is ready at once. A failure is
// only logged and leaves user_ as it was; the future still finishes, so restoreSession goes on.
QFuture<void> AccountStore::fetchProfile() {
    const auto token = tokens_.find(KeychainKey::accessToken);
    if (token == tokens_.end()) return QtFuture::makeReadyFuture();
    Completion done;
    net::settle(
        oidc_.userInfo(token->second), this,
        [this, done](const identity::UserInfo& info) {
            try {
                setUser(profileOf(info));
            } catch (const std::exception& e) {
                logger_.error([&] { return std::string("Failed to fetch profile: ") + e.what(); });
            }
            done();
        },
        [this, done](std::exception_ptr error) {
            logger_.error([&] { return "Failed to fetch profile: " + describeError(error); });
            done();
        });
    return done.future();
}

QFuture<void> AccountStore::login() {
    return signIn({});
}

QFuture<void> AccountStore::signUp() {
    // These parameters go to the identity service with the sign-in request, asking for its sign-up
    // screen and a fresh login.
    return signIn({{"screen_hint", "signup"}, {"prompt", "login"}});
}

// Clears the last error and makes a new cancel token, so isWaitingForBrowser turns true. After the
// browser step the profile is fetched before anything is stored. Only then are the credentials
// kept, the tokens written and the user registered.
QFuture<void> AccountStore::signIn(std::vector<std::pair<std::string, std::string>> extraParameters) {
    Completion done;
    setLoading(true);
    setError(std::nullopt);
    signInCancel_ = std::make_shared<net::CancelToken>();
    // setError already emitted before the cancel token existed; this emit lets views see the
    // browser wait.
    emit changed();
    // Any failure appears as a network error carrying the described cause and leaves the session
    // signed out.
    const auto fail = [this, done](std::exception_ptr error) {
        setError(AuthError::networkError(describeError(error)));
        setAuthenticated(false);
        setLoading(false);
        done();
    };
    // Nothing is kept before the user is known to be acceptable.
    const auto accept = [this, done](const Credentials& credentials, std::optional<UserProfile> profile) {
        credentials_.store(credentials);
        saveTokens(credentials);
        setAuthenticated(true);
        if (profile) setUser(std::move(profile));
        const auto finish = [this, done] {
            setLoading(false);
            done();
        };
        net::settle(registerUser(), this, finish, [finish](std::exception_ptr) { finish(); });
    };
    net::settle(
        oidc_.signIn(scope, std::move(extraParameters), signInCancel_), this,
        [this, fail, accept](const Credentials& credentials) {
            // The browser step is over, so the cancel token is dropped and views hide the wait.
            signInCancel_.reset();
            emit changed();
            net::settle(
                oidc_.userInfo(credentials.accessToken), this,
                [fail, accept, credentials](const identity::UserInfo& info) {
                    try {
                        accept(credentials, profileOf(info));
                    } catch (...) {
                        fail(std::current_exception());
                    }
                },
                [this, fail, accept, credentials](std::exception_ptr error) {
                    // An unusable user id refuses the sign-in. Other profile errors still accept
                    // the credentials, only without a new profile.
                    if (identityKind(error) == IdentityErrorKind::invalidAnswer) return fail(error);
                    logger_.error([&] { return "Failed to fetch profile: " + describeError(error); });
                    accept(credentials, std::nullopt);
                });
        },
        [this, fail](std::exception_ptr error) {
            signInCancel_.reset();
            fail(error);
        });
    return done.future();
}

// Cancels the sign-in in progress; with none in progress, nothing happens.
void AccountStore::cancelSignIn() {
    if (signInCancel_) signInCancel_->cancel();
}

QFuture<std::string> AccountStore::getAccessToken() {
    auto promise = std::make_shared<QPromise<std::string>>();
    promise->start();
    net::settle(
        credentials_.credentials(), this,
        [this, promise](const Credentials& credentials) {
            // The credentials manager may have renewed the tokens, so they are saved like any
            // others.
            saveTokens(credentials);
            promise->addResult(credentials.accessToken);
            promise->finish();
        },
        [this, promise](std::exception_ptr error) {
            const auto kind = identityKind(error);
            // Only a refused or absent refresh token ends the session; an outage fails this call only.
            if (kind == IdentityErrorKind::invalidGrant || kind == IdentityErrorKind::noCredentials) {
                setAuthenticated(false);
                promise->setException(std::make_exception_ptr(AuthError::tokenExpired()));
            } else {
                promise->setException(std::make_exception_ptr(AuthError::networkError(describeError(error))));
            }
            promise->finish();
        });
    return promise->future();
}

// Posts the user's email, name and picture with the bearer token, sending only the fields that are
// set. On success the user id is marked registered, so restoreSession does not try again. Any
// failure is logged and the future still finishes.
QFuture<void> AccountStore::registerUser() {
    const auto token = tokens_.find(KeychainKey::accessToken);
    if (token == tokens_.end() || !user_) {
        logger_.warn("Cannot register - missing token or user profile");
        return QtFuture::makeReadyFuture();
    }
    nlohmann::json body = nlohmann::json::object();
    if (user_->email) body["email"] = *user_->email;
    if (user_->name) body["name"] = *user_->name;
    if (user_->picture) body["picture"] = *user_->picture;
    net::HttpRequest request;
    // dump can throw, for instance on text that is not valid UTF-8, so the body is built inside a
    // try.
    try {
        request.body = QByteArray::fromStdString(body.dump());
    } catch (const std::exception& e) {
        logger_.error([&] { return std::string("Failed to register user on server: ") + e.what(); });
        return QtFuture::makeReadyFuture();
    }
    request.method = "POST";
    request.url = config_.serverBase.resolved(QUrl("api/users/register"));
    request.bearer(token->second).header("Content-Type", "application/json");
    request.inactivityTimeout = config_.registrationTimeout;
    // The answer's body is never read, so it is capped small.
    request.maxResponseBytes = 64 * 1024;
    Completion done;
    // The id is copied now, since user_ may change before the answer arrives.
    const std::string userID = user_->id;
    net::settle(
        http_.send(request), this,
        [this, done, userID](const net::HttpResponse& response) {
            if (response.ok()) markRegistered(userID);
            else logger_.error([&] { return "Failed to register user on server: status " + std::to_string(response.status); });
            done();
        },
        [this, done](std::exception_ptr error) {
            logger_.error([&] { return "Failed to register user on server: " + describeError(error); });
            done();
        });
    return done.future();
}

bool AccountStore::isRegistered(const std::string& userID) const {
    // A missing list reads as empty.
    const auto ids = defaults_.stringList(registeredUsersKey).value_or(std::vector<std::string>{});
    return std::find(ids.begin(), ids.end(), userID) != ids.end();
}

void AccountStore::markRegistered(const std::string& userID) {
    auto ids = defaults_.stringList(registeredUsersKey).value_or(std::vector<std::string>{});
    // Ids already listed are not added again, so each id appears once.
    if (std::find(ids.begin(), ids.end(), userID) != ids.end()) return;
    ids.push_back(userID);
    defaults_.setStringList(registeredUsersKey, ids);
}

// Drops the tokens from memory at once, then clears the stored credentials and the keychain
// tokens. Only when both have ended, whichever way, is the session marked signed out and the
// future finished.
QFuture<void> AccountStore::logout() {
    Completion done;
    setLoading(true);
    std::optional<std::string> idToken;
    // The id token is taken before tokens_ is cleared, because endSession needs it.
    if (const auto it = tokens_.find(KeychainKey::idToken); it != tokens_.end()) idToken = it->second;
    tokens_.clear();
    written_.clear();
    afterAll(this, {discardResult(credentials_.clear()), keychain_.clearTokens()}, [this, done] {
        setAuthenticated(false);
        setUser(std::nullopt);
        setLoading(false);
        done();
    });
    // The provider's session ends in the background: a slow network never holds the local sign-out,
    // and the provider's session may outlive a failure here.
    net::settle(oidc_.endSession(idToken), this, [] {}, [](std::exception_ptr) {});
    return done.future();
}

std::optional<std::string> AccountStore::takeNotice() {
    // Gives the notice once per store, and only when the secure store is unavailable; every later
    // call returns nullopt.
    if (noticeGiven_ || !credentials_.secureStoreUnavailable()) return std::nullopt;
    noticeGiven_ = true;
    return "No keychain is available on this computer, so you stay signed in only until Quaverloom quits.";
}

} // namespace qv
