#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "model/HistoryRecords.h"
#include "model/Json.h"

namespace qv {

// The branch every history starts on.
inline constexpr std::string_view mainBranchName = "main";

// Why a branch or tag name (`kind`: "branch", "tag") cannot be sent to a server, as a sentence to
// show, or none when it can. A name travels as the "/"-separated parts of a request path, where an
// empty, "." or ".." part is folded away, so those parts are refused, and so is a name over 1024
// bytes. The sync decides what it sends by this rule, and a branch the user makes must pass it.
std::optional<std::string> syncNameProblem(std::string_view name, std::string_view kind = "branch");

// What the client last learned about one branch on a server.
struct RemoteBranch {
    std::string name;
    std::string remoteName;
    CommitID headCommitID;
    std::int64_t version = 0;
    Date lastFetched;

    // lastFetched is now; the branch's creator is not kept.
    static RemoteBranch fromBranch(const Branch& branch, std::string remoteName, std::int64_t version);

    // remoteName + "/" + name; not unique across songs.
    std::string id() const { return remoteName + "/" + name; }

    static constexpr auto fields() {
        return std::tuple{field("name", &RemoteBranch::name), field("remoteName", &RemoteBranch::remoteName),
                          field("headCommitID", &RemoteBranch::headCommitID),
                          field("version", &RemoteBranch::version),
                          field("lastFetched", &RemoteBranch::lastFetched)};
    }
};

template <> nlohmann::json toJson<RemoteBranch>(const RemoteBranch& value, DateForm dates);
template <> RemoteBranch fromJson<RemoteBranch>(const nlohmann::json& json, DateForm dates);
template <> std::string toJsonText<RemoteBranch>(const RemoteBranch& value, DateForm dates);
template <> RemoteBranch fromJsonText<RemoteBranch>(std::string_view text, DateForm dates);

} // namespace qv
