/*
 * Sends one song's commit and branch requests to the sync server and turns each answer into a
 * future. Each public call builds its path with urlFor and then goes through exchange. exchange
 * asks the token provider for a token, sends one request with a bearer header, a timeout and a
 * size cap, validates the status and parses the body with the call's own reader. On a 404,
 * fetchCommits and getServerCommitHashes fall back to a different request that yields the same
 * result type. Inputs that cannot be encoded fail the future before any token is requested.
 */
#include "sync/SyncNetworkClient.h"

#include <QPromise>

#include <memory>

#include "async/Async.h"
#include "net/Http.h"
#include "async/SyncAsync.h"
#include "sync/SyncError.h"
#include "vcs/RemoteBranch.h"

namespace qv {

namespace {

// Answer caps: a whole history can come in one answer, a branch list cannot be large.
constexpr std::int64_t smallAnswer = 1 << 20;
// Caps in bytes. 1 << 20 is 1 MiB, used for branch lists, branch updates and push counts. 32 << 20
// is 32 MiB, used for the hash list.
constexpr std::int64_t hashesAnswer = 32 << 20;
// 512 << 20 is 536,870,912 bytes, which still fits in int before widening; every commit download
// uses this cap.
constexpr std::int64_t commitsAnswer = 512 << 20;

// A token is sent in a header: anything but visible ASCII would let it add headers of its own.
bool isSendableToken(const std::string& token) {
    if (token.empty()) return false;
    // Visible ASCII runs from 0x21 to 0x7e, so space, tab, CR, LF and any byte above 0x7e (such as
    // UTF-8) are refused. An empty token is refused too, so it counts as no token.
    for (const unsigned char c : token)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}


// Returns an already failed future, so argument checks report through the same channel as network
// errors instead of throwing at the caller.
template <class T> QFuture<T> failNow(std::exception_ptr error) {
    return net::failedFuture<T>(std::move(error));
}

} // namespace

SyncNetworkClient::SyncNetworkClient(QUrl baseURL, SyncTokenProvider authTokenProvider, net::HttpClient* http,
                                     QObject* parent)
    : QObject(parent)
    , baseURL_(std::move(baseURL))
    , authTokenProvider_(std::move(authTokenProvider))
    , http_(http) {
    // When no HTTP layer is given, the client creates one with itself as parent.
    if (!http_) {
        http_ = new net::HttpClient(this);
        ownsHttp_ = true;
    }
}

SyncNetworkClient::~SyncNetworkClient() = default;

QUrl SyncNetworkClient::urlFor(const std::vector<std::string>& segments, const QByteArray& encodedTail) const {
    QByteArray text = baseURL_.toEncoded(QUrl::RemoveQuery | QUrl::RemoveFragment);
    if (!text.endsWith('/')) text += '/';
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i) text += '/';
        // Each segment is percent-encoded as a whole, so a "/" inside one becomes %2F and cannot
        // add a path level.
        text += QByteArray::fromStdString(segments[i]).toPercentEncoding();
    }
    if (!encodedTail.isEmpty()) text += '/' + encodedTail;
    // StrictMode yields an invalid QUrl for malformed text instead of a repaired one.
    return QUrl::fromEncoded(text, QUrl::StrictMode);
}

template <class T>
QFuture<T> SyncNetworkClient::exchange(QByteArray method, QUrl url, std::optional<QByteArray> body,
                                       std::int64_t maxBytes, std::function<T(const net::HttpResponse&)> read,
                                       std::function<QFuture<T>()> fallback404) {
    // One handle is shared by every callback below, and each path settles it exactly once. Its
    // future is returned at once, before the token arrives.
    Pending<T> pending;
    QFuture<std::optional<std::string>> token;
    // A provider that throws synchronously is handled like one that returns no token, so the call
    // fails as not authenticated instead of the exception escaping.
    try {
        token = authTokenProvider_ ? authTokenProvider_() : QtFuture::makeReadyFuture(std::optional<std::string>());
    } catch (...) {
        token = QtFuture::makeReadyFuture(std::optional<std::string>());
    }
    const auto onToken = [this, pending, method, url, body, maxBytes, read,
                          fallback404](const std::optional<std::string>& value) {
        // With no usable token nothing is sent, and the future fails with notAuthenticated.
        if (!value || !isSendableToken(*value))
            return pending.reject(
                std::make_exception_ptr(SyncNetworkError(SyncNetworkError::Kind::notAuthenticated)));
        net::HttpRequest request;
        request.method = method;
        request.url = url;
        request.bearer(*value);
        // The request is abandoned after 30 seconds without activity.
        request.inactivityTimeout = requestTimeout;
        request.maxResponseBytes = maxBytes;
        // Only calls with a body send Content-Type; GET requests carry neither.
        if (body) {
            request.header("Content-Type", "application/json");
            request.body = *body;
        }
        // The client object is the context of the callbacks, which ties them to its lifetime.
        net::settle(
            http_->send(std::move(request)), this,
            [this, pending, read, fallback404](const net::HttpResponse& response) {
                // A 404 hands the whole result to the fallback, whose success or failure settles
                // this call. Status validation and the reader are skipped on that path.
                if (response.status == 404 && fallback404) {
                    net::settle(
                        fallback404(), this, [pending](const T& value) { pending.resolve(value); },
                        [pending](std::exception_ptr error) { pending.reject(error); });
                    return;
                }
                try {
                    // validate throws for a status it rejects; that exception, and any exception
                    // from the reader, becomes the rejection.
                    SyncNetworkError::validate(response.status);
                    pending.resolve(read(response));
                } catch (...) {
                    pending.reject(std::current_exception());
                }
            },
            [pending](std::exception_ptr error) { pending.reject(error); });
    };
    // A provider that fails gives no token.
    net::settle(token, this, onToken, [onToken](std::exception_ptr) { onToken(std::nullopt); });
    return pending.future();
}

QFuture<std::vector<RemoteBranchInfo>> SyncNetworkClient::fetchBranches(Uuid songID) {
    return exchange<std::vector<RemoteBranchInfo>>(
        "GET", urlFor({"api", "songs", songID.toString(), "branches"}), std::nullopt, smallAnswer,
        [](const net::HttpResponse& r) { return syncwire::readBranches(r.body); });
}

QFuture<BranchUpdateResult> SyncNetworkClient::updateBranchHead(Uuid songID, std::string branch, std::string head,
                                                                std::int64_t expectedVersion) {
    // The branch name is checked before it is turned into a path, and the head must be a commit
    // hash. Either failure returns before any token is requested.
    if (auto problem = syncNameProblem(branch))
        return failNow<BranchUpdateResult>(std::make_exception_ptr(UnsendableError(std::move(*problem))));
    // The result is passed to urlFor as the encoded tail, so its slashes stay path separators
    // instead of being escaped.
    const QByteArray name = syncwire::namePath(branch);
    if (!syncwire::isCommitHash(head))
        return failNow<BranchUpdateResult>(std::make_exception_ptr(Error("Not a commit id: the head is not sent")));
    QByteArray body;
    // Building the request body can throw; the exception is caught so the caller always receives a
    // future.
    try {
        body = syncwire::branchUpdateRequest(head, expectedVersion);
    } catch (...) {
        return failNow<BranchUpdateResult>(std::current_exception());
    }
    return exchange<BranchUpdateResult>(
        "PUT", urlFor({"api", "songs", songID.toString(), "branches"}, name), body, smallAnswer,
        [](const net::HttpResponse& r) { return syncwire::readBranchUpdate(r.body); });
}

QFuture<std::vector<CommitDTO>> SyncNetworkClient::fetchCommits(Uuid songID, HashSet knownHashes) {
    QByteArray body;
    try {
        body = syncwire::fetchCommitsRequest(knownHashes);
    } catch (...) {
        return failNow<std::vector<CommitDTO>>(std::current_exception());
    }
    // The set is shared and immutable, so the reader and the 404 fallback can both use it without
    // copying it into each std::function.
    auto known = std::make_shared<const HashSet>(std::move(knownHashes));
    return exchange<std::vector<CommitDTO>>(
        "POST", urlFor({"api", "songs", songID.toString(), "commits", "fetch"}), body, commitsAnswer,
        [known](const net::HttpResponse& r) {
            auto commits = syncwire::readCommits(r.body, false);
            // checkBatch is given the known set, so a commit's parent may sit outside this batch
            // when the caller already holds it.
            syncwire::checkBatch(commits, *known, false);
            return commits;
        },
        [this, songID, known] {
            // On 404 the whole history is downloaded and filtered locally; *known is copied into
            // fetchAllCommits' by-value parameter.
            logger_.warn("New fetch endpoint not available, falling back to legacy");
            return fetchAllCommits(songID, *known);
        });
}

QFuture<std::vector<CommitDTO>> SyncNetworkClient::fetchAllCommits(Uuid songID, HashSet knownHashes) {
    return exchange<std::vector<CommitDTO>>(
        "GET", urlFor({"api", "songs", songID.toString(), "commits"}), std::nullopt, commitsAnswer,
        [known = std::move(knownHashes)](const net::HttpResponse& r) {
            // The whole history: every parent must be in it.
            auto all = syncwire::readCommits(r.body, true);
            // The full history is checked against an empty known set because it must be
            // self-contained; this happens before filtering.
            syncwire::checkBatch(all, {}, false);
            // Example: a server history of A, B, C with known {A} returns B then C, in the
            // server's order.
            std::vector<CommitDTO> missing;
            for (auto& commit : all)
                if (!known.contains(commit.hash)) missing.push_back(std::move(commit));
            return missing;
        });
}

QFuture<std::vector<CommitDTO>> SyncNetworkClient::fetchCommitsSince(Uuid songID,
                                                                     std::optional<std::string> sinceHash) {
    QUrl url = urlFor({"api", "songs", songID.toString(), "commits"});
    if (sinceHash) {
        // A commit id needs no escaping; anything else is not sent.
        if (!syncwire::isCommitHash(*sinceHash))
            return failNow<std::vector<CommitDTO>>(std::make_exception_ptr(Error("Not a commit id: nothing sent")));
        // The hash is checked above as a commit id, so it is placed verbatim in the query as
        // since=<hash>.
        url.setQuery(QStringLiteral("since=") + QString::fromStdString(*sinceHash));
    }
    // checkBatch is told the batch is partial only when a since hash was sent.
    const bool partial = sinceHash.has_value();
    return exchange<std::vector<CommitDTO>>("GET", url, std::nullopt, commitsAnswer,
                                            [partial](const net::HttpResponse& r) {
                                                auto commits = syncwire::readCommits(r.body, true);
                                                syncwire::checkBatch(commits, {}, partial);
                                                return commits;
                                            });
}

QFuture<std::int64_t> SyncNetworkClient::pushCommits(Uuid songID, std::vector<CommitDTO> commits) {
    QByteArray body;
    try {
        body = syncwire::pushCommitsRequest(commits);
    } catch (...) {
        return failNow<std::int64_t>(std::current_exception());
    }
    // The answer is the number of commits the server inserted.
    return exchange<std::int64_t>("POST", urlFor({"api", "songs", songID.toString(), "commits"}), body, smallAnswer,
                                  [](const net::HttpResponse& r) { return syncwire::readInsertedCount(r.body); });
}

QFuture<HashSet> SyncNetworkClient::getServerCommitHashes(Uuid songID) {
    return exchange<HashSet>(
        "GET", urlFor({"api", "songs", songID.toString(), "commits", "hashes"}), std::nullopt, hashesAnswer,
        [](const net::HttpResponse& r) { return syncwire::readHashes(r.body); },
        [this, songID] {
            // Servers without the hashes endpoint get the full history through fetchCommitsSince
            // with no hash. Only each commit's hash is kept, and duplicates collapse in the set.
            logger_.warn("Hashes endpoint not available, falling back to fetching all commits");
            Pending<HashSet> pending;
            net::settle(
                fetchCommitsSince(songID, std::nullopt), this,
                [pending](const std::vector<CommitDTO>& commits) {
                    HashSet hashes;
                    for (const CommitDTO& commit : commits)
                        hashes.insert(commit.hash);
                    pending.resolve(std::move(hashes));
                },
                [pending](std::exception_ptr error) { pending.reject(error); });
            return pending.future();
        });
}

QUrl syncServerURL(const std::optional<std::string>& environmentValue, const QUrl& builtIn, const Logger& logger) {
    // An absent or empty value selects the built-in address without a log line.
    if (!environmentValue || environmentValue->empty()) return builtIn;
    const QUrl url(QString::fromStdString(*environmentValue), QUrl::StrictMode);
    // A URL carrying user info is refused even when isAllowedUrl accepts it.
    if (net::isAllowedUrl(url) && url.userInfo().isEmpty()) {
        // The logged address leaves out the query.
        logger.info([&] { return "Using sync server " + url.toString(QUrl::RemoveQuery).toStdString(); });
        return url;
    }
    logger.warn("SYNC_SERVER_URL ignored: it must be https, or http to a loopback address");
    return builtIn;
}

} // namespace qv
