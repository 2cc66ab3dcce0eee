// Downloads fragments and exits; the kill tests stop it with SIGKILL part way.
// Arguments: base URL, user id, song id, fragment id, token, then any further fragment ids. One
// fragment is downloaded directly; more are queued and fetched by the service's own run, in order.
// The data root comes from the environment.

#include <QCoreApplication>

#include "AwaitFuture.h"
#include "sync/QueuedFileSyncService.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 6) return 2;
    const std::string token = argv[5];
    qv::QueuedFileSyncService::Options options;
    options.watchNetwork = false;
    qv::QueuedFileSyncService service(QUrl(argv[1]), argv[2], [token] {
        return QtFuture::makeReadyFuture(std::optional<std::string>(token));
    }, options);
    const qv::Uuid song = *qv::Uuid::fromString(argv[3]);
    const auto download = [&](const char* id) {
        return qv::SyncOperation{qv::SyncOperation::DownloadFragment{song, "Song", *qv::Uuid::fromString(id), std::nullopt}};
    };
    if (argc == 6) {
        qv::test::await(service.execute(download(argv[4]), token), 600000);
        return 0;
    }
    service.enqueue(download(argv[4]));
    for (int i = 6; i < argc; ++i) service.enqueue(download(argv[i]));
    service.setNetworkOnline(true);
    return qv::test::pumpUntil([&] { return service.queue().count() == 0 && !service.isSyncing(); }, 600000) ? 0 : 1;
}
