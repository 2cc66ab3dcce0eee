// The song screen of the program's own main window at the smallest size the window allows, with
// names longer than any cell gives room for.

#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>

#include "SongScreenInTheProgram.h"
#include "app/MainWindow.h"
#include "ShownToolTip.h"
#include "plugins/PluginChainGraphView.h"
#include "sync/SyncStatusViews.h"
#include "timeline/TimelinePopovers.h"
#include "ui/UserText.h"

namespace qv::test {
namespace {

const std::string kLongName = "GLAME Butterworth Highpass, with a resonance of its very own"; // 60 characters

// The part of `w` that its ancestors up to `top` leave in view, in `w`'s coordinates.
QRect inView(const QWidget* w, const QWidget* top) {
    QRect part = w->rect();
    for (const QWidget* child = w; child != top && child->parentWidget(); child = child->parentWidget()) {
        const QWidget* parent = child->parentWidget();
        const QPoint at = w->mapTo(parent, QPoint(0, 0));
        part &= parent->rect().translated(-at);
    }
    return part;
}

// Catches: a name set on a header button without eliding (the button asks for its whole text, the
// cell cannot scroll sideways, so the delete button, the input picker, the fader's end and the dB
// value leave the cell), a name cut without its tooltip, or the chain editor's card label cut at
// its top and bottom.
TEST_F(SongScreenInTheProgram, ALongEffectNameLeavesEveryHeaderControlInViewAtTheSmallestWindow) {
    openSongWithTwoTracks();
    const Uuid vocals = trackNamed("Vocals"), keys = trackNamed("Keys");
    ASSERT_EQ(kLongName.size(), 60u);
    captureStdout([&] {
        song->addPlugin(vocals, 0x61756678, 1, 2, kLongName);
        song->addPlugin(keys, 0x61756678, 1, 2, kLongName);
    });
    // Not installed here: the screen says so once, and the sheet is closed as a user would.
    ASSERT_TRUE(waitFor([&] { return shown<QPushButton>("missingPluginsOK") != nullptr; }));
    QTest::mouseClick(shown<QPushButton>("missingPluginsOK"), Qt::LeftButton);
    settle();
    window->resize(1, 1); // the window keeps the smallest size its content allows
    settle();
    ASSERT_EQ(window->size(), window->minimumSize());
    ASSERT_LT(window->width(), 1000) << "the window has a smaller size than it was shown at";
    settle();
    saveCapture(screenCapture(*window), "song-screen-smallest-window-long-effect-name");

    // Catches: the sync status squeezed by the narrow sidebar and its text cut mid-letter ("Not signe").
    auto* status = window->findChild<SyncStatusIndicator*>();
    auto* addSong = window->findChild<QWidget*>("addSongButton");
    ASSERT_TRUE(status && addSong);
    EXPECT_LE(status->geometry().right(), addSong->geometry().left());
    const QString drawn = status->drawnText();
    EXPECT_LE(status->fontMetrics().horizontalAdvance(drawn), status->width() - 20) // the symbol and its margins come first
        << drawn.toStdString();
    if (status->width() < status->sizeHint().width()) { EXPECT_TRUE(drawn.endsWith(QChar(0x2026))) << drawn.toStdString(); }
    EXPECT_TRUE(shownToolTip(*status).contains("Sign in")) << shownToolTip(*status).toStdString();

    for (const Uuid& track : {vocals, keys}) {
        TrackHeaderView* h = header(track);
        ASSERT_TRUE(h);
        SCOPED_TRACE(h->nameLabel()->text().toStdString());
        // Too low a window for both rows: the lanes scroll to this one, and the headers with them.
        auto* section = shown<TimelineSection>();
        const auto headers = section->trackHeaders();
        const auto row = std::find(headers.begin(), headers.end(), h) - headers.begin();
        section->canvas()->verticalScrollBar()->setValue(
            static_cast<int>(static_cast<double>(row) * timeline::rowPitch(section->canvas()->trackHeight())));
        settle();
        std::vector<std::pair<const char*, QWidget*>> controls = {
            {"arm", h->armButton()},       {"mute", h->muteButton()},     {"solo", h->soloButton()},
            {"delete", h->deleteButton()}, {"effects", h->effectsButton()}, {"volume", h->volumeSlider()},
            {"dB", h->volumeLabel()},      {"pan", h->panSlider()},       {"name", h->nameLabel()}};
        if (h->inputButton()) controls.push_back({"input", h->inputButton()});
        if (h->instrumentButton()) controls.push_back({"instrument", h->instrumentButton()});
        if (h->takeButton()->isVisible()) controls.push_back({"take", h->takeButton()});
        for (const auto& [what, control] : controls) {
            ASSERT_TRUE(control->isVisible()) << what;
            EXPECT_EQ(inView(control, h), control->rect()) << what << " is cut by the header, at "
                                                            << control->mapTo(h, QPoint(0, 0)).x() << " of "
                                                            << h->width();
            EXPECT_GT(control->width(), 4) << what;
            // The song column scrolls to it, as a user would; the cell itself cannot scroll sideways,
            // and the timeline's header column follows its lanes.
            for (QWidget* p = section->parentWidget(); p; p = p->parentWidget())
                if (auto* area = qobject_cast<QScrollArea*>(p)) area->ensureWidgetVisible(control, 0, 0);
            settle();
            EXPECT_TRUE(shownAtItsCentre(control)) << what << " does not answer a click at its centre";
        }
        // The dB value is read whole.
        auto* db = h->volumeLabel();
        EXPECT_LE(db->fontMetrics().horizontalAdvance(db->text()), db->contentsRect().width()) << db->text().toStdString();

        ElidedButton* effects = h->effectsButton();
        EXPECT_TRUE(effects->isElided());
        EXPECT_TRUE(effects->shownText().endsWith(QChar(0x2026))) << effects->shownText().toStdString();
        EXPECT_TRUE(effects->text().endsWith(QString::fromStdString(kLongName))) << "the button keeps the whole name";
        EXPECT_TRUE(shownToolTip(*effects).contains(QString::fromStdString(kLongName)))
            << shownToolTip(*effects).toStdString();
    }

    // The chain editor shows the name in two lines that fit its card, cut with the whole in a tooltip.
    QTest::mouseClick(header(vocals)->effectsButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return header(vocals)->popover() && header(vocals)->popover()->isVisible(); }));
    settle();
    auto* editor = header(vocals)->popover()->findChild<PluginChainGraphView*>();
    ASSERT_TRUE(editor);
    auto* card = editor->findChild<PluginNodeView*>();
    ASSERT_TRUE(card);
    auto* name = card->findChild<QLabel*>("name");
    ASSERT_TRUE(name);
    // Measured as the label lays its text out.
    const int flags = int(name->alignment()) | (name->wordWrap() ? int(Qt::TextWordWrap) : 0);
    const QRect needed = name->fontMetrics().boundingRect(name->contentsRect(), flags, name->text());
    EXPECT_LE(needed.height(), name->contentsRect().height()) << name->text().toStdString();
    EXPECT_GE(needed.top(), name->contentsRect().top());
    EXPECT_LE(needed.width(), name->contentsRect().width()) << name->text().toStdString();
    // Cut in its second line's middle: the name's end, which tells a family's members apart, stays.
    EXPECT_TRUE(name->text().contains(QChar(0x2026))) << name->text().toStdString();
    EXPECT_TRUE(name->text().endsWith(QStringLiteral("own"))) << name->text().toStdString();
    // Not installed here: the card marks it so.
    const QString marked = (name->text().startsWith(QChar(0x26A0)) ? QString::fromUtf8("\u26A0 ") : QString()) +
                           QString::fromStdString(kLongName);
    EXPECT_EQ(shownToolTip(*name), marked);
    for (QWidget* part : card->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (part->isVisible()) { EXPECT_EQ(inView(part, card), part->rect()) << part->objectName().toStdString(); }
    saveCapture(screenCapture(*header(vocals)->popover()), "chain-editor-long-effect-name");
    QTest::keyClick(header(vocals)->popover(), Qt::Key_Escape);
    window->resize(1280, 900);
    settle();
    saveCapture(screenCapture(*shown<TimelineSection>()), "song-screen-long-effect-name-headers");
}

// Catches: the window opening narrower than the song screen's widest rows, so Rename, New Branch,
// Add Track and the timeline's Reset are cut at its right edge and the song column scrolls sideways.
TEST_F(SongScreenInTheProgram, AtItsFirstSizeTheWindowShowsTheSongScreenWhole) {
    window->resize(MainWindow::firstSize(window->screen()));
    settle();
    openSongWithTwoTracks();
    settle();
    auto* column = shown<QScrollArea>("songColumnScroll");
    ASSERT_TRUE(column);
    EXPECT_EQ(column->horizontalScrollBar()->maximum(), 0) << "the song column scrolls sideways";
    for (QPushButton* button : column->widget()->findChildren<QPushButton*>()) {
        if (!button->isVisibleTo(column->widget()) || button->text().isEmpty()) continue;
        // Rows below the fold scroll into view; none may be cut at the side.
        const QRect part = inView(button, window);
        if (part.isEmpty()) continue;
        EXPECT_EQ(part.width(), button->width()) << button->text().toStdString() << " is cut at the side";
    }
    saveCapture(screenCapture(*window), "song-screen-first-size");
}

} // namespace
} // namespace qv::test
