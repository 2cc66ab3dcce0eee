/*
 * Fuzzes ProjectState reading through the shared read-write-read round trip check.
 */
#include "RoundTrip.h"
#include "model/ProjectState.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return readWriteRead<qv::ProjectState>(data, size);
}
