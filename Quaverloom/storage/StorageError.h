#pragma once

#include <string>

#include "model/Error.h"

namespace qv {

// A storage operation failed: a file-system or database error, or a value that would lead outside
// the data root. what() is a message fit to show.
class StorageError : public Error {
public:
    using Error::Error;
};

// The song database refused a statement; `code` is SQLite's result code.
class DatabaseError : public StorageError {
public:
    DatabaseError(std::string message, int code)
        : StorageError(std::move(message))
        , code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// An id or file name that is not one harmless path component, or a path that leaves its root.
class UnsafePathError : public StorageError {
public:
    using StorageError::StorageError;
};

// A link (a song's audio folder or a fragment) whose target is not there: where it leads cannot be
// checked now, though it may be once the target is back.
class DanglingLinkError : public UnsafePathError {
public:
    using UnsafePathError::UnsafePathError;
};

// A file longer than its kind may be, refused without reading it whole.
class OversizedFileError : public StorageError {
public:
    using StorageError::StorageError;
};

// A save would change a stored branch that another writer moved since this process last loaded or
// saved it; nothing was written. Reloading the song shows the other writer's work.
class BranchChangedError : public StorageError {
public:
    explicit BranchChangedError(std::string branch)
        : StorageError("The branch \"" + branch +
                       "\" was changed by another program since this song was loaded; nothing was saved. "
                       "Reload the song and try again.")
        , branch_(std::move(branch)) {}
    const std::string& branch() const { return branch_; }

private:
    std::string branch_;
};

// Errors of moving songs between users, in the domain "ProjectRepository".
class ProjectRepositoryError : public StorageError {
public:
    static constexpr int sourceNotFound = 1;
    static constexpr int destinationExists = 2;

    ProjectRepositoryError(int code, std::string description)
        : StorageError(std::move(description))
        , code_(code) {}
    static constexpr const char* domain = "ProjectRepository";
    int code() const { return code_; }

private:
    int code_;
};

} // namespace qv
