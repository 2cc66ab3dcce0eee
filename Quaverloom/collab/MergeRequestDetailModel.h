#pragma once

// The rules of one merge request's detail sheet, without widgets or network: which page and sections
// show, and the load, reject and comment state machines. The sheet starts each request through a
// begin... call, sends what it returns, and feeds the outcome back.

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "collab/CollabRecords.h"
#include "collab/SharedSongs.h"

namespace qv {

// A failure named for a log line: the case of the server's own errors ("serverError(409)",
// "forbidden"), what() of anything else.
std::string diagnosticText(const std::exception_ptr& error);

// White space and line breaks removed from both ends.
std::string trimmedText(const std::string& text);

class MergeRequestDetailModel {
public:
    enum class Page { loading, error, loaded, empty };

    MergeRequestDetailModel(Uuid songID, Uuid mergeRequestID, bool isOwner);

    const Uuid& songID() const { return songID_; }
    const Uuid& mergeRequestID() const { return mergeRequestID_; }
    bool isOwner() const { return isOwner_; }
    const std::optional<MergeRequest>& mergeRequest() const { return mergeRequest_; }
    const std::vector<MergeRequestComment>& comments() const { return comments_; }
    bool isLoading() const { return isLoading_; }
    const std::optional<std::string>& error() const { return error_; }
    bool isRejecting() const { return isRejecting_; }
    bool isSubmittingComment() const { return isSubmittingComment_; }
    // "Approve & Merge" reads the request again before it hands it on.
    bool isCheckingApproval() const { return isCheckingApproval_; }
    // Why the last approval merged nothing (the request was closed meanwhile, or could not be read),
    // until the next approval.
    const std::optional<std::string>& approvalNotice() const { return approvalNotice_; }
    bool showingRejectSheet() const { return showingRejectSheet_; }
    // The last failed rejection or comment, until the next attempt (or, for a rejection, until the
    // sheet is cancelled).
    const std::optional<std::string>& rejectError() const { return rejectError_; }
    const std::optional<std::string>& commentError() const { return commentError_; }

    // Typed by the user; the sheet keeps them in step with its editors.
    std::string newComment;
    std::string rejectReason;
    // The request was merged here but the server did not take its approval (UnmarkedMerges): the
    // owner's button then only marks it merged.
    bool mergedHereUnmarked = false;

    Page page() const;
    bool showsDescription() const;
    bool showsOwnerPanel() const;
    bool ownerButtonsEnabled() const { return !isRejecting_ && !isCheckingApproval_; }
    // "Approve & Merge", or "Mark as Merged" for a request merged here and not marked.
    std::string approveButtonText() const;
    std::string mergeExplanation() const;
    bool showsClosedBanner() const;
    bool canSendComment() const;
    // What "Approve & Merge" hands to the song screen; nothing before the request is loaded.
    std::optional<ApprovedMergeInfo> approval() const;

    // Approving: false (nothing to send) unless the owner's buttons are offered and usable. The
    // request is then read again, and the answer decides.
    bool beginApproval();
    struct ApprovalCheck {
        std::optional<ApprovedMergeInfo> approve; // still open: hand this to the song screen
        std::optional<MergeRequest> closed;       // closed meanwhile: shown so, for the list too
    };
    ApprovalCheck approvalChecked(MergeRequestWithComments answer);
    void approvalCheckFailed(const std::string& message);

    // Loading. A load answer for an earlier generation than the last begun is stale and dropped.
    unsigned beginLoad();
    void loadSucceeded(unsigned generation, MergeRequestWithComments answer);
    void loadFailed(unsigned generation, std::string message);

    void openRejectSheet();
    // "Cancel": closes the sheet and forgets the reason.
    void cancelRejectSheet();
    // Closed any other way: the reason stays for the next opening.
    void dismissRejectSheet();

    // The reason to send, absent when none was typed (never trimmed); nothing while a rejection is
    // already under way.
    std::optional<std::optional<std::string>> beginReject();
    // Closes the sheet and marks the shown request rejected at `now`, noting a typed reason as a local
    // comment with id `commentID`. Returns the updated request for the list, if one was shown.
    std::optional<MergeRequest> rejectSucceeded(Date now, Uuid commentID);
    void rejectFailed(std::string message);

    // The trimmed text to send; nothing when it is empty or a comment is under way.
    std::optional<std::string> beginComment();
    // The server's comment goes last; the editor empties, even of text typed meanwhile.
    void commentSucceeded(MergeRequestComment comment);
    void commentFailed(std::string message);

private:
    Uuid songID_;
    Uuid mergeRequestID_;
    bool isOwner_;
    std::optional<MergeRequest> mergeRequest_;
    std::vector<MergeRequestComment> comments_;
    bool isLoading_ = true;
    unsigned loadGeneration_ = 0;
    std::optional<std::string> error_;
    bool isSubmittingComment_ = false;
    bool isRejecting_ = false;
    bool isCheckingApproval_ = false;
    std::optional<std::string> approvalNotice_;
    bool showingRejectSheet_ = false;
    std::optional<std::string> rejectError_;
    std::optional<std::string> commentError_;
};

} // namespace qv
