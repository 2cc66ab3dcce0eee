#pragma once

// What a song project drives of its audio playback engine. AudioPlaybackService implements it;
// tests put doubles in its place. The transport members default to an engine that holds nothing.

#include "audio/PlaybackTypes.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qv {

class AudioGraph;
class AudioOutput;

class AudioPlaybackDelegate {
public:
    virtual ~AudioPlaybackDelegate() = default;
    virtual void playbackDidStart() = 0;
    virtual void playbackDidPause() = 0;
    virtual void playbackDidStop() = 0;
    virtual void playbackPositionDidChange(double position) = 0;
    virtual void playbackDidFail(const std::exception& error) = 0;
};

class AudioPlaybackServiceProtocol {
public:
    virtual ~AudioPlaybackServiceProtocol() = default;
    virtual bool isPaused() const = 0;
    // Live changes of a track the engine holds; a track it does not hold is left alone.
    virtual void setTrackVolume(const Uuid& trackID, double volume) = 0;
    virtual void setTrackPan(const Uuid& trackID, double pan) = 0;
    // The master volume, and the output mixer's volume when an engine is built.
    virtual void setMasterVolume(float volume) = 0;
    // Output latency of the device in seconds.
    virtual double outputPresentationLatency() const = 0;

    virtual void setDelegate(AudioPlaybackDelegate*) {}
    virtual bool isPlaying() const { return false; }
    virtual bool isPrepared() const { return false; }
    virtual void setPrepared(bool) {}
    // Prepared for exactly this song folder, these tracks and this master chain, volumes and pans
    // aside (a start sets them): an engine prepared for another version of the song is not. An engine
    // that keeps no record of what it was prepared for answers isPrepared().
    virtual bool isPreparedFor(const std::filesystem::path& /*songFolder*/,
                               const std::unordered_map<Uuid, TrackPlaybackData>& /*tracks*/,
                               const std::vector<PluginPlaybackConfig>& /*masterPlugins*/) const {
        return isPrepared();
    }
    // Loads the tracks, instantiates their chains and builds the engine; throws on failure.
    virtual void prepare(const std::filesystem::path& /*songFolder*/,
                         const std::unordered_map<Uuid, TrackPlaybackData>& /*tracks*/,
                         const std::vector<PluginPlaybackConfig>& /*masterPlugins*/) {}
    // prepare without holding up the main thread on what takes long (plug-ins are instantiated off
    // it). `done` runs on the main thread with the failure, or none once prepared; it is dropped
    // unrun when a later preparation or load comes first. This default prepares at once.
    using PreparationDone = std::function<void(std::exception_ptr)>;
    virtual void prepareInBackground(const std::filesystem::path& songFolder,
                                     const std::unordered_map<Uuid, TrackPlaybackData>& tracks,
                                     const std::vector<PluginPlaybackConfig>& masterPlugins, PreparationDone done) {
        try {
            prepare(songFolder, tracks, masterPlugins);
        } catch (...) {
            done(std::current_exception());
            return;
        }
        done(nullptr);
    }
    virtual void play() {}
    virtual void pause() {}
    virtual void resume() {}
    virtual void stop() {}
    // A pause still held ends unreported (the owner keeps its playhead), and the next run starts as
    // one from stop does, its first frame as it is: a recording's backing, whose take is timed from
    // that frame, never plays on from a pause.
    virtual void endPause() {}
    virtual void seek(double /*position*/) {}
    virtual double currentPlaybackPosition() const { return 0.0; }
    virtual double totalDuration() const { return 0.0; }
    // Per loaded track, the summed latency of its active effects, seconds.
    virtual std::unordered_map<Uuid, double> trackLatencies() const { return {}; }
    virtual double masterLatency() const { return 0.0; }
    // Per-track extra start delay in seconds.
    virtual void setCompensationOffsets(std::unordered_map<Uuid, double>) {}
    // Meter reports, on the main thread; empty functions remove them.
    using TrackLevelsHandler = std::function<void(const std::unordered_map<Uuid, TrackAudioLevel>&)>;
    using MasterLevelHandler = std::function<void(const StereoAudioLevel&)>;
    virtual void setLevelHandlers(TrackLevelsHandler, MasterLevelHandler) {}
    // While playing: the device time (AudioDevice::clockTime) at which the listener hears song
    // position `position`, latencies of the chains, the master and the device included; none when
    // not known.
    virtual std::optional<double> heardTimeOfPosition(double /*position*/) const { return std::nullopt; }

    // The song's other bus (its MIDI engine) summed into this engine's main mixer, ahead of the
    // master chain and master volume, on this engine's clock. False when this engine cannot host
    // it (no engine, another output or rate); the bus then plays on its own.
    virtual bool attachBus(const std::shared_ptr<AudioGraph>& /*bus*/, const AudioOutput& /*output*/) { return false; }
    // Once this returns, no block renders the bus any more.
    virtual void detachBus(const AudioGraph* /*bus*/) {}
    // The master chain of a song without audio tracks, for its attached bus to pass through.
    virtual void prepareMasterBus(const std::vector<PluginPlaybackConfig>& /*masterPlugins*/) {}

    // The device frame at which a run started now would begin (the output's clock plus the start
    // lead, and not before the fade-outs of the last runs of this engine and of the buses it hosts
    // are over), read once and handed to both engines so they start on the same frame; none without
    // an engine.
    virtual std::optional<std::int64_t> upcomingStartFrame() const { return std::nullopt; }
    // play and resume at that frame; none: at the engine's own reading of the clock.
    virtual void playAt(std::optional<std::int64_t> /*startFrame*/) { play(); }
    virtual void resumeAt(std::optional<std::int64_t> /*startFrame*/) { resume(); }
};

} // namespace qv
