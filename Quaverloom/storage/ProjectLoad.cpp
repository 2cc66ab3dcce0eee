// Loading songs and their histories.

#include "ProjectService.h"

#include <algorithm>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "DatabaseSupport.h"
#include "ProjectServiceParts.h"
#include "SongMetadataFile.h"
#include "model/Json.h"

namespace qv {

namespace fs = std::filesystem;

using namespace projectstore;

namespace {

bool isHidden(const fs::path& entry) {
    const std::string name = entry.filename().string();
    // Names starting with a dot are passed over by the song listing.
    return !name.empty() && name.front() == '.';
}

fs::path resolved(const fs::path& path) {
    std::error_code ec;
    // weakly_canonical follows links for the part of the path that exists; when it fails, the
    // fallback only makes the path absolute and tidies it lexically, with no links followed.
    fs::path result = fs::weakly_canonical(path, ec);
    return ec ? fs::absolute(path, ec).lexically_normal() : result;
}

// The first of `paths` whose resolved location (links followed) is not below `root`, itself resolved.
std::optional<fs::path> firstOutside(const fs::path& root, std::initializer_list<fs::path> paths) {
    // The root must already be resolved, as loadProjects does once before its loop. For root
    // /data, the path /data/songs/x gives songs/x and is inside, while /other/x gives ../other/x
    // and is outside.
    for (const fs::path& path : paths) {
        const fs::path where = resolved(path);
        const fs::path relative = where.lexically_relative(root);
        // An empty relative path (no common base) or "." (the root itself) also counts as outside,
        // so a song folder or file can never be the data root.
        if (relative.empty() || relative == "." || *relative.begin() == "..") return where;
    }
    return std::nullopt;
}

// Commits that name themselves as a parent or are their own ancestors. The history graph tolerates
// them, but everything behind the cycle drops out of the song, so the user's log must say where.
std::vector<std::string> commitsInCycles(const CommitMap& commits) {
    // An iterative depth-first walk: open means on the current path, done means fully explored.
    // Meeting an open commit again closes a cycle.
    enum class Mark : unsigned char { open, done };
    std::unordered_map<std::string_view, Mark> marks;
    marks.reserve(commits.size());
    std::vector<std::string> found;
    struct Frame {
        const Commit* commit;
        std::size_t nextParent;
    };
    std::vector<Frame> stack;
    for (const auto& [rootID, root] : commits) {
        // A commit already reached from an earlier root is never walked again, so each commit's
        // parents are visited once.
        if (marks.contains(rootID.hash)) continue;
        marks.emplace(rootID.hash, Mark::open);
        stack.push_back({&root, 0});
        while (!stack.empty()) {
            // frame is taken afresh each pass because push_back can reallocate the stack; it is
            // not used after a push.
            Frame& frame = stack.back();
            if (frame.nextParent == frame.commit->parentIDs.size()) {
                marks[frame.commit->id.hash] = Mark::done;
                stack.pop_back();
                continue;
            }
            const CommitID& parent = frame.commit->parentIDs[frame.nextParent++];
            const auto it = commits.find(parent);
            // Parents that are not stored are ignored; a missing commit cannot close a cycle.
            if (it == commits.end()) continue;
            const auto [mark, fresh] = marks.try_emplace(parent.hash, Mark::open);
            // For A with parent B and B with parent A, the walk opens A and then B, meets A still
            // open, and reports A. A commit that is its own parent is reported at once. Only the
            // commit that closes each cycle is recorded, not every member.
            if (fresh)
                stack.push_back({&it->second, 0});
            else if (mark->second == Mark::open)
                found.push_back(parent.hash);
        }
    }
    // Sorted and deduplicated, since one commit can close several cycles.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

// Runs decode(i) for every row index, spread over a few threads when there is enough text to make it
// worth it (a long history loads while the user waits). The failure of the first row in table order
// is the one rethrown, as a sequential load would.
template <class Decode> void decodeRows(std::size_t count, std::size_t bytes, const Decode& decode) {
    // hardware_concurrency may give 0, so at least one core is assumed.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // One thread when the text is under 1 << 18 = 262144 bytes or there are fewer than 64 rows;
    // otherwise one per core, but no more than 8.
    const unsigned threads = bytes < (std::size_t{1} << 18) || count < 64 ? 1u : std::min(cores, 8u);
    // One slot per thread; each is written only by its own thread, so no lock is needed.
    std::vector<std::exception_ptr> errors(threads);
    std::vector<std::size_t> failedAt(threads, std::numeric_limits<std::size_t>::max());
    // Interleaved rows keep the threads evenly loaded; each stops at its first failure, so the
    // smallest failing index over all threads is the first failing row.
    auto work = [&](unsigned t) {
        // Thread t takes rows t, t + threads, and so on: with 4 threads, thread 1 does 1, 5, 9 and
        // so on.
        for (std::size_t i = t; i < count; i += threads) {
            try {
                decode(i);
            } catch (...) {
                errors[t] = std::current_exception();
                failedAt[t] = i;
                return;
            }
        }
    };
    std::vector<std::thread> pool;
    std::vector<unsigned> inline_;
    for (unsigned t = 1; t < threads; ++t) {
        try {
            // Starting a thread can throw system_error; that thread's rows are then run on this
            // thread after its own share.
            pool.emplace_back(work, t);
        } catch (const std::system_error&) {
            inline_.push_back(t); // no thread to be had: the share is done here
        }
    }
    // The calling thread always takes share 0 itself.
    work(0);
    for (unsigned t : inline_)
        work(t);
    // Every thread is joined before errors and failedAt are read.
    for (auto& thread : pool)
        thread.join();
    // Slots without a failure hold the largest size_t, so min_element finds the earliest failing
    // row. If thread 2 failed at row 6 and thread 0 at row 8, row 6's error is rethrown. With no
    // failure it lands on slot 0, whose error is empty, and nothing is thrown.
    const auto first = std::min_element(failedAt.begin(), failedAt.end()) - failedAt.begin();
    if (errors[static_cast<std::size_t>(first)])
        std::rethrow_exception(errors[static_cast<std::size_t>(first)]);
}

} // namespace

CommitMap ProjectService::loadCommits(SQLite::Database& conn) {
    return translatingDatabaseErrors([&] {
        // Older files lack the created-at column; the query is chosen to match, and then every
        // date is empty.
        const bool hasDates = columnExists(conn, db.commits.name, db.commitCreatedAt.name);
        const std::string sql =
            hasDates ? selectSql(db.commits, {&db.commitId, &db.commitParentIds, &db.commitAuthorId,
                                              &db.commitEvents, &db.commitMessage, &db.commitCreatedAt})
                     : selectSql(db.commits, {&db.commitId, &db.commitParentIds, &db.commitAuthorId,
                                              &db.commitEvents, &db.commitMessage});
        struct Row {
            std::string id, parents, author, events, message, date;
        };
        std::vector<Row> rows;
        std::size_t bytes = 0;
        SQLite::Statement query(conn, sql);
        while (query.executeStep()) {
            // textColumn throws a damage error on any NULL or non-text cell, so one bad commit row
            // fails the whole load.
            Row& row = rows.emplace_back(Row{textColumn(query, 0), textColumn(query, 1), textColumn(query, 2),
                                             textColumn(query, 3), textColumn(query, 4),
                                             hasDates ? textColumn(query, 5) : std::string()});
            // Only parents and events count toward the threading threshold, since they are the
            // parts decoded in parallel.
            bytes += row.parents.size() + row.events.size();
        }

        // Commits stored before their dates were kept carry the time of loading.
        const Date now = Date::now();
        // Presized so each row's decode writes only its own slot; the map is built afterwards on
        // this thread.
        std::vector<Commit> decoded(rows.size());
        decodeRows(rows.size(), bytes, [&](std::size_t i) {
            Row& row = rows[i];
            Commit& commit = decoded[i];
            commit.id.hash = std::move(row.id);
            for (auto& hash : decodeParentHashes(row.parents))
                commit.parentIDs.push_back(CommitID{std::move(hash)});
            commit.authorID = std::move(row.author);
            commit.events = decodeEvents(row.events);
            commit.message = std::move(row.message);
            // An empty date, which is what a file without the column gives, becomes now.
            commit.createdAt = row.date.empty() ? now : dateFromText(row.date);
        });
        CommitMap commits;
        commits.reserve(decoded.size());
        for (auto& commit : decoded) {
            // The id is copied first because the commit is moved into the map in the same call;
            // with duplicate ids, the later row wins.
            CommitID id = commit.id;
            commits.insert_or_assign(std::move(id), std::move(commit));
        }
        return commits;
    });
}

BranchMap ProjectService::loadBranches(SQLite::Database& conn) {
    return translatingDatabaseErrors([&] {
        // A file not saved since branches gained their creator reads it as the empty text.
        const bool hasCreator = columnExists(conn, db.branches.name, db.branchCreatorId.name);
        // Without the creator column, every branch gets the empty creator text.
        SQLite::Statement query(
            conn, hasCreator
                      ? selectSql(db.branches, {&db.branchName, &db.branchHeadCommitId, &db.branchCreatorId})
                      : selectSql(db.branches, {&db.branchName, &db.branchHeadCommitId}));
        BranchMap branches;
        while (query.executeStep()) {
            Branch branch{textColumn(query, 0), CommitID{textColumn(query, 1)},
                          hasCreator ? textColumn(query, 2) : std::string()};
            // The name is copied before the branch is moved; with duplicate names, the later row
            // wins.
            std::string name = branch.name;
            branches.insert_or_assign(std::move(name), std::move(branch));
        }
        return branches;
    });
}

SnapshotMap ProjectService::loadSnapshots(SQLite::Database& conn) {
    return translatingDatabaseErrors([&] {
        struct Row {
            std::string commitID, state, date;
        };
        std::vector<Row> rows;
        std::size_t bytes = 0;
        SQLite::Statement query(
            conn, selectSql(db.snapshots, {&db.snapshotCommitId, &db.snapshotState, &db.snapshotCreatedAt}));
        while (query.executeStep()) {
            rows.push_back(Row{textColumn(query, 0), textColumn(query, 1), textColumn(query, 2)});
            // Only the state text counts toward the threading threshold.
            bytes += rows.back().state.size();
        }
        std::vector<Snapshot> decoded(rows.size());
        decodeRows(rows.size(), bytes, [&](std::size_t i) {
            // Every snapshot must decode; a JSON failure fails the load, unlike the fragment scan,
            // which skips such states.
            decoded[i] = Snapshot{CommitID{std::move(rows[i].commitID)},
                                  fromJsonText<ProjectState>(rows[i].state), dateFromText(rows[i].date)};
        });
        SnapshotMap snapshots;
        snapshots.reserve(decoded.size());
        for (auto& snapshot : decoded) {
            CommitID id = snapshot.commitID;
            snapshots.insert_or_assign(std::move(id), std::move(snapshot));
        }
        return snapshots;
    });
}

TagMap ProjectService::loadTags(SQLite::Database& conn) {
    return translatingDatabaseErrors([&] {
        // Databases made before tags existed load with none.
        conn.exec(db.createTableSql(db.tags));
        SQLite::Statement query(conn, selectSql(db.tags, {&db.tagName, &db.tagCommitId, &db.tagCreatedAt}));
        TagMap tags;
        while (query.executeStep()) {
            VersionTag tag{textColumn(query, 0), CommitID{textColumn(query, 1)},
                           dateFromText(textColumn(query, 2))};
            std::string name = tag.name;
            tags.insert_or_assign(std::move(name), std::move(tag));
        }
        return tags;
    });
}

void ProjectService::warnAboutCycles(const CommitMap& commits, const fs::path& folder) const {
    for (const std::string& hash : commitsInCycles(commits)) {
        const auto it = commits.find(CommitID{hash});
        // Tells a commit that lists itself as a parent apart from a longer cycle, so the warning
        // can say which it is.
        const bool selfParent =
            it != commits.end() && std::find(it->second.parentIDs.begin(), it->second.parentIDs.end(),
                                             it->second.id) != it->second.parentIDs.end();
        logger.warn([&] {
            return "Song folder " + folder.filename().string() + ": commit " + hash +
                   (selfParent ? " names itself as its parent" : " is its own ancestor (a parent cycle)") +
                   "; the song opens with the commits that can still be reached";
        });
    }
}

std::optional<StoredSong> ProjectService::loadProject(const fs::path& folder, const UserProfile& user) {
    return translatingDatabaseErrors([&]() -> std::optional<StoredSong> {
        // The metadata file is read before the database, so its failure is raised first.
        const SongMetadata record = readSongMetadata(folders.metadataURL(folder));
        const std::string databasePath = folders.databasePath(folder);
        // Unlike loadVersionControlData, a missing database here is an error, not nothing.
        if (!pathExists(databasePath))
            throw StorageError("The song folder " + folder.string() + " has no database.");
        // Opened without create, so a file that vanished after the check is not recreated empty.
        const auto conn = openSongDatabase(databasePath, OpenMode::readWrite);
        // One read transaction: every table is read as of the same moment.
        SQLite::Transaction transaction(*conn);
        SQLite::Statement row(
            *conn, selectSql(db.projectTable, {&db.projectId, &db.projectCreatedAt, &db.projectCurrentBranch},
                             " LIMIT 1"));
        // A folder path ending in a separator has an empty filename, so its parent's is used:
        // "/songs/abc/" gives "abc".
        const fs::path name = folder.has_filename() ? folder.filename() : folder.parent_path().filename();
        // The caller skips such a folder; the log says why the song is missing.
        const auto noSong = [&](const char* why) {
            logger.warn([&] { return "No song in folder " + name.string() + ": " + why; });
            return std::nullopt;
        };
        if (!row.executeStep()) return noSong("its database has no project row");
        const SQLite::Column idColumn = row.getColumn(0);
        // A NULL, a number or text that does not parse as a Uuid all count as no valid id.
        const auto id = idColumn.isText() ? Uuid::fromString(idColumn.getString()) : std::nullopt;
        if (!id) return noSong("its project row has no valid id");
        // A folder is its song's: a database of another song, or of several, would load as that one.
        const auto folderSong = Uuid::fromString(name.string());
        // A folder name that is not a Uuid fails outright; otherwise songRowsProblem checks the
        // database's rows against that id. The song returned still takes its id from the project
        // row.
        const auto problem = folderSong ? songRowsProblem(conn->getHandle(), *folderSong)
                                        : std::optional<std::string>("is not in a song's folder");
        if (problem)
            throw StorageError("The song database in folder " + name.string() + " " + *problem + ".");
        // Columns 1 and 2 are the creation date and the current branch; a non-text value in either
        // fails the load.
        StoredSong song{folder, *id, user, record.name, dateFromText(textColumn(row, 1)), textColumn(row, 2),
                        {}};
        // The statement is reset so its read does not stay in progress while the four loads run on
        // the same connection.
        row.reset();
        song.history.commits = loadCommits(*conn);
        song.history.branches = loadBranches(*conn);
        song.history.snapshots = loadSnapshots(*conn);
        song.history.tags = loadTags(*conn);
        // Committed only after all four reads succeed, so all four tables are read as of one
        // moment.
        transaction.commit();
        // The branches and tags are handed to KnownBranchHeads under this database path only after
        // every read has succeeded.
        KnownBranchHeads::instance().set(databasePath, song.history.branches, song.history.tags);
        // Cycles are only logged; the song still loads.
        warnAboutCycles(song.history.commits, folder);
        return song;
    });
}

std::vector<StoredSong> ProjectService::loadProjects(const UserProfile& user) {
    const fs::path songs = folders.songsFolder(user.id);
    std::error_code ec;
    // A user without a songs folder gets one created and an empty list; a failed creation throws.
    if (!fs::exists(songs, ec)) {
        fs::create_directories(songs, ec);
        if (ec) throwFileError("create the songs folder", songs, ec);
        return {};
    }
    std::vector<StoredSong> result;
    fs::directory_iterator it(songs, ec);
    if (ec) throwFileError("list the songs folder", songs, ec);
    // Resolved once here, as firstOutside requires of its root.
    const fs::path root = resolved(folders.dataRootFolder());
    for (const auto& entry : it) {
        const fs::path folder = entry.path();
        if (isHidden(folder)) continue;
        std::error_code entryError;
        // entryError makes a failed type check count as not a folder. Folders without both the
        // database and the metadata file are skipped without a log.
        if (!entry.is_directory(entryError) || !pathExists(folders.databasePath(folder)) ||
            !pathExists(folders.metadataURL(folder)))
            continue;
        // A folder or file linked to somewhere else would have every save write there.
        const auto outside =
            firstOutside(root, {folder, folders.databasePath(folder), folders.metadataURL(folder)});
        if (outside) {
            logger.warn([&] {
                return "Skipping song folder " + folder.filename().string() + ": " + outside->string() +
                       " lies outside the data root";
            });
            continue;
        }
        // One unreadable folder must not hide the user's other songs.
        try {
            if (auto song = loadProject(folder, user)) result.push_back(std::move(*song));
        } catch (const OversizedFileError& e) {
            const std::string message = e.what();
            logger.warn(
                [&] { return "Skipping song folder " + folder.filename().string() + ": " + message; });
        } catch (const std::exception& e) {
            const std::string message = e.what();
            logger.error([&] {
                return "Skipping unreadable song folder " + folder.filename().string() + ": " + message;
            });
        }
    }
    return result;
}

// The same four reads as loadProject, in one transaction, without the metadata, project row or
// folder checks, and nothing when the database file is missing.
std::optional<VersionControlData> ProjectService::loadVersionControlData(const fs::path& folder) {
    return translatingDatabaseErrors([&]() -> std::optional<VersionControlData> {
        const std::string databasePath = folders.databasePath(folder);
        if (!pathExists(databasePath)) return std::nullopt;
        const auto conn = openSongDatabase(databasePath, OpenMode::readWrite);
        SQLite::Transaction transaction(*conn);
        VersionControlData data;
        data.commits = loadCommits(*conn);
        data.branches = loadBranches(*conn);
        data.snapshots = loadSnapshots(*conn);
        data.tags = loadTags(*conn);
        transaction.commit();
        KnownBranchHeads::instance().set(databasePath, data.branches, data.tags);
        warnAboutCycles(data.commits, folder);
        return data;
    });
}

// Any failure gives nothing, including an exception from the folder lookup.
std::optional<Date> ProjectService::databaseModificationDate(std::string_view userID, const Uuid& songID) {
    try {
        const std::string path = folders.databasePath(folders.songFolder(userID, songID));
        struct stat info {};
        // stat follows links; a missing or unreadable file gives nothing.
        if (::stat(path.c_str(), &info) != 0) return std::nullopt;
        // Whole seconds plus nanoseconds as a fraction: tv_sec 100 with tv_nsec 500000000 gives
        // 100.5.
        return Date::fromUnixSeconds(static_cast<double>(info.st_mtim.tv_sec) +
                                     static_cast<double>(info.st_mtim.tv_nsec) / 1e9);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace qv
