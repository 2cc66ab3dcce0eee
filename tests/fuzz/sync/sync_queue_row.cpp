// A queue row as stored: entry id, operation JSON and last error, separated by NUL bytes, then the
// numbers from the last 16 bytes. The row reader either refuses it or gives an entry whose operation
// round-trips; it never throws.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sync/SyncQueue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    double createdAt = 0;
    std::int64_t retries = 0;
    if (text.size() >= 16) {
        std::memcpy(&createdAt, text.data() + text.size() - 16, 8);
        std::memcpy(&retries, text.data() + text.size() - 8, 8);
        text.remove_suffix(16);
    }
    const auto first = text.find('\0');
    const std::string_view entryID = text.substr(0, first);
    std::string_view rest = first == std::string_view::npos ? std::string_view() : text.substr(first + 1);
    const auto second = rest.find('\0');
    const std::string_view operation = rest.substr(0, second);
    std::optional<std::string_view> lastError;
    if (second != std::string_view::npos) lastError = rest.substr(second + 1);
    const auto entry = qv::SyncQueue::decodeRow(entryID, operation, createdAt, retries, lastError);
    if (!entry) return 0;
    const std::string written = entry->operation.toJsonText();
    if (qv::SyncOperation::fromJsonText(written).toJsonText() != written || entry->retryCount < 0) {
        std::fprintf(stderr, "queue row read into an entry that does not round-trip\n");
        std::abort();
    }
    return 0;
}
