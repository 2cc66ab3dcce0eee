/*
 * Behaviour tests of ContentViewModel, the song library, run over the LibraryTest fakes and a real
 * ProjectService writing to a temporary disk. They cover loading and selection, remembered dates,
 * reloads and syncs that must keep one object per song, creating and deleting songs, moving local
 * songs into an account, shared songs and their uploads, the unified sync, the status mirror, and
 * failure paths. A typical test stores songs with storeSong, builds a model with makeModel, calls
 * loadProjects, then acts and asserts on the model's lists, the log lines captured from stdout,
 * and the calls the fakes recorded. Work the model finishes later is flushed with drainEvents or
 * waitFor before checking. The last test checks whenFinished from AsyncSteps on its own.
 */
#include <QTimer>

#include <nlohmann/json.hpp>

#include "AppTestSupport.h"
#include "app/AsyncSteps.h"

namespace qv::test {
namespace {

using Library = LibraryTest;

TEST_F(Library, FirstStartSignedOutSeedsTheDefaultSongAndSelectsIt) {
    // Removing the flag lets this load seed the default song. The resource override points at the
    // build's default song folder only for the duration of the load.
    defaults.remove(defaultSongSeededKey);
    setDefaultSongResourceOverride(fs::path(QV_DEFAULT_SONG_DIR));
    auto& vm = makeModel();
    vm.loadProjects();
    setDefaultSongResourceOverride(std::nullopt);
    ASSERT_EQ(vm.localSongProjects().size(), 1u);
    EXPECT_TRUE(vm.songProjects().empty());
    // The counter is one more than the number of songs loaded: one seeded song gives 2.
    EXPECT_EQ(vm.songCounter(), 2);
    EXPECT_EQ(vm.localSongProjects()[0]->user().id, auth.device);
    EXPECT_EQ(vm.selectedSongID(), vm.localSongProjects()[0]->id());
    EXPECT_TRUE(sync.configures.empty()) << "signed out, the sync is never configured";
}

TEST_F(Library, ReselectionPrefersTheRememberedSongElseTheNewestCreated) {
    const auto older = storeSong(deviceProfile(), "Older", 1000);
    const auto newer = storeSong(deviceProfile(), "Newer", 2000);
    struct Case {
        std::optional<std::string> remembered;
        Uuid expected;
    };
    // A remembered id is used only if it parses and names a loaded song. In every other case the
    // newest creation wins, which here is "Newer" at 2000 against 1000.
    const std::vector<Case> cases = {
        {older.toString(), older},
        {std::nullopt, newer},
        {"not a uuid", newer},
        {Uuid::random().toString(), newer}, // names no loaded song
    };
    for (const auto& c : cases) {
        if (c.remembered)
            defaults.setString(lastOpenedSongIDKey, *c.remembered);
        else
            defaults.remove(lastOpenedSongIDKey);
        // A fresh model per case, so no selection survives from the previous case.
        auto& vm = makeModel();
        vm.loadProjects();
        EXPECT_EQ(vm.selectedSongID(), c.expected) << c.remembered.value_or("(none)");
    }
    // A selection that exists is never replaced by a load.
    auto& vm = makeModel();
    vm.setSelectedSongID(older);
    defaults.setString(lastOpenedSongIDKey, newer.toString());
    vm.loadProjects();
    EXPECT_EQ(vm.selectedSongID(), older);
}

TEST_F(Library, SelectingStampsTheSongKeepsOtherDatesAndStopsThePreviousSong) {
    const auto a = storeSong(deviceProfile(), "A", 1000);
    const auto b = storeSong(deviceProfile(), "B", 2000);
    // Pre-existing dates stored as JSON under an unrelated key. Selecting must merge into this
    // map, not replace it.
    defaults.setString(songLastOpenedDatesKey, R"({"OTHER": 5.0})");
    auto& vm = makeModel();
    vm.loadProjects();
    // Nothing is remembered, so the load picks the newest song, B.
    ASSERT_EQ(vm.selectedSongID(), b);
    vm.setSelectedSongID(a);
    const auto songA = vm.findProject(a);
    songA->setIsPlaying(true);
    vm.setSelectedSongID(b);
    EXPECT_FALSE(songA->isPlaying()) << "selecting B stops A";
    const auto songB = vm.findProject(b);
    songB->setIsPlaying(true);
    vm.setSelectedSongID(std::nullopt);
    EXPECT_FALSE(songB->isPlaying()) << "clearing the selection stops B";
    vm.setSelectedSongID(b);
    EXPECT_EQ(defaults.stringValue(lastOpenedSongIDKey), b.toString());
    // The map is keyed by song id string, with unix seconds as values.
    const auto dates = nlohmann::json::parse(*defaults.stringValue(songLastOpenedDatesKey));
    EXPECT_TRUE(dates.contains("OTHER"));
    EXPECT_TRUE(dates.contains(a.toString()));
    EXPECT_TRUE(dates.contains(b.toString()));
    ASSERT_TRUE(vm.findProject(b)->lastOpenedAt());
    // The stored date equals the song's in-memory lastOpenedAt to within a millisecond.
    EXPECT_NEAR(dates[b.toString()].get<double>(), vm.findProject(b)->lastOpenedAt()->unixSeconds(), 1e-3);

    // A later load gives the songs their remembered dates back.
    auto& again = makeModel();
    // A new model reads the dates back from the user defaults.
    again.loadProjects();
    ASSERT_TRUE(again.findProject(a)->lastOpenedAt());
    EXPECT_NEAR(again.findProject(a)->lastOpenedAt()->unixSeconds(), dates[a.toString()].get<double>(), 1e-3);
}

// Another writer (a sync) changes the song's tempo on disk.
void setTempoOnDisk(ProjectService& projects, const fs::path& folder, const UserProfile& user, double tempo) {
    // Loads the song into a second, separate object, changes the tempo there and saves it. The
    // model's object is left untouched, as if another writer had changed the disk.
    auto stored = projects.loadProject(folder, user);
    ASSERT_TRUE(stored);
    auto other = SongProject::fromStored(*stored);
    other->setTempo(tempo);
    projects.saveProject(other->saveData());
}

TEST_F(Library, AReloadKeepsTheSelectedSongAndRefreshesItFromDisk) {
    struct Case {
        bool signedIn;
        bool playing;
        bool loaded;
    };
    // Combinations of being signed in, playing and loaded. Each case stores a new song and raises
    // the tempo by one (61, 62, ...), so each check sees a value no earlier case wrote.
    const std::vector<Case> cases = {
        {false, true, false}, {false, false, true},  {true, true, false},
        {true, false, true},  {false, false, false},
    };
    double tempo = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "signed in " << c.signedIn << ", playing " << c.playing
                                          << ", loaded " << c.loaded);
        if (c.signedIn)
            auth.signIn("user-1");
        else
            auth.signOut();
        // The owner must match the sign-in state so the song lands in the folder this model lists.
        const UserProfile owner = c.signedIn ? *auth.profile : deviceProfile();
        const auto id = storeSong(owner, "Song", 1000 + tempo);
        auto& vm = makeModel();
        captureStdout([&] { vm.loadProjects(); });
        vm.setSelectedSongID(id);
        const auto before = vm.findProject(id);
        ASSERT_TRUE(before);
        before->setIsPlaying(c.playing);
        before->setIsLoaded(c.loaded);
        tempo += 1;
        setTempoOnDisk(projects, folders.songFolder(owner.id, id), owner, tempo);
        captureStdout([&] { vm.reloadProjects(); });
        const auto after = vm.findProject(id);
        ASSERT_TRUE(after);
        EXPECT_EQ(after.get(), before.get()) << "one song, one object";
        EXPECT_EQ(after->currentState().song->tempo, tempo) << "the song shows what is on disk";
        EXPECT_EQ(after->isPlaying(), c.playing);
        // Lets this case's queued work run, with its output captured, before the next case
        // replaces the model.
        captureStdout([&] { drainEvents(); });
    }
}

// Catches: a pull of the sync queue into a loaded song not reaching it (the song would show, and
// later save over, a stale history), or the song replaced by another instance.
TEST_F(Library, ASongThatTheSyncChangedOnDiskShowsTheChangeInPlace) {
    auth.signIn("user-1");
    const auto id = storeSong(*auth.profile, "Pulled", 1000);
    auto& vm = makeModel();
    captureStdout([&] { vm.loadProjects(); });
    const auto song = vm.findProject(id);
    ASSERT_TRUE(song);
    setTempoOnDisk(projects, folders.songFolder("user-1", id), *auth.profile, 87);
    // Confirms the object still shows the old tempo before it is told about the change.
    EXPECT_NE(song->currentState().song->tempo, 87);
    captureStdout([&] { vm.songChangedOnDisk(id); });
    EXPECT_EQ(vm.findProject(id), song);
    EXPECT_EQ(song->currentState().song->tempo, 87);
}

// Faults caught: a road that reads the songs again builds a second object for a song already listed
// (here one neither playing nor on screen): whoever holds the first (its screen, a save's sync, a take)
// keeps a copy the library no longer lists, which lacks what another writer stored, and an edit
// saved from it sets the song on disk back. Each listed song stays one object, brought up to what is
// stored, and an edit made on it keeps both.
TEST_F(Library, EveryRoadThatReadsTheSongsAgainKeepsEachListedSongOneObject) {
    // Fails the test when the future does not finish within waitFor's default two seconds.
    const auto ended = [](QFuture<void> run) { ASSERT_TRUE(waitFor([&] { return run.isFinished(); })); };
    struct Road {
        const char* name;
        std::function<void(ContentViewModel&)> take;
    };
    const std::vector<Road> roads{
        {"a reload", [](ContentViewModel& vm) { vm.reloadProjects(); }},
        {"a load (a sign-in, the library shown again)", [](ContentViewModel& vm) { vm.loadProjects(); }},
        {"the start's sync", [&](ContentViewModel& vm) { ended(vm.initialSync()); }},
        {"a sync of all songs that pulled",
         [&](ContentViewModel& vm) {
             // Two Pulled results, one for each of the two listed songs.
             sync.allResults = {SyncResult{SyncResult::Pulled{1}}, SyncResult{SyncResult::Pulled{1}}};
             ended(vm.refreshSync(*auth.profile));
         }},
        {"a sync of all songs that found a new song",
         [&](ContentViewModel& vm) {
             // The new song is written to disk at this moment and reported to syncAll's newSongs
             // callback.
             sync.discovered = {DiscoveredSong{storeSong(*auth.profile, "Arrived", 3000), "Arrived"}};
             ended(vm.refreshSync(*auth.profile));
         }},
    };
    auth.signIn("user-1");
    const Uuid onScreen = storeSong(*auth.profile, "On screen", 1000);
    const Uuid aside = storeSong(*auth.profile, "Aside", 2000);
    const fs::path asideFolder = folders.songFolder("user-1", aside);
    double tempo = 60;
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        auto& vm = makeModel();
        captureStdout([&] {
            vm.loadProjects();
            drainEvents();
        });
        // The selected song is loaded and on screen. "Aside" is neither, which is the case each
        // road must still handle.
        vm.setSelectedSongID(onScreen);
        vm.findProject(onScreen)->setIsLoaded(true);
        // Pointers taken before the road, so identity can be compared after it.
        const std::vector<SongProjectPtr> listed = vm.songProjects();
        const SongProjectPtr song = vm.findProject(aside);
        ASSERT_TRUE(song);
        tempo += 1;
        setTempoOnDisk(projects, asideFolder, *auth.profile, tempo);
        // Cleared so that only this road and the save below are recorded. The pulled road sets its
        // results again inside take.
        sync.allResults.clear();
        sync.syncedProjects.clear();
        captureStdout([&] {
            road.take(vm);
            drainEvents();
        });
        for (const auto& before : listed)
            EXPECT_EQ(vm.findProject(before->id()).get(), before.get()) << before->displayName();
        EXPECT_EQ(song->currentState().song->tempo, tempo) << "the song shows what is on disk";

        // An edit on it is saved over what the other writer stored, keeping both, and sent.
        song->addTrack("Keys", 1.0);
        captureStdout([&] {
            EXPECT_NO_THROW(vm.saveSong(song));
            drainEvents();
        });
        const auto stored = projects.loadProject(asideFolder, *auth.profile);
        ASSERT_TRUE(stored);
        const auto onDisk = SongProject::fromStored(*stored);
        EXPECT_EQ(onDisk->currentState().song->tempo, tempo);
        const auto& tracks = onDisk->currentState().tracks;
        EXPECT_TRUE(std::any_of(tracks.begin(), tracks.end(), [](const auto& t) {
            return t.second.name == "Keys";
        })) << "the edit is not on disk";
        // Exactly one project sync, for the saved song: the road itself must not have synced any
        // single project.
        EXPECT_EQ(sync.syncedProjects, std::vector<Uuid>{aside});
    }
}

TEST_F(Library, AReloadKeepsThePlayingSelectedSongAndItsDates) {
    const auto a = storeSong(deviceProfile(), "A", 1000);
    storeSong(deviceProfile(), "B", 2000);
    auto& vm = makeModel();
    vm.loadProjects();
    vm.setSelectedSongID(a);
    const auto playing = vm.findProject(a);
    playing->setIsPlaying(true);
    vm.reloadProjects();
    EXPECT_EQ(vm.findProject(a).get(), playing.get()) << "the open screen keeps its object";
    EXPECT_TRUE(playing->isPlaying());
    playing->setIsPlaying(false);
    vm.setSelectedSongID(std::nullopt);
    vm.setSelectedSongID(a);
    vm.reloadProjects();
    vm.setSelectedSongID(std::nullopt);
    vm.reloadProjects();
    EXPECT_EQ(vm.findProject(a).get(), playing.get())
        << "a song neither playing nor loaded stays one object too";
    EXPECT_TRUE(vm.findProject(a)->lastOpenedAt()) << "dates held in memory survive a reload";
    // Two songs give a counter of 3, and reloads do not change it.
    EXPECT_EQ(vm.songCounter(), 3);
}

TEST_F(Library, SignedInLoadKeepsPersistedSyncWorkAndMovesLocalSongsIntoTheAccount) {
    const auto local = storeSong(deviceProfile(), "Local", 1000);
    auth.signIn("user-1");
    const auto account = storeSong(*auth.profile, "Account", 2000);
    shared.server = {SharedSongInfo{Uuid::random(), "Theirs", "owner-1", "Owner", std::nullopt, std::nullopt,
                                    AccessLevel::readWrite, Date{3000}}};
    auto& vm = makeModel();
    std::string out = captureStdout([&] {
        vm.loadProjects();
        // The wait ends once shared songs are loaded and the first unified sync has started. The
        // assertions below check whichever state was reached.
        waitFor([&] { return !vm.isLoadingSharedSongs() && !sync.syncAllCalls.empty(); });
    });
    ASSERT_EQ(sync.configures.size(), 1u);
    EXPECT_EQ(sync.configures[0].userID, "user-1");
    // Configured once, for the signed-in user, without clearing the queue.
    EXPECT_FALSE(sync.configures[0].clearQueue) << "configuring must not empty work left from an earlier run";
    EXPECT_TRUE(vm.localSongProjects().empty());
    ASSERT_EQ(vm.songProjects().size(), 2u);
    EXPECT_TRUE(vm.findProject(local) && vm.findProject(account));
    EXPECT_EQ(vm.findProject(local)->user().id, "user-1");
    EXPECT_TRUE(fs::exists(folders.songFolder("user-1", local)));
    // The local song now lives only in the account's folder.
    EXPECT_FALSE(fs::exists(folders.songFolder(auth.device, local)));
    EXPECT_NE(out.find("[Move] INFO: Auto-moved 'Local' to cloud\n"), std::string::npos) << out;
    EXPECT_EQ(vm.sharedSongs(), shared.server);
    // The push-all task queued every account song, then ran one unified sync.
    EXPECT_EQ(sync.songUploads.size(), 2u);
    EXPECT_NE(out.find("[Sync] INFO: Queued 2 songs for sync\n"), std::string::npos) << out;
}

TEST_F(Library, TheStatusMirrorRunsOncePerModelAndCopiesOnlyChanges) {
    // A short interval so the mirror makes many copies within the test.
    mirrorInterval = 20;
    auth.signIn("user-1");
    auto& vm = makeModel();
    int notifications = 0;
    QObject::connect(&vm, &ContentViewModel::syncStatusChanged, [&] { ++notifications; });
    sync.files.pending = 3;
    sync.files.unstored = 2;
    sync.files.waiting = {"Local file not found: \"audio/take.wav\" of the song \"Demo\""};
    sync.phase = "Discovering songs...";
    captureStdout([&] {
        // Three loads plus a sign-out and sign-in must still leave a single mirror loop running.
        vm.loadProjects();
        vm.loadProjects();
        auth.signOut();
        auth.signIn("user-1");
        vm.loadProjects();
    });
    EXPECT_TRUE(vm.isStatusMirrorRunning());
    EXPECT_EQ(vm.pendingSyncOps(), 3);
    EXPECT_EQ(vm.syncIndicatorInputs().unstoredOps, 2);
    EXPECT_EQ(vm.syncIndicatorInputs().waiting, sync.files.waiting);
    EXPECT_EQ(vm.syncPhase(), "Discovering songs...");
    // The first copy brings the changed values in with one notification.
    EXPECT_EQ(notifications, 1);
    // One copy per interval, counted against a timer of that interval: three loads that started
    // three loops would copy about three times per tick of it, however slowly the ticks come.
    sync.files.statusReads = 0;
    int ticks = 0;
    QTimer reference;
    reference.setInterval(mirrorInterval);
    QObject::connect(&reference, &QTimer::timeout, [&] { ++ticks; });
    reference.start();
    ASSERT_TRUE(waitFor([&] { return ticks >= 10; }, 20000));
    reference.stop();
    EXPECT_GE(sync.files.statusReads, 5);
    EXPECT_LE(sync.files.statusReads, 15);
    EXPECT_EQ(notifications, 1) << "unchanged values notify nobody";
    // A change to one mirrored value notifies exactly once more.
    sync.syncingAll = true;
    ASSERT_TRUE(waitFor([&] { return vm.isSyncing(); }));
    EXPECT_EQ(notifications, 2);
}

TEST_F(Library, TheCreationEventTellsTheSignedInFlagAndTheSongGoesToItsOwnersList) {
    struct Case {
        bool flag;
        bool profile;
        bool inAccount;
    };
    // Each case is a flag, a profile and where the song should go. The event reports the
    // authentication flag alone, but the song goes into the account list only when there is also a
    // profile: a true flag without a profile leaves the song local.
    for (const auto& c : std::vector<Case>{{false, false, false}, {true, false, false}, {true, true, true}}) {
        SCOPED_TRACE(::testing::Message() << "flag " << c.flag << ", profile " << c.profile);
        // Set directly, with no changed() signal, so the model reads them when the song is
        // created.
        auth.authenticated = c.flag;
        auth.profile = c.profile ? std::optional(UserProfile{"user-1", std::nullopt, std::nullopt, std::nullopt})
                                 : std::nullopt;
        analytics.events.clear();
        auto& vm = makeModel();
        captureStdout([&] {
            vm.createSong();
            drainEvents();
        });
        ASSERT_EQ(analytics.events.size(), 1u);
        EXPECT_EQ(std::get<bool>(analytics.events[0].second.at("is_authenticated")), c.flag);
        EXPECT_EQ(vm.songProjects().size(), c.inAccount ? 1u : 0u);
        EXPECT_EQ(vm.localSongProjects().size(), c.inAccount ? 0u : 1u);
    }
}

TEST_F(Library, CreatingASongSavesSelectsAndRecordsTheEvent) {
    auto& vm = makeModel();
    vm.loadProjects();
    // With no songs the counter starts at 1, so the first new song is "Song 1".
    ASSERT_EQ(vm.songCounter(), 1);
    std::string out = captureStdout([&] {
        vm.createSong();
        vm.createSong();
        drainEvents();
    });
    ASSERT_EQ(vm.localSongProjects().size(), 2u);
    // The local list is in creation order: index 0 is "Song 1".
    const auto& song = vm.localSongProjects()[0];
    EXPECT_EQ(song->displayName(), "Song 1");
    EXPECT_EQ(vm.localSongProjects()[1]->displayName(), "Song 2");
    EXPECT_EQ(song->currentState().song->tempo, 120.0);
    EXPECT_EQ(song->user().id, auth.device);
    // Two creations move the counter from 1 to 3, and the latest creation is the one selected.
    EXPECT_EQ(vm.songCounter(), 3);
    EXPECT_TRUE(fs::exists(folders.songFolder(auth.device, song->id()) / "song.sqlite"));
    EXPECT_EQ(vm.selectedSongID(), vm.localSongProjects()[1]->id());
    ASSERT_EQ(analytics.events.size(), 2u);
    EXPECT_EQ(analytics.events[0].first, "song_created");
    EXPECT_EQ(std::get<bool>(analytics.events[0].second.at("is_authenticated")), false);
    // Signed out the sync is not configured: the orchestrator answers with its error.
    sync.projectResult = SyncResult{SyncResult::Error{syncNotConfigured}};
    out = captureStdout([&] {
        vm.saveSong(song);
        drainEvents();
    });
    EXPECT_NE(out.find("[Sync] ERROR: Sync error: SyncService not configured\n"), std::string::npos) << out;
}

TEST_F(Library, ASongWhoseFirstSaveFailsIsNotShownAndTheUserSeesWhy) {
    auto& vm = makeModel();
    vm.loadProjects();
    // Every save now throws "disk full", the first save of a new song included.
    projects.failSaves = true;
    int listChanges = 0;
    QObject::connect(&vm, &ContentViewModel::localSongProjectsChanged, [&] { ++listChanges; });
    const std::string out = captureStdout([&] {
        vm.createSong();
        drainEvents();
    });
    EXPECT_TRUE(vm.localSongProjects().empty());
    // The failed song never reaches the list: no change signal, no counter step, no selection, no
    // event and no sync.
    EXPECT_EQ(listChanges, 0);
    EXPECT_EQ(vm.songCounter(), 1);
    EXPECT_FALSE(vm.selectedSongID());
    EXPECT_TRUE(analytics.events.empty());
    EXPECT_TRUE(sync.syncedProjects.empty());
    // The message combines the song's name with the storage error's text.
    EXPECT_EQ(vm.userError(), "Could not create \"Song 1\": disk full");
    EXPECT_NE(out.find("[Content] ERROR: Failed to save project: disk full\n"), std::string::npos) << out;
    vm.dismissUserError();
    EXPECT_EQ(vm.userError(), "");
    captureStdout([&] { vm.createSong(); });
    EXPECT_NE(vm.userError(), "");
    // The next creation that works takes the message away.
    projects.failSaves = false;
    // The counter did not advance on the failures, so the song that finally works is still "Song
    // 1", and its success clears the message.
    vm.createSong();
    EXPECT_EQ(vm.userError(), "");
    ASSERT_EQ(vm.localSongProjects().size(), 1u);
    EXPECT_EQ(vm.localSongProjects()[0]->displayName(), "Song 1");
}

TEST_F(Library, DeletingStopsPlaybackAndRemovesTheFolderTheSongCameFrom) {
    auth.signIn("user-1");
    const auto own = storeSong(*auth.profile, "Own", 1000);
    // A shared song downloaded into the user's shared folder.
    const UserProfile owner{"owner-1", std::nullopt, std::string("Owner"), std::nullopt};
    // A song owned by someone else, saved into this user's shared folder the way a download would
    // place it.
    auto sharedSong = SongProject::initNewSong("Theirs", owner, 100);
    const auto sharedFolder = folders.sharedSongFolder("user-1", "owner-1", sharedSong->id());
    projects.saveProjectToFolder(sharedSong->saveData(), sharedFolder);
    const SharedSongInfo info{sharedSong->id(), "Theirs",     "owner-1",         "Owner",
                              std::nullopt,     std::nullopt, AccessLevel::read, Date{5}};

    auto& vm = makeModel();
    captureStdout([&] { vm.loadProjects(); });
    const auto ownSong = vm.findProject(own);
    const auto opened = vm.sharedSongProject(info, *auth.profile);
    ASSERT_TRUE(opened);
    // Read access opens the song with its main branch protected. A second request returns the same
    // object.
    EXPECT_TRUE(opened->isMainBranchProtected());
    EXPECT_EQ(vm.sharedSongProject(info, *auth.profile).get(), opened.get());

    // Each deletion stops playback, removes that song's own folder and drops the song from the
    // lists.
    for (const auto& song : {ownSong, opened}) {
        const auto folder = vm.songFolderOf(*song);
        ASSERT_TRUE(fs::exists(folder));
        song->setIsPlaying(true);
        vm.deleteSong(song);
        drainEvents();
        EXPECT_FALSE(song->isPlaying());
        EXPECT_FALSE(fs::exists(folder)) << folder;
        EXPECT_FALSE(vm.findProject(song->id()));
    }
    EXPECT_TRUE(fs::exists(folders.sharedFolder("user-1"))) << "only the song's own folder goes";
    // Both deletions are queued for the server, the own song first.
    ASSERT_EQ(sync.files.enqueued.size(), 2u);
    EXPECT_EQ(std::get<SyncOperation::DeleteSong>(sync.files.enqueued[0].value).songID, own);
}

TEST_F(Library, DeletingRemovesNoFolderOutsideTheDataRoot) {
    auto& vm = makeModel();
    vm.loadProjects();
    char pattern[] = "/tmp/qv-app-outside-XXXXXX";
    // A folder outside the fixture's data root.
    const fs::path outside = fs::path(mkdtemp(pattern)) / "Song";
    auto made = SongProject::initNewSong("Elsewhere", deviceProfile(), 120.0);
    projects.saveProjectToFolder(made->saveData(), outside);
    SongProjectPtr song(made.release());
    // The override makes this folder the song's storage, so deletion targets it.
    song->setOverrideStorageFolder(outside);
    const std::string out = captureStdout([&] {
        vm.deleteSong(song);
        drainEvents();
    });
    // The outside folder is kept and an error is logged, while the server deletion is still
    // queued.
    EXPECT_TRUE(fs::exists(outside / "song.sqlite"));
    EXPECT_NE(out.find("[Content] ERROR: Failed to delete project locally: "), std::string::npos) << out;
    EXPECT_EQ(sync.files.enqueued.size(), 1u) << "the server deletion is still queued";
    // The folder lies outside `root`, so TearDown would not remove it.
    fs::remove_all(outside.parent_path());
}

TEST_F(Library, ASongOpenAlsoAsSharedIsCheckedOnceAndDeletingItLeavesTheSharedCopyOpen) {
    auth.signIn("user-1");
    const auto id = storeSong(*auth.profile, "Both", 1000);
    const auto other = storeSong(*auth.profile, "Other", 2000);
    // The same song also downloaded as shared with the user (its owner shared it back).
    const auto sharedFolder = folders.sharedSongFolder("user-1", "owner-1", id);
    // Copies the account song's folder into the shared location, so the same id exists twice.
    fs::create_directories(sharedFolder.parent_path());
    fs::copy(folders.songFolder("user-1", id), sharedFolder, fs::copy_options::recursive);
    const SharedSongInfo info{id, "Both", "owner-1", std::nullopt, std::nullopt, std::nullopt,
                              AccessLevel::readWrite, Date{1}};
    auto& vm = makeModel();
    captureStdout([&] {
        vm.loadProjects();
        drainEvents();
    });
    const auto opened = vm.sharedSongProject(info, *auth.profile);
    ASSERT_TRUE(opened);
    // The shared copy is a different object from the account's song.
    ASSERT_NE(opened, vm.findProject(id));

    pluginChecks.clear();
    vm.recheckPluginAvailability();
    drainEvents();
    // Plugin checks run once per song id, even though this id is held twice.
    EXPECT_EQ(std::count(pluginChecks.begin(), pluginChecks.end(), id), 1);
    EXPECT_EQ(std::count(pluginChecks.begin(), pluginChecks.end(), other), 1);

    // Deleting the account's copy leaves the opened shared copy alone; deleting that one takes it away.
    captureStdout([&] { vm.deleteSong(vm.findProject(id)); });
    EXPECT_EQ(vm.sharedSongProjects().count(id), 1u);
    // Once the account's copy is gone, looking up the id finds the shared copy.
    EXPECT_EQ(vm.findProject(id), opened);
    EXPECT_TRUE(fs::exists(sharedFolder));
    captureStdout([&] { vm.deleteSong(opened); });
    EXPECT_EQ(vm.sharedSongProjects().count(id), 0u);
    EXPECT_FALSE(fs::exists(sharedFolder));
    drainEvents();
}

TEST_F(Library, SharedSongsOpenWithBranchProtectionUnlessTheUserOwnsThem) {
    auth.signIn("user-1");
    const UserProfile owner{"owner-1", std::nullopt, std::string("Owner"), std::nullopt};
    auto& vm = makeModel();
    // The owner's own share opens unprotected. Read-write and read access protect the main branch.
    for (const auto& [level, protectedBranch] : std::vector<std::pair<AccessLevel, bool>>{
             {AccessLevel::owner, false}, {AccessLevel::readWrite, true}, {AccessLevel::read, true}}) {
        auto song = SongProject::initNewSong("Theirs", owner, 100);
        projects.saveProjectToFolder(song->saveData(), folders.sharedSongFolder("user-1", "owner-1", song->id()));
        const SharedSongInfo info{song->id(), "Theirs", "owner-1", std::nullopt, std::nullopt, std::nullopt,
                                  level, Date{5}};
        const auto opened = vm.sharedSongProject(info, *auth.profile);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->isMainBranchProtected(), protectedBranch) << toString(level);
        EXPECT_EQ(opened->sharedSongOwnerID(), "owner-1");
    }
}

// Catches: a shared folder loaded as whatever song its database names, so that the sync, the access
// lookups and the push guard key on a song that was never listed.
TEST_F(Library, ASharedFolderWhoseDatabaseNamesAnotherSongIsNotLoaded) {
    auth.signIn("user-1");
    const UserProfile owner{"owner-1", std::nullopt, std::string("Owner"), std::nullopt};
    auto other = SongProject::initNewSong("Another", owner, 100);
    const Uuid listed = Uuid::random();
    // The folder of the listed id holds the database of a different song.
    projects.saveProjectToFolder(other->saveData(), folders.sharedSongFolder("user-1", "owner-1", listed));
    const SharedSongInfo info{listed, "Listed", "owner-1", std::nullopt, std::nullopt, std::nullopt,
                              AccessLevel::readWrite, Date{5}};
    auto& vm = makeModel();
    std::shared_ptr<SongProject> opened;
    const std::string log = captureStdout([&] { opened = vm.sharedSongProject(info, *auth.profile); });
    EXPECT_FALSE(opened);
    EXPECT_TRUE(vm.sharedSongProjects().empty());
    // The load itself refuses a folder whose database is another song's.
    EXPECT_NE(log.find("Failed to load shared song 'Listed': The song database in folder " + listed.toString() +
                       " holds another song (" + other->id().toString() + ")."),
              std::string::npos)
        << log;
}

// A short mono 16-bit WAV file of silence.
void writeWav(const fs::path& path, int frames) {
    // The header follows the RIFF WAVE PCM layout, and the data is `frames` zero samples. For
    // example, 4410 frames give 8820 data bytes, which is 0.1 s at 44100 Hz.
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The chunk size covers everything after this field: 4 bytes for "WAVE", 24 for the format
    // chunk, 8 for the data header, then the samples.
    u32(36 + frames * 2);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(44100);
    // Byte rate: 44100 frames per second times 2 bytes per mono 16-bit frame.
    u32(44100 * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(frames * 2);
    for (int i = 0; i < frames; ++i)
        u16(0);
}

TEST_F(Library, EverySaveAsksAgainForEachFragmentUpload) {
    auto& vm = makeModel();
    vm.loadProjects();
    captureStdout([&] { vm.createSong(); });
    const auto song = vm.localSongProjects().at(0);
    song->addTrack("Vocals", 1.0);
    // The only track, just added.
    const auto trackID = song->currentState().tracks.begin()->first;
    const auto source = root / "take.wav";
    writeWav(source, 4410);
    ASSERT_TRUE(song->importAudio(source, trackID, 0.0));
    const auto fragments = song->currentState().fragments.size();
    ASSERT_GE(fragments, 1u);
    drainEvents();
    sync.fragmentUploads.clear();
    captureStdout([&] {
        vm.saveSong(song);
        drainEvents();
        vm.saveSong(song);
        drainEvents();
    });
    // Whether an upload already succeeded is the sync's to decide: the library asks for every
    // fragment at every save, so a failed upload is asked for again.
    EXPECT_EQ(sync.fragmentUploads.size(), 2 * fragments);
    for (const auto& [songID, fragmentID] : sync.fragmentUploads) {
        EXPECT_EQ(songID, song->id());
        EXPECT_TRUE(song->currentState().fragments.contains(fragmentID));
    }
}

// Catches: a shared song's save uploading into the user's own songs, anything queued for a
// read-only share, a fragment without a file on disk queued, a collaborator's file name that leaves
// the audio folder queued because a file lies where it leads, a save written anywhere but the folder
// the song was loaded from.
TEST_F(Library, ASavedSharedSongUploadsIntoTheOwnersSongUnlessReadOnly) {
    auth.signIn("user-1");
    const UserProfile owner{"owner-1", std::nullopt, std::string("Owner"), std::nullopt};
    for (const AccessLevel level : {AccessLevel::readWrite, AccessLevel::read}) {
        SCOPED_TRACE(toString(level));
        auto song = SongProject::initNewSong("Theirs", owner, 100);
        const auto folder = folders.sharedSongFolder("user-1", "owner-1", song->id());
        song->setOverrideStorageFolder(folder);
        song->addTrack("Vocals", 1.0);
        const auto trackID = song->currentState().tracks.begin()->first;
        writeWav(root / "take.wav", 4410);
        ASSERT_TRUE(song->importAudio(root / "take.wav", trackID, 0.0));
        // Two takes of the same file at 0 s and 1 s, giving two fragments with audio files.
        ASSERT_TRUE(song->importAudio(root / "take.wav", trackID, 1.0));
        // A collaborator's fragment named to reach the song's database beside the audio folder.
        const Uuid clip = song->currentState().fragments.begin()->second.clipID;
        song->dag().addCommit(Commit::make({song->dag().currentBranch()->headCommitID}, owner.id,
                                           {DAWEvent::fragmentAdded{Uuid::random(), clip, "../song.sqlite", 0, 1}},
                                           "escape"));
        song->updateCurrentState();
        projects.saveProjectToFolder(song->saveData(), folder);
        // One take's file is not on this computer (its download failed): it cannot be uploaded.
        std::vector<std::pair<Uuid, std::string>> takes;
        // Skips the forged fragment, leaving the two real takes.
        for (const auto& [id, fragment] : song->currentState().fragments)
            if (fragment.audioFileURL != "../song.sqlite") takes.emplace_back(id, fragment.audioFileURL);
        ASSERT_EQ(takes.size(), 2u);
        ASSERT_TRUE(fs::exists(folder / "song.sqlite"));
        // Removes the second take's file, so only the first take can be uploaded.
        fs::remove(folder / "audio" / takes[1].second);

        shared.server = {SharedSongInfo{song->id(), "Theirs", "owner-1", std::nullopt, std::nullopt, std::nullopt,
                                        level, Date{5}}};
        auto& vm = makeModel();
        captureStdout([&] {
            // Loading the shared list first lets sharedSongProject find the song and its access
            // level.
            vm.loadSharedSongs();
            waitFor([&] { return !vm.isLoadingSharedSongs(); });
        });
        const auto opened = vm.sharedSongProject(shared.server[0], *auth.profile);
        ASSERT_TRUE(opened);
        opened->addTrack("Guitar", 1.0);
        sync.sharedUploads.clear();
        sync.syncedProjects.clear();
        captureStdout([&] {
            vm.saveSong(opened);
            drainEvents();
        });
        // Two tracks, Vocals and Guitar, read from the shared folder the song came from.
        EXPECT_EQ(SongProject::fromStored(*projects.loadProject(folder, *auth.profile))->currentState().tracks.size(), 2u)
            << "saved into the folder it was loaded from";
        EXPECT_EQ(sync.syncedProjects, std::vector<Uuid>{song->id()}) << "the commit sync runs for every level";
        using Upload = FakeSyncOrchestrator::SharedUpload;
        // Read-only access queues nothing. Read-write queues the database and the one take whose
        // file exists, both into the owner's song.
        const std::vector<Upload> expected =
            level == AccessLevel::read
                ? std::vector<Upload>{}
                : std::vector<Upload>{{"owner-1", song->id(), std::nullopt}, {"owner-1", song->id(), takes[0].first}};
        EXPECT_EQ(sync.sharedUploads, expected);
        EXPECT_TRUE(sync.songUploads.empty());
        EXPECT_TRUE(sync.fragmentUploads.empty()) << "nothing goes to the user's own songs";
    }
}

TEST_F(Library, SyncResultsAreLoggedAndConflictsKeptForTheSongScreen) {
    auth.signIn("user-1");
    const auto a = storeSong(*auth.profile, "A", 1000);
    const auto b = storeSong(*auth.profile, "B", 2000);
    auto& vm = makeModel();
    captureStdout([&] {
        vm.loadProjects();
        drainEvents();
    });
    // Opened 1000 s in the future, so A sorts before B even though B was created later (2000
    // against 1000).
    vm.findProject(a)->setLastOpenedAt(Date{Date::now().secondsSince2001 + 1000});
    RemoteMergeConflictSet set;
    set.localBranch = "main";
    // The results pair by position: A was pulled and is reloaded, while B's conflicts are kept.
    sync.allResults = {SyncResult{SyncResult::Pulled{1}}, SyncResult{SyncResult::Conflicts{set}}};
    sync.syncAllCalls.clear();
    const std::string out = captureStdout([&] {
        auto done = vm.refreshSync(*auth.profile);
        waitFor([&] { return done.isFinished(); });
        drainEvents();
    });
    ASSERT_EQ(sync.syncAllCalls.size(), 1u);
    EXPECT_EQ(sync.syncAllCalls[0], (std::vector<Uuid>{a, b})) << "latest opened (or created) first";
    EXPECT_NE(out.find("[Sync] INFO: Project 'A' has new data, reloading...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[Sync] INFO: Changes pulled/merged, reloading projects...\n"), std::string::npos);
    EXPECT_NE(out.find("[Sync] INFO: Unified sync complete\n"), std::string::npos);
    ASSERT_TRUE(vm.pendingConflictsBySong().contains(b));
    EXPECT_EQ(vm.takePendingConflicts(b)->localBranch, "main");
    // Taking the conflicts removes them, so a second take finds none.
    EXPECT_FALSE(vm.takePendingConflicts(b));
}

TEST_F(Library, TheUnifiedSyncTakesTheOpenableSharedSongs) {
    auth.signIn("user-1");
    const auto own = storeSong(*auth.profile, "Own", 1000);
    const UserProfile owner{"owner-1", std::nullopt, std::string("Owner"), std::nullopt};
    auto downloaded = SongProject::initNewSong("Downloaded", owner, 100);
    projects.saveProjectToFolder(downloaded->saveData(),
                                 folders.sharedSongFolder("user-1", "owner-1", downloaded->id()));
    // Only the first shared song has a folder on disk. The second is listed but not downloaded.
    shared.server = {
        SharedSongInfo{downloaded->id(), "Downloaded", "owner-1", std::nullopt, std::nullopt, std::nullopt,
                       AccessLevel::read, Date{1}},
        SharedSongInfo{Uuid::random(), "Not here yet", "owner-1", std::nullopt, std::nullopt, std::nullopt,
                       AccessLevel::read, Date{2}},
    };
    auto& vm = makeModel();
    captureStdout([&] {
        vm.loadProjects();
        // Waits for both shared songs and the first unified sync, so the refresh below is the only
        // call recorded.
        waitFor([&] { return vm.sharedSongs().size() == 2 && !sync.syncAllCalls.empty(); });
        drainEvents();
    });
    sync.syncAllCalls.clear();
    const std::string out = captureStdout([&] {
        auto done = vm.refreshSync(*auth.profile);
        waitFor([&] { return done.isFinished(); });
    });
    ASSERT_EQ(sync.syncAllCalls.size(), 1u);
    EXPECT_EQ(sync.syncAllCalls[0], (std::vector<Uuid>{own, downloaded->id()})) << "created 2001+1000 s vs now";
    // Only the downloaded shared song joins the sync.
    EXPECT_NE(out.find("[Sync] INFO: Including 1 shared songs in sync\n"), std::string::npos) << out;
}

TEST_F(Library, OnlyTheFirstSyncAndDiscoveredSongsReloadTheLists) {
    struct Case {
        std::string name;
        bool initial; // initialSync, else the badge's refreshSync
        bool discovers;
        bool reloads;
    };
    const std::vector<Case> cases = {
        {"initial sync", true, false, true},
        {"refresh", false, false, false},
        {"refresh finding new songs", false, true, true},
    };
    auth.signIn("user-1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& vm = makeModel();
        captureStdout([&] {
            vm.loadProjects();
            drainEvents();
        });
        // Written by the sync: on disk, not yet listed.
        const auto arrived = storeSong(*auth.profile, "Arrived", 3000);
        if (c.discovers) sync.discovered = {DiscoveredSong{arrived, "Arrived"}};
        const std::string out = captureStdout([&] {
            auto done = c.initial ? vm.initialSync() : vm.refreshSync(*auth.profile);
            waitFor([&] { return done.isFinished(); });
        });
        // The song is listed only when that kind of sync reloads the lists.
        EXPECT_EQ(static_cast<bool>(vm.findProject(arrived)), c.reloads) << out;
        EXPECT_EQ(out.find("[Sync] INFO: New songs discovered: 1, reloading projects...\n") != std::string::npos,
                  c.discovers)
            << out;
    }
}

TEST_F(Library, SharedSongsFallBackToTheCacheOnlyWhenTheServiceFails) {
    auth.signIn("user-1");
    auto& vm = makeModel();
    const SharedSongInfo cached{Uuid::random(), "Cached",           "o",    std::nullopt, std::nullopt,
                                std::nullopt,   AccessLevel::owner, Date{1}};
    shared.serverFails = true;
    shared.cache = {cached};
    std::string out = captureStdout([&] {
        vm.loadSharedSongs();
        // Loading is still in progress right after the call, because the result arrives through
        // the event loop.
        EXPECT_TRUE(vm.isLoadingSharedSongs());
        waitFor([&] { return !vm.isLoadingSharedSongs(); });
    });
    // The failed fetch falls back to the cached list, and the error is logged.
    EXPECT_EQ(vm.sharedSongs(), std::vector<SharedSongInfo>{cached});
    EXPECT_NE(out.find("[Content] ERROR: Failed to load shared songs: server unreachable\n"),
              std::string::npos);

    // The same list again notifies nobody.
    shared.serverFails = false;
    shared.server = {cached};
    int changes = 0;
    QObject::connect(&vm, &ContentViewModel::sharedSongsChanged, [&] { ++changes; });
    vm.loadSharedSongs();
    waitFor([&] { return !vm.isLoadingSharedSongs(); });
    EXPECT_EQ(changes, 0);

    // Without a profile nothing is fetched.
    auth.signOut();
    const int fetches = shared.fetches;
    vm.loadSharedSongs();
    EXPECT_FALSE(vm.isLoadingSharedSongs());
    EXPECT_EQ(shared.fetches, fetches);
}

TEST_F(Library, MovingToTheCloudPutsTheSongIntoMySongsAndQueuesItsUpload) {
    const auto local = storeSong(deviceProfile(), "Local", 1000);
    auto& vm = makeModel();
    vm.loadProjects();
    vm.setSelectedSongID(local);
    // Signed in only now, without the load that would move every local song.
    auth.authenticated = true;
    auth.profile = UserProfile{"user-1", std::nullopt, std::nullopt, std::nullopt};
    const std::string out = captureStdout([&] {
        vm.moveSongToCloud(vm.findProject(local));
        drainEvents();
    });
    EXPECT_TRUE(vm.localSongProjects().empty());
    ASSERT_EQ(vm.songProjects().size(), 1u);
    EXPECT_EQ(vm.songProjects()[0]->id(), local);
    EXPECT_EQ(vm.songProjects()[0]->user().id, "user-1");
    EXPECT_EQ(vm.findProject(*vm.selectedSongID()), vm.songProjects()[0]) << "the selection follows the song";
    ASSERT_EQ(sync.songUploads.size(), 1u);
    EXPECT_EQ(sync.songUploads[0].first, local);
    EXPECT_NE(out.find("[Move] INFO: Successfully moved 'Local' to cloud\n"), std::string::npos) << out;
}

TEST_F(Library, AnAutoMoveThatFailsForOneSongMovesTheOthersAndStillSyncs) {
    const auto a = storeSong(deviceProfile(), "A", 1000);
    const auto b = storeSong(deviceProfile(), "B", 2000);
    // Moving B throws, while A moves normally.
    projects.failMoves = {b};
    auth.signIn("user-1");
    auto& vm = makeModel();
    const std::string out = captureStdout([&] {
        vm.loadProjects();
        waitFor([&] { return !sync.syncAllCalls.empty(); });
    });
    // B stays local and A joins the account. Only A is queued, and the unified sync still runs
    // once.
    ASSERT_EQ(vm.localSongProjects().size(), 1u);
    EXPECT_EQ(vm.localSongProjects()[0]->id(), b);
    ASSERT_EQ(vm.songProjects().size(), 1u);
    EXPECT_EQ(vm.songProjects()[0]->id(), a);
    EXPECT_NE(out.find("[Move] ERROR: Failed to auto-move 'B': target folder is read-only\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("[Move] INFO: Auto-moved 'A' to cloud\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[Sync] INFO: Queued 1 songs for sync\n"), std::string::npos) << out;
    EXPECT_EQ(sync.syncAllCalls.size(), 1u);
}

TEST_F(Library, MovingToTheCloudNeedsASignedInUserAndAnExistingFolder) {
    const auto local = storeSong(deviceProfile(), "Local", 1000);
    auto& vm = makeModel();
    vm.loadProjects();
    const auto song = vm.findProject(local);
    std::string out = captureStdout([&] { vm.moveSongToCloud(song); });
    // Signed out, the move only logs this single warning line.
    EXPECT_EQ(out, "[Move] WARN: Cannot move to cloud - not authenticated\n");

    auth.signIn("user-1");
    // Signed in but with the song's folder gone, the move fails and the song stays local.
    fs::remove_all(folders.songFolder(auth.device, local));
    out = captureStdout([&] { vm.moveSongToCloud(song); });
    EXPECT_NE(out.find("[Move] ERROR: Failed to move song to cloud: "), std::string::npos) << out;
    EXPECT_EQ(vm.localSongProjects().size(), 1u);
}

TEST_F(Library, AFailedReloadLeavesTheCounterAndTellsTheUser) {
    storeSong(deviceProfile(), "A", 1000);
    storeSong(deviceProfile(), "B", 2000);
    const auto c = storeSong(deviceProfile(), "C", 3000);
    auto& vm = makeModel();
    vm.loadProjects();
    ASSERT_EQ(vm.songCounter(), 4);
    captureStdout([&] { vm.deleteSong(vm.findProject(c)); });
    // Three songs give a counter of 4, and the deletion leaves it at 4.
    ASSERT_EQ(vm.songCounter(), 4) << "deleting never lowers the counter";
    fs::remove_all(folders.songsFolder(auth.device));
    // Puts a regular file where the songs folder was, so listing it fails.
    std::ofstream(folders.songsFolder(auth.device)) << "x";
    const std::string out = captureStdout([&] { vm.reloadProjects(); });
    EXPECT_NE(out.find("[Content] ERROR: Failed to reload projects: "), std::string::npos) << out;
    EXPECT_EQ(vm.songCounter(), 4);
    // A and B remain from before: a failed reload keeps the previous lists.
    EXPECT_EQ(vm.localSongProjects().size(), 2u) << "the lists keep what they had";
    // rfind at position 0 checks that the message starts with this text.
    EXPECT_EQ(vm.userError().rfind("Could not open the song folder: ", 0), 0u) << vm.userError();
    // A reload that works again takes the message away.
    fs::remove(folders.songsFolder(auth.device));
    captureStdout([&] { vm.reloadProjects(); });
    EXPECT_EQ(vm.userError(), "");
    drainEvents();
}

TEST_F(Library, AFailedLoadLogsAndLeavesCounterAndSelectionAlone) {
    storeSong(deviceProfile(), "A", 1000);
    auto& vm = makeModel();
    // The user's songs folder is a file: it cannot be listed.
    fs::remove_all(folders.songsFolder(auth.device));
    std::ofstream(folders.songsFolder(auth.device)) << "x";
    // The failed load leaves the counter at 1 and nothing selected, and the status mirror is never
    // started.
    const std::string out = captureStdout([&] { vm.loadProjects(); });
    EXPECT_NE(out.find("[Content] ERROR: Failed to load projects: "), std::string::npos) << out;
    EXPECT_EQ(vm.songCounter(), 1);
    EXPECT_FALSE(vm.selectedSongID());
    EXPECT_FALSE(vm.isStatusMirrorRunning());
}

// Fault caught: a step's continuation bound to its context with then(context, ...), which aborts
// (a debug build) or posts to no object once the library is gone before the sync it waits on ends,
// as when the program quits in the middle of a sync.
TEST(AsyncSteps, AStepWhoseContextIsGoneBeforeItEndsIsDroppedAndOthersStillRun) {
    int done = 0;
    // With the context alive, the callback runs once. With the context destroyed before the work
    // finishes, it must not run, so `done` stays 1 across both rounds.
    for (const bool contextGone : {false, true}) {
        QPromise<void> work;
        work.start();
        auto context = std::make_unique<QObject>();
        // The continuation is tied to `context`, so destroying the context before the finish must
        // drop it.
        whenFinished(work.future(), context.get(), [&](const QFuture<void>&) { ++done; });
        if (contextGone) context.reset();
        work.finish();
        drainEvents();
        EXPECT_EQ(done, 1) << (contextGone ? "ran for a context that is gone" : "never ran");
    }
}

} // namespace
} // namespace qv::test
