// The song project's state: creation and loading, the publication rule, computed properties, the
// commit road, the state refresh and reloading from storage.

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "ProjectTestSupport.h"
#include "storage/DatabaseManager.h"
#include "storage/ProjectService.h"

namespace qv::test {
namespace {

// Counts how often the given signal fires during action; the connection is removed before
// returning because its lambda holds a reference to the local counter n, which would dangle if the
// signal fired later.
int countSignals(SongProject& p, void (SongProject::*signal)(), const std::function<void()>& action) {
    int n = 0;
    auto c = QObject::connect(&p, signal, [&] { ++n; });
    action();
    QObject::disconnect(c);
    return n;
}

// A new song holds exactly one root commit on main, made by kUser, carrying a single songCreated
// event with the project's own id; its state is built once, so the version is 1.
TEST(NewSong, OneCreateCommitOnMain) {
    Doubles d;
    auto p = SongProject::initNewSong("Demo", kUser, 98.5, d.services());
    ASSERT_EQ(commitCount(*p), 1u);
    const auto c = head(*p);
    EXPECT_TRUE(c.parentIDs.empty());
    EXPECT_EQ(c.message, "Create song: Demo");
    ASSERT_EQ(kinds(c), std::vector<std::string>{"songCreated"});
    EXPECT_EQ(c.events[0].get<DAWEvent::songCreated>()->id, p->id());
    const auto main = p->dag().getBranch("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->headCommitID, c.id);
    EXPECT_EQ(main->creatorID, kUser.id);
    EXPECT_EQ(p->stateVersion(), 1);
    EXPECT_EQ(p->displayName(), "Demo");
    EXPECT_FALSE(p->folderName());
    EXPECT_EQ(p->tempo(), 98.5);
    EXPECT_EQ(p->currentBranchName(), "main");

    // An empty name still gets the message prefix, and a tempo as high as 1000 is kept unchecked.
    auto empty = SongProject::initNewSong("", kUser, 1000.0, d.services());
    EXPECT_EQ(head(*empty).message, "Create song: ");
    EXPECT_EQ(empty->displayName(), "");
    EXPECT_EQ(empty->tempo(), 1000.0) << "creation accepts any tempo";

    LogCapture log;
    // A NaN tempo logs one warning and falls back to 120.
    auto nan = SongProject::initNewSong("N", kUser, std::numeric_limits<double>::quiet_NaN(), d.services());
    EXPECT_EQ(log.text(), "[SongProject] WARN: initNewSong: tempo nan is not finite; using 120\n");
    EXPECT_EQ(nan->tempo(), 120.0);
}

// Each edit commits on top of the branch head; after checking out the first commit, adding B still
// chains onto A's commit, so both tracks show while the viewed commit ID stays the first.
TEST(NewSong, EditsChainTheirParentsAndCommitOnTheHeadWhileViewing) {
    Doubles d;
    auto p = SongProject::initNewSong("S", kUser, 120.0, d.services());
    const auto first = head(*p).id;
    p->addTrack("A", 1.0);
    const auto second = head(*p);
    EXPECT_EQ(second.parentIDs, std::vector<CommitID>{first});
    p->checkoutCommit(first);
    p->addTrack("B", 1.0);
    EXPECT_EQ(head(*p).parentIDs, std::vector<CommitID>{second.id});
    EXPECT_EQ(p->checkedOutCommitID(), std::optional<CommitID>(first)) << "the viewed commit is kept";
    EXPECT_EQ(p->currentState().tracks.size(), 2u) << "the state shows the new head";
}

// Value setters announce only a real change; NaN never compares equal to itself, so each NaN
// position is a change, while set-like members announce on every call.
TEST(Publication, ChangesAreAnnouncedOnlyWhenTheValueDiffers) {
    Doubles d;
    auto p = SongProject::initNewSong("S", kUser, 120.0, d.services());
    EXPECT_EQ(countSignals(*p, &SongProject::isPlayingChanged, [&] { p->setIsPlaying(false); }), 0);
    EXPECT_EQ(countSignals(*p, &SongProject::isPlayingChanged, [&] { p->setIsPlaying(true); }), 1);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(countSignals(*p, &SongProject::playbackPositionChanged,
                           [&] {
                               p->setPlaybackPosition(nan);
                               p->setPlaybackPosition(nan);
                           }),
              2)
        << "a NaN always counts as a change";
    EXPECT_EQ(countSignals(*p, &SongProject::folderNameChanged,
                           [&] {
                               p->setFolderName(std::string("X"));
                               p->setFolderName(std::string("X"));
                           }),
              1);
    EXPECT_EQ(countSignals(*p, &SongProject::armedTracksChanged,
                           [&] {
                               p->armTrack(ids::audioTrack);
                               p->armTrack(ids::audioTrack);
                               p->disarmTrack(ids::missing);
                           }),
              3)
        << "in-place changes always announce";
    // The second arm is a duplicate and the missing ID was never armed, so one track remains.
    EXPECT_EQ(p->armedTracks().size(), 1u);
    // The same state again is announced, and every rebuild raises the version.
    int state = 0, version = 0;
    QObject::connect(p.get(), &SongProject::currentStateChanged, [&] { ++state; });
    QObject::connect(p.get(), &SongProject::stateVersionChanged, [&] { ++version; });
    // Rebuilding from an unchanged head still emits both signals once and moves the version from 1
    // to 2.
    p->updateCurrentState();
    EXPECT_EQ(state, 1);
    EXPECT_EQ(version, 1);
    EXPECT_EQ(p->stateVersion(), 2);
}

// The display name takes the folder name whenever one is set, even an empty one; a loaded song
// with no commits shows 'Untitled' with a tempo of 120.
TEST(Computed, DisplayNameTempoProtectionAndFolders) {
    Doubles d;
    auto p = SongProject::initNewSong("Demo", kUser, 120.0, d.services());
    p->setFolderName(std::string(""));
    EXPECT_EQ(p->displayName(), "") << "an empty folder name is still preferred";

    auto bare = SongProject::initLoadedSong(uuid(7), kUser, std::nullopt, Date{0}, {}, {}, {}, "main", {},
                                            d.services());
    EXPECT_EQ(bare->displayName(), "Untitled");
    EXPECT_EQ(bare->tempo(), 120.0);

    // With the flag on, main stays unprotected for its creator, a branch made by another user is
    // protected, and a current name missing from the DAG is not.
    EXPECT_FALSE(p->isCurrentBranchProtected());
    p->setIsMainBranchProtected(true);
    EXPECT_FALSE(p->isCurrentBranchProtected()) << "this user created main";
    p->dag().upsertBranch("theirs", head(*p).id, "someone-else");
    p->checkoutBranch("theirs");
    EXPECT_TRUE(p->isCurrentBranchProtected());
    p->dag().setCurrentBranchName("nowhere");
    EXPECT_FALSE(p->isCurrentBranchProtected());

    // Without an override the folder is the storage root, then the user ID, then the song ID; an
    // override replaces that path whole.
    EXPECT_EQ(p->storageFolder(), d.storage.root / kUser.id / p->id().toString());
    p->setOverrideStorageFolder(std::filesystem::path("/shared/song"));
    EXPECT_EQ(p->storageFolder(), "/shared/song");

    p->setMasterVolume(0.5);
    EXPECT_EQ(p->masterVolume(), 0.5);
    // The master volume is handed to the playback engine once, as a float.
    EXPECT_EQ(d.playback.masterVolumes, std::vector<float>{0.5f});
}

TEST(StateRefresh, DurationPluginCheckAndPlaybackPreparation) {
    Doubles d;
    auto p = fixtureSong(d);
    EXPECT_EQ(p->contentDuration(), 11.0) << "the deleted clip at 10-11 s counts too";
    p->addPlugin(ids::audioTrack, 1, 2, 3, "Gone");
    const Uuid gone = p->getPlugins(ids::audioTrack).front().id;
    d.plugins.unavailable = {gone};
    // The moved clip now ends at 24 s and sets the duration; the edit leaves a playback
    // preparation queued, and plug-in availability arrives only after the event loop runs.
    p->moveClip(ids::clip, 20.0);
    EXPECT_EQ(p->contentDuration(), 24.0);
    EXPECT_TRUE(p->isPlaybackPreparationPending());
    drainEvents();
    EXPECT_EQ(p->unavailablePluginIDs(), std::unordered_set<Uuid>{gone});

    auto q = fixtureSong(d);
    drainEvents();
    // Spins the loop in slices of at most 50 ms until the queued preparation has run.
    while (q->isPlaybackPreparationPending())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const int prepared = d.preparation.calls;
    EXPECT_GE(prepared, 1);
    q->renameSong("Only a name");
    EXPECT_FALSE(q->isPlaybackPreparationPending()) << "a rename changes nothing that plays";
    q->setIsPlaying(true);
    q->addTrack("x", 1.0);
    EXPECT_FALSE(q->isPlaybackPreparationPending()) << "not while playing";
}

// Faults: every refresh asks the plug-in service again for plug-ins it already answered; answers
// survive a catalogue change; an explicit check trusts the cache; a stale answer lands on a newer state.
TEST(StateRefresh, PluginAvailabilityIsCachedPerComponentUntilTheCatalogueChanges) {
    // B is the only plug-in reported missing; after the first answers arrive the ask log is
    // cleared so later queries are counted from zero.
    Doubles d;
    auto p = fixtureSong(d);
    p->addPlugin(ids::audioTrack, 1, 2, 3, "A");
    p->addPlugin(ids::audioTrack, 1, 2, 4, "B");
    const auto chain = p->getPlugins(ids::audioTrack);
    d.plugins.unavailable = {chain[1].id};
    drainEvents();
    d.plugins.asked.clear();
    // A refresh whose plug-ins are all cached sets the unavailable set at once, without waiting
    // for the loop.
    p->moveClip(ids::clip, 3.0);
    EXPECT_EQ(p->unavailablePluginIDs(), std::unordered_set<Uuid>{chain[1].id}) << "answered from the cache at once";
    p->addPlugin(ids::audioTrack, 1, 2, 3, "A again"); // a known component
    drainEvents();
    // Component 3 is already cached from A, so adding a second instance asks nothing.
    EXPECT_TRUE(d.plugins.asked.empty());

    d.plugins.unavailable = {};
    ++d.plugins.catalogue; // B was installed
    p->moveClip(ids::clip, 4.0);
    drainEvents();
    // Raising the catalogue counter drops the cached answers, so the next refresh makes exactly
    // one query, logged as 3.
    EXPECT_EQ(d.plugins.asked, std::vector<std::size_t>{3});
    EXPECT_TRUE(p->unavailablePluginIDs().empty());

    d.plugins.unavailable = {chain[0].id};
    p->checkPluginAvailability(); // asked explicitly: the service answers, not the cache
    drainEvents();
    // The explicit check's answer replaces the cache's: A is now the unavailable one.
    EXPECT_EQ(p->unavailablePluginIDs(), std::unordered_set<Uuid>{chain[0].id});

    // Two refreshes before the loop turns: only the newer state's answer counts.
    ++d.plugins.catalogue;
    d.plugins.asked.clear();
    p->moveClip(ids::clip, 5.0);
    p->moveClip(ids::clip, 6.0);
    drainEvents();
    // Both refreshes would ask, but only one query reaches the service by the time the loop has
    // drained.
    EXPECT_EQ(d.plugins.asked.size(), 1u);
}

// Builds a commit authored by kUser with the given parents, events and message.
Commit makeCommit(std::vector<CommitID> parents, std::vector<DAWEvent> events, std::string message) {
    return Commit::make(std::move(parents), kUser.id, std::move(events), std::move(message));
}

struct StoredHistory {
    CommitMap commits;
    BranchMap branches;
    Commit create, rename;
};

// Two commits for the given song: a root creating it as 'History name' at tempo 100, and a child
// adding track T; main points at the child and alt at the root.
StoredHistory storedHistory(const Uuid& song) {
    StoredHistory h;
    h.create = makeCommit({}, {DAWEvent::songCreated{song, kUser.id, "History name", 100.0}},
                          "Create song: History name");
    h.rename = makeCommit({h.create.id},
                          {DAWEvent::trackAdded{uuid(1), song, "T", 0, 1.0, Date{1}, TrackColor::cyan}},
                          "Add track: T");
    h.commits = {{h.create.id, h.create}, {h.rename.id, h.rename}};
    h.branches = {{"main", Branch{"main", h.rename.id, kUser.id}},
                  {"alt", Branch{"alt", h.create.id, kUser.id}}};
    return h;
}

// The folder name comes from the history's songCreated event rather than the metadata name passed
// in, with nothing logged; the state is built once with the one stored track.
TEST(LoadedSong, PrefersTheHistoryNameAndBuildsTheState) {
    Doubles d;
    auto h = storedHistory(uuid(5));
    LogCapture log;
    auto p = SongProject::initLoadedSong(uuid(5), kUser, std::string("Metadata name"), Date{3}, h.commits,
                                         h.branches, {}, "main", {}, d.services());
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(p->folderName(), std::optional<std::string>("History name"));
    EXPECT_EQ(p->stateVersion(), 1);
    EXPECT_EQ(p->currentState().tracks.size(), 1u);
    EXPECT_EQ(p->createdAt(), Date{3});
}

// A current branch missing from storage falls back to main with a warning, and later edits commit
// there, giving the stored two plus one.
TEST(LoadedSong, AMissingCurrentBranchOpensMainWithAWarning) {
    Doubles d;
    auto h = storedHistory(uuid(5));
    LogCapture log;
    auto p = SongProject::initLoadedSong(uuid(5), kUser, std::string("N"), Date{0}, h.commits, h.branches, {},
                                         "deleted-branch", {}, d.services());
    EXPECT_EQ(
        log.text(),
        "[SongProject] WARN: initLoadedSong: Current branch 'deleted-branch' not found; opening 'main'\n");
    EXPECT_EQ(p->currentBranchName(), "main");
    EXPECT_EQ(p->stateVersion(), 1);
    p->addTrack("Kept", 1.0);
    EXPECT_EQ(commitCount(*p), 3u) << "edits are no longer dropped";

    // With main gone too, alt is chosen, whose head is the root commit, so no tracks exist.
    h.branches.erase("main");
    auto q = SongProject::initLoadedSong(uuid(5), kUser, std::string("N"), Date{0}, h.commits, h.branches, {},
                                         "deleted-branch", {}, d.services());
    EXPECT_EQ(q->currentBranchName(), "alt") << "without main, the first branch by name";
    EXPECT_TRUE(q->currentState().tracks.empty());

    LogCapture none;
    // With no branches at all there is no head to build from: the state stays empty at version 0
    // and the name shown falls back to the metadata name.
    auto r = SongProject::initLoadedSong(uuid(5), kUser, std::string("Kept name"), Date{0}, h.commits, {}, {},
                                         "deleted-branch", {}, d.services());
    EXPECT_EQ(none.text(), "[SongProject] WARN: updateCurrentState: No head commit ID!\n");
    EXPECT_EQ(r->stateVersion(), 0);
    EXPECT_FALSE(r->currentState().song);
    EXPECT_EQ(r->displayName(), "Kept name");
}

// Neither a missing record nor a storage error touches the project: each logs with the song's
// name, and the version and the single commit stay.
TEST(RefreshFromDisk, MissingOrBrokenDatabaseChangesNothing) {
    Doubles d;
    auto p = SongProject::initNewSong("S", kUser, 120.0, d.services());
    const auto version = p->stateVersion();
    {
        LogCapture log;
        p->refreshFromDisk();
        EXPECT_EQ(log.text(), "[SongProject] WARN: refreshFromDisk: No data found for S\n");
    }
    d.storage.fail = true;
    {
        LogCapture log;
        p->refreshFromDisk();
        EXPECT_EQ(log.text(),
                  "[SongProject] ERROR: refreshFromDisk: Failed to refresh S: database is locked\n");
    }
    EXPECT_EQ(p->stateVersion(), version);
    EXPECT_EQ(commitCount(*p), 1u);
}

// Saved through the real storage, extended by another writer, then taken in by the open project.
TEST(RefreshFromDisk, TakesInCommitsAnotherWriterStored) {
    // A fresh data directory, taken from QUAVERLOOM_DATA_DIR, keeps this test's shared storage
    // apart from others.
    TempDir root;
    ASSERT_EQ(setenv("QUAVERLOOM_DATA_DIR", root.path().c_str(), 1), 0);
    Doubles d;
    auto services = d.services();
    // Both projects use the real shared song storage so that the second sees what the first saved.
    services.storage = &sharedSongStorage();
    auto p = SongProject::initNewSong("Shared", kUser, 120.0, services);
    p->addTrack("Drums", 1.0);
    ProjectService::shared().saveProject(p->saveData());

    auto stored = ProjectService::shared().loadProject(p->storageFolder(), kUser);
    ASSERT_TRUE(stored);
    // A second project over the same stored data plays the other writer: it saves one more track
    // and a new name.
    auto other = SongProject::fromStored(*stored, services);
    EXPECT_EQ(other->currentState().tracks.size(), 1u);
    other->addTrack("Bass", 1.0);
    other->renameSong("Shared v2");
    ProjectService::shared().saveProject(other->saveData());

    const auto version = p->stateVersion();
    // The refresh takes in the other writer's commits: one rebuild, two tracks, the stored name,
    // and the same head.
    p->refreshFromDisk();
    EXPECT_EQ(p->stateVersion(), version + 1);
    EXPECT_EQ(p->currentState().tracks.size(), 2u);
    EXPECT_EQ(p->displayName(), "Shared v2");
    EXPECT_EQ(head(*p).id, head(*other).id);

    // Unsaved commits of the open project keep its branch where it is.
    p->addTrack("Local only", 1.0);
    const auto local = head(*p).id;
    p->refreshFromDisk();
    EXPECT_EQ(head(*p).id, local);
    // Unset so later tests use their own data location.
    unsetenv("QUAVERLOOM_DATA_DIR");
}

// The mix settings as the program keeps them, in memory.
class MemoryMixSettings : public SongMixSettings {
public:
    std::map<Uuid, double> volumes;
    std::optional<double> masterVolume(const Uuid& songID) const override {
        const auto it = volumes.find(songID);
        return it == volumes.end() ? std::nullopt : std::optional<double>(it->second);
    }
    void setMasterVolume(const Uuid& songID, double gain) override { volumes[songID] = gain; }
};

// Catches: a master volume kept in memory only (back at 0 dB after a restart), one that goes into
// the history (a commit, a changed head), or a stored value the fader could never set taken as is.
TEST(MasterVolume, SurvivesAReloadOutsideTheHistory) {
    // The volume goes to the mix settings, not the history: the commit count and head stay, and a
    // reload reads it back and hands it to the engine.
    Doubles d;
    MemoryMixSettings settings;
    auto services = d.services();
    services.mixSettings = &settings;
    auto song = SongProject::initNewSong("Demo", kUser, 120.0, services);
    const auto head = song->dag().currentBranch()->headCommitID;
    // -36 dB as a linear gain: 10^(-36/20) = 10^-1.8, about 0.0158.
    const double minus36 = std::pow(10.0, -36.0 / 20.0);
    song->setMasterVolume(minus36);
    EXPECT_EQ(commitCount(*song), 1u);
    EXPECT_EQ(song->dag().currentBranch()->headCommitID, head);
    const auto reload = [&] {
        return SongProject::initLoadedSong(song->id(), kUser, std::nullopt, Date{0}, song->dag().commits(),
                                           song->dag().branches(), {}, "main", {}, services);
    };
    d.playback.masterVolumes.clear();
    auto again = reload();
    EXPECT_DOUBLE_EQ(again->masterVolume(), minus36);
    EXPECT_EQ(d.playback.masterVolumes, std::vector<float>{static_cast<float>(minus36)}) << "the engine hears it";
    EXPECT_EQ(again->dag().currentBranch()->headCommitID, head);

    // NaN, a negative gain and 1e9 are each refused on reload with one warning, leaving unity gain
    // 1.0.
    for (const double stored : {std::nan(""), -1.0, 1e9}) {
        settings.volumes[song->id()] = stored;
        LogCapture log;
        EXPECT_EQ(reload()->masterVolume(), 1.0) << stored;
        EXPECT_EQ(log.text(), "[SongProject] WARN: Ignoring a stored master volume out of range\n");
    }
}

} // namespace
} // namespace qv::test
