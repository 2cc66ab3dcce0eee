/*
 * Declares the storage interface that the commit sync works through, plus one class that
 * implements it together with the folder provider and the project, commit, branch and fragment
 * service protocols. DatabaseManager holds references to one folder provider and four services and
 * hands each inline call straight to the matching one, so one object can serve code that wants any
 * of these protocols. Where the sync protocol and a service protocol declare the same method, a
 * single override here satisfies both. The sync protocol's two non-pure reads fall back to the
 * full history load, and databaseFile defaults to none.
 */
#pragma once

#include <filesystem>
#include <optional>

#include "BranchService.h"
#include "CommitService.h"
#include "FragmentService.h"
#include "ProjectService.h"
#include "SongFolderProvider.h"

namespace qv {

// What the commit sync reads and writes of a song's history.
class CommitSyncDatabaseProtocol {
public:
    // Virtual, so an implementation can be destroyed through a pointer to this protocol.
    virtual ~CommitSyncDatabaseProtocol() = default;
    // Owned and shared songs have separate folder lookups; DatabaseManager's overrides of these
    // also satisfy SongFolderProviding, so both bases share one forward.
    virtual std::filesystem::path songFolder(std::string_view userID, const Uuid& songID) const = 0;
    virtual std::filesystem::path sharedSongFolder(std::string_view userID, std::string_view ownerID,
                                                   const Uuid& songID) const = 0;
    // In DatabaseManager this is ProjectService's load, which gives nothing when the song folder
    // has no database file and otherwise decodes commits, branches, snapshots and tags in one
    // transaction.
    virtual std::optional<VersionControlData> loadVersionControlData(const std::filesystem::path& folder) = 0;
    // The commits with their parents only (no events, dates or messages) and the branches: what the
    // branch states need, without decoding the history. Nothing when the song has no database.
    virtual std::optional<VersionControlData> loadCommitGraph(const std::filesystem::path& folder) {
        // The default still gives a correct graph for a store with no cheaper read, but it decodes
        // every event and snapshot to get it.
        return loadVersionControlData(folder);
    }
    // What a fetch compares with the server, read at once and without touching the history: the local
    // branches, the number of stored commits, which of `hashes` are stored and the stored heads of the
    // named branches of one remote. Nothing when the song has no database.
    struct SyncHeads {
        // Local branch name to branch, as the history load returns them.
        BranchMap branches;
        // How many commit rows are stored, so the count can be compared without listing hashes.
        std::size_t commitCount = 0;
        // The subset of the requested hashes that the database already holds.
        std::unordered_set<std::string> storedHashes;
        // Stored heads of the requested branch names under the one requested remote.
        std::vector<RemoteBranch> remoteBranches;
    };
    // Not pure and not defined inline; DatabaseManager overrides it below.
    virtual std::optional<SyncHeads> loadSyncHeads(const std::filesystem::path& folder, std::string_view remoteName,
                                                   const std::vector<std::string>& branchNames,
                                                   const std::vector<std::string>& hashes);
    // Each pure method from here on is met in DatabaseManager by a forward to one held service.
    virtual void saveProject(const SongSaveData& song) = 0;
    // Every commit hash stored for the song in this folder.
    virtual std::unordered_set<std::string> commitHashes(const std::filesystem::path& songFolder) = 0;
    virtual std::vector<CommitDTO> commitDTOs(const std::filesystem::path& songFolder,
                                              const std::vector<std::string>& ids) = 0;
    virtual void importCommitDTOs(const std::filesystem::path& songFolder,
                                  const std::vector<CommitDTO>& commits) = 0;
    // Nothing when no head is stored for that remote and branch pair.
    virtual std::optional<RemoteBranch> remoteBranch(const std::filesystem::path& songFolder,
                                                     std::string_view remoteName,
                                                     std::string_view branchName) = 0;
    virtual void saveRemoteBranch(const std::filesystem::path& songFolder, const RemoteBranch& branch) = 0;
    // Kept apart from saveRemoteBranch; the manager passes each to its own branch service method.
    virtual void saveServerBranch(const std::filesystem::path& songFolder, const RemoteBranch& branch) = 0;
    // Nothing when no version is stored for the branch.
    virtual std::optional<std::int64_t> branchVersion(const std::filesystem::path& songFolder,
                                                      std::string_view branchName) = 0;
    virtual void setBranchVersion(const std::filesystem::path& songFolder, std::string_view branchName,
                                  std::int64_t version) = 0;
    // The file the song's history is kept in, which may be away (moved, being restored, unreadable)
    // while the song is loaded here; none for a store that keeps no file.
    virtual std::optional<std::filesystem::path> databaseFile(const std::filesystem::path&) const {
        // Gives none, the answer for a store that keeps no file.
        return std::nullopt;
    }
};

// The one facade of song storage: every operation of the held services, forwarded unchanged.
class DatabaseManager : public SongFolderProviding,
                        public ProjectServiceProtocol,
                        public CommitServiceProtocol,
                        public BranchServiceProtocol,
                        public FragmentServiceProtocol,
                        public CommitSyncDatabaseProtocol {
public:
    // Has no body here, so what it binds its references to is not settled by this declaration.
    DatabaseManager();
    DatabaseManager(const SongFolderProviding& folders, ProjectServiceProtocol& projects,
                    CommitServiceProtocol& commitSvc, BranchServiceProtocol& branchSvc,
                    FragmentServiceProtocol& fragmentSvc);
    static DatabaseManager& shared();

    // The services are held by reference, so the manager owns none of them and each must outlive
    // it.
    const SongFolderProviding& folders;
    ProjectServiceProtocol& projects;
    CommitServiceProtocol& commitSvc;
    BranchServiceProtocol& branchSvc;
    FragmentServiceProtocol& fragmentSvc;

    // SongFolderProviding
    std::filesystem::path dataRootFolder() const override { return folders.dataRootFolder(); }
    // Every SongFolderProviding method below only forwards to folders.
    std::filesystem::path userFolder(std::string_view userID) const override {
        return folders.userFolder(userID);
    }
    std::filesystem::path songsFolder(std::string_view userID) const override {
        return folders.songsFolder(userID);
    }
    std::filesystem::path songFolder(std::string_view userID, const Uuid& songID) const override {
        return folders.songFolder(userID, songID);
    }
    std::filesystem::path sharedFolder(std::string_view userID) const override {
        return folders.sharedFolder(userID);
    }
    std::filesystem::path sharedSongFolder(std::string_view userID, std::string_view ownerID,
                                           const Uuid& songID) const override {
        return folders.sharedSongFolder(userID, ownerID, songID);
    }
    std::string databasePath(const std::filesystem::path& songFolder) const override {
        return folders.databasePath(songFolder);
    }
    // Always gives a path, built from databasePath, whether or not the file exists there; callers
    // must check existence themselves.
    std::optional<std::filesystem::path> databaseFile(const std::filesystem::path& songFolder) const override {
        return std::filesystem::path(folders.databasePath(songFolder));
    }
    std::filesystem::path metadataURL(const std::filesystem::path& songFolder) const override {
        return folders.metadataURL(songFolder);
    }

    // ProjectServiceProtocol
    void saveProject(const SongSaveData& song) override { projects.saveProject(song); }
    // Unlike saveProject, the caller picks the folder.
    void saveProjectToFolder(const SongSaveData& song, const std::filesystem::path& folder) override {
        projects.saveProjectToFolder(song, folder);
    }
    // Writes into a connection the caller opened and keeps.
    void writeProjectDatabase(const SongSaveData& song, SQLite::Database& db) override {
        projects.writeProjectDatabase(song, db);
    }
    std::vector<StoredSong> loadProjects(const UserProfile& user) override {
        return projects.loadProjects(user);
    }
    std::optional<StoredSong> loadProject(const std::filesystem::path& folder,
                                          const UserProfile& user) override {
        return projects.loadProject(folder, user);
    }
    void deleteProject(std::string_view userID, const Uuid& songID) override {
        projects.deleteProject(userID, songID);
    }
    std::optional<Date> databaseModificationDate(std::string_view userID, const Uuid& songID) override {
        return projects.databaseModificationDate(userID, songID);
    }
    std::optional<VersionControlData> loadVersionControlData(const std::filesystem::path& folder) override {
        return projects.loadVersionControlData(folder);
    }
    // Overrides the default that falls back to the full load.
    std::optional<VersionControlData> loadCommitGraph(const std::filesystem::path& folder) override;
    // Overrides the non-pure default; readSyncHeads below takes the database path as text.
    std::optional<SyncHeads> loadSyncHeads(const std::filesystem::path& folder, std::string_view remoteName,
                                           const std::vector<std::string>& branchNames,
                                           const std::vector<std::string>& hashes) override;
    void moveSong(const Uuid& songID, std::string_view fromUserID, std::string_view toUserID) override {
        projects.moveSong(songID, fromUserID, toUserID);
    }
    void saveCommits(const SongSaveData& song, SQLite::Database& db) override {
        projects.saveCommits(song, db);
    }
    // The load methods from here take an open connection, so several of them can run inside one
    // caller's transaction, as ProjectService's own loads do.
    CommitMap loadCommits(SQLite::Database& db) override { return projects.loadCommits(db); }
    void saveBranches(const SongSaveData& song, SQLite::Database& db) override {
        projects.saveBranches(song, db);
    }
    BranchMap loadBranches(SQLite::Database& db) override { return projects.loadBranches(db); }
    void saveSnapshots(const SongSaveData& song, SQLite::Database& db) override {
        projects.saveSnapshots(song, db);
    }
    SnapshotMap loadSnapshots(SQLite::Database& db) override { return projects.loadSnapshots(db); }
    void saveTags(const SongSaveData& song, SQLite::Database& db) override { projects.saveTags(song, db); }
    TagMap loadTags(SQLite::Database& db) override { return projects.loadTags(db); }

    // CommitServiceProtocol
    using CommitServiceProtocol::commitDTOs;
    using CommitServiceProtocol::commitHashes;
    using CommitServiceProtocol::importCommitDTOs;
    // The using declarations above keep the base class's other overloads of these names visible,
    // which declaring an override here would otherwise hide.
    std::unordered_set<std::string> commitHashes(const std::filesystem::path& songFolder) override {
        return commitSvc.commitHashes(songFolder);
    }
    std::vector<CommitDTO> commitDTOs(const std::filesystem::path& songFolder,
                                      const std::vector<std::string>& ids) override {
        return commitSvc.commitDTOs(songFolder, ids);
    }
    void importCommitDTOs(const std::filesystem::path& songFolder,
                          const std::vector<CommitDTO>& commits) override {
        commitSvc.importCommitDTOs(songFolder, commits);
    }
    // Hands back the same folder provider the manager forwards to, not a copy.
    const SongFolderProviding& folderProvider() const override { return folders; }

    // BranchServiceProtocol
    using BranchServiceProtocol::setBranchVersion;
    // The using declaration above does the same for setBranchVersion's other overloads.
    std::optional<std::int64_t> branchVersion(const std::filesystem::path& songFolder,
                                              std::string_view branchName) override {
        return branchSvc.branchVersion(songFolder, branchName);
    }
    void setBranchVersion(const std::filesystem::path& songFolder, std::string_view branchName,
                          std::int64_t version) override {
        branchSvc.setBranchVersion(songFolder, branchName, version);
    }
    std::optional<RemoteBranch> remoteBranch(const std::filesystem::path& songFolder,
                                             std::string_view remoteName,
                                             std::string_view branchName) override {
        return branchSvc.remoteBranch(songFolder, remoteName, branchName);
    }
    void saveRemoteBranch(const std::filesystem::path& songFolder, const RemoteBranch& branch) override {
        branchSvc.saveRemoteBranch(songFolder, branch);
    }
    void saveServerBranch(const std::filesystem::path& songFolder, const RemoteBranch& branch) override {
        branchSvc.saveServerBranch(songFolder, branch);
    }

    // FragmentServiceProtocol
    std::vector<Uuid> localFragmentIDs(std::string_view userID, const Uuid& songID) override {
        // FragmentService's version logs its errors and gives an empty list instead of throwing.
        return fragmentSvc.localFragmentIDs(userID, songID);
    }
    std::vector<Uuid> localFragmentIDsIn(const std::filesystem::path& songFolder) override {
        return fragmentSvc.localFragmentIDsIn(songFolder);
    }
    // FragmentService's version lets database errors through, unlike the local ID queries.
    std::unordered_map<Uuid, std::string> referencedFragments(std::string_view userID,
                                                              const Uuid& songID) override {
        return fragmentSvc.referencedFragments(userID, songID);
    }
    std::unordered_map<Uuid, std::string> referencedFragmentsIn(const std::filesystem::path& songFolder) override {
        return fragmentSvc.referencedFragmentsIn(songFolder);
    }

private:
    // Works from a database path in text form rather than a song folder.
    std::optional<SyncHeads> readSyncHeads(const std::string& databasePath, std::string_view remoteName,
                                           const std::vector<std::string>& branchNames,
                                           const std::vector<std::string>& hashes);

public:
    // On the first song load of an installation, copies the "DefaultSong" resource into the user's
    // songs folder as a new song of that user. The copy is finished in a hidden temporary folder and
    // renamed into place, so a failure leaves nothing behind and the next load tries again.
    static void seedDefaultSongIfNeeded(const UserProfile& user, const SongFolderProviding& folders,
                                        const DatabaseConnectionProvider& db);
};

inline constexpr std::string_view defaultSongSeededKey = "defaultSongSeeded_v0";

// The "DefaultSong" folder installed beside the program, or the override; nothing when absent.
std::optional<std::filesystem::path> defaultSongResource();
// Tests point the resource elsewhere; nothing restores the lookup beside the program.
void setDefaultSongResourceOverride(std::optional<std::filesystem::path> folder);

} // namespace qv
