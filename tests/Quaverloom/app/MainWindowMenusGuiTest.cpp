// The program's menu bar and the song screen's bottom bar, entry by entry: each is chosen as a user
// chooses it, and the window it names must open.

#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>

#include "ControlRows.h"
#include "SongScreenInTheProgram.h"
#include "visual/SpectrumAnalyzerView.h"

namespace qv::test {
namespace {

using MainWindowMenus = SongScreenInTheProgram;

// The analyzer's window on screen, if any.
QWidget* spectrumWindow() {
    for (auto* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->findChild<SpectrumAnalyzerView*>()) return w;
    return nullptr;
}

// Catches: Window ▸ Spectrum Analyzer or Quaverloom ▸ About Quaverloom wired to another window or to
// none, and the bottom bar's Spectrum button that opens nothing.
TEST_F(MainWindowMenus, EachEntryOpensTheWindowItNames) {
    openSongWithTwoTracks();
    QMenuBar* bar = window->menuBar();
    // The menu bar's `title` menu is opened with a click on its title, and `entry` clicked in it.
    const auto choose = [&](const QString& title, const QString& entry) {
        QAction* menu = nullptr;
        for (auto* a : bar->actions())
            if (a->text() == title) menu = a;
        ASSERT_TRUE(menu) << title.toStdString() << " is not in the menu bar";
        NextMenu answer(entry);
        clickThroughWindow(bar, bar->actionGeometry(menu).center());
        ASSERT_TRUE(waitFor([&] { return answer.opened(); })) << "the menu opens";
        ASSERT_TRUE(answer.chosen()) << entry.toStdString() << " is not in " << answer.entries().join(", ").toStdString();
    };
    QString aboutTitle, aboutText;
    QPointer<QWidget> analyzer;
    const std::vector<ControlRow> rows = {
        {"Window \u25B8 Spectrum Analyzer", [&] { choose("Window", "Spectrum Analyzer"); },
         [&] {
             EXPECT_TRUE(waitFor([&] { return (analyzer = spectrumWindow()) != nullptr; })) << "the analyzer opens";
             if (analyzer) {
                 EXPECT_EQ(analyzer->windowTitle(), "Spectrum Analyzer");
                 analyzer->close();
             }
         }},
        {"Spectrum (bottom bar)",
         [&] {
             ASSERT_FALSE(spectrumWindow());
             auto* button = detail->findChild<QToolButton*>("spectrumButton");
             ASSERT_TRUE(button);
             clickThroughWindow(button, button->rect().center());
         },
         [&] {
             EXPECT_TRUE(waitFor([&] { return spectrumWindow() != nullptr; })) << "the analyzer opens";
             EXPECT_EQ(spectrumWindow(), analyzer.data()) << "the one analyzer window, again";
             if (auto* w = spectrumWindow()) w->close();
         }},
        {"Quaverloom \u25B8 About Quaverloom",
         [&] {
             // The box runs its own loop: it is read and closed from there.
             QTimer poll;
             poll.setInterval(5);
             QObject::connect(&poll, &QTimer::timeout, [&] {
                 auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                 if (!box || !box->isVisible()) return;
                 poll.stop();
                 aboutTitle = box->windowTitle();
                 aboutText = box->text();
                 box->accept();
             });
             poll.start();
             choose("Quaverloom", "About Quaverloom");
             waitFor([&] { return !aboutText.isEmpty(); });
         },
         [&] {
             EXPECT_EQ(aboutTitle, "About Quaverloom");
             EXPECT_EQ(aboutText, "Quaverloom " QV_APP_VERSION);
             EXPECT_FALSE(spectrumWindow());
         }},
    };
    pressEach(rows, [&] { settle(); });
}

} // namespace
} // namespace qv::test
