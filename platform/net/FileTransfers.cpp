/*
 * Sends HTTP requests whose body is read from a file, using cpp-httplib on a worker pool instead
 * of Qt's event loop. run opens and checks the file, records a Job in a weak list the destructor
 * can abort, links the cancel token and queues the job. On a worker, perform takes an idle
 * keep-alive client for the origin or builds a new one, streams the file with pread, collects the
 * answer under the size cap, turns any failure into a NetErrorKind and returns the client to the
 * idle pool only when the exchange finished cleanly. settle then resolves the future on the
 * owner's thread. The worker and other threads share a Job's active client, abort reason and
 * activity time through its mutex and atomics.
 */
#include "FileTransfers.h"

#include <httplib.h>
#include <openssl/x509.h>

#include <QHostAddress>
#include <QPromise>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <csignal>
#include <netdb.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::net::detail {

namespace fs = std::filesystem;

namespace {

// Each pread and each socket write moves at most 1 MiB.
constexpr std::size_t chunkBytes = std::size_t(1) << 20;
// A client returned when its origin already has four idle ones is destroyed, which closes its
// connection.
constexpr std::size_t idleConnectionsPerOrigin = 4;

using Clock = std::chrono::steady_clock;

struct Origin {
    bool secure = false;
    std::string host;
    int port = 0;
    std::string key() const { return (secure ? "https://" : "http://") + host + ":" + std::to_string(port); }
};

Origin originOf(const QUrl& url) {
    // Scheme comparison ignores case, and the port falls back to 443 for https or 80 otherwise
    // when the URL has none.
    const bool secure = url.scheme().compare("https", Qt::CaseInsensitive) == 0;
    return {secure, url.host().toStdString(), url.port(secure ? 443 : 80)};
}

bool isHostName(const std::string& host) {
    QHostAddress address;
    // setAddress succeeds only on a literal IP, so this is true for names alone; a literal address
    // that fails to connect is then classed as refused, never noHost.
    return !address.setAddress(QString::fromStdString(host));
}

bool resolves(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A blocking lookup, run only on worker threads after a connection error; only success
    // matters, so the result is freed at once.
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (found) ::freeaddrinfo(found);
    return rc == 0;
}

std::optional<std::int64_t> parseLength(const std::string& text) {
    // At most 18 digits keeps the value below 10^18, well inside int64; empty text, signs, spaces
    // or longer values give nullopt, so "1024" parses and "+5" does not.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

std::string describe(NetErrorKind kind, const QUrl& url) {
    const std::string host = url.host().toStdString();
    // Fixed English texts per kind; the trailing return covers values outside the enum.
    switch (kind) {
    case NetErrorKind::timedOut: return "The request to " + host + " timed out";
    case NetErrorKind::refused: return "The connection to " + host + " was refused";
    case NetErrorKind::lost: return "The connection to " + host + " was lost";
    case NetErrorKind::noHost: return "The server " + host + " could not be found";
    case NetErrorKind::cancelled: return "The request was cancelled";
    case NetErrorKind::tooLarge: return "The answer from " + host + " is too large";
    case NetErrorKind::truncated: return "The answer from " + host + " ended early";
    case NetErrorKind::insecure: return "An insecure address was refused";
    case NetErrorKind::redirectRefused: return "A redirect from " + host + " was refused";
    case NetErrorKind::tls: return "A secure connection to " + host + " could not be made";
    case NetErrorKind::file: return "A local file could not be read or written";
    case NetErrorKind::other: return "The request to " + host + " failed";
    }
    return "The request failed";
}

std::exception_ptr netError(NetErrorKind kind, const QUrl& url) {
    return std::make_exception_ptr(NetError(kind, describe(kind, url)));
}

// Idle keep-alive connections, taken by one request at a time.
struct FileTransfers::Connections {
    // Guards the idle map; a client taken out is owned by one request alone.
    std::mutex mutex;
    std::map<std::string, std::vector<std::unique_ptr<httplib::ClientImpl>>> idle;

    // Reuses the most recently returned client for the origin; otherwise builds a new one outside
    // the lock, so slow construction does not block other requests.
    std::unique_ptr<httplib::ClientImpl> take(const Origin& origin) {
        {
            std::lock_guard lock(mutex);
            auto& list = idle[origin.key()];
            if (!list.empty()) {
                auto client = std::move(list.back());
                list.pop_back();
                return client;
            }
        }
        std::unique_ptr<httplib::ClientImpl> client;
        if (origin.secure) {
            auto ssl = std::make_unique<httplib::SSLClient>(origin.host, origin.port);
            // The system's trusted roots (OpenSSL's default paths), and the certificate must name the host.
            X509_STORE* roots = X509_STORE_new();
            // If OpenCL's default paths cannot be loaded the store is freed and none is set, but
            // verification below stays on.
            if (roots && X509_STORE_set_default_paths(roots) == 1) ssl->set_ca_cert_store(roots); // takes it
            else if (roots) X509_STORE_free(roots);
            ssl->enable_server_certificate_verification(true);
            client = std::move(ssl);
        } else {
            client = std::make_unique<httplib::ClientImpl>(origin.host, origin.port);
        }
        client->set_keep_alive(true);
        // Redirects are decided in perform, which refuses them, so the library must not follow
        // them itself.
        client->set_follow_location(false);
        client->set_compress(false);
        // Bodies are taken as sent, so the count of received bytes matches the Content-Length it
        // is checked against.
        client->set_decompress(false);
        // Bodies go out in large writes; nothing small should wait for an acknowledgement.
        client->set_tcp_nodelay(true);
        return client;
    }

    // Called only after a clean exchange, so a pooled client never sits mid-body.
    void give(const Origin& origin, std::unique_ptr<httplib::ClientImpl> client) {
        std::lock_guard lock(mutex);
        auto& list = idle[origin.key()];
        if (list.size() < idleConnectionsPerOrigin) list.push_back(std::move(client));
    }
};

struct FileTransfers::Job {
    HttpRequest request;
    QPromise<HttpResponse> promise;
    QMetaObject::Connection cancelled;
    // Owned by the Job and closed by its destructor; -1 while none is open.
    int bodyFd = -1;
    std::int64_t bodySize = 0;

    // Written by the worker, read on the owner's thread once the worker is done.
    std::optional<NetErrorKind> failure;
    HttpResponse response;

    // Shared between the worker and the owner's thread.
    std::mutex mutex;
    // The client inside send, published under the mutex so abort on another thread can stop it;
    // null before and after the call.
    httplib::ClientImpl* active = nullptr;
    std::optional<NetErrorKind> abortReason;
    // Read by the library callbacks without the lock; set together with abortReason.
    std::atomic<bool> aborted = false;
    // steady_clock ticks since its epoch, stored atomically because callbacks write it and
    // classify reads it.
    std::atomic<Clock::rep> lastActivity = 0;

    ~Job() {
        if (bodyFd >= 0) ::close(bodyFd);
    }

    void touch() { lastActivity = Clock::now().time_since_epoch().count(); }

    // From any thread: stops the request; the first reason given is the one it fails with.
    void abort(NetErrorKind kind) {
        std::lock_guard lock(mutex);
        if (!abortReason) abortReason = kind;
        aborted = true;
        if (active) active->stop();
    }

    std::optional<NetErrorKind> reason() {
        std::lock_guard lock(mutex);
        return abortReason;
    }

    // On a worker thread.
    void perform(Connections& connections);
    std::optional<NetErrorKind> classify(httplib::Error error, const Origin& origin,
                                         std::optional<std::int64_t> contentLength, std::int64_t received) const;
};

std::optional<NetErrorKind> FileTransfers::Job::classify(httplib::Error error, const Origin& origin,
                                                         std::optional<std::int64_t> contentLength,
                                                         std::int64_t received) const {
    // Time since the last callback touched the job.
    const auto idle = Clock::now() - Clock::time_point(Clock::duration(lastActivity.load()));
    // The library reports a read or write that waited out its timeout as a plain read or write error.
    const bool quiet = idle >= request.inactivityTimeout * 9 / 10;
    switch (error) {
    case httplib::Error::Connection:
        // A host name that no longer resolves is noHost; a literal address or a resolving name is
        // refused.
        return isHostName(origin.host) && !resolves(origin.host) ? NetErrorKind::noHost : NetErrorKind::refused;
    case httplib::Error::ConnectionTimeout: return NetErrorKind::timedOut;
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification: return NetErrorKind::tls;
    case httplib::Error::Read:
    case httplib::Error::Write:
        if (quiet) return NetErrorKind::timedOut;
        // With a known length and fewer bytes received the answer ended early; otherwise the
        // connection is taken as lost.
        return contentLength && received < *contentLength ? NetErrorKind::truncated : NetErrorKind::lost;
    default: return NetErrorKind::other;
    }
}

void FileTransfers::Job::perform(Connections& connections) {
    const QUrl& url = request.url;
    const Origin origin = originOf(url);
    auto client = connections.take(origin);
    // Timeouts are set per request because a pooled client may have served a request with a
    // different one.
    client->set_connection_timeout(request.inactivityTimeout);
    client->set_read_timeout(request.inactivityTimeout);
    client->set_write_timeout(request.inactivityTimeout);

    httplib::Request req;
    req.method = request.method.toStdString();
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    // An empty path becomes "/", and the fully encoded query is added after "?".
    if (target.isEmpty()) target = "/";
    if (url.hasQuery()) target += "?" + url.query(QUrl::FullyEncoded).toUtf8();
    req.path = target.toStdString();
    // Caller headers go in first, so the defaults below are added only when the caller gave none.
    for (const auto& [name, value] : request.headers)
        req.headers.emplace(name.toStdString(), value.toStdString());
    // Content-Length must count the bytes as sent.
    if (!req.has_header("Accept-Encoding")) req.headers.emplace("Accept-Encoding", "identity");
    if (!req.has_header("User-Agent")) req.headers.emplace("User-Agent", "Quaverloom");

    // One buffer per worker thread: a fresh megabyte per request would be faulted in each time.
    thread_local const std::unique_ptr<char[]> buffer(new char[chunkBytes]);
    // Set inside the callbacks, which run on this thread during send, and read after it returns.
    bool fileFailed = false;
    bool sendFailed = false; // the library reports a body that could not be written as cancelled
    // Declares the size fstat gave in run; a file that shrinks later fails through pread instead.
    req.content_length_ = static_cast<std::size_t>(bodySize);
    // pread reads at the library's offset without moving a shared file position; a return of 0
    // means the file ended before the declared size.
    req.content_provider_ = [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (aborted) return false;
        const ssize_t n = ::pread(bodyFd, buffer.get(), std::min(length, chunkBytes), off_t(offset));
        if (n <= 0) { // the read failed, or the file shrank under us
            fileFailed = true;
            return false;
        }
        touch();
        // A failed socket write is noted here so it can be classed as a write error below.
        if (sink.write(buffer.get(), std::size_t(n))) return true;
        sendFailed = true;
        return false;
    };

    std::optional<std::int64_t> contentLength;
    std::int64_t received = 0;
    std::string body;
    req.response_handler = [&](const httplib::Response& res) {
        touch();
        if (aborted) return false;
        const bool redirect = res.status >= 300 && res.status < 400;
        // An unparsable Content-Length leaves the length unknown, so no truncation check applies.
        contentLength = res.has_header("Content-Length") ? parseLength(res.get_header_value("Content-Length"))
                                                         : std::nullopt;
        // Redirects are exempt so they fail as redirectRefused instead of tooLarge.
        if (contentLength && *contentLength > request.maxResponseBytes && !redirect) {
            abort(NetErrorKind::tooLarge);
            return false;
        }
        return true;
    };
    req.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
        touch();
        // Counted before the check: with a cap of 1000, 900 bytes so far and a 200-byte chunk make
        // 1100, so the job aborts before appending.
        received += std::int64_t(size);
        if (received > request.maxResponseBytes) {
            abort(NetErrorKind::tooLarge);
            return false;
        }
        if (aborted) return false;
        body.append(data, size);
        return true;
    };

    {
        // Checking the reason under the lock that publishes active means an abort before this
        // point fails without sending, and one after it can stop the client.
        std::lock_guard lock(mutex);
        if (abortReason) {
            failure = abortReason;
            return;
        }
        active = client.get();
    }
    touch();
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    const bool sent = client->send(req, res, error);
    {
        std::lock_guard lock(mutex);
        // Cleared before the client can go back to the pool, so a late abort cannot stop a client
        // another job has taken.
        active = nullptr;
    }
    // A connection left by a failure is dropped with its client, never reused half-way through a body.
    if (const auto stopped = reason()) failure = stopped;
    else if (fileFailed) failure = NetErrorKind::file;
    else if (!sent) failure = classify(sendFailed ? httplib::Error::Write : error, origin, contentLength, received);
    else if (contentLength && received < *contentLength) failure = NetErrorKind::truncated;
    // On any failure the client is destroyed at return, closing its connection.
    if (failure) return;
    connections.give(origin, std::move(client));

    // A body from a file is never sent twice, so no redirect is followed.
    if (res.status >= 300 && res.status < 400 && res.status != 304 && res.has_header("Location")) {
        // Checked after the client is returned, since the exchange itself finished cleanly.
        failure = NetErrorKind::redirectRefused;
        return;
    }
    // Only reached with no failure; these fields are read by settle on the owner's thread.
    response.status = res.status;
    for (const auto& [name, value] : res.headers)
        response.headers.emplace_back(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    response.body = QByteArray::fromStdString(body);
}

FileTransfers::FileTransfers(QObject* parent)
    : QObject(parent), connections_(std::make_unique<Connections>()) {
    // At most eight file uploads run at once; more wait in the pool's queue.
    pool_.setMaxThreadCount(8);
}

FileTransfers::~FileTransfers() {
    {
        std::lock_guard lock(jobsMutex_);
        // Aborting stops any send under way, so waitForDone below does not wait out whole
        // transfers.
        for (const auto& weak : jobs_)
            if (auto job = weak.lock()) job->abort(NetErrorKind::cancelled);
    }
    pool_.waitForDone();
}

QFuture<HttpResponse> FileTransfers::run(HttpRequest request) {
    auto job = std::make_shared<Job>();
    job->request = std::move(request);
    job->promise.start();
    auto future = job->promise.future();
    // run expects bodyFile to be set; HttpClient::send calls it only then.
    job->bodyFd = ::open(job->request.bodyFile->c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    // A missing file, a failed fstat or anything but a regular file (a directory, a pipe) ends the
    // future at once with a file error.
    if (job->bodyFd < 0 || ::fstat(job->bodyFd, &info) != 0 || !S_ISREG(info.st_mode)) {
        job->promise.setException(netError(NetErrorKind::file, job->request.url));
        job->promise.finish();
        return future;
    }
    job->bodySize = info.st_size;
    if (job->request.cancel) {
        // A weak capture keeps the token's connection from holding the job alive after it is
        // settled.
        std::weak_ptr<Job> weak = job;
        job->cancelled = connect(job->request.cancel.get(), &CancelToken::cancelRequested, this, [weak] {
            if (auto live = weak.lock()) live->abort(NetErrorKind::cancelled);
        });
    }
    {
        std::lock_guard lock(jobsMutex_);
        // Expired entries are pruned on each run, so the list tracks only live jobs.
        std::erase_if(jobs_, [](const std::weak_ptr<Job>& weak) { return weak.expired(); });
        jobs_.push_back(job);
    }
    // The destructor waits for the pool, so `this` outlives every worker.
    FileTransfers* self = this;
    Connections* connections = connections_.get();
    pool_.start([self, job, connections] {
        // The library writes without MSG_NOSIGNAL: a peer that goes away mid-body must fail the request,
        // not raise SIGPIPE in the program. These threads are ours alone, so it stays blocked on them and
        // a pending one is taken back after the request.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        job->perform(*connections);
        sigset_t pending;
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            const timespec now{0, 0};
            // A zero timeout takes the pending signal without waiting, so it is not left pending
            // on a reused thread.
            sigtimedwait(&pipe, nullptr, &now);
        }
        // Settled on the owner's thread, where callers continue; dropped if the owner is gone.
        QMetaObject::invokeMethod(self, [self, job] { self->settle(job); }, Qt::QueuedConnection);
    });
    return future;
}

void FileTransfers::settle(const std::shared_ptr<Job>& job) {
    // Disconnects the cancel signal so a late cancel does nothing, then resolves the promise once.
    disconnect(job->cancelled);
    if (job->failure) {
        job->promise.setException(netError(*job->failure, job->request.url));
    } else {
        job->promise.addResult(std::move(job->response));
    }
    job->promise.finish();
}

} // namespace qv::net::detail
