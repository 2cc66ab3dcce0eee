#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "DatabaseConnectionProvider.h"
#include "SongFolderProvider.h"
#include "vcs/Commit.h"

namespace qv {

// The commits of a song database in their wire form, for the sync. Reads of a song without a
// database give nothing and create nothing; an import creates the folder and the tables it needs.
class CommitServiceProtocol {
public:
    virtual ~CommitServiceProtocol() = default;
    virtual std::unordered_set<std::string> commitHashes(const std::filesystem::path& songFolder) = 0;
    // The stored commits among `ids`, each once, in table order; requested ids not stored are left out.
    virtual std::vector<CommitDTO> commitDTOs(const std::filesystem::path& songFolder,
                                              const std::vector<std::string>& ids) = 0;
    // Stores the commits the database lacks, with their dates, in one transaction; a commit holding an
    // event of a kind this version does not know is skipped.
    virtual void importCommitDTOs(const std::filesystem::path& songFolder,
                                  const std::vector<CommitDTO>& commits) = 0;

    // The same for a user's own song.
    std::unordered_set<std::string> commitHashes(std::string_view userID, const Uuid& songID);
    std::vector<CommitDTO> commitDTOs(std::string_view userID, const Uuid& songID,
                                      const std::vector<std::string>& ids);
    void importCommitDTOs(std::string_view userID, const Uuid& songID, const std::vector<CommitDTO>& commits);
    virtual const SongFolderProviding& folderProvider() const = 0;
};

class CommitService : public CommitServiceProtocol {
public:
    CommitService(const DatabaseConnectionProvider& db, const SongFolderProviding& folders);
    static CommitService& shared();

    const DatabaseConnectionProvider& db;
    const SongFolderProviding& folders;

    using CommitServiceProtocol::commitDTOs;
    using CommitServiceProtocol::commitHashes;
    using CommitServiceProtocol::importCommitDTOs;
    std::unordered_set<std::string> commitHashes(const std::filesystem::path& songFolder) override;
    std::vector<CommitDTO> commitDTOs(const std::filesystem::path& songFolder,
                                      const std::vector<std::string>& ids) override;
    void importCommitDTOs(const std::filesystem::path& songFolder,
                          const std::vector<CommitDTO>& commits) override;
    const SongFolderProviding& folderProvider() const override { return folders; }
};

} // namespace qv
