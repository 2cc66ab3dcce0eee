// The readers of the sync server's answers take any bytes: the first byte picks the reader, the
// rest is the answer body. Every outcome is a value or an exception; a crash, a hang or a sanitizer
// report is a fault. What a reader accepts must survive being written back out.

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <typeinfo>

#include "model/Json.h"
#include "sync/SyncWire.h"

namespace {

// The commits a reader gave, or its error's text.
template <class Read> std::string outcomeOf(Read read) {
    try {
        std::string out;
        for (const qv::CommitDTO& c : read()) {
            out += qv::toJson<qv::CommitDTO>(c, qv::DateForm::iso8601Fractional).dump();
            out += std::to_string(c.createdAt.unixSeconds()) + "\n";
        }
        return out;
    } catch (const std::exception& e) {
        return std::string("error: ") + typeid(e).name() + e.what();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const QByteArray body(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    using namespace qv;
    try {
        switch (data[0] % 6) {
        case 0:
            for (const RemoteBranchInfo& branch : syncwire::readBranches(body))
                (void)syncwire::toJson(branch).dump();
            break;
        case 1:
            (void)syncwire::readBranchUpdate(body);
            break;
        case 2:
        case 3: {
            const bool requireTotal = data[0] % 6 == 3;
            // The streamed reader and the document reader must agree on every answer.
            const std::string streamed = outcomeOf([&] { return syncwire::readCommits(body, requireTotal); });
            if (streamed != outcomeOf([&] { return syncwire::readCommitsDocument(body, requireTotal); }))
                std::abort();
            const auto commits = syncwire::readCommits(body, requireTotal);
            const HashSet known{std::string(64, '0')};
            syncwire::checkBatch(commits, known, data[0] & 0x80);
            (void)syncwire::pushCommitsRequest(commits);
            break;
        }
        case 4:
            (void)syncwire::readInsertedCount(body);
            break;
        default:
            (void)syncwire::readHashes(body);
            break;
        }
    } catch (const std::exception&) {
    }
    return 0;
}
