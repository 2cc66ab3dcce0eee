#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "DatabaseConnectionProvider.h"
#include "SongFolderProvider.h"
#include "log/Logger.h"

namespace qv {

// Which audio fragments a song's history refers to, for the sync's uploads and downloads. Both
// queries read every stored snapshot and every commit (fragments added after the newest snapshot
// included), and neither creates a database.
class FragmentServiceProtocol {
public:
    virtual ~FragmentServiceProtocol() = default;
    // Referenced fragments whose file is present in the song's "audio" folder; never throws (errors are
    // logged and give an empty list).
    virtual std::vector<Uuid> localFragmentIDs(std::string_view userID, const Uuid& songID) = 0;
    // Every referenced fragment with its file name; throws when the database cannot be read.
    virtual std::unordered_map<Uuid, std::string> referencedFragments(std::string_view userID,
                                                                      const Uuid& songID) = 0;
    // The same as localFragmentIDs for a song stored in `songFolder` (a shared song's folder too).
    virtual std::vector<Uuid> localFragmentIDsIn(const std::filesystem::path& songFolder) {
        (void)songFolder;
        return {};
    }
    // The same as referencedFragments for a song stored in `songFolder`.
    virtual std::unordered_map<Uuid, std::string> referencedFragmentsIn(const std::filesystem::path& songFolder) {
        (void)songFolder;
        return {};
    }
};

class FragmentService : public FragmentServiceProtocol {
public:
    FragmentService(const DatabaseConnectionProvider& db, const SongFolderProviding& folders);
    static FragmentService& shared();

    const Logger logger{"Fragment"};
    const DatabaseConnectionProvider& db;
    const SongFolderProviding& folders;

    std::vector<Uuid> localFragmentIDs(std::string_view userID, const Uuid& songID) override;
    std::vector<Uuid> localFragmentIDsIn(const std::filesystem::path& songFolder) override;
    std::unordered_map<Uuid, std::string> referencedFragments(std::string_view userID,
                                                              const Uuid& songID) override;
    std::unordered_map<Uuid, std::string> referencedFragmentsIn(const std::filesystem::path& songFolder) override;

private:
    // Fragment id to file name over the whole history, later rows replacing earlier ones; nothing when
    // the song has no database. File names that are not one safe component are logged and left out.
    std::optional<std::unordered_map<Uuid, std::string>> collect(const std::filesystem::path& songFolder);
};

} // namespace qv
