// The sync status in the program's sidebar, at the width the sidebar first has: every state of a
// fixed text is read whole, measured with the font it is drawn in; a longer one is cut with an
// ellipsis and read whole in its tooltip.

#include <QFontMetricsF>
#include <QListWidget>
#include <QSplitter>

#include "ShownToolTip.h"
#include "SongScreenInTheProgram.h"
#include "sync/SyncStatusViews.h"

namespace qv::test {
namespace {

IndicatorInputs online() {
    IndicatorInputs in;
    in.isConfigured = in.isOnline = in.isServerReachable = true;
    return in;
}

IndicatorInputs syncing(std::optional<std::string> phase) {
    IndicatorInputs in = online();
    in.isSyncing = true;
    in.syncPhase = std::move(phase);
    return in;
}

class SidebarSyncStatus : public SongScreenInTheProgram {
protected:
    void SetUp() override {
        SongScreenInTheProgram::SetUp();
        // The size the program first opens at.
        window->resize(MainWindow::firstSize(window->screen()));
        settle();
        badge = content().findChild<SyncStatusIndicator*>();
        addSong = content().findChild<QWidget*>("addSongButton");
        ASSERT_TRUE(badge && addSong);
    }
    // Shows `state` as the sidebar's toolbar lays it out; the room its text is drawn in.
    double show(const IndicatorInputs& state) {
        badge->setInputs(state);
        settle();
        const int symbol = badge->model().showsProgress ? 16 : 12;
        return badge->width() - (8 + symbol + 6) - 8;
    }
    void capture(const std::string& name) {
        const QImage sidebar = screenCapture(*content().sidebar()->parentWidget());
        saveCapture(sidebar.copy(0, 0, sidebar.width(), badge->geometry().bottom() + 6), name);
    }
    SyncStatusIndicator* badge = nullptr;
    QWidget* addSong = nullptr;
};

// Faults caught: the sidebar's first width kept for the widest fixed state without the steps of a
// sync of all songs or the count of songs in conflict, so "Syncing fragments...", "Discovering
// songs..." and "12 conflicts to resolve" are cut ("Discovering song…") and their text is nowhere
// whole; the status drawn under "Add Song".
TEST_F(SidebarSyncStatus, EveryFixedStateIsWholeAtTheSidebarsFirstWidth) {
    IndicatorInputs offline = online(), unreachable = online(), pending = online(), unstored = online(),
                    failed = online(), conflicts = online();
    offline.isOnline = false;
    unreachable.isServerReachable = false;
    pending.pendingOps = 12;
    unstored.unstoredOps = 3;
    failed.lastError = "Server error (500)";
    conflicts.conflicts = {"Duet", "Riff", "Demo", "Intro", "Outro", "Bridge", "Verse", "Hook", "Loop", "Jam",
                           "Take", "Mix"};
    const std::vector<std::pair<std::string, IndicatorInputs>> states{
        {"Not signed in", {}},
        {"Offline", offline},
        {"Syncing...", syncing(std::nullopt)},
        {"Discovering songs...", syncing("Discovering songs...")},
        {"Syncing fragments...", syncing("Syncing fragments...")},
        {"Server unreachable", unreachable},
        {"12 pending", pending},
        {"3 not saved to disk", unstored},
        {"Server error (500)", failed},
        {"12 conflicts to resolve", conflicts},
        {"Synced", online()}};
    const int sidebar = content().findChild<QSplitter*>()->sizes().at(0);
    for (const auto& [text, state] : states) {
        SCOPED_TRACE(text);
        const double room = show(state);
        ASSERT_EQ(badge->shownText().toStdString(), text);
        const double needed = QFontMetricsF(badge->font()).horizontalAdvance(QString::fromStdString(text));
        EXPECT_LE(needed, room) << "a sidebar " << sidebar << " px wide";
        EXPECT_EQ(badge->drawnText().toStdString(), text);
        EXPECT_LE(badge->geometry().right(), addSong->geometry().left()) << "under Add Song";
    }
    show(syncing("Syncing fragments..."));
    capture("sidebar-status-syncing-fragments");
}

// Faults caught: a song's name in a sync's phase widening the status past the sidebar, or cut with
// its whole text nowhere to be read; the state's meaning lost from the tooltip.
TEST_F(SidebarSyncStatus, ALongerStateIsCutWithAnEllipsisAndReadWholeInItsTooltip) {
    const std::string phase = "Syncing " + std::string("A Very Long Song Name That Goes On And On") + "...";
    const double room = show(syncing(phase));
    EXPECT_GT(QFontMetricsF(badge->font()).horizontalAdvance(QString::fromStdString(phase)), room);
    const QString drawn = badge->drawnText();
    EXPECT_TRUE(drawn.endsWith(QChar(0x2026))) << drawn.toStdString();
    EXPECT_LE(QFontMetricsF(badge->font()).horizontalAdvance(drawn), room);
    EXPECT_LE(badge->geometry().right(), addSong->geometry().left());
    const QString tip = shownToolTip(*badge);
    EXPECT_TRUE(tip.startsWith(QString::fromStdString(phase) + "\n")) << tip.toStdString();
    EXPECT_TRUE(tip.contains("synced with the server")) << tip.toStdString();
    capture("sidebar-status-long-phase");

    // Back to a state that fits: its tooltip says what it means, without the old text.
    show(syncing(std::nullopt));
    EXPECT_FALSE(shownToolTip(*badge).contains("Long Song")) << shownToolTip(*badge).toStdString();
}

} // namespace
} // namespace qv::test
