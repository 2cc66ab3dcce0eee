#pragma once

#include <QFuture>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "account/AccountConfig.h"
#include "account/AuthRepository.h"
#include "account/KeychainHelper.h"
#include "async/FanOut.h"
#include "log/Logger.h"
#include "identity/CredentialsManager.h"

namespace qv {

class UserDefaults;
namespace net {
class CancelToken;
class HttpClient;
} // namespace net

// The account session: restores it at construction, signs in, up and out through the browser,
// registers the user with the server and hands out the bearer token. Tokens live only in the
// secure store and in this object's memory. Main thread only.
class AccountStore : public AuthRepository {
    Q_OBJECT
public:
    AccountStore(AccountConfig config, keychain::SecureStore& secureStore, net::HttpClient& http,
                 identity::BrowserLauncher& browser, UserDefaults& defaults, QObject* parent = nullptr);
    ~AccountStore() override;

    bool isLoading() const override { return isLoading_; }
    bool isAuthenticated() const override { return isAuthenticated_; }
    std::optional<UserProfile> user() const override { return user_; }
    std::optional<AuthError> error() const override { return error_; }
    std::string deviceID() override { return deviceID_; }
    QFuture<std::string> getAccessToken() override;
    QFuture<void> login() override;
    QFuture<void> signUp() override;
    QFuture<void> logout() override;
    bool isWaitingForBrowser() const override { return signInCancel_ != nullptr; }
    void cancelSignIn() override;
    std::optional<std::string> takeNotice() override;

    // The program's store: the built-in identity service and server, the desktop's Secret Service
    // and browser. Made on first use (which starts the restore) and installed as the shared one.
    static AccountStore& program();

    // Finishes when the start-up restore has ended; each caller gets a future of its own.
    QFuture<void> restored() const { return restored_.future(); }

    // The scope every sign-in asks for.
    static constexpr const char* scope = "openid profile email offline_access";

private:
    QFuture<void> restoreSession();
    QFuture<void> signIn(std::vector<std::pair<std::string, std::string>> extraParameters);
    void saveTokens(const identity::Credentials& credentials);
    QFuture<void> fetchProfile();
    QFuture<void> registerUser();
    bool isRegistered(const std::string& userID) const;
    void markRegistered(const std::string& userID);
    void setLoading(bool value);
    void setAuthenticated(bool value);
    void setUser(std::optional<UserProfile> value);
    void setError(std::optional<AuthError> value);

    AccountConfig config_;
    net::HttpClient& http_;
    UserDefaults& defaults_;
    KeychainHelper keychain_;
    identity::OidcClient oidc_;
    identity::CredentialsManager credentials_;
    Logger logger_{"Auth"};

    bool isAuthenticated_ = false;
    bool isLoading_ = false;
    std::optional<UserProfile> user_;
    std::optional<AuthError> error_;
    std::string deviceID_;
    // The tokens of the current session, and what was last written to each keychain copy.
    std::map<KeychainKey, std::string> tokens_;
    std::map<KeychainKey, std::string> written_;
    std::shared_ptr<net::CancelToken> signInCancel_;
    bool noticeGiven_ = false;
    FanOut<void> restored_;
};

} // namespace qv
