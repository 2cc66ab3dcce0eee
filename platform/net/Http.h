#pragma once

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/Error.h"

class QNetworkAccessManager;
class QThreadPool;

namespace qv::net {

namespace detail {
class FileTransfers;
}

// Why a request produced no usable answer. A received HTTP status, whatever it is, is an answer.
enum class NetErrorKind {
    timedOut,        // no byte moved for the request's inactivity limit
    refused,         // the peer refused the connection
    lost,            // the connection broke or the network went away mid-request
    noHost,          // the host name could not be resolved
    cancelled,       // the caller cancelled
    tooLarge,        // the answer is over the request's size cap
    truncated,       // the connection ended before Content-Length bytes arrived
    insecure,        // refused before sending: plain http off loopback, or an unsupported scheme
    redirectRefused, // a redirect on a request carrying a credential, or one we may not follow
    tls,             // the TLS handshake or certificate check failed
    file,            // a local file could not be read or written
    other,
};

std::string_view toString(NetErrorKind kind);

// The message never carries headers, bodies or query strings: URLs may hold codes and headers
// may hold credentials.
class NetError : public Error {
public:
    NetError(NetErrorKind kind, std::string message)
        : Error(std::move(message)), kind_(kind) {}
    NetErrorKind kind() const { return kind_; }

private:
    NetErrorKind kind_;
};

// Lets a caller stop a request that is under way; the request then fails with `cancelled`.
class CancelToken : public QObject {
    Q_OBJECT
public:
    void cancel() {
        if (cancelled_) return;
        cancelled_ = true;
        emit cancelRequested();
    }
    bool isCancelled() const { return cancelled_; }

signals:
    void cancelRequested();

private:
    bool cancelled_ = false;
};

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // A file streamed as the body in place of `body`, sent from a worker thread in large writes; such a
    // request never follows a redirect.
    std::optional<std::filesystem::path> bodyFile;
    // The longest time without any byte moving in either direction.
    std::chrono::milliseconds inactivityTimeout{30000};
    // The most bytes of answer body accepted.
    std::int64_t maxResponseBytes = 1 << 20;
    // Marks the request as carrying a credential even without an Authorization header.
    bool carriesCredential = false;
    std::shared_ptr<CancelToken> cancel;
    // Told of a download's bytes as they reach the file: (received, announced total or -1).
    std::function<void(std::int64_t, std::int64_t)> onProgress;

    HttpRequest& header(QByteArray name, QByteArray value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    HttpRequest& bearer(const std::string& token) {
        return header("Authorization", "Bearer " + QByteArray::fromStdString(token));
    }
    bool hasCredential() const;
};

struct HttpResponse {
    int status = 0;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    bool ok() const { return status >= 200 && status < 300; }
    std::optional<QByteArray> headerValue(const QByteArray& name) const;
};

// How a download takes its target's name.
struct DownloadOptions {
    // Looks at the complete temporary file before it takes the target's name. An exception it throws
    // fails the download with that exception, removes the temporary and leaves the target as it was.
    std::function<void(const std::filesystem::path&)> check;
    // Also syncs the folder after the rename, so the new name survives a power cut. Wanted where later
    // writes go into the file (a database); a file that is only ever read, that counts as missing when
    // absent and can be fetched again, may skip it. The contents are synced before the rename either way,
    // so the target's name never stands for bytes that are not on disk.
    bool syncName = true;
};

// Syncs the folder holding `file`, so a rename into it survives a power cut. False when it could not.
bool syncFolderOf(const std::filesystem::path& file);

// True for https anywhere and for http to a loopback IP literal (127.0.0.0/8, ::1).
bool isAllowedUrl(const QUrl& url);

// The one HTTP layer: every request of the program goes through it. Main thread only. No retries:
// a caller that wants one asks again.
class HttpClient : public QObject {
    Q_OBJECT
public:
    explicit HttpClient(QObject* parent = nullptr);
    ~HttpClient() override;

    // The answer, or a NetError. Redirects are followed (at most 5, each target checked) only for
    // GET and HEAD requests that carry no credential.
    QFuture<HttpResponse> send(HttpRequest request);

    // Streams a 2xx answer into an exclusive temporary file beside `target`, syncs it, checks it and
    // renames it over `target`. Any other answer is returned with its (capped) body and leaves `target`
    // alone.
    QFuture<HttpResponse> download(HttpRequest request, std::filesystem::path target, DownloadOptions options = {});

private:
    struct Exchange;
    void start(const std::shared_ptr<Exchange>& exchange);

    QNetworkAccessManager* manager_;
    detail::FileTransfers* transfers_;
    // Where downloaded files are synced, checked and renamed, off this thread: a sync takes as long
    // as the bytes took to arrive, and other requests go on meanwhile.
    std::unique_ptr<QThreadPool> committing_;
};

} // namespace qv::net
