// Every input is offered to the operation reader. It either refuses it with JsonError or gives an
// operation whose JSON reads back to the same JSON and the same id; anything else is a finding.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "model/Error.h"
#include "sync/SyncOperation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qv::SyncOperation first;
    try {
        first = qv::SyncOperation::fromJsonText(text);
    } catch (const qv::JsonError&) {
        return 0;
    }
    const std::string written = first.toJsonText();
    const qv::SyncOperation second = qv::SyncOperation::fromJsonText(written);
    if (second.toJsonText() != written || second.id() != first.id()) {
        std::fprintf(stderr, "operation changed in a round trip: %s\n", written.c_str());
        std::abort();
    }
    return 0;
}
