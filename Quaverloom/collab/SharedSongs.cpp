#include "SharedSongs.h"

namespace qv {

namespace {
SharedSongsService* installed = nullptr;
MergeRequestService* installedMergeRequests = nullptr;
} // namespace

MergeRequestService& MergeRequestService::shared() {
    if (installedMergeRequests) return *installedMergeRequests;
    static NoMergeRequestService none;
    return none;
}

void MergeRequestService::setShared(MergeRequestService* service) {
    installedMergeRequests = service;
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
