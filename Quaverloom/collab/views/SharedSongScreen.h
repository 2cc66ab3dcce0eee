#pragma once

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "log/Logger.h"
#include "collab/SharedSongs.h"
#include "storage/UserProfile.h"

class QLabel;
class QStackedLayout;

namespace qv {

class AuthRepository;
class SharedSongDownloader;
class SongProject;

// The screen of a song another user shares with the user: downloads the song the first time (and
// any fragments missing on disk at every opening), opens it through the library, and shows it in the
// song screen. Saves go into the folder the song was loaded from. Main thread.
class SharedSongScreen : public QWidget {
public:
    using ProjectPtr = std::shared_ptr<SongProject>;
    // The library's project of a shared song, or none when its folder holds no loadable song.
    using ProjectSource = std::function<ProjectPtr(const SharedSongInfo&, const UserProfile&)>;
    // The song screen for an opened project, saving through `onSave`.
    using ScreenFactory = std::function<QWidget*(const ProjectPtr&, std::function<void(const ProjectPtr&)> onSave,
                                                 const SharedSongInfo&, QWidget* parent)>;
    // Told after each successful save (the commit sync and the uploads hang here).
    using AfterSave = std::function<void(const ProjectPtr&, const SharedSongInfo&)>;

    SharedSongScreen(SharedSongInfo sharedSong, ProjectSource projects, AuthRepository& auth,
                     SharedSongDownloader& downloader, ScreenFactory screens, AfterSave afterSave = {},
                     QWidget* parent = nullptr);

    const SharedSongInfo& sharedSong() const { return sharedSong_; }
    bool isLoading() const { return isLoading_; }
    const std::optional<std::string>& loadError() const { return loadError_; }
    const ProjectPtr& project() const { return project_; }

    // Starts a load; a load still running is superseded and its result dropped.
    void load();
    // Another song: reset and load it. The same song shown already: nothing, unless its access level
    // changed, which rebuilds its song screen.
    void setSharedSong(SharedSongInfo sharedSong);
    // The song left the songs shared with the user (its owner ended the share or deleted the song):
    // the screen lets its project go, a load under way too, and says why until another song is set.
    void leaveSong();
    bool hasLeftSong() const { return left_; }
    // The song screen's save: into the project's own folder; a failure is shown on this screen.
    void saveSharedSong(const ProjectPtr& project);
    // Where saves are written; the song database by default. Tests make it fail.
    using Saver = std::function<void(const SongProject&, const std::filesystem::path& folder)>;
    void setSaver(Saver saver) { saver_ = std::move(saver); }

private:
    void showState();
    void fail(const std::string& message);
    // Lets the project and its song screen go, with what was said about them.
    void dropProject();

    Logger logger_{"SharedSong"};
    SharedSongInfo sharedSong_;
    ProjectSource projects_;
    AuthRepository& auth_;
    SharedSongDownloader& downloader_;
    ScreenFactory screens_;
    AfterSave afterSave_;
    Saver saver_;

    bool isLoading_ = true;
    bool left_ = false;
    std::optional<std::string> loadError_;
    ProjectPtr project_;
    unsigned generation_ = 0;

    QStackedLayout* stack_;
    QWidget* loadingPage_;
    QWidget* errorPage_;
    QLabel* errorText_;
    QLabel* saveError_;
    QLabel* notice_;
    QWidget* leftPage_;
    QLabel* leftText_;
    QPointer<QWidget> songScreen_;
};

} // namespace qv
