/*
 * Tests the ALSA sequencer side of the MIDI layer. alsaEventWord turns channel-voice events into
 * 32-bit type-2 words, and isAlsaSetupNotice picks out setup changes. The backend from
 * makeAlsaMidiBackend is driven in one of two ways: without a sequencer device, where each call
 * must fail, or against a real one, where a second client plays a keyboard. Whether /dev/snd/seq
 * exists decides which backend test runs; the other one skips.
 */
#include "AlsaEvents.h"
#include "MidiBackend.h"

#include <gtest/gtest.h>

#include <alsa/asoundlib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace qv {
namespace {

// Builds a value-initialised sequencer event carrying only a note payload, so every other field is
// zero.
snd_seq_event_t noteEvent(int type, int channel, int note, int velocity, int offVelocity = 0) {
    snd_seq_event_t ev{};
    ev.type = static_cast<snd_seq_event_type_t>(type);
    ev.data.note.channel = static_cast<unsigned char>(channel);
    ev.data.note.note = static_cast<unsigned char>(note);
    ev.data.note.velocity = static_cast<unsigned char>(velocity);
    ev.data.note.off_velocity = static_cast<unsigned char>(offVelocity);
    return ev;
}

// Same for controller-style events; param and value stay wide so the cases can pass values beyond
// 7 bits and outside the pitch-bend range.
snd_seq_event_t controlEvent(int type, int channel, unsigned param, int value) {
    snd_seq_event_t ev{};
    ev.type = static_cast<snd_seq_event_type_t>(type);
    ev.data.control.channel = static_cast<unsigned char>(channel);
    ev.data.control.param = param;
    ev.data.control.value = value;
    return ev;
}

// Each expected word reads as 2 for the type, 0 for the group, then status, data1 and data2. For
// example, note-on on channel 0 with note 60 and velocity 100 gives 0x20, 0x90, 0x3C, 0x64. Pitch
// bend adds 8192 and splits the sum into 7-bit halves, low half first, so 0 gives 0x00 0x40, 8191
// gives 0x7F 0x7F, and 99999 gives the same. Controller 300 with value 200 keeps only the low 7
// bits of each, 0x2C and 0x48.
TEST(AlsaEventWord, ChannelVoiceEventsBecomeType2Words) {
    const struct {
        snd_seq_event_t ev;
        std::uint32_t word;
    } cases[] = {
        {noteEvent(SND_SEQ_EVENT_NOTEON, 0, 60, 100), 0x20903C64u},
        {noteEvent(SND_SEQ_EVENT_NOTEON, 15, 127, 0), 0x209F7F00u},
        {noteEvent(SND_SEQ_EVENT_NOTEOFF, 3, 64, 0, 40), 0x20834028u},
        {noteEvent(SND_SEQ_EVENT_KEYPRESS, 1, 61, 9), 0x20A13D09u},
        {controlEvent(SND_SEQ_EVENT_CONTROLLER, 2, 7, 99), 0x20B20763u},
        {controlEvent(SND_SEQ_EVENT_PGMCHANGE, 4, 0, 33), 0x20C42100u},
        {controlEvent(SND_SEQ_EVENT_CHANPRESS, 5, 0, 70), 0x20D54600u},
        {controlEvent(SND_SEQ_EVENT_PITCHBEND, 6, 0, 0), 0x20E60040u},       // centre 8192
        {controlEvent(SND_SEQ_EVENT_PITCHBEND, 6, 0, -8192), 0x20E60000u},
        {controlEvent(SND_SEQ_EVENT_PITCHBEND, 6, 0, 8191), 0x20E67F7Fu},
        {controlEvent(SND_SEQ_EVENT_PITCHBEND, 6, 0, 99999), 0x20E67F7Fu},  // clamped, not wrapped
        {controlEvent(SND_SEQ_EVENT_CONTROLLER, 0, 300, 200), 0x20B02C48u}, // 7-bit data only
    };
    for (const auto& c : cases) {
        const auto word = alsaEventWord(c.ev);
        ASSERT_TRUE(word.has_value()) << int(c.ev.type);
        EXPECT_EQ(*word, c.word) << std::hex << *word;
    }
    // System, timing and port events have no channel-voice word and must give no value.
    for (const int type : {SND_SEQ_EVENT_SYSEX, SND_SEQ_EVENT_CLOCK, SND_SEQ_EVENT_PORT_START, SND_SEQ_EVENT_SONGPOS})
        EXPECT_FALSE(alsaEventWord(controlEvent(type, 0, 0, 0)).has_value()) << type;
    EXPECT_TRUE(isAlsaSetupNotice(SND_SEQ_EVENT_PORT_START));
    EXPECT_TRUE(isAlsaSetupNotice(SND_SEQ_EVENT_CLIENT_EXIT));
    EXPECT_FALSE(isAlsaSetupNotice(SND_SEQ_EVENT_NOTEON));
}

bool sequencerPresent() { return std::filesystem::exists("/dev/snd/seq"); }

// Without a sequencer device (as in CI) the client cannot be made and every later call says so.
TEST(AlsaMidiBackend, WithoutSequencerEveryCallFailsWithAStatus) {
    if (sequencerPresent()) GTEST_SKIP() << "a sequencer exists here; the working path runs instead";
    auto backend = makeAlsaMidiBackend();
    const int status = backend->createClient("Quaverloom", [](std::uint32_t) {});
    EXPECT_LT(status, 0);
    // createClient is expected to return -ENOENT, the code for an absent device node; calls made
    // afterwards, with no client, return -ENODEV or come back empty.
    EXPECT_EQ(status, -ENOENT);
    EXPECT_EQ(backend->createInputPort("Input", [](const MidiEventList&) {}), -ENODEV);
    EXPECT_TRUE(backend->sources().empty());
    EXPECT_FALSE(backend->properties(midiSourceID(20, 0)).name.has_value());
    EXPECT_EQ(backend->connectSource(midiSourceID(20, 0)), -ENODEV);
    backend->disposeClient();
}

// A second client stands in for a keyboard: it is listed under its stable id, its events arrive as
// type-2 words with its id as sender, and it cannot subscribe itself to our port.
TEST(AlsaMidiBackend, WorkingPathWithARealSequencer) {
    if (!sequencerPresent()) GTEST_SKIP() << "no /dev/snd/seq; the failure path runs instead";
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> received; // sender, word
    // The callbacks may run off the test thread, so received and notices are read and written only
    // under mutex, with cv waking the waits below.
    int notices = 0;

    auto backend = makeAlsaMidiBackend();
    ASSERT_EQ(backend->createClient("Quaverloom", [&](std::uint32_t id) {
        std::lock_guard l(mutex);
        if (id == kMidiSetupChanged) ++notices;
        cv.notify_all();
    }), 0);
    ASSERT_EQ(backend->createInputPort("Input", [&](const MidiEventList& list) {
        std::lock_guard l(mutex);
        ASSERT_EQ(list.numPackets, 1u);
        ASSERT_EQ(list.words.size(), 4u);
        received.emplace_back(list.sender, list.words[3]);
        cv.notify_all();
    }), 0);

    snd_seq_t* keyboard = nullptr;
    ASSERT_EQ(snd_seq_open(&keyboard, "default", SND_SEQ_OPEN_DUPLEX, 0), 0);
    snd_seq_set_client_name(keyboard, "Test Keys");
    const int port = snd_seq_create_simple_port(keyboard, "Keys Out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                                 SND_SEQ_PORT_TYPE_MIDI_GENERIC);
    ASSERT_GE(port, 0);
    const auto id = midiSourceID(snd_seq_client_id(keyboard), port);
    {
        std::unique_lock l(mutex);
        // Waits up to 5 s for the backend to report the new port as a setup change before
        // sources() is queried, so the listing can already include it.
        EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return notices > 0; }));
    }
    const auto list = backend->sources();
    EXPECT_NE(std::find(list.begin(), list.end(), id), list.end());
    const auto props = backend->properties(id);
    // The port name becomes the source name, and the client name becomes its manufacturer.
    EXPECT_EQ(props.name, "Keys Out");
    EXPECT_EQ(props.manufacturer, "Test Keys");

    ASSERT_EQ(backend->connectSource(id), 0);
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, port);
    snd_seq_ev_set_subs(&ev);
    // Sent directly to the port's subscribers without a queue, so it arrives only through the
    // connection made just above.
    snd_seq_ev_set_direct(&ev);
    snd_seq_ev_set_noteon(&ev, 2, 64, 90);
    snd_seq_event_output_direct(keyboard, &ev);
    {
        std::unique_lock l(mutex);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return !received.empty(); }));
        EXPECT_EQ(received[0].first, id);
        EXPECT_EQ(received[0].second, 0x20924059u);
    }
    EXPECT_EQ(backend->disconnectSource(id), 0);

    // Nobody else may route into our input port.
    snd_seq_port_subscribe_t* sub;
    snd_seq_port_subscribe_alloca(&sub);
    snd_seq_addr_t sender{static_cast<unsigned char>(snd_seq_client_id(keyboard)), static_cast<unsigned char>(port)};
    // Our port: the first one of the client whose name we gave.
    snd_seq_client_info_t* info;
    snd_seq_client_info_alloca(&info);
    int ours = -1;
    // Client -1 starts the enumeration from the first client; the loop keeps the last client whose
    // name matches.
    snd_seq_client_info_set_client(info, -1);
    while (snd_seq_query_next_client(keyboard, info) >= 0)
        if (std::string(snd_seq_client_info_get_name(info)) == "Quaverloom") ours = snd_seq_client_info_get_client(info);
    ASSERT_GE(ours, 0);
    EXPECT_EQ(std::find(list.begin(), list.end(), midiSourceID(ours, 0)), list.end()); // not a source
    snd_seq_addr_t dest{static_cast<unsigned char>(ours), 0};
    snd_seq_port_subscribe_set_sender(sub, &sender);
    snd_seq_port_subscribe_set_dest(sub, &dest);
    // Asking to route the keyboard's port into ours must be refused by the sequencer.
    EXPECT_LT(snd_seq_subscribe_port(keyboard, sub), 0);

    backend->disposeClient();
    snd_seq_close(keyboard);
}

} // namespace
} // namespace qv
