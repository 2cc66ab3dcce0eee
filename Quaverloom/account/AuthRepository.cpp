/*
 * Keeps the program-wide repository pointer and its signed-out fallback: shared() returns the
 * installed repository if there is one, else a static LocalAuthRepository made on first use.
 */
#include "AuthRepository.h"

#include "account/KeychainHelper.h"
#include "storage/UserDefaults.h"

namespace qv {

namespace {
AuthRepository* installed = nullptr;
} // namespace

AuthRepository& AuthRepository::shared() {
    if (installed) return *installed;
    static LocalAuthRepository local;
    return local;
}

void AuthRepository::setShared(AuthRepository* repository) {
    installed = repository;
}

std::string LocalAuthRepository::deviceID() {
    return mirroredDeviceID(userDefaults());
}

QFuture<std::string> LocalAuthRepository::getAccessToken() {
    // Fails at once with tokenExpired, since the local repository keeps no token.
    return QtFuture::makeExceptionalFuture<std::string>(std::make_exception_ptr(AuthError::tokenExpired()));
}

UserProfile deviceUser(AuthRepository& auth) {
    return UserProfile{auth.deviceID(), std::nullopt, std::string("Local User"), std::nullopt};
}

} // namespace qv
