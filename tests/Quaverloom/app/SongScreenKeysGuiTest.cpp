// The song screen in the real main window, driven by the keyboard and the mouse through the window
// system: where the keys go after a click, and where the page stays after an edit rebuilds it.

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include "MainWindowRig.h"
#include "PrivateDisplay.h" // the keyboard is ours alone
#include "ScreenCapture.h"
#include "app/ContentView.h"
#include "app/MainWindow.h"
#include "app/SongScreenWiring.h"
#include "project/SongProject.h"
#include "song/SongDetailView.h"
#include "storage/TrackInputSettings.h"
#include "timeline/TimelineSection.h"
#include "timeline/TrackHeaderView.h"

namespace qv::test {
namespace {

class SongScreenKeys : public MainWindowTest {
protected:

    // The main window over two stored songs, active, with `upper` (the newer) chosen by a click on
    // its row, so the song list has the keyboard as it would after a user's choice.
    void openOnUpperSong(QSize size) {
        storeSong(deviceProfile(), "Lower Song", 1000);
        upper = storeSong(deviceProfile(), "Upper Song", 2000);
        captureStdout([&] {
            window = std::make_unique<MainWindow>(auth, [this] {
                makeModel();
                return model.release(); // the view owns it
            });
            window->resize(size);
            window->show();
            window->activateWindow();
            drainEvents();
        });
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        chooseUpperSong();
        detail = qobject_cast<SongDetailView*>(content().detailWidget());
        ASSERT_TRUE(detail);
        ASSERT_TRUE(waitFor([&] { return !detail->viewModel().isLoading() && detail->findChild<QWidget*>("songColumn"); }));
        drainEvents();
    }
    void chooseUpperSong() {
        auto* list = content().sidebar();
        auto* row = content().rowFor("localSongRow_" + QString::fromStdString(upper.toString()));
        ASSERT_TRUE(row);
        click(list->viewport(), list->visualItemRect(row).center());
        ASSERT_EQ(vm().selectedSongID(), upper);
        // Opening a song's screen can take the X input focus from the window for a moment.
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        drainEvents();
        ASSERT_EQ(QApplication::focusWidget(), list) << "a click on a row gives the list the keyboard";
    }
    ContentView& content() { return *window->mainContent()->contentView(); }
    ContentViewModel& vm() { return content().viewModel(); }
    SongProject& song() { return *detail->project(); }

    // A press and release at `at` in `widget`, delivered through the window as the X server would.
    void click(QWidget* widget, QPoint at) {
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, widget->mapTo(window.get(), at));
        drainEvents();
    }
    void click(QWidget* widget) { click(widget, widget->rect().center()); }
    void press(Qt::Key key) {
        QTest::keyClick(window->windowHandle(), key);
        drainEvents();
    }
    void type(const QString& text) {
        for (const QChar c : text)
            QTest::keyClick(window->windowHandle(), c.toLatin1());
        drainEvents();
    }
    // The screen after the rebuilds an action started, once its column has its final height.
    void settle() {
        drainEvents();
        QTest::qWait(150);
        drainEvents();
    }
    template <typename W = QWidget>
    W* shown(const QString& name) {
        for (auto* w : detail->findChildren<W*>(name))
            if (w->isVisible()) return w;
        return nullptr;
    }
    int rowTop(QWidget* widget) { return widget->mapTo(window.get(), QPoint(0, 0)).y(); }
    void capture(const std::string& name) { saveCapture(screenCapture(*window), name); }

    Uuid upper;
    SongDetailView* detail = nullptr;
};

// Catches: a fader that a click leaves without the keyboard (it stays in the song list), or an
// update after the volume change that drops the fader's focus, so the next arrow key chooses
// another song.
TEST_F(SongScreenKeys, ArrowKeysAfterAFaderClickStayOnTheSong) {
    openOnUpperSong(QSize(1100, 800));
    song().addTrack("Vocals", 1.0);
    click(detail->findChild<QToolButton*>("mixerToggle"));
    for (const QString& fader : {QStringLiteral("masterFader"), QStringLiteral("trackFader")}) {
        SCOPED_TRACE(fader.toStdString());
        chooseUpperSong();
        ASSERT_TRUE(waitFor([&] { return shown(fader) != nullptr; }));
        const auto volume = [&] {
            return fader == "masterFader" ? song().masterVolume()
                                          : song().currentState().activeTracks().begin()->second.volume;
        };
        auto* control = shown(fader);
        click(control, QPoint(control->width() / 2, 20)); // near the top: louder than unity
        ASSERT_TRUE(waitFor([&] { return volume() > 1.0; })) << "the click moved the fader";
        settle();
        EXPECT_EQ(QApplication::focusWidget(), shown(fader)) << "the fader has the keyboard after the update";
        press(Qt::Key_Down);
        press(Qt::Key_Up);
        press(Qt::Key_Down);
        EXPECT_EQ(vm().selectedSongID(), upper);
        EXPECT_EQ(content().detailWidget(), detail) << "the same song screen is shown";
        capture("song-keys-after-" + fader.toStdString());
    }
}

// Catches: a text field that opens without the keyboard ("New Branch"), so what the user types next
// is lost or goes to the button that opened it.
TEST_F(SongScreenKeys, TypingGoesIntoTheFieldItsButtonOpened) {
    struct Case {
        const char* button;
        const char* field;
        QString typed;
    };
    openOnUpperSong(QSize(1000, 760));
    for (const Case& c : {Case{"newBranchButton", "branchNameField", QStringLiteral("verse-idea")},
                          Case{"renameSongButton", "songNameField", QStringLiteral("Night Drive")}}) {
        SCOPED_TRACE(c.button);
        ASSERT_TRUE(shown(c.button));
        click(shown(c.button));
        ASSERT_TRUE(waitFor([&] { return shown<QLineEdit>(c.field) != nullptr; }));
        settle();
        type(c.typed);
        auto* field = shown<QLineEdit>(c.field);
        ASSERT_TRUE(field);
        EXPECT_EQ(field->text(), c.typed) << "every key arrived in the field";
        capture(std::string("song-keys-typed-into-") + c.field);
        press(Qt::Key_Return);
        settle();
        if (std::string(c.field) == "branchNameField")
            EXPECT_EQ(song().currentBranchName(), c.typed.toStdString());
        else
            EXPECT_EQ(song().displayName(), c.typed.toStdString());
    }
}

// Catches: a rebuild that opens the song column at the top (or restores its position before the new
// column has grown to it), so the page jumps away from the control the user just clicked.
TEST_F(SongScreenKeys, ThePageStaysWhereItWasAcrossDeleteExpandAndRestore) {
    openOnUpperSong(QSize(1000, 640));
    for (const char* name : {"Drums", "Bass", "Keys", "Vocals", "Choir", "Strings"})
        song().addTrack(name, 0.8);
    // Two deleted already, so the section stays after one comes back.
    for (const auto& [id, track] : song().currentState().activeTracks())
        if (track.name == "Choir" || track.name == "Strings") song().deleteTrack(id);
    settle();
    auto* scroll = shown<QScrollArea>("songColumnScroll");
    ASSERT_TRUE(scroll);
    const auto bar = [&] { return shown<QScrollArea>("songColumnScroll")->verticalScrollBar(); };
    // Scrolls so that `widget` sits `below` px under the top of the page, as a user brings it into view.
    const auto scrollTo = [&](QWidget* widget, int below = 40) {
        bar()->setValue(widget->mapTo(shown<QWidget>("songColumn"), QPoint(0, 0)).y() - below);
        settle();
        EXPECT_GT(bar()->value(), 0);
        return bar()->value();
    };

    // Delete a track with its header's trash button.
    auto* section = detail->findChild<TimelineSection*>();
    ASSERT_TRUE(section);
    const std::size_t tracks = section->trackHeaders().size();
    QPushButton* trash = nullptr;
    for (auto* b : section->trackHeaders().front()->findChildren<QPushButton*>())
        if (b->toolTip() == "Delete track") trash = b;
    ASSERT_TRUE(trash);
    int value = scrollTo(section);
    click(trash);
    settle();
    ASSERT_EQ(section->trackHeaders().size(), tracks - 1) << "the track went";
    ASSERT_LE(value, bar()->maximum());
    EXPECT_EQ(bar()->value(), value) << "after deleting a track";
    capture("song-keys-after-delete");

    // Open "Deleted Tracks".
    auto* header = shown<QToolButton>("deletedTracksHeader");
    ASSERT_TRUE(header);
    value = scrollTo(header);
    const int headerTop = rowTop(header);
    click(header);
    settle();
    ASSERT_TRUE(shown<QPushButton>("restoreTrackButton")) << "the list opened";
    EXPECT_EQ(bar()->value(), value) << "after opening Deleted Tracks";
    EXPECT_EQ(rowTop(shown<QToolButton>("deletedTracksHeader")), headerTop) << "the header stays under the pointer";
    capture("song-keys-after-expand");

    // Restore one of them.
    auto* restore = shown<QPushButton>("restoreTrackButton");
    value = scrollTo(header = shown<QToolButton>("deletedTracksHeader"));
    // The song column is wider than this window leaves it: the button is brought into view sideways
    // first, as a user would, and the page stays where it was.
    shown<QScrollArea>("songColumnScroll")->ensureWidgetVisible(restore, 0, 0);
    drainEvents();
    ASSERT_EQ(bar()->value(), value);
    const auto before = song().currentState().activeTracks().size();
    click(restore);
    settle();
    ASSERT_EQ(song().currentState().activeTracks().size(), before + 1) << "the track came back";
    // The page may have lost a few pixels at its end: as far down as it still reaches.
    EXPECT_GT(bar()->maximum(), value - 40);
    EXPECT_EQ(bar()->value(), std::min(value, bar()->maximum())) << "after restoring a track";
    capture("song-keys-after-restore");
}

} // namespace
} // namespace qv::test
