#pragma once

// Recorded note events and their pairing into timed notes. Time stamps come from the monotonic
// clock of the thread that received the event, so recorded timing does not depend on when the
// main thread got round to handling it.

#include <chrono>
#include <cstdint>
#include <vector>

namespace qv {

using MIDITimestamp = std::chrono::steady_clock::time_point;

struct MIDINoteOnEvent {
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0; // never 0: such a note-on is recorded as a note-off
    std::uint8_t channel = 0;
    MIDITimestamp timestamp;
    friend bool operator==(const MIDINoteOnEvent&, const MIDINoteOnEvent&) = default;
};

struct MIDINoteOffEvent {
    std::uint8_t pitch = 0;
    std::uint8_t channel = 0;
    MIDITimestamp timestamp;
    friend bool operator==(const MIDINoteOffEvent&, const MIDINoteOffEvent&) = default;
};

struct PairedMIDINote {
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
    double startTime = 0.0; // seconds from the recording start
    double duration = 0.0;  // seconds
    std::uint8_t channel = 0;
    friend bool operator==(const PairedMIDINote&, const PairedMIDINote&) = default;
};

inline constexpr double kUnreleasedNoteSeconds = 0.5;
inline constexpr double kShortestNoteSeconds = 0.1;

// One note per note-on, in note-on order: it ends at the first note-off in list order of its
// pitch and channel not earlier than it (a note-off may end several notes), else lasts 0.5 s;
// starts before the recording start become 0, durations under 0.1 s become 0.1 s. O(n log n).
std::vector<PairedMIDINote> pairRecordedNotes(const std::vector<MIDINoteOnEvent>& noteOns,
                                              const std::vector<MIDINoteOffEvent>& noteOffs,
                                              MIDITimestamp recordingStart);

} // namespace qv
