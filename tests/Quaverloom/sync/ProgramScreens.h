#pragma once

// The program as a user starts it against the test sync server (ProgramSync), seen through its
// window: its library, the song screens it opens and their buttons, with a second machine of the
// user and a second user beside it on the same server.

#include <QAbstractButton>
#include <QToolButton>

#include <functional>
#include <memory>

#include "ProgramSync.h"
#include "SyncClient.h"
#include "song/SongDetailView.h"
#include "song/SongDetailViewModel.h"

namespace qv::test {

class ProgramScreens : public ProgramSync {
protected:
    void SetUp() override {
        server.addUser("token-1", "user-1"); // the user's other machine
        server.addUser("token-2", "user-2"); // someone who shares a song with the user
        ProgramSync::SetUp();
        SharedSongsService::setShared(&shared);
    }
    void TearDown() override {
        // Nothing of the sync is left in flight to finish into a library that is gone.
        for (int i = 0; sync && i < 2; ++i)
            EXPECT_TRUE(quietly(drainEvents, [&] { return quiet(); }));
        closeProgram();
        SharedSongsService::setShared(nullptr);
        ProgramSync::TearDown();
    }

    // The program started and shown, signed in as user-1, with its first syncs of all songs over.
    void startProgram() {
        launch({1280, 900});
        refresh();
    }
    // A song made and pushed on `other` (its copy there in `there`), and the program started, whose
    // first sync brings it here: the program's copy, or null.
    std::shared_ptr<SongProject> songFromOtherMachine(Client& other, std::shared_ptr<SongProject>& there) {
        there = SongProject::initNewSong("Duet", UserProfile{"user-1"}, 120);
        other.keepHere(*there);
        other.editAndSave(*there, {track(1, "Bass")});
        EXPECT_EQ(other.syncAll({there}), std::vector<std::string>{"Pushed 2 commits"});
        startProgram();
        return library().findProject(there->id());
    }
    // "Theirs", made and sent by user-2 on `owner`, shared with user-1 at `access` on the server and
    // in the sharing service's lists, and on this machine where the shared-song screen puts it.
    SharedSongInfo songSharedBy(Client& owner, TestSyncServer::Access access) {
        const std::shared_ptr<SongProject> theirs =
            SongProject::initNewSong("Theirs", UserProfile{"user-2"}, 120);
        owner.keepHere(*theirs);
        owner.editAndSave(*theirs, {track(1, "Bass")});
        EXPECT_EQ(owner.syncAll({theirs}), std::vector<std::string>{"Pushed 2 commits"});
        owner.waitForQueue();
        const Uuid id = theirs->id();
        auto onServer = *server.song(id.toString());
        onServer.sharedWith = {{"user-1", access}};
        server.putSong(id.toString(), onServer);
        const AccessLevel level = access == TestSyncServer::Access::read ? AccessLevel::read : AccessLevel::readWrite;
        const SharedSongInfo info{id, "Theirs", "user-2", std::nullopt, std::nullopt, std::nullopt, level, Date::now()};
        shared.server = shared.cache = {info};
        projects.saveProjectToFolder(theirs->saveData(), folders.sharedSongFolder("user-1", "user-2", id));
        return info;
    }
    ContentViewModel& library() { return app->mainWindow().mainContent()->contentView()->viewModel(); }
    // The refresh the sync badge asks for, and whatever sync the start-up left running.
    void refresh() {
        QFuture<void> refreshed;
        EXPECT_TRUE(quietly([&] { refreshed = library().refreshSync(*auth.profile); },
                            [&] { return refreshed.isFinished() && quiet(); }, 60000));
    }
    bool quiet() const {
        const SyncStatus& songSync = sync->commitSyncService()->status();
        return !sync->isSyncingAll() && !sync->fileSync()->isSyncing() && sync->pendingOperations() == 0 &&
               (!songSync.isActive() ||
                std::holds_alternative<SyncStatus::resolvingConflicts>(songSync.value));
    }
    // The song's screen, opened from the library, once it has loaded and built its page for the
    // loaded song (its toolbar among it), which it does at the event loop's pass after the load.
    SongDetailView* openScreen(const Uuid& id) {
        SongDetailView* screen = nullptr;
        const bool opened =
            quietly([&] { library().setSelectedSongID(id); },
                    [&] {
                        screen = qobject_cast<SongDetailView*>(
                            app->mainWindow().mainContent()->contentView()->detailWidget());
                        return screen && screen->project()->id() == id && !screen->viewModel().isLoading() &&
                               screen->findChild<QToolButton*>(QStringLiteral("historyButton"));
                    });
        return opened ? screen : nullptr;
    }
    // The one button of that name (and text) on screen now; copies waiting for deletion are hidden.
    QAbstractButton* button(const char* name, const QString& text = {}) {
        drainEvents();
        for (auto* b : app->mainWindow().findChildren<QAbstractButton*>(QString::fromLatin1(name)))
            if (b->isVisible() && (text.isEmpty() || b->text() == text)) return b;
        return nullptr;
    }
    bool click(const char* name, const QString& text = {}) {
        QAbstractButton* b = nullptr;
        if (!quietly([] {}, [&] { return (b = button(name, text)) != nullptr; })) return false;
        captureStdout([&] {
            b->click();
            drainEvents();
        });
        return true;
    }
};

} // namespace qv::test
