#pragma once

// Internal to qv_net: the worker-thread path HttpClient takes for request bodies streamed from files.

#include "Http.h"

#include <QThreadPool>

#include <memory>
#include <mutex>
#include <vector>

namespace qv::net::detail {

std::string describe(NetErrorKind kind, const QUrl& url);
std::exception_ptr netError(NetErrorKind kind, const QUrl& url);

// Qt 6.4's HTTP/1 handler feeds the socket 16 KiB per event-loop round, so a few megabytes sent through
// it take several times what the bytes need. (Downloads stay with Qt: its reads come in large blocks.) Here each request runs on a worker thread with blocking
// writes of large chunks and keep-alive connections per origin; the rules are HttpClient's (allowed
// addresses, verified certificates, redirects, caps, timeouts, cancelling) and every future is settled
// on the thread that owns this object.
class FileTransfers : public QObject {
public:
    explicit FileTransfers(QObject* parent = nullptr);
    ~FileTransfers() override;

    // A request whose body is `request.bodyFile`, read in large chunks and never held whole. The address
    // and the cancel token are checked by the caller.
    QFuture<HttpResponse> run(HttpRequest request);

private:
    struct Job;
    struct Connections;
    void settle(const std::shared_ptr<Job>& job);

    std::unique_ptr<Connections> connections_;
    std::mutex jobsMutex_;
    std::vector<std::weak_ptr<Job>> jobs_;
    QThreadPool pool_;
};

} // namespace qv::net::detail
