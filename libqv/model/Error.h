#pragma once

#include <exception>
#include <string>

namespace qv {

// Base of every error the project throws; what() is the user-facing message.
class Error : public std::exception {
public:
    explicit Error(std::string message)
        : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// A JSON document could not be read into, or written from, the song's records.
class JsonError : public Error {
public:
    using Error::Error;
};

} // namespace qv
