/*
 * Turns each merge-request operation into one HTTP request through a UserApiClient and parses the
 * answer. Paths start at api/songs/<song id>/merge-requests, with the request id and an action
 * word appended as further segments. The typed operations go through call, which sends, checks the
 * status with the detailed mapping and hands the body to a reader function. Rejection sends on its
 * own because it has no answer to read. Bodies are built before anything is sent, so a builder's
 * exception becomes a failed future rather than escaping to the caller.
 */
#include "collab/MergeRequestClient.h"

#include "collab/UserApiClient.h"
#include "net/Http.h"

namespace qv {

namespace {

// Passed as the last field of every request this client sends; 16 << 20 is 16,777,216 bytes.
constexpr std::int64_t answerCap = 16 << 20;

std::vector<std::string> requestsPath(const Uuid& songID) {
    return {"api", "songs", songID.toString(), "merge-requests"};
}

// Without an action this gives .../merge-requests/<id>; with "approve" it gives
// .../merge-requests/<id>/approve.
std::vector<std::string> requestPath(const Uuid& songID, const Uuid& id, std::optional<std::string> action = {}) {
    auto path = requestsPath(songID);
    path.push_back(id.toString());
    if (action) path.push_back(*action);
    return path;
}

} // namespace

// A null client falls back to UserApiClient::shared(). Only a reference is kept, so a given client
// must outlive this object.
MergeRequestClient::MergeRequestClient(UserApiClient* client, QObject* parent)
    : QObject(parent)
    , client_(client ? *client : UserApiClient::shared()) {}

template <class T>
QFuture<T> MergeRequestClient::call(QByteArray method, std::vector<std::string> segments,
                                    std::optional<QByteArray> body, T (*read)(const QByteArray&)) {
    // The empty braces leave the request's third field at its default, and the body stays absent
    // for GET. A failed send skips the continuation and fails the future. An exception thrown by
    // checkStatus or read inside the continuation also becomes the future's failure, so read only
    // runs on answers whose status passed.
    return client_.send({std::move(method), std::move(segments), {}, std::move(body), answerCap})
        .then([read](const net::HttpResponse& response) {
            checkStatus(response.status, StatusMapping::detailed);
            return read(response.body);
        });
}

QFuture<std::vector<MergeRequest>> MergeRequestClient::listMergeRequests(const Uuid& songID) {
    return call<std::vector<MergeRequest>>("GET", requestsPath(songID), std::nullopt, &readMergeRequestList);
}

QFuture<MergeRequest> MergeRequestClient::createMergeRequest(const Uuid& songID, const std::string& sourceBranch,
                                                             const std::string& targetBranch,
                                                             const std::string& title,
                                                             const std::optional<std::string>& description) {
    // Encoding happens before the request goes out, so a failing builder ends as a failed future
    // and no request is sent.
    QByteArray body;
    try {
        body = createMergeRequestBody(sourceBranch, targetBranch, title, description);
    } catch (...) {
        return QtFuture::makeExceptionalFuture<MergeRequest>(std::current_exception());
    }
    return call<MergeRequest>("POST", requestsPath(songID), body, &readMergeRequest);
}

QFuture<MergeRequestWithComments> MergeRequestClient::getMergeRequest(const Uuid& songID, const Uuid& id) {
    return call<MergeRequestWithComments>("GET", requestPath(songID, id), std::nullopt,
                                          &readMergeRequestWithComments);
}

QFuture<MergeApprovalResponse> MergeRequestClient::approve(const Uuid& songID, const Uuid& id) {
    return call<MergeApprovalResponse>("POST", requestPath(songID, id, "approve"), std::nullopt,
                                       &readMergeApproval);
}

QFuture<void> MergeRequestClient::rejectMergeRequest(const Uuid& songID, const Uuid& id,
                                                     const std::optional<std::string>& reason) {
    QByteArray body;
    try {
        body = rejectMergeRequestBody(reason);
    } catch (...) {
        return QtFuture::makeExceptionalFuture(std::current_exception());
    }
    // Sent directly rather than through call because there is no body to parse; the status is
    // checked with StatusMapping::serverErrorOnly instead of the detailed mapping.
    return client_.send({"POST", requestPath(songID, id, "reject"), {}, body, answerCap})
        .then([](const net::HttpResponse& response) {
            checkStatus(response.status, StatusMapping::serverErrorOnly);
        });
}

QFuture<MergeRequestComment> MergeRequestClient::addComment(const Uuid& songID, const Uuid& id,
                                                            const std::string& content) {
    QByteArray body;
    try {
        body = addCommentBody(content);
    } catch (...) {
        return QtFuture::makeExceptionalFuture<MergeRequestComment>(std::current_exception());
    }
    return call<MergeRequestComment>("POST", requestPath(songID, id, "comments"), body, &readMergeRequestComment);
}

QFuture<bool> MergeRequestClient::approveMergeRequest(const Uuid& songID, const std::string& mergeRequestID) {
    const auto id = Uuid::fromString(mergeRequestID);
    // An id that is not a UUID never reaches the server and reads as not recorded.
    if (!id) return QtFuture::makeReadyFuture(false);
    return approve(songID, *id)
        .then([](const MergeApprovalResponse& response) { return response.success; })
        .onFailed([] { return false; });
}

QFuture<MergeRequestStatus> MergeRequestClient::mergeRequestStatus(const Uuid& songID,
                                                                   const std::string& mergeRequestID) {
    const auto id = Uuid::fromString(mergeRequestID);
    // An unparseable id fails the same way a missing request would, without a request being sent.
    if (!id)
        return QtFuture::makeExceptionalFuture<MergeRequestStatus>(
            std::make_exception_ptr(UserApiError(UserApiError::Kind::notFound)));
    // The whole request with its comments is fetched, and only its status is kept.
    return getMergeRequest(songID, *id).then(
        [](const MergeRequestWithComments& answer) { return answer.mergeRequest.status; });
}

} // namespace qv
