#pragma once

// Internal to qv_plugin_host: the pieces the catalogue and instances share.

#include <lilv/lilv.h>
#include <lv2/urid/urid.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qv::lv2 {

// One process-wide URI ↔ URID table: plug-ins keep the numbers they were given, so every world
// and instance must agree on them.
class UridTable {
public:
    static UridTable& shared();
    LV2_URID map(const char* uri);
    const char* unmap(LV2_URID urid);
    LV2_URID_Map* mapFeature() { return &map_; }
    LV2_URID_Unmap* unmapFeature() { return &unmap_; }

private:
    UridTable();
    std::mutex mutex_;
    std::unordered_map<std::string, LV2_URID> ids_;
    std::deque<std::string> uris_; // index = urid - 1; a deque keeps the returned pointers stable
    LV2_URID_Map map_{};
    LV2_URID_Unmap unmap_{};
};

// A lilv world and the lock every use of it takes (lilv is not thread-safe). Instances hold it so
// a reload of the catalogue cannot free the world under a running plug-in.
struct World {
    explicit World(const std::string& searchPath);
    // Only the bundle in `bundleFolder`: what a probe needs, without reading every installed plug-in.
    struct Bundle {
        std::string folder;
    };
    explicit World(const Bundle& bundle);
    // Nothing loaded yet: made ahead of the probe that loads its bundle into it.
    World();
    void loadBundle(const std::string& folder);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    std::mutex mutex;
    LilvWorld* world = nullptr;
    std::unordered_map<std::string, const LilvPlugin*> pluginsByURI;

private:
    void indexPlugins();
};

// Owned lilv node (lilv_node_free on scope exit).
struct NodeDeleter {
    void operator()(LilvNode* node) const { lilv_node_free(node); }
};
using Node = std::unique_ptr<LilvNode, NodeDeleter>;

} // namespace qv::lv2
