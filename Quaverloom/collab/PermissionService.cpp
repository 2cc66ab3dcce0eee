/*
 * Sends the server's sharing requests for one song through a UserApiClient and turns each HTTP
 * answer into a future of parsed records or of nothing. The three writes share write(), while the
 * two reads check the status with the detailed mapping and parse the body. shared() hands out the
 * service given to setShared, else one built-in instance.
 */
#include "collab/PermissionService.h"

#include "collab/UserApiClient.h"
#include "net/Http.h"

namespace qv {

namespace {

// Set by setShared; while null, shared() falls back to the built-in instance, so
// setShared(nullptr) restores it.
PermissionServiceProtocol* installed = nullptr;

// For example {"api", "songs", <id>, "permissions"}; update and remove push the user's id on the
// end.
std::vector<std::string> permissionsPath(const Uuid& songID) {
    return {"api", "songs", songID.toString(), "permissions"};
}

} // namespace

PermissionService::PermissionService(UserApiClient* client, QObject* parent)
    : QObject(parent)
    , client_(client ? *client : UserApiClient::shared()) {}

PermissionServiceProtocol& PermissionService::shared() {
    if (installed) return *installed;
    // Made on the first call that finds nothing installed; a function-local static is initialised
    // only once.
    static PermissionService* builtIn = new PermissionService(); // lives as long as the program
    return *builtIn;
}

void PermissionService::setShared(PermissionServiceProtocol* service) {
    installed = service;
}

QFuture<PermissionsResponse> PermissionService::getPermissions(const Uuid& songID) {
    return client_.send({"GET", permissionsPath(songID), {}, std::nullopt})
        .then([](const net::HttpResponse& response) {
            checkStatus(response.status, StatusMapping::detailed);
            return readPermissionsResponse(response.body);
        });
}

QFuture<void> PermissionService::write(QByteArray method, std::vector<std::string> segments,
                                       std::optional<QByteArray> body) {
    // The fifth field, which the downloader fills with its byte limits, is 64 << 10 = 65,536 here;
    // writes check the status with the server-error mapping only and never read the body.
    return client_.send({std::move(method), std::move(segments), {}, std::move(body), 64 << 10})
        .then([](const net::HttpResponse& response) {
            checkStatus(response.status, StatusMapping::serverErrorOnly);
        });
}

QFuture<void> PermissionService::grantPermission(const Uuid& songID, const std::string& userID, AccessLevel level) {
    QByteArray body;
    // Building the body may throw; the exception is handed back as a failed future, so the caller
    // sees it the same way as a failed request.
    try {
        body = grantPermissionBody(userID, level);
    } catch (...) {
        return QtFuture::makeExceptionalFuture(std::current_exception());
    }
    return write("POST", permissionsPath(songID), body);
}

QFuture<void> PermissionService::updatePermission(const Uuid& songID, const std::string& userID,
                                                  AccessLevel level) {
    auto path = permissionsPath(songID);
    path.push_back(userID);
    return write("PUT", std::move(path), updatePermissionBody(level));
}

QFuture<void> PermissionService::removePermission(const Uuid& songID, const std::string& userID) {
    auto path = permissionsPath(songID);
    path.push_back(userID);
    return write("DELETE", std::move(path), std::nullopt);
}

QFuture<std::vector<UserSearchResult>> PermissionService::searchUsers(const std::string& query) {
    if (query.empty()) return QtFuture::makeReadyFuture(std::vector<UserSearchResult>{});
    return client_.send({"GET", {"api", "users", "search"}, {{"q", query}}, std::nullopt})
        .then([](const net::HttpResponse& response) {
            checkStatus(response.status, StatusMapping::detailed);
            return readUserSearchResponse(response.body);
        });
}

} // namespace qv
