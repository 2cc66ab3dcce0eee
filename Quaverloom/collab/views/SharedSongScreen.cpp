#include "collab/views/SharedSongScreen.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "account/AuthRepository.h"
#include "collab/views/CollabWidgets.h"
#include "collab/SharedSongDownloader.h"
#include "async/Async.h"
#include "project/SongProject.h"
#include "storage/DatabaseManager.h"
#include "ui/Symbols.h"

namespace qv {

namespace {

QLabel* plain(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

std::vector<ProjectState::Fragment> fragmentsInOrder(const SongProject& project) {
    std::vector<ProjectState::Fragment> out;
    for (const auto& [id, fragment] : project.currentState().fragments)
        out.push_back(fragment);
    // Stable logs and request order from run to run.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.audioFileURL < b.audioFileURL; });
    return out;
}

} // namespace

SharedSongScreen::SharedSongScreen(SharedSongInfo sharedSong, ProjectSource projects, AuthRepository& auth,
                                   SharedSongDownloader& downloader, ScreenFactory screens, AfterSave afterSave,
                                   QWidget* parent)
    : QWidget(parent)
    , sharedSong_(std::move(sharedSong))
    , projects_(std::move(projects))
    , auth_(auth)
    , downloader_(downloader)
    , screens_(std::move(screens))
    , afterSave_(std::move(afterSave)) {
    setObjectName(QStringLiteral("sharedSongScreen"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    saveError_ = plain(QString(), this);
    saveError_->setObjectName(QStringLiteral("sharedSongSaveError"));
    saveError_->setStyleSheet(QStringLiteral("color: #c0392b; padding: 6px;"));
    saveError_->hide();
    outer->addWidget(saveError_);
    stack_ = new QStackedLayout();
    outer->addLayout(stack_, 1);

    const auto pages = addLoadPages(stack_, this, QStringLiteral("Loading song..."),
                                    QStringLiteral("sharedSongLoadError"), QStringLiteral("sharedSongRetry"), 48);
    loadingPage_ = pages.loading;
    errorPage_ = pages.error;
    errorText_ = pages.errorText;
    connect(pages.retry, &QPushButton::clicked, this, [this] { load(); });

    showState();
    QMetaObject::invokeMethod(this, [this] { load(); }, Qt::QueuedConnection);
}

void SharedSongScreen::setSharedSong(SharedSongInfo sharedSong) {
    const bool sameSong = sharedSong.songID == sharedSong_.songID;
    const bool newLevel = sharedSong.accessLevel != sharedSong_.accessLevel;
    sharedSong_ = std::move(sharedSong);
    if (sameSong && (project_ || isLoading_)) {
        // What the song screen offers follows the level: a screen of the new level for the open song.
        if (newLevel && songScreen_) {
            songScreen_->deleteLater();
            songScreen_ = nullptr;
            showState();
        }
        return;
    }
    load();
}

void SharedSongScreen::showState() {
    if (isLoading_) {
        stack_->setCurrentWidget(loadingPage_);
    } else if (loadError_) {
        errorText_->setText(QString::fromStdString(*loadError_));
        stack_->setCurrentWidget(errorPage_);
    } else if (project_ && !songScreen_) {
        songScreen_ = screens_
            ? screens_(project_, [this](const ProjectPtr& p) { saveSharedSong(p); }, sharedSong_, this)
            : nullptr;
        if (songScreen_) {
            stack_->addWidget(songScreen_);
            stack_->setCurrentWidget(songScreen_);
        }
    } else if (songScreen_) {
        stack_->setCurrentWidget(songScreen_);
    }
}

void SharedSongScreen::fail(const std::string& message) {
    loadError_ = message;
    isLoading_ = false;
    showState();
}

void SharedSongScreen::load() {
    const unsigned generation = ++generation_;
    isLoading_ = true;
    loadError_.reset();
    project_.reset();
    if (songScreen_) songScreen_->deleteLater();
    songScreen_ = nullptr;
    saveError_->hide();
    showState();
    const SharedSongInfo info = sharedSong_;
    logger_.info([&] { return "Loading shared song: " + info.songName + " (ID: " + info.songID.toString() + ")"; });
    const auto user = auth_.user();
    if (!user) {
        logger_.error("Not authenticated");
        return fail("Not authenticated");
    }
    // Each step goes on only while this load is the newest one.
    const auto current = [this, generation] { return generation == generation_; };
    const auto failed = [this, current](std::exception_ptr error) {
        if (!current()) return;
        logger_.error(describeError(error));
        fail(describeError(error));
    };
    net::settle(
        downloader_.ensureDatabase(user->id, info), this,
        [this, current, failed, info, user](bool) {
            if (!current()) return;
            auto project = projects_ ? projects_(info, *user) : nullptr;
            if (!project) {
                logger_.error("Failed to load project from disk");
                return fail("Failed to load project");
            }
            net::settle(
                downloader_.downloadMissingFragments(user->id, info, fragmentsInOrder(*project)), this,
                [this, current, project] {
                    if (!current()) return;
                    project_ = project;
                    isLoading_ = false;
                    showState();
                    logger_.info("Project loaded successfully");
                },
                failed);
        },
        failed);
}

void SharedSongScreen::saveSharedSong(const ProjectPtr& project) {
    if (!project) return;
    try {
        // The folder the song came from, whoever is signed in now.
        if (saver_) saver_(*project, project->storageFolder());
        else DatabaseManager::shared().saveProjectToFolder(project->saveData(), project->storageFolder());
    } catch (const std::exception& e) {
        logger_.error([&] { return std::string("Failed to save: ") + e.what(); });
        saveError_->setText(QStringLiteral("The song could not be saved: ") + QString::fromUtf8(e.what()));
        saveError_->show();
        return;
    }
    saveError_->hide();
    if (afterSave_) afterSave_(project, sharedSong_);
}

} // namespace qv
