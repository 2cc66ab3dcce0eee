/*
 * Checks the parts of the song store that sync relies on: branch versions, remote branches, and
 * commits imported and read back as DTOs. Each test writes through BranchService or CommitService
 * and then opens the song's SQLite file directly with the fixture helpers, so both the returned
 * values and the stored rows are checked. The last test compares a decoder of stored parent lists
 * with nlohmann::json on well-formed and malformed texts.
 */
#include "StorageFixtures.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "storage/BranchService.h"
#include "storage/CommitService.h"
#include "storage/ProjectService.h"
#include "storage/StorageError.h"

namespace qv::test {
namespace {

// Adds the two services to StorageTest's project service, sharing its connection provider and song
// folder provider; the song folder lies under the per-test root and does not exist until a write
// creates it.
class SyncQueries : public StorageTest {
protected:
    BranchService branches{DatabaseConnectionProvider::shared(), folders};
    CommitService commits{DatabaseConnectionProvider::shared(), folders};
    fs::path folder() const { return root / "song"; }
    // Tests open this file directly, so they rely on the services keeping the song database as
    // song.sqlite in the folder.
    std::string db() const { return (root / "song" / "song.sqlite").string(); }

    // Builds a DTO from a small number, e.g. dto(2, {1}) has hash hashOf(2), parent
    // hashOf(1).hash, author "peer", one tempo change to 92 and message "m2"; the fixed default
    // date lets a read be compared with a freshly built DTO.
    static CommitDTO dto(int n, std::vector<int> parents, Date createdAt = at(720000000.5)) {
        CommitDTO d{hashOf(n).hash,          {},       "peer", {DAWEvent::tempoChanged{90.0 + n}},
                    "m" + std::to_string(n), createdAt};
        for (int p : parents)
            d.parentHashes.push_back(hashOf(p).hash);
        return d;
    }
};

// Each read on a folder that does not exist returns nothing, and the last check shows that none of
// them created the folder.
TEST_F(SyncQueries, ReadsOfASongWithoutADatabaseGiveNothingAndCreateNothing) {
    EXPECT_FALSE(branches.branchVersion(folder(), "main"));
    EXPECT_FALSE(branches.remoteBranch(folder(), "origin", "main"));
    EXPECT_TRUE(commits.commitHashes(folder()).empty());
    EXPECT_TRUE(commits.commitDTOs(folder(), {hashOf(1).hash}).empty());
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(SyncQueries, BranchVersionsAreOnePerBranchAndTheLastWriteWins) {
    branches.setBranchVersion(folder(), "main", 3);
    // A count of 0 rather than a throw shows that the first branch write created the project table
    // too, not only its own.
    EXPECT_EQ(countRows(db(), "project"), 0); // every table exists
    branches.setBranchVersion(folder(), "main", 7);
    // Versions are stored as given, negative ones included.
    branches.setBranchVersion(folder(), "idea", -2);
    EXPECT_EQ(branches.branchVersion(folder(), "main"), 7);
    EXPECT_EQ(branches.branchVersion(folder(), "idea"), -2);
    EXPECT_FALSE(branches.branchVersion(folder(), "other"));
    // Two rows: the second write to "main" replaced the first instead of adding one.
    EXPECT_EQ(countRows(db(), "branch_versions"), 2);

    // The form with a user and a song goes to that user's own song folder.
    const Uuid song = Uuid::random();
    // This overload picks the folder from user and song, so the read goes through
    // folders.songFolder to find it.
    branches.setBranchVersion("user-1", song, "main", 5);
    EXPECT_EQ(branches.branchVersion(folders.songFolder("user-1", song), "main"), 5);
}

TEST_F(SyncQueries, ADatabaseFromBeforeTheSyncTablesGainsThemOnABranchRead) {
    fs::create_directories(folder());
    // A commits table of an older layout with no other tables, so the test can see which reads add
    // the missing ones.
    SQLite::Database(db(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)
        .exec("CREATE TABLE commits (id TEXT PRIMARY KEY NOT NULL, parent_ids TEXT NOT NULL, author_id TEXT "
              "NOT "
              "NULL, events TEXT NOT NULL, message TEXT NOT NULL)");
    EXPECT_TRUE(commits.commitHashes(folder()).empty());
    // The throw shows the table is still missing after a commit read.
    EXPECT_THROW(countRows(db(), "branch_versions"), SQLite::Exception); // commit reads add no table
    EXPECT_FALSE(branches.branchVersion(folder(), "main"));
    // The branch read returned nothing but left an empty branch_versions table behind.
    EXPECT_EQ(countRows(db(), "branch_versions"), 0);
}

TEST_F(SyncQueries, RemoteBranchesAreKeyedByRemoteAndBranch) {
    // Two remote branches with the same branch name but different remotes; the number is the
    // version.
    const RemoteBranch origin{"main", "origin", hashOf(5), 12, at(730000000.125)};
    const RemoteBranch fork{"main", "fork", hashOf(6), 1, at(730000001.0)};
    branches.saveRemoteBranch(folder(), origin);
    branches.saveRemoteBranch(folder(), fork);
    EXPECT_EQ(branches.remoteBranch(folder(), "origin", "main"), origin);
    EXPECT_EQ(branches.remoteBranch(folder(), "fork", "main"), fork);
    EXPECT_FALSE(branches.remoteBranch(folder(), "origin", "idea"));
    auto moved = origin;
    moved.headCommitID = hashOf(7);
    moved.version = 13;
    branches.saveRemoteBranch(folder(), moved);
    EXPECT_EQ(branches.remoteBranch(folder(), "origin", "main"), moved);
    // Still two rows: saving the moved origin/main replaced its row.
    EXPECT_EQ(countRows(db(), "remote_branches"), 2);

    // The server's head moves with the version the next head update names; a fork's does not.
    const RemoteBranch served{"main", "origin", hashOf(8), 14, at(730000002.0)};
    // Besides the remote row, this also sets the local version of "main" to the served version,
    // 14, as the next checks show.
    branches.saveServerBranch(folder(), served);
    EXPECT_EQ(branches.remoteBranch(folder(), "origin", "main"), served);
    EXPECT_EQ(branches.branchVersion(folder(), "main"), 14);
    EXPECT_EQ(branches.remoteBranch(folder(), "fork", "main"), fork);
}

TEST_F(SyncQueries, CommitsTravelWithTheirDatesInTableOrder) {
    commits.importCommitDTOs(folder(), {dto(1, {}), dto(2, {1}, at(720000100.25)), dto(3, {2})});
    // A root commit stores its parent list as the JSON text "[]".
    EXPECT_EQ(columnTexts(db(), "SELECT parent_ids FROM commits WHERE message = 'm1'"),
              std::vector<std::string>{"[]"});
    EXPECT_EQ(commits.commitHashes(folder()),
              (std::unordered_set<std::string>{hashOf(1).hash, hashOf(2).hash, hashOf(3).hash}));

    const auto table = columnTexts(db(), "SELECT id FROM commits");
    // The request repeats hashOf(2) and names an unknown hash; each stored hash comes back once,
    // so two results.
    const auto got =
        commits.commitDTOs(folder(), {hashOf(2).hash, hashOf(1).hash, hashOf(2).hash, "unknown"});
    ASSERT_EQ(got.size(), 2u);
    // The expected order is the table's own row order minus commit 3, not the order of the
    // request.
    std::vector<std::string> expectedOrder;
    for (const auto& id : table)
        if (id != hashOf(3).hash) expectedOrder.push_back(id);
    EXPECT_EQ((std::vector<std::string>{got[0].hash, got[1].hash}), expectedOrder);
    for (const auto& d : got) {
        const int n = d.hash == hashOf(1).hash ? 1 : 2;
        // Commit 2 was imported with its own date, so this also checks that dates survive the
        // round trip.
        EXPECT_EQ(d, dto(n, n == 1 ? std::vector<int>{} : std::vector<int>{1},
                         n == 1 ? at(720000000.5) : at(720000100.25)));
    }
}

TEST_F(SyncQueries, ImportSkipsStoredCommitsAndKeepsCommitsOfUnknownKinds) {
    commits.importCommitDTOs(folder(), {dto(1, {})});
    // Same hash as the stored commit 1 with a different message; the import skips it, so "m1"
    // stays.
    auto changed = dto(1, {});
    changed.message = "replaced?";
    auto future = dto(2, {1});
    // An event of a kind the program does not know, read from JSON.
    future.events.push_back(fromJsonText<DAWEvent>(R"({"hologramAdded":{"beam":3}})"));
    commits.importCommitDTOs(folder(), {changed, future, dto(3, {1})});
    EXPECT_EQ(columnTexts(db(), "SELECT message FROM commits ORDER BY message"),
              (std::vector<std::string>{"m1", "m2", "m3"}));
    // The unknown event keeps its JSON, so the commit can travel on unchanged.
    const auto back = commits.commitDTOs(folder(), {hashOf(2).hash});
    ASSERT_EQ(back.size(), 1u);
    // Equality with the imported DTO shows the unknown event comes back as it went in.
    EXPECT_EQ(back[0], future);

    // A failing import stores nothing, so repeating it is safe.
    auto broken = dto(5, {3});
    // A NaN date makes the batch fail; commit 4, earlier in the same batch, must not be kept
    // either.
    broken.createdAt = Date{std::nan("")};
    EXPECT_THROW(commits.importCommitDTOs(folder(), {dto(4, {3}), broken}), StorageError);
    EXPECT_EQ(countRows(db(), "commits"), 3);

    // A batch naming a new commit twice stores it once, and retrying it changes nothing.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Commit 6 appears twice in one batch, and the loop runs the same batch twice to show a
        // retry stores nothing new.
        commits.importCommitDTOs(folder(), {dto(4, {3}), dto(6, {4}), dto(6, {4})});
        EXPECT_EQ(columnTexts(db(), "SELECT message FROM commits ORDER BY message"),
                  (std::vector<std::string>{"m1", "m2", "m3", "m4", "m6"}));
    }
}

TEST_F(SyncQueries, AnUnreadableRowFailsOnlyTheReadsThatAskForIt) {
    commits.importCommitDTOs(folder(), {dto(1, {}), dto(2, {1})});
    // Only commit 2's events are made unreadable.
    SQLite::Database(db(), SQLite::OPEN_READWRITE)
        .exec("UPDATE commits SET events = 'not json' WHERE id = '" + hashOf(2).hash + "'");
    // A read that does not ask for commit 2 is unaffected.
    EXPECT_EQ(commits.commitDTOs(folder(), {hashOf(1).hash}).size(), 1u);
    EXPECT_THROW(commits.commitDTOs(folder(), {hashOf(1).hash, hashOf(2).hash}), JsonError);
    SQLite::Database(db(), SQLite::OPEN_READWRITE)
        .exec("UPDATE commits SET created_at = 'yesterday' WHERE id = '" + hashOf(1).hash + "'");
    // A date that is not a number fails as StorageError, unlike the unreadable events' JsonError.
    EXPECT_THROW(commits.commitDTOs(folder(), {hashOf(1).hash}), StorageError);
}

TEST_F(SyncQueries, ImportedCommitsSurviveTheNextSaveOfTheSong) {
    const UserProfile user{"user-1"};
    auto song = SongFixture::basic();
    const fs::path songFolder = folders.songFolder(user.id, song.id);
    service.saveProject(song.saveData());
    // Commit 50 is known only to the database, not to the song's in-memory history that the next
    // save writes.
    commits.importCommitDTOs(songFolder, {dto(50, {3})});
    song.addCommit(4, {3}, {}, "local edit");
    song.setBranch("main", 4);
    service.saveProject(song.saveData());
    const auto loaded = service.loadVersionControlData(songFolder);
    ASSERT_TRUE(loaded);
    // Five commits: the three of basic(), the local commit 4 and the imported 50, which the save
    // did not drop.
    EXPECT_EQ(loaded->commits.size(), 5u);
    EXPECT_EQ(loaded->commits.at(hashOf(50)).createdAt, at(720000000.5));
}

// Catches: the quick reading of stored parent lists giving another list than the JSON parser, or
// taking a list the parser refuses (escapes, spaces, control bytes, broken or trailing text).
TEST(ParentLists, ReadAsTheParserReadsThem) {
    // A hash-shaped string of 64 characters.
    const std::string h = std::string(64, 'a');
    for (const std::string& text : {std::string("[]"),
                                   "[\"" + h + "\"]",
                                   "[\"" + h + "\",\"" + h + "\"]",
                                   std::string("[\"\"]"),
                                   std::string("[\"a b\"]"),
                                   std::string("[\"a\\\"b\"]"),
                                   std::string("[\"a\\u0062\"]"),
                                   std::string("[ \"a\" ]"),
                                   std::string("[\"a\",]"),
                                   std::string("[\"a\" \"b\"]"),
                                   std::string("[\"a\"] "),
                                   std::string("[\"a]"),
                                   std::string("[\"a\tb\"]"),
                                   std::string("[\"\xc3\xa9\"]"),
                                   std::string("[\"\xff\"]"),
                                   std::string("[1]"),
                                   std::string("[,]"),
                                   std::string("[\"a\",\"b\"]x"),
                                   std::string("["),
                                   std::string("]"),
                                   std::string(""),
                                   std::string("{}"),
                                   std::string("null")}) {
        // Stays empty when the parser throws or gives anything but an array of strings, e.g. "[1]"
        // or "{}".
        std::optional<std::vector<std::string>> expected;
        try {
            const auto parsed = nlohmann::json::parse(text);
            if (parsed.is_array() &&
                std::all_of(parsed.begin(), parsed.end(), [](const auto& v) { return v.is_string(); }))
                expected = parsed.get<std::vector<std::string>>();
        } catch (const nlohmann::json::exception&) {
        }
        if (expected) {
            // Where the parser accepts the text, the decoder must give the same list.
            EXPECT_EQ(decodeParentHashes(text), *expected) << text;
        } else {
            // Where the parser refuses it, the decoder must throw rather than guess a list.
            EXPECT_ANY_THROW(decodeParentHashes(text)) << text;
        }
    }
}

} // namespace
} // namespace qv::test
