// The program's own roads into two senders of one song's work: new songs made and given a track at
// once, several in a row, whose first syncs run side by side in one commit sync; and a branch whose
// push the queue holds while the song's commit sync and the sync of all songs send the same song.
// The real program against the test sync server; what counts is what the server received and what
// the sync status said meanwhile.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QToolButton>

#include <set>

#include "ProgramScreens.h"
#include "sync/SyncStatusViews.h"

namespace qv {
namespace {

using namespace test;

class OneSender : public ProgramScreens {
protected:
    // Every error the sync status could show at this moment, kept once each.
    void sampleErrors() {
        if (auto error = sync->commitSyncError()) errorsSeen.insert(*error);
        if (auto error = sync->fileSync()->lastError()) errorsSeen.insert(*error);
        if (auto error = library().lastSyncError()) errorsSeen.insert(*error);
    }
    SongDetailView* shownScreen() {
        return qobject_cast<SongDetailView*>(app->mainWindow().mainContent()->contentView()->detailWidget());
    }
    // The song's whole history and every branch head on the server.
    std::string missingOnServer(const SongProject& song) const {
        const auto there = server.song(song.id().toString());
        if (!there) return song.displayName() + ": not on the server";
        if (!there->database) return song.displayName() + ": no database on the server";
        for (const Commit& commit : song.dag().allCommits())
            if (!there->hasCommit(commit.id.hash)) return song.displayName() + ": a commit is missing";
        for (const auto& branch : song.dag().allBranches()) {
            const auto it = there->branches.find(branch.name);
            if (it == there->branches.end() || it->second.head != branch.headCommitID.hash)
                return song.displayName() + ": the server's '" + branch.name + "' is not the song's";
        }
        return {};
    }
    // Add Song, then Add Track on its screen as soon as the screen shows it.
    std::shared_ptr<SongProject> addSongWithTrack() {
        auto* add = app->mainWindow().findChild<QToolButton*>(QStringLiteral("addSongButton"));
        if (!add) return nullptr;
        const std::size_t before = library().songProjects().size();
        add->click();
        SongDetailView* screen = nullptr;
        const bool opened = waitFor(
            [&] {
                sampleErrors();
                if (library().songProjects().size() != before + 1) return false;
                screen = shownScreen();
                return screen && screen->project()->id() == library().songProjects().back()->id() &&
                       !screen->viewModel().isLoading();
            },
            30000);
        if (!opened) return nullptr;
        screen->viewModel().addAudioTrack();
        return library().findProject(screen->project()->id());
    }

    std::set<std::string> errorsSeen;
};

// Fault caught: the first syncs of new songs running side by side read one service-wide error:
// a song whose own sync went through ends with another song's failure, sends nothing more and
// stays red ("Song N: Resource not found") until the user clicks the status.
TEST_F(OneSender, NewSongsGivenATrackAtOnceReachTheServerByThemselvesWithNoErrorShown) {
    startProgram();
    std::vector<std::shared_ptr<SongProject>> songs;
    std::string unmet;
    const std::string log = captureStdout([&] {
        for (int i = 0; i < 4; ++i)
            if (auto song = addSongWithTrack()) songs.push_back(song);
        const auto allThere = [&] {
            unmet.clear();
            for (const auto& song : songs)
                if (unmet.empty()) unmet = missingOnServer(*song);
            return unmet.empty();
        };
        waitFor(
            [&] {
                sampleErrors();
                return quiet() && allThere();
            },
            120000);
    });
    ASSERT_EQ(songs.size(), 4u);
    EXPECT_EQ(unmet, "") << "every song's commits, database and head reach the server with no click";
    EXPECT_EQ(errorsSeen, std::set<std::string>{}) << "no error is shown for a sync that did not fail";
    EXPECT_EQ(log.find("Resource not found"), std::string::npos);
    auto* status = app->mainWindow().findChild<SyncStatusIndicator*>();
    ASSERT_TRUE(status);
    EXPECT_TRUE(quietly([] {}, [&] { return status->model().identifier == "syncStatus_synced"; }, 10000))
        << status->shownText().toStdString();
}

// Fault caught: a branch push the queue holds and the song's commit sync (a save's, then the sync of
// all songs) send the same commits side by side: commits go twice, the commit sync takes the server
// already holding its own head for a rejection ("Push rejected - server has new changes"), and a
// branch's newer head can be left behind on the server.
TEST_F(OneSender, AQueuedBranchPushAndTheSongsSyncsSendEachCommitOnceAndEveryHead) {
    startProgram();
    std::shared_ptr<SongProject> song;
    std::string unmet;
    captureStdout([&] {
        song = addSongWithTrack();
        if (song) waitFor([&] { return quiet() && (unmet = missingOnServer(*song)).empty(); }, 60000);
    });
    ASSERT_TRUE(song);
    ASSERT_EQ(unmet, "");
    errorsSeen.clear();

    constexpr int tries = 20;
    std::vector<std::string> failedTries;
    for (int i = 0; i < tries; ++i) {
        SongDetailView* screen = shownScreen();
        ASSERT_TRUE(screen && screen->project()->id() == song->id());
        SongDetailViewModel& vm = screen->viewModel();
        QFuture<void> refreshed;
        const std::string log = captureStdout([&] {
            // A branch, its push queued; a commit on it; back on main; a commit there; then a refresh.
            vm.setNewBranchName("idea-" + std::to_string(i));
            ASSERT_TRUE(vm.createBranch());
            drainEvents();
            vm.addAudioTrack();
            drainEvents();
            QComboBox* picker = nullptr;
            for (auto* box : app->mainWindow().findChildren<QComboBox*>(QStringLiteral("branchPicker")))
                if (box->isVisible()) picker = box;
            ASSERT_TRUE(picker);
            emit picker->textActivated(QStringLiteral("main"));
            ASSERT_EQ(song->currentBranchName(), "main");
            drainEvents();
            shownScreen()->viewModel().addAudioTrack();
            drainEvents();
            refreshed = library().refreshSync(*auth.profile);
            waitFor(
                [&] {
                    sampleErrors();
                    return refreshed.isFinished() && quiet() && (unmet = missingOnServer(*song)).empty();
                },
                60000);
        });
        if (HasFatalFailure()) return;
        std::string fault;
        if (!unmet.empty()) fault = unmet;
        else if (log.find("Push rejected") != std::string::npos || log.find("push: CONFLICT") != std::string::npos)
            fault = "a push was taken for rejected";
        if (!fault.empty()) failedTries.push_back("try " + std::to_string(i) + ": " + fault);
    }
    EXPECT_EQ(failedTries, std::vector<std::string>{});
    EXPECT_EQ(errorsSeen, std::set<std::string>{}) << "no error is shown for a sync that did not fail";
    // Each commit of the song went to the server once, by whichever sender sent it.
    int sentTwice = 0;
    const auto commits = song->dag().allCommits();
    for (const Commit& commit : commits)
        if (server.commitPosts(commit.id.hash) != 1) ++sentTwice;
    EXPECT_EQ(sentTwice, 0) << "of " << commits.size() << " commits";
    for (const auto& branch : song->dag().allBranches())
        EXPECT_EQ(server.song(song->id().toString())->branches.at(branch.name).head, branch.headCommitID.hash)
            << branch.name;
}

} // namespace
} // namespace qv
