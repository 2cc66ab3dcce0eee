#pragma once

// What the editor views need of the plug-in host to embed a plug-in's own interface: where the
// interface lives, and the URI map that the host's instances share.

#include <lv2/urid/urid.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv {

// An X11 interface a plug-in ships, with what the host needs to embed it.
struct PluginInterfaceInfo {
    std::string pluginURI;
    std::string uiURI;
    std::string uiTypeURI;
    std::string bundlePath;
    std::string binaryPath;
    std::map<std::uint32_t, std::string> controlSymbols; // input control ports by index

    bool operator==(const PluginInterfaceInfo&) const = default;
};

// Finds embeddable interfaces on a plug-in search path. One world per path is loaded on first use
// and kept, so opening an editor costs a lookup, not a scan. Thread-safe.
class PluginInterfaceCatalogue {
public:
    static PluginInterfaceCatalogue& forSearchPath(const std::string& searchPath);
    ~PluginInterfaceCatalogue();

    // Nothing when the plug-in has no interface that embeds in an X11 window.
    std::optional<PluginInterfaceInfo> find(const std::string& pluginURI);

private:
    explicit PluginInterfaceCatalogue(std::string searchPath);
    struct World;
    std::string searchPath_;
    std::mutex mutex_;
    std::unique_ptr<World> world_;
};

// The process-wide URI map and unmap the host's instances use: an interface must be given the
// same ones so the numbers it sends mean the same URIs. Valid for the life of the process.
LV2_URID_Map* sharedUridMap();
LV2_URID_Unmap* sharedUridUnmap();

} // namespace qv
