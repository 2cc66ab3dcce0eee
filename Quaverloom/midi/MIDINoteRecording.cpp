#include "MIDINoteRecording.h"

#include <algorithm>

namespace qv {

namespace {
double seconds(MIDITimestamp::duration d) { return std::chrono::duration<double>(d).count(); }
} // namespace

std::vector<PairedMIDINote> pairRecordedNotes(const std::vector<MIDINoteOnEvent>& noteOns,
                                              const std::vector<MIDINoteOffEvent>& noteOffs,
                                              MIDITimestamp recordingStart) {
    std::vector<PairedMIDINote> notes;
    if (noteOns.empty()) return notes;

    // Note-offs grouped by key (pitch, channel), each group in list order with the running
    // maximum of its time stamps: the first entry whose running maximum reaches a time is the
    // first entry in list order at or after that time, found by binary search.
    struct Off {
        std::uint16_t key;
        std::size_t order;
        MIDITimestamp runningMax;
    };
    std::vector<Off> offs;
    offs.reserve(noteOffs.size());
    for (std::size_t i = 0; i < noteOffs.size(); ++i)
        offs.push_back({static_cast<std::uint16_t>(noteOffs[i].pitch << 8 | noteOffs[i].channel), i, noteOffs[i].timestamp});
    std::stable_sort(offs.begin(), offs.end(), [](const Off& a, const Off& b) { return a.key < b.key; });
    for (std::size_t i = 1; i < offs.size(); ++i)
        if (offs[i].key == offs[i - 1].key) offs[i].runningMax = std::max(offs[i].runningMax, offs[i - 1].runningMax);

    notes.reserve(noteOns.size());
    for (const auto& on : noteOns) {
        const auto key = static_cast<std::uint16_t>(on.pitch << 8 | on.channel);
        const auto [first, last] = std::equal_range(offs.begin(), offs.end(), Off{key, 0, {}},
                                                    [](const Off& a, const Off& b) { return a.key < b.key; });
        const auto match = std::partition_point(first, last, [&](const Off& o) { return o.runningMax < on.timestamp; });
        double duration = match == last ? kUnreleasedNoteSeconds
                                        : seconds(noteOffs[match->order].timestamp - on.timestamp);
        double start = seconds(on.timestamp - recordingStart);
        if (start < 0.0) start = 0.0;
        if (duration < kShortestNoteSeconds) duration = kShortestNoteSeconds;
        notes.push_back({on.pitch, on.velocity, start, duration, on.channel});
    }
    return notes;
}

} // namespace qv
