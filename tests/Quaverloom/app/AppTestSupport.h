/*
 * Shared test doubles and a fixture for the ContentViewModel tests. The fakes for auth, file sync,
 * the sync orchestrator, shared songs and analytics expose plain public fields: tests set them
 * before a call and read the recorded calls afterwards. Most of them answer with futures that are
 * already finished. LibraryTest gives each test its own temporary data root through
 * QUAVERLOOM_DATA_DIR and an in-memory UserDefaults. Its makeModel wires every fake and a real,
 * failure-injectable ProjectService into ContentViewModel::Services. The helpers waitFor and
 * drainEvents run the Qt event loop so that queued continuations and signals are delivered before
 * assertions run.
 */
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFuture>
#include <QPromise>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/Analytics.h"
#include "account/AuthRepository.h"
#include "app/ContentViewModel.h"
#include "app/Updater.h"
#include "collab/SharedSongs.h"
#include "sync/SyncServices.h"
#include "storage/DatabaseManager.h"
#include "storage/ProjectService.h"
#include "storage/SongFolderProvider.h"
#include "storage/StorageError.h"
#include "storage/UserDefaults.h"

#include "CaptureStdout.h"

namespace qv::test {

namespace fs = std::filesystem;

// An updater that never checks, for tests that build the whole program.
class SilentUpdater : public Updater {
public:
    // Reports that no check is possible, so whole-program tests never try one.
    bool canCheckForUpdates() const override { return false; }
    void checkForUpdates() override {}
};

// Runs the event loop until `done` holds or about two seconds have passed.
inline bool waitFor(const std::function<bool()>& done, int ms = 2000) {
    // The condition is tested before each pass, so a condition that already holds returns true
    // without processing any events. Because the timeout is only checked between passes, the real
    // wait can overrun `ms` by one pass of roughly 25 ms. A timeout returns false and does not
    // fail the test by itself.
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) return false;
        // Processes events for at most 20 ms. qWait then sleeps briefly while it keeps processing
        // events, so timers get a chance to fire.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(5);
    }
    return true;
}

// Lets queued main-thread tasks run.
inline void drainEvents() {
    // Makes a fixed 20 passes with no sleeping, so a chain of tasks that each post the next gets
    // room to finish. Work that waits on a timer does not.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

// Account state a test sets at will.
class TestAuthRepository : public AuthRepository {
public:
    // The overrides read these fields directly. Tests may set them without emitting changed(), so
    // the model only sees the new values the next time it asks.
    bool loading = false;
    bool authenticated = false;
    std::optional<UserProfile> profile;
    // The device id also owns every signed-out, local song (see deviceProfile).
    std::string device = "device-11111111-2222-3333-4444-555555555555";

    bool isLoading() const override { return loading; }
    bool isAuthenticated() const override { return authenticated; }
    std::optional<UserProfile> user() const override { return profile; }
    std::string deviceID() override { return device; }
    QFuture<std::string> getAccessToken() override { return QtFuture::makeReadyFuture(std::string("token")); }

    void signIn(const std::string& id, std::optional<std::string> picture = std::nullopt) {
        authenticated = true;
        profile = UserProfile{id, id + "@example.com", "User " + id, std::move(picture)};
        emit changed();
    }
    void signOut() {
        authenticated = false;
        profile.reset();
        emit changed();
    }
    void setLoading(bool value) {
        loading = value;
        emit changed();
    }
};

class FakeFileSyncService : public FileSyncService {
public:
    // Every enqueued operation is kept in call order. The deletion tests read their order.
    std::vector<SyncOperation> enqueued;
    bool syncing = false;
    std::int64_t pending = 0;
    std::optional<std::string> error;
    // Counts calls to isSyncing, which is const. The status-mirror test uses it to count how many
    // copies are made per interval.
    mutable int statusReads = 0;

    QFuture<void> enqueue(SyncOperation operation) override {
        enqueued.push_back(std::move(operation));
        return QtFuture::makeReadyFuture();
    }
    bool isSyncing() const override {
        ++statusReads;
        return syncing;
    }
    std::int64_t pendingOperations() const override { return pending; }
    std::optional<std::string> lastError() const override { return error; }
    std::int64_t unstored = 0;
    std::int64_t unstoredOperations() const override { return unstored; }
    std::vector<std::string> waiting;
    std::vector<std::string> waitingReasons() const override { return waiting; }
    // Drives both isOnline and isServerReachable.
    bool online = true;
    bool isOnline() const override { return online; }
    bool isServerReachable() const override { return online; }
};

// Records what the library asks of the sync; answers from its fields.
class FakeSyncOrchestrator : public SyncOrchestrator {
public:
    // Keeps the user and the clear-queue flag of each configure call. The token provider is
    // dropped.
    struct Configure {
        std::string userID;
        bool clearQueue;
    };
    std::vector<Configure> configures;
    FakeFileSyncService files;
    bool configured = true;
    bool syncingAll = false;
    std::optional<std::string> phase;
    SyncResult projectResult{SyncResult::UpToDate{}};
    std::vector<SyncResult> allResults;
    // Songs the next syncAll finds on the server (and, in a real sync, downloads).
    std::vector<DiscoveredSong> discovered;
    std::vector<std::vector<Uuid>> syncAllCalls;
    std::vector<std::pair<Uuid, std::string>> songUploads;
    std::vector<std::pair<Uuid, Uuid>> fragmentUploads;
    std::vector<Uuid> syncedProjects;

    // Hands out the file sync only while `configured` holds. The const_cast is needed because this
    // const method returns a mutable pointer to a member.
    FileSyncService* syncManager() const override {
        return configured ? const_cast<FakeFileSyncService*>(&files) : nullptr;
    }
    bool isSyncingAll() const override { return syncingAll; }
    std::optional<std::string> syncPhase() const override { return phase; }
    void configure(const std::string& userID, TokenProvider, bool clearQueue) override {
        configures.push_back({userID, clearQueue});
    }
    // Records the song's id and answers every project with the same `projectResult`.
    QFuture<SyncResult> syncProject(std::shared_ptr<SongProject> project) override {
        syncedProjects.push_back(project->id());
        return QtFuture::makeReadyFuture(projectResult);
    }
    QFuture<void> queueSongUpload(Uuid songID, std::string songName) override {
        songUploads.emplace_back(songID, songName);
        return QtFuture::makeReadyFuture();
    }
    QFuture<void> queueFragmentUpload(Uuid songID, std::string, Uuid fragmentID, std::string) override {
        fragmentUploads.emplace_back(songID, fragmentID);
        return QtFuture::makeReadyFuture();
    }
    // Uploads into an owner's song: the fragment is none for the database.
    struct SharedUpload {
        std::string ownerID;
        Uuid songID;
        std::optional<Uuid> fragmentID;
        bool operator==(const SharedUpload&) const = default;
    };
    std::vector<SharedUpload> sharedUploads;
    // A database upload is recorded with no fragment, which tells it apart from a fragment upload
    // in `sharedUploads`.
    QFuture<void> queueSharedDatabaseUpload(std::string ownerID, Uuid songID, std::string) override {
        sharedUploads.push_back({ownerID, songID, std::nullopt});
        return QtFuture::makeReadyFuture();
    }
    QFuture<void> queueSharedFragmentUpload(std::string ownerID, Uuid songID, std::string, Uuid fragmentID,
                                            std::string) override {
        sharedUploads.push_back({ownerID, songID, fragmentID});
        return QtFuture::makeReadyFuture();
    }
    // Records the ids in the order the model passes them. It hands `discovered` to newSongs once:
    // the exchange empties the list, so the next syncAll finds nothing new. It then pairs songs
    // with `allResults` by index and stops at the shorter list, so two songs with {Pulled,
    // Conflicts} give two songSynced calls and one conflicts call for the second song. The full
    // `allResults` is returned either way.
    QFuture<std::vector<SyncResult>> syncAll(std::vector<std::shared_ptr<SongProject>> songs,
                                             SyncAllCallbacks callbacks) override {
        std::vector<Uuid> ids;
        for (const auto& s : songs)
            ids.push_back(s->id());
        syncAllCalls.push_back(ids);
        if (!discovered.empty()) callbacks.newSongs(std::exchange(discovered, {}));
        for (std::size_t i = 0; i < songs.size() && i < allResults.size(); ++i) {
            callbacks.songSynced(songs[i], allResults[i]);
            if (const auto* c = std::get_if<SyncResult::Conflicts>(&allResults[i].value))
                callbacks.conflicts(songs[i], c->set);
        }
        return QtFuture::makeReadyFuture(allResults);
    }
};

class FakeSharedSongsService : public SharedSongsService {
public:
    std::vector<SharedSongInfo> server;
    bool serverFails = false;
    std::vector<SharedSongInfo> cache;
    int fetches = 0;
    // When set, fetches wait until the test calls release().
    bool hold = false;
    // Holds the promise of the last held fetch. A new held fetch replaces it.
    std::shared_ptr<QPromise<std::vector<SharedSongInfo>>> held;

    // Answers the pending held fetch with the current `server` list. It needs a held fetch to be
    // pending, because `held` is dereferenced.
    void release() {
        held->addResult(server);
        held->finish();
        held.reset();
    }
    QFuture<std::vector<SharedSongInfo>> fetchSharedSongs(const std::string&) override {
        ++fetches;
        // `hold` is checked before `serverFails`, so a held fetch never fails.
        if (hold) {
            held = std::make_shared<QPromise<std::vector<SharedSongInfo>>>();
            held->start();
            return held->future();
        }
        if (serverFails)
            return QtFuture::makeExceptionalFuture<std::vector<SharedSongInfo>>(
                std::make_exception_ptr(std::runtime_error("server unreachable")));
        return QtFuture::makeReadyFuture(server);
    }
    // Its fetch never answers from the cache.
    QFuture<std::vector<SharedSongInfo>> fetchSharedSongsFromServer(const std::string& userID) override {
        return fetchSharedSongs(userID);
    }
    // Returns the same cache for any user.
    std::vector<SharedSongInfo> loadCachedSongs(const std::string&) override { return cache; }
};

class RecordingAnalytics : public UsageAnalytics {
public:
    std::vector<std::pair<std::string, std::map<std::string, AnalyticsValue>>> events;
    // Events are kept in the order they were logged, with their parameters, for exact assertions.
    void logEvent(const std::string& name, const std::map<std::string, AnalyticsValue>& parameters) override {
        events.emplace_back(name, parameters);
    }
};

// A project service whose saves fail on demand.
class FlakyProjectService : public ProjectService {
public:
    using ProjectService::ProjectService;
    // While `failSaves` is set, every save throws before anything is written, including the
    // fixture's storeSong. A song whose id is in `failMoves` fails to move, while the others move
    // normally.
    bool failSaves = false;
    std::vector<Uuid> failMoves;
    void saveProject(const SongSaveData& song) override {
        if (failSaves) throw StorageError("disk full");
        ProjectService::saveProject(song);
    }
    void moveSong(const Uuid& songID, std::string_view from, std::string_view to) override {
        if (std::find(failMoves.begin(), failMoves.end(), songID) != failMoves.end())
            throw StorageError("target folder is read-only");
        ProjectService::moveSong(songID, from, to);
    }
};

// A fresh data root and settings per test, fakes for every service, and a model built over them.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place and creates a unique directory. The environment
        // variable, overwritten if set, points the program's data root at that directory.
        char pattern[] = "/tmp/qv-app-XXXXXX";
        root = fs::path(mkdtemp(pattern));
        setenv("QUAVERLOOM_DATA_DIR", root.c_str(), 1);
        setUserDefaults(&defaults);
        // Marks the default song as already seeded so loads don't add it. The seeding test removes
        // this key.
        defaults.setBool(defaultSongSeededKey, true); // seeding is tested on its own
    }
    void TearDown() override {
        // The model is destroyed first, while the user defaults and the data root it may still
        // touch are in place. remove_all takes an error_code so a failed cleanup does not throw.
        model.reset();
        setUserDefaults(nullptr);
        unsetenv("QUAVERLOOM_DATA_DIR");
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Each call destroys the previous model and builds a new one over the same fakes and disk, so
    // loop-based tests get a fresh library per case. The mirror interval and the shared-songs
    // override are read at this moment, so set them beforehand.
    ContentViewModel& makeModel() {
        ContentViewModel::Services services;
        services.authRepository = &auth;
        services.projectService = &projects;
        services.songFolderProvider = &folders;
        services.syncOrchestrator = &sync;
        services.sharedSongsService = sharedSongsService ? sharedSongsService : &shared;
        services.analytics = &analytics;
        services.statusMirrorInterval = std::chrono::milliseconds(mirrorInterval);
        // Records each song whose plugins are checked, so tests can count the checks per song.
        services.checkPluginAvailability = [this](SongProject& song) { pluginChecks.push_back(song.id()); };
        model = std::make_unique<ContentViewModel>(services);
        // The main view calls the selection handler on every change of the selection.
        QObject::connect(
            model.get(), &ContentViewModel::selectedSongIDChanged, model.get(),
            [m = model.get()](auto previous, auto current) { m->selectionChanged(previous, current); });
        // The reference is only valid until the next makeModel call replaces the model.
        return *model;
    }

    // Saves a new song of `user` created at `createdAt` (seconds since 2001) and returns its id.
    Uuid storeSong(const UserProfile& user, const std::string& name, double createdAt, double tempo = 120.0) {
        auto song = SongProject::initNewSong(name, user, tempo);
        // Sets the creation date on the save data before saving, so the song's in-memory object
        // keeps its own date and only the disk copy gets `createdAt`.
        SongSaveData data = song->saveData();
        data.createdAt = Date{createdAt};
        projects.saveProject(data);
        return song->id();
    }

    UserProfile deviceProfile() {
        // A profile owned by the device id, like a signed-out user's local songs.
        return UserProfile{auth.device, std::nullopt, std::string("Local User"), std::nullopt};
    }

    InMemoryUserDefaults defaults;
    fs::path root;
    SongFolderProvider folders;
    // `folders` is declared before this member, so it is initialised first.
    FlakyProjectService projects{DatabaseConnectionProvider::shared(), folders};
    TestAuthRepository auth;
    FakeSyncOrchestrator sync;
    FakeSharedSongsService shared;
    // When set, this service is used in place of `shared`. It must outlive the model.
    SharedSongsService* sharedSongsService = nullptr; // in place of `shared` when set
    RecordingAnalytics analytics;
    // In milliseconds, read by makeModel.
    int mirrorInterval = 1000;
    std::vector<Uuid> pluginChecks;
    std::unique_ptr<ContentViewModel> model;
};

} // namespace qv::test
