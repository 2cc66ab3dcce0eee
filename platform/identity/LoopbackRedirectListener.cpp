/*
 * Serves the browser's redirect on a loopback TCP server and turns the first request carrying the
 * awaited state into a RedirectResult future. listen binds an ephemeral port, redirectUri reports
 * it, and wait arms a Waiting record holding the state, a promise and a time limit. serve parses
 * each connection's request head and, when the state matches, hands the parsed query to finish.
 * finish alone settles the promise: it drops the Waiting record, closes the server and sets a
 * result or an exception. So when the timer, a cancel, the destructor and a good request race,
 * only the first one counts.
 */
#include "LoopbackRedirectListener.h"

#include <QPromise>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include <openssl/crypto.h>

#include "Identity.h"
#include "net/Http.h"

namespace qv::identity {

namespace {
// Cap on the bytes buffered before the blank line that ends the head; a longer head is refused
// with 400.
constexpr qsizetype maxRequestHead = 8192;
// Every connection is aborted after this long, whether or not it sent a full head, so a silent
// socket cannot stay open.
constexpr int perConnectionMs = 10000;

// Writes a complete HTML response with an exact Content-Length and Connection: close, then starts
// a graceful disconnect; the socket's disconnected signal later deletes it. `text` goes into the
// body unescaped, and every caller here passes a fixed string.
void answer(QTcpSocket* socket, const char* status, const char* text) {
    const QByteArray body = QByteArray("<!doctype html><meta charset=\"utf-8\"><title>Quaverloom</title><p>") + text +
                            "</p>";
    socket->write(QByteArray("HTTP/1.1 ") + status +
                  "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
                  "Content-Length: " +
                  QByteArray::number(body.size()) + "\r\n\r\n" + body);
    socket->disconnectFromHost();
}

// Differing lengths fail at once; equal lengths are compared in constant time, so the answer's
// timing does not show how much of a guessed state matched.
bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
} // namespace

// Exists only from wait until finish; its presence is what marks a wait as open.
struct LoopbackRedirectListener::Waiting {
    std::string expectedState;
    QPromise<RedirectResult> promise;
    QTimer limit;
};

LoopbackRedirectListener::LoopbackRedirectListener(QObject* parent)
    : QObject(parent), server_(new QTcpServer(this)) {
    // One newConnection signal may stand for several queued connections, so all of them are
    // drained.
    connect(server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = server_->nextPendingConnection())
            serve(socket);
    });
}

LoopbackRedirectListener::~LoopbackRedirectListener() {
    // An open wait is failed as cancelled so its future does not stay unfinished once the listener
    // is gone.
    if (waiting_) finish(std::make_exception_ptr(IdentityError(IdentityErrorKind::cancelled, "The sign-in was cancelled")));
}

bool LoopbackRedirectListener::listen() {
    // Only the loopback interface: no other machine can reach the redirect.
    return server_->listen(QHostAddress::LocalHost, 0);
}

// Before a successful listen the server port reads 0, so this is only usable after listen returns
// true.
QUrl LoopbackRedirectListener::redirectUri() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1/callback").arg(server_->serverPort()));
}

QFuture<RedirectResult> LoopbackRedirectListener::wait(std::string expectedState, std::chrono::milliseconds limit,
                                                       std::shared_ptr<net::CancelToken> cancel) {
    waiting_ = std::make_unique<Waiting>();
    waiting_->expectedState = std::move(expectedState);
    waiting_->promise.start();
    auto future = waiting_->promise.future();
    waiting_->limit.setSingleShot(true);
    // The timer belongs to Waiting, so destroying Waiting in finish also stops it from firing
    // later.
    connect(&waiting_->limit, &QTimer::timeout, this, [this] {
        finish(std::make_exception_ptr(
            IdentityError(IdentityErrorKind::timedOut, "The sign-in was not completed in the browser in time")));
    });
    waiting_->limit.start(limit);
    if (cancel) {
        auto onCancel = [this] {
            finish(std::make_exception_ptr(IdentityError(IdentityErrorKind::cancelled, "The sign-in was cancelled")));
        };
        // An already cancelled token settles the future before it is returned, so the caller gets
        // a finished future carrying the cancelled error.
        if (cancel->isCancelled()) onCancel();
        else connect(cancel.get(), &net::CancelToken::cancelRequested, this, onCancel);
    }
    return future;
}

void LoopbackRedirectListener::serve(QTcpSocket* socket) {
    // Parenting to the listener bounds the socket's lifetime by the listener's; the deadline timer
    // is the socket's child and dies with it.
    socket->setParent(this);
    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    // abort closes at once, which emits disconnected and so leads to deleteLater.
    connect(deadline, &QTimer::timeout, socket, [socket] { socket->abort(); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    deadline->start(perConnectionMs);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
        // Once a socket has been answered, further bytes from it are ignored.
        if (socket->property("answered").toBool()) return;
        // One request may arrive in several pieces, so the head is accumulated across readyRead
        // calls in a dynamic property.
        QByteArray head = socket->property("head").toByteArray() + socket->readAll();
        const qsizetype end = head.indexOf("\r\n\r\n");
        // With no terminator yet and within the cap, it keeps waiting: 5000 bytes are stored, and
        // a further 4000 make 9000, which exceeds 8192 and is answered 400.
        if (end < 0 && head.size() <= maxRequestHead) {
            socket->setProperty("head", head);
            return;
        }
        socket->setProperty("answered", true);
        // A terminator found past the cap is refused too, for example one at byte 8500 of a single
        // large read.
        if (end < 0 || end > maxRequestHead) return answer(socket, "400 Bad Request", "Bad request.");
        // The request line must split on single spaces into exactly method, target and version, as
        // in "GET /callback?code=x&state=y HTTP/1.1". Only GET is accepted, with a target
        // beginning with '/'.
        const QList<QByteArray> line = head.left(head.indexOf("\r\n")).split(' ');
        if (line.size() != 3 || line[0] != "GET" || !line[1].startsWith('/'))
            return answer(socket, "400 Bad Request", "Bad request.");
        // The fixed prefix makes a full URL so QUrl can split path and query; StrictMode rejects
        // bad percent-encoding, which shows up here as invalid and gets 404.
        const QUrl target = QUrl::fromEncoded("http://127.0.0.1" + line[1], QUrl::StrictMode);
        if (!target.isValid() || target.path() != "/callback") return answer(socket, "404 Not Found", "Not found.");
        const QUrlQuery query(target);
        const std::string state = query.queryItemValue("state", QUrl::FullyDecoded).toStdString();
        // A wrong state, or no open wait, gets 400 without calling finish, so the wait continues
        // for the right request.
        if (!waiting_ || !sameText(state, waiting_->expectedState))
            return answer(socket, "400 Bad Request", "This sign-in request is not the one Quaverloom is waiting for.");
        RedirectResult result;
        // Code and error are each taken only if present, and both may be. The page reports success
        // only for a code without an error, while the result passes both on to the caller.
        if (query.hasQueryItem("code")) result.code = query.queryItemValue("code", QUrl::FullyDecoded).toStdString();
        if (query.hasQueryItem("error")) result.error = query.queryItemValue("error", QUrl::FullyDecoded).toStdString();
        answer(socket, "200 OK",
               result.code && !result.error ? "Signed in. You can close this tab and return to Quaverloom."
                                            : "The sign-in did not complete. You can close this tab.");
        // Resolves even when the result carries an error or no code; finish also closes the server
        // so no new connections arrive.
        finish(nullptr, std::move(result));
    });
}

void LoopbackRedirectListener::finish(std::exception_ptr error, RedirectResult result) {
    if (!waiting_) return;
    auto waiting = std::move(waiting_);
    // Closing stops new connections only; sockets already accepted keep running until answered or
    // past their deadline.
    server_->close();
    // The promise receives exactly one of an exception or a result before it is finished.
    if (error) waiting->promise.setException(error);
    else waiting->promise.addResult(std::move(result));
    waiting->promise.finish();
}

} // namespace qv::identity
