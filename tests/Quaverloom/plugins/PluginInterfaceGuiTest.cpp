// The plug-in's own interface embedded in the editor, checked against what the X server holds: its
// window's geometry and the port events the test bundle's interface records on it.

#include "RecordingSong.h"
#include "ScreenCapture.h"
#include "X11Probe.h"
#include "plugins/PluginAvailability.h"
#include "plugins/PluginCatalogue.h"
#include "plugins/PluginInstance.h"
#include "plugins/PluginParameterView.h"
#include "plugins/PluginWindowManager.h"

#include <QAbstractButton>
#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

// Every plug-in world made in this process passes here on its way to lilv's own.
namespace {
std::atomic<int> worldsMade{0};
}
extern "C" void* lilv_world_new(void) {
    using Make = void* (*)();
    static const auto real = reinterpret_cast<Make>(dlsym(RTLD_NEXT, "lilv_world_new"));
    ++worldsMade;
    return real();
}

namespace qv {
namespace {

using test::RecordingSong;

const std::string testGain = "http://quaverloom.test/plugins/gain";
const std::string testDelay = "http://quaverloom.test/plugins/delay";
const std::string testPanel = "http://quaverloom.test/plugins/panel";

PluginCatalogue& testBundleCatalogue() {
    static PluginCatalogue instance(QV_TEST_LV2_DIR);
    return instance;
}

Plugin songPlugin(PluginCatalogue& catalogue, const std::string& uri) {
    for (const auto& entry : catalogue.components())
        if (entry.uris.front() == uri) {
            Plugin plugin;
            plugin.id = Uuid::random();
            plugin.trackID = Uuid::random();
            plugin.componentDescription = entry.description;
            plugin.displayName = entry.name;
            return plugin;
        }
    throw std::runtime_error("not installed: " + uri);
}

// The X window the interface made, once it is there.
std::uintptr_t interfaceWindow(PluginParameterView& editor) {
    auto* host = editor.findChild<QWidget*>("pluginInterface");
    if (!host) return 0;
    std::uintptr_t window = 0;
    (void)QTest::qWaitFor([&] { return (window = test::x11LastChild(host->winId())) != 0; }, 5000);
    return window;
}

struct PortEvents {
    float value = 0;
    unsigned count = 0;
};
// What the test interface recorded: the last value and the number of events per port.
std::map<int, PortEvents> recordedPortEvents(std::uintptr_t window) {
    std::map<int, PortEvents> events;
    std::istringstream in(test::x11TextProperty(window, "QV_PORT_EVENTS"));
    std::string entry;
    while (in >> entry) {
        int port = 0;
        PortEvents e;
        if (std::sscanf(entry.c_str(), "%d=%f/%u", &port, &e.value, &e.count) == 3) events[port] = e;
    }
    return events;
}

bool waitForPortValue(std::uintptr_t window, int port, float value) {
    return QTest::qWaitFor(
        [&] {
            const auto events = recordedPortEvents(window);
            const auto found = events.find(port);
            return found != events.end() && found->second.value == value;
        },
        5000);
}

void chooseMode(PluginParameterView& editor, PluginViewMode mode) {
    editor.findChild<QWidget*>("viewMode")
        ->findChildren<QAbstractButton*>()
        .at(mode == PluginViewMode::nativeUI ? 0 : 1)
        ->click();
    ASSERT_EQ(editor.viewMode(), mode);
}

// Catches: the interface layer keeping layout margins while the editor is sized to the interface alone.
TEST(PluginInterfaceGui, TheInterfacesWholeWindowShowsAtEveryEditorSize) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "embedding needs an X display: run under xvfb-run";
    struct Case {
        std::string uri;
        int width, height; // the interface's own window
    };
    // The gain asks for its size; the delay never does and keeps the window it made.
    for (const auto& [uri, width, height] : {Case{testGain, 320, 160}, Case{testDelay, 480, 200}}) {
        SCOPED_TRACE(uri);
        RecordingSong song;
        PluginWindow window(songPlugin(testBundleCatalogue(), uri), song, {}, testBundleCatalogue());
        window.show();
        auto& editor = *window.editor();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !editor.isLoading(); }, 20000));
        ASSERT_TRUE(editor.hasPluginInterface());
        const auto ui = interfaceWindow(editor);
        ASSERT_NE(ui, 0u);
        // As opened, and shrunk as far as the window lets the user shrink it.
        for (const QSize asked : {QSize(500, 400), QSize(1, 1)}) {
            // The editor's limits settle in the turns after loading: ask again until the size holds.
            const auto wanted = [&] { return asked.expandedTo(window.minimumSize()); };
            ASSERT_TRUE(QTest::qWaitFor([&] {
                if (window.size() != wanted()) window.resize(wanted());
                return window.size() == wanted();
            }, 3000)) << window.width() << "x" << window.height();
            std::optional<test::X11Visibility> seen;
            (void)QTest::qWaitFor([&] {
                seen = test::x11Visibility(ui);
                return seen && seen->visible == seen->whole;
            }, 3000);
            ASSERT_TRUE(seen) << "the interface's window is not viewable";
            EXPECT_EQ(window.size(), wanted());
            EXPECT_EQ(seen->whole.width, width);
            EXPECT_EQ(seen->whole.height, height);
            EXPECT_EQ(seen->visible, seen->whole) << "at a " << window.width() << "x" << window.height() << " window";
        }
        test::saveCapture(test::screenCapture(window), "editor-interface-at-minimum-" + std::to_string(width));
    }
}

// Catches: the interface hearing control values only at start, so slider moves, outputs and its own writes never cross views.
TEST(PluginInterfaceGui, ControlChangesAndOutputsReachTheInterfaceAndItsWritesTheSliders) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "embedding needs an X display: run under xvfb-run";
    RecordingSong song;
    PluginWindow window(songPlugin(testBundleCatalogue(), testDelay), song, {}, testBundleCatalogue());
    window.show();
    auto& editor = *window.editor();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !editor.isLoading(); }, 20000));
    ASSERT_TRUE(editor.hasPluginInterface());
    const auto ui = interfaceWindow(editor);
    ASSERT_NE(ui, 0u);
    // Port 0 is the delay in frames, port 1 the latency it reports (an output).
    EXPECT_TRUE(waitForPortValue(ui, 0, 64));
    EXPECT_TRUE(waitForPortValue(ui, 1, 64));

    // A drag of many steps between two refreshes reaches the interface as its last value, once.
    chooseMode(editor, PluginViewMode::parameters);
    auto* row = editor.findChild<ParameterRowView*>("parameter_delay");
    ASSERT_NE(row, nullptr);
    auto* slider = row->findChild<QSlider*>("slider");
    const unsigned heardBefore = recordedPortEvents(ui)[0].count;
    for (int step = 100; step <= 5000; step += 100) slider->setValue(step);
    const float set = valueAtPosition(0.5f, 0, 4095);
    EXPECT_TRUE(waitForPortValue(ui, 0, set));
    EXPECT_TRUE(waitForPortValue(ui, 1, std::floor(set))) << "the output the instance computed";
    QTest::qWait(200);
    EXPECT_EQ(recordedPortEvents(ui)[0].count, heardBefore + 1) << "told per move or again unchanged";
    chooseMode(editor, PluginViewMode::nativeUI);
    EXPECT_EQ(recordedPortEvents(ui)[0].value, set) << "the interface shows what the sliders set";

    // A value set in the interface shows on the sliders and reaches the instance's output.
    test::x11SendClick(ui, 300, 20);
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor.parameters().at(0).value == 300.0f; }, 5000));
    EXPECT_EQ(editor.instance()->control("delay"), 300.0f);
    EXPECT_TRUE(waitForPortValue(ui, 1, 300));
    chooseMode(editor, PluginViewMode::parameters);
    EXPECT_EQ(row->localValue(), 300.0f);
    EXPECT_EQ(slider->value(), int(std::lround(sliderPosition(300, 0, 4095) * ParameterRowView::sliderSteps)));
    EXPECT_EQ(row->valueText().toStdString(), formattedValue(parameter_unit::generic, 300));
}

// The panel as a song holds it after its controls were set: its interface takes the size they say.
Plugin panelWith(std::initializer_list<std::pair<const char*, float>> controls) {
    auto plugin = songPlugin(testBundleCatalogue(), testPanel);
    auto made = testBundleCatalogue().instantiate(testPanel, {});
    if (!made.instance) throw std::runtime_error(made.error);
    for (const auto& [symbol, value] : controls) made.instance->setControl(symbol, value);
    plugin.presetData = made.instance->savePreset().bytes;
    return plugin;
}

struct OpenedInterface {
    std::unique_ptr<PluginWindow> window;
    std::uintptr_t ui = 0;
};
OpenedInterface openInterface(const Plugin& plugin, RecordingSong& song) {
    OpenedInterface opened{std::make_unique<PluginWindow>(plugin, song, std::function<void()>{}, testBundleCatalogue())};
    opened.window->show();
    auto& editor = *opened.window->editor();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !editor.isLoading(); }, 20000));
    EXPECT_TRUE(editor.hasPluginInterface());
    opened.ui = interfaceWindow(editor);
    return opened;
}

// What the X server shows of `window` once it has `size` and stops changing; nothing when it does not get there.
std::optional<test::X11Visibility> settledAt(std::uintptr_t window, QSize size) {
    std::optional<test::X11Visibility> seen, before;
    (void)QTest::qWaitFor([&] {
        before = seen;
        seen = test::x11Visibility(window);
        return seen && before && seen->whole == before->whole && seen->visible == before->visible &&
               seen->whole.width == size.width() && seen->whole.height == size.height();
    }, 10000);
    return seen;
}

// Whether `inner` lies inside `outer`.
bool inside(const test::X11Rect& inner, const QRect& outer) {
    return QRect(inner.x, inner.y, inner.width, inner.height).intersected(outer) ==
           QRect(inner.x, inner.y, inner.width, inner.height);
}

// Catches: the window placed once for the default 500x400 and then grown down and right by the
// interface's size, so a tall interface opens partly below the screen, one taller than the screen
// with its bottom out of reach.
TEST(PluginInterfaceGui, ATallInterfaceOpensOnTheScreenWholeOrScrollingToItsEnd) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "embedding needs an X display: run under xvfb-run";
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        const char* what;
        int height;
        bool scrolls;
    };
    for (const auto& c : {Case{"fits once placed", screen.height() - 100, false},
                          Case{"taller than the screen", screen.height() + 300, true}}) {
        SCOPED_TRACE(c.what);
        RecordingSong song;
        auto opened = openInterface(panelWith({{"width", 600}, {"height", float(c.height)}}), song);
        ASSERT_NE(opened.ui, 0u);
        auto& window = *opened.window;
        const auto ui = settledAt(opened.ui, {600, c.height});
        ASSERT_TRUE(ui) << "the interface's window is not viewable";
        ASSERT_EQ(ui->whole.height, c.height);
        const auto frame = test::x11Visibility(window.winId());
        ASSERT_TRUE(frame);
        EXPECT_TRUE(inside(frame->whole, screen)) << "the window lies off the screen: " << ::testing::PrintToString(frame->whole);
        if (!c.scrolls) {
            EXPECT_EQ(ui->visible, ui->whole);
            test::saveCapture(test::screenCapture(window), "editor-tall-interface-whole");
            continue;
        }
        EXPECT_LT(ui->visible.height, ui->whole.height);
        auto* scroll = window.findChild<QScrollArea*>("interfaceScroll");
        ASSERT_NE(scroll, nullptr);
        ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0);
        EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << "the window is not widened for the vertical bar";
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        std::optional<test::X11Visibility> end;
        EXPECT_TRUE(QTest::qWaitFor([&] {
            end = test::x11Visibility(opened.ui);
            return end && end->visible.y + end->visible.height == end->whole.y + end->whole.height;
        }, 5000)) << "the interface's bottom edge is never scrolled into view: " << ::testing::PrintToString(end->visible)
                   << " of " << ::testing::PrintToString(end->whole);
        test::saveCapture(test::screenCapture(window), "editor-taller-than-screen-scrolled");
    }
}

// Catches: the editor's minimum taken once at load, so an interface that grows later (its own zoom)
// is cut to the window it opened in, whether it asks the host or only resizes its own window; and
// a window that stays large once the interface shrinks back.
TEST(PluginInterfaceGui, AnInterfaceThatResizesItselfLaterIsShownWhole) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "embedding needs an X display: run under xvfb-run";
    for (const float announce : {1.0f, 0.0f}) {
        SCOPED_TRACE(announce ? "asks the host" : "only resizes its own window");
        RecordingSong song;
        auto opened = openInterface(panelWith({{"announce", announce}}), song);
        ASSERT_NE(opened.ui, 0u);
        auto& window = *opened.window;
        auto& editor = *window.editor();
        ASSERT_TRUE(settledAt(opened.ui, {320, 160}));
        EXPECT_EQ(window.size(), QSize(500, 400));
        const auto index = [&](const std::string& symbol) {
            for (const auto& parameter : editor.parameters())
                if (parameter.name == symbol) return std::size_t(parameter.id);
            ADD_FAILURE() << "no control " << symbol;
            return std::size_t(0);
        };
        struct Step {
            int width, height;
            QSize window;
        };
        for (const auto& step : {Step{1300, 720, {1300, 780}}, Step{600, 300, {600, 400}}}) {
            editor.updateParameter(index("width"), float(step.width));
            editor.updateParameter(index("height"), float(step.height));
            const auto ui = settledAt(opened.ui, {step.width, step.height});
            ASSERT_TRUE(ui);
            EXPECT_TRUE(QTest::qWaitFor([&] { return window.size() == step.window; }, 5000))
                << window.width() << "x" << window.height() << " for " << step.width << "x" << step.height;
            const auto seen = settledAt(opened.ui, {step.width, step.height});
            ASSERT_TRUE(seen);
            EXPECT_EQ(seen->visible, seen->whole) << "at " << step.width << "x" << step.height;
            if (announce) test::saveCapture(test::screenCapture(window), "editor-interface-resized-" + std::to_string(step.width));
        }
    }
}

// Catches: the editor's instance and interface made at a fixed 48 kHz / 512 frames whatever the
// output's device runs at.
TEST(PluginInterfaceGui, AnEditorRunsAtTheRateAndBlockSizeOfPlayback) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "embedding needs an X display: run under xvfb-run";
    auto& manager = PluginWindowManager::shared();
    manager.setCatalogue(&testBundleCatalogue());
    for (const auto& session : {PluginAvailability::Session{44100, 256}, PluginAvailability::Session{96000, 32}}) {
        SCOPED_TRACE(session.sampleRate);
        manager.setSessionSource([session] { return session; });
        RecordingSong song;
        QPointer<PluginWindow> window = manager.openWindow(songPlugin(testBundleCatalogue(), testPanel), song, {});
        auto& editor = *window->editor();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !editor.isLoading(); }, 20000));
        ASSERT_TRUE(editor.instance());
        EXPECT_EQ(editor.instance()->maxBlockFrames(), session.blockFrames);
        // The panel reports the rate it was made for on its output port 5, once a block has run.
        EXPECT_TRUE(QTest::qWaitFor([&] {
            for (const auto& port : editor.instance()->controlPortValues())
                if (port.port == 5 && port.value == float(session.sampleRate)) return true;
            return false;
        }, 5000)) << "the instance runs at another rate";
        const auto ui = interfaceWindow(editor);
        ASSERT_NE(ui, 0u);
        const auto blocks = std::to_string(session.blockFrames);
        EXPECT_EQ(test::x11TextProperty(ui, "QV_HOST_OPTIONS"),
                  "rate=" + std::to_string(int(session.sampleRate)) + " nominal=" + blocks + " max=" + blocks);
        window->close();
        EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 5000));
    }
    manager.setSessionSource({});
}

// Catches: the editor reading every plug-in folder into a second world of its own to find the interface.
TEST(PluginInterfaceGui, AnEditorFindsTheInterfaceInTheWorldItsInstanceCameFrom) {
    // A search path no other test uses, so no world made for it earlier can hide a new one.
    QTemporaryDir empty;
    const int beforeListing = worldsMade.load();
    PluginCatalogue catalogue(std::string(QV_TEST_LV2_DIR) + ":" + QDir(empty.path()).absolutePath().toStdString());
    const auto gain = songPlugin(catalogue, testGain);
    ASSERT_TRUE(catalogue.instantiate(gain, {}).instance);
    ASSERT_GT(worldsMade.load(), beforeListing) << "the count sees the catalogue's own world";

    const int before = worldsMade.load();
    RecordingSong song;
    PluginWindow window(gain, song, {}, catalogue);
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.editor()->isLoading(); }, 20000));
    EXPECT_TRUE(window.editor()->hasPluginInterface());
    EXPECT_EQ(worldsMade.load(), before);
}

} // namespace
} // namespace qv
