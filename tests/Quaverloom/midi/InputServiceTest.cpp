/*
 * Checks decoding of MIDI event lists into channel voice messages and the input service built on a
 * fake backend. Packets builds event lists for a sender at a steady-clock time, and decode
 * collects what decodeEventList yields. The fixture gives the fake backend a source list, creates
 * the service with its output captured into log, and settles the Qt event loop, since sources and
 * callbacks reach the service by posts. Tests then select a source, push words from other threads,
 * and check callbacks, recorded events, errors and the calls the fake saw.
 */
#include "midi/MIDIEventDecoding.h"
#include "midi/MIDIInputService.h"
#include "midi/FakeMidiBackend.h"

#include "CaptureStdout.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <thread>

namespace qv {
namespace {

using test::captureStdout;

// A list of one-word-or-more packets from `sender`, received at `nanos` on the steady clock.
struct Packets {
    MidiPacketListBuilder builder;
    // Chains, so one Packets can hold several packets in one list.
    Packets& packet(std::vector<std::uint32_t> words) {
        builder.add(0, words);
        return *this;
    }
    MidiEventList list(std::uint32_t sender, std::int64_t nanos = 0) const { return builder.list(sender, nanos); }
};

std::vector<MIDIChannelVoiceMessage> decode(const MidiEventList& list) {
    std::vector<MIDIChannelVoiceMessage> out;
    decodeEventList(list, [&](const MIDIChannelVoiceMessage& m) { out.push_back(m); });
    return out;
}

TEST(DecodeEventList, EveryType2WordOfEveryPacketInOrder) {
    Packets p;
    p.packet({0x20903C64, 0x10F80000, 0x2B834028})  // note-on; a system word; note-off in group 11
        .packet({0x40903C64, 0x20B10763});          // a MIDI 2.0 word; control change
    const auto got = decode(p.list(1));
    const std::vector<MIDIChannelVoiceMessage> want = {{0x90, 0, 60, 100}, {0x80, 3, 64, 40}, {0xB0, 1, 7, 99}};
    EXPECT_EQ(got, want);
    // An empty list yields no messages.
    EXPECT_TRUE(decode(MidiEventList{}).empty());
}

TEST(DecodeEventList, OnlyTheFirst64WordsOfAPacketAndNothingPastTheList) {
    std::vector<std::uint32_t> long70(70, 0x20903C64);
    Packets p;
    p.packet(long70).packet({0x20803C00});
    auto got = decode(p.list(1));
    // The first packet is cut at 64 of its 70 words; decoding still goes on to the second packet,
    // and its last message is a note-off.
    ASSERT_EQ(got.size(), 65u); // 64 of the first packet, then the second packet where it lies
    EXPECT_EQ(got.back().status, 0x80);

    // A packet that claims more words than the list holds, and a list that claims more packets.
    std::vector<std::uint32_t> words = {0, 0, 1000, 0x20903C64, 0x20903D64};
    // The packet claims 1000 words but only two follow, and decoding stops at the list's end with
    // those two.
    EXPECT_EQ(decode({1, 0, 1, words}).size(), 2u);
    std::vector<std::uint32_t> one = {0, 0, 1, 0x20903C64, 0, 0};
    // The list claims nine packets but holds one, so one message results.
    EXPECT_EQ(decode({1, 0, 9, one}).size(), 1u);
}

struct ServiceFixture : ::testing::Test {
    FakeMidiBackend* fake = nullptr;
    std::unique_ptr<MIDIInputService> service;
    std::string log;

    void TearDown() override {
        // Stopping on teardown may log; capturing keeps that out of the test output.
        captureStdout([&] { service.reset(); });
    }
    void make(std::function<void(FakeMidiBackend&)> script = {}) {
        auto backend = std::make_unique<FakeMidiBackend>();
        fake = backend.get();
        // Entry 0 is not a source and should be dropped; the other two entries lack a
        // manufacturer, and one lacks a name too.
        fake->sourceList = {{midiSourceID(20, 0), {"Keys", "Maker"}},
                            {0, {"not a source", ""}},
                            {midiSourceID(24, 1), {std::nullopt, std::nullopt}},
                            {midiSourceID(28, 0), {"Pads", std::nullopt}}};
        if (script) script(*fake);
        // Creation logs errors, so its output goes into log for tests to search.
        log += captureStdout([&] { service = std::make_unique<MIDIInputService>(std::move(backend)); });
        settle();
    }
    void settle() {
        // Posts from other threads are delivered at once, without waiting for the dispatcher to wake.
        log += captureStdout([] {
            // Posted events are sent before processing so work posted by other threads runs now.
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        });
    }
    void select(std::uint32_t id) {
        // An id not in the published list selects nothing, and later checks then fail on the
        // unchanged state.
        for (const auto& s : service->availableSources())
            if (s.id == id) log += captureStdout([&] { service->selectSource(s); });
    }
};

TEST_F(ServiceFixture, SourcesArePublishedWithReadableNamesAndStableIds) {
    auto backend = std::make_unique<FakeMidiBackend>();
    backend->sourceList = {{midiSourceID(20, 0), {"Keys", "Maker"}}};
    MIDIInputService early(std::move(backend));
    // A service whose event loop has not run yet has published nothing.
    EXPECT_TRUE(early.availableSources().empty()); // published one turn of the event loop later

    make();
    EXPECT_EQ(fake->calls[0], "client Quaverloom");
    EXPECT_EQ(fake->calls[1], "port Input");
    // The test expects midiSourceID(20, 0), (24, 1) and (28, 0) to be 5120, 6145 and 7168; the 0
    // entry is gone, a missing name reads "Unknown" and a missing manufacturer is empty.
    const std::vector<MIDISource> want = {{5120, "Keys", "Maker"}, {6145, "Unknown", ""}, {7168, "Pads", ""}};
    EXPECT_EQ(service->availableSources(), want);
    // With a manufacturer the display name is "manufacturer - name"; without one, just the name.
    EXPECT_EQ(want[0].displayName(), "Maker - Keys");
    EXPECT_EQ(want[2].displayName(), "Pads");
    EXPECT_FALSE(service->selectedSource().has_value());
    EXPECT_EQ(service->lastError(), std::nullopt);

    // A plugged device shows up after the set-up notice; an unrelated notice changes nothing.
    fake->sourceList.push_back({midiSourceID(32, 0), {"New", "Co"}});
    // Notices come from another thread, as from the backend; 99 is not the set-up notice and
    // leaves three sources.
    std::thread([&] { fake->announce(99); }).join();
    settle();
    EXPECT_EQ(service->availableSources().size(), 3u);
    std::thread([&] { fake->announce(); }).join();
    settle();
    EXPECT_EQ(service->availableSources().size(), 4u);
}

TEST_F(ServiceFixture, WithoutASequencerTheClientErrorIsKeptAndListeningReportsTheMissingPort) {
    make([](FakeMidiBackend& f) { f.clientStatus = -2; });
    // The client failure's status is kept as the last error and logged at ERROR.
    EXPECT_EQ(service->lastError(), "Failed to create MIDI client: -2");
    EXPECT_NE(log.find("[MIDI] ERROR: Failed to create MIDI client: -2\n"), std::string::npos) << log;
    EXPECT_EQ(fake->calls, std::vector<std::string>{"client Quaverloom"}); // no port was asked for
    service->startListening();
    // Listening with nothing selected fails before the missing port is reached.
    EXPECT_EQ(service->lastError(), "No MIDI source selected");
    select(midiSourceID(20, 0));
    EXPECT_EQ(service->selectedSource()->id, midiSourceID(20, 0));
    // Selecting still records the source but cannot start without a port.
    EXPECT_EQ(service->lastError(), "MIDI input port not initialized");
    EXPECT_FALSE(service->isListening());
}

TEST_F(ServiceFixture, PortFailureIsReported) {
    make([](FakeMidiBackend& f) { f.portStatus = -12; });
    EXPECT_EQ(service->lastError(), "Failed to create MIDI input port: -12");
    EXPECT_NE(log.find("[MIDI] ERROR: Failed to create MIDI input port: -12\n"), std::string::npos);
}

TEST_F(ServiceFixture, SelectingStopsThenStartsAndAFailedConnectKeepsTheState) {
    make();
    log.clear();
    select(midiSourceID(20, 0));
    EXPECT_TRUE(service->isListening());
    select(midiSourceID(20, 0)); // the same source again
    // Selecting the source already in use stops it and starts it again, logging both.
    EXPECT_EQ(log, "[MIDI] INFO: Started listening to MIDI source: Maker - Keys\n"
                   "[MIDI] INFO: Stopped listening to MIDI source: Maker - Keys\n"
                   "[MIDI] INFO: Started listening to MIDI source: Maker - Keys\n");
    EXPECT_TRUE(service->isListening());

    fake->connectStatus = -16;
    log.clear();
    select(midiSourceID(28, 0));
    EXPECT_EQ(service->lastError(), "Failed to connect to MIDI source: -16");
    EXPECT_EQ(log, "[MIDI] INFO: Stopped listening to MIDI source: Maker - Keys\n"
                   "[MIDI] ERROR: Failed to connect to MIDI source: -16\n");
    EXPECT_FALSE(service->isListening());
    fake->connectStatus = 0;
    select(midiSourceID(28, 0));
    EXPECT_EQ(service->lastError(), std::nullopt); // a good connect clears it
}

TEST_F(ServiceFixture, AVanishedSourceEndsListeningWhateverTheDisconnectSays) {
    make();
    select(midiSourceID(20, 0));
    fake->disconnectStatus = -19;
    service->refreshSources();
    settle();
    // A failing disconnect status changes nothing while the source is still listed.
    EXPECT_TRUE(service->isListening()); // still listed: nothing changes
    fake->sourceList.erase(fake->sourceList.begin());
    service->refreshSources();
    settle();
    EXPECT_FALSE(service->isListening());
    EXPECT_FALSE(service->selectedSource().has_value());
    // Once the source is gone from the list, listening ends and the selection clears whatever the
    // disconnect returned.
    EXPECT_EQ(fake->calls.back(), "disconnect 5120");
}

// Words arrive on another thread; the callbacks run on the main thread in arrival order, only for
// the chosen source, and recorded events carry the time they were received.
TEST_F(ServiceFixture, WordsBecomeCallbacksAndRecordedEvents) {
    make();
    select(midiSourceID(20, 0));
    std::vector<std::string> heard;
    service->setOnNoteOn([&](std::uint8_t p, std::uint8_t v, std::uint8_t c) {
        heard.push_back("on " + std::to_string(p) + " " + std::to_string(v) + " " + std::to_string(c));
    });
    service->setOnNoteOff([&](std::uint8_t p, std::uint8_t c) { heard.push_back("off " + std::to_string(p) + " " + std::to_string(c)); });
    service->setOnControlChange([&](std::uint8_t n, std::uint8_t v, std::uint8_t c) {
        heard.push_back("cc " + std::to_string(n) + " " + std::to_string(v) + " " + std::to_string(c));
    });
    service->startRecording();
    const auto start = *service->recordingStartTime();
    // One second after the recording start, in the steady clock's nanoseconds.
    const std::int64_t t0 = start.time_since_epoch().count() + 1'000'000'000; // one second in
    Packets keys, stranger, late;
    keys.packet({0x20913C64, 0x20B10740}).packet({0x20A13C10, 0x20C10500, 0x20D17F00, 0x20E10040});
    Packets release;
    release.packet({0x20913C00, 0x20823E22});
    stranger.packet({0x20903C64});
    std::thread([&] {
        fake->deliver(keys.list(midiSourceID(20, 0), t0));
        fake->deliver(stranger.list(midiSourceID(28, 0), t0)); // not the chosen source
        // The release arrives 1.25 seconds after the first packets.
        fake->deliver(release.list(midiSourceID(20, 0), t0 + 1'250'000'000));
    }).join();
    // Callbacks are posted to the main thread, so none run until the loop is settled.
    EXPECT_TRUE(heard.empty()); // nothing before the main thread runs
    settle();
    const std::vector<std::string> want = {"on 60 100 1", "cc 7 64 1", "off 60 1", "off 62 2"};
    // Only the chosen source is heard; the stranger's packet adds nothing.
    EXPECT_EQ(heard, want);
    const auto [ons, offs] = service->stopRecording();
    ASSERT_EQ(ons.size(), 1u);
    ASSERT_EQ(offs.size(), 2u);
    const auto notes = pairRecordedNotes(ons, offs, start);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NEAR(notes[0].startTime, 1.0, 1e-9);
    // Start 1.0 comes from t0 lying one second past the start, and duration 1.25 from the gap to
    // the release.
    EXPECT_NEAR(notes[0].duration, 1.25, 1e-9);
    // stopRecording hands over what was kept, so a second call returns nothing.
    EXPECT_TRUE(service->stopRecording().first.empty());

    // Not recording: passed on, not kept.
    heard.clear();
    std::thread([&] { fake->deliver(keys.list(midiSourceID(20, 0), t0)); }).join();
    settle();
    // Outside recording the two callbacks from keys still run, and nothing is kept.
    EXPECT_EQ(heard.size(), 2u);
    service->startRecording();
    EXPECT_TRUE(service->stopRecording().first.empty());
}

TEST_F(ServiceFixture, StepsStillQueuedWhenTheServiceGoesAreDropped) {
    make();
    select(midiSourceID(20, 0));
    int calls = 0;
    service->setOnNoteOn([&](std::uint8_t, std::uint8_t, std::uint8_t) { ++calls; });
    Packets keys;
    keys.packet({0x20903C64});
    // Delivered on the main thread, but the callback is still queued until the loop runs.
    fake->deliver(keys.list(midiSourceID(20, 0)));
    log += captureStdout([&] { service.reset(); });
    settle();
    // The service was destroyed before the queued step ran, so the callback never fires.
    EXPECT_EQ(calls, 0);
}

} // namespace
} // namespace qv
