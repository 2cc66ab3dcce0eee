#pragma once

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

} // namespace qv
