#pragma once

// Plays one song's MIDI tracks on the program's output stream: per track an instrument (the General
// MIDI sampler or a plug-in instrument), its effect chain and a track mixer, summed on the service
// mixer, which feeds the song's audio engine ahead of its master chain and fader (on its own, at
// the song's master volume, when there is none to feed). Notes are placed by the scheduler inside the render
// callback, on the device clock, so they keep time with the audio tracks to the sample. Confined to
// the main (Qt) thread; reports arrive there through a 1/60 s poll.

#include "MIDINoteScheduler.h"
#include "MIDIPlaybackServiceProtocol.h"
#include "MIDIRecordingMonitor.h"
#include "log/Logger.h"
#include "audio/EffectFactory.h"
#include "audio/engine/AudioGraph.h"
#include "audio/engine/AudioOutput.h"
#include "model/Error.h"

#include <QObject>
#include <QTimer>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace qv {

class GMSampler;

class MIDIPlaybackError : public Error {
public:
    enum class Kind { engineNotInitialized, soundFontNotFound, samplerCreationFailed };
    explicit MIDIPlaybackError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// A load overtaken by a newer one: it removed what it had built.
class MIDILoadCancelled : public Error {
public:
    MIDILoadCancelled()
        : Error("MIDI track load cancelled by a newer load") {}
};

class MIDIPlaybackService final : public MIDIPlaybackServiceProtocol, public MIDIRecordingMonitor {
public:
    struct TrackInput; // a track's events on their way into the graph
    struct Transport;  // the playback shared with the render callback

    // `bankSearchList` replaces the default SoundFont list (tests name their bank).
    explicit MIDIPlaybackService(AudioOutput& output = AudioOutput::shared(), EffectFactory effects = noEffects(),
                                 std::vector<std::filesystem::path> bankSearchList = {});
    ~MIDIPlaybackService() override;
    MIDIPlaybackService(const MIDIPlaybackService&) = delete;
    MIDIPlaybackService& operator=(const MIDIPlaybackService&) = delete;

    bool setTrackNodeVolume(const Uuid& trackID, float volume) override;
    bool setTrackNodePan(const Uuid& trackID, float pan) override;
    void setProgram(const Uuid& trackID, std::uint8_t program) override;

    void loadTracks(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& tracks) override;
    void loadTracksWithPlugins(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& tracks) override;
    void play(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& tracks, double position) override {
        playAt(tracks, position, std::nullopt);
    }
    void playAt(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& tracks, double position,
                std::optional<std::int64_t> startFrame) override;
    void stop() override;
    bool isPlaying() const override { return isPlaying_; }
    std::optional<double> heardTimeOfPosition(double position) const override;
    std::unordered_map<Uuid, double> trackLatencies() const override;
    void setCompensationOffsets(std::unordered_map<Uuid, double> offsets) override;
    void setLevelHandlers(AudioPlaybackServiceProtocol::TrackLevelsHandler tracks,
                          AudioPlaybackServiceProtocol::MasterLevelHandler master) override;
    void setReports(Reports reports) override { reports_ = std::move(reports); }
    void setMasterVolume(float volume) override;
    void setHostBus(AudioPlaybackServiceProtocol* host) override;
    void setSongFolder(const std::filesystem::path& folder) override { songFolder_ = folder; }
    // Whether the song's audio engine renders this one ahead of its master chain.
    bool isHosted() const { return hostedBy_ != nullptr; }

    void createSamplerTrack(const Uuid& trackID, std::uint8_t program) override;
    void startEngineIfNeeded() override;
    void noteOn(const Uuid& trackID, std::uint8_t pitch, std::uint8_t velocity) override;
    void noteOff(const Uuid& trackID, std::uint8_t pitch) override;
    void allNotesOff(const Uuid& trackID) override;
    void removeTrack(const Uuid& trackID);

    // Monitoring of a recording: the notes played reach the track's instrument at once.
    void prepareTracksForMonitoringAhead(const std::vector<std::pair<Uuid, std::uint8_t>>& tracks) override;
    void prepareTrackForMonitoring(const Uuid& trackID, std::uint8_t program) override;
    void playLiveNoteOn(const Uuid& trackID, std::uint8_t pitch, std::uint8_t velocity) override {
        noteOn(trackID, pitch, velocity);
    }
    void playLiveNoteOff(const Uuid& trackID, std::uint8_t pitch) override { noteOff(trackID, pitch); }
    void silenceTrack(const Uuid& trackID) override;
    // Stops, removes every track and the engine from the output.
    void teardown();

    // One step of the report timer: position, finish, meters, and freeing what the render side let go.
    void poll();

    // Inspection (tests, diagnostics).
    AudioGraph* graph() const { return graph_.get(); }
    // The service's bus, for a renderer that drives it on its own clock (export).
    std::shared_ptr<AudioGraph> bus() const { return graph_; }
    bool isEngineRunning() const { return engineRunning_; }
    std::vector<Uuid> trackIDs() const;
    // The track's effect units in configuration order; none for an effect that failed to load.
    std::vector<std::shared_ptr<Processor>> effectUnits(const Uuid& trackID) const;
    // Whether the track's instrument is the General MIDI sampler.
    bool playsSampler(const Uuid& trackID) const;
    std::shared_ptr<GMSampler> sampler(const Uuid& trackID) const;
    // The pan the track's node plays at; none when the engine holds no such track.
    std::optional<float> trackNodePan(const Uuid& trackID) const {
        const auto it = tracks_.find(trackID);
        if (it == tracks_.end()) return std::nullopt;
        return it->second.controls->pan.load();
    }
    // Device frame at which song time `position` of the current playback sounds.
    std::optional<std::int64_t> runStartFrame() const { return runStartFrame_; }
    // Whether the sound bank is still being read for samplers asked for ahead or awaiting it.
    bool isReadingSoundBank() const { return readingBank_; }

private:
    struct TrackNodes {
        std::shared_ptr<Processor> instrument;
        std::shared_ptr<GMSampler> sampler; // the instrument when it is the sampler
        std::vector<std::shared_ptr<Processor>> effects; // aligned with `configs`; empty slot: failed
        std::vector<PluginPlaybackConfig> configs;
        std::vector<std::shared_ptr<std::atomic<bool>>> bypassed;
        std::shared_ptr<TrackControls> controls;
        std::shared_ptr<TrackInput> input;
    };

    void ensureEngine();
    void stopEngine();
    void restartEngine();
    void publishPlan();
    void applyMasterGain();
    void loadSet(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& tracks, bool withPlugins);
    // Builds one track; false when a newer load took over meanwhile (what it built is removed).
    bool setupTrack(const Uuid& trackID, const MIDITrackPlaybackConfig& config, bool withPlugins,
                    std::uint64_t generation);
    std::shared_ptr<GMSampler> makeSampler(std::uint8_t program, bool logFailure);
    std::optional<std::filesystem::path> soundBankFile() const;
    // Reads the bank and makes `synths` synths on a worker thread; the tracks awaiting the bank get
    // their samplers when it is done (at once without a bank).
    void readSoundBankAhead(std::size_t synths);
    void installAwaitedSamplers();
    std::shared_ptr<Processor> makeUnit(const PluginPlaybackConfig& config, std::string& error);
    void sendAllNotesOff();
    // Ends the run (fading out, or leaving its notes' releases to ring) without reporting; returns the
    // song position after the last frame it sounded, none when no block took it up.
    std::optional<double> endRun(bool fadeOut);
    void installMeterTaps();
    void removeMeterTaps();
    void freeRetiredRuns();

    Logger logger_{"MIDI"};
    AudioOutput& output_;
    EffectFactory effects_;
    std::filesystem::path songFolder_;
    std::vector<std::filesystem::path> bankSearchList_;
    std::shared_ptr<AudioGraph> graph_;
    AudioPlaybackServiceProtocol* host_ = nullptr;     // the bus to feed, when it takes this engine
    AudioPlaybackServiceProtocol* hostedBy_ = nullptr; // the one rendering it now
    bool engineRunning_ = false;
    std::shared_ptr<Transport> transport_;
    std::map<Uuid, TrackNodes> tracks_;
    std::uint64_t loadGeneration_ = 0;
    bool loading_ = false; // the plan is published once, when the whole set stands
    bool readingBank_ = false;
    std::map<Uuid, std::uint8_t> awaitingBank_; // tracks whose sampler waits for the bank
    float masterVolume_ = 1.0f;

    bool isPlaying_ = false;
    std::uint64_t runID_ = 0;
    std::uint64_t reportedPositionSeq_ = 0;
    std::optional<std::int64_t> runStartFrame_;
    double runPosition_ = 0.0; // the song position sounding at runStartFrame_
    std::unordered_map<Uuid, double> compensationOffsets_;
    Reports reports_;

    bool metering_ = false;
    std::vector<std::pair<Uuid, std::shared_ptr<TrackControls>>> tapped_;
    std::unordered_map<Uuid, TrackAudioLevel> trackLevels_;
    StereoAudioLevel masterLevel_ = StereoAudioLevel::silent;
    AudioPlaybackServiceProtocol::TrackLevelsHandler onLevelsUpdated_;
    AudioPlaybackServiceProtocol::MasterLevelHandler onMasterLevelUpdated_;

    QObject guard_; // queued steps die with the service
    QTimer pollTimer_;
};

} // namespace qv
