/*
 * Keeps the installable shared repository and its local fallback. The local repository gets a
 * device id stored in the user defaults and an access-token request that always fails.
 */
#include "AuthRepository.h"

#include "model/Uuid.h"
#include "storage/UserDefaults.h"

namespace qv {

namespace {
AuthRepository* installed = nullptr;
constexpr std::string_view deviceIDKey = "local_device_id";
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
    auto& defaults = userDefaults();
    // Any non-empty stored value is reused; otherwise a new "device-" UUID is made and written
    // back, so later calls return the same id.
    if (auto stored = defaults.stringValue(deviceIDKey); stored && !stored->empty()) return *stored;
    std::string id = "device-" + Uuid::random().toString();
    defaults.setString(deviceIDKey, id);
    return id;
}

QFuture<std::string> LocalAuthRepository::getAccessToken() {
    return QtFuture::makeExceptionalFuture<std::string>(std::make_exception_ptr(AuthError{}));
}

UserProfile deviceUser(AuthRepository& auth) {
    return UserProfile{auth.deviceID(), std::nullopt, std::string("Local User"), std::nullopt};
}

} // namespace qv
