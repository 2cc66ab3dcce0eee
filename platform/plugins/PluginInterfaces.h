#pragma once

// What the editor views need of the plug-in host to embed a plug-in's own interface: where the
// interface lives, and the URI map that the host's instances share.

#include <lv2/urid/urid.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

class PluginCatalogue;
class PluginInstance;
struct PluginControl;

// The X11 interface of a running instance's plug-in, looked up in the world the instance was made
// from (no plug-in folder is read again); nothing when it has none that embeds. Thread-safe.
std::optional<PluginInterfaceInfo> findPluginInterface(const PluginInstance& instance);

// The input controls an instance of `uri` made at `sampleRate` will have, read from the catalogue's
// plug-in world without making one: an editor lays its rows out while the instance is being made.
// Empty when `uri` is not installed. Thread-safe.
std::vector<PluginControl> pluginControls(PluginCatalogue& catalogue, const std::string& uri, double sampleRate);

// The process-wide URI map and unmap the host's instances use: an interface must be given the
// same ones so the numbers it sends mean the same URIs. Valid for the life of the process.
LV2_URID_Map* sharedUridMap();
LV2_URID_Unmap* sharedUridUnmap();

} // namespace qv
