/*
 * A test double for the song's plugin-chain editing interface. Each editing override appends one
 * readable line to `calls`, so a test can compare the whole sequence of requests the views made
 * against an expected list of strings. Queries are answered from plain public fields that the test
 * sets beforehand (`song`, `readOnly`, `unavailable`, `latencies`, `masterLatency`). No request
 * from the views changes those answers. Preset bytes go to `presets` in the same order as their
 * "preset" lines.
 */
#pragma once

#include "plugins/PluginComponents.h"
#include "plugins/PluginSongEditing.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qv::test {

// Records, in order, what the views ask of the song.
struct RecordingSong final : PluginChainEditing {
    std::vector<std::string> calls;
    // One entry per preset save, track and master alike, so index n matches the n-th "preset" line
    // in `calls`.
    std::vector<Bytes> presets;
    Uuid song = Uuid::random();
    bool readOnly = false;
    std::unordered_set<Uuid> unavailable;
    std::unordered_map<Uuid, TrackLatency> latencies;
    double masterLatency = 0;

    Uuid songID() const override { return song; }
    bool isReadOnly() const override { return readOnly; }
    // An empty path, so the views get no folder on disk from this double.
    std::filesystem::path songFolder() const override { return {}; }
    void addTrackPlugin(const Uuid& track, const PluginComponentDescription& d, const std::string& name) override {
        calls.push_back("track " + track.toString() + " " + componentID(d) + " " + name);
    }
    void addMasterPlugin(const PluginComponentDescription& d, const std::string& name) override {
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
    void removeTrackPlugin(const Uuid& id) override { calls.push_back("remove " + id.toString()); }
    void removeMasterPlugin(const Uuid& id) override { calls.push_back("remove master " + id.toString()); }
    void setTrackPluginBypassed(const Uuid& id) override { calls.push_back("bypass " + id.toString()); }
    void setMasterPluginBypassed(const Uuid& id) override { calls.push_back("bypass master " + id.toString()); }
    void reorderTrackPlugins(const Uuid& track, std::size_t from, std::size_t to) override {
        calls.push_back("reorder " + track.toString() + " " + std::to_string(from) + " " + std::to_string(to));
    }
    void reorderMasterPlugins(std::size_t from, std::size_t to) override {
        calls.push_back("reorder master " + std::to_string(from) + " " + std::to_string(to));
    }
    // Returned by reference, so a test that changes `unavailable` later is seen by views that kept
    // the reference.
    const std::unordered_set<Uuid>& unavailablePluginIDs() const override { return unavailable; }
    std::optional<TrackLatency> trackLatencyInfo(const Uuid& track) const override {
        // A track missing from `latencies` reports no latency info at all, not a zero entry.
        const auto it = latencies.find(track);
        return it == latencies.end() ? std::nullopt : std::optional(it->second);
    }
    double masterLatencySeconds() const override { return masterLatency; }
};

} // namespace qv::test
