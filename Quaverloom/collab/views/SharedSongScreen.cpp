/*
 * Shows a song shared with the user as one of several pages in a stacked layout: loading, load
 * error with retry, the "no longer shared" notice, or the song screen built by a factory. A load
 * runs two asynchronous steps. First the downloader ensures the local database; then the project
 * comes from the project source and its missing fragments are downloaded. A generation counter
 * guards every callback, so only the newest load, when not followed by leaveSong, changes the
 * screen. The flags isLoading_, left_, loadError_, project_ and songScreen_ decide the page in
 * showState. Saves from the song screen go to the project's own folder through a replaceable
 * saver, with failures shown in a banner above the pages.
 */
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

// Plain text keeps song names and server messages from being read as rich text.
QLabel* plain(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

// Copies each fragment of the project's current state into a list ordered by audio file URL.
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
    notice_ = plain(QString(), this);
    notice_->setObjectName(QStringLiteral("sharedSongNotice"));
    notice_->setStyleSheet(QStringLiteral("color: #b9770e; padding: 6px;"));
    notice_->hide();
    outer->addWidget(notice_);
    stack_ = new QStackedLayout();
    outer->addLayout(stack_, 1);

    const auto pages = addLoadPages(stack_, this, QStringLiteral("Loading song..."),
                                    QStringLiteral("sharedSongLoadError"), QStringLiteral("sharedSongRetry"), 48);
    loadingPage_ = pages.loading;
    errorPage_ = pages.error;
    errorText_ = pages.errorText;
    connect(pages.retry, &QPushButton::clicked, this, [this] { load(); });

    // Nothing to retry: the song is back only when its owner shares it again.
    leftPage_ = new QWidget(this);
    auto* left = new QVBoxLayout(leftPage_);
    left->setSpacing(16);
    left->addStretch();
    auto* icon = new QLabel(leftPage_);
    icon->setPixmap(symbolPixmap(Symbol::exclamationmarkTriangleFill, 48, QColor(255, 149, 0)));
    left->addWidget(icon, 0, Qt::AlignHCenter);
    leftText_ = plain(QString(), leftPage_);
    leftText_->setObjectName(QStringLiteral("sharedSongLeft"));
    secondaryText(leftText_);
    left->addWidget(leftText_);
    left->addStretch();
    stack_->addWidget(leftPage_);

    // isLoading_ starts true, so the first page shown is the loading page.
    showState();
    // Unless a load, or the song leaving, came first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // generation_ is still 0 only if neither load nor leaveSong ran since construction.
            // The queued call starts the load once the event loop runs, after the constructor has
            // returned.
            if (generation_ == 0) load();
        },
        Qt::QueuedConnection);
}

void SharedSongScreen::setSharedSong(SharedSongInfo sharedSong) {
    const bool sameSong = sharedSong.songID == sharedSong_.songID;
    const bool newLevel = sharedSong.accessLevel != sharedSong_.accessLevel;
    const bool nowReadOnly = newLevel && sharedSong.accessLevel == AccessLevel::read;
    sharedSong_ = std::move(sharedSong);
    // The open song is kept only when it is the same song and is shown or loading. Any other case
    // reloads, including the same song after a load error or after it was left, when project_ is
    // empty and isLoading_ is false.
    if (sameSong && (project_ || isLoading_)) {
        // What the song screen offers follows the level: a screen of the new level for the open song.
        if (newLevel && songScreen_) {
            // After the old screen is dropped, showState builds a new one from project_ with the
            // new sharedSong_, or shows the loading page while a load is still running.
            songScreen_->deleteLater();
            songScreen_ = nullptr;
            showState();
        }
        // Edits made before the owner took the right away are not in the owner's song: the server
        // refuses them. They are kept here, and the screen says that they went no further.
        if (nowReadOnly) {
            notice_->setText(
                QStringLiteral("The owner made this song read-only for you: changes you made stay "
                               "on this computer and are not sent."));
            notice_->show();
        } else if (newLevel) {
            // A change to any level other than read, for example back to readWrite, hides the
            // notice. An update with the same level leaves the notice as it is.
            notice_->hide();
        }
        return;
    }
    load();
}

// The left state wins over loading, loading over an error, and an error over the song screen. The
// song screen is built only when a project exists and none is shown. If there is no factory, or it
// returns null, the previous page stays.
void SharedSongScreen::showState() {
    if (left_) {
        stack_->setCurrentWidget(leftPage_);
    } else if (isLoading_) {
        stack_->setCurrentWidget(loadingPage_);
    } else if (loadError_) {
        errorText_->setText(QString::fromStdString(*loadError_));
        stack_->setCurrentWidget(errorPage_);
    } else if (project_ && !songScreen_) {
        // songScreen_ is a QPointer, so it reads null once the widget is deleted.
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

void SharedSongScreen::leaveSong() {
    ++generation_; // a load under way ends unheard
    left_ = true;
    isLoading_ = false;
    loadError_.reset();
    dropProject();
    leftText_->setText(
        QStringLiteral("\u201C") + QString::fromStdString(sharedSong_.songName) +
        QStringLiteral("\u201D is no longer shared with you: its owner ended the share or deleted "
                       "the song."));
    showState();
    logger_.info(
        [&] { return "Shared song " + sharedSong_.songID.toString() + " is no longer shared; left it"; });
}

// The save error and the read-only notice belong to the project, so they are hidden with it.
void SharedSongScreen::dropProject() {
    project_.reset();
    if (songScreen_) songScreen_->deleteLater();
    songScreen_ = nullptr;
    saveError_->hide();
    notice_->hide();
}

void SharedSongScreen::load() {
    // Each call takes a new number. Callbacks compare the number they captured with generation_,
    // so an older load, or one followed by leaveSong, drops its result.
    const unsigned generation = ++generation_;
    isLoading_ = true;
    left_ = false;
    loadError_.reset();
    dropProject();
    showState();
    // This load uses a copy of the song info. A setSharedSong during the load does not change the
    // requests already made.
    const SharedSongInfo info = sharedSong_;
    logger_.info([&] { return "Loading shared song: " + info.songName + " (ID: " + info.songID.toString() + ")"; });
    const auto user = auth_.user();
    // Without a signed-in user, the load fails before any request is made.
    if (!user) {
        logger_.error("Not authenticated");
        return fail("Not authenticated");
    }
    // Each step goes on only while this load is the newest one.
    const auto current = [this, generation] { return generation == generation_; };
    // Both steps share this handler, and an error from a superseded load is ignored.
    const auto failed = [this, current](std::exception_ptr error) {
        if (!current()) return;
        logger_.error(describeError(error));
        fail(describeError(error));
    };
    net::settle(
        downloader_.ensureDatabase(user->id, info), this,
        [this, current, failed, info, user](bool) {
            if (!current()) return;
            // Having no project source counts as a failed load.
            auto project = projects_ ? projects_(info, *user) : nullptr;
            if (!project) {
                logger_.error("Failed to load project from disk");
                return fail("Failed to load project");
            }
            net::settle(
                downloader_.downloadMissingFragments(user->id, info, fragmentsInOrder(*project)), this,
                [this, current, project] {
                    if (!current()) return;
                    // project_ is set only after the fragment downloads settle, so the song screen
                    // is never built before them.
                    project_ = project;
                    isLoading_ = false;
                    showState();
                    logger_.info("Project loaded successfully");
                },
                failed);
        },
        failed);
}

// A null project is ignored.
void SharedSongScreen::saveSharedSong(const ProjectPtr& project) {
    if (!project) return;
    try {
        // The folder the song came from, whoever is signed in now.
        if (saver_) saver_(*project, project->storageFolder());
        else DatabaseManager::shared().saveProjectToFolder(project->saveData(), project->storageFolder());
    } catch (const std::exception& e) {
        logger_.error([&] { return std::string("Failed to save: ") + e.what(); });
        // On failure, the banner keeps what() as UTF-8, and afterSave is not called.
        saveError_->setText(QStringLiteral("The song could not be saved: ") + QString::fromUtf8(e.what()));
        saveError_->show();
        return;
    }
    // A success clears an earlier failure banner before afterSave gets the current share info.
    saveError_->hide();
    if (afterSave_) afterSave_(project, sharedSong_);
}

} // namespace qv
