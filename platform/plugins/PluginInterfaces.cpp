/*
 * Answers the editor's questions about plug-ins from the lilv world the host already loaded: which
 * X11 interface a running instance's plug-in ships, and what input controls an instance would have
 * before one exists. Each lookup holds the world's mutex, so none runs alongside instantiation on
 * that world. The URID map and unmap come from the same shared table the instances use.
 */
#include "PluginInterfaces.h"

#include "Lv2World.h"
#include "PluginCatalogue.h"
#include "PluginInstanceImpl.h"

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

// This converts a file URI to a local path, giving empty when lilv cannot parse it; lilv's string
// is released with lilv_free.
std::string filePath(const LilvNode* uri) {
    char* path = lilv_file_uri_parse(lilv_node_as_uri(uri), nullptr);
    std::string text = path ? path : "";
    lilv_free(path);
    return text;
}
} // namespace

// The first interface that lilv lists and judges embeddable in X11 is taken. Its port indices are
// then mapped to control symbols, so values from the interface can be routed by symbol.
std::optional<PluginInterfaceInfo> findPluginInterface(const PluginInstance& instance) {
    const auto& impl = *instance.impl_;
    std::lock_guard lock(impl.world->mutex);
    LilvWorld* world = impl.world->world;
    const LilvPlugin* plugin = impl.plugin;
    LilvUIs* uis = lilv_plugin_get_uis(plugin);
    if (!uis) return std::nullopt;
    Node host(lilv_new_uri(world, LV2_UI__X11UI));
    std::optional<PluginInterfaceInfo> found;
    LILV_FOREACH (uis, it, uis) {
        const LilvUI* ui = lilv_uis_get(uis, it);
        const LilvNode* type = nullptr;
        if (!lilv_ui_is_supported(ui, nativeOnly, host.get(), &type) || !type) continue;
        PluginInterfaceInfo info;
        info.pluginURI = impl.uri;
        info.uiURI = lilv_node_as_uri(lilv_ui_get_uri(ui));
        info.uiTypeURI = lilv_node_as_uri(type);
        info.bundlePath = filePath(lilv_ui_get_bundle_uri(ui));
        info.binaryPath = filePath(lilv_ui_get_binary_uri(ui));
        found = std::move(info);
        break;
    }
    lilv_uis_free(uis);
    if (!found) return std::nullopt;
    for (std::size_t i = 0; i < impl.controls.size(); ++i)
        found->controlSymbols[impl.controlPorts[i]] = impl.controls[i].symbol;
    return found;
}

// This uses the same describer as instantiation, so the ranges match a later instance. It returns
// empty when `uri` is not in the world.
std::vector<PluginControl> pluginControls(PluginCatalogue& catalogue, const std::string& uri, double sampleRate) {
    const auto world = catalogue.worldFor(uri);
    std::lock_guard lock(world->mutex);
    const auto found = world->pluginsByURI.find(uri);
    if (found == world->pluginsByURI.end()) return {};
    return lv2::ControlDescriber(world->world, found->second, sampleRate).inputControls();
}

LV2_URID_Map* sharedUridMap() { return lv2::UridTable::shared().mapFeature(); }
LV2_URID_Unmap* sharedUridUnmap() { return lv2::UridTable::shared().unmapFeature(); }

} // namespace qv
