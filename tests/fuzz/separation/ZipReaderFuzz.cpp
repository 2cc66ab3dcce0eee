#include "separation/ModelDownloadError.h"
#include "separation/ZipReader.h"

#include <cstdint>
#include <cstdlib>

// Any bytes either parse into entries within the limits or fail with the reader's own error.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qv::separation::ZipLimits limits{.maxEntrySize = 1 << 20, .maxTotalSize = 4 << 20};
    try {
        std::uint64_t total = 0;
        for (const auto& entry : qv::separation::extractZip({data, size}, limits)) {
            if (entry.data.size() > limits.maxEntrySize) std::abort();
            if (entry.path.empty() || entry.path.front() == '/') std::abort();
            total += entry.data.size();
        }
        if (total > limits.maxTotalSize) std::abort();
    } catch (const qv::ModelDownloadError&) {
    }
    return 0;
}
