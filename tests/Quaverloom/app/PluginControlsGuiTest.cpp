// The plug-in views as the song screen hosts them (the program's own timeline wiring over a song with
// stand-in engines), control by control: each is pressed as a user presses it, and the song or the
// plug-in probes must have changed as the control says.

#include "ControlRows.h"
#include "HangingProbe.h"
#include "PluginScreenSupport.h"
#include "ProjectTestSupport.h"
#include "SongScreenDoubles.h"
#include "TempDir.h"
#include "app/SongScreenWiring.h"
#include "plugins/PluginAvailability.h"
#include "plugins/PluginCatalogue.h"
#include "plugins/PluginChainGraphView.h"
#include "plugins/PluginWindowManager.h"
#include "plugins/SongPluginViews.h"
#include "plugins/UnifiedInstrumentPickerView.h"
#include "song/SongDetailView.h"
#include "timeline/TimelinePopovers.h"
#include "timeline/TrackHeaderView.h"

#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QToolButton>

namespace qv::test {
namespace {

class PluginControls : public ::testing::Test {
protected:
    TempDir songs, helpers;
    Doubles d;
    FakeSync sync;
    NoLibrary library;
    std::shared_ptr<SongProject> project;
    std::unique_ptr<SongDetailView> screen;
    int saves = 0;

    void SetUp() override {
        PluginWindowManager::shared().setCatalogue(&catalogue());
        SongDetailView::setTimelineFactory(songTimelineFactory(nullptr, catalogue()));
        d.storage.root = songs.path();
        project = std::shared_ptr<SongProject>(fixtureSong(d).release());
    }
    void TearDown() override {
        PluginWindowManager::shared().closeSongWindows(project->id());
        PluginWindowManager::shared().setAvailability(nullptr);
        screen.reset();
        SongDetailView::setTimelineFactory({});
        settle();
    }
    void showScreen() {
        screen = std::make_unique<SongDetailView>(
            project, [this](const auto&) { ++saves; }, [](const auto&) {}, [](const auto&) {}, std::nullopt, &library,
            nullptr, SongDetailServices{&sync});
        screen->resize(1100, 760);
        screen->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->viewModel().isLoading(); }, 2000));
        settle();
        // The song opens on the sheet of its missing plug-ins; the user closes it.
        if (QDialog* missing = screen->openSheet("missingPluginsSheet")) missing->reject();
        settle();
    }
    void settle() {
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
    }
    TrackHeaderView* header(const Uuid& trackID) {
        for (auto* h : screen->findChildren<TrackHeaderView*>())
            if (h->trackID() == trackID && h->isVisible()) return h;
        return nullptr;
    }
    void press(QWidget* control) {
        ASSERT_TRUE(control && control->isVisible()) << "the control is not on screen";
        clickThroughWindow(control, control->rect().center());
        settle();
    }
};

// Catches: a General MIDI program chosen in a MIDI track's instrument picker that is not committed on
// that track, keeps the track's instrument plug-in, is not saved or leaves the picker open; and a
// timed-out plug-in card's retry that probes nothing again.
TEST_F(PluginControls, EachControlOfThePluginViewsDoesWhatItSays) {
    const auto piano = component("MDA Piano");
    const auto gain = component("Test Gain");
    project->setInstrumentPlugin(ids::midiTrack, piano.componentType, piano.componentSubType,
                                 piano.componentManufacturer, piano.name);
    project->addPlugin(ids::audioTrack, gain.componentType, gain.componentSubType, gain.componentManufacturer,
                       gain.name);
    const Plugin hung = project->currentState().effectPlugins(ids::audioTrack).back();
    const auto uri = catalogue().resolve(hung.componentDescription, hung.presetData);
    ASSERT_TRUE(uri);
    // The gain's probe ran out of time: the song cannot play it, and the card offers to try again.
    const auto shared = std::make_shared<BackgroundPluginAvailability>(
        catalogue(),
        PluginAvailability::Options{.probeProgram = hangingProbe(helpers), .limit = std::chrono::milliseconds(200)});
    auto& probes = *shared;
    probes.availability(*uri);
    ASSERT_TRUE(QTest::qWaitFor([&] { return probes.idle(); }, 20000));
    ASSERT_EQ(probes.outcome(*uri), ProbeOutcome::timedOut);
    PluginWindowManager::shared().setAvailability(shared);
    // The cards stop asking these probes before they go.
    struct Unset {
        ~Unset() { PluginWindowManager::shared().setAvailability(nullptr); }
    } unset;
    d.plugins.unavailable = {hung.id};
    project->checkPluginAvailability();
    settle();
    showScreen();

    int savesBefore = 0;
    std::size_t commits = 0;
    std::uint64_t probesBefore = 0;
    QPointer<Popover> popover;
    QToolButton* retry = nullptr;
    const std::vector<ControlRow> rows = {
        {"General MIDI program",
         [&] {
             auto* keys = header(ids::midiTrack);
             ASSERT_TRUE(keys);
             press(keys->instrumentButton());
             popover = keys->popover();
             ASSERT_TRUE(popover);
             auto* picker = qobject_cast<UnifiedInstrumentPickerView*>(popover->content());
             ASSERT_TRUE(picker);
             auto* tabs = picker->findChild<QTabBar*>("tabs");
             clickThroughWindow(tabs, tabs->tabRect(0).center());
             settle();
             QTest::keyClicks(picker->findChild<QLineEdit*>("search"), "violin");
             settle();
             savesBefore = saves;
             commits = commitCount(*project);
             press(picker->findChild<QPushButton*>("program40"));
         },
         [&] {
             const auto& keys = project->currentState().tracks.at(ids::midiTrack);
             EXPECT_EQ(keys.midiProgram, 40);
             EXPECT_FALSE(keys.instrumentPluginID) << "the track falls back to the General MIDI sampler";
             EXPECT_GT(commitCount(*project), commits);
             EXPECT_EQ(saves, savesBefore + 1);
             EXPECT_TRUE(!popover || !popover->isVisible()) << "a choice closes the picker";
         }},
        {"Try Again (timed-out card)",
         [&] {
             auto* vocals = header(ids::audioTrack);
             ASSERT_TRUE(vocals);
             press(vocals->effectsButton());
             auto* editor = vocals->popover() ? qobject_cast<SongChainEditor*>(vocals->popover()->content()) : nullptr;
             ASSERT_TRUE(editor);
             auto* card = editor->graph()->findChild<QWidget*>(QString::fromStdString("card_" + hung.id.toString()));
             ASSERT_TRUE(card);
             retry = card->findChild<QToolButton*>("retry");
             probesBefore = probes.probes().probesStarted();
             press(retry);
         },
         [&] {
             EXPECT_FALSE(retry->isEnabled()) << "one retry at a time";
             EXPECT_TRUE(QTest::qWaitFor([&] { return probes.probes().probesStarted() > probesBefore; }, 5000))
                 << "the plug-in is probed again";
             EXPECT_TRUE(QTest::qWaitFor([&] { return probes.idle(); }, 20000));
         }},
    };
    pressEach(rows, [&] { settle(); });
}

} // namespace
} // namespace qv::test
