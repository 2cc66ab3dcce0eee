#pragma once

// The commit sync's requests and the readers of the server's answers. Readers trust nothing: every
// hash is checked for its form, commit batches for their parents, and any answer that is not the
// expected JSON is an error, never a crash.

#include <QByteArray>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "model/Error.h"
#include "sync/SyncTypes.h"
#include "vcs/Commit.h"

namespace qv {

// The failures the network client itself reports; what() is the user-facing text.
class SyncNetworkError : public Error {
public:
    enum class Kind { serverError, httpError, notAuthenticated, forbidden, notFound, conflict, invalidResponse };

    explicit SyncNetworkError(Kind kind, int status = 0);
    Kind kind() const { return kind_; }
    int status() const { return status_; }

    // Accepts 2xx; anything else is the matching error.
    static void validate(int status);

private:
    Kind kind_;
    int status_;
};

// The answer to a branch-head update.
struct BranchUpdateResult {
    struct success {
        std::int64_t newVersion = 0;
    };
    struct conflict {
        std::string serverHead;
        std::int64_t serverVersion = 0;
    };
    std::variant<success, conflict> value;
};

using HashSet = std::unordered_set<std::string>;

namespace syncwire {

// 64 lower-case hexadecimal digits.
bool isCommitHash(std::string_view text);

// A branch or tag name as the tail of a request path: its "/" stay separators (the server takes the
// rest of the path as the name) and each part between them is percent-encoded. Empty when the name
// cannot travel so (syncNameProblem says why).
QByteArray namePath(std::string_view name);

// Request bodies. Upload dates are written in whole seconds.
QByteArray branchUpdateRequest(const std::string& head, std::int64_t expectedVersion);
QByteArray fetchCommitsRequest(const HashSet& knownHashes);
QByteArray pushCommitsRequest(const std::vector<CommitDTO>& commits);

// Answer readers. They throw net::JsonAnswerError for an answer that is not the expected JSON,
// JsonError for a commit that is not one, and SyncNetworkError(invalidResponse) for values that
// break the rules (hash forms, duplicate commits, parents, cycles).
std::vector<RemoteBranchInfo> readBranches(const QByteArray& body);
BranchUpdateResult readBranchUpdate(const QByteArray& body);
// The "commits" of a fetch answer; with `requireTotalCount`, "totalCount" must be there too.
// Read as a stream, commit by commit; any answer outside the plain form is left to
// readCommitsDocument, so both give the same commits or the same error.
std::vector<CommitDTO> readCommits(const QByteArray& body, bool requireTotalCount);
// The same reader over the whole parsed document.
std::vector<CommitDTO> readCommitsDocument(const QByteArray& body, bool requireTotalCount);
std::int64_t readInsertedCount(const QByteArray& body);
HashSet readHashes(const QByteArray& body);

// A batch of received commits is usable when every parent is known or in the batch and the batch
// holds no cycle; parents outside both are allowed only when `allowOutsideParents` (a partial
// history, as "since" gives). Throws SyncNetworkError(invalidResponse).
void checkBatch(const std::vector<CommitDTO>& commits, const HashSet& known, bool allowOutsideParents);

nlohmann::json toJson(const RemoteBranchInfo& branch);
RemoteBranchInfo remoteBranchInfoFromJson(const nlohmann::json& json);

} // namespace syncwire

} // namespace qv
