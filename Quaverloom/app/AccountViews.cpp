/*
 * Builds the sign-in sheet and the contents of the account popover from plain Qt widgets. The
 * sheet says that signing in to sync is not offered. When given onDismiss, it adds a button to
 * continue locally and also closes once the repository reports a signed-in user. The popover reads
 * its user from the view model once, at construction.
 */
#include "AccountViews.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "AuthRepository.h"
#include "UserText.h"

namespace qv {

LoginView::LoginView(AuthRepository& auth, std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("loginView"));
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Sign In"), this);
    QFont f = title->font();
    // Scales the default font by 1.4, so a 10-point label becomes 14-point.
    f.setPointSizeF(f.pointSizeF() * 1.4);
    f.setBold(true);
    title->setFont(f);
    layout->addWidget(title);
    auto* note = new QLabel(QStringLiteral("Signing in to sync songs is not available in this version. "
                                           "Your songs are kept on this computer."),
                            this);
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    layout->addWidget(note);
    layout->addStretch();
    if (onDismiss) {
        auto* skip = new QPushButton(QStringLiteral("Continue without signing in"), this);
        skip->setObjectName(QStringLiteral("continueWithoutSignIn"));
        connect(skip, &QPushButton::clicked, this, [onDismiss] { onDismiss(); });
        layout->addWidget(skip);
        // A sign-in that leaves the user signed in closes the sheet too.
        connect(&auth, &AuthRepository::changed, this, [&auth, onDismiss] {
            if (auth.isAuthenticated()) onDismiss();
        });
    }
}

ProfileViewModel::ProfileViewModel(AuthRepository& auth, QObject* parent)
    : QObject(parent)
    , auth_(auth) {}

std::optional<UserProfile> ProfileViewModel::user() const {
    return auth_.user();
}

ProfileView::ProfileView(ProfileViewModel* model, QWidget* parent)
    : QWidget(parent)
    , model_(model) {
    // Reparenting ties the model's lifetime to this view; this is how the view takes the model
    // over.
    model_->setParent(this);
    setObjectName(QStringLiteral("profileView"));
    auto* layout = new QVBoxLayout(this);
    const auto user = model_->user();
    // Shows the name when it is set and the id otherwise; with no user, "Not signed in".
    auto* name = new ElidedLabel(user ? QString::fromStdString(user->name.value_or(user->id))
                                      : QStringLiteral("Not signed in"),
                                 this);
    name->setObjectName(QStringLiteral("profileName"));
    layout->addWidget(name);
    if (user && user->email) {
        auto* email = new ElidedLabel(QString::fromStdString(*user->email), this);
        layout->addWidget(email);
    }
}

} // namespace qv
