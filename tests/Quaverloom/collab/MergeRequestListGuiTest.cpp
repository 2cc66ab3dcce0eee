/*
 * Checks the merge-request list window against the fixture's test collaboration server. It covers
 * the relative time text, the Open and Closed tabs, author pictures, and in-memory updates after a
 * rejection or a new request. It also covers a refused load with its retry, and the detail sheet
 * whose rejection and approval flow back to the list. The List fixture seeds four requests on the
 * server and opens the window with a clock fixed at `now`, so time labels are predictable.
 * titlesShown and listRequests let each test compare what is visible with how many list fetches
 * the server saw.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QTest>

#include "CollabFixture.h"
#include "Screenshot.h"
#include "collab/MergeRequestClient.h"
#include "collab/views/MergeRequestDetail.h"
#include "collab/views/MergeRequestList.h"
#include "collab/views/RejectSheet.h"

namespace qv {
namespace {

TEST(RelativeTime, AbbreviatedUnits) {
    // The base instant is arbitrary: each case subtracts its seconds from it, so only the
    // difference reaches relativeTimeText.
    const Date now{1e8};
    // Units truncate rather than round: 3 h 5 s gives "3 hr." and 15 days gives "2 wk.". A
    // negative offset (-120) is a future time, written "in 2 min.".
    const std::pair<double, std::string> cases[] = {
        {0, "0 sec. ago"}, {59, "59 sec. ago"}, {60, "1 min. ago"}, {3 * 3600 + 5, "3 hr. ago"},
        {86400, "1 day ago"}, {2 * 86400, "2 days ago"}, {15 * 86400, "2 wk. ago"}, {400 * 86400, "1 yr. ago"},
        {-120, "in 2 min."},
    };
    // The streamed offset names the failing case in the test output.
    for (const auto& [ago, text] : cases)
        EXPECT_EQ(relativeTimeText(Date{now.secondsSince2001 - ago}, now), text) << ago;
}

// Builds one request as the server stores it. The id differs only in its last digit, so n stays a
// single digit. Request 4 gets 200 exclamation marks on its title to stress a long title.
nlohmann::json request(int n, const std::string& status, std::optional<std::string> author = std::nullopt,
                       std::optional<std::string> picture = std::nullopt) {
    nlohmann::json r{{"id", "7D0F3A52-1C4B-4E8A-9F00-00000000000" + std::to_string(n)},
                     {"songID", test::songID},
                     {"sourceBranch", "feature-" + std::to_string(n)},
                     {"targetBranch", "main"},
                     {"title", "Request " + std::to_string(n) + (n == 4 ? std::string(200, '!') : "")},
                     {"authorID", "rw"},
                     {"status", status},
                     {"createdAt", "2026-03-01T11:55:00Z"},
                     {"updatedAt", "2026-03-01T12:00:00Z"}};
    // Author name and picture are added only when given, so the other requests exercise the
    // client's handling of absent optional keys.
    if (author) r["authorName"] = *author;
    if (picture) r["authorPicture"] = *picture;
    return r;
}

// Members initialise in declaration order, so api exists before reviews takes its raw pointer.
// That pointer stays valid for the fixture's life.
struct List : test::CollabFixture {
    std::unique_ptr<UserApiClient> api = client();
    MergeRequestClient reviews{api.get()};
    // Fixed at the seeded updatedAt, while createdAt is five minutes earlier.
    Date now = *net::parseRfc3339("2026-03-01T12:00:00Z");

    // Request 1 is open, with markup-like author text and a usable picture address. Request 2 is
    // merged, with a picture but no name. Request 3 is rejected with neither. Request 4 is open
    // and named, but its picture is not an address.
    List() {
        server.songs[test::songID].mergeRequests = {
            request(1, "open", "<img src=x>", "https://127.0.0.1:9/ann.png"),
            request(2, "merged", std::nullopt, "https://127.0.0.1:9/nobody.png"), request(3, "rejected"),
            request(4, "open", "Rob", "not an address")};
    }
    // The clock lambda returns the fixture's `now`, so the time text does not depend on the real
    // clock. The fixed size keeps screenshots comparable.
    std::unique_ptr<MergeRequestListWindow> open() {
        auto w = std::make_unique<MergeRequestListWindow>(*Uuid::fromString(test::songID), true, &reviews,
                                                          [this] { return now; });
        w->resize(560, 480);
        w->show();
        return w;
    }
    // Only visible labels count, so rows of the hidden tab are skipped. Titles are cut to 9
    // characters, so request 4's long title compares as "Request 4".
    static std::vector<std::string> titlesShown(MergeRequestListWindow& w) {
        std::vector<std::string> titles;
        for (auto* label : w.findChildren<QLabel*>("mergeRequestTitle"))
            if (label->isVisible()) titles.push_back(label->text().left(9).toStdString());
        return titles;
    }
    // Counts only GETs of this song's list path. Detail reads and actions use other paths or
    // methods, so they leave this count unchanged.
    int listRequests() {
        int n = 0;
        for (const auto& r : server.requests())
            if (r.method == "GET" && r.path == "/api/songs/" + test::songID + "/merge-requests") ++n;
        return n;
    }
};

TEST_F(List, TabsSplitTheServerOrderAndFollowChanges) {
    auto w = open();
    // Loading is still true right after show, because the fetch answers asynchronously.
    EXPECT_TRUE(w->isLoading());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->isLoading(); }, 5000));
    auto* tabs = w->findChild<QTabBar*>("mergeRequestTabs");
    // Open holds requests 1 and 4, and Closed holds 2 (merged) and 3 (rejected).
    EXPECT_EQ(tabs->tabText(0), "Open (2)");
    EXPECT_EQ(tabs->tabText(1), "Closed (2)");
    // Gives the window a moment to lay out the rows before their visibility is read.
    QTest::qWait(50);
    EXPECT_EQ(titlesShown(*w), (std::vector<std::string>{"Request 1", "Request 4"}));
    // The author text appears as the literal characters, not as an image.
    EXPECT_EQ(w->findChild<QLabel*>("mergeRequestAuthor")->text(), "<img src=x>");
    // Computed from createdAt: 12:00 minus 11:55 gives "5 min. ago". updatedAt would have given "0
    // sec. ago".
    EXPECT_EQ(w->findChild<QLabel*>("mergeRequestTime")->text(), "5 min. ago");
    // A picture stands beside a named author with a usable address, and nowhere else.
    const auto pictures = [&](int n) {
        auto* row = w->findChild<QWidget*>(
            QString::fromStdString("mergeRequestRow_7D0F3A52-1C4B-4E8A-9F00-00000000000" + std::to_string(n)));
        // Returns -1 when the row itself is missing, so a lost row is not mistaken for a row
        // without a picture.
        return row ? row->findChildren<QWidget*>("pictureAvatar").size() : qsizetype(-1);
    };
    EXPECT_EQ(pictures(1), 1);
    EXPECT_EQ(pictures(4), 0) << "no picture for text that is no address";
    test::screenshot(*w, "merge_requests_open");

    w->setSelectedTab(1);
    QTest::qWait(50);
    EXPECT_EQ(titlesShown(*w), (std::vector<std::string>{"Request 2", "Request 3"}));
    EXPECT_EQ(pictures(2), 0) << "no picture without a name";
    test::screenshot(*w, "merge_requests_closed");

    // The owner rejects request 4 in its detail sheet: it moves to the closed tab in its old place.
    const auto id = *Uuid::fromString("7D0F3A52-1C4B-4E8A-9F00-000000000004");
    // The rejection and creation go through the client directly. The window learns of them only
    // through statusChanged and mergeRequestCreated.
    test::await(reviews.rejectMergeRequest(*Uuid::fromString(test::songID), id, std::nullopt));
    w->statusChanged(test::await(reviews.getMergeRequest(*Uuid::fromString(test::songID), id)).mergeRequest);
    w->mergeRequestCreated(test::await(reviews.createMergeRequest(*Uuid::fromString(test::songID), "x", "main", "New one", std::nullopt)));
    // Open stays at 2: it loses request 4 and gains "New one". Closed grows to 3.
    EXPECT_EQ(tabs->tabText(0), "Open (2)");
    EXPECT_EQ(tabs->tabText(1), "Closed (3)");
    QTest::qWait(50);
    // Request 4 lands after 3 because the list keeps the server's order rather than moving changed
    // rows to the end.
    EXPECT_EQ(titlesShown(*w), (std::vector<std::string>{"Request 2", "Request 3", "Request 4"}));
    w->setSelectedTab(0);
    QTest::qWait(50);
    // The newly created request is placed first in the open tab.
    EXPECT_EQ(titlesShown(*w), (std::vector<std::string>{"New one", "Request 1"}));
    EXPECT_EQ(listRequests(), 1) << "tabs and changes work on the list in memory";
}

TEST_F(List, RefusalShowsRetryAndEmptyTabsExplainThemselves) {
    // A single merged request leaves the open tab empty once loading succeeds.
    server.songs[test::songID].mergeRequests = {request(2, "merged")};
    // Returning true answers every request with the 403 itself, so no request reaches the normal
    // handlers.
    server.intercept = [](const httplib::Request&, httplib::Response& res) {
        res.status = 403;
        return true;
    };
    auto w = open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->error().has_value(); }, 5000));
    EXPECT_EQ(w->findChild<QLabel*>("mergeRequestsError")->text(), "You don't have permission for this action");
    test::screenshot(*w, "merge_requests_refused");
    // With the interception cleared, loadMergeRequests must clear the error and fetch again.
    server.intercept = nullptr;
    w->loadMergeRequests();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->isLoading() && !w->error(); }, 5000));
    QTest::qWait(50);
    auto* empty = w->findChild<QLabel*>("mergeRequestsEmpty");
    ASSERT_TRUE(empty);
    // The empty open tab shows an explanation rather than a blank area.
    EXPECT_EQ(empty->text(), "No open merge requests");
}

TEST_F(List, RowsOpenTheDetailWhoseRejectionAndApprovalReachTheList) {
    auto w = open();
    std::vector<ApprovedMergeInfo> approvals;
    bool closedBeforeApproval = false;
    // Records the window's state at the moment of the callback, to prove both sheets closed before
    // the song screen is told.
    w->onApproveMerge = [&](const ApprovedMergeInfo& info) {
        closedBeforeApproval = !w->isVisible() && !w->detail();
        approvals.push_back(info);
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->isLoading(); }, 5000));
    QTest::qWait(50);
    // Clicks a row and waits for the detail model to finish loading. Events are then drained so
    // its buttons are up to date.
    const auto openRow = [&](const std::string& n) {
        auto* row = w->findChild<QWidget*>(QString::fromStdString("mergeRequestRow_7D0F3A52-1C4B-4E8A-9F00-00000000000" + n));
        ASSERT_TRUE(row);
        QTest::mouseClick(row, Qt::LeftButton);
        ASSERT_TRUE(w->detail() && w->detail()->isVisible());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w->detail()->model().isLoading(); }, 5000));
        QCoreApplication::processEvents();
    };

    // Rejected in its sheet, request 1 moves to the closed tab without a new list request.
    openRow("1");
    w->detail()->findChild<QPushButton*>("rejectMerge")->click();
    // A rejection needs the confirm button in the separate reject sheet; the first click only
    // opens that sheet.
    w->detail()->rejectSheet()->findChild<QPushButton*>("rejectConfirm")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->detail()->model().mergeRequest()->status == MergeRequestStatus::rejected; }, 5000));
    auto* tabs = w->findChild<QTabBar*>("mergeRequestTabs");
    // Request 1 leaves the open tab and joins 2 and 3 in the closed tab.
    EXPECT_EQ(tabs->tabText(0), "Open (1)");
    EXPECT_EQ(tabs->tabText(1), "Closed (3)");
    // Done closes the detail sheet and returns to the list, which stays visible.
    w->detail()->findChild<QPushButton*>("detailDone")->click();
    EXPECT_FALSE(w->detail());
    EXPECT_TRUE(w->isVisible());

    // Approved (the request read again and still open): both sheets close, then the song screen is told.
    QTest::qWait(50);
    openRow("4");
    w->detail()->findChild<QPushButton*>("approveMerge")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !approvals.empty(); }, 5000));
    ASSERT_EQ(approvals.size(), 1u);
    // The callback carries the request id and its source and target branches, taken from request
    // 4's record.
    EXPECT_EQ(approvals[0], (ApprovedMergeInfo{"7D0F3A52-1C4B-4E8A-9F00-000000000004", "feature-4", "main"}));
    EXPECT_TRUE(closedBeforeApproval);
    // Still only the first load: the approval, and the rejection before it, never refetched the
    // list.
    EXPECT_EQ(listRequests(), 1);
}

} // namespace
} // namespace qv
