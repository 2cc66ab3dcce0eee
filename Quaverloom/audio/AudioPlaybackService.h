#pragma once

// Plays one song's audio tracks on the process's output stream: per track a streamed player, its
// effect chain and a mixer, summed on the song's bus with the master chain and master gain.
// Confined to the main (Qt) thread; reports through its delegate and callbacks on that thread.

#include "audio/AudioPlaybackServiceProtocol.h"
#include "audio/EffectFactory.h"
#include "audio/PlaybackTypes.h"
#include "audio/Spectrum.h"
#include "audio/engine/AudioGraph.h"
#include "audio/engine/AudioOutput.h"
#include "audio/engine/FragmentStreamer.h"
#include "log/Logger.h"
#include "model/Error.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv {

class PlaybackError : public Error {
public:
    enum class Kind { engineSetupFailed, noAudioLoaded, fileNotFound };
    explicit PlaybackError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Free functions shared with the MIDI playback engine.
struct ChainLink {
    std::shared_ptr<Processor> processor;
    bool isBypassed = false;
};
// The effects of `processors` whose paired configuration is not bypassed, in order, as graph slots.
std::vector<EffectSlot> connectPluginChain(const std::vector<std::shared_ptr<Processor>>& processors,
                                           const std::vector<PluginPlaybackConfig>& configs);
double sumActivePluginLatency(const std::vector<double>& latencies, const std::vector<bool>& bypassed);

class AudioPlaybackService : public AudioPlaybackServiceProtocol {
public:
    using Clock = std::function<double()>; // seconds, for the meter throttle

    explicit AudioPlaybackService(AudioOutput& output = AudioOutput::shared(), EffectFactory effects = noEffects());
    ~AudioPlaybackService() override;
    AudioPlaybackService(const AudioPlaybackService&) = delete;
    AudioPlaybackService& operator=(const AudioPlaybackService&) = delete;

    // The owner clears it before it goes away.
    AudioPlaybackDelegate* delegate = nullptr;
    std::function<void(const std::unordered_map<Uuid, TrackAudioLevel>&)> onLevelsUpdated;
    std::function<void(const StereoAudioLevel&)> onMasterLevelUpdated;
    using SpectrumHandler = std::function<void(const std::vector<float>&)>;
    // Band levels while playing, an empty list once stopped or paused; main thread.
    SpectrumHandler onSpectrumDataUpdated;
    // Taken by every engine whose own handler is empty: the program's one analyzer window shows
    // what plays, and the song project that owns the engine does not hand it out. It hears which
    // engine the bands come from, so it can keep to one song's.
    using ProgramSpectrumHandler = std::function<void(const AudioPlaybackService& source, const std::vector<float>&)>;
    static void setProgramSpectrumHandler(ProgramSpectrumHandler handler);
    // Per-track extra start delay in seconds (latency compensation), set by the song project.
    std::unordered_map<Uuid, double> compensationOffsets;
    void setDelegate(AudioPlaybackDelegate* d) override { delegate = d; }
    void setLevelHandlers(TrackLevelsHandler tracks, MasterLevelHandler master) override {
        onLevelsUpdated = std::move(tracks);
        onMasterLevelUpdated = std::move(master);
    }
    void setCompensationOffsets(std::unordered_map<Uuid, double> offsets) override {
        compensationOffsets = std::move(offsets);
    }

    bool isPlaying() const override { return isPlaying_; }
    bool isPaused() const override { return isPaused_; }
    bool isPrepared() const override { return isPrepared_; }
    void setPrepared(bool prepared) override { isPrepared_ = prepared; }
    bool isPreparedFor(const std::filesystem::path& songFolder, const std::unordered_map<Uuid, TrackPlaybackData>& tracks,
                       const std::vector<PluginPlaybackConfig>& masterPlugins) const override;
    double currentPlaybackPosition() const override { return currentPlaybackPosition_; }
    double totalDuration() const override { return totalDuration_; }
    const std::set<Uuid>& completedTracks() const { return completedTracks_; }
    std::vector<Uuid> loadedTrackIDs() const;

    // Throws AudioFileError when an existing fragment file cannot be opened.
    void loadTracks(const std::filesystem::path& songFolder, const std::unordered_map<Uuid, TrackPlaybackData>& tracks,
                    const std::vector<PluginPlaybackConfig>& masterPlugins);
    // Waits for instances being made in the background and makes the rest on the caller's thread.
    void prepare(const std::filesystem::path& songFolder, const std::unordered_map<Uuid, TrackPlaybackData>& tracks,
                 const std::vector<PluginPlaybackConfig>& masterPlugins) override;
    // The engine stays as it is until the song's files are read and the instances the new chains
    // lack are made, on a thread of the service's own; then the engine is built on the main thread
    // and `done` runs. A run that plays by then is left alone and the preparation dropped unrun (its
    // instances are kept); a pause ends unreported, so the owner's playhead stays where it paused.
    void prepareInBackground(const std::filesystem::path& songFolder,
                             const std::unordered_map<Uuid, TrackPlaybackData>& tracks,
                             const std::vector<PluginPlaybackConfig>& masterPlugins, PreparationDone done) override;
    // Reuses the instance of every plug-in whose codes and preset are those it was made with (its
    // bypass may differ); makes the others.
    void instantiatePlugins();
    // Effects kept between preparations are made again once this changes.
    void setEffectVersion(EffectVersion version) { effectVersion_ = std::move(version); }
    void buildEngine();

    void play() override { playAt(std::nullopt); }
    void pause() override;
    void resume() override { resumeAt(std::nullopt); }
    void playAt(std::optional<std::int64_t> startFrame) override;
    void resumeAt(std::optional<std::int64_t> startFrame) override;
    std::optional<std::int64_t> upcomingStartFrame() const override;
    bool attachBus(const std::shared_ptr<AudioGraph>& bus, const AudioOutput& output) override;
    void detachBus(const AudioGraph* bus) override;
    void prepareMasterBus(const std::vector<PluginPlaybackConfig>& masterPlugins) override;
    // Device frame at which the current run's start position sounds.
    std::optional<std::int64_t> runStartFrame() const { return runStartFrame_; }
    void stop() override;
    void endPause() override;
    void seek(double position) override;
    void setTrackVolume(const Uuid& trackID, double volume) override;
    void setTrackPan(const Uuid& trackID, double pan) override;
    void setTrackPluginBypassed(const Uuid& trackID, std::size_t index, bool bypassed);
    float masterVolume() const { return masterVolume_; }
    void setMasterVolume(float volume) override;

    std::unordered_map<Uuid, double> trackLatencies() const override;
    double masterLatency() const override;
    // Output latency of the device in seconds.
    double outputPresentationLatency() const override;
    std::optional<double> heardTimeOfPosition(double position) const override;

    // One tick of the position timer; also counts completions and notices a failed device.
    void updatePlaybackPosition();
    // Collects the meters, the onset and (when due) the spectrum while a run plays; the meter timer
    // calls it.
    void pollLevels();
    // Stops the meter timer and reports the meters fallen (and the spectrum cleared when this engine
    // fed it) on the event loop.
    void resetLevels();
    // Whether the meter timer runs: only while a run plays.
    bool isMetering() const { return meterTimer_.isActive(); }

    // Tests: the bus and the clock of the meter throttle.
    AudioGraph* graph() const { return graph_.get(); }
    FragmentStreamer* streamer() const { return streamer_.get(); }
    void setClock(Clock clock) { clock_ = std::move(clock); }
    const std::unordered_map<Uuid, double>& scheduledStartOffsets() const { return scheduledStartOffsets_; }
    // A background preparation waits for its instances or for its turn.
    bool isPreparingInBackground() const;

private:
    struct TrackFile {
        std::filesystem::path path;
        int sampleRate = 0;
        std::int64_t frames = 0;
        double startTime = 0;
        double duration = 0; // playable seconds
    };
    struct TrackAudio {
        Uuid trackID;
        std::vector<TrackFile> files;
        double duration = 0;
        double volume = 1;
        double pan = 0;
        std::vector<std::shared_ptr<Processor>> pluginNodes;
        std::vector<PluginPlaybackConfig> pluginConfigs;
        std::vector<std::shared_ptr<std::atomic<bool>>> bypassFlags;
        std::shared_ptr<TrackControls> controls;
        std::int64_t endFrame = 0; // of the current run, from its start
    };

    // The tracks as read from the song's files, for a load to install; any thread.
    struct ReadTracks {
        std::vector<TrackAudio> tracks;
        double totalDuration = 0;
        std::vector<std::string> warnings;
    };
    // Throws AudioFileError when an existing fragment file cannot be opened.
    static ReadTracks readTracks(const std::filesystem::path& songFolder,
                                 const std::unordered_map<Uuid, TrackPlaybackData>& tracks);
    // What a load does before its tracks come: the run or pause ends, the engine goes.
    void unload(const std::filesystem::path& songFolder, const std::vector<PluginPlaybackConfig>& masterPlugins);
    void installTracks(ReadTracks read);
    // The engine for the tracks installed, once their chains' instances are made or kept.
    void finishPreparation(const std::filesystem::path& songFolder,
                           const std::unordered_map<Uuid, TrackPlaybackData>& tracks,
                           const std::vector<PluginPlaybackConfig>& masterPlugins);

    void publishPlan(const std::vector<std::shared_ptr<PlayerFeed>>* feeds);
    void scheduleTracks(double startPosition);
    void logScheduleSummary(double startPosition);
    void startRun(const char* context, std::optional<std::int64_t> startFrame);
    // Publishes the current plan again with the attached buses.
    void republishBuses();
    void startPlaybackTimer();
    void stopPlaybackTimer();
    void handlePlaybackFinished();
    void armOnsetDiagnostics(const std::string& context);
    void clearOnsetDiagnostics();
    void teardownEngine();
    // What stop does, unreported: the run or pause ends and the position goes back to 0.
    void halt();
    void ensureGraph();
    // The program's one stream opens on the backend the user named, if any.
    void chooseBackend();
    void reportOpen(const std::vector<std::string>& failures);

    // An effect of the song as made for its configuration (whose bypass does not count), or why it
    // could not be made.
    struct MadeEffect {
        PluginPlaybackConfig config;
        std::shared_ptr<Processor> processor;
        std::string error;
    };
    // What instances are made for besides their configuration; a change makes them all again.
    struct EffectSettings {
        int sampleRate = 0;
        std::filesystem::path songFolder;
        std::uint64_t version = 0;
        bool operator==(const EffectSettings&) const = default;
    };
    struct BackgroundPreparation;
    struct BackgroundWork;
    void keepEffectsFor(const std::filesystem::path& songFolder);
    const MadeEffect* keptEffect(const PluginPlaybackConfig& config) const;
    std::vector<PluginPlaybackConfig> effectsToMake(const std::unordered_map<Uuid, TrackPlaybackData>& tracks,
                                                    const std::vector<PluginPlaybackConfig>& masterPlugins) const;
    void advanceBackgroundPreparation();
    void takeMadeEffects(const std::vector<MadeEffect>& made);
    void finishBackgroundWork(const BackgroundWork& work);
    void waitForEffectJob();
    double now() const { return clock_(); }
    // A copy: a handler may install another while it runs.
    SpectrumHandler spectrumHandler() const;
    bool hasSpectrumHandler() const;

    Logger logger_{"Playback"};
    AudioOutput& output_;
    EffectFactory effects_;
    std::unique_ptr<AudioGraph> graph_;
    std::unique_ptr<FragmentStreamer> streamer_;
    std::vector<TrackAudio> trackAudios_;
    std::vector<PluginPlaybackConfig> masterPluginConfigs_;
    std::filesystem::path songFolder_; // where the loaded song's preset paths resolve
    std::vector<std::shared_ptr<Processor>> masterPluginNodes_;
    std::vector<std::shared_ptr<AudioGraph>> buses_; // attached; kept in every plan
    EffectVersion effectVersion_;
    std::optional<EffectSettings> effectSettings_; // those of the kept effects
    std::unordered_map<Uuid, MadeEffect> keptEffects_; // by plug-in id
    std::unordered_map<Uuid, MadeEffect> failedEffects_; // made in the background, for the next instantiation
    std::unique_ptr<BackgroundPreparation> background_;
    bool isPlaying_ = false;
    bool isPaused_ = false;
    // The next run plays on from a pause (a load that ended the pause included): it fades in.
    bool playsOnFromAPause_ = false;
    bool isPrepared_ = false;
    // What the last preparation was given, for isPreparedFor.
    struct PreparedSound {
        std::filesystem::path songFolder;
        std::unordered_map<Uuid, TrackPlaybackData> tracks;
        std::vector<PluginPlaybackConfig> masterPlugins;
    };
    std::optional<PreparedSound> preparedFor_;
    double currentPlaybackPosition_ = 0;
    double totalDuration_ = 0;
    double seekOffset_ = 0;
    double lastReportedPlaybackPosition_ = 0;
    std::optional<std::int64_t> runStartFrame_;
    std::set<Uuid> completedTracks_;
    bool ignoringCompletions_ = false;
    bool finishPending_ = false;
    std::unordered_map<Uuid, double> scheduledStartOffsets_;
    float masterVolume_ = 1.0f;

    // Meters and onset (main thread; the audio thread only writes the graph's latest values).
    std::unordered_map<Uuid, TrackAudioLevel> trackLevels_;
    StereoAudioLevel masterLevel_ = StereoAudioLevel::silent;
    double lastTrackLevelsDispatchTime_ = 0;
    double lastMasterLevelDispatchTime_ = 0;
    std::uint64_t onsetArming_ = 0;
    std::chrono::steady_clock::time_point onsetArmedAt_;
    std::string onsetContext_;
    bool feedsSpectrum_ = false; // a run played since the last reset
    Clock clock_;
    SpectrumAnalyzer spectrum_;

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    QObject guard_; // queued steps die with the service
    QTimer playbackTimer_;
    QTimer meterTimer_;
};

} // namespace qv
