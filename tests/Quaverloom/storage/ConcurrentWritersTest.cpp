// Other writers of one song database: another process, or another copy of the program, writing while
// this one saves. Nothing either side was told is stored may be lost, and no file may be damaged.

#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <unordered_set>

#include "StorageFixtures.h"

namespace qv::test {
namespace {

using ConcurrentWriters = StorageTest;
using namespace std::chrono_literals;

const UserProfile user{"user-1"};

std::string integrityOf(const std::string& dbPath) {
    SQLite::Database db(dbPath, SQLite::OPEN_READONLY);
    return db.execAndGet("PRAGMA integrity_check").getString();
}

// Every commit reachable from some branch head.
std::unordered_set<std::string> reachable(const VersionControlData& data) {
    std::unordered_set<std::string> seen;
    std::vector<CommitID> stack;
    for (const auto& [name, branch] : data.branches)
        stack.push_back(branch.headCommitID);
    while (!stack.empty()) {
        const CommitID id = stack.back();
        stack.pop_back();
        if (!seen.insert(id.hash).second) continue;
        if (const auto it = data.commits.find(id); it != data.commits.end())
            for (const auto& parent : it->second.parentIDs)
                stack.push_back(parent);
    }
    return seen;
}

// Runs `body` in a child process; its result is the child's exit status (or 128 + the signal).
pid_t runChild(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        std::fflush(stdout);
        _exit(code);
    }
    return child;
}

int waitFor(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(ConcurrentWriters, AProcessWritingTheSongDuringSavesWaitsAndNothingIsLostOrDamaged) {
    auto song = SongFixture::basic();
    const fs::path folder = folders.songFolder(user.id, song.id);
    const std::string db = folders.databasePath(folder);
    const Uuid track = Uuid::random();
    int next = 4;
    auto grow = [&](int commits) {
        for (int i = 0; i < commits; ++i, ++next)
            song.addCommit(next, {next - 1},
                           {DAWEvent::trackRenamed{track, std::string(1500, 'a' + next % 26)}});
        song.setBranch("main", next - 1);
    };
    grow(200);
    service.saveProject(song.saveData());

    // The other writer: one row per transaction into a table saves never touch, with a breath between
    // transactions so that waiting writers get their turn, until the stop file appears. It counts what
    // it was told is stored; a busy database is waited for.
    const fs::path stop = root / "stop";
    const fs::path counted = root / "counted";
    const pid_t writer = runChild([&] {
        SQLite::Database conn(db, SQLite::OPEN_READWRITE, 10000);
        long stored = 0, busy = 0;
        while (!fs::exists(stop)) {
            try {
                SQLite::Transaction transaction(conn, SQLite::TransactionBehavior::IMMEDIATE);
                conn.exec("INSERT INTO branch_versions VALUES ('other-" + std::to_string(stored) + "', 1)");
                transaction.commit();
                ++stored;
                std::this_thread::sleep_for(3ms);
            } catch (const SQLite::Exception& e) {
                if (e.getErrorCode() != SQLITE_BUSY) {
                    std::printf("other writer: %s\n", e.what());
                    return 2;
                }
                ++busy;
            }
        }
        writeText(counted, std::to_string(stored));
        return 0;
    });

    std::string failure;
    for (int saved = 0; saved < 12 && failure.empty(); ++saved) {
        grow(120);
        try {
            service.saveProject(song.saveData());
        } catch (const std::exception& e) {
            failure = "save " + std::to_string(saved) + ": " + e.what();
        }
    }
    writeText(stop, "");
    ASSERT_EQ(waitFor(writer), 0);
    ASSERT_EQ(failure, "");

    EXPECT_EQ(integrityOf(db), "ok");
    const long otherRows = std::stol(readText(counted));
    EXPECT_GT(otherRows, 0);
    EXPECT_EQ(countRows(db, "branch_versions"), otherRows);
    const auto loaded = service.loadVersionControlData(folder);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->commits.size(), song.history.commits.size());
    EXPECT_EQ(loaded->branches.at("main").headCommitID, hashOf(next - 1));
}

TEST_F(ConcurrentWriters, TwoProgramsSavingOneSongLoseNoAcknowledgedCommitAndReportEveryRefusal) {
    auto base = SongFixture::basic();
    const fs::path folder = folders.songFolder(user.id, base.id);
    const std::string db = folders.databasePath(folder);
    service.saveProject(base.saveData());

    // Each writer edits main and saves, as a second copy of the program would; a refused save is
    // reported to it, and it reloads the song and goes on. It writes down every save that succeeded.
    auto writerBody = [&](int writerIndex) {
        return [&, writerIndex] {
            ProjectService own(DatabaseConnectionProvider::shared(), folders);
            SongFixture song = base;
            song.name = "Writer " + std::to_string(writerIndex);
            auto reload = [&] {
                for (int attempt = 0;; ++attempt) {
                    try {
                        const auto stored = own.loadProject(folder, user);
                        if (!stored) throw std::runtime_error("the song vanished");
                        song.history = stored->history;
                        return;
                    } catch (const DatabaseError& e) {
                        if (e.code() != SQLITE_BUSY || attempt == 5) throw;
                    }
                }
            };
            reload();
            std::string acknowledged;
            int refused = 0;
            for (int round = 0; round < 30; ++round) {
                const CommitID parent = song.history.branches.at("main").headCommitID;
                const int n = 1000 * writerIndex + round;
                Commit c{hashOf(n), {parent},           song.userID, {DAWEvent::tempoChanged{60.0 + n % 100}},
                         "edit",    at(700000000.0 + n)};
                song.history.commits.insert_or_assign(c.id, c);
                song.setBranch("main", n);
                try {
                    own.saveProject(song.saveData());
                    acknowledged += c.id.hash + "\n";
                } catch (const BranchChangedError& e) {
                    if (e.branch() != "main") return 3;
                    ++refused;
                    reload();
                } catch (const DatabaseError& e) {
                    if (e.code() != SQLITE_BUSY) {
                        std::printf("writer %d: %s\n", writerIndex, e.what());
                        return 4;
                    }
                    reload();
                } catch (const std::exception& e) {
                    std::printf("writer %d: %s\n", writerIndex, e.what());
                    return 5;
                }
            }
            writeText(root / ("acknowledged-" + std::to_string(writerIndex)), acknowledged);
            writeText(root / ("refused-" + std::to_string(writerIndex)), std::to_string(refused));
            return 0;
        };
    };
    const pid_t first = runChild(writerBody(1));
    const pid_t second = runChild(writerBody(2));
    ASSERT_EQ(waitFor(first), 0);
    ASSERT_EQ(waitFor(second), 0);

    EXPECT_EQ(integrityOf(db), "ok");
    const SongMetadata record = readSongMetadata(folders.metadataURL(folder));
    EXPECT_TRUE(record.name == "Writer 1" || record.name == "Writer 2") << record.name;
    const auto loaded = service.loadVersionControlData(folder);
    ASSERT_TRUE(loaded);
    const auto reach = reachable(*loaded);
    int acknowledged = 0, refused = 0;
    for (const int writerIndex : {1, 2}) {
        std::istringstream lines(readText(root / ("acknowledged-" + std::to_string(writerIndex))));
        for (std::string hash; std::getline(lines, hash); ++acknowledged)
            EXPECT_TRUE(reach.contains(hash))
                << "writer " << writerIndex << " was told " << hash << " is saved";
        refused += std::stoi(readText(root / ("refused-" + std::to_string(writerIndex))));
    }
    EXPECT_GT(acknowledged, 0);
    std::printf("acknowledged %d, refused %d\n", acknowledged, refused);
    // Nothing is left behind by the record's writers.
    EXPECT_EQ(treeOf(folder), (std::vector<std::string>{"metadata.json", "song.sqlite"}));
}

TEST_F(ConcurrentWriters, ASaveRefusesToMoveOrDropABranchAnotherWriterChangedAndWritesNothing) {
    auto song = SongFixture::basic();
    song.setBranch("idea", 2);
    const fs::path folder = folders.songFolder(user.id, song.id);
    const std::string db = folders.databasePath(folder);
    service.saveProject(song.saveData());

    struct Case {
        const char* name;
        const char* otherWriter; // SQL run by "another program" after our save
        const char* branch;      // the branch the refusal names
        std::function<void(SongFixture&)> edit;
    };
    const std::vector<Case> cases = {
        {"moved", "UPDATE branches SET head_commit_id = '@99' WHERE name = 'main'", "main",
         [](SongFixture& s) {
             s.addCommit(4, {3}, {}, "ours");
             s.setBranch("main", 4);
         }},
        {"created", "INSERT INTO branches VALUES ('theirs', '@99', 'peer')", "theirs", [](SongFixture&) {}},
        {"moved, we delete", "UPDATE branches SET head_commit_id = '@99' WHERE name = 'idea'", "idea",
         [](SongFixture& s) { s.history.branches.erase("idea"); }},
        {"deleted, we keep it", "DELETE FROM branches WHERE name = 'idea'", "idea", [](SongFixture&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sql = c.otherWriter;
        if (const auto at = sql.find("@99"); at != std::string::npos) sql.replace(at, 3, hashOf(99).hash);
        {
            SQLite::Database conn(db, SQLite::OPEN_READWRITE);
            conn.exec("INSERT OR IGNORE INTO commits (id, parent_ids, author_id, events, message) VALUES ('" +
                      hashOf(99).hash + "', '[\"" + hashOf(2).hash + "\"]', 'peer', '[]', 'theirs')");
            conn.exec(sql);
        }
        const auto rowsBefore =
            columnTexts(db, "SELECT group_concat(name || head_commit_id) FROM (SELECT * FROM "
                            "branches ORDER BY name)");
        const int commitsBefore = countRows(db, "commits");
        const std::string record = readText(folders.metadataURL(folder));
        SongFixture edited = song;
        edited.name = "Renamed";
        c.edit(edited);
        try {
            service.saveProject(edited.saveData());
            ADD_FAILURE() << "the save must be refused";
        } catch (const BranchChangedError& e) {
            EXPECT_EQ(e.branch(), c.branch);
            EXPECT_NE(std::string(e.what()).find(std::string("\"") + c.branch + "\""), std::string::npos);
        }
        EXPECT_EQ(columnTexts(db, "SELECT group_concat(name || head_commit_id) FROM (SELECT * FROM branches "
                                  "ORDER BY name)"),
                  rowsBefore);
        EXPECT_EQ(countRows(db, "commits"), commitsBefore);
        EXPECT_EQ(readText(folders.metadataURL(folder)), record);

        // Reloading shows the other writer's work, and a save from there goes through.
        const auto reloaded = service.loadProject(folder, user);
        ASSERT_TRUE(reloaded);
        song.history = reloaded->history;
        service.saveProject(song.saveData());
    }

    // Another writer moved main back to an older commit. A head that descends from it keeps everything
    // reachable, so the save goes through, though this process never saw that head there.
    SQLite::Database(db, SQLite::OPEN_READWRITE)
        .exec("UPDATE branches SET head_commit_id = '" + hashOf(2).hash + "' WHERE name = 'main'");
    song.addCommit(5, {99}, {}, "ahead");
    song.setBranch("main", 5);
    EXPECT_NO_THROW(service.saveProject(song.saveData()));
    EXPECT_EQ(columnTexts(db, "SELECT head_commit_id FROM branches WHERE name = 'main'"),
              std::vector<std::string>{hashOf(5).hash});
}

// Catches: a save writing its whole tag list over the table, which drops a tag another writer added
// and brings back one it deleted or moved, though neither was touched by this save.
TEST_F(ConcurrentWriters, TagsOfOtherWritersSurviveASaveAndOnlyThisSavesTagChangesAreWritten) {
    auto song = SongFixture::basic();
    song.addTag("kept", 1);
    song.addTag("theirs-to-delete", 2);
    song.addTag("theirs-to-move", 2);
    song.addTag("ours-to-delete", 3);
    const fs::path folder = folders.songFolder(user.id, song.id);
    const std::string db = folders.databasePath(folder);
    service.saveProject(song.saveData());
    {
        SQLite::Database conn(db, SQLite::OPEN_READWRITE);
        conn.exec("INSERT INTO tags (name, commit_id, created_at) SELECT 'theirs-new', '" + hashOf(2).hash +
                  "', created_at FROM tags WHERE name = 'kept'");
        conn.exec("DELETE FROM tags WHERE name = 'theirs-to-delete'");
        conn.exec("UPDATE tags SET commit_id = '" + hashOf(1).hash + "' WHERE name = 'theirs-to-move'");
    }
    // This save adds a commit, one tag and deletes one of its own.
    song.addCommit(4, {3}, {}, "ours");
    song.setBranch("main", 4);
    song.addTag("ours-new", 4);
    song.history.tags.erase("ours-to-delete");
    service.saveProject(song.saveData());

    const auto loaded = service.loadVersionControlData(folder);
    ASSERT_TRUE(loaded);
    std::map<std::string, std::string> tags;
    for (const auto& [name, tag] : loaded->tags) tags[name] = tag.commitID.hash;
    EXPECT_EQ(tags, (std::map<std::string, std::string>{{"kept", hashOf(1).hash},
                                                         {"ours-new", hashOf(4).hash},
                                                         {"theirs-new", hashOf(2).hash},
                                                         {"theirs-to-move", hashOf(1).hash}}));
}

} // namespace
} // namespace qv::test
