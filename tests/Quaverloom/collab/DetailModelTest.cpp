/*
 * Tests MergeRequestDetailModel as plain state with no server. It covers which sections show for
 * each owner, status and closing time; how load tokens discard late answers; and the reject and
 * comment flows through success and failure. Each flow has the same shape: a begin call returns
 * what to send, or nothing when blocked, then a succeeded or failed call updates the model. Last,
 * diagnosticText is checked to name each UserApiError kind and to pass other exceptions' messages
 * through.
 */
#include <gtest/gtest.h>

#include "collab/MergeRequestDetailModel.h"
#include "collab/UserApiClient.h"

namespace qv {
namespace {

const Uuid song = *Uuid::fromString("5E1A0000-0000-4000-8000-000000000001");
const Uuid mrID = *Uuid::fromString("7D0F3A52-1C4B-4E8A-9F00-000000000001");

// Open by default; closedBy is set only when a closing time is given.
MergeRequest request(MergeRequestStatus status = MergeRequestStatus::open, std::optional<Date> closedAt = {}) {
    MergeRequest r;
    r.id = mrID;
    r.songID = song;
    r.sourceBranch = "feature";
    r.targetBranch = "main";
    r.title = "Better chorus";
    r.description = "Tighter drums";
    r.authorID = "rw";
    r.authorName = "Rob";
    r.status = status;
    r.createdAt = Date{100};
    r.updatedAt = Date{200};
    r.closedAt = closedAt;
    r.closedBy = closedAt ? std::optional<std::string>("owner") : std::nullopt;
    return r;
}

MergeRequestDetailModel loaded(bool isOwner = true, MergeRequest r = request()) {
    MergeRequestDetailModel model(song, mrID, isOwner);
    // The token from beginLoad is passed back so the answer counts as current; the detail has no
    // comments.
    model.loadSucceeded(model.beginLoad(), {r, {}});
    return model;
}

TEST(DetailModel, SectionsFollowOwnerStatusAndClosingTime) {
    struct Case {
        bool owner;
        MergeRequestStatus status;
        bool hasClosedAt;
        bool panel, banner;
    };
    // The owner panel shows only to the owner of an open request; the banner needs a closed status
    // and a closing time.
    const Case cases[] = {
        {true, MergeRequestStatus::open, false, true, false},
        {false, MergeRequestStatus::open, false, false, false},
        {true, MergeRequestStatus::merged, true, false, true},
        {true, MergeRequestStatus::rejected, true, false, true},
        {false, MergeRequestStatus::rejected, false, false, false}, // closed without a time: no banner
    };
    for (const auto& c : cases) {
        const auto model = loaded(c.owner, request(c.status, c.hasClosedAt ? std::optional(Date{300}) : std::nullopt));
        EXPECT_EQ(model.showsOwnerPanel(), c.panel) << c.owner << " " << toString(c.status);
        EXPECT_EQ(model.showsClosedBanner(), c.banner) << c.owner << " " << toString(c.status);
    }
    auto r = request();
    EXPECT_TRUE(loaded(true, r).showsDescription());
    r.description = "";
    EXPECT_FALSE(loaded(true, r).showsDescription());
    r.description.reset();
    // The description shows only when present and non-empty.
    EXPECT_FALSE(loaded(true, r).showsDescription());
}

TEST(DetailModel, LoadPagesAndStaleAnswers) {
    MergeRequestDetailModel model(song, mrID, true);
    EXPECT_EQ(model.page(), MergeRequestDetailModel::Page::loading) << "loading before any answer";
    EXPECT_FALSE(model.approval());
    const auto first = model.beginLoad();
    model.loadFailed(first, "Not found");
    EXPECT_EQ(model.page(), MergeRequestDetailModel::Page::error);
    EXPECT_EQ(model.error(), "Not found");
    // A new load invalidates the first token and clears the error.
    const auto retry = model.beginLoad();
    EXPECT_EQ(model.page(), MergeRequestDetailModel::Page::loading);
    EXPECT_FALSE(model.error());
    // A failure carrying the old token is stale and leaves the page loading.
    model.loadFailed(first, "late answer of the first load");
    EXPECT_EQ(model.page(), MergeRequestDetailModel::Page::loading);
    model.loadSucceeded(retry, {request(), {}});
    EXPECT_EQ(model.page(), MergeRequestDetailModel::Page::loaded);
    // Once loaded, approval info carries the ID as a string and both branches.
    EXPECT_EQ(model.approval(), (ApprovedMergeInfo{mrID.toString(), "feature", "main"}));
}

TEST(DetailModel, RejectSendsTheReasonAsTypedAndNotesIt) {
    struct Case {
        std::string reason;
        std::optional<std::string> sent;
        std::optional<std::string> comment;
    };
    // An empty reason is sent as none and adds no note; any other reason, even blanks, is sent as
    // typed and noted with a "Rejected: " prefix.
    const Case cases[] = {
        {"", std::nullopt, std::nullopt},
        {"   ", "   ", "Rejected:    "},
        {" Needs a bridge\n", " Needs a bridge\n", "Rejected:  Needs a bridge\n"},
    };
    for (const auto& c : cases) {
        auto model = loaded();
        model.openRejectSheet();
        model.rejectReason = c.reason;
        const auto sent = model.beginReject();
        ASSERT_TRUE(sent);
        EXPECT_EQ(*sent, c.sent);
        EXPECT_TRUE(model.isRejecting());
        EXPECT_FALSE(model.ownerButtonsEnabled());
        // A second begin while one is in flight returns nothing.
        EXPECT_FALSE(model.beginReject()) << "one rejection at a time";

        const Uuid commentID = Uuid::random();
        // The time and comment ID passed in become the closing and update time and the local
        // note's ID; other fields keep their loaded values.
        const auto updated = model.rejectSucceeded(Date{1000}, commentID);
        ASSERT_TRUE(updated);
        EXPECT_EQ(updated->status, MergeRequestStatus::rejected);
        EXPECT_EQ(updated->updatedAt, Date{1000});
        EXPECT_EQ(updated->closedAt, Date{1000});
        EXPECT_EQ(updated->createdAt, Date{100});
        EXPECT_EQ(updated->title, "Better chorus");
        EXPECT_EQ(model.mergeRequest()->status, MergeRequestStatus::rejected);
        EXPECT_FALSE(model.showingRejectSheet());
        EXPECT_FALSE(model.isRejecting());
        EXPECT_FALSE(model.showsOwnerPanel());
        EXPECT_TRUE(model.showsClosedBanner());
        EXPECT_EQ(model.rejectReason, "");
        if (c.comment) {
            ASSERT_EQ(model.comments().size(), 1u);
            const auto& note = model.comments().back();
            EXPECT_EQ(note.content, *c.comment);
            EXPECT_EQ(note.id, commentID);
            EXPECT_EQ(note.mergeRequestID, mrID);
            // The local note has no author ID and no author name.
            EXPECT_EQ(note.authorID, "");
            EXPECT_FALSE(note.authorName);
            EXPECT_EQ(note.createdAt, Date{1000});
        } else {
            EXPECT_TRUE(model.comments().empty());
        }
    }
}

TEST(DetailModel, FailedRejectKeepsSheetAndReasonAndSaysWhy) {
    auto model = loaded();
    model.openRejectSheet();
    model.rejectReason = "No";
    ASSERT_TRUE(model.beginReject());
    // A failure keeps the sheet open and the reason intact, and records the message.
    model.rejectFailed("Failed to reject: Server error: 409");
    EXPECT_TRUE(model.showingRejectSheet());
    EXPECT_EQ(model.rejectReason, "No");
    EXPECT_FALSE(model.isRejecting());
    EXPECT_EQ(model.rejectError(), "Failed to reject: Server error: 409");
    EXPECT_EQ(model.mergeRequest()->status, MergeRequestStatus::open);
    ASSERT_TRUE(model.beginReject()) << "the user can try again";
    EXPECT_FALSE(model.rejectError()) << "a new attempt clears the old failure";
    model.rejectFailed("again");

    // Dismissing keeps the reason; only Cancel clears it along with the error.
    model.dismissRejectSheet();
    EXPECT_EQ(model.rejectReason, "No") << "closed other than by Cancel: the reason waits for the next opening";
    model.openRejectSheet();
    model.cancelRejectSheet();
    EXPECT_EQ(model.rejectReason, "");
    EXPECT_FALSE(model.rejectError());
}

TEST(DetailModel, CommentsAreTrimmedSentOnceAndKeptOnFailure) {
    auto model = loaded(false);
    // Unicode space characters count as blank just like ASCII whitespace.
    for (const std::string blank : {"", "  \n\t ", "\u00a0\u2003"}) {
        model.newComment = blank;
        EXPECT_FALSE(model.canSendComment()) << blank;
        EXPECT_FALSE(model.beginComment());
    }
    model.newComment = "\n  Love the bass line \n";
    const auto sent = model.beginComment();
    ASSERT_TRUE(sent);
    // The sent text is trimmed at both ends; the field keeps what was typed.
    EXPECT_EQ(*sent, "Love the bass line");
    EXPECT_FALSE(model.canSendComment()) << "one comment at a time";
    EXPECT_FALSE(model.beginComment());

    model.commentFailed("Failed to add comment: Not found");
    // On failure the untrimmed draft stays for another try.
    EXPECT_EQ(model.newComment, "\n  Love the bass line \n");
    EXPECT_EQ(model.commentError(), "Failed to add comment: Not found");
    EXPECT_FALSE(model.isSubmittingComment());

    ASSERT_TRUE(model.beginComment());
    EXPECT_FALSE(model.commentError());
    // Text typed while the comment was in flight is still cleared on success.
    model.newComment += " and more typed meanwhile";
    MergeRequestComment answer{Uuid::random(), mrID, "reader", "Ray", std::nullopt, "Love the bass line", Date{5}};
    // The comment added is the server's answer, not the local draft.
    model.commentSucceeded(answer);
    EXPECT_EQ(model.newComment, "");
    ASSERT_EQ(model.comments().size(), 1u);
    EXPECT_EQ(model.comments().back().id, answer.id);
}

TEST(DetailModel, DiagnosticNamesTheServerCase) {
    using K = UserApiError::Kind;
    // serverError shows its status in parentheses; an exception that is not a UserApiError shows
    // its own message.
    const std::pair<std::exception_ptr, std::string> cases[] = {
        {std::make_exception_ptr(UserApiError(K::serverError, 409)), "serverError(409)"},
        {std::make_exception_ptr(UserApiError(K::forbidden)), "forbidden"},
        {std::make_exception_ptr(UserApiError(K::notFound)), "notFound"},
        {std::make_exception_ptr(UserApiError(K::notAuthenticated)), "notAuthenticated"},
        {std::make_exception_ptr(UserApiError(K::invalidResponse)), "invalidResponse"},
        {std::make_exception_ptr(std::runtime_error("Connection refused")), "Connection refused"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(diagnosticText(error), text);
}

} // namespace
} // namespace qv
