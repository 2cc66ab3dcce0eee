// What the program's screens say of the server's state when two musicians work on one song: the
// sync status and the open song after a conflict, the status once signed out, the approval of a
// merge request the owner has not synced yet, and the song screen of a read-only collaborator. The
// real program against the test sync and collaboration servers, another machine or user beside it.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <optional>
#include <utility>
#include <vector>

#include "AwaitFuture.h"
#include "async/SyncAsync.h"
#include "ProgramScreens.h"
#include "Reviews.h"
#include "Screenshot.h"
#include "TestCollabServer.h"
#include "collab/MergeRequestClient.h"
#include "collab/UserApiClient.h"
#include "collab/views/MergeRequestDetail.h"
#include "collab/views/MergeRequestList.h"
#include "sync/SyncStatusViews.h"

namespace qv {
namespace {

using namespace test;

class TwoMusicians : public ProgramScreens {
protected:
    SyncStatusIndicator& status() { return *app->mainWindow().findChild<SyncStatusIndicator*>(); }
    bool statusIs(const std::string& identifier, int ms = 30000) {
        return quietly([] {}, [&] { return status().model().identifier == identifier; }, ms);
    }
    // The status as the window draws it: at the width its layout gives the text it was last given,
    // which a new text asks for and gets at the next pass of the event loop, before it is painted.
    QString drawnStatus() {
        captureStdout([] { drainEvents(); });
        return status().drawnText();
    }
    std::string serverHead(const Uuid& id, const std::string& branch = "main") {
        const auto song = server.song(id.toString());
        return song && song->branches.contains(branch) ? song->branches.at(branch).head : "";
    }
};

// Fault caught: a sync that meets clashing changes leaves the status at "Synced", the open song
// offers its conflict sheet only after leaving and coming back, and a completed resolution stays on
// this machine until another click on the status.
TEST_F(TwoMusicians, AConflictIsNamedInTheStatusOfferedOnTheOpenSongAndItsResolutionSentAtOnce) {
    Client other(server.base());
    std::shared_ptr<SongProject> there;
    const auto song = songFromOtherMachine(other, there);
    ASSERT_TRUE(song) << "the first sync brings the song";
    const Uuid id = there->id();
    ASSERT_TRUE(statusIs("syncStatus_synced")) << status().model().identifier;
    SongDetailView* screen = openScreen(id);
    ASSERT_TRUE(screen);

    // Both machines rename the song; the other one sends its name first.
    other.editAndSave(*there, {E::songRenamed{"Duet (there)"}});
    ASSERT_EQ(other.syncAll({there}), std::vector<std::string>{"Pushed 1 commit"});
    captureStdout([&] {
        screen->viewModel().beginSongNameEdit();
        screen->viewModel().setEditedSongName("Duet (here)");
        screen->viewModel().commitSongNameEdit(); // saved, then synced
    });
    EXPECT_TRUE(
        quietly([] {}, [&] { return quiet() && status().model().identifier == "syncStatus_conflicts"; }))
        << status().shownText().toStdString();
    EXPECT_EQ(status().model().text, "Conflict: Duet (here)");
    EXPECT_TRUE(drawnStatus().startsWith("Conflict: Duet")) << drawnStatus().toStdString();
    EXPECT_NE(status().model().helpText.find("Duet (here): conflict to resolve"), std::string::npos);
    EXPECT_EQ(status().model().color, SyncColor::orange);
    EXPECT_TRUE(screen->viewModel().showingConflictResolution()) << "offered on the open song";
    ASSERT_TRUE(button("completeMergeButton"));
    screenshot(app->mainWindow(), "sync-status-conflict");
    screenshot(*screen->openSheet("conflictResolutionSheet"), "conflict-sheet-on-the-open-song");

    // Put off, the conflict is still there to resolve; the status's refresh finds it again and the
    // open song offers it at once.
    ASSERT_TRUE(click("cancelConflictResolution"));
    EXPECT_FALSE(screen->viewModel().showingConflictResolution());
    EXPECT_EQ(status().model().identifier, "syncStatus_conflicts");
    ASSERT_TRUE(status().isEnabled());
    EXPECT_TRUE(quietly([&] { status().click(); },
                        [&] { return quiet() && screen->viewModel().showingConflictResolution(); }))
        << "offered again without leaving the song";

    // Completed, the merge reaches the server's main with no further click.
    ASSERT_TRUE(click("keepAllLocalButton"));
    ASSERT_TRUE(click("completeMergeButton"));
    const auto merged = [&] {
        const auto head = song->dag().getBranch("main");
        return head && song->dag().getCommit(head->headCommitID)->parentIDs.size() == 2 &&
               serverHead(id) == head->headCommitID.hash;
    };
    EXPECT_TRUE(quietly(
        [] {}, [&] { return merged() && quiet() && status().model().identifier == "syncStatus_synced"; }))
        << "server main " << serverHead(id) << ", status " << status().shownText().toStdString();
    EXPECT_EQ(status().shownText().toStdString(), "Synced");
    EXPECT_FALSE(screen->viewModel().showingConflictResolution());

    // The other machine takes the merge and the name kept here.
    other.syncAll({there});
    EXPECT_EQ(there->displayName(), "Duet (here)");
    EXPECT_EQ(head(there->dag(), "main"), head(song->dag(), "main"));
}

// Fault caught: after signing out the status still says "Synced" and the sync stays configured,
// sending what the signed-out program saves; both when the account's reload follows the sign-out
// and when the account ends alone (a refused renewal). Signed out in the middle of a sync of all
// songs, the next sign-in's sync must not wait on the one the sign-out cut short.
TEST_F(TwoMusicians, SignedOutTheStatusSaysSoAndNothingReachesTheSyncServer) {
    for (const bool reload : {true, false}) {
        SCOPED_TRACE(reload ? "signed out" : "renewal refused");
        Client other(server.base());
        std::shared_ptr<SongProject> there;
        const auto song = songFromOtherMachine(other, there);
        ASSERT_TRUE(song);
        ASSERT_TRUE(statusIs("syncStatus_synced")) << status().model().identifier;

        // A refresh is on its way to the server when the account ends.
        server.holdRequests("GET /api/sync/status");
        ASSERT_TRUE(quietly([&] { status().click(); }, [&] { return server.heldCount() == 1; }));
        captureStdout([&] {
            if (reload) auth.setLoading(true);
            auth.signOut();
            if (reload) auth.setLoading(false);
        });
        server.releaseHeld();
        EXPECT_TRUE(statusIs("syncStatus_notConfigured", 5000)) << status().shownText().toStdString();
        EXPECT_EQ(status().model().text, "Not signed in");
        EXPECT_FALSE(status().isEnabled());
        EXPECT_FALSE(sync->isConfigured());

        // An edit saved now, and its sync, send nothing.
        server.clearLog();
        edit(song->dag(), {E::tempoChanged{97}});
        song->updateCurrentState();
        QFuture<void> synced;
        EXPECT_TRUE(
            quietly([&] { synced = library().syncSavedSong(song); }, [&] { return synced.isFinished(); }));
        status().click();
        drainEvents();
        EXPECT_EQ(server.requestLog(), std::vector<std::string>{});
        EXPECT_NE(serverHead(song->id()), head(song->dag(), "main").hash);

        // Signed in again, the sync runs afresh.
        captureStdout([&] { auth.signIn("user-1"); });
        ASSERT_TRUE(sync->isConfigured());
        // The network as the program finds it at start-up (the test's sync watches none).
        EXPECT_TRUE(quietly([&] { sync->fileSync()->setNetworkOnline(true); },
                            [&] { return sync->isServerReachable(); }));
        refresh();
        EXPECT_TRUE(statusIs("syncStatus_synced")) << status().shownText().toStdString();

        captureStdout([&] {
            app.reset();
            drainEvents();
        });
        sync = nullptr;
    }
}

// Fault caught: a caller joining a sync that runs (a save's sync of a song a refresh is syncing, a
// second refresh) takes the answer from the caller before it: a future keeps one continuation, so
// that one never learns the sync ended.
TEST_F(TwoMusicians, EachCallerOfARunningSyncLearnsItEnded) {
    Client other(server.base());
    std::shared_ptr<SongProject> there;
    const auto song = songFromOtherMachine(other, there);
    ASSERT_TRUE(song);
    const std::string fetch = "POST /api/songs/" + song->id().toString() + "/commits/fetch";
    CommitDAG elsewhere = there->dag();
    for (const bool allSongs : {true, false}) {
        SCOPED_TRACE(allSongs ? "sync of all songs" : "sync of one song");
        // Something to fetch, so that the song's sync asks the server for commits.
        edit(elsewhere, {E::tempoChanged{allSongs ? 90.0 : 100.0}});
        publish(song->id(), elsewhere);
        server.holdRequests(allSongs ? "GET /api/sync/status" : fetch);
        int answered = 0;
        const auto call = [&] {
            const auto count = [&answered] { ++answered; };
            if (allSongs)
                afterwards(sync->syncAll({song}, {}), app.get(), count);
            else
                afterwards(sync->syncProject(song), app.get(), count);
        };
        ASSERT_TRUE(quietly(call, [&] { return server.heldCount() == 1; }));
        captureStdout(call);
        server.releaseHeld();
        EXPECT_TRUE(quietly([] {}, [&] { return answered == 2; })) << answered;
    }
}

// Fault caught: Approve & Merge before the owner's first refresh merges a source branch that is
// not here yet, fails with "branchNotFound" drawn green and leaves the request open; a failure that
// is real must read red and in words.
TEST_F(TwoMusicians, AnApprovalFetchesTheSourceBranchFirstAndAFailureReadsRedInWords) {
    Client other(server.base());
    std::shared_ptr<SongProject> there;
    const auto song = songFromOtherMachine(other, there);
    ASSERT_TRUE(song);
    const Uuid id = there->id();
    Reviews reviews(id);

    // The collaborator sends a branch and asks for its merge once the owner's program has synced.
    CommitDAG theirs = there->dag();
    ASSERT_TRUE(theirs.createBranch("feature", "user-2"));
    ASSERT_TRUE(theirs.checkout("feature"));
    edit(theirs, {track(2, "Keys")});
    publish(id, theirs, "feature");
    const auto request =
        await(reviews.collaborator->createMergeRequest(id, "feature", "main", "Keys", std::nullopt));
    const auto ghost =
        await(reviews.collaborator->createMergeRequest(id, "ghost", "main", "Gone", std::nullopt));
    ASSERT_FALSE(song->dag().getBranch("feature")) << "not here before the approval";

    SongDetailView* screen = openScreen(id);
    ASSERT_TRUE(screen);
    const auto approve = [&](const Uuid& requestID) -> ::testing::AssertionResult {
        if (!click("mergeRequestsButton"))
            return ::testing::AssertionFailure() << "no Merge Requests button on the song screen";
        MergeRequestListWindow* list = nullptr;
        if (!quietly([] {},
                     [&] {
                         list =
                             dynamic_cast<MergeRequestListWindow*>(screen->openSheet("mergeRequestsSheet"));
                         return list && !list->isLoading();
                     }))
            return ::testing::AssertionFailure() << "the merge requests never listed";
        list->openDetail(requestID);
        auto* detail = list->detail();
        if (!detail || !quietly([] {}, [&] { return !detail->model().isLoading(); }))
            return ::testing::AssertionFailure() << "the request's detail never loaded";
        auto* approveMerge = detail->findChild<QPushButton*>("approveMerge");
        if (!approveMerge) return ::testing::AssertionFailure() << "no Approve & Merge on the request";
        captureStdout([&] { approveMerge->click(); });
        return ::testing::AssertionSuccess();
    };

    // Each merge line the screen shows, heard as it comes (a line shows for 3 s only, which polling
    // on a loaded machine can miss), and whether it reads as a failure.
    std::vector<std::pair<std::string, bool>> lines;
    auto* vm = &screen->viewModel();
    struct Hearing {
        QMetaObject::Connection connection;
        ~Hearing() { QObject::disconnect(connection); } // before `lines` goes, however the test ends
    } const hearing{QObject::connect(vm, &SongDetailViewModel::changed, vm, [&lines, vm] {
        const std::pair<std::string, bool> line{vm->mergeMessage().value_or(""), vm->mergeMessageIsFailure()};
        // The progress line while the merge's audio syncs shows only as long as that sync takes,
        // which a loaded machine stretches: what is checked is what the merge ends with.
        if (line == std::pair<std::string, bool>{"Syncing audio files...", false}) return;
        if (vm->mergeMessage() && (lines.empty() || lines.back() != line)) lines.push_back(line);
    })};
    const auto linesText = [&] {
        std::string text;
        for (const auto& [line, failure] : lines)
            text += (failure ? "red: " : "") + line + "; ";
        return text.empty() ? std::string("(none)") : text;
    };

    ASSERT_TRUE(approve(request.id));
    const std::string done = "Merged 'feature' into 'main'";
    EXPECT_TRUE(quietly([] {}, [&] { return reviews.statusOf(id, request.id) == "merged" && quiet(); }))
        << linesText();
    EXPECT_EQ(lines, (std::vector<std::pair<std::string, bool>>{{done, false}})) << linesText();
    EXPECT_EQ(song->currentBranchName(), "main");
    EXPECT_TRUE(song->currentState().tracks.contains(uuid(2))) << "the collaborator's track merged";
    // The request is marked merged once the merge is made here; its push follows.
    EXPECT_TRUE(quietly([] {}, [&] { return serverHead(id) == head(song->dag(), "main").hash && quiet(); }))
        << "the merge never sent to the server";

    // A request whose branch is neither here nor on the server fails, in red words, and stays open.
    EXPECT_TRUE(quietly([] {}, [&] { return !screen->viewModel().mergeMessage(); }, 10000))
        << "the line's time is up";
    lines.clear();
    ASSERT_TRUE(approve(ghost.id));
    const std::string failed = "Merge failed: the branch 'ghost' was not found";
    // The line as drawn, read while it shows (a rebuild of the screen may replace the label).
    std::optional<std::pair<QString, QColor>> drawn;
    EXPECT_TRUE(quietly([] {},
                        [&] {
                            for (auto* label : screen->findChildren<QLabel*>("mergeMessage"))
                                if (!drawn && label->isVisible()) {
                                    drawn.emplace(label->text(),
                                                  label->palette().color(QPalette::WindowText));
                                    screenshot(*screen, "approval-failure-in-red");
                                }
                            return drawn && quiet();
                        }))
        << linesText();
    EXPECT_EQ(lines, (std::vector<std::pair<std::string, bool>>{{failed, true}})) << linesText();
    ASSERT_TRUE(drawn) << "the line was never drawn";
    EXPECT_EQ(drawn->first.toStdString(), failed);
    EXPECT_EQ(drawn->second, QColor(255, 59, 48));
    EXPECT_EQ(reviews.statusOf(id, ghost.id), "open");
    EXPECT_EQ(song->currentBranchName(), "main");
}

// Fault caught: a collaborator who may only read is offered "Create a new branch to make changes"
// on a protected main; the branch is made, nothing on it can be edited, and its push is refused.
TEST_F(TwoMusicians, AReadOnlyCollaboratorIsOfferedNoBranchAndToldTheSongIsReadOnly) {
    Client owner(server.base(), "user-2", "token-2");
    const SharedSongInfo info = songSharedBy(owner, TestSyncServer::Access::read);
    const Uuid id = info.songID;
    startProgram();
    const auto opened = library().sharedSongProject(info, *auth.profile);
    ASSERT_TRUE(opened);
    // The song screen as the shared-song screen makes it.
    SongDetailView view(
        opened, [this](const SongProjectPtr& s) { library().saveSong(s); }, {}, {}, info, &library());
    view.resize(900, 640);
    view.show();
    ASSERT_TRUE(quietly([] {}, [&] { return !view.viewModel().isLoading(); }));
    drainEvents();

    const auto shown = [&](const char* name) {
        auto* w = view.findChild<QWidget*>(name);
        return w && w->isVisible();
    };
    EXPECT_TRUE(shown("readOnlyBanner"));
    EXPECT_FALSE(shown("protectedBranchBanner"));
    EXPECT_FALSE(shown("createBranchHere"));
    EXPECT_FALSE(shown("newBranchButton"));
    std::vector<std::string> texts;
    for (auto* label : view.findChild<QWidget*>("readOnlyBanner")->findChildren<QLabel*>())
        texts.push_back(label->text().toStdString());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Read-Only Mode"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "This song is shared with you to read only."),
              texts.end());
    EXPECT_TRUE(view.findChild<QWidget*>("readOnlyBanner")->findChildren<QPushButton*>().empty())
        << "no action";
    screenshot(view, "read-only-banner");

    // Viewing an older version, the one way offered is back to the latest, which changes nothing.
    const CommitID latest = head(opened->dag(), "main");
    opened->checkoutCommit(opened->dag().getCommit(latest)->parentIDs.at(0));
    drainEvents();
    QWidget* banner = nullptr;
    ASSERT_TRUE(quietly([] {},
                        [&] {
                            for (auto* w : view.findChildren<QWidget*>("readOnlyBanner"))
                                if (w->isVisible()) banner = w;
                            return banner != nullptr;
                        }));
    EXPECT_FALSE(shown("olderVersionBanner"));
    const auto actions = banner->findChildren<QPushButton*>();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0]->objectName(), "exitToHead");
    captureStdout([&] {
        actions[0]->click();
        drainEvents();
    });
    EXPECT_FALSE(opened->checkedOutCommitID());
    EXPECT_EQ(head(opened->dag(), "main"), latest);

    // No other road makes the branch either: the song keeps its one branch and sends none.
    server.clearLog();
    view.viewModel().setShowingCreateBranch(true);
    view.viewModel().setNewBranchName("mine");
    EXPECT_FALSE(view.viewModel().createBranch());
    EXPECT_TRUE(view.viewModel().branchNameError());
    EXPECT_EQ(opened->dag().allBranches().size(), 1u);
    drainEvents();
    EXPECT_EQ(server.requestCount("PUT /api/songs/" + id.toString() + "/branches"), 0);
}

} // namespace
} // namespace qv
