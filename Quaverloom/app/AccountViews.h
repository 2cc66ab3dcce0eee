#pragma once

#include <QDialog>
#include <QWidget>

#include <functional>

namespace qv {

class AuthRepository;

// Sign-in sheet. Until accounts exist it offers only working without an account.
class LoginView : public QWidget {
    Q_OBJECT
public:
    LoginView(AuthRepository& auth, std::function<void()> onDismiss, QWidget* parent = nullptr);
};

// The profile popover: who is signed in.
class ProfileView : public QWidget {
    Q_OBJECT
public:
    explicit ProfileView(AuthRepository& auth, QWidget* parent = nullptr);
};

} // namespace qv
