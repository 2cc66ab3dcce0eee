/*
 * Builds each AuthError kind with the message the views show; only serverError also keeps the HTTP
 * status code, and every other factory leaves it empty.
 */
#include "AuthError.h"

namespace qv {

AuthError AuthError::networkError(const std::string& underlyingDescription) {
    return AuthError(Case::networkError, "Network error: " + underlyingDescription);
}

// For example, status 503 with no message reads "Server error (503): Unknown error".
AuthError AuthError::serverError(int statusCode, std::optional<std::string> message) {
    return AuthError(Case::serverError,
                     "Server error (" + std::to_string(statusCode) + "): " + message.value_or("Unknown error"),
                     statusCode);
}

AuthError AuthError::notAuthenticated() {
    return AuthError(Case::notAuthenticated, "You are not logged in");
}

AuthError AuthError::tokenExpired() {
    return AuthError(Case::tokenExpired, "Your session has expired. Please log in again.");
}

AuthError AuthError::invalidResponse() {
    return AuthError(Case::invalidResponse, "Invalid response from server");
}

} // namespace qv
