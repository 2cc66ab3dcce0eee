#pragma once

// What a recording song project uses of the MIDI engine to let the performer hear the notes played
// while they are recorded. MIDIPlaybackService implements it.

#include <cstdint>
#include <utility>
#include <vector>

#include "model/Uuid.h"

namespace qv {

class MIDIRecordingMonitor {
public:
    virtual ~MIDIRecordingMonitor() = default;
    // Gives these tracks (id, program) their samplers ahead of their take, as
    // prepareTrackForMonitoring does, once what they need (the sound bank read, synths made) is
    // readied off the main thread. Returns at once.
    virtual void prepareTracksForMonitoringAhead(const std::vector<std::pair<Uuid, std::uint8_t>>& /*tracks*/) {}
    // Gives the track a General MIDI sampler with `program` when the engine holds none for it;
    // a failure leaves the track silent. Never waits for the sound bank: while it is still being
    // read, the track gets its sampler once it is in.
    virtual void prepareTrackForMonitoring(const Uuid& trackID, std::uint8_t program) = 0;
    // Throws the engine's start error.
    virtual void startEngineIfNeeded() = 0;
    // Plays at once through the track's instrument (its plug-in, else its sampler).
    virtual void playLiveNoteOn(const Uuid& trackID, std::uint8_t pitch, std::uint8_t velocity) = 0;
    virtual void playLiveNoteOff(const Uuid& trackID, std::uint8_t pitch) = 0;
    // Note-off for all 128 notes.
    virtual void silenceTrack(const Uuid& trackID) = 0;
};

} // namespace qv
