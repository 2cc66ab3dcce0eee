/*
 * Supplies default implementations of the song's service interfaces. Most do nothing and report
 * neutral values; one forwards song storage to DatabaseManager::shared(). The MIDI factory builds
 * a real MIDIPlaybackService. The object accessors each keep one process-wide instance, created
 * with new in a function-local static on the first call, so every caller shares it and static
 * destruction never deletes it. The factory is a plain static std::function.
 */
#include "ProjectServices.h"
#include "RecordingServices.h"

#include "midi/MIDIPlaybackService.h"
#include "storage/DatabaseManager.h"

namespace qv {

namespace {

// Reports that it is never paused and has zero output latency, and drops every volume, pan and
// master change.
class NoAudioPlayback final : public AudioPlaybackServiceProtocol {
public:
    bool isPaused() const override { return false; }
    void setTrackVolume(const Uuid&, double) override {}
    void setTrackPan(const Uuid&, double) override {}
    void setMasterVolume(float) override {}
    double outputPresentationLatency() const override { return 0.0; }
};

class NoMIDIPlayback final : public MIDIPlaybackServiceProtocol {
public:
    // Both node setters return false, so callers see the change as not applied.
    bool setTrackNodeVolume(const Uuid&, float) override { return false; }
    bool setTrackNodePan(const Uuid&, float) override { return false; }
    void setProgram(const Uuid&, std::uint8_t) override {}
};

class AllPluginsAvailable final : public PluginAvailabilityChecking {
public:
    // An empty set marks every plug-in usable. catalogueVersion keeps the base 0, so a cache keyed
    // on it is never invalidated by this checker.
    std::unordered_set<Uuid> unavailablePlugins(const UuidMap<Plugin>&) override { return {}; }
};

class NoPlaybackPreparation final : public PlaybackPreparing {
public:
    void preparePlayback(const ProjectState&) override {}
};

class NoWaveformCache final : public WaveformCacheProtocol {
public:
    void invalidate(const Uuid&) override {}
};

class DatabaseManagerStorage final : public SongStorageAccess {
public:
    // Both members look up DatabaseManager::shared() on each call, not when this object is made.
    std::filesystem::path songFolder(std::string_view userID, const Uuid& songID) const override {
        return DatabaseManager::shared().folders.songFolder(userID, songID);
    }
    std::optional<VersionControlData> loadVersionControlData(const std::filesystem::path& folder) override {
        return DatabaseManager::shared().projects.loadVersionControlData(folder);
    }
};

class NoMIDIRecordingMonitor final : public MIDIRecordingMonitor {
public:
    // Every monitoring call is ignored, so recorded MIDI notes are not heard live through this
    // monitor.
    void prepareTrackForMonitoring(const Uuid&, std::uint8_t) override {}
    void startEngineIfNeeded() override {}
    void playLiveNoteOn(const Uuid&, std::uint8_t, std::uint8_t) override {}
    void playLiveNoteOff(const Uuid&, std::uint8_t) override {}
    void silenceTrack(const Uuid&) override {}
};

} // namespace

// The stand-ins are never destroyed: a song kept in a static container may close after them at exit.
AudioPlaybackServiceProtocol& noAudioPlayback() {
    static auto* instance = new NoAudioPlayback;
    return *instance;
}
MIDIPlaybackServiceProtocol& noMIDIPlayback() {
    static auto* instance = new NoMIDIPlayback;
    return *instance;
}
MIDIPlaybackFactory& defaultMIDIPlaybackFactory() {
    // The factory is returned by non-const reference, so assigning to it changes the engine that
    // later songs without their own get. Each call of the default makes a new MIDIPlaybackService,
    // so songs do not share one.
    static MIDIPlaybackFactory factory = [] { return std::make_shared<MIDIPlaybackService>(); };
    return factory;
}
PluginAvailabilityChecking& allPluginsAvailable() {
    static auto* instance = new AllPluginsAvailable;
    return *instance;
}
PlaybackPreparing& noPlaybackPreparation() {
    static auto* instance = new NoPlaybackPreparation;
    return *instance;
}
WaveformCacheProtocol& noWaveformCache() {
    static auto* instance = new NoWaveformCache;
    return *instance;
}
MIDIRecordingMonitor& noMIDIRecordingMonitor() {
    static auto* instance = new NoMIDIRecordingMonitor;
    return *instance;
}
SongStorageAccess& sharedSongStorage() {
    static auto* instance = new DatabaseManagerStorage;
    return *instance;
}

} // namespace qv
