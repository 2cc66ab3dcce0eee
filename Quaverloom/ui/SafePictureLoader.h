#pragma once

// Loads a small picture (an avatar) from a URL another person chose, within fixed bounds: only URLs
// the rule accepts (https without user info, by default), redirects checked by the same rule, no
// cookies or credentials sent, a byte cap, a time cap, and only raster image types.
//
//   auto* loader = new SafePictureLoader(this);
//   connect(loader, &SafePictureLoader::loaded, this, [](const QImage& image) { ... });
//   loader->load(QUrl(url));

#include <QImage>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <functional>

class QNetworkAccessManager;
class QTimer;

namespace qv {

class SafePictureLoader : public QObject {
    Q_OBJECT
public:
    struct Limits {
        qint64 maxBytes = 1024 * 1024;
        std::chrono::milliseconds timeout{10000}; // for the whole load, redirects included
        int maxRedirects = 3;
        int maxSide = 2048; // pixels, each way
        // Which URLs may be fetched; the default is `isSecurePictureURL`.
        std::function<bool(const QUrl&)> accepts;
    };

    explicit SafePictureLoader(QObject* parent = nullptr);
    SafePictureLoader(Limits limits, QObject* parent);
    ~SafePictureLoader() override;

    // Starts a load, abandoning one that runs. Exactly one of `loaded` and `failed` follows, later.
    void load(const QUrl& url);
    void cancel();
    bool isLoading() const { return reply_ != nullptr; }

    // https, a host, and no user name or password in the URL.
    static bool isSecurePictureURL(const QUrl& url);

signals:
    void loaded(const QImage& image);
    void failed(const QString& reason);

private:
    void request(const QUrl& url);
    void finish(QNetworkReply* reply);
    void fail(const QString& reason);

    Limits limits_;
    QNetworkAccessManager* network_;
    QTimer* deadline_;
    QPointer<QNetworkReply> reply_;
    int redirects_ = 0;
    int generation_ = 0;
};

} // namespace qv
