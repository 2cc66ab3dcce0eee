/*
 * Makes sure the separation model is on disk, fetching and unpacking the published archive when it
 * is missing. `ensureModel` checks the cache, requires a published digest and size, and takes a
 * process-wide lock before checking again. It then downloads to a uniquely named zip that is
 * removed when the scope ends, verifies the zip's size and SHA-256, and unpacks it under caps from
 * `limitsFor`. `download` runs on a worker thread: it posts the HTTP request to the application's
 * main thread and blocks on a promise that the main-thread callback fulfils.
 */
#include "separation/ModelDownloadService.h"

#include "log/Logger.h"
#include "model/Uuid.h"
#include "net/Http.h"
#include "separation/ModelDownloadError.h"
#include "separation/VocalSeparationService.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFutureWatcher>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <future>
#include <mutex>
#include <stdexcept>

namespace qv::separation {

namespace fs = std::filesystem;

namespace {

const Logger& logger() {
    static const Logger instance("ModelDownload");
    return instance;
}

// One download per process: a second caller waits and then finds the package.
std::mutex& downloadMutex() {
    static std::mutex instance;
    return instance;
}

// Uses `symlink_status`, so a symlink counts as present even when its target is missing.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// `toHex` yields lowercase hex, so the published digest must be lowercase to compare equal.
std::string sha256Of(const fs::path& file) {
    QFile f(QString::fromStdString(file.string()));
    if (!f.open(QIODevice::ReadOnly))
        throw fs::filesystem_error("Cannot read the downloaded model", file,
                                   std::make_error_code(std::errc::io_error));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&f))
        throw fs::filesystem_error("Cannot read the downloaded model", file,
                                   std::make_error_code(std::errc::io_error));
    return hash.result().toHex().toStdString();
}

// Deletes the file when the scope ends, whether it ends by return or by throw; removal errors are
// ignored.
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// Example: a 100 MiB archive gives 800 MiB + 16 MiB = 816 MiB for both limits. A negative size is
// clamped to 0, which leaves the 16 MiB floor.
ZipLimits limitsFor(std::int64_t archiveSize) {
    // The graph's weights barely compress; anything far beyond its archive is a bomb.
    const auto cap = static_cast<std::uint64_t>(std::max<std::int64_t>(archiveSize, 0)) * 8 + (std::uint64_t{16} << 20);
    return {cap, cap};
}

} // namespace

ModelDownloadService::Source ModelDownloadService::publishedSource() {
    // No model is published for this build yet: the digest and size stay empty until one is.
    return {QUrl(QStringLiteral("https://models.quaverloom.app/") + QString::fromLatin1(archivePath)), {}, 0};
}

fs::path ModelDownloadService::defaultModelsFolder() {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return fs::path(base.toStdString()) / "Quaverloom" / "Models";
}

ModelDownloadService::ModelDownloadService(Source source, fs::path modelsFolder)
    : ModelDownloadService(source, std::move(modelsFolder), limitsFor(source.size)) {}

ModelDownloadService::ModelDownloadService(Source source, fs::path modelsFolder, ZipLimits limits)
    : source_(std::move(source))
    , modelsFolder_(std::move(modelsFolder))
    , limits_(limits) {}

// The model path is returned after success; unpacking happens only after the checksum passes.
fs::path ModelDownloadService::ensureModel(const ProgressHandler& progress) {
    const fs::path model = modelURL();
    const auto cached = [&] {
        if (!present(model)) return false;
        logger().info([&] { return "Model already cached at " + model.string(); });
        return true;
    };
    // Checked before the lock so a cached model never waits.
    if (cached()) return model;
    if (source_.sha256.empty() || source_.size <= 0)
        throw ModelDownloadError::downloadFailed("No separation model is published for this build");

    const std::lock_guard lock(downloadMutex());
    // Checked again under the lock: a caller that waited may find that another caller already
    // unpacked the model.
    if (cached()) return model;
    logger().info("Downloading model...");
    fs::create_directories(modelsFolder_);
    // The random name keeps leftovers of a failed run from colliding; the file is removed after
    // unpacking or on any throw.
    const RemoveOnExit archive{modelsFolder_ / ("download_" + Uuid::random().toString() + ".zip")};
    download(archive.path, progress);
    // Nothing from outside is unpacked before it is known to be the published archive.
    std::error_code ec;
    const auto size = fs::file_size(archive.path, ec);
    if (ec || size != static_cast<std::uintmax_t>(source_.size) || sha256Of(archive.path) != source_.sha256)
        throw ModelDownloadError::downloadFailed("Checksum mismatch");
    logger().info("Extracting model...");
    unpackPackage(archive.path, modelsFolder_, packageName, VocalSeparationService::graphFileName, limits_);
    logger().info([&] { return "Model ready at " + model.string(); });
    return model;
}

void ModelDownloadService::download(const fs::path& target, const ProgressHandler& progress) const {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) throw std::logic_error("The model download needs a running application");
    // `answer.get()` below blocks until the main thread runs the request, so calling from the main
    // thread would wait forever.
    if (QThread::currentThread() == app->thread())
        throw std::logic_error("The model download waits for the main thread and cannot run on it");

    net::HttpRequest request;
    request.url = source_.address;
    // Responses are capped at the published size, so a larger body is cut off before the checksum
    // step.
    request.maxResponseBytes = source_.size;
    request.inactivityTimeout = std::chrono::seconds(60);
    if (progress)
        request.onProgress = [progress](std::int64_t received, std::int64_t total) {
            // No progress is reported while the total is unknown (zero or less).
            if (total > 0) progress(static_cast<double>(received) / static_cast<double>(total));
        };

    // Held by a shared pointer so the promise outlives both the posted lambda and the finished
    // handler that fills it.
    auto done = std::make_shared<std::promise<net::HttpResponse>>();
    auto answer = done->get_future();
    QMetaObject::invokeMethod(
        app,
        [request = std::move(request), target, done]() mutable {
            auto* client = new net::HttpClient;
            // The watcher is parented to the client, so the client's `deleteLater` frees both.
            auto* watcher = new QFutureWatcher<net::HttpResponse>(client);
            QObject::connect(watcher, &QFutureWatcherBase::finished, client, [client, watcher, done] {
                try {
                    done->set_value(watcher->future().result()); // rethrows the client's error
                } catch (...) {
                    done->set_exception(std::current_exception());
                }
                client->deleteLater();
            });
            watcher->setFuture(client->download(std::move(request), target));
        },
        Qt::QueuedConnection);
    const net::HttpResponse response = answer.get();
    if (response.status != 200) {
        std::error_code ec;
        // Any status other than 200 removes the partly written file before the error is thrown.
        fs::remove(target, ec); // a 206 or 204 was still written
        throw ModelDownloadError::downloadFailed("HTTP error: " + std::to_string(response.status));
    }
}

} // namespace qv::separation
