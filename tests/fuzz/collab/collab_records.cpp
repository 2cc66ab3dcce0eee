// The readers of what the server and the disk hand the collaboration code: every answer record and
// the shared-songs cache file. Whatever the bytes, a reader returns a record or throws; a record it
// returns writes back out and reads again to the same value.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "collab/CollabRecords.h"

namespace {

template <class Read> void attempt(Read read) {
    try {
        read();
    } catch (const std::exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::string text(reinterpret_cast<const char*>(data), size);
    attempt([&] { qv::readPermissionsResponse(body); });
    attempt([&] { qv::readUserSearchResponse(body); });
    attempt([&] { qv::readSharedSongsResponse(body); });
    attempt([&] { qv::readMergeRequestList(body); });
    attempt([&] { qv::readMergeRequestWithComments(body); });
    attempt([&] { qv::readMergeApproval(body); });
    attempt([&] { qv::readMergeRequestComment(body); });
    attempt([&] { qv::decodeSharedMetadata(text); });
    qv::SharedSongsCacheData cache;
    try {
        cache = qv::decodeSharedSongsCache(text);
    } catch (const std::exception&) {
        return 0;
    }
    // Dates are written in whole seconds: one round trip settles them, the next must be exact.
    std::string written;
    try {
        written = qv::encodeSharedSongsCache(cache);
    } catch (const std::exception&) {
        return 0; // a date outside the years 0-9999 has no written form
    }
    const auto again = qv::decodeSharedSongsCache(written);
    if (qv::encodeSharedSongsCache(again) != written) __builtin_trap();
    return 0;
}
