/*
 * Sends HTTP requests and downloads files for callers, with QNetworkAccessManager on the owner's
 * thread and through FileTransfers when the body comes from a file. Both paths first refuse
 * addresses isAllowedUrl rejects and already-cancelled tokens. Each request is an Exchange shared
 * by the reply's signal handlers; a redirect restarts the same Exchange with the new URL, keeping
 * its redirect count. A download writes a 2xx body into a temporary file beside the target, then a
 * pool thread syncs it, runs the caller's check and renames it over the target before the result
 * is posted back to the owner's thread. Failures become NetError exceptions carrying a
 * NetErrorKind.
 */
#include "Http.h"

#include "FileTransfers.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QThreadPool>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qv::net {

namespace fs = std::filesystem;

// Short fixed names for each kind, with "other" for values outside the enum.
std::string_view toString(NetErrorKind kind) {
    switch (kind) {
    case NetErrorKind::timedOut: return "timedOut";
    case NetErrorKind::refused: return "refused";
    case NetErrorKind::lost: return "lost";
    case NetErrorKind::noHost: return "noHost";
    case NetErrorKind::cancelled: return "cancelled";
    case NetErrorKind::tooLarge: return "tooLarge";
    case NetErrorKind::truncated: return "truncated";
    case NetErrorKind::insecure: return "insecure";
    case NetErrorKind::redirectRefused: return "redirectRefused";
    case NetErrorKind::tls: return "tls";
    case NetErrorKind::file: return "file";
    case NetErrorKind::other: return "other";
    }
    return "other";
}

namespace {

// The sixth redirect of one exchange fails with redirectRefused.
constexpr int maxRedirects = 5;

using detail::describe;

// Maps Qt's reply errors onto the kinds; anything not listed becomes other.
NetErrorKind classify(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError: return NetErrorKind::refused;
    case QNetworkReply::HostNotFoundError: return NetErrorKind::noHost;
    case QNetworkReply::TimeoutError: return NetErrorKind::timedOut;
    case QNetworkReply::OperationCanceledError: return NetErrorKind::cancelled;
    case QNetworkReply::SslHandshakeFailedError: return NetErrorKind::tls;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError: return NetErrorKind::lost;
    default: return NetErrorKind::other;
    }
}

bool isCaseless(const QByteArray& a, const char* b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

// True when flagged or when an Authorization or Cookie header is present in any case; such
// requests never follow a redirect.
bool HttpRequest::hasCredential() const {
    if (carriesCredential) return true;
    for (const auto& [name, value] : headers)
        if (isCaseless(name, "Authorization") || isCaseless(name, "Cookie")) return true;
    return false;
}

// The first header whose name matches ignoring case, or nullopt.
std::optional<QByteArray> HttpResponse::headerValue(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return std::nullopt;
}

bool syncFolderOf(const fs::path& file) {
    // A bare file name has no parent, so the current folder "." is synced.
    const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // Syncing the folder makes a rename inside it durable; false when the folder cannot be opened
    // or synced.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool isAllowedUrl(const QUrl& url) {
    // Invalid URLs and URLs with no host are refused.
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == "https") return true;
    if (scheme != "http") return false;
    QHostAddress address;
    return address.setAddress(url.host()) && address.isLoopback();
}

// One send or download, kept alive by the shared pointers in the reply's signal handlers across
// every redirect attempt.
struct HttpClient::Exchange {
    HttpRequest request;
    std::optional<fs::path> target;
    DownloadOptions options;
    QPromise<HttpResponse> promise;
    // Counted over the whole exchange; start never resets it.
    int redirects = 0;

    // Per attempt.
    QNetworkReply* reply = nullptr;
    QTimer* timer = nullptr;
    std::optional<NetErrorKind> abortReason;
    std::optional<std::int64_t> contentLength;
    std::int64_t received = 0;
    QByteArray body;
    int tempFd = -1;
    fs::path tempPath;
    // Set by the first fail or succeed, so any later call does nothing.
    bool settled = false;

    ~Exchange() { dropTemp(); }

    // Closes the descriptor and deletes any partial file; called when an attempt restarts, on
    // failure and on destruction.
    void dropTemp() {
        if (tempFd >= 0) ::close(tempFd);
        tempFd = -1;
        if (!tempPath.empty()) {
            std::error_code ec;
            fs::remove(tempPath, ec);
            tempPath.clear();
        }
    }

    void fail(NetErrorKind kind) { fail(std::make_exception_ptr(NetError(kind, describe(kind, request.url)))); }

    void fail(std::exception_ptr error) {
        if (settled) return;
        settled = true;
        dropTemp();
        promise.setException(std::move(error));
        promise.finish();
    }

    void succeed(HttpResponse response) {
        if (settled) return;
        settled = true;
        promise.addResult(std::move(response));
        promise.finish();
    }

    // Keeps the first reason; reply->abort leads to finished, which fails with that reason.
    void abortWith(NetErrorKind kind) {
        if (abortReason) return;
        abortReason = kind;
        if (reply) reply->abort();
    }

    // Only successful statuses of a download go to disk, so a 404 body stays in memory.
    bool streamsToFile(int status) const { return target && status >= 200 && status < 300; }

    bool openTemp() {
        const fs::path dir = target->parent_path().empty() ? fs::path(".") : target->parent_path();
        // The temp file sits in the target's folder so the rename stays on one filesystem:
        // "out/model.bin" gives "out/.model.bin.XXXXXX".
        std::string pattern = (dir / ("." + target->filename().string() + ".XXXXXX")).string();
        // mkstemp creates the file exclusively with mode 0600, so no other process can have it open.
        tempFd = ::mkstemp(pattern.data());
        if (tempFd < 0) return false;
        tempPath = pattern;
        return true;
    }

    void readAvailable(QNetworkReply* from) {
        const int status = from->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray chunk = from->readAll();
        if (chunk.isEmpty()) return;
        // Redirect bodies count against the cap too, though they are then dropped.
        received += chunk.size();
        if (received > request.maxResponseBytes) {
            abortWith(NetErrorKind::tooLarge);
            return;
        }
        if (status >= 300 && status < 400) return;
        if (streamsToFile(status)) {
            if (tempFd < 0 && !openTemp()) {
                abortWith(NetErrorKind::file);
                return;
            }
            const char* data = chunk.constData();
            qsizetype left = chunk.size();
            while (left > 0) {
                const ssize_t written = ::write(tempFd, data, static_cast<size_t>(left));
                // A write interrupted by a signal is retried; zero or any other error aborts with
                // a file error.
                if (written < 0 && errno == EINTR) continue;
                if (written <= 0) {
                    abortWith(NetErrorKind::file);
                    return;
                }
                data += written;
                left -= written;
            }
            // The total is -1 when no Content-Length was given.
            if (request.onProgress) request.onProgress(received, contentLength.value_or(-1));
        } else {
            body.append(chunk);
        }
    }

    // Syncs the contents, lets the caller check them, then renames; the error to fail with, if any.
    std::exception_ptr commitTemp() {
        const auto fileError = [this] {
            return std::make_exception_ptr(NetError(NetErrorKind::file, describe(NetErrorKind::file, request.url)));
        };
        if (tempFd < 0 && !openTemp()) return fileError(); // an empty answer still makes an empty file
        // fdatasync covers the size too, which is all the metadata a reader of the bytes needs.
        if (::fdatasync(tempFd) != 0 || ::close(tempFd) != 0) {
            tempFd = -1;
            return fileError();
        }
        tempFd = -1;
        // The check runs on the fully synced file; whatever it throws becomes the failure, and
        // fail's dropTemp then removes the file.
        if (options.check) {
            try {
                options.check(tempPath);
            } catch (...) {
                return std::current_exception();
            }
        }
        std::error_code ec;
        // rename replaces an existing target in one step, so readers see the old file or the whole
        // new one.
        fs::rename(tempPath, *target, ec);
        if (ec) return fileError();
        // Cleared so dropTemp no longer deletes the file, which now has the target's name.
        tempPath.clear();
        // The folder sync's result is not checked.
        if (options.syncName) syncFolderOf(*target);
        return nullptr;
    }
};

HttpClient::HttpClient(QObject* parent)
    : QObject(parent)
    , manager_(new QNetworkAccessManager(this))
    , transfers_(new detail::FileTransfers(this))
    , committing_(std::make_unique<QThreadPool>()) {
    // Redirects are handled in the finished handler, never by Qt.
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    committing_->setMaxThreadCount(4);
}

// The pool's destructor waits for a commit under way; its answer then finds no receiver and the
// exchange's promise ends cancelled.
HttpClient::~HttpClient() = default;

// Refused before anything is sent, on every path.
static std::optional<NetErrorKind> refusal(const HttpRequest& request) {
    // Runs before any request is sent, on both paths.
    if (!isAllowedUrl(request.url)) return NetErrorKind::insecure;
    if (request.cancel && request.cancel->isCancelled()) return NetErrorKind::cancelled;
    return std::nullopt;
}

QFuture<HttpResponse> HttpClient::send(HttpRequest request) {
    if (request.bodyFile) {
        // FileTransfers leaves these checks to its caller, so they are made here.
        if (const auto refused = refusal(request))
            return QtFuture::makeExceptionalFuture<HttpResponse>(detail::netError(*refused, request.url));
        return transfers_->run(std::move(request));
    }
    auto exchange = std::make_shared<Exchange>();
    exchange->request = std::move(request);
    exchange->promise.start();
    auto future = exchange->promise.future();
    start(exchange);
    return future;
}

QFuture<HttpResponse> HttpClient::download(HttpRequest request, fs::path target, DownloadOptions options) {
    auto exchange = std::make_shared<Exchange>();
    exchange->request = std::move(request);
    exchange->target = std::move(target);
    exchange->options = std::move(options);
    exchange->promise.start();
    auto future = exchange->promise.future();
    start(exchange);
    return future;
}

// Runs one attempt; the finished handler calls it again with the same exchange for each redirect
// it follows.
void HttpClient::start(const std::shared_ptr<Exchange>& exchange) {
    const HttpRequest& request = exchange->request;
    if (const auto refused = refusal(request)) return exchange->fail(*refused);

    QNetworkRequest qrequest(request.url);
    qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Cookies and the cache are bypassed so only the caller's headers are sent and nothing is
    // stored.
    qrequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    qrequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    qrequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    qrequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Without this Qt asks for gzip and inflates silently, so Content-Length would not match.
    qrequest.setRawHeader("Accept-Encoding", "identity");
    // Set after the default, so a caller's Accept-Encoding replaces it.
    for (const auto& [name, value] : request.headers)
        qrequest.setRawHeader(name, value);

    // Clears per-attempt state, including any temp file from a redirected attempt.
    exchange->abortReason.reset();
    exchange->contentLength.reset();
    exchange->received = 0;
    exchange->body.clear();
    exchange->dropTemp();

    QNetworkReply* reply = manager_->sendCustomRequest(qrequest, request.method, request.body);
    exchange->reply = reply;

    // Parented to the reply, so it goes when the reply is deleted; progress signals and readyRead
    // restart it, so it measures inactivity.
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    timer->setInterval(request.inactivityTimeout);
    exchange->timer = timer;
    timer->start();
    QObject::connect(timer, &QTimer::timeout, reply, [exchange] { exchange->abortWith(NetErrorKind::timedOut); });
    const auto activity = [timer] { timer->start(); };
    QObject::connect(reply, &QNetworkReply::uploadProgress, timer, activity);
    QObject::connect(reply, &QNetworkReply::downloadProgress, timer, activity);
    if (request.cancel)
        QObject::connect(request.cancel.get(), &CancelToken::cancelRequested, reply,
                         [exchange] { exchange->abortWith(NetErrorKind::cancelled); });

    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [exchange, reply] {
        // Headers can arrive before the body, so a declared length over the cap aborts early;
        // redirects are exempt.
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (!length.isValid()) return;
        bool ok = false;
        const qint64 value = length.toLongLong(&ok);
        if (!ok || value < 0) return;
        exchange->contentLength = value;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (value > exchange->request.maxResponseBytes && !(status >= 300 && status < 400))
            exchange->abortWith(NetErrorKind::tooLarge);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [exchange, reply] {
        exchange->timer->start();
        exchange->readAvailable(reply);
    });
    QObject::connect(reply, &QNetworkReply::finished, this, [this, exchange, reply] {
        // Deleted later because Qt is still inside this signal.
        reply->deleteLater();
        // Drains bytes that arrived with finished, unless the attempt already failed.
        if (!exchange->abortReason) exchange->readAvailable(reply);
        exchange->reply = nullptr;
        if (exchange->abortReason) return exchange->fail(*exchange->abortReason);

        const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // No status means no HTTP answer arrived, so the transport error decides the kind.
        if (!statusValue.isValid()) return exchange->fail(classify(reply->error()));
        const int status = statusValue.toInt();
        const auto networkError = reply->error();
        // Qt's codes from 1 to 99 are connection-level errors; HTTP error statuses such as 404 are
        // returned as responses.
        const bool transportBroke = networkError > QNetworkReply::NoError && networkError < 100;

        if (status >= 300 && status < 400 && status != 304 && reply->hasRawHeader("Location")) {
            const HttpRequest& request = exchange->request;
            // Only GET and HEAD are followed, and never with a credential.
            const bool safeMethod = request.method == "GET" || request.method == "HEAD";
            if (request.hasCredential() || !safeMethod || ++exchange->redirects > maxRedirects)
                return exchange->fail(NetErrorKind::redirectRefused);
            const QUrl next = request.url.resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
            if (!isAllowedUrl(next)) return exchange->fail(NetErrorKind::insecure);
            exchange->request.url = next;
            return start(exchange);
        }
        // Checked before the transport error, so a body cut short by a closed connection reports
        // truncated.
        if (exchange->contentLength && exchange->received < *exchange->contentLength)
            return exchange->fail(NetErrorKind::truncated);
        if (transportBroke) return exchange->fail(classify(networkError));

        HttpResponse response;
        response.status = status;
        for (const auto& pair : reply->rawHeaderPairs())
            response.headers.emplace_back(pair.first, pair.second);
        if (exchange->streamsToFile(status)) {
            // Stopped so the timer cannot fire while the file is being committed.
            exchange->timer->stop();
            // The pool is a member: this object outlives the task, and a destructor under way drops
            // the posted answer.
            committing_->start([this, exchange, response = std::move(response)]() mutable {
                auto error = exchange->commitTemp();
                QMetaObject::invokeMethod(
                    this,
                    [exchange, response = std::move(response), error]() mutable {
                        if (error) return exchange->fail(std::move(error));
                        exchange->succeed(std::move(response));
                    },
                    Qt::QueuedConnection);
            });
            return;
        } else {
            // Any status that is not streamed to a file, including every send, keeps its body in
            // memory.
            response.body = std::move(exchange->body);
        }
        exchange->succeed(std::move(response));
    });
}

} // namespace qv::net
