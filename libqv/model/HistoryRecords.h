/*
 * Declares the version-history records: commit identities, project-state snapshots, branches,
 * version tags and song metadata. Each record lists its fields once through fields(), and the
 * shared field-wise equality and JSON codec are derived from that list. CommitID orders and hashes
 * by its hash text alone, so it can key both ordered and unordered containers.
 */
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "ProjectState.h"

namespace qv {

// A commit's identity: its digest as 64 lower-case hexadecimal digits. Not validated; compared exactly.
struct CommitID {
    std::string hash;

    // The one-entry list lets the generic codec read and write a CommitID as an object with a
    // single "hash" key.
    static constexpr auto fields() { return std::tuple{field("hash", &CommitID::hash)}; }
    // As a non-template friend, this is chosen over the generic field-wise operator== template. So
    // CommitID never goes through the Unicode-aware text comparison.
    friend bool operator==(const CommitID& a, const CommitID& b) { return a.hash == b.hash; }
    // Orders by plain lexicographic comparison of the hash strings.
    friend auto operator<=>(const CommitID& a, const CommitID& b) { return a.hash <=> b.hash; }
};

struct Snapshot {
    CommitID commitID;
    ProjectState state;
    Date createdAt;

    // Snapshot equality compares the commit, the whole project state and the creation date through
    // these three entries.
    static constexpr auto fields() {
        return std::tuple{field("commitID", &Snapshot::commitID), field("state", &Snapshot::state),
                          field("createdAt", &Snapshot::createdAt)};
    }
};

struct Branch {
    std::string name;
    CommitID headCommitID;
    std::string creatorID;

    static constexpr auto fields() {
        return std::tuple{field("name", &Branch::name), field("headCommitID", &Branch::headCommitID),
                          field("creatorID", &Branch::creatorID)};
    }
};

struct VersionTag {
    std::string name;
    CommitID commitID;
    Date createdAt;

    static constexpr auto fields() {
        return std::tuple{field("name", &VersionTag::name), field("commitID", &VersionTag::commitID),
                          field("createdAt", &VersionTag::createdAt)};
    }
};

struct SongMetadata {
    Uuid id;
    std::string name;
    Date createdAt;
    Date updatedAt;
    // Under the field-wise equality, nullopt differs from an empty map, because valueEquals
    // compares has_value first.
    std::optional<std::map<std::string, std::string>> fragmentFileNames;

    // `updatedAt` defaults to `createdAt`.
    static SongMetadata
    make(Uuid id, std::string name, Date createdAt, std::optional<Date> updatedAt = std::nullopt,
         std::optional<std::map<std::string, std::string>> fragmentFileNames = std::nullopt) {
        // Example: make(id, "Demo", d) gives createdAt == updatedAt == d and no fragment file
        // names.
        return SongMetadata{id, std::move(name), createdAt, updatedAt.value_or(createdAt),
                            std::move(fragmentFileNames)};
    }

    static constexpr auto fields() {
        return std::tuple{field("id", &SongMetadata::id), field("name", &SongMetadata::name),
                          field("createdAt", &SongMetadata::createdAt),
                          field("updatedAt", &SongMetadata::updatedAt),
                          field("fragmentFileNames", &SongMetadata::fragmentFileNames)};
    }
};

} // namespace qv

// Hashes only the hash string, which agrees with CommitID equality, so equal IDs land in the same
// bucket.
template <> struct std::hash<qv::CommitID> {
    std::size_t operator()(const qv::CommitID& id) const noexcept {
        return std::hash<std::string>{}(id.hash);
    }
};
