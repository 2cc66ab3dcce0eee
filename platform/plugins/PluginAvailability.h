#pragma once

#include "model/ProjectState.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qv {

class PluginCatalogue;

// Which plug-ins can be instantiated here, asked of a helper program so that a plug-in that
// crashes while starting takes down only the helper. Results are kept per URI until the catalogue
// changes. Thread-safe.
class PluginAvailability {
public:
    struct Options {
        std::filesystem::path probeProgram;   // qv_plugin_probe, built beside the application
        unsigned parallel = 4;                // probes running at once
        std::chrono::milliseconds limit{10000}; // a probe still running after this counts as failed
    };

    PluginAvailability(PluginCatalogue& catalogue, Options options);

    // For each URI whether it instantiated and ran a block; probes only what is not cached.
    std::unordered_map<std::string, bool> check(const std::vector<std::string>& uris);
    // The ids of the song's plug-ins that cannot play here: codes no installed plug-in carries, or
    // a plug-in whose probe failed, crashed or ran out of time.
    std::unordered_set<Uuid> unavailablePlugins(const UuidMap<Plugin>& plugins);
    // How many probes have been started, for callers checking the cache.
    std::uint64_t probesStarted() const;

private:
    std::unordered_map<std::string, bool> probe(const std::vector<std::string>& uris) const;

    PluginCatalogue& catalogue_;
    Options options_;
    mutable std::mutex mutex_;
    std::uint64_t cachedGeneration_ = 0;
    std::unordered_map<std::string, bool> cache_;
    mutable std::uint64_t probesStarted_ = 0;
};

} // namespace qv
