#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPointer>
#include <QPointingDevice>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QToolTip>

#include <stdexcept>

#include "HistoryFixtures.h"
#include "ProjectTestSupport.h"
#include "Screenshot.h"
#include "SongScreenDoubles.h"
#include "history/BottomToolbar.h"
#include "history/CommitDetailView.h"
#include "history/CommitsModalView.h"
#include "history/DAGViewer.h"
#include "song/SongDetailView.h"
#include "ui/UserText.h"

namespace qv::test {
namespace {

void settle() {
    for (int i = 0; i < 8; ++i)
        QCoreApplication::processEvents();
}

// Under CTest the test programs share one display: other tests move its one pointer (a QTest mouse
// move with no button held moves the real cursor) and map their windows under it, and the real
// Enter, Leave and moves that follow reach a widget here at any time. A widget whose hover a test
// judges takes only the test's own pointer events while this lives.
class RealPointerIgnored : public QObject {
public:
    explicit RealPointerIgnored(QWidget* widget) : widget_(widget) { widget->installEventFilter(this); }
    ~RealPointerIgnored() override {
        if (widget_) widget_->removeEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Enter:
        case QEvent::Leave:
        case QEvent::MouseMove:
        case QEvent::HoverEnter:
        case QEvent::HoverLeave:
        case QEvent::HoverMove:
            return event->spontaneous();
        default:
            return false;
        }
    }

private:
    QPointer<QWidget> widget_;
};

// ---- history sheet ----

// A song with four commits on main (the last a merge of "idea") and one on "idea".
class HistorySheet : public ::testing::Test {
protected:
    Doubles d;
    std::shared_ptr<SongProject> project;
    int saves = 0;
    std::optional<std::string> saveFailure;
    CommitID first, second, ideaHead, mergeCommit;

    void SetUp() override {
        project = std::shared_ptr<SongProject>(SongProject::initNewSong("Demo", kUser, 120.0, d.services()).release());
        first = project->dag().currentBranch()->headCommitID;
        seed(*project, {DAWEvent::trackAdded{uuid(1), project->id(), "Bass", 0, 0.8, Date{}, TrackColor::cyan}},
             "Add Bass");
        second = project->dag().currentBranch()->headCommitID;
        ASSERT_TRUE(project->createBranch("idea"));
        seed(*project, {DAWEvent::tempoChanged{99.99}, DAWEvent::trackPanChanged{uuid(1), -0.25}}, "Faster idea");
        ideaHead = project->dag().currentBranch()->headCommitID;
        ASSERT_TRUE(project->checkoutBranch("main"));
        // A merge commit by hand, so the card shows two parents.
        const Commit merge = Commit::make({second, ideaHead}, kUser.id, {}, "Merge idea with a message long enough "
                                                                           "to wrap over more than two lines of the "
                                                                           "card, which it must not exceed at all");
        project->dag().addCommit(merge);
        project->updateCurrentState();
        mergeCommit = merge.id;
    }

    std::unique_ptr<CommitsModalView> open(bool canEditTags = true) {
        auto sheet = std::make_unique<CommitsModalView>(
            *project,
            [this] {
                ++saves;
                if (saveFailure) throw std::runtime_error(*saveFailure);
            },
            canEditTags);
        sheet->resize(560, 820);
        sheet->show();
        settle();
        return sheet;
    }
    static std::vector<std::string> hashes(const CommitsModalView& sheet) {
        std::vector<std::string> out;
        for (int row = 0; row < sheet.cardCount(); ++row)
            out.push_back(sheet.card(row).commit->id.hash);
        return out;
    }
    static void click(CommitsModalView& sheet, QRect rect) {
        ASSERT_FALSE(rect.isNull());
        QTest::mouseClick(sheet.list()->viewport(), Qt::LeftButton, {}, rect.center());
        settle();
    }
};

// Catches: a sheet that opens on "All", an empty state missing without tags, a list not head-first
// or holding other branches' commits.
TEST_F(HistorySheet, OpensOnTaggedThenListsTheBranchHeadFirst) {
    auto sheet = open();
    EXPECT_EQ(sheet->filterOption(), CommitFilterOption::tagged);
    EXPECT_TRUE(sheet->isShowingEmptyState());
    screenshot(*sheet, "history-sheet-empty");
    sheet->findChild<QPushButton*>("filterAll")->click();
    settle();
    EXPECT_FALSE(sheet->isShowingEmptyState());
    EXPECT_EQ(hashes(*sheet),
              (std::vector<std::string>{mergeCommit.hash, ideaHead.hash, second.hash, first.hash}));
    EXPECT_EQ(sheet->card(0).flags, (CardFlags{true, true}));
    EXPECT_TRUE(sheet->cardButtonRect(0).isNull()) << "the shown head has no button";
    EXPECT_FALSE(sheet->cardButtonRect(1).isNull());
}

// Catches: a tag name kept untrimmed, a tag on the viewed commit instead of the head, a field not
// cleared, no save, or a duplicate or unusable name accepted.
TEST_F(HistorySheet, TagCurrentTagsTheHeadAndSaves) {
    project->checkoutCommit(second);
    auto sheet = open();
    sheet->nameField()->setText(QStringLiteral("  Chorus mix  "));
    ASSERT_TRUE(sheet->tagButton()->isEnabled());
    sheet->tagButton()->click();
    settle();
    ASSERT_TRUE(project->dag().getTag("Chorus mix"));
    EXPECT_EQ(project->dag().getTag("Chorus mix")->commitID, mergeCommit) << "the head, not the viewed commit";
    EXPECT_TRUE(sheet->nameField()->text().isEmpty());
    EXPECT_EQ(saves, 1);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(hashes(*sheet), std::vector<std::string>{mergeCommit.hash}) << "Tagged lists the new tag";

    for (const char* refused : {"Chorus mix", "   ", ".", "..", "a\tb"}) {
        sheet->nameField()->setText(QString::fromUtf8(refused));
        EXPECT_FALSE(sheet->tagButton()->isEnabled()) << refused;
    }
    sheet->nameField()->setText(QStringLiteral("Chorus mix"));
    EXPECT_EQ(sheet->messageText(), "A version with this name already exists.");
    sheet->tagButton()->click();
    EXPECT_EQ(saves, 1);
}

// Catches: a failed save swallowed without a word, or the tag dropped from the open song.
TEST_F(HistorySheet, FailedSaveIsShownAndTheTagKept) {
    auto sheet = open();
    saveFailure = "disk full";
    sheet->nameField()->setText(QStringLiteral("v1"));
    sheet->tagButton()->click();
    settle();
    EXPECT_TRUE(project->dag().getTag("v1"));
    EXPECT_EQ(sheet->messageText(), "The change is kept in the open song but could not be saved: disk full");
    screenshot(*sheet, "history-sheet-save-failed");
    sheet->nameField()->setText(QStringLiteral("v"));
    EXPECT_EQ(sheet->messageText(), "") << "typing again clears the message";
}

// Catches: a chip without its delete button, a delete that is not saved, and tags editable on a
// song the user may only read.
TEST_F(HistorySheet, DeleteTagChipAndReadOnlyShare) {
    ASSERT_TRUE(project->dag().createTag("v1", second));
    ASSERT_TRUE(project->dag().createTag("alpha", second));
    {
        auto sheet = open();
        ASSERT_EQ(hashes(*sheet), std::vector<std::string>{second.hash});
        EXPECT_EQ(sheet->card(0).tags, (std::vector<std::string>{"alpha", "v1"}));
        screenshot(*sheet, "history-sheet-tagged");
        click(*sheet, sheet->tagDeleteRect(0, 1));
        EXPECT_FALSE(project->dag().getTag("v1"));
        EXPECT_TRUE(project->dag().getTag("alpha"));
        EXPECT_EQ(saves, 1);
    }
    auto readOnly = open(false);
    EXPECT_FALSE(readOnly->nameField()->isEnabled());
    readOnly->nameField()->setText(QStringLiteral("new"));
    EXPECT_FALSE(readOnly->tagButton()->isEnabled());
    EXPECT_TRUE(readOnly->tagDeleteRect(0, 0).isNull()) << "no delete button on a read-only song";
    readOnly->deleteTag("alpha");
    EXPECT_TRUE(project->dag().getTag("alpha"));
    EXPECT_EQ(saves, 1);
}

// Catches: Checkout that does not show the commit or leaves the sheet open, a checked-out card
// without "Return to HEAD", and the head's Checkout leaving the song read-only at its own head.
TEST_F(HistorySheet, CheckoutAndReturnToHead) {
    auto sheet = open();
    sheet->setFilterOption(CommitFilterOption::all);
    settle();
    click(*sheet, sheet->cardButtonRect(2)); // "Add Bass"
    EXPECT_EQ(project->checkedOutCommitID(), second);
    EXPECT_FALSE(sheet->isVisible());

    auto again = open();
    again->setFilterOption(CommitFilterOption::all);
    settle();
    EXPECT_EQ(again->card(2).flags, (CardFlags{false, true}));
    EXPECT_EQ(again->card(0).flags, (CardFlags{true, false}));
    screenshot(*again, "history-sheet-checked-out");
    click(*again, again->cardButtonRect(0)); // the head's "Checkout"
    EXPECT_EQ(project->checkedOutCommitID(), std::nullopt) << "back at the head, editable";
    EXPECT_FALSE(again->isVisible());

    project->checkoutCommit(first);
    auto third = open();
    third->setFilterOption(CommitFilterOption::all);
    settle();
    click(*third, third->cardButtonRect(3)); // "Return to HEAD" on the viewed root
    EXPECT_EQ(project->checkedOutCommitID(), std::nullopt);
    EXPECT_EQ(project->currentState().tracks.size(), 1u) << "the head's state again";
}

// Catches: a sheet that measures every card when it opens (its scroll range then grows for as long
// as that takes), and a scroll range that does not reach the oldest commit.
TEST_F(HistorySheet, LongHistoryScrollsToTheRootAtOnce) {
    std::vector<Commit> chain;
    CommitID parent = project->dag().currentBranch()->headCommitID;
    for (int i = 0; i < 3000; ++i) {
        Commit c{CommitID{"long" + std::to_string(i)}, {parent}, kUser.id, {}, "Step " + std::to_string(i), Date{double(i)}};
        parent = c.id;
        chain.push_back(std::move(c));
    }
    project->dag().importCommits(chain);
    project->dag().upsertBranch(project->dag().currentBranchName(), parent, kUser.id);
    auto sheet = open();
    sheet->setFilterOption(CommitFilterOption::all);
    settle();
    const int rows = sheet->cardCount();
    ASSERT_EQ(rows, 3004);
    EXPECT_EQ(sheet->card(0).commit->id, parent);
    EXPECT_GT(sheet->list()->measuredRows(), 0);
    EXPECT_LT(sheet->list()->measuredRows(), 40) << "only the cards in view are measured";
    QScrollBar* bar = sheet->list()->verticalScrollBar();
    for (int i = 0; i < 3; ++i) {
        bar->setValue(bar->maximum());
        settle();
    }
    const QRect root = sheet->list()->visualRect(sheet->list()->model()->index(rows - 1, 0));
    EXPECT_TRUE(sheet->list()->viewport()->rect().contains(root.center())) << "the root is in reach";
    EXPECT_LE(root.bottom(), sheet->list()->viewport()->height());
    EXPECT_LT(sheet->list()->measuredRows(), 80);
    screenshot(*sheet, "history-sheet-long-bottom");
    click(*sheet, sheet->cardButtonRect(rows - 1));
    EXPECT_EQ(project->checkedOutCommitID(), first);
}

// ---- graph viewer ----

// Three branches and two merges: main A-B-C-M1-M2, "feature" from B (F1, F2) merged at M1, "fix"
// from C (X1) merged at M2.
CommitDAG threeBranches() {
    std::vector<DAWEvent> many;
    for (int i = 0; i < 8; ++i)
        many.push_back(DAWEvent::trackMuted{uuid(i), i % 2 == 0});
    Commit silent = commit("f2222222", {"f1111111"}, 5, "", many);
    silent.message.clear();
    return graph({commit("a1111111", {}, 1, "Create song"), commit("b2222222", {"a1111111"}, 2, "Add drums"),
                  commit("f1111111", {"b2222222"}, 3, "Feature sketch"),
                  commit("c3333333", {"b2222222"}, 4, "Tempo", {DAWEvent::tempoChanged{96}}),
                  silent,
                  commit("m1111111", {"c3333333", "f2222222"}, 6, "Merge feature"),
                  commit("x1111111", {"c3333333"}, 7, "<b>fix</b> %1 %s"),
                  commit("m2222222", {"m1111111", "x1111111"}, 8, "Merge fix")},
                 branchList({{"feature", "f2222222"}, {"fix", "x1111111"}, {"main", "m2222222"}}));
}

std::size_t nodeColumn(const DAGViewer& viewer, const std::string& hash) {
    const auto& nodes = viewer.layout().nodes;
    for (std::size_t c = nodes.firstColumn(); c < nodes.endColumn(); ++c)
        if (nodes[c].id().hash == hash) return c;
    ADD_FAILURE() << hash;
    return 0;
}

void clickNode(DAGViewer& viewer, const std::string& hash) {
    QTest::mouseClick(viewer.canvas(), Qt::LeftButton, {}, viewer.nodeCentreInCanvas(nodeColumn(viewer, hash)).toPoint());
    settle();
}

void pinch(QWidget* target, Qt::NativeGestureType type, double value) {
    QNativeGestureEvent event(type, QPointingDevice::primaryPointingDevice(), 2, QPointF(50, 50), QPointF(50, 50),
                              QPointF(50, 50), value, QPointF());
    QCoreApplication::sendEvent(target, &event);
}

// Catches: a panel that does not open, close or switch on clicks, a layout recomputed at every
// zoom, hover or selection, and lanes or legend colours that disagree.
TEST(GraphViewer, ThreeBranchesTwoMerges) {
    const CommitDAG dag = threeBranches();
    DAGViewer viewer(dag);
    const RealPointerIgnored pointer(viewer.canvas());
    viewer.resize(1000, 560);
    viewer.show();
    settle();
    ASSERT_EQ(viewer.layout().nodes.size(), 8u);
    for (const char* mainCommit : {"a1111111", "b2222222", "c3333333", "m1111111", "m2222222"})
        EXPECT_EQ(viewer.layout().nodes[nodeColumn(viewer, mainCommit)].y, 40) << mainCommit;
    EXPECT_EQ(viewer.layout().nodes[nodeColumn(viewer, "f1111111")].y, 90);
    EXPECT_EQ(viewer.layout().nodes[nodeColumn(viewer, "x1111111")].y, 140);
    screenshot(viewer, "graph-viewer");

    clickNode(viewer, "f2222222");
    ASSERT_TRUE(viewer.detailPanel());
    EXPECT_EQ(viewer.detailPanel()->commitID().hash, "f2222222");
    EXPECT_EQ(viewer.detailPanel()->findChild<QLabel*>("detailMessage")->text(), "No message");
    EXPECT_EQ(viewer.detailPanel()->findChildren<QLabel*>("detailEvent").size(), 5);
    EXPECT_EQ(viewer.detailPanel()->findChild<QLabel*>("detailMore")->text(), "+ 3 more changes");
    const auto branch = viewer.detailPanel()->findChild<QLabel*>("detailBranch");
    EXPECT_EQ(static_cast<ElidedLabel*>(branch)->shownText(), "feature");
    screenshot(viewer, "graph-viewer-detail");

    clickNode(viewer, "m1111111");
    ASSERT_TRUE(viewer.detailPanel());
    EXPECT_EQ(viewer.detailPanel()->commitID().hash, "m1111111");
    EXPECT_EQ(viewer.detailPanel()->findChildren<QLabel*>("detailParent").size(), 2);
    EXPECT_EQ(viewer.detailPanel()->findChildren<QLabel*>("detailEvent").size(), 0);
    clickNode(viewer, "m1111111");
    settle();
    EXPECT_FALSE(viewer.detailPanel()) << "a second click closes the panel";

    // A message from a peer is shown as it is, never read as markup.
    const QPointF fix = viewer.nodeCentreInCanvas(nodeColumn(viewer, "x1111111"));
    QHelpEvent help(QEvent::ToolTip, fix.toPoint(), viewer.canvas()->mapToGlobal(fix.toPoint()));
    QCoreApplication::sendEvent(viewer.canvas(), &help);
    {
        // Rich text (so a long message wraps) whose visible text is the message as written.
        ASSERT_TRUE(Qt::mightBeRichText(QToolTip::text()));
        QTextDocument shown;
        shown.setHtml(QToolTip::text());
        EXPECT_EQ(shown.toPlainText(), "<b>fix</b> %1 %s");
    }

    // Hover and zoom draw again but never lay out again.
    const QPointF over = viewer.nodeCentreInCanvas(nodeColumn(viewer, "c3333333"));
    QMouseEvent move(QEvent::MouseMove, over, viewer.canvas()->mapToGlobal(over), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(viewer.canvas(), &move);
    settle();
    EXPECT_EQ(viewer.canvas()->hovered(), nodeColumn(viewer, "c3333333"));
    viewer.findChild<QToolButton*>("zoomIn")->click();
    EXPECT_EQ(viewer.layoutCount(), 1);
    viewer.refresh();
    EXPECT_EQ(viewer.layoutCount(), 2);
}

// Catches: zoom steps past the limits, a label rounded instead of cut, a pinch applied relative to
// the zoom it started from, and the reset scrolling the canvas.
TEST(GraphViewer, ZoomButtonsAndPinch) {
    const CommitDAG dag = threeBranches();
    DAGViewer viewer(dag);
    viewer.resize(800, 500);
    viewer.show();
    settle();
    auto* label = viewer.findChild<QLabel*>("zoomLabel");
    EXPECT_EQ(label->text(), "100%");
    for (int i = 0; i < 4; ++i)
        viewer.findChild<QToolButton*>("zoomOut")->click();
    EXPECT_EQ(viewer.scale(), 0.5);
    EXPECT_EQ(label->text(), "50%");
    for (int i = 0; i < 12; ++i)
        viewer.findChild<QToolButton*>("zoomIn")->click();
    EXPECT_EQ(viewer.scale(), 3.0);
    EXPECT_EQ(label->text(), "300%");
    EXPECT_EQ(viewer.horizontalScrollBar()->maximum() + viewer.canvas()->width(),
              static_cast<int>(std::ceil(viewer.layout().width * 3)));

    pinch(viewer.canvas(), Qt::BeginNativeGesture, 0);
    pinch(viewer.canvas(), Qt::ZoomNativeGesture, 0.24);
    EXPECT_DOUBLE_EQ(viewer.scale(), 1.24) << "from 100 %, not from the 300 % it started at";
    EXPECT_EQ(label->text(), "124%");
    pinch(viewer.canvas(), Qt::ZoomNativeGesture, 4.0);
    EXPECT_EQ(viewer.scale(), 3.0);
    pinch(viewer.canvas(), Qt::BeginNativeGesture, 0);
    pinch(viewer.canvas(), Qt::ZoomNativeGesture, -0.8);
    EXPECT_EQ(viewer.scale(), 0.5);

    viewer.setScale(2.0);
    viewer.horizontalScrollBar()->setValue(120);
    viewer.findChild<QToolButton*>("zoomReset")->click();
    EXPECT_EQ(viewer.scale(), 1.0);
    EXPECT_EQ(viewer.layoutCount(), 1);
}

// 3000 commits n0 … n2999 in one line on main; "start" points at the first, `early` at n40.
CommitDAG longChain(const std::string& current = "main") {
    std::vector<Commit> commits;
    for (int i = 0; i < 3000; ++i)
        commits.push_back(commit("n" + std::to_string(i), i ? std::vector<std::string>{"n" + std::to_string(i - 1)}
                                                              : std::vector<std::string>{},
                                 i));
    return graph(commits, branchList({{"main", "n2999"}, {"start", "n0"}, {"early", "n40"}}), current);
}

// Catches: the graph opening on the oldest commits (the head scrolled to nowhere at open), so the
// user sees the start of the history and must scroll to find the work of the branch they are on.
TEST(GraphViewer, OpensWithTheCurrentBranchHeadInView) {
    for (const auto& [current, head] : {std::pair{"main", "n2999"}, std::pair{"early", "n40"}}) {
        const CommitDAG dag = longChain(current);
        DAGViewer viewer(dag);
        viewer.resize(900, 400);
        viewer.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
        settle();
        const QPoint centre = viewer.nodeCentreInCanvas(nodeColumn(viewer, head)).toPoint();
        EXPECT_TRUE(viewer.canvas()->rect().adjusted(20, 20, -20, -20).contains(centre))
            << current << " head at " << centre.x() << "," << centre.y();
        // What is drawn there is that commit: a click opens its panel.
        QTest::mouseClick(viewer.canvas(), Qt::LeftButton, {}, centre);
        settle();
        ASSERT_TRUE(viewer.detailPanel()) << current;
        EXPECT_EQ(viewer.detailPanel()->commitID().hash, head);
        screenshot(viewer, std::string("graph-viewer-opens-on-") + current);
    }
}

// Catches: the painter drawing every node of a long history instead of those in view.
TEST(GraphViewer, PaintsOnlyWhatIsInView) {
    const CommitDAG dag = longChain();
    DAGViewer viewer(dag);
    viewer.resize(900, 400);
    viewer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
    settle();
    viewer.canvas()->repaint();
    EXPECT_GT(viewer.canvas()->lastPaintedNodes(), 5);
    EXPECT_LT(viewer.canvas()->lastPaintedNodes(), 40);
}

// Every column in the viewer's view holds the whole layout's node (commit, place, lane, colour,
// branch), and a click on that place finds it.
void expectViewShowsWholeLayout(const DAGViewer& viewer, const DAGLayoutResult& whole, const std::string& where) {
    SCOPED_TRACE(where);
    const auto first = static_cast<std::size_t>(std::max(0.0, std::ceil((viewer.canvasPoint({0, 0}).x() - 40) / 60)));
    const auto last = static_cast<std::size_t>((viewer.canvasPoint({double(viewer.canvas()->width()), 0}).x() - 40) / 60);
    ASSERT_LT(first, last);
    for (std::size_t c = first; c <= std::min(last, whole.columnCount - 1); ++c) {
        ASSERT_TRUE(viewer.layout().nodes.contains(c)) << "column " << c;
        const DAGNode &shown = viewer.layout().nodes[c], &expected = whole.nodes[c];
        EXPECT_TRUE(shown.commit == expected.commit && shown.x == expected.x && shown.y == expected.y &&
                    shown.color == expected.color && shown.branchName() == expected.branchName())
            << "column " << c;
        const QPointF at = QPointF(expected.x, expected.y) * viewer.scale() - viewer.scrollOffset();
        EXPECT_EQ(viewer.canvas()->nodeAt(at), std::optional<std::size_t>(c)) << "column " << c;
    }
}

// Catches: the whole history laid out before the first screen (the layout run from the oldest
// commit), a scroll towards older commits that does not extend the layout (nothing drawn there, or
// the wrong commits), lanes other than the whole layout's, and a scroll range that ends where the
// layout does.
TEST(GraphViewer, LaysOutWhatTheViewReaches) {
    const CommitDAG dag = branchesTakingTurns(4, 3000, 5);
    const DAGLayoutResult whole = DAGLayout::layout(dag);
    DAGViewer viewer(dag);
    viewer.resize(900, 400);
    viewer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
    settle();
    EXPECT_GT(viewer.layout().nodes.size(), 15u);
    EXPECT_LT(viewer.layout().nodes.size(), 200u) << "only what the view reaches";
    QScrollBar* bar = viewer.horizontalScrollBar();
    EXPECT_EQ(bar->maximum() + viewer.canvas()->width(), 60 * 2999 + 40 + 80);

    for (const int value : {bar->maximum() / 2, bar->maximum() / 7, 0}) {
        bar->setValue(value);
        viewer.canvas()->repaint();
        EXPECT_GT(viewer.canvas()->lastPaintedNodes(), 5) << value;
        expectViewShowsWholeLayout(viewer, whole, "scrolled to " + std::to_string(value));
        if (value == bar->maximum() / 7) screenshot(viewer, "graph-viewer-scrolled-to-older");
    }
    EXPECT_TRUE(viewer.layout().complete());
    EXPECT_EQ(viewer.layoutCount(), 1);
}

// Catches: a canvas as wide as the history, which Qt clamps at 16,777,215 px so that the newest
// commits of a long history are out of reach at 300 %, and a click that finds no node there.
TEST(GraphViewer, NewestCommitInReachAtTheLargestZoom) {
    std::vector<Commit> commits;
    commits.reserve(100000);
    for (int i = 0; i < 100000; ++i)
        commits.push_back(commit("n" + std::to_string(i), i ? std::vector<std::string>{"n" + std::to_string(i - 1)}
                                                              : std::vector<std::string>{},
                                 i));
    const CommitDAG dag = graph(commits, branchList({{"main", "n99999"}}));
    DAGViewer viewer(dag);
    viewer.resize(900, 400);
    viewer.show();
    settle();
    viewer.setScale(3.0);
    ASSERT_GT(viewer.layout().width * 3, 16777215.0);
    viewer.horizontalScrollBar()->setValue(viewer.horizontalScrollBar()->maximum());
    settle();
    EXPECT_LE(viewer.canvas()->width(), viewer.width()) << "no widget larger than the view";
    const QPointF newest = viewer.nodeCentreInCanvas(viewer.layout().nodes.endColumn() - 1);
    ASSERT_TRUE(viewer.canvas()->rect().contains(newest.toPoint()));
    QTest::mouseClick(viewer.canvas(), Qt::LeftButton, {}, newest.toPoint());
    settle();
    ASSERT_TRUE(viewer.detailPanel());
    EXPECT_EQ(viewer.detailPanel()->commitID().hash, "n99999");
    screenshot(viewer, "graph-viewer-newest-at-300");
}

// Catches: a legend laid over lane 0 (hiding main's nodes and taking their clicks), and "main" cut
// off or not first when twenty branches do not fit.
TEST(GraphViewer, TwentyBranchesLegendAboveTheLanes) {
    std::vector<Commit> commits{commit("r0000000", {}, 1), commit("m1111111", {"r0000000"}, 2)};
    std::vector<std::pair<std::string, std::string>> heads{{"main", "m1111111"}};
    for (int b = 1; b < 20; ++b) {
        const std::string id = "b" + std::to_string(b) + "0000000";
        commits.push_back(commit(id, {"r0000000"}, 2 + b));
        heads.emplace_back("branch-" + std::string(b < 10 ? "0" : "") + std::to_string(b), id);
    }
    const CommitDAG dag = graph(commits, branchList(heads));
    DAGViewer viewer(dag);
    viewer.resize(700, 500);
    viewer.show();
    settle();
    const auto names = viewer.legendNames();
    ASSERT_EQ(names.size(), 20u);
    EXPECT_EQ(names.front(), "main");
    auto* legendArea = viewer.findChild<QScrollArea*>("legendScroll");
    ASSERT_TRUE(legendArea);
    const QRect legendRect(legendArea->mapTo(&viewer, QPoint()), legendArea->size());
    EXPECT_LE(legendRect.bottom(), viewer.canvas()->geometry().top()) << "the legend lies above the lanes";
    EXPECT_GT(legendArea->horizontalScrollBar()->maximum(), 0) << "the branches that do not fit scroll into view";
    screenshot(viewer, "graph-viewer-twenty-branches");
    clickNode(viewer, "r0000000");
    ASSERT_TRUE(viewer.detailPanel()) << "lane 0's first node takes the click";
    EXPECT_EQ(viewer.detailPanel()->commitID().hash, "r0000000");
}

// Catches: a merge curve drawn off its path (too few or misplaced pieces, a wrong part kept when the
// view cuts it), drawn too wide, or in a colour other than the branch colour at 60 % over the
// background, and a legend still showing the branches it was first given.
TEST(GraphViewer, DrawsMergeCurvesWhereTheyRun) {
    const CommitDAG drawn = threeBranches();
    const DAGLayoutResult layout = DAGLayout::layout(drawn);
    const auto curve = std::find_if(layout.edges.begin(), layout.edges.end(),
                                    [](const DAGEdge& e) { return e.from.y != e.to.y && e.to.x - e.from.x > 100; });
    ASSERT_NE(curve, layout.edges.end());
    const QPointF a(curve->from.x, curve->from.y), d(curve->to.x, curve->to.y);
    const QPointF b((a.x() + d.x()) / 2, a.y()), c((a.x() + d.x()) / 2, d.y());
    const auto at = [&](double t) {
        const double u = 1 - t;
        return a * (u * u * u) + b * (3 * u * u * t) + c * (3 * u * t * t) + d * (t * t * t);
    };
    const QColor back = graphBackground();
    const QColor expected = QColor::fromRgbF(static_cast<float>(0.6 * curve->color.red + 0.4 * back.redF()),
                                             static_cast<float>(0.6 * curve->color.green + 0.4 * back.greenF()),
                                             static_cast<float>(0.6 * curve->color.blue + 0.4 * back.blueF()));
    const auto near = [](QColor x, QColor y, int tolerance) {
        return std::abs(x.red() - y.red()) <= tolerance && std::abs(x.green() - y.green()) <= tolerance &&
               std::abs(x.blue() - y.blue()) <= tolerance;
    };
    // Whole, then with the view's edges cutting the curve at a third and two thirds of its width.
    const double third = (d.x() - a.x()) / 3;
    for (const auto& [left, right] : {std::pair{0.0, layout.width}, std::pair{a.x() + third, a.x() + 2 * third}}) {
        SCOPED_TRACE(left);
        QImage image(static_cast<int>(right - left), static_cast<int>(layout.height), QImage::Format_RGB32);
        QPainter p(&image);
        p.translate(-left, 0);
        paintGraph(p, layout, QRectF(left, 0, image.width(), image.height()), std::nullopt, std::nullopt);
        p.end();
        for (const double t : {0.3, 0.42, 0.5, 0.58, 0.7}) {
            const QPointF point = at(t) - QPointF(left, 0);
            if (point.x() < 2 || point.x() > image.width() - 6) continue;
            bool onCurve = false;
            for (int dx = -1; dx <= 1; ++dx)
                for (int dy = -1; dy <= 1; ++dy)
                    onCurve = onCurve || near(image.pixelColor(static_cast<int>(point.x()) + dx, static_cast<int>(point.y()) + dy),
                                              expected, 12);
            EXPECT_TRUE(onCurve) << "t " << t;
            // Three points beside the line (at most a pixel off across it) is background.
            EXPECT_TRUE(near(image.pixelColor(static_cast<int>(point.x()) + 4, static_cast<int>(point.y())), back, 2) ||
                        near(image.pixelColor(static_cast<int>(point.x()) - 4, static_cast<int>(point.y())), back, 2))
                << "t " << t;
        }
    }

    CommitDAG dag = threeBranches();
    DAGViewer viewer(dag);
    viewer.resize(800, 400);
    viewer.show();
    settle();
    auto* legend = viewer.findChild<QWidget*>("branchLegend");
    const QImage before = legend->grab().toImage();
    // The same branches under names of the same letters, so the legend keeps its size.
    std::vector<Commit> commits;
    for (const auto& [id, commit] : dag.commits())
        commits.push_back(commit);
    dag = graph(commits, branchList({{"eaturef", "f2222222"}, {"xif", "x1111111"}, {"main", "m2222222"}}));
    viewer.refresh();
    settle();
    const QImage after = legend->grab().toImage();
    ASSERT_EQ(before.size(), after.size());
    EXPECT_NE(before, after) << "the legend repainted from its old picture";
    screenshot(viewer, "graph-viewer-renamed");
}

// Catches: the panel's light and dark greys not following the colour scheme.
TEST(DetailPanel, FollowsTheColourScheme) {
    const Commit root = commit("abcdef012345", {}, 1, "Root");
    CommitDetailView panel(root, "main", branchPalette()[0]);
    panel.show();
    settle();
    EXPECT_TRUE(panel.findChildren<QLabel*>("detailParent").isEmpty());
    const QImage light = panel.grab().toImage();
    QPalette dark = panel.palette();
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
    panel.setPalette(dark);
    settle();
    const QImage darkImage = panel.grab().toImage();
    const QPoint inside(panel.width() - 20, panel.height() - 8);
    EXPECT_EQ(QColor(light.pixel(inside)), QColor(242, 242, 242));
    EXPECT_EQ(QColor(darkImage.pixel(inside)), QColor(31, 31, 31));
    screenshot(panel, "detail-panel-dark");
}

// ---- bottom toolbar ----

// Catches: a mixer button that does not flip or misses its text and tooltip, and buttons wired to
// the wrong action.
TEST(BottomBar, ButtonsAndMixerToggle) {
    std::vector<bool> mixer;
    int spectrum = 0, feedback = 0;
    BottomToolbar bar(false, {[&](bool on) { mixer.push_back(on); }, [&] { ++spectrum; }, [&] { ++feedback; }});
    bar.resize(700, 50);
    bar.show();
    settle();
    EXPECT_EQ(bar.mixerButton()->text(), "Mixer");
    screenshot(bar, "bottom-toolbar");
    bar.mixerButton()->click();
    EXPECT_EQ(bar.mixerButton()->text(), "Hide Mixer");
    EXPECT_EQ(bar.mixerButton()->toolTip(), "Hide mixer");
    screenshot(bar, "bottom-toolbar-mixer");
    bar.mixerButton()->click();
    EXPECT_EQ(mixer, (std::vector<bool>{true, false}));
    EXPECT_EQ(bar.mixerButton()->text(), "Mixer");
    bar.spectrumButton()->click();
    bar.feedbackButton()->click();
    EXPECT_EQ(spectrum, 1);
    EXPECT_EQ(feedback, 1);
    EXPECT_EQ(bar.spectrumButton()->toolTip(), "Open spectrum analyzer");
    EXPECT_EQ(bar.feedbackButton()->toolTip(), "Send feedback");
}

// ---- song screen ----

class Library : public SongLibraryAccess {
public:
    int feedback = 0;
    void clearSongSelection() override {}
    std::optional<RemoteMergeConflictSet> takeSongConflicts(const Uuid&) override { return std::nullopt; }
    void showFeedbackForm(QWidget*) override { ++feedback; }
};

// Catches: the song screen still showing its stand-ins, a history sheet whose tag change is not
// saved through the screen's callback, a read-only share that can tag, and a bottom bar that does
// not reach the mixer, the spectrum window or the feedback form.
TEST(SongScreenHooks, HistorySheetGraphAndBottomBar) {
    Doubles d;
    FakeSync sync;
    Library library;
    auto project = std::shared_ptr<SongProject>(fixtureSong(d).release());
    FakeRecording recording(*project);
    int saves = 0;
    std::vector<QString> opened;
    BottomToolbar::setWindowOpener([&](const QString& id) { opened.push_back(id); });
    const auto openScreen = [&](std::optional<SharedSongInfo> shared) {
        SongDetailServices services;
        services.sync = &sync;
        services.recording = &recording;
        auto screen = std::make_unique<SongDetailView>(
            project, [&](const auto&) { ++saves; }, [&](const auto&) {}, SongDetailView::Action{}, shared, &library,
            nullptr, services);
        screen->resize(1000, 760);
        screen->show();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !screen->viewModel().isLoading(); }, 2000));
        settle();
        return screen;
    };
    auto screen = openScreen(std::nullopt);
    screen->viewModel().setShowingCommits(true);
    settle();
    auto* sheet = qobject_cast<CommitsModalView*>(screen->openSheet("commitsSheet"));
    ASSERT_TRUE(sheet);
    sheet->nameField()->setText(QStringLiteral("v1"));
    sheet->tagButton()->click();
    EXPECT_EQ(saves, 1);
    sheet->findChild<QPushButton*>("historyDone")->click();
    settle();
    EXPECT_FALSE(screen->viewModel().showingCommits());

    screen->viewModel().setShowingDAGViewer(true);
    settle();
    ASSERT_TRUE(screen->openSheet("historySheet"));
    EXPECT_TRUE(screen->openSheet("historySheet")->findChild<DAGViewer*>());
    screen->openSheet("historySheet")->findChild<QPushButton*>("dagViewerDone")->click();
    settle();

    auto* bar = screen->findChild<BottomToolbar*>();
    ASSERT_TRUE(bar);
    bar->mixerButton()->click();
    settle();
    EXPECT_TRUE(screen->viewModel().isMixerMode());
    EXPECT_EQ(bar->mixerButton()->text(), "Hide Mixer");
    screenshot(*screen, "song-screen-bottom-bar-mixer");
    bar->spectrumButton()->click();
    bar->feedbackButton()->click();
    EXPECT_EQ(opened, std::vector<QString>{QStringLiteral("spectrum-analyzer")});
    EXPECT_EQ(library.feedback, 1);
    BottomToolbar::setWindowOpener({});

    SharedSongInfo shared;
    shared.accessLevel = AccessLevel::read;
    screen = openScreen(shared);
    screen->viewModel().setShowingCommits(true);
    settle();
    auto* readOnly = qobject_cast<CommitsModalView*>(screen->openSheet("commitsSheet"));
    ASSERT_TRUE(readOnly);
    EXPECT_FALSE(readOnly->nameField()->isEnabled());
}

// The song screen's graph window on a long history (20,000 commits on six branches), opened as the
// user opens it, then paged back towards older work.
// Catches: the window opening anywhere but on the current branch's head, the whole history laid out
// before it shows, and paging back that draws nothing or other lanes than the whole layout's.
TEST(SongScreenHooks, GraphWindowOnALongHistory) {
    Doubles d;
    FakeSync sync;
    Library library;
    const CommitDAG history = branchesTakingTurns(8, 20000, 6);
    auto project = std::shared_ptr<SongProject>(
        SongProject::initLoadedSong(Uuid::random(), kUser, "Long history", Date{0}, history.commits(),
                                    history.branches(), {}, "main", {}, d.services())
            .release());
    FakeRecording recording(*project);
    SongDetailServices services;
    services.sync = &sync;
    services.recording = &recording;
    SongDetailView screen(project, [](const auto&) {}, [](const auto&) {}, SongDetailView::Action{}, std::nullopt,
                          &library, nullptr, services);
    screen.resize(1000, 760);
    screen.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screen.viewModel().isLoading(); }, 5000));
    screen.viewModel().setShowingDAGViewer(true);
    settle();
    QWidget* window = screen.openSheet("historySheet");
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    settle();
    auto* viewer = window->findChild<DAGViewer*>();
    ASSERT_TRUE(viewer);
    const CommitDAG& dag = project->dag();
    const auto head = nodeOf(viewer->layout(), dag, dag.currentBranch()->headCommitID);
    ASSERT_TRUE(head.has_value());
    EXPECT_TRUE(viewer->canvas()->rect().contains(viewer->nodeCentreInCanvas(*head).toPoint()));
    EXPECT_LT(viewer->layout().nodes.size(), 500u) << "only what the view reaches";
    const DAGLayoutResult whole = DAGLayout::layout(dag);
    expectViewShowsWholeLayout(*viewer, whole, "on the head");
    screenshot(*window, "graph-window-long-history-on-head");

    for (int page = 0; page < 40; ++page)
        viewer->horizontalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepSub);
    settle();
    viewer->canvas()->repaint();
    EXPECT_GT(viewer->canvas()->lastPaintedNodes(), 5);
    expectViewShowsWholeLayout(*viewer, whole, "paged back");
    EXPECT_FALSE(viewer->layout().complete()) << "forty pages back is still far from the oldest commit";
    screenshot(*window, "graph-window-long-history-paged-back");
}

} // namespace
} // namespace qv::test
