#include "DatabaseManager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>

#include "DatabaseSupport.h"
#include "ProjectService.h"
#include <SQLiteCpp/Transaction.h>
#include "SongMetadataFile.h"
#include "UserDefaults.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

std::mutex overrideMutex;
std::optional<fs::path> resourceOverride;

} // namespace

DatabaseManager::DatabaseManager()
    : DatabaseManager(SongFolderProvider::shared(), ProjectService::shared(), CommitService::shared(),
                      BranchService::shared(), FragmentService::shared()) {}

DatabaseManager::DatabaseManager(const SongFolderProviding& folders, ProjectServiceProtocol& projects,
                                 CommitServiceProtocol& commitSvc, BranchServiceProtocol& branchSvc,
                                 FragmentServiceProtocol& fragmentSvc)
    : folders(folders)
    , projects(projects)
    , commitSvc(commitSvc)
    , branchSvc(branchSvc)
    , fragmentSvc(fragmentSvc) {}

std::optional<VersionControlData> DatabaseManager::loadCommitGraph(const fs::path& folder) {
    return translatingDatabaseErrors([&]() -> std::optional<VersionControlData> {
        const std::string path = folders.databasePath(folder);
        std::error_code ec;
        if (!fs::exists(path, ec)) return std::nullopt;
        const auto conn = openSongDatabase(path, OpenMode::readWrite);
        SQLite::Transaction transaction(*conn);
        VersionControlData data;
        {
            SQLite::Statement count(*conn, "SELECT COUNT(*) FROM commits");
            if (count.executeStep())
                data.commits.reserve(static_cast<std::size_t>(count.getColumn(0).getInt64()));
        }
        SQLite::Statement query(*conn, "SELECT id, parent_ids FROM commits");
        while (query.executeStep()) {
            Commit commit;
            commit.id = CommitID{query.getColumn(0).getString()};
            const SQLite::Column parents = query.getColumn(1);
            std::vector<std::string> hashes = decodeParentHashes(
                std::string_view(parents.getText(), static_cast<std::size_t>(parents.getBytes())));
            commit.parentIDs.reserve(hashes.size());
            for (std::string& parent : hashes)
                commit.parentIDs.push_back(CommitID{std::move(parent)});
            CommitID id = commit.id;
            data.commits.emplace(std::move(id), std::move(commit));
        }
        data.branches = projects.loadBranches(*conn);
        transaction.commit();
        return data;
    });
}

DatabaseManager& DatabaseManager::shared() {
    static DatabaseManager instance;
    return instance;
}

std::optional<fs::path> defaultSongResource() {
    std::optional<fs::path> folder;
    {
        std::lock_guard lock(overrideMutex);
        folder = resourceOverride;
    }
    std::error_code ec;
    if (!folder) {
        const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return std::nullopt;
        folder = executable.parent_path() / "DefaultSong";
    }
    if (!fs::is_directory(*folder, ec)) return std::nullopt;
    return folder;
}

void setDefaultSongResourceOverride(std::optional<fs::path> folder) {
    std::lock_guard lock(overrideMutex);
    resourceOverride = std::move(folder);
}

void DatabaseManager::seedDefaultSongIfNeeded(const UserProfile& user, const SongFolderProviding& folders,
                                              const DatabaseConnectionProvider& db) {
    UserDefaults& defaults = userDefaults();
    if (defaults.boolValue(defaultSongSeededKey)) return;
    const auto resource = defaultSongResource();
    if (!resource) return;

    const Uuid songID = Uuid::random();
    const fs::path songs = folders.songsFolder(user.id);
    const fs::path destination = folders.songFolder(user.id, songID);
    std::error_code ec;
    fs::create_directories(songs, ec);
    if (ec) throwFileError("create the songs folder", songs, ec);

    // Copies left by a seeding that was killed are removed first.
    for (const auto& entry : fs::directory_iterator(songs, ec))
        if (entry.path().filename().string().starts_with(".seeding-")) fs::remove_all(entry.path(), ec);

    // Hidden, so a listing never sees the half-made copy; removed whatever goes wrong.
    const fs::path staging = songs / (".seeding-" + songID.toString());
    struct Cleanup {
        fs::path path;
        bool armed = true;
        ~Cleanup() {
            std::error_code ignored;
            if (armed) fs::remove_all(path, ignored);
        }
    } cleanup{staging};

    translatingDatabaseErrors([&] {
        fs::copy(*resource, staging, fs::copy_options::recursive);

        const fs::path recordFile = folders.metadataURL(staging);
        const SongMetadata resourceRecord = readSongMetadata(recordFile);
        writeSongMetadata(recordFile,
                          SongMetadata::make(songID, resourceRecord.name, resourceRecord.createdAt,
                                             Date::now(), resourceRecord.fragmentFileNames));

        const auto conn = openSongDatabase(folders.databasePath(staging), OpenMode::readWrite);
        SQLite::Transaction transaction(*conn, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement project(*conn, "UPDATE " + quoted(db.projectTable.name) + " SET " +
                                             quoted(db.projectId.name) + " = ?");
        project.bind(1, songID.toString());
        project.exec();
        SQLite::Statement authors(*conn, "UPDATE " + quoted(db.commits.name) + " SET " +
                                             quoted(db.commitAuthorId.name) + " = ?");
        authors.bind(1, user.id);
        authors.exec();
        SQLite::Statement creators(*conn, "UPDATE " + quoted(db.branches.name) + " SET " +
                                              quoted(db.branchCreatorId.name) + " = ?");
        creators.bind(1, user.id);
        creators.exec();
        transaction.commit();
    });

    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0)
        throw StorageError("Could not put the default song in place at " + destination.string() + ": " +
                           std::strerror(errno));
    cleanup.armed = false;
    defaults.setBool(defaultSongSeededKey, true);
}

} // namespace qv
