#pragma once

// A song for the plug-in views that keeps nothing: the benchmarks time the views, not the edits.

#include "plugins/PluginSongEditing.h"

#include <filesystem>
#include <string>

namespace qv::bench {

struct SilentSong final : qv::PluginSongEditing {
    qv::Uuid id = qv::Uuid::random();
    qv::Uuid songID() const override { return id; }
    bool isReadOnly() const override { return false; }
    std::filesystem::path songFolder() const override { return {}; }
    void addTrackPlugin(const qv::Uuid&, const qv::PluginComponentDescription&, const std::string&) override {}
    void addMasterPlugin(const qv::PluginComponentDescription&, const std::string&) override {}
    void saveTrackPluginPreset(const qv::Uuid&, const qv::Bytes&) override {}
    void saveMasterPluginPreset(const qv::Uuid&, const qv::Bytes&) override {}
};

} // namespace qv::bench
