/*
 * Exercises MergeRequestDetailSheet, a Qt widget, against the fixture's test server, which holds
 * one open and one merged request on the test song and two comments on the open request. Each test
 * opens a sheet through open(). That call wires the status-change and approval callbacks into
 * vectors and fixes the sheet's clock; the test then waits for the model to stop loading before
 * finding children by object name. Actions are driven with QTest clicks and keystrokes. Their
 * effects are read back from visible labels, model flags, the server's POST log and its stored
 * state. Server data is changed under server.lock because the server answers on its own threads.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <thread>

#include "CaptureStdout.h"
#include "CollabFixture.h"
#include "Screenshot.h"
#include "collab/views/CommentView.h"
#include "collab/MergeRequestClient.h"
#include "collab/views/MergeRequestDetail.h"
#include "collab/views/MergeRequestList.h"
#include "collab/views/RejectSheet.h"
#include "ui/UserText.h"

namespace qv {
namespace {

// Only openID has seeded comments; mergedID is already closed.
const std::string openID = "7D0F3A52-1C4B-4E8A-9F00-000000000001";
const std::string mergedID = "7D0F3A52-1C4B-4E8A-9F00-000000000002";

// Builds a request as the server stores it. The title is long enough to wrap, and the author name
// and description carry markup so that plain-text display can be checked.
nlohmann::json mr(const std::string& id, const std::string& status) {
    nlohmann::json r{{"id", id},
                     {"songID", test::songID},
                     {"sourceBranch", "feature/chorus"},
                     {"targetBranch", "main"},
                     {"title", "Tighter chorus with a longer title that needs to wrap onto a second line"},
                     {"description", "Cuts the second bar.\nKeeps the <b>drums</b>."},
                     {"authorID", "rw"},
                     {"authorName", "<img src=x>"},
                     {"status", status},
                     {"createdAt", "2026-03-01T11:55:00Z"},
                     {"updatedAt", "2026-03-01T11:58:00Z"}};
    // Only closed requests get closing fields. closedAt lies two hours before the fixed clock, so
    // the sheet shows "2 hr. ago".
    if (status != "open") {
        r["closedAt"] = "2026-03-01T10:00:00Z";
        r["closedBy"] = "owner";
    }
    return r;
}

// n is appended to a fixed prefix, so single digits keep the ids distinct and of equal length.
nlohmann::json comment(int n, std::optional<std::string> author, const std::string& content) {
    nlohmann::json c{{"id", "0C0C0C0C-0000-4000-8000-00000000010" + std::to_string(n)},
                     {"mergeRequestID", openID},
                     {"authorID", "reader"},
                     {"content", content},
                     {"createdAt", "2026-03-01T11:57:00Z"}};
    // Without an author the field is left out entirely; the card then shows no author label.
    if (author) c["authorName"] = *author;
    return c;
}

struct Detail : test::CollabFixture {
    std::unique_ptr<UserApiClient> api = client();
    MergeRequestClient reviews{api.get()};
    // Every sheet gets this clock, so displayed ages are exact: the request was created five
    // minutes before it and each comment three minutes before it.
    Date now = *net::parseRfc3339("2026-03-01T12:00:00Z");
    // Filled by the sheet's callbacks, so tests can count what was handed back.
    std::vector<MergeRequest> statusChanges;
    std::vector<ApprovedMergeInfo> approvals;

    Detail() {
        auto& song = server.songs[test::songID];
        song.mergeRequests = {mr(openID, "open"), mr(mergedID, "merged")};
        song.comments[openID] = {comment(1, "<img src=x>", "<i>not italic</i> and a long comment that goes on and on "
                                                           "so that it has to wrap inside its card at this width"),
                                 comment(2, std::nullopt, "No name on this one")};
    }

    // Builds, sizes and shows a sheet that the caller owns. Its callbacks capture this, so the
    // sheet must not outlive the fixture.
    std::unique_ptr<MergeRequestDetailSheet> open(const std::string& id, bool isOwner) {
        auto sheet = std::make_unique<MergeRequestDetailSheet>(
            *Uuid::fromString(test::songID), *Uuid::fromString(id), isOwner, reviews,
            [this](const MergeRequest& r) { statusChanges.push_back(r); },
            [this](const ApprovedMergeInfo& info) { approvals.push_back(info); }, [this] { return now; });
        // A fixed size makes wrapping, elision and screenshots repeatable from run to run.
        sheet->resize(560, 720);
        sheet->show();
        return sheet;
    }
    // Spins the event loop for up to five seconds until the model stops loading. It returns false
    // on timeout, which callers turn into an assertion failure.
    static bool loaded(MergeRequestDetailSheet& s) {
        return QTest::qWaitFor([&] { return !s.model().isLoading(); }, 5000);
    }
    // Rebuilt sections show from the event loop, so pending events run first.
    template <class T = QLabel> static T* find(QWidget& w, const char* name) {
        QCoreApplication::processEvents();
        auto* child = w.findChild<T*>(QString::fromLatin1(name));
        // Hidden children count as absent, so a null result means "not shown" as well as "not
        // built".
        return child && child->isVisibleTo(&w) ? child : nullptr;
    }
    // Clicks the visible button of that name; a missing button fails the test.
    static void click(QWidget& w, const char* name) {
        // Finds the button with find, so a hidden button counts as missing.
        auto* button = find<QPushButton>(w, name);
        if (!button) {
            ADD_FAILURE() << "no button " << name;
            return;
        }
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // Keeps only children named "comment" that really are CommentView cards.
    static std::vector<QWidget*> cards(QWidget& w) {
        QCoreApplication::processEvents();
        std::vector<QWidget*> out;
        for (auto* card : w.findChildren<QWidget*>("comment"))
            if (dynamic_cast<CommentView*>(card)) out.push_back(card);
        return out;
    }
    // "<absent>" lets a comparison fail with a readable value instead of dereferencing null.
    static QString text(QWidget& w, const char* name) {
        auto* label = find(w, name);
        return label ? label->text() : QStringLiteral("<absent>");
    }
    // Returns POSTs whose path ends with action, in the order the server logged them.
    std::vector<test::TestCollabServer::Seen> posts(const std::string& action) {
        std::vector<test::TestCollabServer::Seen> out;
        for (const auto& r : server.requests())
            if (r.method == "POST" && r.path.size() >= action.size() &&
                r.path.compare(r.path.size() - action.size(), action.size(), action) == 0)
                out.push_back(r);
        return out;
    }
};

TEST_F(Detail, OwnerSeesTheRequestItsCommentsAsPlainTextAndTheOwnerPanel) {
    auto sheet = open(openID, true);
    EXPECT_EQ(sheet->model().page(), MergeRequestDetailModel::Page::loading) << "loading before any answer";
    ASSERT_TRUE(loaded(*sheet));
    EXPECT_EQ(text(*sheet, "detailTitle"), QString::fromStdString(mr(openID, "open")["title"]));
    EXPECT_EQ(text(*sheet, "detailStatusBadge"), "Open");
    EXPECT_EQ(text(*sheet, "detailSourceBranch"), "feature/chorus");
    EXPECT_EQ(text(*sheet, "detailTargetBranch"), "main");
    EXPECT_EQ(text(*sheet, "detailAuthor"), "<img src=x>");
    // The name holds an image tag; plain-text format shows it as characters rather than rendering
    // it.
    EXPECT_EQ(find(*sheet, "detailAuthor")->textFormat(), Qt::PlainText);
    EXPECT_EQ(text(*sheet, "detailOpened"), "opened 5 min. ago");
    EXPECT_EQ(text(*sheet, "detailDescription"), "Cuts the second bar.\nKeeps the <b>drums</b>.");
    EXPECT_EQ(sheet->findChild<WrappingLabel*>("detailDescription")->lineCount(), 2) << "line breaks are kept";
    EXPECT_EQ(text(*sheet, "mergeExplanation"),
              "This will merge all changes from 'feature/chorus' into 'main'. If there are conflicts, you'll be "
              "able to resolve them.");
    // An open request has no closed banner.
    EXPECT_FALSE(find<QWidget>(*sheet, "closedBanner"));
    EXPECT_EQ(text(*sheet, "commentsHeading"), "Comments (2)");

    const auto cards = Detail::cards(*sheet);
    ASSERT_EQ(cards.size(), 2u);
    auto* named = cards[0]->findChild<ElidedLabel*>("commentAuthor");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->text(), "<img src=x>");
    EXPECT_EQ(named->textFormat(), Qt::PlainText);
    // The comment was made three minutes before the fixed clock.
    EXPECT_EQ(cards[0]->findChild<QLabel*>("commentAge")->text(), "3 min. ago");
    auto* content = cards[0]->findChild<WrappingLabel*>("commentContent");
    EXPECT_TRUE(content->text().startsWith("<i>not italic</i>"));
    EXPECT_EQ(content->textFormat(), Qt::PlainText);
    EXPECT_GT(content->lineCount(), 1) << "a long comment wraps inside its card";
    EXPECT_FALSE(cards[1]->findChild<QLabel*>("commentAuthor")) << "no name, no stand-in text";
    test::screenshot(*sheet, "detail_owner");
    EXPECT_EQ(sheet->findChild<ElidedLabel*>("detailAuthor")->shownText(), "<img src=x>") << "drawn whole";
    EXPECT_EQ(named->shownText(), "<img src=x>");

    // Approving reads the request again and, still open, hands it to the song screen once (a second
    // press while it is read does nothing); the sheet stays as it was.
    auto* approve = find<QPushButton>(*sheet, "approveMerge");
    ASSERT_TRUE(approve);
    QTest::mouseClick(approve, Qt::LeftButton);
    QTest::mouseClick(approve, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->model().isCheckingApproval(); }, 5000));
    // A short extra wait gives a stray second hand-off time to arrive before the count is checked.
    QTest::qWait(50);
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0], (ApprovedMergeInfo{openID, "feature/chorus", "main"}));
    // Approving hands the request on but leaves the owner panel in place, with no notice shown.
    EXPECT_TRUE(find<QWidget>(*sheet, "ownerPanel"));
    EXPECT_FALSE(find(*sheet, "approvalNotice"));
    EXPECT_TRUE(posts("/approve").empty()) << "the server hears of the approval from the song screen only";
}

TEST_F(Detail, ClosedRequestShowsItsBannerAndNoOwnerPanel) {
    auto sheet = open(mergedID, true);
    ASSERT_TRUE(loaded(*sheet));
    EXPECT_FALSE(find<QWidget>(*sheet, "ownerPanel"));
    EXPECT_EQ(text(*sheet, "detailStatusBadge"), "Merged");
    EXPECT_EQ(text(*sheet, "closedLabel"), "Merged");
    // Two hours before the fixed clock, as set by mr.
    EXPECT_EQ(text(*sheet, "closedTime"), "2 hr. ago");
    EXPECT_EQ(text(*sheet, "commentsHeading"), "Comments (0)");
    EXPECT_EQ(text(*sheet, "noComments"), "No comments yet");
    test::screenshot(*sheet, "detail_closed");

    // A second sheet opens the still-open request as a non-owner.
    auto reader = open(openID, false);
    ASSERT_TRUE(loaded(*reader));
    EXPECT_FALSE(find<QWidget>(*reader, "ownerPanel")) << "only the owner decides";
    EXPECT_FALSE(find<QWidget>(*reader, "closedBanner"));
}

TEST_F(Detail, FailedLoadOffersRetry) {
    // Every request fails with 404 until the intercept is cleared, and the error label shows the
    // mapped text.
    server.intercept = [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        return true;
    };
    auto sheet = open(openID, true);
    ASSERT_TRUE(loaded(*sheet));
    EXPECT_EQ(text(*sheet, "detailError"), "Not found");
    server.intercept = nullptr;
    // Retry puts the model back into loading before the new reply arrives.
    click(*sheet, "detailRetry");
    EXPECT_EQ(sheet->model().page(), MergeRequestDetailModel::Page::loading);
    ASSERT_TRUE(loaded(*sheet));
    EXPECT_EQ(text(*sheet, "detailStatusBadge"), "Open");
}

TEST_F(Detail, OwnerRejectsWithAReasonThroughTheSheet) {
    auto sheet = open(openID, true);
    ASSERT_TRUE(loaded(*sheet));
    click(*sheet, "rejectMerge");
    auto* rejectSheet = sheet->rejectSheet();
    ASSERT_TRUE(rejectSheet && rejectSheet->isVisible());
    auto* confirm = rejectSheet->findChild<QPushButton*>("rejectConfirm");
    EXPECT_TRUE(confirm->isEnabled()) << "an empty reason is allowed";
    auto* reason = rejectSheet->findChild<QPlainTextEdit*>("rejectReason");
    QTest::keyClicks(reason, "Needs a bridge");
    test::screenshot(*rejectSheet, "reject_sheet");

    // Closed by Escape: the reason waits for the next opening.
    QTest::keyClick(rejectSheet, Qt::Key_Escape);
    EXPECT_FALSE(rejectSheet->isVisible());
    click(*sheet, "rejectMerge");
    ASSERT_TRUE(rejectSheet->isVisible());
    EXPECT_EQ(reason->toPlainText(), "Needs a bridge");

    // While the reject POST is pending, confirm is disabled and the spinner shows. Cancel stays
    // enabled, and approval is blocked.
    QTest::mouseClick(confirm, Qt::LeftButton);
    EXPECT_TRUE(sheet->model().isRejecting());
    EXPECT_FALSE(confirm->isEnabled());
    EXPECT_TRUE(rejectSheet->findChild<QProgressBar*>("busySpinner")->isVisible());
    EXPECT_TRUE(rejectSheet->findChild<QPushButton*>("rejectCancel")->isEnabled());
    EXPECT_FALSE(find<QPushButton>(*sheet, "approveMerge")->isEnabled()) << "no approval while rejecting";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->model().isRejecting(); }, 5000));

    // Success closes the reject sheet and shows the request as closed, with the owner panel gone.
    EXPECT_FALSE(rejectSheet->isVisible());
    EXPECT_EQ(text(*sheet, "detailStatusBadge"), "Rejected");
    EXPECT_FALSE(find<QWidget>(*sheet, "ownerPanel"));
    EXPECT_EQ(text(*sheet, "closedLabel"), "Rejected");
    EXPECT_EQ(text(*sheet, "closedTime"), "0 sec. ago");
    ASSERT_EQ(statusChanges.size(), 1u);
    EXPECT_EQ(statusChanges[0].id.toString(), openID);
    EXPECT_EQ(statusChanges[0].status, MergeRequestStatus::rejected);
    const auto cards = Detail::cards(*sheet);
    ASSERT_EQ(cards.size(), 3u);
    // The rejection appears as a new last comment: "Rejected: " followed by the reason.
    EXPECT_EQ(cards.back()->findChild<WrappingLabel*>("commentContent")->text(), "Rejected: Needs a bridge");
    const auto sent = posts("/reject");
    ASSERT_EQ(sent.size(), 1u);
    // The body sent to the server carries exactly the typed reason.
    EXPECT_EQ(nlohmann::json::parse(sent[0].body), (nlohmann::json{{"reason", "Needs a bridge"}}));
    // The server's stored status changed too, so the POST was acted on.
    EXPECT_EQ(server.songs[test::songID].mergeRequests[0]["status"], "rejected");
    test::screenshot(*sheet, "detail_rejected");
}

TEST_F(Detail, RefusedRejectIsShownNotOnlyLogged) {
    auto sheet = open(openID, true);
    ASSERT_TRUE(loaded(*sheet));
    {
        // Someone else closed the request meanwhile: the server refuses to reject it.
        std::lock_guard guard(server.lock);
        server.songs[test::songID].mergeRequests[0]["status"] = "merged";
    }
    click(*sheet, "rejectMerge");
    auto* rejectSheet = sheet->rejectSheet();
    QTest::keyClicks(rejectSheet->findChild<QPlainTextEdit*>("rejectReason"), "Too late");
    const std::string log = test::captureStdout([&] {
        click(*rejectSheet, "rejectConfirm");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->model().isRejecting(); }, 5000));
    });
    // The log keeps the error's code form, while the sheet shows the user-facing text below.
    EXPECT_EQ(log, "[MergeRequest] ERROR: Failed to reject: serverError(409)\n");
    // The reject sheet stays open, keeping the reason and an enabled confirm, so the owner can try
    // again.
    EXPECT_TRUE(rejectSheet->isVisible());
    EXPECT_EQ(text(*rejectSheet, "rejectError"), "Failed to reject: Server error: 409");
    EXPECT_EQ(rejectSheet->reason(), "Too late");
    EXPECT_TRUE(rejectSheet->findChild<QPushButton*>("rejectConfirm")->isEnabled());
    // A refused reject reports no status change and leaves the badge at Open.
    EXPECT_TRUE(statusChanges.empty());
    EXPECT_EQ(text(*sheet, "detailStatusBadge"), "Open");
    test::screenshot(*rejectSheet, "reject_sheet_refused");

    // Put away by Escape, the failure stays in the owner's panel; Cancel forgets it with the reason.
    QTest::keyClick(rejectSheet, Qt::Key_Escape);
    EXPECT_EQ(text(*sheet, "ownerPanelError"), "Failed to reject: Server error: 409");
    test::screenshot(*sheet, "detail_reject_refused");
    click(*sheet, "rejectMerge");
    click(*rejectSheet, "rejectCancel");
    EXPECT_FALSE(rejectSheet->isVisible());
    // Cancel clears the model's stored reason, unlike Escape.
    EXPECT_EQ(sheet->model().rejectReason, "");
    EXPECT_FALSE(find(*sheet, "ownerPanelError"));
}

// Catches: "Approve & Merge" handing a request to the song screen (which merges it) while the server
// holds it closed (rejected or merged since the sheet loaded it) or cannot say; the sheet then must
// show the request as it is and say why nothing was merged.
TEST_F(Detail, AnApprovalReadsTheRequestAgainAndHandsOnOnlyAnOpenOne) {
    struct Case {
        const char* name;
        std::string status; // on the server by the time of the press; empty: the read fails
        QString badge, notice;
    };
    const Case cases[] = {
        {"rejected", "rejected", "Rejected", "This merge request was rejected, so nothing was merged."},
        {"merged", "merged", "Merged", "This merge request was already merged, so nothing was merged again."},
        {"unreadable", "", "Open",
         "Nothing was merged: this merge request could not be checked on the server (Server error: 503)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The callback vectors are shared by all cases, so each case clears them first.
        approvals.clear();
        statusChanges.clear();
        {
            std::lock_guard guard(server.lock);
            // Each case starts from an open request, so the sheet loads with the owner panel and
            // its approve button.
            server.songs[test::songID].mergeRequests[0] = mr(openID, "open");
        }
        auto sheet = open(openID, true);
        ASSERT_TRUE(loaded(*sheet));
        ASSERT_TRUE(find<QPushButton>(*sheet, "approveMerge"));
        {
            std::lock_guard guard(server.lock);
            // The change is made only after the sheet has loaded, so only the re-read triggered by
            // the press can see it.
            if (c.status.empty())
                server.intercept = [](const httplib::Request&, httplib::Response& res) {
                    res.status = 503;
                    return true;
                };
            else
                server.songs[test::songID].mergeRequests[0] = mr(openID, c.status);
        }
        click(*sheet, "approveMerge");
        // While the re-read is pending, both owner buttons are disabled.
        EXPECT_FALSE(find<QPushButton>(*sheet, "approveMerge")->isEnabled()) << "no second press while it is read";
        EXPECT_FALSE(find<QPushButton>(*sheet, "rejectMerge")->isEnabled());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->model().isCheckingApproval(); }, 5000));
        {
            std::lock_guard guard(server.lock);
            // Cleared under the lock, because server threads read intercept while answering.
            server.intercept = nullptr;
        }
        EXPECT_TRUE(approvals.empty()) << "handed on to be merged";
        EXPECT_EQ(text(*sheet, "detailStatusBadge"), c.badge);
        EXPECT_EQ(text(*sheet, "approvalNotice"), c.notice);
        // A failed read leaves the request open and approvable. A closed one is reported through
        // statusChanges, and the owner panel is dropped.
        if (c.status.empty()) {
            EXPECT_TRUE(find<QPushButton>(*sheet, "approveMerge")->isEnabled()) << "it may be tried again";
            EXPECT_TRUE(statusChanges.empty());
        } else {
            EXPECT_FALSE(find<QWidget>(*sheet, "ownerPanel"));
            ASSERT_EQ(statusChanges.size(), 1u) << "the list moves it to its closed tab";
            EXPECT_EQ(toString(statusChanges[0].status), c.status);
        }
        test::screenshot(*sheet, std::string("detail_approval_refused_") + c.name);
    }
    // No case sends an approve POST: approval reaches the server only through the song screen.
    EXPECT_TRUE(posts("/approve").empty());
}

// Catches: a request merged here whose approval the server did not take offered again as "Approve &
// Merge", which merges a second time; and its mark kept after the server closed the request.
TEST_F(Detail, ARequestMergedHereButNotMarkedOffersOnlyToMarkIt) {
    const Uuid song = *Uuid::fromString(test::songID);
    // Records the request as merged on this device but not yet marked by the server. This changes
    // the button's text and its explanation.
    UnmarkedMerges::add(song, openID);
    auto sheet = open(openID, true);
    ASSERT_TRUE(loaded(*sheet));
    auto* mark = find<QPushButton>(*sheet, "approveMerge");
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->text(), "Mark as Merged");
    EXPECT_EQ(text(*sheet, "mergeExplanation"),
              "'feature/chorus' is merged into 'main' here, but the server has not marked this request merged yet. "
              "Mark as Merged tells the server again; nothing is merged twice.");
    test::screenshot(*sheet, "detail_merged_here_not_marked");
    QTest::mouseClick(mark, Qt::LeftButton);
    // Marking still goes through the approval callback, after the request has been re-read as
    // open.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !approvals.empty(); }, 5000));
    EXPECT_EQ(approvals[0], (ApprovedMergeInfo{openID, "feature/chorus", "main"})) << "the song screen marks it";

    // Marked since by another device: nothing is handed on, and nothing is left to mark.
    auto third = open(openID, true);
    ASSERT_TRUE(loaded(*third));
    {
        std::lock_guard guard(server.lock);
        server.songs[test::songID].mergeRequests[0] = mr(openID, "merged");
    }
    click(*third, "approveMerge");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !third->model().isCheckingApproval(); }, 5000));
    // The count is still one: a merged request is not handed on again.
    EXPECT_EQ(approvals.size(), 1u);
    EXPECT_EQ(text(*third, "detailStatusBadge"), "Merged");
    // Seeing the request merged on the server removes the local unmarked record.
    EXPECT_FALSE(UnmarkedMerges::contains(song, openID));
}

TEST_F(Detail, CommentIsTrimmedSentAndShownLast) {
    // Maps the token to the reader, so the comment is posted as that user.
    server.tokens["tok-r"] = "reader";
    token = "tok-r";
    auto sheet = open(openID, false);
    ASSERT_TRUE(loaded(*sheet));
    auto* editor = find<QPlainTextEdit>(*sheet, "commentEditor");
    auto* send = find<QPushButton>(*sheet, "sendComment");
    QTest::keyClicks(editor, "   ");
    // The line break added by Return is still only white space, so send stays disabled.
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_FALSE(send->isEnabled()) << "only white space";
    QTest::keyClicks(editor, "Great groove  ");
    EXPECT_TRUE(send->isEnabled());
    // Send disables itself while the POST is pending.
    QTest::mouseClick(send, Qt::LeftButton);
    EXPECT_FALSE(send->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->model().isSubmittingComment(); }, 5000));
    const auto sent = posts("/comments");
    ASSERT_EQ(sent.size(), 1u);
    // Trailing spaces are trimmed before the content is sent.
    EXPECT_EQ(nlohmann::json::parse(sent[0].body), (nlohmann::json{{"content", "Great groove"}}));
    // Success empties the editor, raises the count to three and appends the new card last.
    EXPECT_EQ(editor->toPlainText(), "");
    EXPECT_EQ(text(*sheet, "commentsHeading"), "Comments (3)");
    const auto cards = Detail::cards(*sheet);
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards.back()->findChild<WrappingLabel*>("commentContent")->text(), "Great groove");
    test::screenshot(*sheet, "detail_commented");
}

TEST_F(Detail, RefusedCommentIsShownNotOnlyLogged) {
    token = "tok-r";
    auto sheet = open(openID, false);
    ASSERT_TRUE(loaded(*sheet));
    {
        // The owner stopped sharing the song with the reader while the sheet was open.
        std::lock_guard guard(server.lock);
        // Removing the reader's access makes the server answer the comment POST as forbidden.
        server.songs[test::songID].access.erase("reader");
    }
    auto* editor = find<QPlainTextEdit>(*sheet, "commentEditor");
    QTest::keyClicks(editor, "Still here?");
    const std::string log = test::captureStdout([&] {
        click(*sheet, "sendComment");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->model().isSubmittingComment(); }, 5000));
    });
    // Failure keeps the typed text and an enabled send button, so the comment can be sent again.
    // The count stays at two.
    EXPECT_EQ(log, "[MergeRequest] ERROR: Failed to add comment: forbidden\n");
    EXPECT_EQ(text(*sheet, "commentError"), "Failed to add comment: You don't have permission for this action");
    EXPECT_EQ(editor->toPlainText(), "Still here?");
    EXPECT_TRUE(find<QPushButton>(*sheet, "sendComment")->isEnabled());
    EXPECT_EQ(text(*sheet, "commentsHeading"), "Comments (2)");
    test::screenshot(*sheet, "detail_comment_refused");
}

TEST_F(Detail, ReplyAfterTheSheetClosedIsDropped) {
    // Owned with the server's handler and let go however the test ends: a failed expectation below
    // left the handler waiting for ever, and the server's join then hung the test.
    const auto release = std::make_shared<std::atomic<bool>>(false);
    // Holds every POST on a server thread until release is set. Both replies can therefore arrive
    // only after the sheet is destroyed.
    server.intercept = [release](const httplib::Request& req, httplib::Response&) {
        if (req.method == "POST")
            while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return false;
    };
    // Sets release when the test's scope ends, including an early return from a failed ASSERT.
    struct LetGo {
        std::shared_ptr<std::atomic<bool>> release;
        ~LetGo() { *release = true; }
    } const letGo{release};
    auto sheet = open(openID, true);
    ASSERT_TRUE(loaded(*sheet));
    QTest::keyClicks(find<QPlainTextEdit>(*sheet, "commentEditor"), "late");
    click(*sheet, "sendComment");
    click(*sheet, "rejectMerge");
    click(*sheet->rejectSheet(), "rejectConfirm");
    // Waits until both POSTs have reached the server and are held there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return posts("/reject").size() == 1 && posts("/comments").size() == 1; }, 30000));
    // The sheet is destroyed before release is set, so the replies find no sheet.
    sheet.reset();
    *release = true;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            std::lock_guard guard(server.lock);
            return server.songs[test::songID].mergeRequests[0]["status"] == "rejected";
        },
        10000))
        << "the server did reject it";
    QTest::qWait(300); // the answers arrive to a sheet that is gone
    // No status change reached the fixture from the destroyed sheet.
    EXPECT_TRUE(statusChanges.empty());
}

// Builds CommentView directly, without a server, for each picture value.
TEST(CommentCard, AvatarAndAgeFollowTheComment) {
    const Date now{1e8};
    struct Case {
        std::optional<std::string> picture;
        bool loads;
    };
    // Missing, empty and non-URL pictures start no load; only the https address does.
    const Case cases[] = {{std::nullopt, false}, {"", false}, {"not a url", false}, {"https://127.0.0.1:1/a.png", true}};
    for (const auto& c : cases) {
        // The name is left empty, which matches the missing author label checked below. The
        // creation time is 120 seconds after now.
        MergeRequestComment comment{Uuid::random(), Uuid::random(), "u", std::nullopt, c.picture, "Hi",
                                    Date{now.secondsSince2001 + 120}};
        CommentView view(comment, now, nullptr);
        auto* avatar = dynamic_cast<PictureAvatar*>(view.findChild<QWidget*>("pictureAvatar"));
        ASSERT_TRUE(avatar);
        EXPECT_EQ(avatar->startedLoad(), c.loads) << c.picture.value_or("(none)");
        // The avatar stays a 24-pixel square whether or not a picture loads.
        EXPECT_EQ(avatar->size(), QSize(24, 24));
        EXPECT_FALSE(view.findChild<QLabel*>("commentAuthor"));
        EXPECT_EQ(view.findChild<QLabel*>("commentAge")->text(), "in 2 min.") << "a date ahead of the clock";
    }
}

} // namespace
} // namespace qv
