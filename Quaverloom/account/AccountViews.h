#pragma once

#include <QFuture>
#include <QImage>
#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "storage/UserProfile.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace qv {

class AuthRepository;
namespace net {
class HttpClient;
}

// The sign-in sheet: Log In and Sign Up in the browser, or (with onDismiss) keep working locally.
// It holds no account logic: it starts the repository's actions and shows its state.
class LoginView : public QWidget {
    Q_OBJECT
public:
    LoginView(AuthRepository& auth, std::function<void()> onDismiss, QWidget* parent = nullptr);

private:
    void refresh();
    void start(bool signUp);

    AuthRepository& auth_;
    std::function<void()> onDismiss_;
    QPushButton* logIn_;
    QPushButton* signUp_;
    QProgressBar* progress_;
    QWidget* waiting_;
    QLabel* error_;
    QLabel* notice_;
    bool wasAuthenticated_ = false;
    int ownSignIns_ = 0;
};

class ProfileViewModel : public QObject {
    Q_OBJECT
public:
    explicit ProfileViewModel(AuthRepository& auth, QObject* parent = nullptr);

    bool isLoggingOut() const { return isLoggingOut_; }
    AuthRepository& authRepository() const { return auth_; }
    std::optional<UserProfile> user() const;
    QFuture<void> logout();

signals:
    void changed();

private:
    void setLoggingOut(bool value);

    bool isLoggingOut_ = false;
    AuthRepository& auth_;
};

// Fetches a profile picture: https only (or a loopback address), at most 2 MiB, time-limited, no
// credentials, decoded only when its size is sane. Gives a null image on any failure.
QFuture<QImage> loadAvatar(net::HttpClient& http, const QString& address);

// The account popover: who is signed in, and Log Out. Always 300 by 450.
class ProfileView : public QWidget {
    Q_OBJECT
public:
    // `dismiss` closes the presentation; by default the view's window is closed.
    ProfileView(AuthRepository& auth, std::function<void()> dismiss = {}, QWidget* parent = nullptr);
    ProfileView(AuthRepository& auth, QWidget* parent)
        : ProfileView(auth, {}, parent) {}
    // Takes `model` over.
    explicit ProfileView(ProfileViewModel* model, QWidget* parent = nullptr);
    ~ProfileView() override;

    ProfileViewModel& model() const { return *viewModel_; }

private:
    void build(AuthRepository& auth);
    void rebuildHeader();

    ProfileViewModel* viewModel_;
    std::function<void()> dismiss_;
    std::unique_ptr<net::HttpClient> http_;
    QWidget* header_;
    QPushButton* logOut_;
};

} // namespace qv
