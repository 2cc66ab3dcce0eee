// Every input is offered to each reader of the history records. A reader either refuses it with
// JsonError or gives a record that writes and reads back equal; anything else is a finding.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "model/Error.h"
#include "vcs/Commit.h"
#include "vcs/RemoteBranch.h"

namespace {

template <class T> void roundTrip(std::string_view text, const char* name) {
    T first;
    try {
        first = qv::fromJsonText<T>(text);
    } catch (const qv::JsonError&) {
        return;
    }
    std::string written;
    try {
        written = qv::toJsonText(first);
    } catch (const qv::JsonError&) {
        std::fprintf(stderr, "%s read but cannot be written\n", name);
        std::abort();
    }
    const T second = qv::fromJsonText<T>(written);
    if (!(second == first) || qv::toJsonText(second) != written) {
        std::fprintf(stderr, "%s changed in a write/read round trip: %s\n", name, written.c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    roundTrip<qv::Commit>(text, "Commit");
    roundTrip<qv::CommitDTO>(text, "CommitDTO");
    roundTrip<qv::Snapshot>(text, "Snapshot");
    roundTrip<qv::Branch>(text, "Branch");
    roundTrip<qv::VersionTag>(text, "VersionTag");
    roundTrip<qv::RemoteBranch>(text, "RemoteBranch");
    return 0;
}
