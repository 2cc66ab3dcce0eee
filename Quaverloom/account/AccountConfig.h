#pragma once

#include <QString>
#include <QUrl>

#include <chrono>
#include <string>

#include "identity/CredentialsManager.h"

namespace qv {

// The one address of the server's user API (feedback, accounts, sharing, review). It is compiled in
// and only replaced through constructor arguments, so nothing outside the program can redirect a
// user's requests or tokens.
inline constexpr const char* serverBaseAddress = "https://api.quaverloom.app/";

// The identity service of the program, compiled in beside the server address.
inline constexpr const char* identityIssuer = "https://login.quaverloom.app";
inline constexpr const char* identityClientID = "quaverloom-desktop";
inline constexpr const char* identityAudience = "https://api.quaverloom.app/";

struct AccountConfig {
    identity::IdentityConfig identity;
    QUrl serverBase;
    std::chrono::milliseconds registrationTimeout{std::chrono::seconds(60)};
    QString keychainService = QStringLiteral("com.quaverloom.auth");
    // Unix seconds; tests move time forward to expire tokens.
    identity::CredentialsManager::Clock clock;

    static AccountConfig builtIn() {
        return AccountConfig{identity::IdentityConfig{QUrl(identityIssuer), identityClientID, identityAudience},
                             QUrl(serverBaseAddress)};
    }
};

} // namespace qv
