#pragma once

#include "model/Uuid.h"

#include <cstdint>

namespace qv {

// One note of a MIDI track in song seconds, built by the song from a stored note and the tempo.
struct ScheduledMIDINote {
    Uuid noteID;
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
    double startTime = 0.0; // seconds from the start of the song
    double duration = 0.0;  // seconds
    std::uint8_t channel = 0; // kept for the record: playback sends every note on channel 0
    friend bool operator==(const ScheduledMIDINote&, const ScheduledMIDINote&) = default;
};

} // namespace qv
