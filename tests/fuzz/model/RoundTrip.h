#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "model/Error.h"
#include "model/Json.h"

// Whatever the bytes, reading either fails with JsonError or gives a record that writes and reads
// back equal. Anything else (a crash, another exception, a different record) is a finding.
template <class T> int readWriteRead(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    T first;
    try {
        first = qv::fromJsonText<T>(text);
    } catch (const qv::JsonError&) {
        return 0;
    }
    const std::string written = qv::toJsonText(first);
    const T second = qv::fromJsonText<T>(written);
    if (!(second == first)) {
        std::fprintf(stderr, "record changed in a write/read round trip: %s\n", written.c_str());
        std::abort();
    }
    if (qv::toJsonText(second) != written) {
        std::fprintf(stderr, "equal records wrote different texts: %s\n", written.c_str());
        std::abort();
    }
    return 0;
}
