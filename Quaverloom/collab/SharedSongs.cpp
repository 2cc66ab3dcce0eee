/*
 * Holds the process-wide slots for the sharing and merge-request services, and shared() falls back
 * to a signed-out service when a slot is empty. It also keeps the set of requests merged here but
 * not marked merged on the server. Each key pairs the song id's text with the request id as
 * unmarkedKey normalizes it, so contains, add and remove agree on one id.
 */
#include "SharedSongs.h"

#include <set>
#include <stdexcept>
#include <utility>

namespace qv {

namespace {
// Not owned: setShared only stores the pointer, and storing nullptr makes shared() return the
// built-in default again.
SharedSongsService* installed = nullptr;
MergeRequestService* installedMergeRequests = nullptr;

// A request id in one form, whatever case it came in.
std::pair<std::string, std::string> unmarkedKey(const Uuid& songID, const std::string& mergeRequestID) {
    // An id that parses as a Uuid is keyed by its canonical text; any other id is kept verbatim,
    // so it matches only the same exact string.
    const auto id = Uuid::fromString(mergeRequestID);
    return {songID.toString(), id ? id->toString() : mergeRequestID};
}

// Built on first use and kept until exit; nothing locks it, so calls stay on one thread.
std::set<std::pair<std::string, std::string>>& unmarked() {
    static std::set<std::pair<std::string, std::string>> merges;
    return merges;
}
} // namespace

std::string closedRequestText(MergeRequestStatus status) {
    switch (status) {
    case MergeRequestStatus::rejected: return "This merge request was rejected, so nothing was merged";
    case MergeRequestStatus::merged: return "This merge request was already merged, so nothing was merged again";
    // An open request is not closed, so it falls through to the text below, as does any value
    // outside the enum.
    case MergeRequestStatus::open: break;
    }
    return "This merge request is still open";
}

// Reports "Not signed in" as a failed future rather than a status, so no caller takes a signed-out
// request for open.
QFuture<MergeRequestStatus> NoMergeRequestService::mergeRequestStatus(const Uuid&, const std::string&) {
    return QtFuture::makeExceptionalFuture<MergeRequestStatus>(
        std::make_exception_ptr(std::runtime_error("Not signed in")));
}

bool UnmarkedMerges::contains(const Uuid& songID, const std::string& mergeRequestID) {
    return unmarked().contains(unmarkedKey(songID, mergeRequestID));
}

// Adding a key twice keeps one entry, and removing an absent key changes nothing.
void UnmarkedMerges::add(const Uuid& songID, const std::string& mergeRequestID) {
    unmarked().insert(unmarkedKey(songID, mergeRequestID));
}

void UnmarkedMerges::remove(const Uuid& songID, const std::string& mergeRequestID) {
    unmarked().erase(unmarkedKey(songID, mergeRequestID));
}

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
    // A value outside the enum maps to the lowest level.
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
