/*
 * Checks branch and tag names before they are sent to a server, and converts RemoteBranch records
 * to and from JSON through their fields() list. Converts merge conflict sets between the local
 * form, named by source and target branch, and the remote form, named by local and
 * remote-qualified branch. fromMergeConflictSet prefixes the source branch with the remote name,
 * and toMergeConflictSet strips that prefix again.
 */
#include "vcs/RemoteBranch.h"

#include "model/JsonCodec.h"
#include "vcs/FieldOrderJson.h"
#include "vcs/RemoteMergeConflictSet.h"

namespace qv {

std::optional<std::string> syncNameProblem(std::string_view name, std::string_view kind) {
    const auto refused = [&](std::string_view why) {
        return "The " + std::string(kind) + " name cannot be sent to the server: " + std::string(why) + ".";
    };
    // These checks run first, so in the loop below every part between slashes is non-empty and
    // only "." and ".." remain to refuse. The size limit counts bytes, not characters.
    if (name.empty()) return refused("it is empty");
    if (name.size() > 1024) return refused("it is longer than 1024 bytes");
    if (name.front() == '/') return refused("it starts with \"/\"");
    if (name.back() == '/') return refused("it ends with \"/\"");
    if (name.find("//") != std::string_view::npos) return refused("it holds \"//\"");
    // For "a/./b" the parts are "a" and then ".", which is refused as a part between slashes,
    // while a bare ".." gives "it is \"..\"" instead. The last part, with no slash after it, ends
    // the walk with no problem.
    for (std::size_t start = 0;;) {
        const std::size_t slash = name.find('/', start);
        const std::string_view part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
        if (part == "." || part == "..")
            return refused(part.size() == name.size() ? "it is \"" + std::string(part) + "\""
                                                      : "\"" + std::string(part) + "\" cannot be a part between slashes");
        if (slash == std::string_view::npos) return std::nullopt;
        start = slash + 1;
    }
}

RemoteBranch RemoteBranch::fromBranch(const Branch& branch, std::string remoteName, std::int64_t version) {
    return RemoteBranch{branch.name, std::move(remoteName), branch.headCommitID, version, Date::now()};
}

template <> nlohmann::json toJson<RemoteBranch>(const RemoteBranch& value, DateForm dates) {
    nlohmann::json out;
    codec::write(out, value, dates);
    return out;
}
template <> RemoteBranch fromJson<RemoteBranch>(const nlohmann::json& json, DateForm dates) {
    RemoteBranch value;
    codec::read(json, value, dates);
    return value;
}
template <> std::string toJsonText<RemoteBranch>(const RemoteBranch& value, DateForm dates) {
    return detail::fieldOrderText<RemoteBranch>(toJson<RemoteBranch>(value, dates));
}
template <> RemoteBranch fromJsonText<RemoteBranch>(std::string_view text, DateForm dates) {
    return fromJson<RemoteBranch>(parseJson(text), dates);
}

// Takes the set by value and moves its strings and conflicts out. The target (ours) branch becomes
// the local one, and the source becomes remoteName + "/" + sourceBranch, for example
// "origin/feature".
RemoteMergeConflictSet RemoteMergeConflictSet::fromMergeConflictSet(MergeConflictSet set,
                                                                    const std::string& remoteName) {
    return RemoteMergeConflictSet{set.id,
                                  std::move(set.targetBranch),
                                  remoteName + "/" + set.sourceBranch,
                                  std::move(set.commonAncestor),
                                  std::move(set.targetHead),
                                  std::move(set.sourceHead),
                                  std::move(set.conflicts)};
}

MergeConflictSet RemoteMergeConflictSet::toMergeConflictSet() const {
    std::string source = remoteBranch;
    // Example: "origin/feature/" skips the trailing slash, finds the slash at 6 and keeps
    // "feature", while "origin/team/x" keeps only "x". A name with no slash is kept whole.
    if (remoteBranch.find('/') != std::string::npos) {
        // The last non-empty piece between slashes; slashes only give the whole text back.
        std::size_t end = remoteBranch.size();
        while (end > 0 && remoteBranch[end - 1] == '/')
            --end;
        if (end > 0) {
            const std::size_t start = remoteBranch.rfind('/', end - 1);
            source = remoteBranch.substr(start == std::string::npos ? 0 : start + 1,
                                         end - (start == std::string::npos ? 0 : start + 1));
        }
    }
    return MergeConflictSet{id,         std::move(source), localBranch, commonAncestor,
                            remoteHead, localHead,         conflicts};
}

// Counts conflicts given either resolution and leaves pending ones out.
std::size_t RemoteMergeConflictSet::resolvedCount() const {
    std::size_t count = 0;
    for (const Conflict& c : conflicts)
        if (c.resolution != Conflict::ConflictResolution::pending) ++count;
    return count;
}

// Overwrites every resolution, including ones already chosen.
void RemoteMergeConflictSet::keepAllLocal() {
    for (Conflict& c : conflicts)
        c.resolution = Conflict::ConflictResolution::keepLocal;
}

void RemoteMergeConflictSet::acceptAllRemote() {
    for (Conflict& c : conflicts)
        c.resolution = Conflict::ConflictResolution::acceptRemote;
}

} // namespace qv
