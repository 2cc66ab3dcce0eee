/*
 * Keeps one process-wide URI-to-number table that every world and instance hands to plug-ins as
 * the same map and unmap features, and builds lilv worlds either from a whole search path or from
 * one bundle, indexing the plug-ins each holds by URI. An observer, set and called under its own
 * mutex, runs from each world's destructor just before lilv frees it.
 */
#include "Lv2World.h"

#include "PluginCatalogue.h"

namespace qv {

namespace {
std::mutex worldFreedMutex;
// Called from every World destructor under worldFreedMutex, so replacing it waits for a call
// already running.
std::function<void()> worldFreedObserver;
} // namespace

void setPluginWorldFreedObserver(std::function<void()> observer) {
    std::lock_guard lock(worldFreedMutex);
    worldFreedObserver = std::move(observer);
}

} // namespace qv

namespace qv::lv2 {

UridTable& UridTable::shared() {
    static UridTable table;
    return table;
}

UridTable::UridTable() {
    map_.handle = this;
    // Capture-less lambdas convert to the plain function pointers the LV2 feature structs hold;
    // the table finds itself again through the handle.
    map_.map = [](LV2_URID_Map_Handle handle, const char* uri) { return static_cast<UridTable*>(handle)->map(uri); };
    unmap_.handle = this;
    unmap_.unmap = [](LV2_URID_Unmap_Handle handle, LV2_URID urid) {
        return static_cast<UridTable*>(handle)->unmap(urid);
    };
}

LV2_URID UridTable::map(const char* uri) {
    if (!uri) return 0;
    std::lock_guard lock(mutex_);
    const auto found = ids_.find(uri);
    if (found != ids_.end()) return found->second;
    uris_.emplace_back(uri);
    // Numbers start at 1: the first URI mapped gets 1 and sits at uris_[0], and 0 stays what a
    // null URI gets back.
    const auto id = static_cast<LV2_URID>(uris_.size());
    ids_.emplace(uris_.back(), id);
    return id;
}

const char* UridTable::unmap(LV2_URID urid) {
    std::lock_guard lock(mutex_);
    // Zero and any number not yet handed out give null.
    if (urid == 0 || urid > uris_.size()) return nullptr;
    return uris_[urid - 1].c_str();
}

World::World(const std::string& searchPath) {
    world = lilv_world_new();
    Node path(lilv_new_string(world, searchPath.c_str()));
    lilv_world_set_option(world, LILV_OPTION_LV2_PATH, path.get());
    lilv_world_load_all(world);
    indexPlugins();
}

World::World(const Bundle& bundle)
    : World() {
    loadBundle(bundle.folder);
}

World::World()
    : world(lilv_world_new()) {}

void World::loadBundle(const std::string& bundleFolder) {
    std::string folder = bundleFolder;
    if (!folder.ends_with('/')) folder += '/'; // lilv takes a bundle URI only with its closing slash
    Node uri(lilv_new_file_uri(world, nullptr, folder.c_str()));
    if (uri) lilv_world_load_bundle(world, uri.get());
    // emplace keeps an existing entry, so the index is rebuilt from every plug-in the world now
    // holds rather than patched.
    pluginsByURI.clear();
    indexPlugins();
}

void World::indexPlugins() {
    const LilvPlugins* plugins = lilv_world_get_all_plugins(world);
    LILV_FOREACH (plugins, i, plugins) {
        const LilvPlugin* plugin = lilv_plugins_get(plugins, i);
        pluginsByURI.emplace(lilv_node_as_uri(lilv_plugin_get_uri(plugin)), plugin);
    }
}

World::~World() {
    {
        std::lock_guard lock(worldFreedMutex);
        // The observer runs while the world is still valid, before lilv frees it.
        if (worldFreedObserver) worldFreedObserver();
    }
    lilv_world_free(world);
}

} // namespace qv::lv2
