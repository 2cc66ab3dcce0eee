#pragma once

#include <QDialog>
#include <QWidget>

#include <QObject>

#include <functional>
#include <optional>

#include "storage/UserProfile.h"

namespace qv {

class AuthRepository;

// Sign-in sheet. Until accounts exist it offers only working without an account.
class LoginView : public QWidget {
    Q_OBJECT
public:
    LoginView(AuthRepository& auth, std::function<void()> onDismiss, QWidget* parent = nullptr);
};

// The profile view's model: the account it shows.
class ProfileViewModel : public QObject {
    Q_OBJECT
public:
    explicit ProfileViewModel(AuthRepository& auth, QObject* parent = nullptr);
    AuthRepository& authRepository() const { return auth_; }
    std::optional<UserProfile> user() const;
    bool isLoggingOut() const { return isLoggingOut_; }

private:
    AuthRepository& auth_;
    bool isLoggingOut_ = false;
};

// The profile popover: who is signed in. Keeps its model for as long as it is shown.
class ProfileView : public QWidget {
    Q_OBJECT
public:
    explicit ProfileView(ProfileViewModel* model, QWidget* parent = nullptr);
    ProfileViewModel& model() const { return *model_; }

private:
    ProfileViewModel* model_;
};

} // namespace qv
