#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "model/DAWEvent.h"
#include "model/HistoryRecords.h"
#include "model/Json.h"

namespace qv {

// One recorded change of a song. Its id is the digest of its content (see computeHash); commits
// read back from storage or received from a peer keep the id they carry.
//
// Aggregate initialisation in field order is the memberwise form: it sets every field as given and
// computes or checks nothing.
struct Commit {
    CommitID id;
    std::vector<CommitID> parentIDs;
    std::string authorID;
    std::vector<DAWEvent> events;
    std::string message;
    Date createdAt;

    // Every commit the system makes is made here: createdAt is now and id the digest of the rest.
    static Commit make(std::vector<CommitID> parentIDs, std::string authorID, std::vector<DAWEvent> events,
                       std::string message);

    // SHA-256 over: the parents' hashes sorted and joined with ",", 0x00, the author, 0x00, the
    // events as compact JSON with sorted keys and numeric dates (nothing when they cannot be
    // written), 0x00, the message; as 64 lower-case hexadecimal digits. createdAt plays no part.
    static std::string computeHash(const std::vector<CommitID>& parentIDs, std::string_view authorID,
                                   const std::vector<DAWEvent>& events, std::string_view message);

    static constexpr auto fields() {
        return std::tuple{field("id", &Commit::id),
                          field("parentIDs", &Commit::parentIDs),
                          field("authorID", &Commit::authorID),
                          field("events", &Commit::events),
                          field("message", &Commit::message),
                          field("createdAt", &Commit::createdAt)};
    }
};

// The flat wire form of a commit, as the song database and the sync server exchange it.
struct CommitDTO {
    std::string hash;
    std::vector<std::string> parentHashes;
    std::string authorID;
    std::vector<DAWEvent> events;
    std::string message;
    Date createdAt;

    static CommitDTO fromCommit(const Commit& commit);
    // The carried hash is trusted unchanged: a peer's digest cannot be recomputed here.
    Commit toCommit() const;

    static constexpr auto fields() {
        return std::tuple{
            field("hash", &CommitDTO::hash),         field("parentHashes", &CommitDTO::parentHashes),
            field("authorID", &CommitDTO::authorID), field("events", &CommitDTO::events),
            field("message", &CommitDTO::message),   field("createdAt", &CommitDTO::createdAt)};
    }
};

// JSON forms (keys in field order; every key required; unknown keys ignored). They throw JsonError.
template <> nlohmann::json toJson<Commit>(const Commit& value, DateForm dates);
template <> Commit fromJson<Commit>(const nlohmann::json& json, DateForm dates);
template <> std::string toJsonText<Commit>(const Commit& value, DateForm dates);
template <> Commit fromJsonText<Commit>(std::string_view text, DateForm dates);
template <> nlohmann::json toJson<CommitDTO>(const CommitDTO& value, DateForm dates);
template <> CommitDTO fromJson<CommitDTO>(const nlohmann::json& json, DateForm dates);
template <> std::string toJsonText<CommitDTO>(const CommitDTO& value, DateForm dates);
template <> CommitDTO fromJsonText<CommitDTO>(std::string_view text, DateForm dates);

} // namespace qv
