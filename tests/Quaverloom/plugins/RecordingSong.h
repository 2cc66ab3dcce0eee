#pragma once

#include "plugins/AudioUnitCatalogue.h"
#include "plugins/PluginSongEditing.h"

#include <string>
#include <vector>

namespace qv::test {

// Records, in order, what the views ask of the song.
struct RecordingSong final : PluginSongEditing {
    std::vector<std::string> calls;
    std::vector<Bytes> presets;
    Uuid song = Uuid::random();
    bool readOnly = false;

    Uuid songID() const override { return song; }
    bool isReadOnly() const override { return readOnly; }
    std::filesystem::path songFolder() const override { return {}; }
    void addTrackPlugin(const Uuid& track, const AudioUnitComponentDescription& d, const std::string& name) override {
        calls.push_back("track " + track.toString() + " " + componentID(d) + " " + name);
    }
    void addMasterPlugin(const AudioUnitComponentDescription& d, const std::string& name) override {
        calls.push_back("master " + componentID(d) + " " + name);
    }
    void saveTrackPluginPreset(const Uuid& id, const Bytes& data) override {
        calls.push_back("track preset " + id.toString());
        presets.push_back(data);
    }
    void saveMasterPluginPreset(const Uuid& id, const Bytes& data) override {
        calls.push_back("master preset " + id.toString());
        presets.push_back(data);
    }
};

} // namespace qv::test
