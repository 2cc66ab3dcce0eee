/*
 * Builds on the main thread the frame-sorted note-on and note-off lists that tick walks in the
 * render callback, and clears them again. play flattens every track into one time-ordered list of
 * entries, then makes one note-on and one note-off per entry. Each note-off remembers the index of
 * its note-on, which tick uses to order the two when they fall on the same frame.
 */
#include "MIDINoteScheduler.h"

#include <algorithm>

namespace qv {

namespace {
// Song seconds to the song frame they fall on. Times outside any song are kept finite.
std::int64_t frameOf(double seconds, int rate) {
    // The clamp keeps llround within int64 range for huge or infinite times; for example, 1.5 s at
    // 48000 Hz gives frame 72000.
    const double frames = std::clamp(seconds * rate, -9.0e15, 9.0e15);
    return std::llround(frames);
}
} // namespace

void MIDINoteScheduler::play(const std::vector<MIDITrackNotes>& tracks, double startPosition,
                             const UuidMap<double>& compensationOffsets) {
    trackIDs_.clear();
    ons_.clear();
    offs_.clear();
    nextOn_ = nextOff_ = 0;
    // Makes the first tick after play report its position.
    lastReported_ = -1.0;
    startFrame_ = frameOf(startPosition, sampleRate_);

    struct Entry {
        double time;
        double duration;
        std::uint32_t track;
        std::uint8_t pitch;
        std::uint8_t velocity;
    };
    std::vector<Entry> entries;
    for (const auto& track : tracks) {
        const auto index = static_cast<std::uint32_t>(trackIDs_.size());
        trackIDs_.push_back(track.trackID);
        const auto found = compensationOffsets.find(track.trackID);
        const double compensation = found == compensationOffsets.end() ? 0.0 : found->second;
        for (const auto& note : track.notes) {
            const double time = note.startTime + compensation;
            if (!(time >= startPosition)) continue; // began before the start (or not a number)
            if (note.pitch > 127) continue;                 // names no key
            // A negative duration puts the note-off on the note-on's frame; tick still sends the
            // note-on first, because its index equals nextOn_ rather than being below it.
            const double duration = note.duration > 0.0 ? note.duration : 0.0;
            // A velocity of 0 would be heard as a note-off.
            const auto velocity = static_cast<std::uint8_t>(std::clamp<int>(note.velocity, 1, 127));
            entries.push_back({time, duration, index, note.pitch, velocity});
        }
    }
    // A stable sort keeps track order, then note order, among equal times, and fixes the index
    // each note-on will have.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });

    ons_.reserve(entries.size());
    offs_.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        ons_.push_back({frameOf(e.time, sampleRate_), e.track, e.pitch, e.velocity});
        // Entry i gives ons_[i], so onIndex i names exactly this note's note-on.
        offs_.push_back({frameOf(e.time + e.duration, sampleRate_), e.track, e.pitch, i});
    }
    // Stable, so note-offs on one frame stay in their note-on order.
    std::stable_sort(offs_.begin(), offs_.end(), [](const PendingOff& a, const PendingOff& b) { return a.frame < b.frame; });
}

void MIDINoteScheduler::stop() {
    // trackIDs_ and startFrame_ are kept; idle() becomes true, so the next tick reports finished.
    ons_.clear();
    offs_.clear();
    nextOn_ = nextOff_ = 0;
}

} // namespace qv
