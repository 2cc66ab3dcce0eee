#include "RoundTrip.h"
#include "model/DAWEvent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return readWriteRead<qv::DAWEvent>(data, size);
}
