#pragma once

#include <QFuture>
#include <QObject>

#include <string>
#include <vector>

#include "collab/CollabRecords.h"

namespace qv {

class UserApiClient;
namespace net {
struct HttpResponse;
}

// Who may open or change a song: lists, grants, changes and removes access, and searches users.
class PermissionServiceProtocol {
public:
    virtual ~PermissionServiceProtocol() = default;
    virtual QFuture<PermissionsResponse> getPermissions(const Uuid& songID) = 0;
    virtual QFuture<void> grantPermission(const Uuid& songID, const std::string& userID, AccessLevel level) = 0;
    virtual QFuture<void> updatePermission(const Uuid& songID, const std::string& userID, AccessLevel level) = 0;
    virtual QFuture<void> removePermission(const Uuid& songID, const std::string& userID) = 0;
    virtual QFuture<std::vector<UserSearchResult>> searchUsers(const std::string& query) = 0;
};

// The sharing API of the server. Main thread; keeps nothing between operations. Failures: the
// token's error, the transport's NetError, a JsonAnswerError, or PermissionError.
class PermissionService : public QObject, public PermissionServiceProtocol {
public:
    // `client` defaults to UserApiClient::shared().
    explicit PermissionService(UserApiClient* client = nullptr, QObject* parent = nullptr);

    QFuture<PermissionsResponse> getPermissions(const Uuid& songID) override;
    QFuture<void> grantPermission(const Uuid& songID, const std::string& userID, AccessLevel level) override;
    QFuture<void> updatePermission(const Uuid& songID, const std::string& userID, AccessLevel level) override;
    QFuture<void> removePermission(const Uuid& songID, const std::string& userID) override;
    // An empty query answers an empty list at once, asking for no token.
    QFuture<std::vector<UserSearchResult>> searchUsers(const std::string& query) override;

    static PermissionServiceProtocol& shared();
    static void setShared(PermissionServiceProtocol* service);

private:
    QFuture<void> write(QByteArray method, std::vector<std::string> segments, std::optional<QByteArray> body);
    UserApiClient& client_;
};

} // namespace qv
