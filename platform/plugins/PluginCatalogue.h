#pragma once

#include "PluginInstance.h"
#include "model/ProjectState.h"

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv {

namespace lv2 {
struct World;
}

// One listed identity: the codes a song stores, and the installed plug-ins that carry them.
struct CatalogueEntry {
    PluginComponentDescription description;
    std::vector<std::string> uris; // in URI order; more than one when plug-ins share the codes
    std::string name;              // of the first URI
    std::string author;            // empty when the plug-in names none

    bool operator==(const CatalogueEntry&) const = default;
};

// The LV2 plug-ins installed on a search path, listed by their component codes. A listing first
// reloads when a bundle folder changed, so installs made while the program runs are seen.
// Thread-safe; instances may be made from any thread but the audio thread.
class PluginCatalogue {
public:
    explicit PluginCatalogue(std::string searchPath = defaultSearchPath());
    ~PluginCatalogue();
    PluginCatalogue(const PluginCatalogue&) = delete;
    PluginCatalogue& operator=(const PluginCatalogue&) = delete;

    // LV2_PATH when set, else the usual per-user and system folders.
    static std::string defaultSearchPath();
    const std::string& searchPath() const { return searchPath_; }

    // Every listed identity (plug-ins without audio output are not listed), in order of first URI;
    // only those of `componentType` when given.
    std::vector<CatalogueEntry> components(std::optional<std::uint32_t> componentType = std::nullopt);
    std::optional<CatalogueEntry> find(const PluginComponentDescription& description);
    // The plug-in a stored identity plays: the preset's own URI when it is one of the identity's,
    // else the first. Nothing for codes no installed plug-in carries (another platform's, say).
    std::optional<std::string> resolve(const PluginComponentDescription& description,
                                       const std::optional<std::vector<std::uint8_t>>& presetData = std::nullopt);
    // Identities more than one installed plug-in carries, for the caller to log.
    std::vector<CatalogueEntry> collisions();
    // Changes whenever the catalogue reloads, so per-plug-in results can be dropped.
    std::uint64_t generation();
    // Reloads when a bundle folder changed; true when it did.
    bool refresh();

    PluginInstanceResult instantiate(const std::string& uri, const PluginInstanceSettings& settings);
    // A song's plug-in with its preset restored; a preset that fails the checks leaves the defaults.
    PluginInstanceResult instantiate(const Plugin& plugin, const PluginInstanceSettings& settings);
    // The same on a worker thread.
    std::future<PluginInstanceResult> instantiateAsync(const Plugin& plugin, const PluginInstanceSettings& settings);

private:
    struct Watch;
    void load();
    bool changedSinceLoad();

    std::string searchPath_;
    std::mutex mutex_;
    std::shared_ptr<lv2::World> world_;
    std::vector<CatalogueEntry> entries_;
    std::uint64_t generation_ = 0;
    std::unique_ptr<Watch> watch_;
};

// The program's catalogue over the default search path, made on first use and never destroyed
// (instances and editors may outlive static destruction at exit).
PluginCatalogue& programPluginCatalogue();

} // namespace qv
