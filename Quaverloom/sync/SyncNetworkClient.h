#pragma once

#include <QFuture>
#include <QObject>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "log/Logger.h"
#include "model/Uuid.h"
#include "sync/SyncWire.h"

namespace qv {

namespace net {
class HttpClient;
struct HttpRequest;
struct HttpResponse;
} // namespace net

// The current access token, or none.
using SyncTokenProvider = std::function<QFuture<std::optional<std::string>>()>;

// What the commit sync asks of the server.
class SyncNetworkClientProtocol {
public:
    virtual ~SyncNetworkClientProtocol() = default;
    virtual QFuture<std::vector<RemoteBranchInfo>> fetchBranches(Uuid songID) = 0;
    virtual QFuture<BranchUpdateResult> updateBranchHead(Uuid songID, std::string branch, std::string head,
                                                         std::int64_t expectedVersion) = 0;
    virtual QFuture<std::vector<CommitDTO>> fetchCommits(Uuid songID, HashSet knownHashes) = 0;
    virtual QFuture<std::int64_t> pushCommits(Uuid songID, std::vector<CommitDTO> commits) = 0;
    virtual QFuture<std::vector<CommitDTO>> fetchAllCommits(Uuid songID, HashSet knownHashes) = 0;
    virtual QFuture<HashSet> getServerCommitHashes(Uuid songID) = 0;
};

// The commit and branch exchange of one user with the sync server. Main thread; one request per
// operation (two after a 404 fallback), never retried. The token goes only to `baseURL`, never
// along a redirect; nothing is sent when there is no token.
// (No Q_OBJECT: it has no signals; the QObject only anchors its callbacks' lifetime.)
class SyncNetworkClient : public QObject, public SyncNetworkClientProtocol {
public:
    static constexpr std::chrono::seconds requestTimeout{30};

    // `http` is the program's HTTP layer; the client makes its own when none is given.
    SyncNetworkClient(QUrl baseURL, SyncTokenProvider authTokenProvider, net::HttpClient* http = nullptr,
                      QObject* parent = nullptr);
    ~SyncNetworkClient() override;

    const QUrl& baseURL() const { return baseURL_; }

    QFuture<std::vector<RemoteBranchInfo>> fetchBranches(Uuid songID) override;
    QFuture<BranchUpdateResult> updateBranchHead(Uuid songID, std::string branch, std::string head,
                                                 std::int64_t expectedVersion) override;
    // The server's commits that are not in `knownHashes`; each parent is known or in the answer.
    QFuture<std::vector<CommitDTO>> fetchCommits(Uuid songID, HashSet knownHashes) override;
    QFuture<std::int64_t> pushCommits(Uuid songID, std::vector<CommitDTO> commits) override;
    QFuture<std::vector<CommitDTO>> fetchAllCommits(Uuid songID, HashSet knownHashes) override;
    QFuture<std::vector<CommitDTO>> fetchCommitsSince(Uuid songID, std::optional<std::string> sinceHash);
    QFuture<HashSet> getServerCommitHashes(Uuid songID) override;

    // The path of a request below `baseURL`: each piece one encoded segment, then `encodedTail` as it
    // stands (a name from syncwire::namePath, whose "/" stay separators).
    QUrl urlFor(const std::vector<std::string>& segments, const QByteArray& encodedTail = {}) const;

private:
    struct Call;
    template <class T>
    QFuture<T> exchange(QByteArray method, QUrl url, std::optional<QByteArray> body, std::int64_t maxBytes,
                        std::function<T(const net::HttpResponse&)> read,
                        std::function<QFuture<T>()> fallback404 = {});

    Logger logger_{"SyncNetwork"};
    QUrl baseURL_;
    SyncTokenProvider authTokenProvider_;
    net::HttpClient* http_;
    bool ownsHttp_ = false;
};

// The sync server's address: SYNC_SERVER_URL when it is https, or http to a loopback IP literal;
// anything else is ignored with a WARN line and the built-in address is used.
QUrl syncServerURL(const std::optional<std::string>& environmentValue, const QUrl& builtIn, const Logger& logger);

} // namespace qv
