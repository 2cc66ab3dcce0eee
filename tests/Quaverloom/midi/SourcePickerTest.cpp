// The MIDI source picker over the input service with a scripted sequencer.

#include "midi/FakeMidiBackend.h"
#include "midi/MIDIInputService.h"
#include "midi/editor/MIDISourcePicker.h"

#include "CaptureStdout.h"
#include "Screenshot.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>

#include <gtest/gtest.h>

namespace qv {
namespace {

struct Picker {
    FakeMidiBackend* fake = nullptr;
    std::unique_ptr<MIDIInputService> service;
    explicit Picker(std::vector<FakeMidiBackend::Source> sources) {
        auto backend = std::make_unique<FakeMidiBackend>();
        fake = backend.get();
        fake->sourceList = std::move(sources);
        test::captureStdout([&] { service = std::make_unique<MIDIInputService>(std::move(backend)); });
        settle();
    }
    ~Picker() {
        test::captureStdout([&] { service.reset(); });
    }
    void settle() {
        test::captureStdout([] {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        });
    }
};

// Faults caught: an empty list shown as a blank scroll view, a refresh that finds a source but
// leaves the empty state up, a button that names nothing.
TEST(MIDISourcePicker, EmptyThenListedAfterARefresh) {
    Picker p({});
    MIDISourcePickerButton button(*p.service);
    button.show();
    EXPECT_EQ(button.findChild<QLabel*>("sourceName")->text(), "MIDI Input");
    EXPECT_EQ(button.toolTip(), "Select MIDI input device");
    button.click();
    ASSERT_NE(button.popover(), nullptr);
    auto* view = button.popover()->findChild<MIDISourcePickerView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->findChild<QWidget*>("empty")->isVisible());
    EXPECT_FALSE(view->findChild<QScrollArea*>("sources")->isVisible());
    EXPECT_GE(button.popover()->width(), 280);
    test::screenshot(*button.popover(), "midi_source_picker_empty");

    p.fake->sourceList = {{midiSourceID(20, 0), {"Keys", "Maker"}}, {midiSourceID(24, 0), {"Pads", std::nullopt}}};
    test::captureStdout([&] { view->findChild<QToolButton*>("refresh")->click(); });
    p.settle();
    EXPECT_FALSE(view->findChild<QWidget*>("empty")->isVisible());
    EXPECT_TRUE(view->findChild<QScrollArea*>("sources")->isVisible());
    test::screenshot(*button.popover(), "midi_source_picker_listed");
}

// Faults caught: a click that does not listen at once, the listening mark or tooltip shown after a
// failed connect, the error hidden, the popover closing on a choice.
TEST(MIDISourcePicker, ChoosingListensAndAFailedConnectShowsItsError) {
    Picker p({{midiSourceID(20, 0), {"Keys", "Maker"}}, {midiSourceID(24, 0), {"Pads", std::nullopt}}});
    MIDISourcePickerButton button(*p.service);
    button.show();
    button.click();
    auto* popover = button.popover();
    ASSERT_NE(popover, nullptr);
    test::captureStdout([&] { popover->findChild<QPushButton*>(QStringLiteral("source%1").arg(midiSourceID(20, 0)))->click(); });
    p.settle();
    EXPECT_TRUE(p.service->isListening());
    EXPECT_EQ(button.popover(), popover);
    EXPECT_NE(popover->findChild<QLabel*>("listening"), nullptr);
    EXPECT_EQ(button.findChild<QLabel*>("sourceName")->text(), "Maker - Keys");
    EXPECT_EQ(button.toolTip(), "MIDI input: Maker - Keys");
    test::screenshot(*popover, "midi_source_picker_listening");

    p.fake->connectStatus = -19;
    test::captureStdout([&] { popover->findChild<QPushButton*>(QStringLiteral("source%1").arg(midiSourceID(24, 0)))->click(); });
    p.settle();
    EXPECT_FALSE(p.service->isListening());
    EXPECT_NE(popover->findChild<QLabel*>("chosen"), nullptr);
    EXPECT_EQ(popover->findChild<QLabel*>("listening"), nullptr);
    EXPECT_EQ(button.findChild<QLabel*>("sourceName")->text(), "Pads");
    EXPECT_EQ(button.toolTip(), "Select MIDI input device");
    auto* error = popover->findChild<QLabel*>("error");
    EXPECT_TRUE(error->isVisible());
    EXPECT_FALSE(error->text().isEmpty());
    test::screenshot(*popover, "midi_source_picker_failed");
}

} // namespace
} // namespace qv
