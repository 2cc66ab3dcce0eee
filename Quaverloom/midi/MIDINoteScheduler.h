#pragma once

// When each note of a playback starts and ends, on the song's own frame clock. `play` (main thread)
// builds the sorted lists once; `tick` runs inside the render callback for each block and hands
// out the notes due in it at their frame offsets, so notes are sample-accurate and never drift
// against the audio. The object is not shared between threads: the engine hands it over whole.

#include "MIDIPlaybackTypes.h"
#include "model/ProjectState.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

struct MIDINoteAction {
    enum class Kind : std::uint8_t { noteOn, noteOff };
    Kind kind = Kind::noteOn;
    std::uint32_t track = 0; // index into the tracks handed to `play`
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0; // 0 for a note-off
    std::uint32_t frame = 0;   // offset inside the block
    friend bool operator==(const MIDINoteAction&, const MIDINoteAction&) = default;
};

struct MIDITrackNotes {
    Uuid trackID;
    std::vector<ScheduledMIDINote> notes;
};

class MIDINoteScheduler {
public:
    struct Tick {
        // The song time to report when it moved to another 1/60 s step since the last report.
        std::optional<double> position;
        // Nothing is left to start or end: the playback is over.
        bool finished = false;
    };

    explicit MIDINoteScheduler(int sampleRate = 48000)
        : sampleRate_(sampleRate) {}

    int sampleRate() const { return sampleRate_; }

    // Plays the notes starting at or after `startPosition` (seconds), each delayed by its track's
    // compensation offset. Replaces whatever an earlier `play` left.
    void play(const std::vector<MIDITrackNotes>& tracks, double startPosition,
              const UuidMap<double>& compensationOffsets = {});
    // Forgets every pending note (the caller silences what sounds).
    void stop();

    const std::vector<Uuid>& trackIDs() const { return trackIDs_; }
    std::int64_t startFrame() const { return startFrame_; }
    bool idle() const { return nextOn_ == ons_.size() && nextOff_ == offs_.size(); }

    // The block of `frames` frames beginning at song frame `songFrame` (song time = songFrame /
    // sample rate): calls `sink(const MIDINoteAction&)` for every note starting or ending in it,
    // in frame order. At one frame a note-off of a sounding note goes before a note-on, so a
    // note that ends where the next one of its pitch begins does not cut that one short; a
    // zero-length note still starts before it ends. No allocation.
    template <class Sink> Tick tick(std::int64_t songFrame, std::uint32_t frames, Sink&& sink) noexcept {
        Tick result;
        const double songTime = static_cast<double>(songFrame) / sampleRate_;
        const double snapped = std::round(songTime * 60.0) / 60.0;
        if (snapped != lastReported_) {
            lastReported_ = snapped;
            result.position = songTime;
        }
        const std::int64_t end = songFrame + frames;
        const auto offset = [&](std::int64_t frame) {
            return static_cast<std::uint32_t>(frame > songFrame ? frame - songFrame : 0);
        };
        for (;;) {
            const bool onDue = nextOn_ < ons_.size() && ons_[nextOn_].frame < end;
            const bool offDue = nextOff_ < offs_.size() && offs_[nextOff_].frame < end;
            if (!onDue && !offDue) break;
            bool takeOff = offDue && !onDue;
            if (onDue && offDue) {
                const auto& on = ons_[nextOn_];
                const auto& off = offs_[nextOff_];
                takeOff = off.frame < on.frame || (off.frame == on.frame && off.onIndex < nextOn_);
            }
            if (takeOff) {
                const auto& off = offs_[nextOff_++];
                sink(MIDINoteAction{MIDINoteAction::Kind::noteOff, off.track, off.pitch, 0, offset(off.frame)});
            } else {
                const auto& on = ons_[nextOn_++];
                sink(MIDINoteAction{MIDINoteAction::Kind::noteOn, on.track, on.pitch, on.velocity, offset(on.frame)});
            }
        }
        result.finished = idle();
        return result;
    }

private:
    struct PendingOn {
        std::int64_t frame;
        std::uint32_t track;
        std::uint8_t pitch;
        std::uint8_t velocity;
    };
    struct PendingOff {
        std::int64_t frame;
        std::uint32_t track;
        std::uint8_t pitch;
        std::size_t onIndex; // the note-on it ends
    };

    int sampleRate_;
    std::vector<Uuid> trackIDs_;
    std::vector<PendingOn> ons_;
    std::vector<PendingOff> offs_;
    std::size_t nextOn_ = 0;
    std::size_t nextOff_ = 0;
    std::int64_t startFrame_ = 0;
    double lastReported_ = -1.0;
};

} // namespace qv
