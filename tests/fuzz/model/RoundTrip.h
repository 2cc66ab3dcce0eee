#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "model/Error.h"
#include "model/Json.h"

// Whatever the bytes, reading either fails with JsonError or gives a record that writes and reads
// back equal, and writes the same text again. Anything else (a crash, another exception, a
// different record) is a finding.
// The first byte chooses the date form, so both the number and the ISO-8601 paths are fuzzed.
// `onRead` sees every record read, before the round trip.
template <class T, class OnRead> int readWriteRead(const std::uint8_t* data, std::size_t size, OnRead&& onRead) {
    if (size == 0) return 0;
    const auto dates = data[0] % 2 == 0 ? qv::DateForm::secondsSince2001 : qv::DateForm::iso8601Fractional;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    T first;
    try {
        first = qv::fromJsonText<T>(text, dates);
    } catch (const qv::JsonError&) {
        return 0;
    }
    onRead(first);
    const std::string written = qv::toJsonText(first, dates);
    const T second = qv::fromJsonText<T>(written, dates);
    // ISO-8601 keeps milliseconds, so there only the written text must be stable.
    if (dates == qv::DateForm::secondsSince2001 && !(second == first)) {
        std::fprintf(stderr, "record changed in a write/read round trip: %s\n", written.c_str());
        std::abort();
    }
    if (qv::toJsonText(second, dates) != written) {
        std::fprintf(stderr, "equal records wrote different texts: %s\n", written.c_str());
        std::abort();
    }
    return 0;
}

template <class T> int readWriteRead(const std::uint8_t* data, std::size_t size) {
    return readWriteRead<T>(data, size, [](const T&) {});
}
