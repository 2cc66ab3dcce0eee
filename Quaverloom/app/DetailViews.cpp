/*
 * Builds the screen of a song shared with the user: the name as a large title, an owner line when
 * the owner's name is known, the access badge, one status line and a Reload button that runs the
 * caller's callback.
 */
#include "DetailViews.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "AuthRepository.h"
#include "ContentViewModel.h"
#include "UserText.h"

namespace qv {

namespace {

// Greys a label by giving its text the palette's placeholder color.
void makeSecondary(QLabel* label) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, p.color(QPalette::PlaceholderText));
    label->setPalette(p);
}

} // namespace

SharedSongDetailView::SharedSongDetailView(SharedSongInfo sharedSong, ContentViewModel& contentViewModel,
                                           std::function<void()> onReload, QWidget* parent)
    : QWidget(parent)
    , sharedSong_(std::move(sharedSong)) {
    setObjectName(QStringLiteral("sharedSongDetailView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 12);
    auto* title = new ElidedLabel(QString::fromStdString(sharedSong_.songName), this);
    title->setObjectName(QStringLiteral("sharedSongTitle"));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.8);
    titleFont.setBold(true);
    title->setFont(titleFont);
    layout->addWidget(title);
    auto* line = new QHBoxLayout();
    // With no owner name the row holds only the badge.
    if (sharedSong_.ownerName) {
        auto* owner =
            new ElidedLabel(QStringLiteral("by ") + QString::fromStdString(*sharedSong_.ownerName), this);
        makeSecondary(owner);
        line->addWidget(owner);
    }
    line->addWidget(makeAccessBadge(sharedSong_.accessLevel, this));
    line->addStretch(1);
    layout->addLayout(line);

    QString status;
    // The status needs a signed-in user; with one, a null project from sharedSongProject means the
    // song is not on this computer, otherwise it reads, for example, On this computer: 12 commits
    // on branch main.
    if (const auto user = contentViewModel.authRepository().user()) {
        const auto project = contentViewModel.sharedSongProject(sharedSong_, *user);
        status = project ? QStringLiteral("On this computer: %1 commits on branch %2")
                               .arg(project->dag().commits().size())
                               .arg(QString::fromStdString(project->currentBranchName()))
                         : QStringLiteral("This song has not been downloaded to this computer yet.");
    } else {
        status = QStringLiteral("Sign in to open songs shared with you.");
    }
    auto* statusLabel = new WrappingLabel(status, this);
    statusLabel->setObjectName(QStringLiteral("sharedSongStatus"));
    layout->addWidget(statusLabel);
    layout->addStretch();
    auto* reload = new QPushButton(QStringLiteral("Reload"), this);
    // The callback is copied into the lambda; an empty one leaves the click doing nothing.
    connect(reload, &QPushButton::clicked, this, [onReload] {
        if (onReload) onReload();
    });
    layout->addWidget(reload, 0, Qt::AlignRight);
}

} // namespace qv
