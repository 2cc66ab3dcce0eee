#include "SharedSongs.h"

namespace qv {

namespace {
SharedSongsService* installed = nullptr;
}

std::string_view toString(AccessLevel level) {
    switch (level) {
    case AccessLevel::owner:
        return "owner";
    case AccessLevel::readWrite:
        return "read_write";
    case AccessLevel::read:
        return "read";
    }
    return "read";
}

SharedSongsService& SharedSongsService::shared() {
    if (installed) return *installed;
    static NoSharedSongsService none;
    return none;
}

void SharedSongsService::setShared(SharedSongsService* service) {
    installed = service;
}

} // namespace qv
