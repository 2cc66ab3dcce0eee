// Downloads one fragment and exits; the kill test stops it with SIGKILL part way.
// Arguments: base URL, user id, song id, fragment id, token. The data root comes from the environment.

#include <QCoreApplication>

#include "AwaitFuture.h"
#include "sync/QueuedFileSyncService.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 6) return 2;
    qv::QueuedFileSyncService::Options options;
    options.watchNetwork = false;
    qv::QueuedFileSyncService service(QUrl(argv[1]), argv[2], [] {
        return QtFuture::makeReadyFuture(std::optional<std::string>());
    }, options);
    const qv::SyncOperation operation{qv::SyncOperation::DownloadFragment{
        *qv::Uuid::fromString(argv[3]), "Song", *qv::Uuid::fromString(argv[4]), std::nullopt}};
    qv::test::await(service.execute(operation, argv[5]), 600000);
    return 0;
}
