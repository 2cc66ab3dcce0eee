#pragma once

#include "model/ProjectState.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>

namespace qv {

// What the plug-in views ask of the open song. The song project implements it; the views never
// touch the model themselves, so every edit stays one commit made by the project.
class PluginSongEditing {
public:
    virtual ~PluginSongEditing() = default;

    // Identifies the song for the plug-in windows, so a window never outlives or crosses songs.
    virtual Uuid songID() const = 0;
    // An editor opened from a read-only song cannot save.
    virtual bool isReadOnly() const = 0;
    // Where paths in a plug-in's restored state must resolve.
    virtual std::filesystem::path songFolder() const = 0;

    virtual void addTrackPlugin(const Uuid& trackID, const PluginComponentDescription& description,
                                const std::string& displayName) = 0;
    virtual void addMasterPlugin(const PluginComponentDescription& description,
                                 const std::string& displayName) = 0;
    // One commit carrying the editor's state; a plug-in no longer in the song commits nothing.
    virtual void saveTrackPluginPreset(const Uuid& pluginID, const Bytes& presetData) = 0;
    virtual void saveMasterPluginPreset(const Uuid& pluginID, const Bytes& presetData) = 0;
};

// What the chain graphs further ask of the song.
class PluginChainEditing : public PluginSongEditing {
public:
    struct TrackLatency {
        double latency = 0;      // seconds
        double compensation = 0; // seconds
    };

    virtual void removeTrackPlugin(const Uuid& pluginID) = 0;
    virtual void removeMasterPlugin(const Uuid& pluginID) = 0;
    // Toggles the flag.
    virtual void setTrackPluginBypassed(const Uuid& pluginID) = 0;
    virtual void setMasterPluginBypassed(const Uuid& pluginID) = 0;
    virtual void reorderTrackPlugins(const Uuid& trackID, std::size_t from, std::size_t to) = 0;
    virtual void reorderMasterPlugins(std::size_t from, std::size_t to) = 0;

    virtual const std::unordered_set<Uuid>& unavailablePluginIDs() const = 0;
    // Known once playback was prepared.
    virtual std::optional<TrackLatency> trackLatencyInfo(const Uuid& trackID) const = 0;
    virtual double masterLatencySeconds() const = 0;
};

} // namespace qv
