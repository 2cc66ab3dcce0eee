#include "PluginInterfaces.h"

#include "Lv2World.h"

#include <lilv/lilv.h>
#include <lv2/core/lv2.h>
#include <lv2/ui/ui.h>

#include <cstring>

namespace qv {

namespace {
using lv2::Node;

// Only interfaces made for X11 itself embed: wrapping another toolkit's widget needs that toolkit
// in this process, which the sliders serve better.
unsigned nativeOnly(const char* containerType, const char* uiType) { return std::strcmp(containerType, uiType) == 0 ? 1 : 0; }

std::string filePath(const LilvNode* uri) {
    char* path = lilv_file_uri_parse(lilv_node_as_uri(uri), nullptr);
    std::string text = path ? path : "";
    lilv_free(path);
    return text;
}
} // namespace

struct PluginInterfaceCatalogue::World {
    LilvWorld* world = nullptr;
    ~World() {
        if (world) lilv_world_free(world);
    }
};

PluginInterfaceCatalogue& PluginInterfaceCatalogue::forSearchPath(const std::string& searchPath) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<PluginInterfaceCatalogue>> catalogues;
    std::lock_guard lock(mutex);
    auto& slot = catalogues[searchPath];
    if (!slot) slot.reset(new PluginInterfaceCatalogue(searchPath));
    return *slot;
}

PluginInterfaceCatalogue::PluginInterfaceCatalogue(std::string searchPath) : searchPath_(std::move(searchPath)) {}
PluginInterfaceCatalogue::~PluginInterfaceCatalogue() = default;

std::optional<PluginInterfaceInfo> PluginInterfaceCatalogue::find(const std::string& pluginURI) {
    std::lock_guard lock(mutex_);
    if (!world_) {
        world_ = std::make_unique<World>();
        world_->world = lilv_world_new();
        Node path(lilv_new_string(world_->world, searchPath_.c_str()));
        lilv_world_set_option(world_->world, LILV_OPTION_LV2_PATH, path.get());
        lilv_world_load_all(world_->world);
    }
    LilvWorld* world = world_->world;
    Node uri(lilv_new_uri(world, pluginURI.c_str()));
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri.get());
    if (!plugin) return std::nullopt;
    LilvUIs* uis = lilv_plugin_get_uis(plugin);
    if (!uis) return std::nullopt;
    Node host(lilv_new_uri(world, LV2_UI__X11UI));
    std::optional<PluginInterfaceInfo> found;
    LILV_FOREACH (uis, it, uis) {
        const LilvUI* ui = lilv_uis_get(uis, it);
        const LilvNode* type = nullptr;
        if (!lilv_ui_is_supported(ui, nativeOnly, host.get(), &type) || !type) continue;
        PluginInterfaceInfo info;
        info.pluginURI = pluginURI;
        info.uiURI = lilv_node_as_uri(lilv_ui_get_uri(ui));
        info.uiTypeURI = lilv_node_as_uri(type);
        info.bundlePath = filePath(lilv_ui_get_bundle_uri(ui));
        info.binaryPath = filePath(lilv_ui_get_binary_uri(ui));
        found = std::move(info);
        break;
    }
    lilv_uis_free(uis);
    if (!found) return std::nullopt;
    Node input(lilv_new_uri(world, LV2_CORE__InputPort)), control(lilv_new_uri(world, LV2_CORE__ControlPort));
    for (std::uint32_t i = 0; i < lilv_plugin_get_num_ports(plugin); ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        if (lilv_port_is_a(plugin, port, input.get()) && lilv_port_is_a(plugin, port, control.get()))
            found->controlSymbols[i] = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
    }
    return found;
}

LV2_URID_Map* sharedUridMap() { return lv2::UridTable::shared().mapFeature(); }
LV2_URID_Unmap* sharedUridUnmap() { return lv2::UridTable::shared().unmapFeature(); }

} // namespace qv
