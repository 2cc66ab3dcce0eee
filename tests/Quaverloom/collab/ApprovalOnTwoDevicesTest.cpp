// Approving a merge request in the program on the owner's desk, while the owner's laptop (a review
// client of the owner's own) and a collaborator use the same test sync and collaboration servers: a
// request the laptop closed merges nothing, and an approval the server did not take after a merge is
// asked again without merging twice. The real program, its song screen, request list and detail.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>

#include "AwaitFuture.h"
#include "ProgramScreens.h"
#include "Reviews.h"
#include "ScreenCapture.h"
#include "TestCollabServer.h"
#include "collab/MergeRequestClient.h"
#include "collab/UserApiClient.h"
#include "collab/views/MergeRequestDetail.h"
#include "collab/views/MergeRequestList.h"

namespace qv {
namespace {

using namespace test;

class ApprovalOnTwoDevices : public ProgramScreens {
protected:
    void SetUp() override {
        ProgramScreens::SetUp();
        other = std::make_unique<Client>(server.base());
        std::shared_ptr<SongProject> there;
        song = songFromOtherMachine(*other, there);
        ASSERT_TRUE(song);
        id = song->id();
        theirs = there->dag();
        reviews = std::make_unique<Reviews>(id);
        screen = openScreen(id);
        ASSERT_TRUE(screen);
    }
    void TearDown() override {
        other.reset();
        ProgramScreens::TearDown();
        reviews.reset();
    }

    std::string serverHead(const std::string& branch = "main") {
        const auto onServer = server.song(id.toString());
        return onServer && onServer->branches.contains(branch) ? onServer->branches.at(branch).head : "";
    }
    std::string localHead(const std::string& branch = "main") {
        const auto b = song->dag().getBranch(branch);
        return b ? b->headCommitID.hash : "";
    }
    // The collaborator's branch `name` with a new track, sent, and a request to merge it into main.
    MergeRequest collaboratorAsks(const std::string& name, unsigned part) {
        EXPECT_TRUE(theirs.checkout("main"));
        EXPECT_TRUE(theirs.createBranch(name, "user-2"));
        EXPECT_TRUE(theirs.checkout(name));
        edit(theirs, {track(part, "Part " + std::to_string(part))});
        publish(id, theirs, name);
        return await(reviews->collaborator->createMergeRequest(id, name, "main", "Part " + std::to_string(part),
                                                               std::nullopt));
    }
    // The request list from the song screen's button, and the detail of `requestID` in it, loaded.
    MergeRequestDetailSheet* openDetail(const Uuid& requestID) {
        QToolButton* requests = nullptr;
        if (!quietly([] {},
                     [&] {
                         requests = screen->findChild<QToolButton*>("mergeRequestsButton");
                         return requests && requests->isVisible() && requests->isEnabled();
                     }))
            return nullptr;
        captureStdout([&] {
            requests->click();
            drainEvents();
        });
        if (!quietly([] {},
                     [&] {
                         list = dynamic_cast<MergeRequestListWindow*>(screen->openSheet("mergeRequestsSheet"));
                         return list && !list->isLoading();
                     }))
            return nullptr;
        list->openDetail(requestID);
        auto* detail = list->detail();
        if (!detail || !quietly([] {}, [&] { return !detail->model().isLoading(); })) return nullptr;
        return detail;
    }
    static QPushButton* approveButton(MergeRequestDetailSheet& detail) {
        drainEvents();
        for (auto* b : detail.findChildren<QPushButton*>("approveMerge"))
            if (b->isVisibleTo(&detail)) return b;
        return nullptr;
    }
    static QString shown(QWidget& parent, const char* name) {
        for (auto* label : parent.findChildren<QLabel*>(QString::fromLatin1(name)))
            if (label->isVisibleTo(&parent)) return label->text();
        return QStringLiteral("(absent)");
    }
    QString shownMergeMessage() { return shown(*screen, "mergeMessage"); }

    // A merge line as the user meets it: the view model's words, whether they were red, and whether the
    // screen drew them. Heard as it comes, since it shows for 3 s, which a loaded machine can let pass
    // before the work around it (`andThen`) ends.
    struct Heard {
        std::string text;
        bool failure = false;
        bool drawn = false;
    };
    std::optional<Heard> hear(const std::function<bool(const std::string&)>& matches,
                              const std::function<bool()>& andThen) {
        std::optional<Heard> heard;
        const bool came = quietly([] {}, [&] {
            const auto& line = screen->viewModel().mergeMessage();
            if (line && matches(*line)) {
                if (!heard) heard = Heard{*line, screen->viewModel().mergeMessageIsFailure()};
                heard->drawn = heard->drawn || shownMergeMessage().toStdString() == *line;
            }
            return heard && heard->drawn && andThen();
        });
        if (!came) {
            ADD_FAILURE() << "the merge line " << (heard ? "\"" + heard->text + "\"" : std::string("never came"))
                          << (heard && !heard->drawn ? ", never drawn" : "") << "; now \""
                          << screen->viewModel().mergeMessage().value_or("(none)") << "\"";
            return std::nullopt;
        }
        return heard;
    }

    std::unique_ptr<Client> other; // the machine that made the song
    std::shared_ptr<SongProject> song;
    Uuid id;
    CommitDAG theirs;
    std::unique_ptr<Reviews> reviews;
    SongDetailView* screen = nullptr;
    QPointer<MergeRequestListWindow> list;
};

// Fault caught: the desk's Approve & Merge on a detail still showing a request open, after the laptop
// rejected (or approved) it, merged the branch into main and pushed it, then failed to approve it.
// Nothing may be merged or sent; the detail shows the request's real state and says why.
TEST_F(ApprovalOnTwoDevices, ARequestClosedOnTheLaptopMergesNothingAndTheDetailSaysSo) {
    struct Case {
        std::string status;
        QString badge, notice;
    };
    const Case cases[] = {
        {"rejected", "Rejected", "This merge request was rejected, so nothing was merged."},
        {"merged", "Merged", "This merge request was already merged, so nothing was merged again."},
    };
    unsigned part = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const MergeRequest request = collaboratorAsks("feat-" + c.status, part++);
        // Gone if it handed the request on (the list and the detail close then).
        QPointer<MergeRequestDetailSheet> detail = openDetail(request.id);
        ASSERT_TRUE(detail);
        ASSERT_TRUE(approveButton(*detail)) << "shown open";
        EXPECT_EQ(shown(*detail, "detailStatusBadge"), "Open");

        // The laptop closes it; the desk's detail still shows it open.
        if (c.status == "rejected")
            await(reviews->laptop->rejectMergeRequest(id, request.id, std::nullopt));
        else
            await(reviews->laptop->approve(id, request.id));
        ASSERT_EQ(reviews->statusOf(id, request.id), c.status);
        const std::string localMain = localHead(), serverMain = serverHead();
        const int approvals = reviews->approvalsSent();
        server.clearLog();

        captureStdout([&] { approveButton(*detail)->click(); });
        ASSERT_TRUE(quietly([] {}, [&] { return (!detail || !detail->model().isCheckingApproval()) && quiet(); }));
        drainEvents();
        EXPECT_EQ(localHead(), localMain) << "merged";
        EXPECT_EQ(serverHead(), serverMain) << "sent";
        ASSERT_TRUE(detail && list) << "the request was handed on to be merged";

        // The detail stays, showing what the server holds and saying nothing was merged.
        EXPECT_TRUE(detail->isVisible());
        EXPECT_EQ(shown(*detail, "detailStatusBadge"), c.badge);
        EXPECT_EQ(shown(*detail, "closedLabel"), c.badge);
        EXPECT_EQ(shown(*detail, "approvalNotice"), c.notice);
        EXPECT_FALSE(approveButton(*detail)) << "no owner panel for a closed request";
        saveCapture(screenCapture(*detail), "approval-refused-" + c.status);
        const auto closed = list->state().closedMergeRequests();
        EXPECT_TRUE(std::any_of(closed.begin(), closed.end(), [&](const MergeRequest& r) { return r.id == request.id; }))
            << "the list moved it to the closed tab";

        // Nothing sent or approved.
        EXPECT_EQ(server.requestCount("PUT /api/songs/" + id.toString() + "/branches"), 0);
        EXPECT_EQ(reviews->approvalsSent(), approvals);
        EXPECT_EQ(reviews->statusOf(id, request.id), c.status);
        EXPECT_EQ(song->currentBranchName(), "main");
        EXPECT_FALSE(screen->viewModel().mergeMessage());

        captureStdout([&] {
            detail->findChild<QPushButton*>("detailDone")->click();
            list->reject();
            drainEvents();
        });
        ASSERT_TRUE(quietly([] {}, [&] { return !screen->viewModel().showingMergeRequests(); }));
    }
}

// Fault caught: a request rejected on the laptop just after the desk's detail read it open (while the
// desk fetched the branch to merge) was merged and pushed anyway: the song screen must read the
// request itself right before it merges.
TEST_F(ApprovalOnTwoDevices, ARequestRejectedWhileItsBranchIsFetchedMergesNothing) {
    const MergeRequest request = collaboratorAsks("late-no", 2);
    MergeRequestDetailSheet* detail = openDetail(request.id);
    ASSERT_TRUE(detail);
    const std::string localMain = localHead(), serverMain = serverHead();

    // The desk's fetch of the branch waits at the server; the laptop rejects meanwhile.
    const std::string fetch = "POST /api/songs/" + id.toString() + "/commits/fetch";
    server.holdRequests(fetch);
    ASSERT_TRUE(quietly([&] { approveButton(*detail)->click(); }, [&] { return server.heldCount() == 1; }))
        << "the approval's sync never fetched";
    EXPECT_FALSE(screen->viewModel().showingMergeRequests()) << "handed to the song screen";
    await(reviews->laptop->rejectMergeRequest(id, request.id, std::nullopt));
    server.releaseHeld();

    const std::string refused = "This merge request was rejected, so nothing was merged";
    const auto heard = hear([&](const std::string& line) { return line == refused; }, [&] { return quiet(); });
    ASSERT_TRUE(heard);
    EXPECT_TRUE(heard->failure);
    saveCapture(screenCapture(*screen), "approval-refused-on-the-song-screen");
    EXPECT_EQ(localHead(), localMain);
    EXPECT_EQ(serverHead(), serverMain);
    EXPECT_EQ(song->currentBranchName(), "main");
    EXPECT_FALSE(song->currentState().tracks.contains(uuid(2)));
    EXPECT_EQ(reviews->statusOf(id, request.id), "rejected");
}

// Fault caught: after a merge whose approval the server did not take, the red words invited to
// "approve it again", and doing so merged the branch a second time (with what the collaborator added
// since). The words must say merged here and not marked, and the retry only ask the server again.
TEST_F(ApprovalOnTwoDevices, AFailedApprovalSaysMergedButNotMarkedAndItsRetryMergesNothingTwice) {
    const MergeRequest request = collaboratorAsks("keys", 2);
    const std::string approve = "/merge-requests/" + request.id.toString() + "/approve";
    {
        std::lock_guard guard(reviews->server.lock);
        reviews->server.intercept = [approve](const httplib::Request& req, httplib::Response& res) {
            if (req.method != "POST" || !req.path.ends_with(approve)) return false;
            res.status = 503;
            return true;
        };
    }
    MergeRequestDetailSheet* detail = openDetail(request.id);
    ASSERT_TRUE(detail);
    captureStdout([&] { approveButton(*detail)->click(); });

    // Merged here and sent; the request stays open on the server, and the screen says so.
    const auto heard =
        hear([](const std::string& line) {
                 return line.starts_with("Merged here, but the server has not marked the merge request merged yet");
             },
             [&] { return quiet() && serverHead() == localHead(); });
    ASSERT_TRUE(heard) << "server main " << serverHead();
    EXPECT_TRUE(heard->failure);
    EXPECT_TRUE(song->currentState().tracks.contains(uuid(2)));
    EXPECT_EQ(reviews->statusOf(id, request.id), "open");
    saveCapture(screenCapture(*screen), "approval-not-marked-on-the-song-screen");

    // The collaborator adds to the branch; the owner opens the request again.
    edit(theirs, {track(3, "Pad")});
    publish(id, theirs, "keys");
    {
        std::lock_guard guard(reviews->server.lock);
        reviews->server.intercept = nullptr;
    }
    ASSERT_TRUE(quietly([] {}, [&] { return !screen->viewModel().mergeMessage(); })) << "the line's time is up";
    detail = openDetail(request.id);
    ASSERT_TRUE(detail);
    QPushButton* retry = approveButton(*detail);
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->text(), "Mark as Merged");
    EXPECT_EQ(shown(*detail, "mergeExplanation").toStdString(),
              "'keys' is merged into 'main' here, but the server has not marked this request merged yet. Mark as "
              "Merged tells the server again; nothing is merged twice.");
    saveCapture(screenCapture(*detail), "approval-not-marked-detail");

    const std::string localMain = localHead(), serverMain = serverHead();
    captureStdout([&] { retry->click(); });
    const auto marked = hear([](const std::string& line) { return line == "The merge request is marked merged"; },
                             [&] { return reviews->statusOf(id, request.id) == "merged" && quiet(); });
    ASSERT_TRUE(marked);
    EXPECT_FALSE(marked->failure);
    EXPECT_EQ(localHead(), localMain) << "merged again";
    EXPECT_EQ(serverHead(), serverMain);
    EXPECT_FALSE(song->currentState().tracks.contains(uuid(3))) << "the later commit merged with the retry";
    EXPECT_FALSE(UnmarkedMerges::contains(id, request.id.toString()));
}

} // namespace
} // namespace qv
