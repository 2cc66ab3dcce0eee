#pragma once

#include "model/ProjectState.h"

#include <cstdint>
#include <filesystem>
#include <string>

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

    virtual void addTrackPlugin(const Uuid& trackID, const AudioUnitComponentDescription& description,
                                const std::string& displayName) = 0;
    virtual void addMasterPlugin(const AudioUnitComponentDescription& description,
                                 const std::string& displayName) = 0;
    // One commit carrying the editor's state; a plug-in no longer in the song commits nothing.
    virtual void saveTrackPluginPreset(const Uuid& pluginID, const Bytes& presetData) = 0;
    virtual void saveMasterPluginPreset(const Uuid& pluginID, const Bytes& presetData) = 0;
};

} // namespace qv
