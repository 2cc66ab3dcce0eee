#pragma once

// What the project service's sources share; only they include this.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "DatabaseSupport.h"
#include "ProjectService.h"

namespace qv::projectstore {

std::string selectSql(const TableHandle& table, std::initializer_list<const ColumnHandle*> columns,
                      std::string_view tail = {});
std::string insertSql(const TableHandle& table, std::initializer_list<const ColumnHandle*> columns,
                      std::string_view verb = "INSERT");
std::unordered_set<std::string> storedKeys(SQLite::Database& conn, const TableHandle& table,
                                           const ColumnHandle& key);
bool pathExists(const std::filesystem::path& path);
std::string registryKey(const std::string& databasePath);

// The branch heads this process last loaded from or saved to each song database. A save may change a
// stored branch row only while it still holds that head (or when the saved head descends from it), so
// two writers of one song never silently cut each other's commits off their branches.
class KnownBranchHeads {
public:
    using Heads = std::unordered_map<std::string, std::string>; // branch name to head

    static KnownBranchHeads& instance() {
        static KnownBranchHeads known;
        return known;
    }
    void set(const std::string& databasePath, const BranchMap& branches, const TagMap& tags) {
        Known known{identityOf(databasePath), {}, {}};
        for (const auto& [name, branch] : branches)
            known.heads.emplace(name, branch.headCommitID.hash);
        for (const auto& [name, tag] : tags)
            known.tags.emplace(name, tag.commitID.hash);
        std::lock_guard lock(mutex_);
        known_.insert_or_assign(registryKey(databasePath), std::move(known));
    }
    std::optional<Heads> get(const std::string& databasePath) {
        auto known = find(databasePath);
        return known ? std::optional(std::move(known->heads)) : std::nullopt;
    }
    // The tags (name to commit) last loaded from or saved to the database.
    std::optional<Heads> tags(const std::string& databasePath) {
        auto known = find(databasePath);
        return known ? std::optional(std::move(known->tags)) : std::nullopt;
    }

private:
    // A database file removed and made again under the same name is another database: what was seen in
    // the old one says nothing about it (inode numbers are reused, birth times are not).
    struct Identity {
        std::uint64_t device = 0, inode = 0;
        std::int64_t born = 0;
        bool operator==(const Identity&) const = default;
    };
    struct Known {
        Identity identity;
        Heads heads, tags;
    };
    static Identity identityOf(const std::string& path) {
        struct statx st {};
        if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0) return {};
        return {(std::uint64_t(st.stx_dev_major) << 32) | st.stx_dev_minor, st.stx_ino,
                (st.stx_mask & STATX_BTIME) ? std::int64_t(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec
                                            : 0};
    }
    std::optional<Known> find(const std::string& databasePath) {
        const Identity identity = identityOf(databasePath);
        std::lock_guard lock(mutex_);
        const auto it = known_.find(registryKey(databasePath));
        if (it == known_.end() || !(it->second.identity == identity)) return std::nullopt;
        return it->second;
    }

    std::mutex mutex_;
    std::unordered_map<std::string, Known> known_;
};

} // namespace qv::projectstore
