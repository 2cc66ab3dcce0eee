/*
 * Drives the song screen through a branch merge, the sync's conflict sheet and the branch compare,
 * then checks what the user chose against what lands in the project. The fixture builds a fixture
 * song, a fake recording and a sync that records what it is handed, then shows the screen and
 * waits for its view model to finish loading. Tests act on the widgets, then call settle to let
 * queued events run, and find panels with only<T>. Each rebuild is forced through the view model
 * and must raise rebuildCount, so checks on later widgets run against freshly built ones.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QPointer>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "Screenshot.h"
#include "SongScreenDoubles.h"
#include "history/merge/BranchCompareViews.h"
#include "history/merge/ConflictResolutionView.h"
#include "history/merge/MergeDiffPreviewView.h"
#include "history/merge/MergeWidgets.h"
#include "history/merge/SelectiveMergeConflictView.h"
#include "song/SongDetailView.h"

namespace qv::test {
namespace {

using R = Conflict::ConflictResolution;
// Markup and format placeholders in a track name; rowBox matches label text exactly against this
// string, so a placeholder substituted or text altered on the way makes the row unfindable.
const std::string hostile = "<b>x</b> %1 %s";

// Song library stub: no selection to clear, no pending song conflicts and no feedback form.
class Library : public SongLibraryAccess {
public:
    void clearSongSelection() override {}
    std::optional<RemoteMergeConflictSet> takeSongConflicts(const Uuid&) override { return std::nullopt; }
    void showFeedbackForm(QWidget*) override {}
};

// Keeps every set the screen hands to the merge completion.
class RecordingSync : public FakeSync {
public:
    // One copy per completeMerge call, in call order, so a test can check both how many
    // completions ran and what each one carried.
    std::vector<RemoteMergeConflictSet> handed;
    QFuture<std::optional<CompleteMergeError>> completeMerge(std::shared_ptr<SongProject> project,
                                                             RemoteMergeConflictSet set) override {
        // Copied before forwarding, so later edits in the sheet cannot change what was recorded
        // for this tap.
        handed.push_back(set);
        return FakeSync::completeMerge(std::move(project), std::move(set));
    }
};

// Members are destroyed in reverse order, so the screen goes first, before the recording, the
// project and the sync and library it points to.
class SongMergeFlow : public ::testing::Test {
protected:
    Doubles d;
    RecordingSync sync;
    Library library;
    std::shared_ptr<SongProject> project;
    std::unique_ptr<FakeRecording> recording;
    std::unique_ptr<SongDetailView> screen;

    void SetUp() override {
        // Ownership moves into a shared_ptr because the screen and completeMerge both take the
        // project shared.
        project = std::shared_ptr<SongProject>(fixtureSong(d).release());
        // The recording is built on the project, which is declared earlier and so outlives it.
        recording = std::make_unique<FakeRecording>(*project);
        SongDetailServices services;
        services.sync = &sync;
        services.recording = recording.get();
        const auto save = [](const auto&) {};
        // One no-op generic lambda serves all three save callbacks.
        screen = std::make_unique<SongDetailView>(project, save, save, save, std::nullopt, &library, nullptr, services);
        screen->resize(900, 900);
        screen->show();
        // Fails set-up if loading has not ended within 2000 ms.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->viewModel().isLoading(); }, 2000));
        settle();
    }
    void settle() {
        // Ten rounds let events posted while handling earlier events run too.
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
    }
    // Any change of the screen's view model rebuilds its widgets.
    void rebuildScreen(const std::string& why) {
        const int before = screen->rebuildCount();
        screen->viewModel().setMergeMessage(why);
        settle();
        // Guards against a test passing only because no rebuild happened.
        ASSERT_GT(screen->rebuildCount(), before);
    }
    // Null both when none and when more than one is found, so a duplicated panel fails the same
    // checks as a missing one.
    template <class T> T* only() {
        const auto found = screen->findChildren<T*>();
        return found.size() == 1 ? found.front() : nullptr;
    }
    // Walks up from the label whose text matches to its enclosing CheckRow; null if the preview
    // panel or the row is absent.
    QCheckBox* rowBox(const QString& text) {
        auto* panel = only<MergeDiffPreviewView>();
        if (!panel) return nullptr;
        for (auto* label : panel->findChildren<QLabel*>())
            if (label->text() == text)
                for (QWidget* w = label->parentWidget(); w; w = w->parentWidget())
                    if (auto* row = qobject_cast<merge::CheckRow*>(w)) return row->box();
        return nullptr;
    }
};

// Catches a rebuilt screen or a restored window re-ticking a change the user cleared, a rebuild
// forgetting an Ours/Theirs choice, and a merge that takes the cleared change anyway.
TEST_F(SongMergeFlow, ChoicesSurviveRebuildsAndTheMergeTakesOnlyThem) {
    const Uuid vocals = ids::audioTrack;
    ASSERT_TRUE(project->createBranch("feature"));
    ASSERT_TRUE(project->checkoutBranch("feature"));
    // Both branches change the same track's volume (0.5 here, 0.25 on main), which the merge must
    // show as a conflict.
    project->setTrackVolume(vocals, 0.5);
    project->addTrack(hostile, 1.0);
    ASSERT_TRUE(project->checkoutBranch("main"));
    project->setTrackVolume(vocals, 0.25);
    // Counted on main before merging, so an unchanged count means the new track from feature was
    // not taken.
    const auto tracksBefore = project->currentState().tracks.size();

    screen->viewModel().setShowingMerge(true);
    screen->viewModel().openMergePreview("feature");
    settle();
    ASSERT_NE(only<MergeDiffPreviewView>(), nullptr);
    const QString hostileName = QString::fromStdString(hostile);
    ASSERT_NE(rowBox(hostileName), nullptr);
    // New changes start ticked; the click clears the one for the added track.
    EXPECT_TRUE(rowBox(hostileName)->isChecked());
    rowBox(hostileName)->click();

    rebuildScreen("anything");
    ASSERT_NE(rowBox(hostileName), nullptr);
    EXPECT_FALSE(rowBox(hostileName)->isChecked()) << "a rebuild keeps the user's choice";
    // Minimise and restore is a second path that can rebuild or reset widgets.
    screen->showMinimized();
    settle();
    screen->showNormal();
    settle();
    EXPECT_FALSE(rowBox(hostileName)->isChecked()) << "a window restore keeps the user's choice";
    qv::test::screenshot(*screen, "song_merge_panel");

    only<MergeDiffPreviewView>()->findChild<QPushButton*>(QStringLiteral("mergeApplySelected"))->click();
    settle();
    // Applying leaves the preview and, with a conflict left, opens the conflict view.
    EXPECT_EQ(only<MergeDiffPreviewView>(), nullptr);
    auto* conflicts = only<SelectiveMergeConflictView>();
    ASSERT_NE(conflicts, nullptr) << "both branches changed the volume";
    conflicts->findChild<QWidget*>(QStringLiteral("conflictRow_0"))
        ->findChild<merge::OptionButton*>(QStringLiteral("theirs"))
        ->click();
    rebuildScreen("again");
    conflicts = only<SelectiveMergeConflictView>();
    ASSERT_NE(conflicts, nullptr);
    auto* theirs = conflicts->findChild<QWidget*>(QStringLiteral("conflictRow_0"))
                       ->findChild<merge::OptionButton*>(QStringLiteral("theirs"));
    // The view is looked up again because the rebuild replaced the earlier widgets.
    EXPECT_TRUE(theirs->isSelected()) << "a rebuild keeps the Theirs choice";
    qv::test::screenshot(*screen, "song_merge_conflicts");

    const auto commits = commitCount(*project);
    auto* apply = conflicts->findChild<QPushButton*>(QStringLiteral("applyWithResolutions"));
    ASSERT_TRUE(apply->isEnabled());
    apply->click();
    // A second tap before settling must not start a second merge.
    apply->click();
    settle();
    EXPECT_EQ(commitCount(*project), commits + 1) << "one merge commit, however many taps";
    // 0.5 is the feature branch's volume, so the Theirs choice was applied.
    EXPECT_DOUBLE_EQ(project->currentState().tracks.at(vocals).volume, 0.5);
    EXPECT_EQ(project->currentState().tracks.size(), tracksBefore) << "the cleared track was not taken";
    EXPECT_EQ(only<SelectiveMergeConflictView>(), nullptr);
}

// Catches the sync's conflict sheet completing twice, handing over a set that later taps change,
// or staying disabled after a failed completion.
TEST_F(SongMergeFlow, SyncConflictSheetCompletesOnce) {
    RemoteMergeConflictSet set;
    set.id = ids::audioTake;
    set.localBranch = "main";
    set.remoteBranch = "origin/main";
    // Two conflicts, so completion needs a resolution for each before it is enabled.
    set.conflicts = {Conflict{ids::clip, ConflictProperty::trackVolume{ids::audioTrack, hostile}, "80%", "25%", "50%"},
                     Conflict{ids::fragment, ConflictProperty::songTempo{}, "120", "100", "140"}};
    screen->viewModel().presentRemoteConflicts(set);
    settle();
    QDialog* sheet = screen->openSheet("conflictResolutionSheet");
    ASSERT_NE(sheet, nullptr);
    auto* view = sheet->findChild<ConflictResolutionView*>();
    ASSERT_NE(view, nullptr);
    auto* complete = view->findChild<QPushButton*>(QStringLiteral("completeMergeButton"));
    EXPECT_FALSE(complete->isEnabled());
    view->findChild<QPushButton*>(QStringLiteral("acceptAllRemoteButton"))->click();
    qv::test::screenshot(*sheet, "song_conflict_sheet");

    // Holding keeps the completion pending, so the double tap and the later edit happen while it
    // is in flight.
    sync.holdCompletions = true;
    sync.completionError = SyncOrchestrator::CompleteMergeError::mergeFailed;
    complete->click();
    complete->click();
    // Two clicks, one completion: the button is disabled after the first.
    EXPECT_EQ(sync.completions, 1);
    EXPECT_FALSE(complete->isEnabled());
    // Changing every choice after the tap must not reach the set already handed over.
    view->findChild<QPushButton*>(QStringLiteral("keepAllLocalButton"))->click();
    ASSERT_EQ(sync.handed.size(), 1u);
    for (const auto& c : sync.handed[0].conflicts)
        EXPECT_EQ(c.resolution, R::acceptRemote) << "the copy taken at the tap";

    sync.heldCompletions[0]->addResult(SyncOrchestrator::CompleteMergeError::mergeFailed);
    sync.heldCompletions[0]->finish();
    settle();
    // Finishing the held completion with a failure re-enables the button and leaves the sheet
    // open.
    EXPECT_TRUE(complete->isEnabled()) << "a failed completion may be tried again";
    EXPECT_NE(screen->openSheet("conflictResolutionSheet"), nullptr);

    sync.holdCompletions = false;
    sync.completionError.reset();
    complete->click();
    settle();
    ASSERT_EQ(sync.handed.size(), 2u);
    // The second hand-over carries the Keep Local choice made while the first was pending.
    EXPECT_EQ(sync.handed[1].conflicts[0].resolution, R::keepLocal);
    // A completion with no error closes the conflict sheet.
    EXPECT_FALSE(screen->viewModel().showingConflictResolution());
}

} // namespace
} // namespace qv::test

namespace qv::test {
namespace {

// Catches the compare's preview rebuilt with the screen (its player, and any playback, lost at the
// next unrelated change) or left alive after the compare closes.
TEST_F(SongMergeFlow, TheCompareKeepsOnePreviewUntilItCloses) {
    // Markup and a placeholder in a branch name; the picker must show it unchanged.
    ASSERT_TRUE(project->createBranch("<b>idea</b> %1"));
    ASSERT_TRUE(project->checkoutBranch("main"));
    screen->viewModel().toggleSplitMode();
    settle();
    // QPointer turns null when the widget is deleted, which the last check relies on.
    QPointer<BranchPreviewDetailView> preview = only<BranchPreviewDetailView>();
    ASSERT_NE(preview, nullptr);
    auto* picker = screen->findChild<QComboBox*>(QStringLiteral("branchPicker"));
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->currentText(), QStringLiteral("<b>idea</b> %1"));
    qv::test::screenshot(*screen, "song_branch_compare");

    rebuildScreen("unrelated");
    // The same object, not an equal new one, so a player inside it survives an unrelated rebuild.
    EXPECT_EQ(only<BranchPreviewDetailView>(), preview.data()) << "the same preview after a rebuild";
    screen->viewModel().toggleSplitMode();
    settle();
    // Toggling split mode again closes the compare and deletes the preview.
    EXPECT_TRUE(preview.isNull()) << "closing the compare ends the preview and its player";
}

} // namespace
} // namespace qv::test
