/*
 * Wires an AccountStore to a test identity provider, a test account server and a test browser over
 * a secure store the caller owns. `config()` builds the store's settings from the rig's fields
 * each time it is called. A test can therefore change the issuer, clock offset, browser wait or
 * timeout between `start()` calls. `start()` returns a store only after its start-up restore has
 * ended. The helpers read keychain items, seed a credential set as an earlier run would leave it,
 * and search text for any secret the provider issued.
 */
#pragma once

#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "AwaitFuture.h"
#include "account/AccountStore.h"
#include "identity/Identity.h"
#include "keychain/SecureStore.h"
#include "net/Http.h"
#include "servers/TestBrowser.h"
#include "servers/TestIdentityProvider.h"
#include "storage/UserDefaults.h"

namespace qv::test {

// The account store against the test identity provider and account server, over a given secure
// store, with a keychain service of its own per test so parallel tests never share items.
struct AccountRig {
    TestIdentityProvider provider;
    TestAccountServer server;
    TestBrowser browser;
    net::HttpClient http;
    InMemoryUserDefaults memoryDefaults;
    // Points at the in-memory defaults unless a test swaps in a file-backed one before `start()`.
    UserDefaults* defaults = &memoryDefaults;
    // A reference only: the caller's store must outlive the rig, and several rigs may share one
    // store.
    keychain::SecureStore& secrets;
    // A fresh UUID per rig keeps each rig's items apart even in one shared Secret Service.
    QString service = "com.quaverloom.test." + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Seconds added to the wall clock the store sees; raising it makes held tokens look expired.
    std::int64_t clockOffset = 0;
    // Initialised from `provider`, which is declared earlier and so is constructed first; moving
    // `provider` below this line would read it unconstructed.
    std::string issuer = provider.issuer();
    std::chrono::milliseconds browserWait{3000};
    std::chrono::milliseconds registrationTimeout{std::chrono::seconds(60)};

    explicit AccountRig(keychain::SecureStore& store)
        : secrets(store) {}

    // Builds a new config on each call, so changes to the rig's fields take effect at the next
    // `start()`.
    AccountConfig config() {
        AccountConfig c;
        c.identity = identity::IdentityConfig{QUrl(QString::fromStdString(issuer)), provider.clientID,
                                              "https://api.test/", browserWait};
        c.serverBase = QUrl(QString::fromStdString(server.base()));
        c.registrationTimeout = registrationTimeout;
        c.keychainService = service;
        // Captures the rig, so the clock reads `clockOffset` at each call and sees later changes;
        // the rig must outlive every store it starts.
        c.clock = [this] { return static_cast<std::int64_t>(std::time(nullptr)) + clockOffset; };
        return c;
    }

    // A store whose start-up restore has ended.
    std::unique_ptr<AccountStore> start() {
        auto store = std::make_unique<AccountStore>(config(), secrets, http, browser, *defaults);
        // Waits for restore so that tests see its final signed-in state and not a loading state.
        await(store->restored());
        return store;
    }

    std::optional<QByteArray> item(const char* account) {
        const auto read = await(secrets.read(service, account));
        // Any non-ok status, whether not found or failing, reads as absent.
        if (read.status != keychain::SecureStatus::ok) return std::nullopt;
        return read.data;
    }
    std::optional<std::string> text(const char* account) {
        auto data = item(account);
        return data ? std::optional<std::string>(data->toStdString()) : std::nullopt;
    }

    // Stores a credential set as an earlier run would have left it.
    identity::Credentials seed(bool withRefreshToken = true, bool expired = false) {
        const auto issued = provider.issue();
        identity::Credentials c{issued.accessToken, "Bearer",
                                static_cast<std::int64_t>(std::time(nullptr)) + (expired ? -60 : 3600),
                                std::nullopt, issued.idToken, std::nullopt};
        if (withRefreshToken) c.refreshToken = issued.refreshToken;
        // Only the combined credentials item is written; any separate token copies come from the
        // store.
        await(secrets.save(service, "credentials", QByteArray::fromStdString(c.toJson().dump())));
        return c;
    }
};

// Every token, code, verifier and state the provider handed out or received that appears in `text`.
inline std::vector<std::string> secretsIn(const TestIdentityProvider& provider, const std::string& text) {
    std::lock_guard lock(provider.mutex);
    std::vector<std::string> found;
    for (const auto& secret : provider.issuedTokens)
        if (text.find(secret) != std::string::npos) found.push_back(secret);
    return found;
}

inline std::string readAll(const std::filesystem::path& folder) {
    std::string all;
    std::error_code ec;
    // The error_code overloads end the walk at the first error instead of throwing, so an
    // unreadable folder yields whatever was read so far.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

} // namespace qv::test
