/*
 * Fetches one picture over HTTPS within byte, time, redirect and pixel-size limits, and reports
 * the outcome through the `loaded` or `failed` signal. `load` checks the URL and starts a single
 * deadline for the whole load. `request` sends a GET with cookies, cached credentials and the HTTP
 * cache turned off, and watches the reply's size as it arrives. `finish` follows redirects by
 * hand, then checks the status, content type, byte count and dimensions before decoding. A
 * generation counter and the `reply_` pointer let `cancel` and `fail` drop any reply or queued
 * notice that belongs to an abandoned load.
 */
#include "SafePictureLoader.h"

#include <QBuffer>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace qv {

namespace {

// Raster types only: a vector or scripted format has no business in an avatar.
bool isPictureType(const QString& contentType) {
    // Parameters after ';' are dropped, and the type is trimmed and lower-cased, so "Image/PNG;
    // q=1" compares as "image/png".
    const QString type = contentType.section(';', 0, 0).trimmed().toLower();
    return type == QLatin1String("image/png") || type == QLatin1String("image/jpeg") ||
           type == QLatin1String("image/gif") || type == QLatin1String("image/webp") ||
           type == QLatin1String("image/bmp");
}

} // namespace

// An empty user info means the URL carries neither a user name nor a password.
bool SafePictureLoader::isSecurePictureURL(const QUrl& url) {
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
           url.userInfo().isEmpty();
}

SafePictureLoader::SafePictureLoader(QObject* parent) : SafePictureLoader(Limits{}, parent) {}

SafePictureLoader::SafePictureLoader(Limits limits, QObject* parent)
    : QObject(parent)
    , limits_(std::move(limits))
    , network_(new QNetworkAccessManager(this))
    , deadline_(new QTimer(this)) {
    // An empty rule falls back to the default, so `load` and `finish` can always call `accepts`.
    if (!limits_.accepts) limits_.accepts = &SafePictureLoader::isSecurePictureURL;
    // Nothing the user holds elsewhere travels with the request: cookies and caching are off per request.
    // No slot answers authenticationRequired, so a server asking for credentials gets none.
    network_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // One deadline covers the whole load: it is started in `load` and is not restarted when
    // `request` follows a redirect.
    deadline_->setSingleShot(true);
    connect(deadline_, &QTimer::timeout, this, [this] { fail(QStringLiteral("took too long")); });
}

SafePictureLoader::~SafePictureLoader() {
    cancel();
}

// Cancelling first disconnects any running reply, so its late signals cannot reach `finish` or
// report on behalf of the new load.
void SafePictureLoader::load(const QUrl& url) {
    cancel();
    redirects_ = 0;
    const int generation = ++generation_;
    if (!limits_.accepts(url)) {
        // Reported later, as every other outcome is, unless another load came first.
        QTimer::singleShot(0, this, [this, generation] {
            if (generation == generation_) emit failed(QStringLiteral("address refused"));
        });
        return;
    }
    deadline_->start(limits_.timeout);
    request(url);
}

void SafePictureLoader::cancel() {
    // Raising the generation also voids a queued refusal from `load`.
    ++generation_;
    deadline_->stop();
    if (auto* reply = reply_.data()) {
        // `reply_` is cleared and the reply disconnected before `abort`, so the `finished` signal
        // that aborting raises never runs `finish`.
        reply_ = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void SafePictureLoader::request(const QUrl& url) {
    QNetworkRequest req(url);
    // With manual cookie control, nothing from the manager's cookie jar is sent and nothing the
    // server sets is stored.
    req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // Credentials cached from an earlier request are not reused, and the HTTP cache is neither
    // read nor written.
    req.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    req.setRawHeader("Accept", "image/png, image/jpeg, image/gif, image/webp");
    auto* reply = network_->get(req);
    reply_ = reply;
    // The declared Content-Length is checked as soon as the headers arrive, before any body is
    // read; with the default cap of 1048576 bytes, a length of 2000000 fails at once.
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > limits_.maxBytes) fail(QStringLiteral("too large"));
    });
    // Counts the bytes actually received, which catches servers that send no length or a wrong
    // one; the `reply_` check ignores progress from a dropped reply.
    connect(reply, &QNetworkReply::downloadProgress, this, [this, reply](qint64 received, qint64) {
        if (reply == reply_ && received > limits_.maxBytes) fail(QStringLiteral("too large"));
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { finish(reply); });
}

void SafePictureLoader::finish(QNetworkReply* reply) {
    // Replies from abandoned loads are ignored.
    if (reply != reply_) return;
    reply_ = nullptr;
    // `deleteLater` defers the deletion to the event loop, so the reply can still be read for the
    // rest of this method.
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The manager follows no redirects itself, so 3xx replies land here. The target is resolved
    // against the reply's URL so that a relative location works, and it is checked by the same
    // rule. With `maxRedirects` at 3, the fourth redirect fails.
    if (status >= 300 && status < 400) {
        const QUrl target = reply->url().resolved(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
        if (++redirects_ > limits_.maxRedirects) return fail(QStringLiteral("too many redirects"));
        if (!limits_.accepts(target)) return fail(QStringLiteral("redirect refused"));
        return request(target);
    }
    // Only an exact 200 counts; any other status, even another 2xx, fails.
    if (reply->error() != QNetworkReply::NoError || status != 200)
        return fail(QStringLiteral("not loaded: ") + reply->errorString());
    if (!isPictureType(reply->header(QNetworkRequest::ContentTypeHeader).toString()))
        return fail(QStringLiteral("not a picture"));
    // Reading one byte past the cap is what reveals an oversized body: a body of maxBytes + 1
    // bytes fails here.
    const QByteArray bytes = reply->read(limits_.maxBytes + 1);
    if (bytes.size() > limits_.maxBytes) return fail(QStringLiteral("too large"));
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    // `size` reads the dimensions from the image header without decoding, so a 3000×100 picture is
    // refused before its pixels are allocated.
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > limits_.maxSide || size.height() > limits_.maxSide)
        return fail(QStringLiteral("not a picture"));
    QImage image = reader.read();
    if (image.isNull()) return fail(QStringLiteral("not a picture"));
    // The deadline is stopped before emitting, so it cannot also report a failure after success.
    deadline_->stop();
    emit loaded(image);
}

// Cancelling before emitting lets a slot on `failed` start a new load without the old reply or
// timer reaching it.
void SafePictureLoader::fail(const QString& reason) {
    cancel();
    emit failed(reason);
}

} // namespace qv
