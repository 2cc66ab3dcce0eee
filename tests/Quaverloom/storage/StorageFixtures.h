#pragma once

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "model/DAWEvent.h"
#include "storage/ProjectService.h"
#include "storage/SongMetadataFile.h"
#include "storage/StorageError.h"
#include "storage/UserDefaults.h"

#include "CaptureStdout.h"

namespace qv::test {

namespace fs = std::filesystem;

// A fresh folder per test, used as the data root ("QUAVERLOOM_DATA_DIR"), with in-memory settings.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qv-storage-XXXXXX";
        root = fs::path(mkdtemp(pattern));
        setenv("QUAVERLOOM_DATA_DIR", root.c_str(), 1);
        setUserDefaults(&defaults);
    }
    void TearDown() override {
        setUserDefaults(nullptr);
        unsetenv("QUAVERLOOM_DATA_DIR");
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    SongFolderProvider folders;
    ProjectService service{DatabaseConnectionProvider::shared(), folders};
    InMemoryUserDefaults defaults;
    fs::path root;
};

// A 64-digit commit id made from a small number, so tests read clearly.
inline CommitID hashOf(int n) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", n);
    return CommitID{buf};
}

inline Date at(double secondsSince2001) {
    return Date{secondsSince2001};
}

// A song with a linear history on "main" plus what a test adds.
struct SongFixture {
    Uuid id = Uuid::random();
    std::string userID = "user-1";
    Date createdAt = at(700000000.25);
    std::string name = "Demo";
    std::optional<double> tempo = 100.0;
    std::string currentBranch = "main";
    VersionControlData history;

    Commit& addCommit(int n, std::vector<int> parents, std::vector<DAWEvent> events,
                      std::string message = "edit") {
        Commit c{hashOf(n), {}, userID, std::move(events), std::move(message), at(700000000.0 + n * 10.5)};
        for (int p : parents)
            c.parentIDs.push_back(hashOf(p));
        auto [it, inserted] = history.commits.insert_or_assign(c.id, std::move(c));
        return it->second;
    }
    void setBranch(const std::string& name, int head, std::string creator = "user-1") {
        history.branches.insert_or_assign(name, Branch{name, hashOf(head), std::move(creator)});
    }
    void addTag(const std::string& name, int commit) {
        history.tags.insert_or_assign(name, VersionTag{name, hashOf(commit), at(700001000.125)});
    }
    void addSnapshot(int commit, ProjectState state) {
        history.snapshots.insert_or_assign(hashOf(commit),
                                           Snapshot{hashOf(commit), std::move(state), at(700002000.5)});
    }
    SongSaveData saveData() const {
        return SongSaveData{
            id, userID, createdAt, std::nullopt, name, tempo, HistoryView::of(history, currentBranch)};
    }

    // Create song, add a track, rename: three commits on "main".
    static SongFixture basic() {
        SongFixture s;
        s.addCommit(1, {}, {DAWEvent::songCreated{s.id, s.userID, "Demo", 100.0}}, "Create song");
        const Uuid track = Uuid::random();
        s.addCommit(2, {1},
                    {DAWEvent::trackAdded{track, s.id, "Guitar", 0, 0.8, at(700000100.5), TrackColor::teal}},
                    "Add track");
        s.addCommit(3, {2},
                    {DAWEvent::trackRenamed{track, "Lead"}, DAWEvent::trackDeleted{track, at(700000200.0)}},
                    "Rename");
        s.setBranch("main", 3);
        return s;
    }
};

// A song id that sorts after every other: a check that reads the rows in id order meets the song's
// own row first, so only a check of their number finds the other.
inline Uuid lastSortingSongID() { return *Uuid::fromString("FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF"); }

// How a hostile copy of a song database names songs in its project table.
enum class ForeignRows { otherFirst, otherSecond, otherOnly };

// Rewrites the song database at `dbPath` (whose one row is `songID`) so that its project rows are as
// `rows` says, with `other` as the other song.
inline void giveForeignRows(const std::string& dbPath, const Uuid& songID, const Uuid& other, ForeignRows rows) {
    SQLite::Database db(dbPath, SQLite::OPEN_READWRITE);
    const auto copyAs = [&](const Uuid& id) {
        SQLite::Statement insert(db, "INSERT INTO project (id, name, tempo, created_at, current_branch) SELECT ?, "
                                     "'Other', tempo, created_at, current_branch FROM project LIMIT 1");
        insert.bind(1, id.toString());
        insert.exec();
    };
    switch (rows) {
    case ForeignRows::otherFirst: // the first row, the one a plain load reads, is the other song's
        db.exec("UPDATE project SET id = '" + other.toString() + "'");
        copyAs(songID);
        break;
    case ForeignRows::otherSecond:
        copyAs(other);
        break;
    case ForeignRows::otherOnly:
        db.exec("UPDATE project SET id = '" + other.toString() + "'");
        break;
    }
}

inline int countRows(const std::string& dbPath, const std::string& table) {
    SQLite::Database db(dbPath, SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT count(*) FROM \"" + table + "\"").getInt();
}

inline std::vector<std::string> columnTexts(const std::string& dbPath, const std::string& sql) {
    SQLite::Database db(dbPath, SQLite::OPEN_READONLY);
    SQLite::Statement q(db, sql);
    std::vector<std::string> out;
    while (q.executeStep())
        out.push_back(q.getColumn(0).getString());
    return out;
}

inline void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

inline std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every file below `dir` (relative), to show that nothing was written where it must not be.
inline std::vector<std::string> treeOf(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace qv::test
