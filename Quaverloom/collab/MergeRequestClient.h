#pragma once

#include <QObject>

#include <optional>
#include <string>
#include <vector>

#include "collab/CollabRecords.h"
#include "collab/SharedSongs.h"

namespace qv {

class UserApiClient;

// The server's merge-request API. Main thread; keeps nothing between operations. Failures: the
// token's error, the transport's NetError, a JsonAnswerError, or MergeRequestError.
class MergeRequestClient : public QObject, public MergeRequestService {
public:
    explicit MergeRequestClient(UserApiClient* client = nullptr, QObject* parent = nullptr);

    QFuture<std::vector<MergeRequest>> listMergeRequests(const Uuid& songID);
    QFuture<MergeRequest> createMergeRequest(const Uuid& songID, const std::string& sourceBranch,
                                             const std::string& targetBranch, const std::string& title,
                                             const std::optional<std::string>& description);
    QFuture<MergeRequestWithComments> getMergeRequest(const Uuid& songID, const Uuid& mergeRequestID);
    QFuture<MergeApprovalResponse> approve(const Uuid& songID, const Uuid& mergeRequestID);
    QFuture<void> rejectMergeRequest(const Uuid& songID, const Uuid& mergeRequestID,
                                     const std::optional<std::string>& reason);
    QFuture<MergeRequestComment> addComment(const Uuid& songID, const Uuid& mergeRequestID,
                                            const std::string& content);

    // The song screen's approval after its local merge: whether the server recorded it.
    QFuture<bool> approveMergeRequest(const Uuid& songID, const std::string& mergeRequestID) override;
    // What getMergeRequest answers of the request's status; an id that is no UUID is not found.
    QFuture<MergeRequestStatus> mergeRequestStatus(const Uuid& songID, const std::string& mergeRequestID) override;

private:
    template <class T>
    QFuture<T> call(QByteArray method, std::vector<std::string> segments, std::optional<QByteArray> body,
                    T (*read)(const QByteArray&));
    UserApiClient& client_;
};

} // namespace qv
