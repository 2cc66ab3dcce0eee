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

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

void makeSecondary(QLabel* label) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, p.color(QPalette::PlaceholderText));
    label->setPalette(p);
}

} // namespace

QString tempoText(double tempo) {
    return QString::fromStdString(songTempoText(tempo));
}

QLabel* makeAccessBadge(AccessLevel level, QWidget* parent) {
    const QString text = level == AccessLevel::owner       ? QStringLiteral("Owner")
                         : level == AccessLevel::readWrite ? QStringLiteral("Can Edit")
                                                           : QStringLiteral("Read Only");
    const QColor color = level == AccessLevel::readWrite ? QColor(52, 199, 89) : QColor(255, 149, 0);
    auto* badge = plainLabel(text, parent);
    badge->setObjectName(QStringLiteral("accessBadge"));
    QFont f = badge->font();
    f.setPointSizeF(f.pointSizeF() * 0.8);
    badge->setFont(f);
    badge->setStyleSheet(
        QStringLiteral("QLabel { color: %1; background: rgba(%2,%3,%4,0.2); border-radius: 4px; "
                       "padding: 2px 6px; }")
            .arg(color.name())
            .arg(color.red())
            .arg(color.green())
            .arg(color.blue()));
    return badge;
}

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
    connect(reload, &QPushButton::clicked, this, [onReload] {
        if (onReload) onReload();
    });
    layout->addWidget(reload, 0, Qt::AlignRight);
}

} // namespace qv
