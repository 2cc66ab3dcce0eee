// The plug-in views as the song screen hosts them: the chain editor from a track header and from the
// master strip, the instrument picker from a MIDI track header, each edit a commit of the song.

#include "PluginScreenSupport.h"
#include "ProjectTestSupport.h"
#include "Screenshot.h"
#include "SongScreenDoubles.h"
#include "TempDir.h"
#include "app/SongScreenWiring.h"
#include "plugins/PluginBrowserView.h"
#include "plugins/PluginCatalogue.h"
#include "plugins/PluginInstance.h"
#include "plugins/PluginChainGraphView.h"
#include "plugins/PluginParameterView.h"
#include "plugins/PluginWindowManager.h"
#include "plugins/SongPluginViews.h"
#include "plugins/UnifiedInstrumentPickerView.h"
#include "song/SongDetailView.h"
#include "timeline/TimelinePopovers.h"
#include "timeline/TimelineSection.h"
#include "timeline/TrackHeaderView.h"

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

namespace qv::test {
namespace {

class PluginHosting : public ::testing::Test {
protected:
    TempDir songs;
    Doubles d;
    FakeSync sync;
    NoLibrary library;
    std::shared_ptr<SongProject> project;
    std::unique_ptr<SongDetailView> screen;
    int saves = 0;

    void SetUp() override {
        PluginWindowManager::shared().setCatalogue(&catalogue());
        SongDetailView::setTimelineFactory(songTimelineFactory(nullptr, catalogue()));
        SongDetailView::setMasterChainOpener(masterChainOpener(catalogue()));
        d.storage.root = songs.path();
        project = std::shared_ptr<SongProject>(fixtureSong(d).release());
        showScreen();
    }
    // The song screen over `project`, loaded; a shared song's when `info` is given.
    void showScreen(std::optional<SharedSongInfo> info = std::nullopt) {
        screen = std::make_unique<SongDetailView>(
            project, [this](const auto&) { ++saves; }, [](const auto&) {}, [](const auto&) {}, info, &library,
            nullptr, SongDetailServices{&sync});
        screen->resize(1100, 760);
        screen->show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->viewModel().isLoading(); }, 2000));
        settle();
    }
    void TearDown() override {
        PluginWindowManager::shared().closeSongWindows(project->id());
        screen.reset();
        SongDetailView::setTimelineFactory({});
        SongDetailView::setMasterChainOpener({});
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
    // Opens the chain's browser from its "+" button and clicks "Add" on `name`'s row, as the user
    // would: the clicks land outside the popover, which must not take the sheet down with it.
    void addThroughBrowser(PluginChainGraphView& graph, const std::string& name) {
        graph.findChild<QToolButton*>("addPlugin")->click();
        settle();
        QPointer<PluginBrowserView> browser = qobject_cast<PluginBrowserView*>(QApplication::activeModalWidget());
        ASSERT_TRUE(browser);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !browser->isLoading(); }, 10000));
        screenshot(*browser, "hosted-browser");
        PluginComponentRow* row = nullptr;
        for (auto* r : browser->findChildren<PluginComponentRow*>())
            if (r->component().name == name) row = r;
        ASSERT_TRUE(row) << name << " is not listed";
        QTest::mouseClick(row->findChild<QPushButton*>("add"), Qt::LeftButton);
        settle();
        EXPECT_TRUE(!browser || !browser->isVisible()) << "a choice closes the sheet";
    }
    // The chain editor a click on the Vocals header's or the master strip's effects button opens.
    PluginChainGraphView* openChain(bool master) {
        QAbstractButton* button = nullptr;
        if (master) {
            screen->viewModel().setIsMixerMode(true);
            settle();
            button = screen->findChild<QToolButton*>("masterEffectsButton");
        } else if (auto* vocals = header(ids::audioTrack)) {
            button = vocals->effectsButton();
        }
        if (!button) return nullptr;
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
        auto* popover = master ? screen->window()->findChild<Popover*>("masterChainPopover")
                               : header(ids::audioTrack)->popover();
        auto* editor = popover ? qobject_cast<SongChainEditor*>(popover->content()) : nullptr;
        return editor ? editor->graph() : nullptr;
    }
    // The editor of `plugin`'s card, loaded.
    PluginParameterView* loadedEditor(const Plugin& plugin) {
        auto* window = PluginWindowManager::shared().window(project->id(), plugin.id);
        if (!window || !QTest::qWaitFor([&] { return !window->editor()->isLoading(); }, 10000)) return nullptr;
        return window->editor();
    }
};

// Faults caught: the header still opening the stand-in list; the chain popover dying with the header
// the screen rebuilds after the edit; an added plug-in that is not one commit of the song, not saved,
// or not drawn; an editor save from the hosted card that commits nothing.
TEST_F(PluginHosting, ATrackHeaderOpensTheChainWhoseEditsAreCommits) {
    auto* vocals = header(ids::audioTrack);
    ASSERT_TRUE(vocals);
    vocals->effectsButton()->click();
    settle();
    QPointer<Popover> popover = vocals->popover();
    ASSERT_TRUE(popover);
    auto* editor = qobject_cast<SongChainEditor*>(popover->content());
    ASSERT_TRUE(editor) << "the real chain editor, not the stand-in";
    auto* graph = editor->graph();
    EXPECT_TRUE(graph->chain().empty());

    const auto before = commitCount(*project);
    addThroughBrowser(*graph, "Test Gain");
    settle();
    EXPECT_EQ(commitCount(*project), before + 1);
    EXPECT_EQ(head(*project).message, "Add plugin: Test Gain");
    EXPECT_EQ(kinds(head(*project)), std::vector<std::string>{"pluginAdded"});
    EXPECT_GE(saves, 1);
    ASSERT_TRUE(popover && popover->isVisible()) << "the popover outlives the rebuilt header";
    ASSERT_EQ(graph->chain().size(), 1u);
    const Plugin gain = graph->chain()[0];
    EXPECT_EQ(gain.trackID, ids::audioTrack);
    screenshot(*popover, "hosted-track-chain");

    // The card's bypass and the editor's save are commits too.
    graph->toggleBypass(gain);
    settle();
    EXPECT_EQ(head(*project).message, "Bypass plugin: Test Gain");
    graph->tapped(graph->chain()[0]);
    auto* parameters = loadedEditor(gain);
    ASSERT_TRUE(parameters);
    EXPECT_FALSE(parameters->error());
    const auto savesBefore = saves;
    parameters->findChild<QPushButton*>("savePreset")->click();
    settle();
    EXPECT_EQ(head(*project).message, "Save preset for: Test Gain");
    EXPECT_TRUE(project->currentState().plugins.at(gain.id).presetData.has_value());
    EXPECT_EQ(saves, savesBefore + 1);
}

// Faults caught: a master effects button that opens nothing; an add that lands on a track; a master
// save recorded twice (the card's own commit of an empty state after the editor's) or as a track one.
TEST_F(PluginHosting, TheMasterEffectsButtonOpensTheMasterChain) {
    screen->viewModel().setIsMixerMode(true);
    settle();
    auto* button = screen->findChild<QToolButton*>("masterEffectsButton");
    ASSERT_TRUE(button);
    button->click();
    settle();
    QPointer<Popover> popover = screen->window()->findChild<Popover*>("masterChainPopover");
    ASSERT_TRUE(popover && popover->isVisible());
    auto* graph = qobject_cast<SongChainEditor*>(popover->content())->graph();
    EXPECT_EQ(graph->kind(), chain_graph::GraphKind::master);

    addThroughBrowser(*graph, "Test Gain");
    settle();
    EXPECT_EQ(head(*project).message, "Add master plugin: Test Gain");
    EXPECT_EQ(kinds(head(*project)), std::vector<std::string>{"masterPluginAdded"});
    ASSERT_TRUE(popover && popover->isVisible());
    ASSERT_EQ(graph->chain().size(), 1u);
    const Plugin gain = graph->chain()[0];
    EXPECT_TRUE(gain.isMaster());
    screenshot(*screen, "hosted-master-strip");
    screenshot(*popover, "hosted-master-chain");

    graph->openEditor(gain);
    auto* parameters = loadedEditor(gain);
    ASSERT_TRUE(parameters);
    const auto before = commitCount(*project);
    parameters->findChild<QPushButton*>("savePreset")->click();
    settle();
    EXPECT_EQ(commitCount(*project), before + 1) << "one save, one commit";
    EXPECT_EQ(head(*project).message, "Save preset for master plugin: Test Gain");
}

// Faults caught: the MIDI header still opening the program list stand-in; an instrument choice that
// is not committed on the track, not saved, or leaves the popover open.
TEST_F(PluginHosting, AMidiTrackHeaderPicksAnInstrumentPlugin) {
    auto* keys = header(ids::midiTrack);
    ASSERT_TRUE(keys);
    keys->instrumentButton()->click();
    settle();
    QPointer<Popover> popover = keys->popover();
    ASSERT_TRUE(popover);
    auto* picker = qobject_cast<UnifiedInstrumentPickerView*>(popover->content());
    ASSERT_TRUE(picker) << "the real picker, not the stand-in";
    picker->setSelectedTab(InstrumentPickerModel::Tab::auInstruments);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker->isLoadingAU(); }, 10000));
    ASSERT_TRUE(popover && popover->isVisible()) << "the picker stays open while it scans";
    screenshot(*popover, "hosted-instrument-picker");
    const auto piano = component("MDA Piano");
    auto* row = picker->findChild<QPushButton*>(QString::fromStdString("instrument_" + piano.id));
    ASSERT_TRUE(row);
    const auto savesBefore = saves;
    row->click();
    settle();
    EXPECT_EQ(head(*project).message, "Set instrument: MDA Piano");
    const auto& track = project->currentState().tracks.at(ids::midiTrack);
    ASSERT_TRUE(track.instrumentPluginID);
    EXPECT_EQ(project->currentState().plugins.at(*track.instrumentPluginID).componentDescription.componentSubType,
              piano.componentSubType);
    EXPECT_EQ(saves, savesBefore + 1);
    EXPECT_TRUE(!popover || !popover->isVisible()) << "a choice closes the popover";
}

// Faults caught: the hosted editor restoring a preset against no folder or another song's, so a file
// the song keeps is dropped; a state path leaving the song's folder restored all the same.
TEST_F(PluginHosting, TheEditorResolvesStatePathsInsideItsSongsFolder) {
    const auto filestate = component("Test File State");
    std::filesystem::create_directories(project->storageFolder() / "samples");
    for (const auto& [path, kept] : {std::pair<std::string, bool>{"samples/kick.wav", true}, {"../kick.wav", false}}) {
        SCOPED_TRACE(path);
        project->addPlugin(ids::audioTrack, filestate.componentType, filestate.componentSubType,
                           filestate.componentManufacturer, "Test File State");
        const auto id = project->currentState().effectPlugins(ids::audioTrack).back().id;
        const std::string preset =
            R"({"format":"lv2-state","ports":{},"state":"<urn:quaverloom:plugin-state> a <http://lv2plug.in/ns/ext/state#State> ; <http://quaverloom.test/plugins/filestate#sample> \")" +
            path + R"(\"^^<http://lv2plug.in/ns/ext/atom#Path> .","uri":"http://quaverloom.test/plugins/filestate","version":1})";
        project->savePluginPreset(id, Bytes(preset.begin(), preset.end()));
        const Plugin plugin = project->currentState().plugins.at(id);
        PluginWindowManager::shared().openWindow(plugin, SongProjectPluginEditing::of(*project, false), {});
        auto* editor = loadedEditor(plugin);
        ASSERT_TRUE(editor && editor->instance());
        const auto saved = editor->instance()->savePreset();
        ASSERT_TRUE(saved.bytes) << saved.error;
        EXPECT_EQ(std::string(saved.bytes->begin(), saved.bytes->end()).find(path) != std::string::npos, kept);
    }
}

// Faults caught: a read-only song's effects buttons disabled, so its chains cannot even be looked at;
// a chain opened from a read-only song still offering add, remove, bypass, reorder or a preset save.
TEST_F(PluginHosting, AReadOnlySongsChainsOpenToBeLookedAtOnly) {
    const auto gain = component("Test Gain"), delay = component("Test Delay");
    for (const auto& c : {gain, delay})
        project->addPlugin(ids::audioTrack, c.componentType, c.componentSubType, c.componentManufacturer, c.name);
    project->addMasterPlugin(gain.componentType, gain.componentSubType, gain.componentManufacturer, gain.name);
    SharedSongInfo info;
    info.songID = project->id();
    info.songName = "Demo";
    info.ownerName = "Ann";
    info.accessLevel = AccessLevel::read;
    showScreen(info);
    ASSERT_TRUE(screen->viewModel().isEditingRestricted());
    const auto commits = commitCount(*project);
    const auto expectNoEditControls = [](PluginChainGraphView& graph) {
        EXPECT_FALSE(graph.findChild<QToolButton*>("addPlugin"));
        EXPECT_TRUE(graph.findChildren<QToolButton*>("remove").isEmpty());
        const auto bypasses = graph.findChildren<QToolButton*>("bypass");
        EXPECT_EQ(bypasses.size(), qsizetype(graph.chain().size()));
        for (auto* bypass : bypasses) EXPECT_FALSE(bypass->isEnabled());
    };

    auto* vocals = header(ids::audioTrack);
    ASSERT_TRUE(vocals);
    ASSERT_TRUE(vocals->effectsButton()->isEnabled());
    QTest::mouseClick(vocals->effectsButton(), Qt::LeftButton);
    settle();
    QPointer<Popover> popover = vocals->popover();
    ASSERT_TRUE(popover && popover->isVisible());
    auto* graph = qobject_cast<SongChainEditor*>(popover->content())->graph();
    ASSERT_EQ(graph->chain().size(), 2u);
    expectNoEditControls(*graph);
    screenshot(*screen->window(), "read-only-track-header");
    screenshot(*popover, "read-only-track-chain");
    // Dragging the first card past the second, as the user would.
    auto* card = graph->findChild<PluginNodeView*>(QString::fromStdString("card_" + graph->chain()[0].id.toString()));
    ASSERT_TRUE(card);
    QTest::mousePress(card, Qt::LeftButton, {}, QPoint(10, 10));
    for (int x = 20; x <= 300; x += 20) QTest::mouseMove(card, QPoint(x, 10));
    QTest::mouseRelease(card, Qt::LeftButton, {}, QPoint(300, 10));
    settle();
    EXPECT_EQ(commitCount(*project), commits) << "no reorder";

    // The editor opens to be looked at: its preset cannot be saved into the song.
    const Plugin first = graph->chain()[0];
    graph->tapped(first);
    auto* parameters = loadedEditor(first);
    ASSERT_TRUE(parameters);
    auto* savePreset = parameters->findChild<QPushButton*>("savePreset");
    ASSERT_TRUE(savePreset);
    EXPECT_FALSE(savePreset->isEnabled());
    PluginWindowManager::shared().closeSongWindows(project->id());
    if (popover) popover->close();
    settle();

    screen->viewModel().setIsMixerMode(true);
    settle();
    auto* master = screen->findChild<QToolButton*>("masterEffectsButton");
    ASSERT_TRUE(master && master->isEnabled());
    QTest::mouseClick(master, Qt::LeftButton);
    settle();
    QPointer<Popover> masterPopover = screen->window()->findChild<Popover*>("masterChainPopover");
    ASSERT_TRUE(masterPopover && masterPopover->isVisible());
    auto* masterGraph = qobject_cast<SongChainEditor*>(masterPopover->content())->graph();
    ASSERT_EQ(masterGraph->chain().size(), 1u);
    expectNoEditControls(*masterGraph);
    screenshot(*masterPopover, "read-only-master-chain");
    EXPECT_EQ(commitCount(*project), commits);
}

// Drags `card` sideways by `dx` with the left button held; the pointer's path stays put on the screen
// while the card follows it.
void dragCard(QWidget* card, int dx) {
    const QPoint grab(50, 35);
    const QPoint origin = card->mapToGlobal(grab);
    QTest::mousePress(card, Qt::LeftButton, {}, grab);
    for (int x = 20; x < dx; x += 20)
        QTest::mouseMove(card, card->mapFromGlobal(origin + QPoint(x, 0)));
    QTest::mouseMove(card, card->mapFromGlobal(origin + QPoint(dx, 0)));
    QTest::mouseRelease(card, Qt::LeftButton, {}, card->mapFromGlobal(origin + QPoint(dx, 0)));
}

// Fault caught: a card's remove, bypass or drag in the hosted chain editor that does not reach the
// song as one commit of that chain (a master card's edit made as a track's, or the reverse; the
// wrong plug-in or slot), is not saved, or leaves the editor drawing the old chain.
TEST_F(PluginHosting, ChainCardsRemoveBypassAndReorderThroughTheSong) {
    enum class Edit { remove, bypass, reorder };
    struct Case {
        bool master;
        Edit edit; // on Test Delay's card; the drag takes Test Gain two slots on
        std::string message, after;
    };
    const std::vector<Case> cases = {
        {false, Edit::remove, "Remove plugin: Test Delay", "Test Gain > Test Panel"},
        {false, Edit::bypass, "Bypass plugin: Test Delay", "Test Gain > Test Delay (off) > Test Panel"},
        {false, Edit::reorder, "Reorder plugins", "Test Delay > Test Panel > Test Gain"},
        {true, Edit::remove, "Remove master plugin: Test Delay", "Test Gain > Test Panel"},
        {true, Edit::bypass, "Bypass master plugin: Test Delay", "Test Gain > Test Delay (off) > Test Panel"},
        {true, Edit::reorder, "Reorder master plugins", "Test Delay > Test Panel > Test Gain"},
    };
    const auto text = [](const std::vector<Plugin>& chain) {
        std::string out;
        for (const Plugin& p : chain)
            out += (out.empty() ? "" : " > ") + p.displayName + (p.isBypassed ? " (off)" : "");
        return out;
    };
    // One case per call; a failed assertion ends only its own case.
    const auto run = [&](const Case& c) {
        screen.reset();
        project = std::shared_ptr<SongProject>(fixtureSong(d).release());
        for (const auto* name : {"Test Gain", "Test Delay", "Test Panel"}) {
            const auto p = component(name);
            if (c.master)
                project->addMasterPlugin(p.componentType, p.componentSubType, p.componentManufacturer,
                                         p.name);
            else
                project->addPlugin(ids::audioTrack, p.componentType, p.componentSubType,
                                   p.componentManufacturer, p.name);
        }
        const auto songChain = [&] {
            const auto& state = project->currentState();
            return text(c.master ? state.masterPlugins() : state.effectPlugins(ids::audioTrack));
        };
        showScreen();
        auto* graph = openChain(c.master);
        ASSERT_TRUE(graph);
        ASSERT_EQ(text(graph->chain()), "Test Gain > Test Delay > Test Panel");
        const auto cardOf = [&](const std::string& name) -> PluginNodeView* {
            for (const Plugin& p : graph->chain())
                if (p.displayName == name)
                    return graph->findChild<PluginNodeView*>(
                        QString::fromStdString("card_" + p.id.toString()));
            return nullptr;
        };
        const auto commits = commitCount(*project);
        const auto savesBefore = saves;

        switch (c.edit) {
        case Edit::remove:
            QTest::mouseClick(cardOf("Test Delay")->findChild<QToolButton*>("remove"), Qt::LeftButton);
            break;
        case Edit::bypass:
            QTest::mouseClick(cardOf("Test Delay")->findChild<QToolButton*>("bypass"), Qt::LeftButton);
            break;
        case Edit::reorder:
            // Two slots: a move from 2 to 0 ends elsewhere, unlike one between neighbours.
            dragCard(cardOf("Test Gain"), int(2 * (chain_graph::nodeWidth + chain_graph::nodeSpacing)));
            break;
        }
        settle();
        EXPECT_EQ(commitCount(*project), commits + 1);
        EXPECT_EQ(head(*project).message, c.message);
        EXPECT_EQ(saves, savesBefore + 1);
        EXPECT_EQ(songChain(), c.after);
        EXPECT_EQ(text(graph->chain()), c.after) << "the editor follows the song";
        screenshot(*graph->window(), "hosted-chain-" + std::string(c.master ? "master-" : "track-") +
                                         std::to_string(static_cast<int>(c.edit)));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        run(c);
    }
}

// Faults caught: an editor window left open, holding the song's editing, once the song is gone.
TEST_F(PluginHosting, EditorWindowsCloseWhenTheirSongGoes) {
    project->addMasterPlugin(component("Test Gain").componentType, component("Test Gain").componentSubType,
                             component("Test Gain").componentManufacturer, "Test Gain");
    const Plugin gain = project->currentState().masterPlugins().at(0);
    QPointer<PluginWindow> window = PluginWindowManager::shared().openWindow(
        gain, SongProjectPluginEditing::of(*project, false), {});
    ASSERT_TRUE(window && window->isVisible());
    screen.reset();
    const auto id = project->id();
    project.reset();
    settle();
    EXPECT_TRUE(!window || !window->isVisible());
    EXPECT_EQ(PluginWindowManager::shared().window(id, gain.id), nullptr);
    project = std::shared_ptr<SongProject>(fixtureSong(d).release()); // for TearDown
}

} // namespace
} // namespace qv::test
