/*
 * Declares the account error: a Case tag and an optional status code on top of the base Error's
 * message. The constructor is private, so values come only from the static factories.
 */
#pragma once

#include <optional>
#include <string>

#include "model/Error.h"

namespace qv {

// The account errors; what() is the message the views show.
class AuthError : public Error {
public:
    enum class Case { networkError, serverError, notAuthenticated, tokenExpired, invalidResponse };

    static AuthError networkError(const std::string& underlyingDescription);
    static AuthError serverError(int statusCode, std::optional<std::string> message);
    static AuthError notAuthenticated();
    static AuthError tokenExpired();
    static AuthError invalidResponse();

    Case errorCase() const { return case_; }
    std::optional<int> statusCode() const { return statusCode_; }

private:
    AuthError(Case c, std::string message, std::optional<int> status = std::nullopt)
        : Error(std::move(message)), case_(c), statusCode_(status) {}

    Case case_;
    // Filled only by serverError, so a caller can test it to tell server failures apart.
    std::optional<int> statusCode_;
};

} // namespace qv
