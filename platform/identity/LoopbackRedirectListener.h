#pragma once

#include <QFuture>
#include <QObject>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

class QTcpServer;
class QTcpSocket;

namespace qv::net {
class CancelToken;
}

namespace qv::identity {

struct RedirectResult {
    std::optional<std::string> code;
    std::optional<std::string> error;
};

// Takes the browser's redirect on http://127.0.0.1:<ephemeral>/callback: one small request that
// carries the expected `state`, then it closes. Requests with another state, another path or an
// oversized head are answered 400/404 and the wait goes on, until the wait limit or a cancel.
class LoopbackRedirectListener : public QObject {
    Q_OBJECT
public:
    explicit LoopbackRedirectListener(QObject* parent = nullptr);
    ~LoopbackRedirectListener() override;

    bool listen();
    QUrl redirectUri() const;
    QFuture<RedirectResult> wait(std::string expectedState, std::chrono::milliseconds limit,
                                 std::shared_ptr<net::CancelToken> cancel);

private:
    void serve(QTcpSocket* socket);
    void finish(std::exception_ptr error, RedirectResult result = {});

    struct Waiting;
    QTcpServer* server_;
    std::unique_ptr<Waiting> waiting_;
};

} // namespace qv::identity
