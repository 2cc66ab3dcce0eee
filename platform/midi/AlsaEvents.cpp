/*
 * Turns one ALSA sequencer event into a type-2 packet word, or tells whether a system announce
 * event is a set-up change. Both are pure functions that the receive thread calls once per event.
 */
#include "AlsaEvents.h"

#include "MidiBackend.h"

namespace qv {

std::optional<std::uint32_t> alsaEventWord(const snd_seq_event_t& ev) {
    // Note events keep their channel in the note member of the event union; it is masked to 4
    // bits.
    const auto ch = static_cast<std::uint8_t>(ev.data.note.channel & 0x0F);
    const auto byte = [](int v) { return static_cast<std::uint8_t>(v & 0x7F); };
    switch (ev.type) {
    case SND_SEQ_EVENT_NOTEON:
        return umpChannelVoiceWord(0x90 | ch, byte(ev.data.note.note), byte(ev.data.note.velocity));
    case SND_SEQ_EVENT_NOTEOFF:
        return umpChannelVoiceWord(0x80 | ch, byte(ev.data.note.note), byte(ev.data.note.off_velocity));
    case SND_SEQ_EVENT_KEYPRESS:
        return umpChannelVoiceWord(0xA0 | ch, byte(ev.data.note.note), byte(ev.data.note.velocity));
    }
    // Controller-type events use the control member of the union instead, so the channel is read
    // again from there.
    const auto cch = static_cast<std::uint8_t>(ev.data.control.channel & 0x0F);
    switch (ev.type) {
    case SND_SEQ_EVENT_CONTROLLER:
        return umpChannelVoiceWord(0xB0 | cch, byte(static_cast<int>(ev.data.control.param)), byte(ev.data.control.value));
    case SND_SEQ_EVENT_PGMCHANGE:
        // Program change and channel pressure have a single data byte; the second is sent as 0.
        return umpChannelVoiceWord(0xC0 | cch, byte(ev.data.control.value), 0);
    case SND_SEQ_EVENT_CHANPRESS:
        return umpChannelVoiceWord(0xD0 | cch, byte(ev.data.control.value), 0);
    case SND_SEQ_EVENT_PITCHBEND: {
        // ALSA gives pitch bend signed around 0, from -8192 to 8191. Adding 8192 gives the 14-bit
        // unsigned form, clamped to 0..16383 and split into low then high 7 bits. For example 0
        // becomes 8192, giving data bytes 0 and 64.
        int v = ev.data.control.value + 8192;
        v = v < 0 ? 0 : (v > 16383 ? 16383 : v);
        return umpChannelVoiceWord(0xE0 | cch, byte(v), byte(v >> 7));
    }
    default:
        return std::nullopt;
    }
}

bool isAlsaSetupNotice(int type) {
    switch (type) {
    case SND_SEQ_EVENT_CLIENT_START:
    case SND_SEQ_EVENT_CLIENT_EXIT:
    case SND_SEQ_EVENT_CLIENT_CHANGE:
    case SND_SEQ_EVENT_PORT_START:
    case SND_SEQ_EVENT_PORT_EXIT:
    case SND_SEQ_EVENT_PORT_CHANGE:
        return true;
    default:
        return false;
    }
}

} // namespace qv
