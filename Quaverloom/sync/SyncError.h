#pragma once

#include <cstdint>
#include <string>

#include "model/Error.h"

namespace qv {

// The failure of a file-sync request that is not a transport failure (those stay net::NetError).
class SyncError : public Error {
public:
    enum class Case { serverError, branchConflict, notAuthenticated, invalidResponse, localFileNotFound,
                      networkUnavailable, localFileUnavailable };

    static SyncError serverError(int statusCode) {
        return SyncError(Case::serverError, "Server error: " + std::to_string(statusCode), statusCode, {}, 0);
    }
    static SyncError branchConflict(std::string serverHead, std::int64_t serverVersion) {
        std::string text = "Branch conflict: server head " + serverHead + " version " + std::to_string(serverVersion);
        return SyncError(Case::branchConflict, std::move(text), 0, std::move(serverHead), serverVersion);
    }
    static SyncError notAuthenticated() { return SyncError(Case::notAuthenticated, "Not authenticated", 0, {}, 0); }
    static SyncError invalidResponse() { return SyncError(Case::invalidResponse, "Invalid server response", 0, {}, 0); }
    // `file` as the song folder holds it ("audio/take.wav"); it may be there again later.
    static SyncError localFileNotFound(const std::string& file, const std::string& songName) {
        return SyncError(Case::localFileNotFound,
                         "Local file not found: \"" + file + "\" of the song \"" + songName + "\"", 0, {}, 0);
    }
    // A file of the song that is there but cannot be used for now: unreadable, or reached through a
    // link inside the song whose target is away (`why`). Either may heal, as a missing file may.
    static SyncError localFileUnreadable(const std::string& file, const std::string& songName) {
        return SyncError(Case::localFileUnavailable,
                         "Local file cannot be read: \"" + file + "\" of the song \"" + songName + "\"", 0, {}, 0);
    }
    static SyncError localFileUnreachable(const std::string& file, const std::string& songName, const std::string& why) {
        return SyncError(Case::localFileUnavailable,
                         "Local file cannot be reached: \"" + file + "\" of the song \"" + songName + "\" (" + why + ")",
                         0, {}, 0);
    }
    static SyncError networkUnavailable() {
        return SyncError(Case::networkUnavailable, "Network unavailable", 0, {}, 0);
    }

    Case errorCase() const { return case_; }
    int statusCode() const { return statusCode_; }
    const std::string& serverHead() const { return serverHead_; }
    std::int64_t serverVersion() const { return serverVersion_; }
    // The case with its payload, e.g. "serverError(statusCode: 404)".
    std::string debugDescription() const;

private:
    SyncError(Case c, std::string message, int status, std::string head, std::int64_t version)
        : Error(std::move(message))
        , case_(c)
        , statusCode_(status)
        , serverHead_(std::move(head))
        , serverVersion_(version) {}

    Case case_;
    int statusCode_;
    std::string serverHead_;
    std::int64_t serverVersion_;
};

// Work that cannot be sent as it stands and never will be, such as a name no request path can carry;
// nothing was asked of the server. what() says why.
class UnsendableError : public Error {
public:
    using Error::Error;
};

inline std::string SyncError::debugDescription() const {
    switch (case_) {
    case Case::serverError: return "serverError(statusCode: " + std::to_string(statusCode_) + ")";
    case Case::branchConflict:
        return "branchConflict(serverHead: " + serverHead_ + ", serverVersion: " + std::to_string(serverVersion_) + ")";
    case Case::notAuthenticated: return "notAuthenticated";
    case Case::invalidResponse: return "invalidResponse";
    case Case::localFileNotFound: return "localFileNotFound";
    case Case::networkUnavailable: return "networkUnavailable";
    case Case::localFileUnavailable: return "localFileUnavailable";
    }
    return "unknown";
}

} // namespace qv
