/*
 * Round-trip and failure tests for the project service's save and load of a song folder, which
 * holds a SQLite song database and a metadata.json record. Each test saves a SongFixture, inspects
 * or alters rows with SQL, then loads, lists, moves or deletes through the service and compares
 * the result with the fixture's history. Several tests check what a save writes and in what order:
 * a failing save changes neither the database nor the record, and no temporary file is left beside
 * them. The listing tests capture stdout to check which broken, foreign or linked folders are
 * skipped and how each one is logged.
 */
#include <nlohmann/json.hpp>

#include "StorageFixtures.h"
#include "storage/StorageError.h"

namespace qv::test {
namespace {

using SaveLoad = StorageTest;

// Shared by the tests. A loaded song must carry this same profile, as the round-trip test checks.
const UserProfile user{"user-1", "a@example.com", "A", std::nullopt};

// Builds a snapshot state with one song and one fragment for the given id and file.
ProjectState stateWithFragment(const Uuid& fragmentID, const std::string& file) {
    ProjectState state;
    state.song = ProjectState::Song{Uuid::random(), "user-1", "Demo", 100.0};
    state.fragments[fragmentID] = ProjectState::Fragment{fragmentID, Uuid::random(), file, 0.5, 2.25};
    return state;
}

TEST_F(SaveLoad, AFullSongRoundTripsWithEveryRecordAndDate) {
    auto song = SongFixture::basic();
    song.addCommit(4, {3}, {DAWEvent::tempoChanged{90.0}}, "Tempo");
    // Commit 5 has two parents in the order 3, then 4, and the loaded list must keep that order.
    song.addCommit(5, {3, 4}, {}, "Merge branch 'idea' into main");
    // A branch created by another user, so the creator is checked separately from the song's
    // owner.
    song.setBranch("idea", 4, "user-2");
    song.setBranch("main", 5);
    song.currentBranch = "idea";
    song.addTag("v1", 3);
    song.addSnapshot(3, stateWithFragment(Uuid::random(), "a.wav"));
    service.saveProject(song.saveData());

    const fs::path folder = folders.songFolder(user.id, song.id);
    const auto loaded = service.loadProject(folder, user);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->id, song.id);
    EXPECT_EQ(loaded->name, "Demo");
    EXPECT_EQ(loaded->createdAt, song.createdAt);
    EXPECT_EQ(loaded->currentBranchName, "idea");
    EXPECT_EQ(loaded->user, user);
    // Commit dates are kept (to the millisecond of the stored form), and so is everything else.
    EXPECT_EQ(loaded->history.commits, song.history.commits);
    EXPECT_EQ(loaded->history.branches, song.history.branches);
    EXPECT_EQ(loaded->history.tags, song.history.tags);
    EXPECT_EQ(loaded->history.snapshots, song.history.snapshots);
    EXPECT_EQ(loaded->history.commits.at(hashOf(5)).parentIDs, (std::vector<CommitID>{hashOf(3), hashOf(4)}));

    const std::string db = folders.databasePath(folder);
    // A commit without parents stores the JSON text "[]" rather than NULL.
    EXPECT_EQ(columnTexts(db, "SELECT parent_ids FROM commits WHERE message = 'Create song'"),
              std::vector<std::string>{"[]"});
    // The project table holds one row: id, name, tempo written as 100.0, the creation date in
    // dateText form, and the current branch.
    EXPECT_EQ(
        columnTexts(db, "SELECT id || '|' || name || '|' || tempo || '|' || created_at || '|' || "
                        "current_branch FROM project"),
        std::vector<std::string>{song.id.toString() + "|Demo|100.0|" + dateText(song.createdAt) + "|idea"});
}

TEST_F(SaveLoad, ALongHistoryLoadsWholeAndItsFirstBadRowInTableOrderIsTheErrorReported) {
    // Enough text that the rows are decoded on several threads.
    auto song = SongFixture::basic();
    const Uuid track = Uuid::random();
    // Commits 4 to 399 each carry a 1000-character name, and three snapshots carry
    // 100000-character names, which makes the stored text large.
    for (int n = 4; n < 400; ++n)
        song.addCommit(n, {n - 1}, {DAWEvent::trackRenamed{track, std::string(1000, 'a' + n % 26)}});
    for (int n = 100; n < 400; n += 100) {
        ProjectState state;
        state.song = ProjectState::Song{song.id, "user-1", std::string(100000, 'x'), 120.0};
        song.addSnapshot(n, state);
    }
    song.setBranch("main", 399);
    const fs::path folder = folders.songFolder(user.id, song.id);
    service.saveProject(song.saveData());
    const auto loaded = service.loadProject(folder, user);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->history.commits, song.history.commits);
    EXPECT_EQ(loaded->history.snapshots, song.history.snapshots);

    const std::string db = folders.databasePath(folder);
    // Commit ids in the table's scan order. Rows 10 and 300 are an early and a late row in that
    // order.
    const auto order = columnTexts(db, "SELECT id FROM commits");
    // Each pass breaks both rows, swapping which holds invalid JSON and which holds JSON of the
    // wrong shape. Each pass overwrites both rows, so earlier damage does not remain. Whichever
    // thread fails first, the reported error must be row 10's.
    for (const auto& [early, late, expected] :
         {std::tuple{"{}", "nope", "events: expected an array of events"},
          std::tuple{"nope", "{}", "malformed JSON"}}) {
        SQLite::Database conn(db, SQLite::OPEN_READWRITE);
        conn.exec("UPDATE commits SET events = '" + std::string(early) + "' WHERE id = '" + order[10] + "'");
        conn.exec("UPDATE commits SET events = '" + std::string(late) + "' WHERE id = '" + order[300] + "'");
        try {
            service.loadProject(folder, user);
            ADD_FAILURE() << "bad rows must fail the load";
        } catch (const JsonError& e) {
            // rfind at position 0 checks only that the message starts with the expected text.
            EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
        }
    }
}

TEST_F(SaveLoad, EventsOfKindsThisVersionDoesNotKnowSurviveASaveAndLoad) {
    auto song = SongFixture::basic();
    // An event kind the decoder does not know becomes DAWEvent::unknown. Writing it out again must
    // give the same JSON text.
    const auto future = fromJsonText<DAWEvent>(R"({"hologramAdded":{"id":"X","beam":3}})");
    ASSERT_TRUE(future.is<DAWEvent::unknown>());
    song.addCommit(4, {3}, {future}, "From a newer version");
    service.saveProject(song.saveData());
    const auto loaded = service.loadProject(folders.songFolder(user.id, song.id), user);
    ASSERT_TRUE(loaded);
    const auto& events = loaded->history.commits.at(hashOf(4)).events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(toJsonText(events[0]), toJsonText(future));
}

TEST_F(SaveLoad, TheRecordIsWrittenSortedAndPrettyAndKeepsItsIdentityAcrossSaves) {
    auto song = SongFixture::basic();
    const fs::path folder = folders.songFolder(user.id, song.id);
    service.saveProject(song.saveData());

    const std::string first = readText(folders.metadataURL(folder));
    const auto json = nlohmann::json::parse(first);
    EXPECT_EQ(json["updatedAt"], json["createdAt"]); // the song's creation time, not the save's
    EXPECT_EQ(json["id"], song.id.toString());
    EXPECT_FALSE(json.contains("fragmentFileNames"));
    // Keys are indented by two spaces and sorted, so createdAt comes before id and name comes
    // before updatedAt.
    EXPECT_NE(first.find("\n  \"createdAt\": "), std::string::npos);
    EXPECT_LT(first.find("createdAt"), first.find("\"id\""));
    EXPECT_LT(first.find("\"name\""), first.find("updatedAt"));
    // Record dates are written in UTC with whole seconds and a Z suffix.
    EXPECT_EQ(json["createdAt"], "2023-03-08T20:26:40Z");

    // A record written by someone else keeps its id, creation time and file names.
    const Uuid otherID = Uuid::random();
    const std::map<std::string, std::string> files{{"F1", "F1.wav"}};
    // A record with another id, older dates and a file map. The save keeps its id, creation time
    // and file names and changes only name and update time.
    writeSongMetadata(folders.metadataURL(folder),
                      SongMetadata::make(otherID, "Old", at(600000000.0), at(600000001.0), files));
    song.name = "Renamed";
    const Date before = Date::now();
    service.saveProject(song.saveData());
    const SongMetadata record = readSongMetadata(folders.metadataURL(folder));
    EXPECT_EQ(record.id, otherID);
    EXPECT_EQ(record.name, "Renamed");
    EXPECT_EQ(record.createdAt, at(600000000.0));
    EXPECT_EQ(record.fragmentFileNames, files);
    // Compared with the whole second, since the record stores dates without their fraction.
    EXPECT_GE(record.updatedAt.secondsSince2001, std::floor(before.secondsSince2001));
    // No temporary file is left beside it.
    EXPECT_EQ(treeOf(folder), (std::vector<std::string>{"metadata.json", "song.sqlite"}));
}

TEST_F(SaveLoad, AnUnreadableRecordStopsTheSaveBeforeAnyWrite) {
    auto song = SongFixture::basic();
    const fs::path folder = folders.songFolder(user.id, song.id);
    // One record lacks updatedAt, and one is not JSON at all. Both must stop the save with
    // JsonError.
    for (const char* record :
         {R"({"id":"6E1B8C8A-2C3B-4F55-9A9B-0B1E7C2D3F40","name":"x","createdAt":"2024-01-01T00:00:00Z"})",
          "not json"}) {
        writeText(folders.metadataURL(folder), record);
        EXPECT_THROW(service.saveProject(song.saveData()), JsonError);
        // The record is read before anything is written: it stays unchanged, and no database file
        // appears.
        EXPECT_EQ(readText(folders.metadataURL(folder)), record);
        EXPECT_FALSE(fs::exists(folders.databasePath(folder)));
    }
}

TEST_F(SaveLoad, ASaveBringsBranchesTagsAndTheSongRowToTheSavedValuesButNeverDropsCommits) {
    auto song = SongFixture::basic();
    song.setBranch("idea", 2);
    song.addTag("old", 1);
    const fs::path folder = folders.songFolder(user.id, song.id);
    const std::string db = folders.databasePath(folder);
    service.saveProject(song.saveData());

    // Between two saves the sync imports a commit and keeps its own rows.
    {
        SQLite::Database conn(db, SQLite::OPEN_READWRITE);
        // Rows written directly as the sync would write them: an extra commit 99, a branch
        // version, a remote branch and a second project row.
        conn.exec("INSERT INTO commits VALUES ('" + hashOf(99).hash +
                  "', '[]', 'peer', '[]', 'from the server', '2024-03-05T14:07:09.250')");
        conn.exec("INSERT INTO branch_versions VALUES ('main', 7)");
        conn.exec(
            "INSERT INTO remote_branches VALUES ('origin', 'main', 'abc', 7, '2024-03-05T14:07:09.250')");
        conn.exec("INSERT INTO project VALUES ('6E1B8C8A-2C3B-4F55-9A9B-0B1E7C2D3F40', 'Other', 1, "
                  "'2024-03-05T14:07:09.250', 'main')");
    }
    // The next save drops branch idea and tag old, adds tag new and clears the tempo.
    song.history.branches.erase("idea");
    song.history.tags.erase("old");
    song.addTag("new", 3);
    song.tempo.reset();
    service.saveProject(song.saveData());

    // The three fixture commits plus commit 99. A commit absent from the saved history is kept.
    EXPECT_EQ(countRows(db, "commits"), 4);
    EXPECT_EQ(columnTexts(db, "SELECT name FROM branches"), std::vector<std::string>{"main"});
    EXPECT_EQ(columnTexts(db, "SELECT name FROM tags"), std::vector<std::string>{"new"});
    // One project row remains, the saved song's, and the cleared tempo is stored as 120.0.
    EXPECT_EQ(columnTexts(db, "SELECT id || ' ' || tempo FROM project"),
              std::vector<std::string>{song.id.toString() + " 120.0"});
    // Branch versions and remote branches belong to the sync and survive the save.
    EXPECT_EQ(countRows(db, "branch_versions"), 1);
    EXPECT_EQ(countRows(db, "remote_branches"), 1);

    // Saving unchanged leaves the same rows.
    const auto rowsBefore =
        columnTexts(db, "SELECT group_concat(id || created_at) FROM (SELECT * FROM commits "
                        "ORDER BY id)");
    service.saveProject(song.saveData());
    EXPECT_EQ(
        columnTexts(db, "SELECT group_concat(id || created_at) FROM (SELECT * FROM commits ORDER BY id)"),
        rowsBefore);
    EXPECT_EQ(countRows(db, "tags"), 1);
}

TEST_F(SaveLoad, ASaveAfterTheDatabaseWasReplacedWritesEverythingItLacks) {
    // Saves remember which rows they wrote; a database replaced behind their back (a download, a
    // restored copy) must not be trusted to hold them.
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "overwritten in place" : "replaced by rename");
        auto song = SongFixture::basic();
        const fs::path folder = folders.songFolder(user.id, song.id);
        const std::string db = folders.databasePath(folder);
        service.saveProject(song.saveData());
        const fs::path older = root / "older.sqlite";
        // A copy of the database as it stood with only the three fixture commits.
        fs::copy_file(db, older, fs::copy_options::overwrite_existing);
        for (int n = 4; n < 40; ++n)
            song.addCommit(n, {n - 1}, {DAWEvent::tempoChanged{90.0 + n}});
        song.setBranch("main", 39);
        service.saveProject(song.saveData());

        if (inPlace) {
            writeText(db, readText(older));
        } else {
            fs::copy_file(older, folder / "incoming", fs::copy_options::overwrite_existing);
            fs::rename(folder / "incoming", db);
        }
        // The replaced database holds the three fixture commits again. The save must write commits
        // 4 to 39 anew, 36 rows, for 39 in all.
        ASSERT_EQ(countRows(db, "commits"), 3);
        service.saveProject(song.saveData());
        EXPECT_EQ(countRows(db, "commits"), 39);
    }
}

TEST_F(SaveLoad, ASaveThatFailsInsideTheDatabaseLeavesThePreviousHistoryWhole) {
    auto song = SongFixture::basic();
    const fs::path folder = folders.songFolder(user.id, song.id);
    const std::string db = folders.databasePath(folder);
    service.saveProject(song.saveData());
    const auto before = columnTexts(db, "SELECT group_concat(id) FROM (SELECT id FROM commits ORDER BY id)");

    const std::string record = readText(folders.metadataURL(folder));

    song.addCommit(4, {3}, {}, "fine");
    song.addTag("broken", 4);
    song.history.tags.at("broken").createdAt = Date{std::nan("")}; // cannot be stored
    song.setBranch("main", 4);
    song.name = "Renamed";
    // The new commit, the tag, the branch move and the rename go in one save. The tag's NaN date
    // makes it throw, and commit 4 must not remain either.
    EXPECT_THROW(service.saveProject(song.saveData()), StorageError);
    EXPECT_EQ(columnTexts(db, "SELECT group_concat(id) FROM (SELECT id FROM commits ORDER BY id)"), before);
    // The branch head stays at commit 3.
    EXPECT_EQ(columnTexts(db, "SELECT head_commit_id FROM branches"),
              std::vector<std::string>{hashOf(3).hash});
    // The record changes with the history or not at all.
    EXPECT_EQ(readText(folders.metadataURL(folder)), record);
    // Beside the record and the database, nothing temporary remains.
    EXPECT_EQ(treeOf(folder), (std::vector<std::string>{"metadata.json", "song.sqlite"}));
}

TEST_F(SaveLoad, ListingSkipsWhatIsNotASongAndLogsAndSkipsWhatIsBrokenOrNamesNoSong) {
    const auto good = SongFixture::basic();
    service.saveProject(good.saveData());
    const fs::path songs = folders.songsFolder(user.id);

    // Not songs: skipped silently.
    writeText(songs / "notes.txt", "x");
    writeText(songs / ".hidden" / "metadata.json", "{}");
    fs::create_directories(songs / "empty");
    // A folder with a record but no database is not a song.
    writeText(songs / "no-db" / "metadata.json", "{}");
    // Songs whose database names no song: skipped with the reason.
    auto emptyRow = SongFixture::basic();
    service.saveProject(emptyRow.saveData());
    // The project row removed in one song, and the id replaced by text that is not a UUID in
    // another. Both give warnings, not errors.
    SQLite::Database(folders.databasePath(folders.songFolder(user.id, emptyRow.id)), SQLite::OPEN_READWRITE)
        .exec("DELETE FROM project");
    auto badID = SongFixture::basic();
    service.saveProject(badID.saveData());
    SQLite::Database(folders.databasePath(folders.songFolder(user.id, badID.id)), SQLite::OPEN_READWRITE)
        .exec("UPDATE project SET id = 'not-a-uuid'");

    // Broken: an unreadable record, a half-written database, undecodable events.
    auto badRecord = SongFixture::basic();
    service.saveProject(badRecord.saveData());
    // A record cut off in the middle.
    writeText(folders.metadataURL(folders.songFolder(user.id, badRecord.id)), "{\"id\": ");
    auto noCommits = SongFixture::basic();
    service.saveProject(noCommits.saveData());
    SQLite::Database(folders.databasePath(folders.songFolder(user.id, noCommits.id)), SQLite::OPEN_READWRITE)
        .exec("DROP TABLE commits");
    auto badEvents = SongFixture::basic();
    service.saveProject(badEvents.saveData());
    SQLite::Database(folders.databasePath(folders.songFolder(user.id, badEvents.id)), SQLite::OPEN_READWRITE)
        .exec("UPDATE commits SET events = '[{'");

    // Hostile: a folder, or a database in it, linked to a song outside the data root, and a record
    // too large to be one. Skipped with a warning, and nothing outside the root is opened.
    const fs::path elsewhere = fs::path(root.string() + "-elsewhere");
    auto outside = SongFixture::basic();
    // Writes a whole song at an explicit folder outside the user's songs folder.
    service.saveProjectToFolder(outside.saveData(), elsewhere / "song");
    // The song folder itself is a link to the outside song.
    fs::create_directory_symlink(elsewhere / "song", folders.songFolder(user.id, outside.id));
    auto linkedDatabase = SongFixture::basic();
    service.saveProject(linkedDatabase.saveData());
    const std::string linkedPath = folders.databasePath(folders.songFolder(user.id, linkedDatabase.id));
    fs::remove(linkedPath);
    // Here only the database file inside a real song folder is a link to the outside one.
    fs::create_symlink(folders.databasePath(elsewhere / "song"), linkedPath);
    // Taken before listing, so the tree can later be shown unchanged.
    const auto outsideTree = treeOf(elsewhere);
    auto oversized = SongFixture::basic();
    service.saveProject(oversized.saveData());
    // A name of maxSongMetadataBytes characters makes the record larger than that limit.
    writeSongMetadata(folders.metadataURL(folders.songFolder(user.id, oversized.id)),
                      SongMetadata::make(oversized.id, std::string(maxSongMetadataBytes, 'n'), at(0)));

    // A history that names a commit as its own parent, or runs in a circle, still opens; the log says
    // which commit.
    auto selfParent = SongFixture::basic();
    service.saveProject(selfParent.saveData());
    // Commit 2 is made its own parent.
    SQLite::Database(folders.databasePath(folders.songFolder(user.id, selfParent.id)), SQLite::OPEN_READWRITE)
        .exec("UPDATE commits SET parent_ids = '[\"" + hashOf(2).hash + "\"]' WHERE id = '" + hashOf(2).hash +
              "'");
    auto cycle = SongFixture::basic();
    service.saveProject(cycle.saveData());
    // Commit 2 is given commit 3 as parent, which closes a circle.
    SQLite::Database(folders.databasePath(folders.songFolder(user.id, cycle.id)), SQLite::OPEN_READWRITE)
        .exec("UPDATE commits SET parent_ids = '[\"" + hashOf(3).hash + "\"]' WHERE id = '" + hashOf(2).hash +
              "'");

    std::vector<StoredSong> listed;
    const std::string log = captureStdout([&] { listed = service.loadProjects(user); });
    std::set<Uuid> ids;
    for (const auto& song : listed)
        ids.insert(song.id);
    // The good song and the two with odd parents are listed, and every other folder is skipped.
    EXPECT_EQ(ids, (std::set<Uuid>{good.id, selfParent.id, cycle.id}));
    for (const auto* broken : {&badRecord, &noCommits, &badEvents})
        EXPECT_NE(
            log.find("[ProjectService] ERROR: Skipping unreadable song folder " + broken->id.toString()),
            std::string::npos)
            << log;
    for (const auto* skipped : {&outside, &linkedDatabase})
        EXPECT_NE(log.find("[ProjectService] WARN: Skipping song folder " + skipped->id.toString() + ": " +
                           fs::weakly_canonical(elsewhere).string()),
                  std::string::npos)
            << log;
    // Listing opened nothing outside the root, so the outside tree is the same.
    EXPECT_EQ(treeOf(elsewhere), outsideTree);
    for (const auto& [song, why] : {std::pair{&emptyRow, "its database has no project row"},
                                    std::pair{&badID, "its project row has no valid id"}})
        EXPECT_NE(log.find("[ProjectService] WARN: No song in folder " + song->id.toString() + ": " + why + "\n"),
                  std::string::npos)
            << log;
    EXPECT_NE(
        log.find("[ProjectService] WARN: Skipping song folder " + oversized.id.toString() + ": The file"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("[ProjectService] WARN: Song folder " + selfParent.id.toString() + ": commit " +
                       hashOf(2).hash + " names itself as its parent"),
              std::string::npos)
        << log;
    const std::string cycleWarning =
        "[ProjectService] WARN: Song folder " + cycle.id.toString() + ": commit ";
    const auto where = log.find(cycleWarning);
    ASSERT_NE(where, std::string::npos) << log;
    // Which commit of the circle is named depends on where the walk starts, so either 64-character
    // hash is accepted.
    const std::string named = log.substr(where + cycleWarning.size(), 64);
    EXPECT_TRUE(named == hashOf(2).hash || named == hashOf(3).hash) << log;
    EXPECT_NE(log.find(" is its own ancestor", where), std::string::npos) << log;
    // Ten lines: three unreadable folders, two link warnings, two no-song warnings, one oversize
    // warning and two parent warnings. The four folders that are not songs add none.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 10) << log;
    fs::remove_all(elsewhere);
}

// Catches: a song database whose project rows are not the one song its folder is named by (another
// song's row first, beside it, or alone) loaded, so that the folder opens as the other song.
TEST_F(SaveLoad, AFolderLoadsOnlyAsTheOneSongItIsNamedBy) {
    const auto good = SongFixture::basic();
    service.saveProject(good.saveData());
    const Uuid other = lastSortingSongID();
    std::vector<Uuid> hostile;
    // The foreign project row is placed before the song's own row, after it, or alone. Each load
    // must throw.
    for (const ForeignRows rows : {ForeignRows::otherFirst, ForeignRows::otherSecond, ForeignRows::otherOnly}) {
        const auto song = SongFixture::basic();
        service.saveProject(song.saveData());
        const fs::path folder = folders.songFolder(user.id, song.id);
        giveForeignRows(folders.databasePath(folder), song.id, other, rows);
        EXPECT_THROW(service.loadProject(folder, user), StorageError) << static_cast<int>(rows);
        hostile.push_back(song.id);
    }
    std::vector<StoredSong> listed;
    const std::string log = captureStdout([&] { listed = service.loadProjects(user); });
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().id, good.id);
    // hostile[0] has two rows and gets the "more than one song" message. hostile[2] holds only the
    // foreign row, and its message names that song's id.
    EXPECT_NE(log.find("[ProjectService] ERROR: Skipping unreadable song folder " + hostile[0].toString() +
                       ": The song database in folder " + hostile[0].toString() + " holds more than one song."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("in folder " + hostile[2].toString() + " holds another song (" + other.toString() + ")."),
              std::string::npos)
        << log;
}

TEST_F(SaveLoad, AUserWithoutSongsGetsTheFolderAndAnEmptyList) {
    // An empty list, and the songs folder is created by the listing.
    EXPECT_TRUE(service.loadProjects(user).empty());
    EXPECT_TRUE(fs::is_directory(folders.songsFolder(user.id)));
}

TEST_F(SaveLoad, LoadingNeedsTheHistoryTablesButAddsMissingTags) {
    auto song = SongFixture::basic();
    const fs::path folder = folders.songFolder(user.id, song.id);
    const std::string db = folders.databasePath(folder);
    service.saveProject(song.saveData());
    // A missing tags table is created again, empty, on load, so countRows can read it afterwards.
    SQLite::Database(db, SQLite::OPEN_READWRITE).exec("DROP TABLE tags");
    const auto loaded = service.loadProject(folder, user);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->history.tags.empty());
    EXPECT_EQ(countRows(db, "tags"), 0);

    // The drops add up, so each pass lacks this table and the ones before it. Each of these states
    // must throw DatabaseError.
    for (const char* table : {"snapshots", "branches", "commits"}) {
        SQLite::Database(db, SQLite::OPEN_READWRITE).exec(std::string("DROP TABLE ") + table);
        EXPECT_THROW(service.loadProject(folder, user), DatabaseError) << table;
    }
}

TEST_F(SaveLoad, VersionControlDataWithoutADatabaseIsNothingAndCreatesNothing) {
    const fs::path folder = root / "nowhere";
    // Without a database there is nothing to load, and the folder must not be created.
    EXPECT_FALSE(service.loadVersionControlData(folder));
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(SaveLoad, DeletingRemovesTheFolderAndAMissingOneIsNoError) {
    auto song = SongFixture::basic();
    service.saveProject(song.saveData());
    const fs::path folder = folders.songFolder(user.id, song.id);
    EXPECT_TRUE(service.databaseModificationDate(user.id, song.id));
    service.deleteProject(user.id, song.id);
    EXPECT_FALSE(fs::exists(folder));
    // Deleting a folder that is already gone is not an error.
    EXPECT_NO_THROW(service.deleteProject(user.id, song.id));
    EXPECT_FALSE(service.databaseModificationDate(user.id, song.id));
}

TEST_F(SaveLoad, MovingASongRewritesOnlyTheMovedUsersCommits) {
    auto song = SongFixture::basic();
    // Commit 2 belongs to someone else, and user-1 creates the branch.
    song.history.commits.at(hashOf(2)).authorID = "someone-else";
    song.setBranch("main", 3, "user-1");
    service.saveProject(song.saveData());

    const std::string log = captureStdout([&] { service.moveSong(song.id, "user-1", "account-9"); });
    EXPECT_EQ(log, "[ProjectService] INFO: Moved song " + song.id.toString() + " from user-1 to account-9\n");
    EXPECT_FALSE(fs::exists(folders.songFolder("user-1", song.id)));
    const std::string db = folders.databasePath(folders.songFolder("account-9", song.id));
    // Only commits by the moving user are rewritten, shown in id order 1, 2, 3. The branch creator
    // stays user-1.
    EXPECT_EQ(columnTexts(db, "SELECT author_id FROM commits ORDER BY id"),
              (std::vector<std::string>{"account-9", "someone-else", "account-9"}));
    EXPECT_EQ(columnTexts(db, "SELECT creator_id FROM branches"), std::vector<std::string>{"user-1"});

    try {
        // The source folder has already moved, so a second move fails with code 1 and this
        // message.
        service.moveSong(song.id, "user-1", "account-9");
        FAIL() << "a missing source must be refused";
    } catch (const ProjectRepositoryError& e) {
        EXPECT_EQ(e.code(), 1);
        EXPECT_STREQ(e.what(), "Source song folder not found");
    }
}

TEST_F(SaveLoad, MovingOntoADestinationThatHoldsTheSongRefusesAndKeepsBoth) {
    auto song = SongFixture::basic();
    service.saveProject(song.saveData());
    // A copy of the song saved under account-9 with one more commit, so both folders hold the same
    // song id.
    auto there = song;
    there.userID = "account-9";
    there.addCommit(4, {3}, {}, "newer work under the account");
    there.setBranch("main", 4);
    service.saveProject(there.saveData());

    std::optional<int> code;
    const std::string log = captureStdout([&] {
        try {
            service.moveSong(song.id, "user-1", "account-9");
        } catch (const ProjectRepositoryError& e) {
            code = e.code();
        }
    });
    // The move is refused with destinationExists and a logged error, and both folders stay as they
    // were.
    EXPECT_EQ(code, ProjectRepositoryError::destinationExists);
    EXPECT_EQ(log, "[ProjectService] ERROR: Not moving song " + song.id.toString() +
                       " from user-1 to account-9: the destination already holds it\n");
    const auto source = service.loadVersionControlData(folders.songFolder("user-1", song.id));
    const auto destination = service.loadVersionControlData(folders.songFolder("account-9", song.id));
    ASSERT_TRUE(source && destination);
    EXPECT_EQ(source->commits.size(), 3u);
    EXPECT_EQ(destination->commits.size(), 4u);
    EXPECT_EQ(source->commits.at(hashOf(1)).authorID, "user-1"); // nothing rewritten before refusing
}

} // namespace
} // namespace qv::test
