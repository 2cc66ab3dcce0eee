#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/Fields.h"
#include "model/Uuid.h"

namespace qv {

// One unit of file-level sync work waiting in the queue. Two operations are the same work exactly
// when their ids are equal; the queue refuses (or updates) a second one of the same id.
struct SyncOperation {
#define QV_SYNC_FIELD(Type, name) field(#name, &Type::name)
    struct UploadDatabase {
        Uuid songID;
        std::string songName;
        static constexpr auto fields() {
            return std::tuple{QV_SYNC_FIELD(UploadDatabase, songID), QV_SYNC_FIELD(UploadDatabase, songName)};
        }
    };
    struct DownloadDatabase {
        Uuid songID;
        std::string songName;
        static constexpr auto fields() {
            return std::tuple{QV_SYNC_FIELD(DownloadDatabase, songID), QV_SYNC_FIELD(DownloadDatabase, songName)};
        }
    };
    struct UploadFragment {
        Uuid songID;
        std::string songName;
        Uuid fragmentID;
        std::string audioFileName;
        static constexpr auto fields() {
            return std::tuple{QV_SYNC_FIELD(UploadFragment, songID), QV_SYNC_FIELD(UploadFragment, songName),
                              QV_SYNC_FIELD(UploadFragment, fragmentID),
                              QV_SYNC_FIELD(UploadFragment, audioFileName)};
        }
    };
    struct DownloadFragment {
        Uuid songID;
        std::string songName;
        Uuid fragmentID;
        std::optional<std::string> audioFileName;
        // A song shared with the user: the file goes into its shared folder under this owner.
        std::optional<std::string> ownerID;
        static constexpr auto fields() {
            return std::tuple{QV_SYNC_FIELD(DownloadFragment, songID), QV_SYNC_FIELD(DownloadFragment, songName),
                              QV_SYNC_FIELD(DownloadFragment, fragmentID),
                              QV_SYNC_FIELD(DownloadFragment, audioFileName),
                              QV_SYNC_FIELD(DownloadFragment, ownerID)};
        }
    };
    struct CreateSong {
        Uuid songID;
        std::string songName;
        static constexpr auto fields() {
            return std::tuple{QV_SYNC_FIELD(CreateSong, songID), QV_SYNC_FIELD(CreateSong, songName)};
        }
    };
    struct DeleteSong {
        Uuid songID;
        static constexpr auto fields() { return std::tuple{QV_SYNC_FIELD(DeleteSong, songID)}; }
    };
    struct DeleteFragment {
        Uuid songID;
        Uuid fragmentID;
        static constexpr auto fields() {
            return std::tuple{QV_SYNC_FIELD(DeleteFragment, songID), QV_SYNC_FIELD(DeleteFragment, fragmentID)};
        }
    };
    struct UploadSharedDatabase {
        std::string ownerID;
        Uuid songID;
        std::string songName;
        static constexpr auto fields() {
            return std::tuple{QV_SYNC_FIELD(UploadSharedDatabase, ownerID),
                              QV_SYNC_FIELD(UploadSharedDatabase, songID),
                              QV_SYNC_FIELD(UploadSharedDatabase, songName)};
        }
    };
    struct UploadSharedFragment {
        std::string ownerID;
        Uuid songID;
        std::string songName;
        Uuid fragmentID;
        std::string audioFileName;
        static constexpr auto fields() {
            return std::tuple{QV_SYNC_FIELD(UploadSharedFragment, ownerID),
                              QV_SYNC_FIELD(UploadSharedFragment, songID),
                              QV_SYNC_FIELD(UploadSharedFragment, songName),
                              QV_SYNC_FIELD(UploadSharedFragment, fragmentID),
                              QV_SYNC_FIELD(UploadSharedFragment, audioFileName)};
        }
    };
    struct PushCommits {
        Uuid songID;
        std::vector<std::string> commitHashes;
        std::optional<std::string> ownerID;
        static constexpr auto fields() {
            return std::tuple{QV_SYNC_FIELD(PushCommits, songID), QV_SYNC_FIELD(PushCommits, commitHashes),
                              QV_SYNC_FIELD(PushCommits, ownerID)};
        }
    };
    struct PullCommits {
        Uuid songID;
        std::optional<std::string> sinceHash;
        std::optional<std::string> ownerID;
        static constexpr auto fields() {
            return std::tuple{QV_SYNC_FIELD(PullCommits, songID), QV_SYNC_FIELD(PullCommits, sinceHash),
                              QV_SYNC_FIELD(PullCommits, ownerID)};
        }
    };
    struct PushBranchHead {
        Uuid songID;
        std::string branch;
        std::string head;
        std::int64_t expectedVersion = 0;
        // A song shared with the user: its branch version is kept in its shared folder under this owner.
        std::optional<std::string> ownerID;
        static constexpr auto fields() {
            return std::tuple{QV_SYNC_FIELD(PushBranchHead, songID), QV_SYNC_FIELD(PushBranchHead, branch),
                              QV_SYNC_FIELD(PushBranchHead, head), QV_SYNC_FIELD(PushBranchHead, expectedVersion),
                              QV_SYNC_FIELD(PushBranchHead, ownerID)};
        }
    };
    struct PullBranches {
        Uuid songID;
        std::optional<std::string> ownerID;
        static constexpr auto fields() {
            return std::tuple{QV_SYNC_FIELD(PullBranches, songID), QV_SYNC_FIELD(PullBranches, ownerID)};
        }
    };
    struct PushTag {
        Uuid songID;
        std::string tagName;
        std::string commitHash;
        static constexpr auto fields() {
            return std::tuple{QV_SYNC_FIELD(PushTag, songID), QV_SYNC_FIELD(PushTag, tagName),
                              QV_SYNC_FIELD(PushTag, commitHash)};
        }
    };
    struct DeleteTag {
        Uuid songID;
        std::string tagName;
        static constexpr auto fields() {
            return std::tuple{QV_SYNC_FIELD(DeleteTag, songID), QV_SYNC_FIELD(DeleteTag, tagName)};
        }
    };
    struct PullTags {
        Uuid songID;
        static constexpr auto fields() { return std::tuple{QV_SYNC_FIELD(PullTags, songID)}; }
    };
#undef QV_SYNC_FIELD

    using Value = std::variant<UploadDatabase, DownloadDatabase, UploadFragment, DownloadFragment, CreateSong,
                               DeleteSong, DeleteFragment, UploadSharedDatabase, UploadSharedFragment,
                               PushCommits, PullCommits, PushBranchHead, PullBranches, PushTag, DeleteTag,
                               PullTags>;
    Value value;

    // The kind's name, also its JSON member name: "uploadDatabase" ... "pullTags".
    std::string_view kind() const;
    // "upload-frag-<SONG>-<FRAGMENT>" and the like; computed on every call.
    std::string id() const;
    // The song the work belongs to.
    const Uuid& songID() const;

    // {"<kind>": {fields}}; absent optional fields are left out.
    nlohmann::json toJson() const;
    std::string toJsonText() const;
    // Throws JsonError: not an object, not exactly one kind member ("Invalid number of keys found,
    // expected one."), a required field missing or of the wrong type, a UUID that does not parse.
    static SyncOperation fromJson(const nlohmann::json& json);
    static SyncOperation fromJsonText(std::string_view text);
};

inline constexpr std::string_view invalidKindCountMessage = "Invalid number of keys found, expected one.";

} // namespace qv
