/*
 * Tests two queries of FragmentService over a stored song. referencedFragments maps each fragment
 * id named in the stored snapshots and commit events to its file name. localFragmentIDs keeps the
 * ids whose file is present in the song's audio folder. Songs are saved through the fixture's
 * project service and then edited directly in SQLite to add, duplicate or break snapshot rows.
 * Output to stdout is captured to show which problems stay silent, which are warned about and
 * which are reported as errors.
 */
#include "StorageFixtures.h"
#include "storage/FragmentService.h"

namespace qv::test {
namespace {

class Fragments : public StorageTest {
protected:
    FragmentService fragments{DatabaseConnectionProvider::shared(), folders};
    const UserProfile user{"user-1"};

    // Only the id and the file name of each fragment are checked here. The other fields are
    // filler.
    static ProjectState stateWith(std::vector<std::pair<Uuid, std::string>> files) {
        ProjectState s;
        for (auto& [id, file] : files)
            s.fragments[id] = ProjectState::Fragment{id, Uuid::random(), file, 0, 1};
        return s;
    }
    fs::path audio(const SongFixture& song) const { return folders.songFolder(user.id, song.id) / "audio"; }
    // Converted to a set, so the comparisons do not depend on the order of the returned ids.
    std::set<Uuid> local(const SongFixture& song) {
        const auto ids = fragments.localFragmentIDs(user.id, song.id);
        return {ids.begin(), ids.end()};
    }
};

TEST_F(Fragments, EveryFragmentOfTheHistoryIsFoundInSnapshotsAndCommits) {
    const Uuid kept = Uuid::random(), deletedLater = Uuid::random(), renamed = Uuid::random(),
               recordedLast = Uuid::random(), restored = Uuid::random();
    auto song = SongFixture::basic();
    // deletedLater appears only in the older snapshot and never gets a file, yet it stays
    // referenced.
    song.addSnapshot(1, stateWith({{kept, "kept.wav"}, {deletedLater, "gone.wav"}, {renamed, "twice.wav"}}));
    song.addSnapshot(2, stateWith({{kept, "kept.wav"}, {renamed, "twice.wav"}}));
    // After the newest snapshot: one recording and one revert whose state names a fragment.
    song.addCommit(4, {3}, {DAWEvent::fragmentAdded{recordedLast, Uuid::random(), "last.wav", 0, 2}});
    // A restore event carries a whole state, so fragments named inside it count as referenced too.
    song.addCommit(5, {4}, {DAWEvent::stateRestored{stateWith({{restored, "restored.wav"}})}});
    song.setBranch("main", 5);
    service.saveProject(song.saveData());
    // gone.wav is never written, so its fragment is referenced but not local.
    for (const char* file : {"kept.wav", "twice.wav", "last.wav", "restored.wav"})
        writeText(audio(song) / file, "x");

    const auto referenced = fragments.referencedFragments(user.id, song.id);
    EXPECT_EQ(referenced, (std::unordered_map<Uuid, std::string>{{kept, "kept.wav"},
                                                                 {deletedLater, "gone.wav"},
                                                                 {renamed, "twice.wav"},
                                                                 {recordedLast, "last.wav"},
                                                                 {restored, "restored.wav"}}));
    EXPECT_EQ(local(song), (std::set<Uuid>{kept, renamed, recordedLast, restored}));

    // Removing a file drops its id from the local list but not from the referenced map.
    fs::remove(audio(song) / "last.wav");
    EXPECT_EQ(local(song), (std::set<Uuid>{kept, renamed, restored}));
    EXPECT_EQ(fragments.referencedFragments(user.id, song.id).size(), 5u);
}

TEST_F(Fragments, ALaterSnapshotRowGivesTheFileNameOfAFragmentNamedTwice) {
    const Uuid id = Uuid::random();
    auto song = SongFixture::basic();
    service.saveProject(song.saveData());
    SQLite::Database db(folders.databasePath(folders.songFolder(user.id, song.id)), SQLite::OPEN_READWRITE);
    // The rows for commits 1 and 2 name the same id with different files, and the lookup must give
    // the file of the row inserted second.
    for (const auto& [commit, file] : {std::pair{1, "first.wav"}, std::pair{2, "second.wav"}}) {
        // Raw rows with commit id, state JSON and date, bypassing the save path.
        SQLite::Statement insert(db, "INSERT INTO snapshots VALUES (?, ?, '2024-03-05T14:07:09.250')");
        insert.bind(1, hashOf(commit).hash);
        insert.bind(2, toJsonText(stateWith({{id, file}})));
        insert.exec();
    }
    EXPECT_EQ(fragments.referencedFragments(user.id, song.id).at(id), "second.wav");
}

TEST_F(Fragments, ASongWithoutADatabaseHasNoneAndNothingIsCreatedOrLogged) {
    const Uuid song = Uuid::random();
    const std::string log = captureStdout([&] {
        // Neither query may create a folder or a database for a song that was never saved.
        EXPECT_TRUE(fragments.localFragmentIDs(user.id, song).empty());
        EXPECT_TRUE(fragments.referencedFragments(user.id, song).empty());
    });
    EXPECT_EQ(log, "");
    EXPECT_TRUE(treeOf(root).empty());
}

TEST_F(Fragments, RowsThatDoNotDecodeAreSkippedSilently) {
    const Uuid good = Uuid::random();
    auto song = SongFixture::basic();
    song.addSnapshot(2, stateWith({{good, "good.wav"}}));
    song.addSnapshot(3, stateWith({}));
    service.saveProject(song.saveData());
    // Snapshot 3 held an empty state, so the count stays at 1 either way. What the test shows is
    // that the broken row adds no log line.
    SQLite::Database(folders.databasePath(folders.songFolder(user.id, song.id)), SQLite::OPEN_READWRITE)
        .exec("UPDATE snapshots SET state = '{broken' WHERE commit_id = '" + hashOf(3).hash + "'");
    writeText(audio(song) / "good.wav", "x");
    const std::string log = captureStdout([&] {
        EXPECT_EQ(fragments.referencedFragments(user.id, song.id).size(), 1u);
        EXPECT_EQ(local(song), std::set<Uuid>{good});
    });
    EXPECT_EQ(log, "");
}

TEST_F(Fragments, FileNamesThatWouldLeaveTheAudioFolderAreNeverProbedOrReported) {
    const Uuid hostile = Uuid::random(), fine = Uuid::random();
    auto song = SongFixture::basic();
    // From the audio folder, "../metadata.json" would reach the song's record. It is warned about
    // by the local query and left out of the referenced map.
    song.addSnapshot(2, stateWith({{hostile, "../metadata.json"}, {fine, "fine.wav"}}));
    service.saveProject(song.saveData());
    writeText(audio(song) / "fine.wav", "x");
    std::set<Uuid> ids;
    const std::string log = captureStdout([&] { ids = local(song); });
    EXPECT_EQ(ids, std::set<Uuid>{fine});
    EXPECT_NE(log.find("[Fragment] WARN: Ignoring fragment " + hostile.toString()), std::string::npos) << log;
    EXPECT_FALSE(fragments.referencedFragments(user.id, song.id).contains(hostile));
}

TEST_F(Fragments, AnUnreadableDatabaseIsLoggedForTheLocalListAndThrownForTheReferencedOne) {
    auto song = SongFixture::basic();
    const fs::path folder = folders.songFolder(user.id, song.id);
    fs::create_directories(folder);
    // Text in place of the database, long enough that it is not taken for an empty file.
    writeText(folder / "song.sqlite", "this is not a database, just some text long enough to be read as one");
    // Starts non-empty, so an empty list afterwards can only come from the call's result.
    std::vector<Uuid> ids{Uuid::random()};
    const std::string log = captureStdout([&] { ids = fragments.localFragmentIDs(user.id, song.id); });
    EXPECT_TRUE(ids.empty());
    // rfind at position 0 checks that the log starts with the error prefix.
    EXPECT_EQ(log.rfind("[Fragment] ERROR: Error getting local fragment IDs: ", 0), 0u) << log;
    // The same bad file makes the referenced query throw instead of logging.
    EXPECT_THROW(fragments.referencedFragments(user.id, song.id), StorageError);
}

} // namespace
} // namespace qv::test
