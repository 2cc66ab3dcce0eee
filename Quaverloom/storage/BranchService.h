#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "DatabaseConnectionProvider.h"
#include "SongFolderProvider.h"
#include "vcs/RemoteBranch.h"

namespace qv {

// The sync's own rows of a song database: the server's version of each branch and the last fetched
// heads of remote branches. Reads of a song without a database give nothing and create nothing.
class BranchServiceProtocol {
public:
    virtual ~BranchServiceProtocol() = default;
    virtual std::optional<std::int64_t> branchVersion(const std::filesystem::path& songFolder,
                                                      std::string_view branchName) = 0;
    virtual void setBranchVersion(const std::filesystem::path& songFolder, std::string_view branchName,
                                  std::int64_t version) = 0;
    virtual std::optional<RemoteBranch> remoteBranch(const std::filesystem::path& songFolder,
                                                     std::string_view remoteName,
                                                     std::string_view branchName) = 0;
    virtual void saveRemoteBranch(const std::filesystem::path& songFolder, const RemoteBranch& branch) = 0;
    // The server's head of a branch and the version the next head update must name, in one
    // transaction: whoever updates the head next reads a version that matches the stored head.
    virtual void saveServerBranch(const std::filesystem::path& songFolder, const RemoteBranch& branch) = 0;

    // The same for a user's own song.
    void setBranchVersion(std::string_view userID, const Uuid& songID, std::string_view branchName,
                          std::int64_t version);
    virtual const SongFolderProviding& folderProvider() const = 0;
};

class BranchService : public BranchServiceProtocol {
public:
    BranchService(const DatabaseConnectionProvider& db, const SongFolderProviding& folders);
    static BranchService& shared();

    const DatabaseConnectionProvider& db;
    const SongFolderProviding& folders;

    using BranchServiceProtocol::setBranchVersion;
    std::optional<std::int64_t> branchVersion(const std::filesystem::path& songFolder,
                                              std::string_view branchName) override;
    void setBranchVersion(const std::filesystem::path& songFolder, std::string_view branchName,
                          std::int64_t version) override;
    std::optional<RemoteBranch> remoteBranch(const std::filesystem::path& songFolder,
                                             std::string_view remoteName,
                                             std::string_view branchName) override;
    void saveRemoteBranch(const std::filesystem::path& songFolder, const RemoteBranch& branch) override;
    void saveServerBranch(const std::filesystem::path& songFolder, const RemoteBranch& branch) override;
    const SongFolderProviding& folderProvider() const override { return folders; }
};

// The stored head of one remote branch, read on an open connection whose tables are up to date.
std::optional<RemoteBranch> readRemoteBranch(SQLite::Database& conn, const DatabaseConnectionProvider& db,
                                             std::string_view remoteName, std::string_view branchName);

} // namespace qv
