#pragma once

// What a song project drives of its MIDI playback engine. MIDIPlaybackService implements it; tests
// put doubles in its place. The members with bodies describe an engine that holds nothing.

#include "audio/AudioPlaybackServiceProtocol.h"
#include "audio/PlaybackTypes.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_map>

namespace qv {

class MIDIPlaybackServiceProtocol {
public:
    virtual ~MIDIPlaybackServiceProtocol() = default;
    // Sets the live volume or pan of the track's mixer node, else its sampler node; false when the
    // engine holds neither for that track.
    virtual bool setTrackNodeVolume(const Uuid& trackID, float volume) = 0;
    virtual bool setTrackNodePan(const Uuid& trackID, float pan) = 0;
    // Reloads the track's General MIDI sampler with the program; a track without one is left alone.
    virtual void setProgram(const Uuid& trackID, std::uint8_t program) = 0;

    // Transport. Loads throw on failure.
    virtual void loadTracks(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& /*tracks*/) {}
    virtual void loadTracksWithPlugins(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& /*tracks*/) {}
    virtual void play(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& /*tracks*/, double /*position*/) {}
    // The run's first frame sounds at device frame `startFrame` (the frame the audio engine starts
    // on); none: the engine's own reading of the clock.
    virtual void playAt(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& tracks, double position,
                        std::optional<std::int64_t> /*startFrame*/) {
        play(tracks, position);
    }
    virtual void stop() {}
    virtual bool isPlaying() const { return false; }
    // While playing: the device time (AudioDevice::clockTime) at which the listener hears song
    // position `position` of the current run, latencies of the chains, the host's master chain and
    // the device included; none when not known.
    virtual std::optional<double> heardTimeOfPosition(double /*position*/) const { return std::nullopt; }
    virtual std::unordered_map<Uuid, double> trackLatencies() const { return {}; }
    virtual void setCompensationOffsets(std::unordered_map<Uuid, double>) {}
    virtual void setLevelHandlers(AudioPlaybackServiceProtocol::TrackLevelsHandler,
                                  AudioPlaybackServiceProtocol::MasterLevelHandler) {}

    // The owner's reports, on the main thread: the song position on the 1/60 s grid (and, inside
    // `stop`, the position after the last frame the run sounded, its fade-out included), a stop
    // (inside `stop`) and the end of the last note. Empty functions remove them.
    struct Reports {
        std::function<void(double)> positionDidChange;
        std::function<void()> didStop;
        std::function<void()> didFinish;
    };
    virtual void setReports(Reports) {}
    // The song's master fader: MIDI is heard through it like audio.
    virtual void setMasterVolume(float) {}
    // The song's audio engine, whose main mixer this engine feeds (so MIDI passes the master chain
    // and fader); none, or one that cannot host it: this engine plays on the output by itself.
    virtual void setHostBus(AudioPlaybackServiceProtocol* /*host*/) {}
    // The song's folder: paths in its plug-ins' preset state resolve inside it, from the next load on.
    virtual void setSongFolder(const std::filesystem::path& /*folder*/) {}

    // Live monitoring: a sampler track made outside a load (an existing one is rebuilt), a running
    // engine, and notes sent at once. Throw on failure.
    virtual void createSamplerTrack(const Uuid& /*trackID*/, std::uint8_t /*program*/) {}
    virtual void startEngineIfNeeded() {}
    virtual void noteOn(const Uuid& /*trackID*/, std::uint8_t /*pitch*/, std::uint8_t /*velocity*/) {}
    virtual void noteOff(const Uuid& /*trackID*/, std::uint8_t /*pitch*/) {}
    virtual void allNotesOff(const Uuid& /*trackID*/) {}
};

} // namespace qv
