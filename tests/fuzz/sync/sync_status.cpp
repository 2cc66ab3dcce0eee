// Every input is offered to the server status reader: it reads it or refuses it with qv::Error; any
// other exception, a crash or a sanitizer report is a finding.

#include <QByteArray>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "model/Error.h"
#include "sync/FileSyncServiceProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        (void)qv::ServerSyncStatus::fromJsonText(body);
    } catch (const qv::Error&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unexpected exception: %s\n", e.what());
        std::abort();
    }
    return 0;
}
