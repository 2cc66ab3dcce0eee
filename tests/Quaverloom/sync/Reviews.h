// The review API on loopback, holding the song of user-1 that user-2 may edit: the program reaches it
// as user-1 through the shared clients, a second device of user-1 ("laptop") and the collaborator
// (user-2) through clients of their own.
#pragma once

#include <QUrl>
#include <QFuture>

#include <memory>
#include <mutex>
#include <string>

#include "TestCollabServer.h"
#include "collab/MergeRequestClient.h"
#include "collab/UserApiClient.h"
#include "model/Uuid.h"

namespace qv::test {

// Holds the review server and one merge-request client per identity; owner and laptop both act as
// user-1 through the same API client, and collaborator acts as user-2.
struct Reviews {
    TestCollabServer server;
    std::unique_ptr<UserApiClient> ownerAPI, collaboratorAPI;
    std::unique_ptr<MergeRequestClient> owner, laptop, collaborator;

    explicit Reviews(const Uuid& songID) {
        // Each bearer token maps to the user it signs in as: "token" to user-1, "token-2" to
        // user-2.
        server.tokens = {{"token", "user-1"}, {"token-2", "user-2"}};
        server.users = {{"user-1", {"user-1", "Uma", "uma@example.com"}},
                        {"user-2", {"user-2", "Rob", "rob@example.com"}}};
        TestCollabServer::Song song;
        song.owner = "user-1";
        song.name = "Duet";
        song.access = {{"user-2", "read_write"}};
        server.songs[songID.toString()] = song;
        server.start();
        // Builds an API client on the server's base URL whose token provider returns an
        // already-finished future; the token is captured by value, so the provider still works
        // after this call returns.
        const auto api = [this](const std::string& token) {
            return std::make_unique<UserApiClient>(QUrl(QString::fromStdString(server.base() + "/")),
                                                   [token] { return QtFuture::makeReadyFuture(token); });
        };
        ownerAPI = api("token");
        collaboratorAPI = api("token-2");
        owner = std::make_unique<MergeRequestClient>(ownerAPI.get());
        laptop = std::make_unique<MergeRequestClient>(ownerAPI.get());
        collaborator = std::make_unique<MergeRequestClient>(collaboratorAPI.get());
        // The program reaches the review API only through these shared instances; the destructor
        // clears them in the reverse order before the clients they point to are destroyed.
        UserApiClient::setShared(ownerAPI.get());
        MergeRequestService::setShared(owner.get());
    }
    ~Reviews() {
        MergeRequestService::setShared(nullptr);
        UserApiClient::setShared(nullptr);
    }
    std::string statusOf(const Uuid& songID, const Uuid& requestID) {
        std::lock_guard guard(server.lock);
        // Read under the server's lock; a request id not found gives "(none)".
        for (const auto& request : server.songs[songID.toString()].mergeRequests)
            if (request["id"] == requestID.toString()) return request["status"];
        return "(none)";
    }
    int approvalsSent() {
        int n = 0;
        // Counts every logged POST ending in "/approve", whichever client sent it.
        for (const auto& r : server.requests())
            if (r.method == "POST" && r.path.ends_with("/approve")) ++n;
        return n;
    }
};

} // namespace qv::test
