#include "DetailViews.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "AuthRepository.h"
#include "ContentViewModel.h"
#include "FeedbackView.h"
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
    return QString::asprintf("%.0f", tempo) + QStringLiteral(" BPM");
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

SongDetailView::SongDetailView(std::shared_ptr<SongProject> project, Action onSave, Action onSaveState,
                               Action onDelete, std::optional<SharedSongInfo>,
                               ContentViewModel* contentViewModel, QWidget* parent)
    : QWidget(parent)
    , project_(std::move(project))
    , onSave_(std::move(onSave))
    , onSaveState_(std::move(onSaveState))
    , onDelete_(std::move(onDelete))
    , contentViewModel_(contentViewModel)
    , title_(new ElidedLabel({}, this))
    , details_(new ElidedLabel({}, this)) {
    setObjectName(QStringLiteral("songDetailView"));
    confirmDelete = [this](QWidget* parent) {
        const auto box = makeDeleteConfirmation(QString::fromStdString(project_->displayName()), parent);
        box->exec();
        return box->buttonRole(box->clickedButton()) == QMessageBox::DestructiveRole;
    };

    QFont titleFont = title_->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.8);
    titleFont.setBold(true);
    title_->setFont(titleFont);
    title_->setObjectName(QStringLiteral("songTitle"));
    details_->setObjectName(QStringLiteral("songDetails"));
    makeSecondary(details_);

    auto* save = new QPushButton(QStringLiteral("Save"), this);
    save->setObjectName(QStringLiteral("saveSongButton"));
    auto* remove = new QPushButton(QStringLiteral("Delete Song\u2026"), this);
    remove->setObjectName(QStringLiteral("deleteSongButton"));
    remove->setEnabled(static_cast<bool>(onDelete_));
    auto* feedback = new QPushButton(QStringLiteral("Send Feedback"), this);
    feedback->setObjectName(QStringLiteral("sendFeedbackButton"));

    auto* placeholder = plainLabel(QStringLiteral("The timeline, mixer and transport are not part of this "
                                                  "version yet."),
                                   this);
    makeSecondary(placeholder);
    placeholder->setAlignment(Qt::AlignCenter);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 12);
    layout->addWidget(title_);
    layout->addWidget(details_);
    layout->addStretch();
    layout->addWidget(placeholder);
    layout->addStretch();
    auto* bottom = new QHBoxLayout();
    bottom->addWidget(feedback);
    bottom->addStretch();
    bottom->addWidget(remove);
    bottom->addWidget(save);
    layout->addLayout(bottom);

    connect(save, &QPushButton::clicked, this, [this] {
        if (onSave_) onSave_(project_);
    });
    connect(remove, &QPushButton::clicked, this, &SongDetailView::requestDelete);
    connect(feedback, &QPushButton::clicked, this, &SongDetailView::openFeedback);
    connect(project_.get(), &SongProject::currentStateChanged, this, &SongDetailView::refresh);
    connect(project_.get(), &SongProject::folderNameChanged, this, &SongDetailView::refresh);
    project_->setIsLoaded(true);
    refresh();
}

std::unique_ptr<QMessageBox> makeDeleteConfirmation(const QString& songName, QWidget* parent) {
    auto box = std::make_unique<QMessageBox>(parent);
    box->setObjectName(QStringLiteral("deleteConfirmation"));
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("Delete Song"));
    box->setTextFormat(Qt::PlainText);
    box->setText(QStringLiteral("Delete \u201c%1\u201d? This cannot be undone.").arg(songName));
    box->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    // Enter and Escape both keep the song.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    return box;
}

void SongDetailView::refresh() {
    title_->setText(QString::fromStdString(project_->displayName()));
    const auto& state = project_->currentState();
    const double tempo = state.song ? state.song->tempo : 120.0;
    const auto commits = project_->dag().commits().size();
    details_->setText(tempoText(tempo) + QStringLiteral("  \u00b7  branch ") +
                      QString::fromStdString(project_->currentBranchName()) + QStringLiteral("  \u00b7  ") +
                      QString::number(commits) +
                      (commits == 1 ? QStringLiteral(" commit") : QStringLiteral(" commits")) +
                      QStringLiteral("  \u00b7  ") + QString::number(state.tracks.size()) +
                      (state.tracks.size() == 1 ? QStringLiteral(" track") : QStringLiteral(" tracks")));
}

void SongDetailView::requestDelete() {
    if (!onDelete_ || (confirmDelete && !confirmDelete(this))) return;
    auto project = project_;
    auto* model = contentViewModel_;
    onDelete_(project);
    // Clearing the selection is the screen's part of a deletion.
    if (model && model->selectedSongID() == project->id()) model->setSelectedSongID(std::nullopt);
}

void SongDetailView::openFeedback() {
    auto* sheet = new FeedbackView(nullptr, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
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
