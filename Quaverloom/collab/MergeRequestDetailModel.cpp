/*
 * Holds the detail sheet's state and no network code. Each operation follows one pattern: a begin
 * call decides whether it may start, sets its busy flag, clears its last error and returns what to
 * send. The matching success or failure call then clears the flag and stores either the answer or
 * the message. Loads carry a generation number, so only the most recent load's answer is applied.
 * Approval rereads the request and then either hands it on or records why nothing was merged.
 */
#include "collab/MergeRequestDetailModel.h"

#include <QString>

#include "collab/UserApiClient.h"

namespace qv {

// Rethrows to inspect the stored exception's type, and a null pointer gives "Unknown error". Each
// named kind gives its case name, and serverError also carries the status, so status 409 gives
// "serverError(409)".
std::string diagnosticText(const std::exception_ptr& error) {
    if (!error) return "Unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const UserApiError& e) {
        using K = UserApiError::Kind;
        switch (e.kind()) {
        case K::serverError: return "serverError(" + std::to_string(e.status()) + ")";
        case K::invalidResponse: return "invalidResponse";
        case K::notAuthenticated: return "notAuthenticated";
        case K::forbidden: return "forbidden";
        case K::notFound: return "notFound";
        }
        // Reached only for a kind value outside the named cases.
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

std::string trimmedText(const std::string& text) {
    // Goes through QString so that trimming follows Qt's white-space rules; for example "  hi\n"
    // gives "hi".
    return QString::fromStdString(text).trimmed().toStdString();
}

MergeRequestDetailModel::MergeRequestDetailModel(Uuid songID, Uuid mergeRequestID, bool isOwner)
    : songID_(songID)
    , mergeRequestID_(mergeRequestID)
    , isOwner_(isOwner) {}

// The order matters. Loading wins over a stored error, and an error wins over a held request, so a
// reload shows the loading page even while an older request is still held.
MergeRequestDetailModel::Page MergeRequestDetailModel::page() const {
    if (isLoading_) return Page::loading;
    if (error_) return Page::error;
    return mergeRequest_ ? Page::loaded : Page::empty;
}

bool MergeRequestDetailModel::showsDescription() const {
    return mergeRequest_ && mergeRequest_->description && !mergeRequest_->description->empty();
}

bool MergeRequestDetailModel::showsOwnerPanel() const {
    return isOwner_ && mergeRequest_ && mergeRequest_->status == MergeRequestStatus::open;
}

bool MergeRequestDetailModel::showsClosedBanner() const {
    // Needs a closing time as well as a closed status, so a closed request without closedAt shows
    // no banner.
    return mergeRequest_ && isClosed(mergeRequest_->status) && mergeRequest_->closedAt;
}

bool MergeRequestDetailModel::canSendComment() const {
    // Text made only of spaces or line breaks counts as empty and cannot be sent.
    return !isSubmittingComment_ && !trimmedText(newComment).empty();
}

std::optional<ApprovedMergeInfo> MergeRequestDetailModel::approval() const {
    if (!mergeRequest_) return std::nullopt;
    return ApprovedMergeInfo{mergeRequest_->id.toString(), mergeRequest_->sourceBranch, mergeRequest_->targetBranch};
}

std::string MergeRequestDetailModel::approveButtonText() const {
    return mergedHereUnmarked ? "Mark as Merged" : "Approve & Merge";
}

std::string MergeRequestDetailModel::mergeExplanation() const {
    if (!mergeRequest_) return {};
    const auto& r = *mergeRequest_;
    if (mergedHereUnmarked)
        return "'" + r.sourceBranch + "' is merged into '" + r.targetBranch +
               "' here, but the server has not marked this request merged yet. Mark as Merged tells the server "
               "again; nothing is merged twice.";
    return "This will merge all changes from '" + r.sourceBranch + "' into '" + r.targetBranch +
           "'. If there are conflicts, you'll be able to resolve them.";
}

// Refuses unless the owner panel is showing (owner and open request) and no rejection or approval
// check is running. Clearing the notice here is what limits it to the latest approval.
bool MergeRequestDetailModel::beginApproval() {
    if (!showsOwnerPanel() || !ownerButtonsEnabled()) return false;
    isCheckingApproval_ = true;
    approvalNotice_.reset();
    return true;
}

MergeRequestDetailModel::ApprovalCheck MergeRequestDetailModel::approvalChecked(MergeRequestWithComments answer) {
    isCheckingApproval_ = false;
    // The answer replaces the shown request and comments in both outcomes, so mergeRequest_ is
    // always set for the checks below.
    mergeRequest_ = std::move(answer.mergeRequest);
    comments_ = std::move(answer.comments);
    ApprovalCheck check;
    if (!isClosed(mergeRequest_->status)) {
        check.approve = approval();
        return check;
    }
    // A request that has closed meanwhile clears mergedHereUnmarked, explains itself in the
    // notice, and is returned so the list can show its new status.
    mergedHereUnmarked = false;
    approvalNotice_ = closedRequestText(mergeRequest_->status) + ".";
    check.closed = mergeRequest_;
    return check;
}

void MergeRequestDetailModel::approvalCheckFailed(const std::string& message) {
    isCheckingApproval_ = false;
    approvalNotice_ = "Nothing was merged: this merge request could not be checked on the server (" + message + ").";
}

// Each call bumps the generation, and loadSucceeded and loadFailed drop answers tagged with an
// older number. If beginLoad is called twice, only the second answer clears isLoading_.
unsigned MergeRequestDetailModel::beginLoad() {
    isLoading_ = true;
    error_.reset();
    return ++loadGeneration_;
}

void MergeRequestDetailModel::loadSucceeded(unsigned generation, MergeRequestWithComments answer) {
    if (generation != loadGeneration_) return;
    mergeRequest_ = std::move(answer.mergeRequest);
    comments_ = std::move(answer.comments);
    isLoading_ = false;
}

void MergeRequestDetailModel::loadFailed(unsigned generation, std::string message) {
    if (generation != loadGeneration_) return;
    error_ = std::move(message);
    isLoading_ = false;
}

void MergeRequestDetailModel::openRejectSheet() {
    showingRejectSheet_ = true;
}

void MergeRequestDetailModel::cancelRejectSheet() {
    showingRejectSheet_ = false;
    rejectReason.clear();
    rejectError_.reset();
}

void MergeRequestDetailModel::dismissRejectSheet() {
    showingRejectSheet_ = false;
}

std::optional<std::optional<std::string>> MergeRequestDetailModel::beginReject() {
    if (isRejecting_) return std::nullopt;
    isRejecting_ = true;
    rejectError_.reset();
    // The outer optional is absent while a rejection is already running; the inner one is absent
    // when no reason was typed. The reason is sent untrimmed, so a reason of only spaces is still
    // sent.
    return rejectReason.empty() ? std::optional<std::string>() : std::optional<std::string>(rejectReason);
}

std::optional<MergeRequest> MergeRequestDetailModel::rejectSucceeded(Date now, Uuid commentID) {
    showingRejectSheet_ = false;
    isRejecting_ = false;
    rejectError_.reset();
    std::optional<MergeRequest> updated;
    // Only a shown request is changed. Without one, the sheet still closes, the reason is cleared
    // and nothing is returned.
    if (mergeRequest_) {
        // closedBy keeps its old value: nothing reads it from this local copy.
        mergeRequest_->status = MergeRequestStatus::rejected;
        mergeRequest_->updatedAt = now;
        mergeRequest_->closedAt = now;
        updated = mergeRequest_;
        // A typed reason becomes a local comment with an empty third field, no optional fields and
        // the time now; for example the reason "late" gives "Rejected: late".
        if (!rejectReason.empty())
            comments_.push_back({commentID, mergeRequest_->id, "", std::nullopt, std::nullopt,
                                 "Rejected: " + rejectReason, now});
    }
    rejectReason.clear();
    return updated;
}

// The sheet stays open and the reason is kept, so the user can try again.
void MergeRequestDetailModel::rejectFailed(std::string message) {
    isRejecting_ = false;
    rejectError_ = std::move(message);
}

std::optional<std::string> MergeRequestDetailModel::beginComment() {
    if (!canSendComment()) return std::nullopt;
    isSubmittingComment_ = true;
    commentError_.reset();
    // The trimmed text is what gets sent, while newComment keeps the untrimmed text until
    // commentSucceeded clears it.
    return trimmedText(newComment);
}

void MergeRequestDetailModel::commentSucceeded(MergeRequestComment comment) {
    comments_.push_back(std::move(comment));
    newComment.clear();
    isSubmittingComment_ = false;
}

// The typed text stays in the editor for another attempt.
void MergeRequestDetailModel::commentFailed(std::string message) {
    isSubmittingComment_ = false;
    commentError_ = std::move(message);
}

} // namespace qv
