#pragma once

// What an open song reaches of its neighbours. Each is a small interface so that the playback,
// MIDI, plug-in, waveform and storage services plug in without SongProject changing; until they
// exist, the default instances below stand in (they hold no engine and change nothing).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "audio/AudioPlaybackServiceProtocol.h"
#include "midi/MIDIPlaybackServiceProtocol.h"
#include "model/ProjectState.h"
#include "storage/SongRecords.h"

namespace qv {

// Which plug-ins of a state fail to instantiate.
class PluginAvailabilityChecking {
public:
    virtual ~PluginAvailabilityChecking() = default;
    virtual std::unordered_set<Uuid> unavailablePlugins(const UuidMap<Plugin>& plugins) = 0;
    // Changes whenever the installed plug-ins may have changed; answers cached before then are dropped.
    virtual std::uint64_t catalogueVersion() const { return 0; }
};

// Builds the engines' playback data from a state; called once the edits have settled.
class PlaybackPreparing {
public:
    virtual ~PlaybackPreparing() = default;
    virtual void preparePlayback(const ProjectState& state) = 0;
};

// The program's one waveform cache.
class WaveformCacheProtocol {
public:
    virtual ~WaveformCacheProtocol() = default;
    // Drops the clip's cached waveform and cancels a load of it in flight.
    virtual void invalidate(const Uuid& clipID) = 0;
};

// What an open song reads of song storage.
class SongStorageAccess {
public:
    virtual ~SongStorageAccess() = default;
    // The user's own folder of the song. Throws UnsafePathError for a user id that cannot be a folder.
    virtual std::filesystem::path songFolder(std::string_view userID, const Uuid& songID) const = 0;
    // The stored history of a song folder; nothing when it holds no song database. Throws qv::Error.
    virtual std::optional<VersionControlData> loadVersionControlData(const std::filesystem::path& folder) = 0;
};

// What the user set on a song's mixer that is not part of its history (the master volume): kept
// per song between runs, so changing it makes no commit.
class SongMixSettings {
public:
    virtual ~SongMixSettings() = default;
    // Linear gain; nothing when none was stored.
    virtual std::optional<double> masterVolume(const Uuid& songID) const = 0;
    virtual void setMasterVolume(const Uuid& songID, double gain) = 0;
};

// The stand-ins used until the real services exist.
AudioPlaybackServiceProtocol& noAudioPlayback();
MIDIPlaybackServiceProtocol& noMIDIPlayback();
// Makes the MIDI engine of a song opened without one: the real engine on the program's output.
using MIDIPlaybackFactory = std::function<std::shared_ptr<MIDIPlaybackServiceProtocol>()>;
MIDIPlaybackFactory& defaultMIDIPlaybackFactory();
PluginAvailabilityChecking& allPluginsAvailable();
PlaybackPreparing& noPlaybackPreparation();
WaveformCacheProtocol& noWaveformCache();
// Song storage through DatabaseManager::shared().
SongStorageAccess& sharedSongStorage();

} // namespace qv
