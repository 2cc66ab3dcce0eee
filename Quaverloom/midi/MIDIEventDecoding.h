#pragma once

// Reading the packet lists of the input port: MIDI 1.0 channel-voice words (message type 2).

#include "midi/MidiBackend.h"

#include <cstdint>

namespace qv {

struct MIDIChannelVoiceMessage {
    std::uint8_t status = 0;  // high nibble: 0x80, 0x90, ... 0xE0
    std::uint8_t channel = 0; // 0-15
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    friend bool operator==(const MIDIChannelVoiceMessage&, const MIDIChannelVoiceMessage&) = default;
};

inline constexpr std::uint32_t kMaxWordsPerPacket = 64;

// Visits the claimed packets in order and, in each, up to its first 64 words, calling
// `sink(const MIDIChannelVoiceMessage&)` for every type-2 word (the group is ignored). A packet
// whose header or word count runs past the list ends the walk there: nothing outside the list is
// read.
template <class Sink> void decodeEventList(const MidiEventList& list, Sink&& sink) {
    std::size_t at = 0;
    const std::size_t size = list.words.size();
    for (std::uint32_t p = 0; p < list.numPackets; ++p) {
        if (size - at < 3) return; // time stamp (two words) and count
        const std::uint32_t count = list.words[at + 2];
        at += 3;
        const std::size_t available = size - at;
        const std::size_t examined = std::min<std::size_t>({count, kMaxWordsPerPacket, available});
        for (std::size_t i = 0; i < examined; ++i) {
            const std::uint32_t w = list.words[at + i];
            if ((w >> 28) != 0x2) continue;
            sink(MIDIChannelVoiceMessage{static_cast<std::uint8_t>((w >> 16) & 0xF0), static_cast<std::uint8_t>((w >> 16) & 0x0F),
                                         static_cast<std::uint8_t>((w >> 8) & 0xFF), static_cast<std::uint8_t>(w & 0xFF)});
        }
        if (count > available) return;
        at += count;
    }
}

} // namespace qv
