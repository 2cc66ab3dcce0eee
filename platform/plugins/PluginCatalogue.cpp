#include "PluginCatalogue.h"

#include "ComponentCodes.h"
#include "Lv2World.h"

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

namespace qv {

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> pathFolders(const std::string& searchPath) {
    std::vector<fs::path> folders;
    std::size_t start = 0;
    while (start <= searchPath.size()) {
        const auto end = std::min(searchPath.find(':', start), searchPath.size());
        if (end > start) {
            std::string folder = searchPath.substr(start, end - start);
            if (folder.starts_with("~/"))
                if (const char* home = std::getenv("HOME")) folder = std::string(home) + folder.substr(1);
            folders.emplace_back(folder);
        }
        start = end + 1;
    }
    return folders;
}

bool isInstrument(LilvWorld* world, const LilvPlugin* plugin) {
    const LilvPluginClasses* classes = lilv_world_get_plugin_classes(world);
    lv2::Node rdfType(lilv_new_uri(world, "http://www.w3.org/1999/02/22-rdf-syntax-ns#type"));
    lv2::Node instrument(lilv_new_uri(world, LV2_CORE__InstrumentPlugin));
    LilvNodes* types = lilv_plugin_get_value(plugin, rdfType.get());
    bool found = false;
    LILV_FOREACH (nodes, i, types) {
        const LilvNode* type = lilv_nodes_get(types, i);
        std::set<std::string> seen; // class graphs come from files: guard against cycles
        for (const LilvNode* current = type; current && !found;) {
            if (lilv_node_equals(current, instrument.get())) found = true;
            if (!seen.insert(lilv_node_as_string(current)).second) break;
            const LilvPluginClass* pluginClass = lilv_plugin_classes_get_by_uri(classes, current);
            current = pluginClass ? lilv_plugin_class_get_parent_uri(pluginClass) : nullptr;
        }
    }
    lilv_nodes_free(types);
    return found;
}

PluginShape shapeOf(LilvWorld* world, const LilvPlugin* plugin) {
    lv2::Node audio(lilv_new_uri(world, LV2_CORE__AudioPort)), input(lilv_new_uri(world, LV2_CORE__InputPort)),
        output(lilv_new_uri(world, LV2_CORE__OutputPort)), atom(lilv_new_uri(world, LV2_ATOM__AtomPort)),
        midi(lilv_new_uri(world, LV2_MIDI__MidiEvent));
    PluginShape shape;
    shape.isInstrument = isInstrument(world, plugin);
    shape.hasAudioInput = lilv_plugin_get_num_ports_of_class(plugin, audio.get(), input.get(), nullptr) > 0;
    shape.hasAudioOutput = lilv_plugin_get_num_ports_of_class(plugin, audio.get(), output.get(), nullptr) > 0;
    const std::uint32_t ports = lilv_plugin_get_num_ports(plugin);
    for (std::uint32_t index = 0; index < ports && !shape.hasMidiInput; ++index) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, index);
        shape.hasMidiInput = lilv_port_is_a(plugin, port, input.get()) && lilv_port_is_a(plugin, port, atom.get()) &&
                             lilv_port_supports_event(plugin, port, midi.get());
    }
    return shape;
}

std::string takeString(LilvNode* node) {
    std::string text = node ? lilv_node_as_string(node) : "";
    lilv_node_free(node);
    return text;
}

} // namespace

// Notices changes in the path's folders and their bundle folders without touching each manifest.
struct PluginCatalogue::Watch {
    int fd = -1;
    std::vector<fs::path> missingFolders; // path folders that did not exist at load time

    explicit Watch(const std::string& searchPath) {
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        constexpr std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                       IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
        for (const auto& folder : pathFolders(searchPath)) {
            std::error_code error;
            if (!fs::is_directory(folder, error)) {
                missingFolders.push_back(folder);
                continue;
            }
            if (fd >= 0) inotify_add_watch(fd, folder.c_str(), mask);
            for (const auto& bundle : fs::directory_iterator(folder, error))
                if (fd >= 0 && bundle.is_directory(error)) inotify_add_watch(fd, bundle.path().c_str(), mask);
        }
    }
    ~Watch() {
        if (fd >= 0) close(fd);
    }
    bool changed() const {
        if (fd < 0) return true; // without notifications every listing reloads
        alignas(inotify_event) char buffer[4096];
        const ssize_t length = read(fd, buffer, sizeof buffer);
        if (length > 0) return true;
        struct stat info;
        for (const auto& folder : missingFolders)
            if (stat(folder.c_str(), &info) == 0) return true;
        return false;
    }
};

PluginCatalogue::PluginCatalogue(std::string searchPath)
    : searchPath_(std::move(searchPath)) {
    std::lock_guard lock(mutex_);
    load();
}

PluginCatalogue::~PluginCatalogue() = default;

std::string PluginCatalogue::defaultSearchPath() {
    if (const char* path = std::getenv("LV2_PATH"); path && *path) return path;
    return "~/.lv2:/usr/local/lib/lv2:/usr/lib/lv2";
}

void PluginCatalogue::load() {
    // Watch before loading, so a change made during the load triggers the next reload.
    watch_ = std::make_unique<Watch>(searchPath_);
    auto world = std::make_shared<lv2::World>(searchPath_);
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, CatalogueEntry> byCodes;
    {
        std::lock_guard worldLock(world->mutex);
        std::vector<std::pair<std::string, const LilvPlugin*>> plugins(world->pluginsByURI.begin(),
                                                                        world->pluginsByURI.end());
        std::sort(plugins.begin(), plugins.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [uri, plugin] : plugins) {
            const auto description = componentDescriptionFor(uri, shapeOf(world->world, plugin));
            if (description.componentType == 0) continue;
            auto& entry = byCodes[{description.componentType, description.componentSubType,
                                   description.componentManufacturer}];
            if (entry.uris.empty()) {
                entry.description = description;
                entry.name = takeString(lilv_plugin_get_name(plugin));
                entry.author = takeString(lilv_plugin_get_author_name(plugin));
            }
            entry.uris.push_back(uri);
        }
    }
    entries_.clear();
    for (auto& [codes, entry] : byCodes) entries_.push_back(std::move(entry));
    std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.uris[0] < b.uris[0]; });
    world_ = std::move(world);
    ++generation_;
}

bool PluginCatalogue::changedSinceLoad() { return !watch_ || watch_->changed(); }

bool PluginCatalogue::refresh() {
    std::lock_guard lock(mutex_);
    if (!changedSinceLoad()) return false;
    load();
    return true;
}

std::vector<CatalogueEntry> PluginCatalogue::components(std::optional<std::uint32_t> componentType) {
    refresh();
    std::lock_guard lock(mutex_);
    if (!componentType) return entries_;
    std::vector<CatalogueEntry> matching;
    for (const auto& entry : entries_)
        if (entry.description.componentType == *componentType) matching.push_back(entry);
    return matching;
}

std::optional<CatalogueEntry> PluginCatalogue::find(const PluginComponentDescription& description) {
    refresh();
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_)
        if (entry.description.componentType == description.componentType &&
            entry.description.componentSubType == description.componentSubType &&
            entry.description.componentManufacturer == description.componentManufacturer)
            return entry;
    return std::nullopt;
}

std::optional<std::string> PluginCatalogue::resolve(const PluginComponentDescription& description,
                                                    const std::optional<std::vector<std::uint8_t>>& presetData) {
    const auto entry = find(description);
    if (!entry) return std::nullopt;
    if (presetData && entry->uris.size() > 1)
        if (const auto uri = presetPluginURI(*presetData);
            uri && std::find(entry->uris.begin(), entry->uris.end(), *uri) != entry->uris.end())
            return uri;
    return entry->uris.front();
}

std::vector<CatalogueEntry> PluginCatalogue::collisions() {
    std::vector<CatalogueEntry> shared;
    for (auto& entry : components())
        if (entry.uris.size() > 1) shared.push_back(std::move(entry));
    return shared;
}

std::uint64_t PluginCatalogue::generation() {
    refresh();
    std::lock_guard lock(mutex_);
    return generation_;
}

PluginInstanceResult PluginCatalogue::instantiate(const std::string& uri, const PluginInstanceSettings& settings) {
    refresh();
    std::shared_ptr<lv2::World> world;
    {
        std::lock_guard lock(mutex_);
        world = world_;
    }
    return lv2::instantiate(world, uri, settings);
}

PluginInstanceResult PluginCatalogue::instantiate(const Plugin& plugin, const PluginInstanceSettings& settings) {
    const auto uri = resolve(plugin.componentDescription, plugin.presetData);
    if (!uri) return {nullptr, "The plug-in is not installed on this computer."};
    auto result = instantiate(*uri, settings);
    if (result.instance && plugin.presetData) result.instance->restorePreset(*plugin.presetData);
    return result;
}

std::future<PluginInstanceResult> PluginCatalogue::instantiateAsync(const Plugin& plugin,
                                                                    const PluginInstanceSettings& settings) {
    return std::async(std::launch::async, [this, plugin, settings] { return instantiate(plugin, settings); });
}

PluginCatalogue& programPluginCatalogue() {
    static auto* catalogue = new PluginCatalogue;
    return *catalogue;
}

} // namespace qv
