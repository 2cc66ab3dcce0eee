#include "sync/SyncWire.h"

#include <deque>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "model/Json.h"
#include "net/Json.h"

namespace qv {

namespace {

using nlohmann::json;

std::string errorText(SyncNetworkError::Kind kind, int status) {
    using K = SyncNetworkError::Kind;
    switch (kind) {
    case K::serverError: return "Server error (" + std::to_string(status) + ")";
    case K::httpError: return "HTTP error (" + std::to_string(status) + ")";
    case K::notAuthenticated: return "Not authenticated";
    case K::forbidden: return "Access denied";
    case K::notFound: return "Resource not found";
    case K::conflict: return "Conflict with server state";
    case K::invalidResponse: return "Invalid server response";
    }
    return "Invalid server response";
}

[[noreturn]] void invalid() {
    throw SyncNetworkError(SyncNetworkError::Kind::invalidResponse);
}

// Commit answers can hold whole states inside their events.
constexpr int answerDepth = 64;

const json& requiredArray(const json& object, std::string_view key) {
    if (!object.is_object()) throw net::JsonAnswerError("The answer is not a JSON object");
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        throw net::JsonAnswerError("The member \"" + std::string(key) + "\" is missing");
    if (!it->is_array()) throw net::JsonAnswerError("The member \"" + std::string(key) + "\" is not an array");
    return *it;
}

CommitDTO readCommit(const json& item) {
    if (!item.is_object()) throw net::JsonAnswerError("A commit is not a JSON object");
    // The date is checked here so that its failure names the text, as the server sent it.
    const std::string createdAt = net::requiredString(item, "createdAt");
    if (!net::parseRfc3339(createdAt)) throw net::JsonAnswerError("Cannot decode date: " + createdAt.substr(0, 64));
    CommitDTO dto = fromJson<CommitDTO>(item, DateForm::iso8601Fractional);
    if (!syncwire::isCommitHash(dto.hash)) invalid();
    for (const std::string& parent : dto.parentHashes)
        if (!syncwire::isCommitHash(parent) || parent == dto.hash) invalid();
    return dto;
}

} // namespace

SyncNetworkError::SyncNetworkError(Kind kind, int status)
    : Error(errorText(kind, status))
    , kind_(kind)
    , status_(status) {}

void SyncNetworkError::validate(int status) {
    if (status >= 200 && status <= 299) return;
    switch (status) {
    case 401: throw SyncNetworkError(Kind::notAuthenticated, status);
    case 403: throw SyncNetworkError(Kind::forbidden, status);
    case 404: throw SyncNetworkError(Kind::notFound, status);
    case 409: throw SyncNetworkError(Kind::conflict, status);
    default: break;
    }
    if (status >= 500 && status <= 599) throw SyncNetworkError(Kind::serverError, status);
    throw SyncNetworkError(Kind::httpError, status);
}

namespace syncwire {

bool isCommitHash(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

QByteArray branchUpdateRequest(const std::string& head, std::int64_t expectedVersion) {
    json body = json::object();
    body["head"] = head;
    body["expectedVersion"] = expectedVersion;
    return QByteArray::fromStdString(body.dump());
}

QByteArray fetchCommitsRequest(const HashSet& knownHashes) {
    json hashes = json::array();
    for (const std::string& hash : knownHashes)
        hashes.push_back(hash);
    json body = json::object();
    body["knownHashes"] = std::move(hashes);
    return QByteArray::fromStdString(body.dump());
}

QByteArray pushCommitsRequest(const std::vector<CommitDTO>& commits) {
    json list = json::array();
    for (const CommitDTO& commit : commits)
        list.push_back(qv::toJson<CommitDTO>(commit, DateForm::iso8601));
    json body = json::object();
    body["commits"] = std::move(list);
    return QByteArray::fromStdString(body.dump());
}

nlohmann::json toJson(const RemoteBranchInfo& branch) {
    json out = json::object();
    out["name"] = branch.name;
    out["headCommitHash"] = branch.headCommitHash;
    out["version"] = branch.version;
    return out;
}

RemoteBranchInfo remoteBranchInfoFromJson(const nlohmann::json& item) {
    return RemoteBranchInfo{net::requiredString(item, "name"), net::requiredString(item, "headCommitHash"),
                            net::requiredInt64(item, "version")};
}

std::vector<RemoteBranchInfo> readBranches(const QByteArray& body) {
    const json answer = net::parseStrictJson(body);
    std::vector<RemoteBranchInfo> branches;
    for (const json& item : requiredArray(answer, "branches")) {
        RemoteBranchInfo branch = remoteBranchInfoFromJson(item);
        if (branch.name.empty() || !isCommitHash(branch.headCommitHash)) invalid();
        branches.push_back(std::move(branch));
    }
    return branches;
}

BranchUpdateResult readBranchUpdate(const QByteArray& body) {
    const json answer = net::parseStrictJson(body);
    const std::optional<bool> success = net::optionalBool(answer, "success");
    if (!success) throw net::JsonAnswerError("The member \"success\" is missing");
    const auto newVersion = net::optionalInt64(answer, "newVersion");
    if (*success && newVersion) return {BranchUpdateResult::success{*newVersion}};
    const auto conflictHead = net::optionalString(answer, "conflictHead");
    const auto conflictVersion = net::optionalInt64(answer, "conflictVersion");
    if (conflictHead && conflictVersion) {
        if (!isCommitHash(*conflictHead)) invalid();
        return {BranchUpdateResult::conflict{*conflictHead, *conflictVersion}};
    }
    invalid();
}

std::vector<CommitDTO> readCommits(const QByteArray& body, bool requireTotalCount) {
    const json answer = net::parseStrictJson(body, answerDepth);
    const json& list = requiredArray(answer, "commits");
    if (requireTotalCount) net::requiredInt64(answer, "totalCount", 0);
    std::vector<CommitDTO> commits;
    commits.reserve(list.size());
    for (const json& item : list)
        commits.push_back(readCommit(item));
    return commits;
}

std::int64_t readInsertedCount(const QByteArray& body) {
    return net::requiredInt64(net::parseStrictJson(body), "insertedCount", 0);
}

HashSet readHashes(const QByteArray& body) {
    const json answer = net::parseStrictJson(body);
    HashSet hashes;
    for (const json& item : requiredArray(answer, "hashes")) {
        if (!item.is_string()) throw net::JsonAnswerError("A hash is not a string");
        std::string hash = item.get<std::string>();
        if (!isCommitHash(hash)) invalid();
        hashes.insert(std::move(hash));
    }
    return hashes;
}

void checkBatch(const std::vector<CommitDTO>& commits, const HashSet& known, bool allowOutsideParents) {
    // Kahn's order over the batch: what cannot be ordered lies on a cycle.
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(commits.size());
    for (std::size_t i = 0; i < commits.size(); ++i)
        if (!index.emplace(commits[i].hash, i).second) invalid(); // one hash, two contents
    std::vector<std::size_t> waitingOn(commits.size(), 0);
    std::vector<std::vector<std::size_t>> children(commits.size());
    for (std::size_t i = 0; i < commits.size(); ++i) {
        for (const std::string& parent : commits[i].parentHashes) {
            if (const auto it = index.find(parent); it != index.end()) {
                ++waitingOn[i];
                children[it->second].push_back(i);
            } else if (!allowOutsideParents && !known.contains(parent)) {
                invalid();
            }
        }
    }
    std::deque<std::size_t> ready;
    for (std::size_t i = 0; i < commits.size(); ++i)
        if (waitingOn[i] == 0) ready.push_back(i);
    std::size_t ordered = 0;
    while (!ready.empty()) {
        const std::size_t i = ready.front();
        ready.pop_front();
        ++ordered;
        for (const std::size_t child : children[i])
            if (--waitingOn[child] == 0) ready.push_back(child);
    }
    if (ordered != commits.size()) invalid();
}

} // namespace syncwire

} // namespace qv
