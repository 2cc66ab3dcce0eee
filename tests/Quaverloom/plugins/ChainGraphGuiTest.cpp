/*
 * GUI tests for the plug-in chain graph view, each built over a RecordingSong that records every
 * edit as a text line in `calls`, so the tests compare those strings rather than a real song. The
 * helpers make plug-ins whose descriptions come from one shared catalogue and find a plug-in's
 * card by its object name. They also send a pointer's press, moves and release straight to a card.
 * Tests that open editors go through the shared PluginWindowManager and close that song's windows
 * at their end.
 */
#include "RecordingSong.h"
#include "plugins/ComponentCodes.h"
#include "plugins/PluginCatalogue.h"
#include "plugins/PluginChainGraphView.h"
#include "plugins/PluginParameterView.h"
#include "plugins/PluginWindowManager.h"
#include "Screenshot.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <filesystem>

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::screenshot;
using test::RecordingSong;
using chain_graph::GraphKind;

// A function-local static, so the catalogue is built once on first use and shared by every test.
// Its path string lists the test LV2 directory first, then the system one, separated by a colon.
PluginCatalogue& catalogue() {
    static PluginCatalogue instance(std::string(QV_TEST_LV2_DIR) + ":/usr/lib/lv2");
    return instance;
}

// The plug-in gets a fresh random id. Its component description is copied from the last catalogue
// entry whose name matches. If nothing matches, as for "Gone Plugin", the description stays
// default-constructed.
Plugin chainPlugin(const std::string& name, std::int64_t order, Uuid track, bool bypassed = false) {
    Plugin plugin;
    plugin.id = Uuid::random();
    plugin.trackID = track;
    plugin.order = order;
    plugin.isBypassed = bypassed;
    plugin.displayName = name;
    for (const auto& entry : catalogue().components())
        if (entry.name == name) plugin.componentDescription = entry.description;
    return plugin;
}

// Cards are found by the object name "card_" plus the plug-in id, so this returns null when the
// graph has no card for that plug-in.
PluginNodeView* card(QWidget& graph, const Plugin& plugin) {
    return graph.findChild<PluginNodeView*>(QString::fromStdString("card_" + plugin.id.toString()));
}

// A sideways drag by dx with the left button held, as a pointer makes it.
void dragCard(QWidget* card, int dx) {
    // Press point in the card's own coordinates; the moves and the release keep y at 35 and shift
    // x only.
    const QPointF start(50, 35);
    const QPointF origin = card->mapToGlobal(start); // the pointer's path does not follow the card
    QMouseEvent press(QEvent::MouseButtonPress, start, origin, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(card, &press);
    // Two moves, halfway then all the way, so a drag of 69 sends moves to local x 84 and 119. The
    // global position moves by the same step from the pressed point.
    for (int step : {dx / 2, dx}) {
        const QPointF at(50 + step, 35);
        QMouseEvent move(QEvent::MouseMove, at, origin + QPointF(step, 0), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(card, &move);
    }
    const QPointF end(50 + dx, 35);
    QMouseEvent release(QEvent::MouseButtonRelease, end, origin + QPointF(dx, 0), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(card, &release);
}

void click(QWidget* card) {
    // A press and release at one point near the card's top, so there is no movement to read as a
    // drag.
    QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(50, 8));
}

TEST(ChainGraphGui, EmptyChainsOfferAddingUnlessReadOnly) {
    RecordingSong song;
    const auto track = Uuid::random();
    PluginChainGraphView graph(GraphKind::track, track, {}, song, false, {}, catalogue());
    graph.resize(500, 220);
    graph.show();
    EXPECT_EQ(graph.findChild<QWidget*>("canvas")->minimumWidth(), 332);
    EXPECT_NE(graph.findChild<QPushButton*>("addFromEmpty"), nullptr);
    EXPECT_NE(graph.findChild<QToolButton*>("addPlugin"), nullptr);
    EXPECT_FALSE(graph.findChild<QLabel*>("latency")->isVisible());
    screenshot(graph, "chain-track-empty");

    // Never shown; findChild still sees its children, so the checks read what the read-only view
    // created.
    PluginChainGraphView readOnly(GraphKind::track, track, {}, song, true, {}, catalogue());
    EXPECT_EQ(readOnly.findChild<QPushButton*>("addFromEmpty"), nullptr);
    EXPECT_EQ(readOnly.findChild<QToolButton*>("addPlugin"), nullptr);

    // A master graph takes no track id and gets its own labels and button text.
    PluginChainGraphView master(GraphKind::master, std::nullopt, {}, song, false, {}, catalogue());
    master.resize(500, 220);
    master.show();
    EXPECT_EQ(master.findChild<QPushButton*>("addFromEmpty")->text(), "Add Effect");
    QStringList texts;
    for (auto* label : master.findChildren<QLabel*>()) texts << label->text();
    for (const auto* expected : {"Master Effects", "Mix", "Out", "No master effects"})
        EXPECT_TRUE(texts.contains(expected)) << expected;
    screenshot(master, "chain-master-empty");
}

// Faults: a card's name cut at its end, so two plug-ins of one family ("... Highpass", "... Lowpass")
// read the same; or cut without the whole name in its tooltip.
TEST(ChainGraphGui, CardsOfOneFamilyReadApart) {
    RecordingSong song;
    const auto track = Uuid::random();
    // Installed plug-ins under the names of a family whose names differ only at their end.
    auto high = chainPlugin("MDA Delay", 0, track), low = chainPlugin("MDA Delay", 1, track);
    high.displayName = "GLAME Butterworth Highpass";
    low.displayName = "GLAME Butterworth Lowpass";
    PluginChainGraphView graph(GraphKind::track, track, {high, low}, song, false, {}, catalogue());
    graph.resize(500, 240);
    graph.show();
    QLabel* names[2] = {card(graph, high)->findChild<QLabel*>("name"), card(graph, low)->findChild<QLabel*>("name")};
    ASSERT_TRUE(names[0] && names[1]);
    EXPECT_NE(names[0]->text().toStdString(), names[1]->text().toStdString());
    // Compares the drawn pixels as well, since two labels can hold different text yet paint the
    // same clipped part.
    EXPECT_NE(names[0]->grab().toImage(), names[1]->grab().toImage()) << "the two cards draw the same name";
    for (auto [label, whole] : {std::pair{names[0], high.displayName}, std::pair{names[1], low.displayName}}) {
        SCOPED_TRACE(whole);
        const QString text = label->text();
        // U+26A0 is the warning sign that prefixes an uninstalled plug-in's name, as the read-only
        // test shows.
        EXPECT_FALSE(text.startsWith(QChar(0x26A0))) << "installed";
        EXPECT_TRUE(text.startsWith("GLAME")) << text.toStdString();
        // Each ends as its name does, and fits its card; a cut name has the whole in its tooltip.
        EXPECT_TRUE(text.endsWith(QString::fromStdString(whole).right(4))) << text.toStdString();
        // Measures the text with the label's own font, alignment and contents rect; the width must
        // not exceed the rect.
        const QRect needed = label->fontMetrics().boundingRect(label->contentsRect(), int(label->alignment()), text);
        EXPECT_LE(needed.width(), label->contentsRect().width()) << text.toStdString();
        // U+2026 is the ellipsis, so only a shortened name must carry the whole name in its
        // tooltip.
        if (text.contains(QChar(0x2026))) {
            EXPECT_TRUE(label->toolTip().contains(QString::fromStdString(whole))) << label->toolTip().toStdString();
        }
    }
    screenshot(graph, "chain-track-one-family");
}

TEST(ChainGraphGui, DraggingACardReordersTheTracksChainBySlots) {
    RecordingSong song;
    int saves = 0;
    const auto track = Uuid::random();
    const auto a = chainPlugin("MDA Delay", 0, track), b = chainPlugin("MDA Overdrive", 1, track, true),
               c = chainPlugin("MDA Limiter", 2, track);
    // 0.0035 s shows as "3.5ms" and the 0 compensation as "+0.0ms" in the latency label.
    song.latencies[track] = {0.0035, 0};
    // Passed as c, a, b; the assertion below checks that the graph orders cards by their order
    // field, not by the list order.
    PluginChainGraphView graph(GraphKind::track, track, {c, a, b}, song, false, [&] { ++saves; }, catalogue());
    graph.resize(700, 240);
    graph.show();
    ASSERT_EQ(graph.chain().front().id, a.id) << "cards follow the chain's order";
    EXPECT_EQ(graph.findChild<QLabel*>("latency")->text(), "Latency: 3.5ms   Compensation: +0.0ms");
    screenshot(graph, "chain-track-three");

    // A 69 px drag records no reorder, while 75 px moves a from slot 0 to 1, so the slot threshold
    // lies between them.
    dragCard(card(graph, a), 69);
    EXPECT_TRUE(song.calls.empty());
    dragCard(card(graph, a), 75);
    EXPECT_EQ(song.calls, (std::vector<std::string>{"reorder " + track.toString() + " 0 1"}));
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(graph.drag().draggingPluginID(), std::nullopt);
    // After the first move the chain is b, a, c. A drag far past the left end puts c, from index
    // 2, into slot 0 instead of going out of range.
    dragCard(card(graph, c), -1000);
    EXPECT_EQ(song.calls.back(), "reorder " + track.toString() + " 2 0");

    // Bypass and remove each record a call and trigger a save, so the four saves are two reorders,
    // the bypass and the remove.
    QTest::mouseClick(card(graph, b)->findChild<QToolButton*>("bypass"), Qt::LeftButton);
    QTest::mouseClick(card(graph, b)->findChild<QToolButton*>("remove"), Qt::LeftButton);
    EXPECT_EQ(song.calls.at(2), "bypass " + b.id.toString());
    EXPECT_EQ(song.calls.at(3), "remove " + b.id.toString());
    EXPECT_EQ(saves, 4);
}

TEST(ChainGraphGui, ReadOnlyChainsOnlyOpenEditorsAndUnavailablePluginsOpenNothing) {
    // The window manager is process-wide, so it needs the catalogue before a tap can open an
    // editor.
    auto& manager = PluginWindowManager::shared();
    manager.setCatalogue(&catalogue());
    RecordingSong song;
    const auto track = Uuid::random();
    const auto a = chainPlugin("MDA Delay", 0, track), missing = chainPlugin("Gone Plugin", 1, track);
    song.unavailable.insert(missing.id);
    PluginChainGraphView graph(GraphKind::track, track, {a, missing}, song, true, {}, catalogue());
    graph.resize(600, 240);
    graph.show();
    // Read-only keeps the bypass button but disables it and drops remove; an unavailable plug-in
    // gets no bypass at all.
    EXPECT_FALSE(card(graph, a)->findChild<QToolButton*>("bypass")->isEnabled());
    EXPECT_EQ(card(graph, a)->findChild<QToolButton*>("remove"), nullptr);
    EXPECT_EQ(card(graph, missing)->findChild<QToolButton*>("bypass"), nullptr);
    EXPECT_EQ(card(graph, missing)->findChild<QLabel*>("name")->text().toStdString(), "⚠ Gone Plugin");
    EXPECT_EQ(card(graph, missing)->toolTip(), "Plugin not installed");
    screenshot(graph, "chain-track-read-only");

    dragCard(card(graph, a), 200);
    EXPECT_TRUE(song.calls.empty());
    // The tap still selects the missing plug-in, but no editor window opens for it.
    click(card(graph, missing));
    EXPECT_EQ(graph.selectedPluginID(), missing.id);
    EXPECT_EQ(manager.window(song.song, missing.id), nullptr);
    click(card(graph, a));
    EXPECT_NE(manager.window(song.song, a.id), nullptr) << "a tap opens the editor in a read-only chain too";
    // Closing this song's windows keeps the shared manager from carrying them into later tests.
    manager.closeSongWindows(song.song);
}

TEST(ChainGraphGui, MasterEditorSavesItsStateAsOneMasterCommit) {
    auto& manager = PluginWindowManager::shared();
    manager.setCatalogue(&catalogue());
    RecordingSong song;
    int saves = 0;
    // 0.004 s renders as "Master Latency: 4.0ms", with no compensation part as on a track.
    song.masterLatency = 0.004;
    const auto delay = chainPlugin("MDA Delay", 0, Plugin::masterTrackID);
    PluginChainGraphView graph(GraphKind::master, std::nullopt, {delay}, song, false, [&] { ++saves; }, catalogue());
    graph.resize(500, 240);
    graph.show();
    EXPECT_EQ(graph.findChild<QLabel*>("latency")->text(), "Master Latency: 4.0ms");
    // Unlike a track card, tapping a master card opens no editor; only its edit button does.
    click(card(graph, delay));
    EXPECT_EQ(manager.window(song.song, delay.id), nullptr) << "a master card opens its editor from its button";
    screenshot(graph, "chain-master-one");

    QTest::mouseClick(card(graph, delay)->findChild<QToolButton*>("edit"), Qt::LeftButton);
    auto* window = manager.window(song.song, delay.id);
    ASSERT_NE(window, nullptr);
    // The editor loads asynchronously; the test waits up to 20 seconds before pressing save.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->editor()->isLoading(); }, 20000));
    QTest::mouseClick(window->editor()->findChild<QPushButton*>("savePreset"), Qt::LeftButton);
    // Saving the preset records one master call and one non-empty preset, and counts as one save.
    EXPECT_EQ(song.calls, (std::vector<std::string>{"master preset " + delay.id.toString()}));
    ASSERT_EQ(song.presets.size(), 1u);
    EXPECT_FALSE(song.presets[0].empty());
    EXPECT_EQ(saves, 1);
    manager.closeSongWindows(song.song);
}

} // namespace
} // namespace qv
