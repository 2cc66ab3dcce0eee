#pragma once

// Provides the separation model package: downloaded once from the model store as a ZIP archive,
// checked against its pinned size and SHA-256 before anything is unpacked, unpacked atomically
// into the models folder and found there at once afterwards.

#include "separation/SeparationServices.h"
#include "separation/ZipReader.h"

#include <QUrl>

#include <cstdint>
#include <filesystem>
#include <string>

namespace qv::separation {

class ModelDownloadService final : public ModelDownloadServiceProtocol {
public:
    static constexpr const char* packageName = "ResUNet143_Vocals.mlpackage";
    static constexpr const char* archivePath = "weights/ResUNet143_Vocals.mlpackage.zip";

    // What this build downloads. An empty digest means no model is published for it.
    struct Source {
        QUrl address;
        std::string sha256; // lower-case hex
        std::int64_t size = 0;
    };
    static Source publishedSource();
    // The XDG data location + "Quaverloom/Models".
    static std::filesystem::path defaultModelsFolder();

    explicit ModelDownloadService(Source source = publishedSource(),
                                  std::filesystem::path modelsFolder = defaultModelsFolder());
    // Unpacking caps; by default a generous multiple of the pinned size.
    ModelDownloadService(Source source, std::filesystem::path modelsFolder, ZipLimits limits);

    std::filesystem::path modelURL() const { return modelsFolder_ / packageName; }

    // Blocks its caller, which must not be the main thread: the transfer runs in the main thread's
    // HTTP client. `progress` gets the downloaded fraction when the server announces a length.
    // Concurrent calls in one process download once. Throws ModelDownloadError, the HTTP client's
    // NetError, or filesystem_error; a failure leaves no archive and no partial package.
    std::filesystem::path ensureModel(const ProgressHandler& progress) override;

private:
    void download(const std::filesystem::path& target, const ProgressHandler& progress) const;

    Source source_;
    std::filesystem::path modelsFolder_;
    ZipLimits limits_;
};

} // namespace qv::separation
