/*
 * Tests drive the plug-in browser, the instrument picker, the parameter editor and the window
 * manager as a user would, against one real plug-in catalogue that every test shares. A
 * RecordingSong stands in for the song: the tests check the strings it logs in `calls`, the preset
 * bytes it keeps in `presets`, and how often each save callback ran. Plug-ins load in the
 * background, so each test waits for loading to end, with a timeout, before it looks up child
 * widgets by object name. Several tests tear editors and probes down mid-load in the order a
 * quitting program would, so the sanitizers can catch late writes. Screenshots record the main
 * states.
 */
#include "HangingProbe.h"
#include "RecordingSong.h"
#include "plugins/PluginBrowserView.h"
#include "plugins/PluginAvailability.h"
#include "plugins/ComponentCodes.h"
#include "plugins/PluginCatalogue.h"
#include "plugins/PluginInstance.h"
#include "plugins/PluginParameterView.h"
#include "plugins/PluginPreset.h"
#include "plugins/PluginWindowManager.h"
#include "plugins/UnifiedInstrumentPickerView.h"
#include "ScreenCapture.h"
#include "Screenshot.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTabBar>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <filesystem>

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::screenshot;
using test::RecordingSong;

PluginCatalogue& catalogue() {
    // A function-local static, so it is built on first use and then shared by every test in the
    // process. The search path joins the test bundle directory and the system LV2 directory with a
    // colon, so the catalogue finds the test plug-ins and the installed ones alike.
    static PluginCatalogue instance(std::string(QV_TEST_LV2_DIR) + ":/usr/lib/lv2");
    return instance;
}


// A plug-in of a song, as the chain would hold it, for an installed URI.
Plugin songPlugin(const std::string& uri, Uuid trackID = Uuid::random()) {
    // Only the first URI of each entry is compared. If no entry matches, the throw fails the
    // calling test instead of letting it run with an empty plug-in.
    for (const auto& entry : catalogue().components())
        if (entry.uris.front() == uri) {
            Plugin plugin;
            // A fresh id on each call, so two plug-ins made from one URI are still different
            // plug-ins; the window manager test relies on this.
            plugin.id = Uuid::random();
            plugin.trackID = trackID;
            plugin.componentDescription = entry.description;
            plugin.displayName = entry.name;
            return plugin;
        }
    throw std::runtime_error("not installed: " + uri);
}

const std::string mdaDelay = "http://drobilla.net/plugins/mda/Delay";
const std::string testGain = "http://quaverloom.test/plugins/gain";
const std::string testCutoff = "http://quaverloom.test/plugins/cutoff";
const std::string testLowPass = "http://quaverloom.test/plugins/lowpass";

// The rows the list shows now (the list is rebuilt on every change).
std::vector<PluginComponentRow*> rows(QWidget& view) {
    // The rows are read back through the list's item widgets, in list order, so a test sees what
    // the user sees after the latest rebuild.
    auto* list = view.findChild<QListWidget*>("components");
    std::vector<PluginComponentRow*> shown;
    // A hidden list counts as no rows even if it still holds items, so the empty-state screen
    // reads as empty.
    if (!list->isVisible()) return shown;
    for (int i = 0; i < list->count(); ++i)
        shown.push_back(static_cast<PluginComponentRow*>(list->itemWidget(list->item(i))));
    return shown;
}

bool waitLoaded(PluginParameterView& editor) {
    // Processes events while it polls, so background loads can deliver their results. It returns
    // false after 20 s, and callers assert on that instead of hanging.
    return QTest::qWaitFor([&] { return !editor.isLoading(); }, 20000);
}

TEST(PluginBrowserGui, ListsFiltersAndAddsTheChosenEffect) {
    RecordingSong song;
    const auto track = Uuid::random();
    int saves = 0;
    // The options are a track, a flag, no role, no hand-over callback, and a save callback that
    // counts. With no hand-over, adding a plug-in writes it into the song on that track.
    PluginBrowserView browser({track, false, std::nullopt, {}, [&] { ++saves; }}, &song, catalogue());
    browser.resize(620, 520);
    browser.show();
    // Loading starts when the view is shown, so right after `show()` it is still in progress.
    EXPECT_TRUE(browser.isLoading());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !browser.isLoading(); }, 20000));

    EXPECT_EQ(browser.findChild<QLabel*>("title")->text(), "Add Plugin");
    ASSERT_TRUE(browser.findChild<QWidget*>("typePicker")->isVisible());
    const auto shown = rows(browser);
    ASSERT_FALSE(shown.empty());
    // One row for each filtered component: the list shows the whole filter result and nothing
    // more.
    EXPECT_EQ(shown.size(), browser.filteredComponents().size());
    for (auto* row : shown) EXPECT_EQ(row->component().typeName, "Effect") << row->component().name;
    screenshot(browser, "browser-effects");

    auto* search = browser.findChild<QLineEdit*>("search");
    // `keyClicks` types one character at a time, so the list is rebuilt after every character. The
    // final text matches nothing.
    QTest::keyClicks(search, "no such plugin");
    EXPECT_TRUE(rows(browser).empty());
    auto* empty = browser.findChild<QWidget*>("emptyState");
    ASSERT_TRUE(empty->isVisible());
    // Besides the empty state itself, the first message line must show while search text is
    // present.
    EXPECT_TRUE(empty->findChild<QLabel*>("messageLine1")->isVisible()) << "the hint shows while a search is typed";
    screenshot(browser, "browser-nothing-found");

    // `setText` replaces the whole search text at once, unlike the typed text above.
    search->setText("mda del");
    const auto matches = rows(browser);
    ASSERT_FALSE(matches.empty());
    const auto chosen = matches.front()->component();
    QTest::mouseClick(matches.front()->findChild<QPushButton*>("add"), Qt::LeftButton);
    // The song logs one call in the form "track <track id> <component id> <name>", built from the
    // row that was clicked.
    EXPECT_EQ(song.calls, (std::vector<std::string>{"track " + track.toString() + " " + chosen.id + " " + chosen.name}));
    EXPECT_EQ(saves, 1);
    // Adding accepts the dialog and hides it, after exactly one save.
    EXPECT_EQ(browser.result(), QDialog::Accepted);
    EXPECT_FALSE(browser.isVisible());
}

TEST(PluginBrowserGui, InstrumentRoleOffersInstrumentsAndCancelChangesNothing) {
    RecordingSong song;
    int saves = 0;
    std::vector<std::string> handed;
    // With the instrument role and a hand-over callback, the chosen component goes to the callback
    // and not into the song. There is no track here.
    PluginBrowserView browser({std::nullopt, false, PluginBrowserRole::instrument,
                                  [&](const PluginComponent& c) { handed.push_back(c.name); }, [&] { ++saves; }},
                                 &song, catalogue());
    browser.resize(620, 520);
    browser.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !browser.isLoading(); }, 20000));
    EXPECT_EQ(browser.findChild<QLabel*>("title")->text(), "Select Instrument");
    // The instrument role has no type picker at all: the child is not hidden, it is never made.
    EXPECT_EQ(browser.findChild<QWidget*>("typePicker"), nullptr);
    const auto shown = rows(browser);
    ASSERT_FALSE(shown.empty());
    for (auto* row : shown) EXPECT_EQ(row->component().typeName, "Instrument") << row->component().name;
    screenshot(browser, "browser-instruments");

    // A double-click on a row chooses it, just as its add button would.
    QTest::mouseDClick(shown.front(), Qt::LeftButton);
    EXPECT_EQ(handed, (std::vector<std::string>{shown.front()->component().name}));
    EXPECT_TRUE(song.calls.empty()) << "a handed-over choice adds nothing to the song";
    // The save callback still runs once, although the song itself logged no call.
    EXPECT_EQ(saves, 1);

    // This browser is not waited on: cancel has to work while the load is still running.
    PluginBrowserView cancelled({Uuid::random(), false, std::nullopt, {}, [&] { ++saves; }}, &song, catalogue());
    cancelled.show();
    QTest::mouseClick(cancelled.findChild<QPushButton*>("cancel"), Qt::LeftButton);
    EXPECT_EQ(cancelled.result(), QDialog::Rejected);
    // Cancelling neither saves nor touches the song, so the count stays at the 1 from the earlier
    // choice.
    EXPECT_EQ(saves, 1);
    EXPECT_TRUE(song.calls.empty());
}

TEST(InstrumentPickerGui, OpensOnTheTracksInstrumentAndReportsChoices) {
    auto piano = songPlugin("http://drobilla.net/plugins/mda/Piano");
    // The display name differs from the catalogue name, so the test shows that the current
    // instrument is found by its component codes and not by its name.
    piano.displayName = "Named Differently Here";
    std::vector<int> programs;
    std::vector<std::string> instruments;
    UnifiedInstrumentPickerView picker(
        5, piano, [&](std::uint8_t p) { programs.push_back(p); },
        [&](const PluginComponent& c) { instruments.push_back(c.name); }, catalogue());
    picker.resize(320, 480);
    picker.show();
    EXPECT_EQ(picker.selectedTab(), InstrumentPickerModel::Tab::auInstruments);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.isLoadingAU(); }, 20000));

    const auto id = componentID(piano.componentDescription);
    // The row's object name is built from the component id of the plug-in's description.
    auto* current = picker.findChild<QPushButton*>(QString::fromStdString("instrument_" + id));
    ASSERT_NE(current, nullptr);
    EXPECT_NE(current->findChild<QLabel*>("checkmark"), nullptr) << "marked by its codes, whatever its name";
    EXPECT_EQ(picker.findChildren<QLabel*>("checkmark").size(), 1);
    screenshot(picker, "picker-instruments");
    QTest::mouseClick(current, Qt::LeftButton);
    // Clicking the row that is already marked reports again, with the catalogue's name "MDA Piano"
    // and not the plug-in's display name.
    EXPECT_EQ(instruments, (std::vector<std::string>{"MDA Piano"})) << "the marked row reports again";

    // Text typed on one tab filters the other.
    QTest::keyClicks(picker.findChild<QLineEdit*>("search"), "  PIANO ");
    picker.findChild<QTabBar*>("tabs")->setCurrentIndex(0);
    EXPECT_EQ(picker.selectedTab(), InstrumentPickerModel::Tab::generalMIDI);
    // Lets the tab switch rebuild its rows before they are looked up.
    QCoreApplication::processEvents();
    auto* grand = picker.findChild<QPushButton*>("program0");
    ASSERT_NE(grand, nullptr);
    // In General MIDI, program 0 is Acoustic Grand Piano and program 8 is Celesta, so "piano"
    // keeps the first and drops the second.
    EXPECT_EQ(picker.findChild<QPushButton*>("program8"), nullptr);
    for (auto* row : picker.findChildren<QPushButton*>(QRegularExpression("^program")))
        EXPECT_EQ(row->findChild<QLabel*>("checkmark"), nullptr) << "no program is marked under an instrument";
    screenshot(picker, "picker-general-midi-search");
    QTest::mouseClick(grand, Qt::LeftButton);
    // The program callback gets the row's number, 0.
    EXPECT_EQ(programs, (std::vector<int>{0}));
}

TEST(PluginEditorGui, SlidersEditAndSaveAnMdaPluginsStateIntoTheSong) {
    RecordingSong song;
    int saves = 0;
    const auto delay = songPlugin(mdaDelay);
    PluginWindow window(delay, song, [&] { ++saves; }, catalogue());
    window.show();
    auto& editor = *window.editor();
    ASSERT_TRUE(waitLoaded(editor));
    ASSERT_FALSE(editor.error()) << *editor.error();
    // An mda plug-in has no interface of its own, so the editor shows sliders and hides the
    // view-mode switch.
    EXPECT_FALSE(editor.hasPluginInterface());
    EXPECT_EQ(editor.viewMode(), PluginViewMode::parameters);
    EXPECT_FALSE(editor.findChild<QWidget*>("viewMode")->isVisible());
    std::vector<std::string> symbols;
    for (const auto& p : editor.parameters()) symbols.push_back(p.name);
    // The parameter names are the plug-in's port symbols, in port order.
    EXPECT_EQ(symbols, (std::vector<std::string>{"l_delay", "r_delay", "feedback", "fb_tone", "fx_mix", "output"}));
    EXPECT_EQ(editor.minimumWidth(), 400);
    EXPECT_EQ(editor.maximumHeight(), 600);

    auto* feedback = editor.findChild<QWidget*>("parameter_feedback")->findChild<QSlider*>("slider");
    // Feedback runs from 0 to 1, so three quarters of the slider steps maps to 0.75. The value
    // reaches the live instance at once.
    feedback->setValue(ParameterRowView::sliderSteps * 3 / 4);
    EXPECT_FLOAT_EQ(*editor.instance()->control("feedback"), 0.75f);
    EXPECT_EQ(editor.findChild<ParameterRowView*>("parameter_feedback")->valueText(), "0.75");
    screenshot(window, "editor-sliders-mda-delay");

    QTest::mouseClick(editor.findChild<QPushButton*>("savePreset"), Qt::LeftButton);
    // Saving logs "track preset <plugin id>" for a plug-in on an ordinary track.
    ASSERT_EQ(song.calls, (std::vector<std::string>{"track preset " + delay.id.toString()}));
    EXPECT_EQ(saves, 1);
    // Decoding against the plug-in's URI checks that the stored bytes belong to this plug-in.
    const auto content = decodePluginPreset(song.presets.at(0), mdaDelay);
    ASSERT_TRUE(content);
    EXPECT_FLOAT_EQ(content->ports.at("feedback"), 0.75f);

    // A new editor on the saved preset starts from it.
    auto reopened = delay;
    reopened.presetData = song.presets.at(0);
    // No save callback here: this editor is only read.
    PluginParameterView second(reopened, song, {}, catalogue());
    second.show();
    ASSERT_TRUE(waitLoaded(second));
    // Index 2 is feedback, by the port order checked above.
    EXPECT_FLOAT_EQ(second.parameters().at(2).value, 0.75f);
    EXPECT_EQ(second.findChild<QWidget*>("parameter_feedback")->findChild<QSlider*>("slider")->value(),
              ParameterRowView::sliderSteps * 3 / 4);
}

// Faults caught: a control whose bounds are multiples of the rate shown as those multiples (a
// cutoff of "0.25"), its range not following the rate playback runs at, or a value set on its
// slider reaching the plug-in or the preset as anything but Hz.
TEST(PluginEditorGui, ARateRelativeControlIsShownAndSavedInHertzAtThePlaybackRate) {
    const auto cutoff = songPlugin(testCutoff);
    for (const double rate : {44100.0, 96000.0}) {
        SCOPED_TRACE(rate);
        RecordingSong song;
        PluginParameterView editor(cutoff, song, {}, catalogue());
        // The session's sample rate is set before showing, so the load already works at that rate.
        editor.setSession(rate, 512);
        editor.show();
        ASSERT_TRUE(waitLoaded(editor));
        ASSERT_EQ(editor.parameters().size(), 1u);
        const auto& parameter = editor.parameters()[0];
        // At 44100 Hz the bounds are 22.05 Hz to 22050 Hz, with a default of 11025 Hz, shown as
        // "11.0 kHz". At 96000 Hz the default is 24000 Hz.
        EXPECT_FLOAT_EQ(parameter.minValue, float(0.0005f * rate));
        EXPECT_FLOAT_EQ(parameter.maxValue, float(0.5 * rate));
        EXPECT_FLOAT_EQ(parameter.value, float(0.25 * rate));
        auto* row = editor.findChild<ParameterRowView*>("parameter_cutoff");
        EXPECT_EQ(row->valueText(), rate == 44100.0 ? "11.0 kHz" : "24.0 kHz");

        // The slider's far end is half the rate; the plug-in reports receiving it.
        row->findChild<QSlider*>("slider")->setValue(ParameterRowView::sliderSteps);
        const float nyquist = float(0.5 * rate);
        EXPECT_FLOAT_EQ(*editor.instance()->control("cutoff"), nyquist);
        // The plug-in reports its control values back on its own schedule, so the test polls until
        // port 1 shows the new value.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                for (const auto& value : editor.instance()->controlPortValues())
                    if (value.port == 1) return value.value == nyquist;
                return false;
            },
            5000));
        // 22050 Hz rounds to one decimal as "22.1 kHz"; at 96000 Hz the top is 48000 Hz.
        EXPECT_EQ(row->valueText(), rate == 44100.0 ? "22.1 kHz" : "48.0 kHz");

        QTest::mouseClick(editor.findChild<QPushButton*>("savePreset"), Qt::LeftButton);
        ASSERT_EQ(song.presets.size(), 1u);
        const auto content = decodePluginPreset(song.presets.at(0), testCutoff);
        ASSERT_TRUE(content);
        // The preset stores the value in Hz, 22050 or 48000, and not as a fraction of the rate.
        EXPECT_FLOAT_EQ(content->ports.at("cutoff"), nyquist);
    }
}

// Faults caught: a control that is a multiple of the rate but names no unit shown as a bare number
// ("12000.00"); labels cut at a fixed column ("Cutoff Freque…") beside room the row has, or taking
// that room from the slider when the window is narrow.
TEST(PluginEditorGui, ARateRelativeControlSaysHertzAndLabelsUseTheRoomThereIs) {
    RecordingSong song;
    PluginWindow window(songPlugin(testLowPass), song, {}, catalogue());
    window.show();
    auto& editor = *window.editor();
    ASSERT_TRUE(waitLoaded(editor));
    ASSERT_FALSE(editor.error()) << *editor.error();
    auto* cutoff = editor.findChild<ParameterRowView*>("parameter_cutoff_frequency");
    auto* stages = editor.findChild<ParameterRowView*>("parameter_stages");
    ASSERT_TRUE(cutoff && stages);
    // No session is set, so the editor works at its own 48 kHz, and a quarter of that is 12000 Hz.
    EXPECT_EQ(cutoff->valueText(), "12.0 kHz") << "a quarter of the editor's 48 kHz";

    const auto sliderWidth = [](ParameterRowView* row) { return row->findChild<QSlider*>("slider")->width(); };
    struct Case {
        int width;
        bool whole;
    };
    // At 640 px both names and symbols show in full. At 400 px only the stages label is required
    // to be cut short; the cutoff row is held only to the slider rule.
    for (const auto& c : {Case{640, true}, Case{400, false}}) {
        SCOPED_TRACE(c.width);
        window.resize(c.width, window.height());
        // The window may take its new size after some delay, so the test waits for it before
        // measuring.
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.width() == c.width; }, 5000));
        screenshot(window, "editor-lowpass-labels-" + std::to_string(c.width));
        for (auto* row : {cutoff, stages}) {
            const auto& parameter = editor.parameters().at(row->parameterID());
            const QString name = QString::fromStdString(parameter.displayName);
            if (c.whole) {
                EXPECT_EQ(row->shownName(), name);
                EXPECT_EQ(row->shownSymbol(), QString::fromStdString(parameter.name));
            } else if (row == stages) {
                EXPECT_NE(row->shownName(), name);
                // Cutting the text short ends it with an ellipsis, U+2026.
                EXPECT_TRUE(row->shownName().endsWith(QChar(0x2026))) << row->shownName().toStdString();
            }
            EXPECT_GE(sliderWidth(row), 120) << "the slider keeps room to be used";
        }
        // The rows share one column: their sliders start at one place.
        EXPECT_EQ(cutoff->findChild<QSlider*>("slider")->x(), stages->findChild<QSlider*>("slider")->x());
    }
}

// Fault caught: the rows made after the first screenful never appear, or land out of order, so a
// large plug-in's last parameters cannot be edited.
TEST(PluginEditorGui, ALargePluginGetsEveryRowInPortOrder) {
    RecordingSong song;
    PluginWindow window(songPlugin("http://drobilla.net/plugins/mda/JX10"), song, {}, catalogue());
    window.show();
    auto& editor = *window.editor();
    ASSERT_TRUE(waitLoaded(editor));
    // More than 16 parameters, so rows have to be made beyond the first screenful.
    ASSERT_GT(editor.parameters().size(), 16u);
    auto rowNames = [&] {
        std::vector<std::string> names;
        for (auto* row : editor.findChildren<ParameterRowView*>()) names.push_back(row->objectName().toStdString());
        return names;
    };
    std::vector<std::string> expected;
    for (const auto& p : editor.parameters()) expected.push_back("parameter_" + p.name);
    // The later rows arrive over time, so the test waits until the row count reaches the parameter
    // count before it compares the order.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowNames().size() == expected.size(); }, 5000)) << rowNames().size();
    EXPECT_EQ(rowNames(), expected);
    auto* last = editor.findChild<QWidget*>(QString::fromStdString(expected.back()))->findChild<QSlider*>("slider");
    last->setValue(ParameterRowView::sliderSteps);
    // The far end of the slider gives the parameter's maxValue exactly, even for the last row.
    EXPECT_FLOAT_EQ(*editor.instance()->control(editor.parameters().back().name), editor.parameters().back().maxValue);
    auto* scrollBar = editor.findChild<QScrollArea*>("parameterList")->verticalScrollBar();
    QTest::qWait(100); // the list is measured when it lays out
    // Scrolls to the end so the screenshot shows the last rows.
    scrollBar->setValue(scrollBar->maximum());
    screenshot(window, "editor-sliders-mda-jx10-end");
}

// Fault caught: a load finishing after its editor closed writes into the deleted editor (the
// sanitizers stop the test), or its result reaches an editor opened later in the same place.
TEST(PluginEditorGui, AnEditorClosedWhileLoadingGetsNothingLater) {
    RecordingSong song;
    int finished = 0;
    // Many times: a pool thread that looks at the editor while it is being destroyed shows only
    // when the two meet.
    for (int i = 0; i < 40; ++i) {
        // Each editor is deleted right after its load starts, while a pool thread may still be
        // working on it. The 40 rounds make it likely that the two overlap.
        auto* editor = new PluginParameterView(songPlugin("http://drobilla.net/plugins/mda/JX10"), song, {}, catalogue());
        // Counts every `loaded` signal; since each editor is deleted, none of these may ever fire.
        QObject::connect(editor, &PluginParameterView::loaded, [&] { ++finished; });
        editor->loadPlugin();
        delete editor;
    }
    PluginParameterView kept(songPlugin(mdaDelay), song, {}, catalogue());
    kept.show();
    ASSERT_TRUE(waitLoaded(kept));
    QTest::qWait(300); // the closed editors' loads have long ended by now
    // Draining the pool and then processing events delivers any result still queued, so a late one
    // would raise `finished` before the check.
    QThreadPool::globalInstance()->waitForDone();
    QApplication::processEvents();
    EXPECT_EQ(finished, 0);
    // Six parameters, as for the delay checked earlier, and not the synth's longer list.
    EXPECT_EQ(kept.parameters().size(), 6u) << "the kept editor shows its own plug-in";
}

// Fault caught: the editor loading a plug-in not probed yet into this process, so one that crashes
// while starting ends the program (this test process) instead of showing an error.
TEST(PluginEditorGui, AnUnprobedPluginIsProbedBeforeTheEditorLoadsIt) {
    RecordingSong song;
    // With a probe program set, an unprobed plug-in is first started in a separate process. A
    // crash there becomes an error on the editor and does not end this process.
    const auto availability = std::make_shared<BackgroundPluginAvailability>(
        catalogue(), PluginAvailability::Options{.probeProgram = QV_PLUGIN_PROBE});
    PluginParameterView crashing(songPlugin("http://quaverloom.test/plugins/crash"), song, {}, catalogue());
    crashing.setAvailability(availability);
    crashing.show();
    ASSERT_TRUE(waitLoaded(crashing));
    // The load ends with an error and no instance, rather than crashing this process.
    ASSERT_TRUE(crashing.error());
    EXPECT_NE(crashing.error()->find("failed to start in a separate process"), std::string::npos);
    EXPECT_EQ(crashing.instance(), nullptr);

    PluginParameterView gain(songPlugin(testGain), song, {}, catalogue());
    // The same availability object serves a second editor, and a plug-in that starts normally
    // loads with no error.
    gain.setAvailability(availability);
    gain.show();
    ASSERT_TRUE(waitLoaded(gain));
    EXPECT_FALSE(gain.error()) << *gain.error();
    EXPECT_NE(gain.instance(), nullptr);
}

// Fault caught: an editor's load still waiting on its plug-in's probe when the program quit read the
// probes after they were destroyed (the sanitizers stop the test), or waited out the probe (here an
// hour: the pool never drains).
TEST(PluginEditorGui, ALoadWaitingOnAProbeEndsWhenTheProbesGo) {
    RecordingSong song;
    test::TempDir helpers;
    auto availability = std::make_shared<BackgroundPluginAvailability>(
        catalogue(), PluginAvailability::Options{.probeProgram = test::hangingProbe(helpers), .limit = std::chrono::hours(1)});
    auto* editor = new PluginParameterView(songPlugin(testGain), song, {}, catalogue());
    editor->setAvailability(availability);
    editor->show();
    // Waits until a probe has started, so the editor's load is waiting on it when teardown begins.
    ASSERT_TRUE(QTest::qWaitFor([&] { return availability->probes().probesStarted() > 0; }, 20000));
    // As at quit: the windows close, then the program's probes go.
    delete editor;
    availability->shutDown();
    availability.reset();
    // If the load kept waiting on the hung probe, the pool would not drain within 20 s.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(20000)) << "the load waited out the probe";
}

TEST(PluginEditorGui, MasterSavesOnceReadOnlyCannotSaveAndFailuresShow) {
    RecordingSong song;
    int saves = 0;
    // A plug-in on the master track id logs its save as "master preset <plugin id>" and not as a
    // track preset.
    const auto master = songPlugin(mdaDelay, Plugin::masterTrackID);
    PluginParameterView editor(master, song, [&] { ++saves; }, catalogue());
    editor.show();
    ASSERT_TRUE(waitLoaded(editor));
    QTest::mouseClick(editor.findChild<QPushButton*>("savePreset"), Qt::LeftButton);
    EXPECT_EQ(song.calls, (std::vector<std::string>{"master preset " + master.id.toString()}))
        << "one save is one commit with the editor's state";
    EXPECT_EQ(saves, 1);

    RecordingSong readOnly;
    readOnly.readOnly = true;
    PluginParameterView guarded(songPlugin(mdaDelay), readOnly, [&] { ++saves; }, catalogue());
    guarded.show();
    ASSERT_TRUE(waitLoaded(guarded));
    EXPECT_FALSE(guarded.findChild<QPushButton*>("savePreset")->isEnabled());
    // Calling save directly, bypassing the disabled button, still writes nothing to a read-only
    // song and does not run the callback.
    guarded.savePreset();
    EXPECT_TRUE(readOnly.calls.empty());
    EXPECT_EQ(saves, 1);

    PluginParameterView failing(songPlugin("http://quaverloom.test/plugins/fail"), song, {}, catalogue());
    failing.resize(500, 400);
    failing.show();
    ASSERT_TRUE(waitLoaded(failing));
    ASSERT_TRUE(failing.error());
    EXPECT_TRUE(failing.findChild<QLabel*>("errorText")->isVisible());
    // The error label shows the editor's error text exactly.
    EXPECT_EQ(failing.findChild<QLabel*>("errorText")->text().toStdString(), *failing.error());
    EXPECT_FALSE(failing.findChild<QPushButton*>("savePreset")->isEnabled());
    screenshot(failing, "editor-load-failed");
}

TEST(PluginEditorGui, EmbedsTheTestBundlesX11Interface) {
    // Embedding a native interface needs the X11 platform, so the test stops at once on any other
    // platform.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "embedding needs an X display: run under xvfb-run";
    RecordingSong song;
    auto gain = songPlugin(testGain);
    // A bypassed plug-in still loads, and the editor shows a "bypassed" label over it.
    gain.isBypassed = true;
    PluginWindow window(gain, song, {}, catalogue());
    window.show();
    auto& editor = *window.editor();
    ASSERT_TRUE(waitLoaded(editor));
    ASSERT_TRUE(editor.hasPluginInterface());
    EXPECT_EQ(editor.viewMode(), PluginViewMode::nativeUI);
    EXPECT_TRUE(editor.findChild<QWidget*>("viewMode")->isVisible());
    EXPECT_TRUE(editor.findChild<QLabel*>("bypassed")->isVisible());
    // The interface is 320 by 160. The editor's minimum width follows it, and its height is not
    // capped, unlike the 600 px cap in slider mode.
    EXPECT_EQ(editor.pluginViewSize(), (EditorSize{320, 160}));
    EXPECT_EQ(editor.minimumWidth(), 320);
    EXPECT_EQ(editor.minimumHeight(), 220);
    EXPECT_EQ(editor.maximumHeight(), QWIDGETSIZE_MAX);

    // The interface's own window is drawn inside the editor: its green shows on screen. A loaded
    // machine maps and paints the foreign window late, so look until it shows or time runs out.
    const auto countGreen = [](const QImage& image) {
        // Samples every fourth pixel in both directions and counts only an exact match with the
        // interface's green.
        int count = 0;
        for (int y = 0; y < image.height(); y += 4)
            for (int x = 0; x < image.width(); x += 4)
                if (image.pixel(x, y) == qRgb(0x2e, 0x7d, 0x32)) ++count;
        return count;
    };
    QImage shot;
    int green = 0;
    QDeadlineTimer deadline(15000);
    do {
        QTest::qWait(100);
        shot = test::screenCapture(window);
        green = countGreen(shot);
    } while (green <= (320 / 4) * (160 / 4) / 2 && !deadline.hasExpired());
    test::saveCapture(shot, "editor-embedded-x11");
    EXPECT_GT(green, (320 / 4) * (160 / 4) / 2) << "the interface's window is not visible in the editor";

    // Switching to sliders keeps the interface alive for switching back.
    editor.findChild<QWidget*>("viewMode")->findChildren<QAbstractButton*>().at(1)->click();
    EXPECT_EQ(editor.viewMode(), PluginViewMode::parameters);
    screenshot(window, "editor-embedded-x11-sliders");
    editor.findChild<QWidget*>("viewMode")->findChildren<QAbstractButton*>().at(0)->click();
    EXPECT_TRUE(editor.hasPluginInterface());
}

// Faults caught: an interface that never asks to be resized is clipped to the default size, or it
// is not told the sample rate (the test interface is rate / 100 pixels wide, 441 without it).
TEST(PluginEditorGui, AQuietInterfaceOpensAtItsOwnSizeAndKnowsTheSampleRate) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "embedding needs an X display: run under xvfb-run";
    RecordingSong song;
    PluginWindow window(songPlugin("http://quaverloom.test/plugins/delay"), song, {}, catalogue());
    window.show();
    auto& editor = *window.editor();
    ASSERT_TRUE(waitLoaded(editor));
    ASSERT_TRUE(editor.hasPluginInterface());
    // 480 px is 48000 / 100, so the interface was told the 48 kHz rate. It also opens at that
    // width without asking to be resized.
    EXPECT_EQ(editor.pluginViewSize(), (EditorSize{480, 200}));
    EXPECT_EQ(editor.minimumWidth(), 480);
    screenshot(window, "editor-embedded-natural-size");
}

TEST(PluginWindowsGui, OneWindowPerPluginOfASongAndDoneClosesItsOwn) {
    // The manager is a process-wide singleton. This test closes every window it opens, so none of
    // them stay behind in it.
    auto& manager = PluginWindowManager::shared();
    manager.setCatalogue(&catalogue());
    RecordingSong songA, songB;
    // Both plug-ins use the same component, but each has its own id.
    const auto delay = songPlugin(mdaDelay), other = songPlugin(mdaDelay);

    auto* first = manager.openWindow(delay, songA, {});
    EXPECT_EQ(first->windowTitle().toStdString(), delay.displayName);
    // A new window opens at 500 by 400.
    EXPECT_EQ(first->size(), QSize(500, 400));
    // Windows are keyed by song and plug-in id: the same pair returns the open window, and a
    // different plug-in or a different song gets a new one.
    EXPECT_EQ(manager.openWindow(delay, songA, {}), first) << "an open window is brought forward, not doubled";
    auto* second = manager.openWindow(other, songA, {});
    auto* inOtherSong = manager.openWindow(delay, songB, {});
    EXPECT_NE(second, first);
    EXPECT_NE(inOtherSong, first);
    ASSERT_TRUE(waitLoaded(*first->editor()));

    // "Done" in the first window closes that window even while another one is active.
    QPointer<PluginWindow> firstAlive(first);
    second->activateWindow();
    QTest::mouseClick(first->editor()->findChild<QPushButton*>("done"), Qt::LeftButton);
    // The window is deleted later, through the event loop, so the QPointer is polled until it goes
    // null.
    ASSERT_TRUE(QTest::qWaitFor([&] { return firstAlive.isNull(); }, 5000));
    EXPECT_TRUE(second->isVisible());
    // Once the window has closed, the manager no longer knows it, and opening the plug-in again
    // makes a new window with a fresh editor.
    EXPECT_EQ(manager.window(songA.song, delay.id), nullptr);
    auto* reopened = manager.openWindow(delay, songA, {});
    EXPECT_NE(reopened->editor(), nullptr);

    // Closing a song closes its windows and only those.
    QPointer<PluginWindow> secondAlive(second), reopenedAlive(reopened), otherSongAlive(inOtherSong);
    // Closing song A closes its two windows but leaves song B's window open and still registered.
    manager.closeSongWindows(songA.song);
    ASSERT_TRUE(QTest::qWaitFor([&] { return secondAlive.isNull() && reopenedAlive.isNull(); }, 5000));
    EXPECT_FALSE(otherSongAlive.isNull());
    EXPECT_EQ(manager.window(songB.song, delay.id), inOtherSong);
    manager.closeSongWindows(songB.song);
    EXPECT_TRUE(QTest::qWaitFor([&] { return otherSongAlive.isNull(); }, 5000));
}

} // namespace
} // namespace qv
