#pragma once

// The program as a user starts it, with its real sync pointed at a test sync server and the network
// taken as up; the library's services are the test ones of LibraryTest.

#include <gtest/gtest.h>

#include <functional>

#include "AppTestSupport.h"
#include "AwaitFuture.h"
#include "Fixtures.h"
#include "TestSyncServer.h"
#include "app/ContentView.h"
#include "app/MainWindow.h"
#include "app/QuaverloomApp.h"
#include "app/Updater.h"
#include "async/FutureChain.h"
#include "project/SongProject.h"
#include "storage/TrackInputSettings.h"
#include "sync/project/ServerSyncOrchestrator.h"

namespace qv::test {

class ProgramSync : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        server.addUser("token", "user-1");
        server.start();
    }
    void TearDown() override {
        server.stop();
        LibraryTest::TearDown();
    }
    QuaverloomApp::Factories factories() {
        QuaverloomApp::Factories f;
        f.authRepository = [this]() -> AuthRepository& { return auth; };
        f.settingsStore = [] { return TrackInputSettingsStore::temporary(); };
        f.updater = [] { return std::make_unique<SilentUpdater>(); };
        f.startUpdater = [](Updater&) {};
        f.syncOrchestrator = [this](std::function<void(const Uuid&)> songChangedOnDisk) {
            ServerSyncOrchestrator::Options options;
            options.serverURL = QUrl(QString::fromStdString(server.base() + "/"));
            options.watchNetwork = false;
            options.settingsFile = root / "settings.ini";
            options.sharedSongs = sharedSongs ? sharedSongs : &shared;
            options.songChangedOnDisk = std::move(songChangedOnDisk);
            return std::unique_ptr<SyncOrchestrator>(
                std::make_unique<ServerSyncOrchestrator>(std::move(options)));
        };
        return f;
    }
    // The program as the user starts it, signed in as user-1, its window shown at `size` (the library
    // loads, configures the sync and starts its first sync), the network up and the server reached.
    void launch(QSize size = {1100, 700}) {
        auth.signIn("user-1");
        captureStdout([&] {
            app = std::make_unique<QuaverloomApp>(factories());
            sync = &dynamic_cast<ServerSyncOrchestrator&>(app->syncOrchestrator());
            app->mainWindow().resize(size);
            app->mainWindow().show();
        });
        ASSERT_TRUE(sync->isConfigured());
        ASSERT_TRUE(quietly([&] { sync->fileSync()->setNetworkOnline(true); },
                            [&] { return sync->isServerReachable(); }));
    }
    // Gone at once, as a killed process is: what the queue kept in memory goes with it.
    void closeProgram() {
        captureStdout([&] {
            app.reset();
            drainEvents();
        });
        sync = nullptr;
    }
    // Runs `action`, then the event loop until `done` holds; the program's log stays out of the
    // test's output, and the answer is whether `done` came.
    static bool quietly(const std::function<void()>& action, const std::function<bool()>& done,
                        int ms = 30000) {
        bool came = false;
        captureStdout([&] {
            action();
            came = waitFor(done, ms);
        });
        return came;
    }
    // Another device's commits on the server's branch.
    void publish(const Uuid& songID, const CommitDAG& dag, const std::string& branch = "main") {
        auto song = *server.song(songID.toString());
        for (const Commit& c : dag.allCommits())
            if (!song.hasCommit(c.id.hash))
                song.commits.push_back(toJson(CommitDTO::fromCommit(c), DateForm::iso8601));
        auto& b = song.branches[branch];
        b = {dag.getBranch(branch)->headCommitID.hash, b.version + 1};
        server.putSong(songID.toString(), song);
    }

    TestSyncServer server;
    std::unique_ptr<QuaverloomApp> app;
    ServerSyncOrchestrator* sync = nullptr;
    SharedSongsService* sharedSongs = nullptr; // the sync's list of shared songs in place of `shared`
};

} // namespace qv::test
