/*
 * Qt widget tests that drive the merge panel, the selective-conflict view and the conflict sheet
 * as a user would. They find labels by text and controls by object name, click them, and then
 * check both the widgets and what the host callbacks receive. The shared hostile string serves as
 * track and branch names throughout, so any rich-text reading or format substitution changes the
 * text a test looks for. Panels built from a shared model keep the user's choices across show,
 * hide and rebuilds. Each apply or complete callback must run once per tap sequence while the host
 * is working.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include "MergeFixtures.h"
#include "Screenshot.h"
#include "ShownToolTip.h"
#include "history/merge/ConflictResolutionView.h"
#include "history/merge/MergeDiffPreviewView.h"
#include "history/merge/MergeWidgets.h"
#include "history/merge/SelectiveMergeConflictView.h"
#include "ui/UserText.h"

namespace qv::test {
namespace {

using R = Conflict::ConflictResolution;
using P = ConflictProperty;
// It holds HTML tags, a QString::arg placeholder and a printf conversion. Each of these would
// change the text shown if the name were read as markup or used as a format.
const std::string hostile = "<b>x</b> %1 %s";
const QString hostileText = QString::fromStdString(hostile);

// Five fixed passes of the event loop let posted show and layout events run. It does not wait for
// any condition.
void settle() {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// A smaller base than the rule tests use: two tracks and a single clip, and no MIDI.
S fork() {
    return stateOf({E::songCreated{songID, "user", "Song", 120}, track(1, "Gtr", 0.5, 1, 2), track(2, "Drums", 0.8, 2, 1),
                    take(10, 1), clip(20, 10, 1.0, 4.0)});
}

// A hostile track added, the guitar renamed to the same hostile text, a clip moved and a tempo change.
MergePreview hostilePreview() {
    // Base serves for the other two states, so the source holds exactly these four edits. The
    // branch name set below is hostile as well.
    const S base = fork();
    auto p = previewOf(stateOf({track(5, hostile, 0.8, 5), E::trackRenamed{id(1), hostile}, E::clipMoved{id(20), 3.5},
                                E::tempoChanged{96.5}},
                               base),
                       base, base);
    p.sourceBranch = "<i>chorus</i> %1";
    return p;
}

// Finds the label whose text matches exactly, then walks up its parents to the nearest
// merge::CheckRow and returns that row's box. It returns nullptr when no label matches or none
// sits inside a CheckRow.
QCheckBox* rowBox(QWidget& panel, const QString& text) {
    for (auto* label : panel.findChildren<QLabel*>())
        if (label->text() == text)
            for (QWidget* w = label->parentWidget(); w; w = w->parentWidget())
                if (auto* row = qobject_cast<merge::CheckRow*>(w)) return row->box();
    return nullptr;
}

// Only labels visible relative to root count, so text inside a hidden view does not match.
QLabel* labelWithText(QWidget& root, const QString& text) {
    for (auto* label : root.findChildren<QLabel*>())
        if (label->text() == text && label->isVisibleTo(&root)) return label;
    return nullptr;
}

// Catches user text shown as rich text or read as a format (the names must arrive unchanged, and
// their tooltips escaped), and an Apply that hands over anything but the selection at the tap.
TEST(MergePanel, ShowsHostileNamesAsTextAndAppliesTheSelectionAtTheTap) {
    // Every selection handed to the accept callback is kept, so the test can tell one apply from
    // several. The decline callback only counts.
    std::vector<MergeSelection> accepted;
    int declined = 0;
    MergeDiffPreviewView panel(
        hostilePreview(), [&](MergeSelection s) { accepted.push_back(std::move(s)); }, [&] { ++declined; });
    // The height comes from the size hint, so every row is laid out for the screenshot.
    panel.resize(560, panel.sizeHint().height());
    panel.show();
    settle();

    auto* added = labelWithText(panel, hostileText);
    ASSERT_NE(added, nullptr);
    // Plain text format and an unchanged text mean the tags and % sequences reach the screen as
    // typed.
    EXPECT_EQ(added->textFormat(), Qt::PlainText);
    EXPECT_EQ(qv::test::shownToolTip(*added), hostileText);
    // The hostile name must arrive unchanged inside composed row texts as well as in the branch
    // line, and the tempo 96.5 must show as 96.
    EXPECT_NE(labelWithText(panel, QStringLiteral("Name: Gtr \u2192 ") + hostileText), nullptr);
    EXPECT_NE(labelWithText(panel, QStringLiteral("Merging '<i>chorus</i> %1' into 'main'")), nullptr);
    EXPECT_NE(labelWithText(panel, QStringLiteral("120 BPM \u2192 96 BPM")), nullptr);
    qv::test::screenshot(panel, "merge_panel_hostile_names");

    // A panel built from a preview starts fully checked. Clearing this one row right before Apply
    // checks that Apply hands over the selection as it is at the tap.
    auto* moved = rowBox(panel, QStringLiteral("Clip moved: 1.0s \u2192 3.5s"));
    ASSERT_NE(moved, nullptr);
    EXPECT_TRUE(moved->isChecked()) << "built for a preview: everything chosen";
    moved->click();
    auto* apply = panel.findChild<QPushButton*>(QStringLiteral("mergeApplySelected"));
    ASSERT_TRUE(apply && apply->isEnabled());
    apply->click();
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_TRUE(accepted[0].selectedModifiedClipIDs.empty()) << "the row cleared just before the tap";
    EXPECT_EQ(accepted[0].selectedTrackIDs, UuidSet{id(5)});
    EXPECT_EQ(accepted[0].selectedModifiedTrackIDs, UuidSet{id(1)});
    EXPECT_TRUE(accepted[0].selectedTempoChange);
    EXPECT_FALSE(accepted[0].selectedAddedMidiNotes) << "no notes in this preview";

    // Cancel must call only the decline callback, exactly once.
    panel.findChild<QPushButton*>(QStringLiteral("mergeCancel"))->click();
    EXPECT_EQ(declined, 1);
}

// Catches a panel that selects everything again when it is shown again (a window restore, or the
// host rebuilding its screen over the same model), undoing what the user cleared.
TEST(MergePanel, ShowingAgainKeepsTheUsersChoice) {
    // Both panels share this model, so the selection lives in the model and not in the widgets.
    // The hide and show, and the later new panel, must keep the cleared row cleared.
    auto model = std::make_shared<MergeDiffPreviewModel>(hostilePreview());
    auto panel = std::make_unique<MergeDiffPreviewView>(model, [](MergeSelection) {}, [] {});
    panel->show();
    settle();
    rowBox(*panel, QStringLiteral("Clip moved: 1.0s \u2192 3.5s"))->click();
    panel->hide();
    panel->show();
    settle();
    EXPECT_FALSE(rowBox(*panel, QStringLiteral("Clip moved: 1.0s \u2192 3.5s"))->isChecked());
    panel = std::make_unique<MergeDiffPreviewView>(model, [](MergeSelection) {}, [] {});
    panel->show();
    settle();
    EXPECT_FALSE(rowBox(*panel, QStringLiteral("Clip moved: 1.0s \u2192 3.5s"))->isChecked());
    EXPECT_TRUE(rowBox(*panel, QStringLiteral("80% vol"))->isChecked());

    // None, then one row: Apply follows the selection.
    auto* apply = panel->findChild<QPushButton*>(QStringLiteral("mergeApplySelected"));
    // Select None turns Apply off. Then one tempo row, ticked by clicking the middle of the row
    // rather than its box, turns Apply back on. Select All re-ticks the cleared clip row.
    panel->findChild<QPushButton*>(QStringLiteral("mergeSelectNone"))->click();
    EXPECT_FALSE(apply->isEnabled());
    auto* tempo = panel->findChild<merge::CheckRow*>(QStringLiteral("tempoChangeRow"));
    ASSERT_NE(tempo, nullptr);
    EXPECT_FALSE(tempo->box()->isChecked());
    QTest::mouseClick(tempo, Qt::LeftButton, {}, QPoint(tempo->width() / 2, tempo->height() / 2));
    EXPECT_TRUE(tempo->box()->isChecked()) << "a click on the label toggles the box";
    EXPECT_TRUE(apply->isEnabled());
    panel->findChild<QPushButton*>(QStringLiteral("mergeSelectAll"))->click();
    EXPECT_TRUE(rowBox(*panel, QStringLiteral("Clip moved: 1.0s \u2192 3.5s"))->isChecked());
}

TEST(MergePanel, NoChanges) {
    const S base = fork();
    // With base used for all three states, the preview has no changes. Apply stays disabled even
    // after Select All.
    MergeDiffPreviewView panel(previewOf(base, base, base), [](MergeSelection) {}, [] {});
    panel.resize(480, panel.sizeHint().height());
    panel.show();
    settle();
    EXPECT_NE(labelWithText(panel, QStringLiteral("No changes to merge")), nullptr);
    auto* apply = panel.findChild<QPushButton*>(QStringLiteral("mergeApplySelected"));
    EXPECT_FALSE(apply->isEnabled());
    panel.findChild<QPushButton*>(QStringLiteral("mergeSelectAll"))->click();
    EXPECT_FALSE(apply->isEnabled());
    qv::test::screenshot(panel, "merge_panel_no_changes");
}

// The hostile text appears in the first conflict's property (its track name) and as the second
// conflict's second value. That value is what resolved[0][1].oursValue is checked against later.
std::vector<Conflict> threeConflicts() {
    return {Conflict{id(1), P::trackVolume{id(1), hostile}, "50%", "60%", "70%", R::pending},
            Conflict{id(2), P::trackName{id(2)}, "Drums", hostile, "Beat", R::pending},
            Conflict{id(3), P::trackPan{id(1), "Gtr"}, "0%", "-20%", "35%", R::pending}};
}

// Looks up the row widget by object name, then a button of that type by object name inside it. It
// returns nullptr when the row is missing.
template <class Button> Button* inRow(QWidget& root, const QString& row, const char* name) {
    auto* r = root.findChild<QWidget*>(row);
    return r ? r->findChild<Button*>(QString::fromLatin1(name)) : nullptr;
}

// Catches Apply enabled with a pending row, a tint on the wrong option, an Apply that can merge
// twice, and Back handing the choices over.
TEST(SelectiveMergeConflicts, ChooseEveryRowThenApplyOnce) {
    std::vector<std::vector<Conflict>> resolved;
    int backs = 0;
    SelectiveMergeConflictView view(
        threeConflicts(), "feature", "main", [&](std::vector<Conflict> c) { resolved.push_back(std::move(c)); },
        [&] { ++backs; });
    view.resize(560, view.sizeHint().height());
    view.show();
    settle();
    auto* apply = view.findChild<QPushButton*>(QStringLiteral("applyWithResolutions"));
    EXPECT_NE(labelWithText(view, hostileText + QStringLiteral(" volume")), nullptr);
    qv::test::screenshot(view, "selective_conflicts_pending");

    // Rows 0 and 1 are chosen, but row 2 is still pending, so Apply must stay disabled and only
    // the tapped option in each row is marked selected.
    inRow<merge::OptionButton>(view, "conflictRow_0", "ours")->click();
    inRow<merge::OptionButton>(view, "conflictRow_1", "theirs")->click();
    EXPECT_FALSE(apply->isEnabled());
    EXPECT_TRUE(inRow<merge::OptionButton>(view, "conflictRow_0", "ours")->isSelected());
    EXPECT_FALSE(inRow<merge::OptionButton>(view, "conflictRow_0", "theirs")->isSelected());
    EXPECT_TRUE(inRow<merge::OptionButton>(view, "conflictRow_1", "theirs")->isSelected());
    inRow<merge::OptionButton>(view, "conflictRow_2", "ours")->click();
    EXPECT_TRUE(apply->isEnabled());
    // Keep All sets every row to ours, then row 1 alone is switched to theirs, giving keep,
    // accept, keep.
    view.findChild<QPushButton*>(QStringLiteral("keepAllOurs"))->click();
    inRow<merge::OptionButton>(view, "conflictRow_1", "theirs")->click();
    qv::test::screenshot(view, "selective_conflicts_chosen");

    // The second click must not hand the resolutions over again, and Apply stays disabled
    // afterwards.
    apply->click();
    apply->click();
    ASSERT_EQ(resolved.size(), 1u) << "Apply with Resolutions runs once";
    ASSERT_EQ(resolved[0].size(), 3u);
    EXPECT_EQ(resolved[0][0].resolution, R::keepLocal);
    EXPECT_EQ(resolved[0][1].resolution, R::acceptRemote);
    EXPECT_EQ(resolved[0][2].resolution, R::keepLocal);
    EXPECT_EQ(resolved[0][1].oursValue, hostile);
    EXPECT_FALSE(apply->isEnabled());
    EXPECT_EQ(backs, 0);

    // A fresh view, so Back is tested with a choice made but no Apply. It must call only the back
    // callback.
    SelectiveMergeConflictView again(
        threeConflicts(), "feature", "main", [&](std::vector<Conflict> c) { resolved.push_back(std::move(c)); },
        [&] { ++backs; });
    inRow<merge::OptionButton>(again, "conflictRow_0", "theirs")->click();
    again.findChild<QPushButton*>(QStringLiteral("conflictsBack"))->click();
    EXPECT_EQ(backs, 1);
    EXPECT_EQ(resolved.size(), 1u) << "Back hands nothing over";
}

// The local branch name is the hostile text, so the sheet's header must show it as text.
RemoteMergeConflictSet syncSet(std::vector<Conflict> conflicts) {
    RemoteMergeConflictSet set;
    set.id = id(900);
    set.localBranch = hostile;
    set.remoteBranch = "origin/main";
    set.commonAncestor = CommitID{"base"};
    set.localHead = CommitID{"local"};
    set.remoteHead = CommitID{"remote"};
    set.conflicts = std::move(conflicts);
    return set;
}

// Treats a missing widget as not visible.
bool visibleIn(QWidget& root, QWidget* w) {
    return w && w->isVisibleTo(&root);
}

// Catches counts, tint, check marks or the Complete button out of step with the model, a completion
// handed a set that later taps can still change, and a second completion while the first runs.
TEST(ConflictSheet, ResolveAllThenCompleteOnce) {
    // The sheet and the test share this model, so the test can read resolutions straight after
    // each tap.
    auto model = std::make_shared<ConflictResolutionViewModel>(syncSet(threeConflicts()));
    std::vector<RemoteMergeConflictSet> completed;
    int cancels = 0;
    ConflictResolutionView sheet(
        model, [&](RemoteMergeConflictSet s) { completed.push_back(std::move(s)); }, [&] { ++cancels; });
    sheet.resize(560, 720);
    sheet.show();
    settle();
    auto* text = sheet.findChild<QLabel*>(QStringLiteral("conflictProgressText"));
    auto* bar = sheet.findChild<QProgressBar*>(QStringLiteral("conflictProgress"));
    auto* complete = sheet.findChild<QPushButton*>(QStringLiteral("completeMergeButton"));
    EXPECT_EQ(text->text(), QStringLiteral("0 of 3 resolved"));
    EXPECT_EQ(bar->property("tint").toString(), QStringLiteral("blue"));
    EXPECT_FALSE(complete->isEnabled());
    for (int i = 0; i < 3; ++i) {
        auto* card = sheet.findChild<QWidget*>(QStringLiteral("conflictCard_%1").arg(i));
        ASSERT_NE(card, nullptr);
        EXPECT_FALSE(visibleIn(sheet, card->findChild<QLabel*>(QStringLiteral("resolvedMark"))));
    }
    EXPECT_NE(labelWithText(sheet, hostileText), nullptr) << "the local branch's name as text";
    qv::test::screenshot(sheet, "conflict_sheet_pending");

    // The card's option button is found by the id derived from its label, "acceptremote".
    sheet.findChild<QWidget*>(QStringLiteral("conflictCard_0"))
        ->findChild<merge::OptionButton*>(QStringLiteral("acceptremote"))
        ->click();
    EXPECT_EQ(model->conflictSet().conflicts[0].resolution, R::acceptRemote);
    EXPECT_EQ(text->text(), QStringLiteral("1 of 3 resolved"));
    // Accept All resolves the other two rows: the text reaches 3 of 3, the bar turns green, and
    // each card shows its resolved mark with only the remote option selected.
    sheet.findChild<QPushButton*>(QStringLiteral("acceptAllRemoteButton"))->click();
    EXPECT_EQ(text->text(), QStringLiteral("3 of 3 resolved"));
    EXPECT_EQ(bar->property("tint").toString(), QStringLiteral("green"));
    for (int i = 0; i < 3; ++i) {
        auto* card = sheet.findChild<QWidget*>(QStringLiteral("conflictCard_%1").arg(i));
        EXPECT_TRUE(visibleIn(sheet, card->findChild<QLabel*>(QStringLiteral("resolvedMark"))));
        EXPECT_TRUE(card->findChild<merge::OptionButton*>(QStringLiteral("acceptremote"))->isSelected());
        EXPECT_FALSE(card->findChild<merge::OptionButton*>(QStringLiteral("keeplocal"))->isSelected());
    }
    ASSERT_TRUE(complete->isEnabled());
    qv::test::screenshot(sheet, "conflict_sheet_all_remote");

    // The second click comes while the sheet is still marked running, so it must not complete
    // again.
    complete->click();
    complete->click();
    ASSERT_EQ(completed.size(), 1u) << "Complete Merge runs once while the host works";
    EXPECT_FALSE(complete->isEnabled());
    // A tap after the hand-over changes the model, not the set being merged.
    sheet.findChild<QPushButton*>(QStringLiteral("keepAllLocalButton"))->click();
    const auto& handed = completed[0];
    EXPECT_EQ(handed.id, id(900));
    EXPECT_EQ(handed.localBranch, hostile);
    EXPECT_EQ(handed.commonAncestor, CommitID{"base"});
    EXPECT_EQ(handed.localHead, CommitID{"local"});
    EXPECT_EQ(handed.remoteHead, CommitID{"remote"});
    for (const auto& c : handed.conflicts)
        EXPECT_EQ(c.resolution, R::acceptRemote);

    // Clearing the running state re-enables Complete. The next completion carries the model's
    // current choices, which are now keepLocal.
    sheet.setRunning(false); // the host's completion failed: the user may try again
    EXPECT_TRUE(complete->isEnabled());
    complete->click();
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[1].conflicts[0].resolution, R::keepLocal);
    sheet.findChild<QPushButton*>(QStringLiteral("cancelConflictResolution"))->click();
    EXPECT_EQ(cancels, 1);
}

TEST(ConflictSheet, NoConflicts) {
    // With no conflicts, the sheet shows its empty view instead of the list and progress. Complete
    // is enabled at once, matching the 0 of 0 rule.
    auto model = std::make_shared<ConflictResolutionViewModel>(syncSet({}));
    int completed = 0;
    ConflictResolutionView sheet(model, [&](RemoteMergeConflictSet) { ++completed; }, [] {});
    sheet.resize(520, 480);
    sheet.show();
    settle();
    EXPECT_TRUE(visibleIn(sheet, sheet.findChild<QWidget*>(QStringLiteral("noConflictsView"))));
    EXPECT_FALSE(visibleIn(sheet, sheet.findChild<QWidget*>(QStringLiteral("conflictsList"))));
    EXPECT_FALSE(visibleIn(sheet, sheet.findChild<QProgressBar*>(QStringLiteral("conflictProgress"))));
    EXPECT_FALSE(visibleIn(sheet, sheet.findChild<QLabel*>(QStringLiteral("conflictProgressText"))));
    sheet.findChild<QPushButton*>(QStringLiteral("keepAllLocalButton"))->click();
    auto* complete = sheet.findChild<QPushButton*>(QStringLiteral("completeMergeButton"));
    ASSERT_TRUE(complete->isEnabled());
    qv::test::screenshot(sheet, "conflict_sheet_empty");
    complete->click();
    EXPECT_EQ(completed, 1);
}

} // namespace
} // namespace qv::test
