// Plug-in hosting hot paths against their baselines: a warm catalogue listing against a stat of every
// bundle manifest on the path; reading a 1 MiB preset against parsing the same JSON; three effects
// run through the host's instances against calling their run functions directly; opening the editor
// on the plug-in with the most controls against instantiating it.

#include "BenchRatio.h"
#include "plugins/PluginCatalogue.h"
#include "plugins/PluginParameterView.h"

#include <QApplication>
#include <QEventLoop>

#include <lilv/lilv.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::string searchPath = "/usr/lib/lv2";
const std::vector<std::string> effects = {"http://drobilla.net/plugins/mda/Overdrive",
                                          "http://drobilla.net/plugins/mda/Delay",
                                          "http://drobilla.net/plugins/mda/Limiter"};
constexpr std::uint32_t blockFrames = 256;

qv::PluginCatalogue& catalogue() {
    static qv::PluginCatalogue instance(searchPath);
    return instance;
}

void BM_CatalogueWarmListing(benchmark::State& state) {
    catalogue().components();
    for (auto _ : state) benchmark::DoNotOptimize(catalogue().components());
}
BENCHMARK(BM_CatalogueWarmListing);

void BM_ManifestWalk(benchmark::State& state) {
    std::vector<std::string> manifests;
    for (const auto& bundle : std::filesystem::directory_iterator(searchPath))
        manifests.push_back((bundle.path() / "manifest.ttl").string());
    for (auto _ : state) {
        struct stat info;
        for (const auto& manifest : manifests) benchmark::DoNotOptimize(stat(manifest.c_str(), &info));
    }
}
BENCHMARK(BM_ManifestWalk);

std::vector<std::uint8_t> largePreset() {
    nlohmann::json document = {{"format", "lv2-state"}, {"version", 1}, {"uri", effects[0]}};
    document["ports"] = {{"drive", 0.5}, {"muffle", 0.25}, {"output", 0.75}};
    std::string state = "<urn:quaverloom:plugin-state> a <http://lv2plug.in/ns/ext/state#State>";
    for (int i = 0; state.size() < (1u << 20); ++i)
        state += " ;\n\t<urn:bench:key" + std::to_string(i) + "> \"" + std::string(200, 'a' + i % 26) +
                 "\"^^<http://lv2plug.in/ns/ext/atom#String>";
    document["state"] = state + " .\n";
    const auto text = document.dump();
    return {text.begin(), text.end()};
}

void BM_PresetRead(benchmark::State& state) {
    const auto bytes = largePreset();
    for (auto _ : state) benchmark::DoNotOptimize(qv::decodePluginPreset(bytes, effects[0]));
}
BENCHMARK(BM_PresetRead);

void BM_JsonParse(benchmark::State& state) {
    const auto bytes = largePreset();
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(bytes.begin(), bytes.end()));
}
BENCHMARK(BM_JsonParse);

std::vector<std::vector<float>> testSignal() {
    std::vector<std::vector<float>> planes(2, std::vector<float>(blockFrames));
    for (std::uint32_t i = 0; i < blockFrames; ++i) planes[0][i] = planes[1][i] = 0.3f * std::sin(0.01f * float(i));
    return planes;
}

void BM_ChainRun(benchmark::State& state) {
    std::vector<std::unique_ptr<qv::PluginInstance>> chain;
    for (const auto& uri : effects)
        chain.push_back(catalogue().instantiate(uri, {.maxBlockFrames = blockFrames, .channels = 2}).instance);
    auto planes = testSignal();
    float* pointers[] = {planes[0].data(), planes[1].data()};
    for (auto _ : state)
        for (auto& instance : chain) instance->process(pointers, blockFrames, {});
    benchmark::DoNotOptimize(planes);
}
BENCHMARK(BM_ChainRun);

// The same three plug-ins with their default controls, run by lilv directly on fixed buffers.
void BM_DirectRun(benchmark::State& state) {
    LilvWorld* world = lilv_world_new();
    LilvNode* path = lilv_new_string(world, searchPath.c_str());
    lilv_world_set_option(world, LILV_OPTION_LV2_PATH, path);
    lilv_world_load_all(world);
    const LilvPlugins* plugins = lilv_world_get_all_plugins(world);
    LilvNode* audio = lilv_new_uri(world, LV2_CORE__AudioPort);
    LilvNode* input = lilv_new_uri(world, LV2_CORE__InputPort);
    auto planes = testSignal();
    std::vector<LilvInstance*> instances;
    std::vector<std::vector<float>> controls;
    for (const auto& uri : effects) {
        LilvNode* node = lilv_new_uri(world, uri.c_str());
        const LilvPlugin* plugin = lilv_plugins_get_by_uri(plugins, node);
        lilv_node_free(node);
        const std::uint32_t ports = lilv_plugin_get_num_ports(plugin);
        auto& values = controls.emplace_back(ports);
        lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, values.data());
        LilvInstance* instance = lilv_plugin_instantiate(plugin, 48000.0, nullptr);
        int audioIn = 0, audioOut = 0;
        for (std::uint32_t p = 0; p < ports; ++p) {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin, p);
            if (lilv_port_is_a(plugin, port, audio)) {
                const bool in = lilv_port_is_a(plugin, port, input);
                lilv_instance_connect_port(instance, p, planes[std::min(in ? audioIn++ : audioOut++, 1)].data());
            } else {
                if (std::isnan(values[p])) values[p] = 0;
                lilv_instance_connect_port(instance, p, &values[p]);
            }
        }
        lilv_instance_activate(instance);
        instances.push_back(instance);
    }
    for (auto _ : state)
        for (auto* instance : instances) lilv_instance_run(instance, blockFrames);
    benchmark::DoNotOptimize(planes);
    for (auto* instance : instances) {
        lilv_instance_deactivate(instance);
        lilv_instance_free(instance);
    }
    lilv_node_free(audio);
    lilv_node_free(input);
    lilv_node_free(path);
    lilv_world_free(world);
}
BENCHMARK(BM_DirectRun);

// The installed plug-in with the most controls, as a song would hold it.
const qv::Plugin& mostControlsPlugin() {
    static const qv::Plugin plugin = [] {
        qv::Plugin best;
        std::size_t most = 0;
        for (const auto& entry : catalogue().components()) {
            auto made = catalogue().instantiate(entry.uris.front(), {});
            if (!made.instance || made.instance->controls().size() < most) continue;
            most = made.instance->controls().size();
            best.id = qv::Uuid::random();
            best.componentDescription = entry.description;
            best.displayName = entry.name;
        }
        return best;
    }();
    return plugin;
}

struct SilentSong final : qv::PluginSongEditing {
    qv::Uuid id = qv::Uuid::random();
    qv::Uuid songID() const override { return id; }
    bool isReadOnly() const override { return false; }
    std::filesystem::path songFolder() const override { return {}; }
    void addTrackPlugin(const qv::Uuid&, const qv::PluginComponentDescription&, const std::string&) override {}
    void addMasterPlugin(const qv::PluginComponentDescription&, const std::string&) override {}
    void saveTrackPluginPreset(const qv::Uuid&, const qv::Bytes&) override {}
    void saveMasterPluginPreset(const qv::Uuid&, const qv::Bytes&) override {}
};

void BM_EditorOpen(benchmark::State& state) {
    const auto& plugin = mostControlsPlugin();
    SilentSong song;
    for (auto _ : state) {
        qv::PluginParameterView editor(plugin, song, {}, catalogue());
        QEventLoop loop;
        QObject::connect(&editor, &qv::PluginParameterView::loaded, &loop, &QEventLoop::quit);
        editor.loadPlugin();
        loop.exec();
        benchmark::DoNotOptimize(editor.parameters().size());
    }
}
BENCHMARK(BM_EditorOpen)->Unit(benchmark::kMillisecond);

void BM_EditorPluginInstantiate(benchmark::State& state) {
    const auto& plugin = mostControlsPlugin();
    for (auto _ : state) benchmark::DoNotOptimize(catalogue().instantiate(plugin, {}).instance);
}
BENCHMARK(BM_EditorPluginInstantiate)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv); // the editor is a widget
    return qv::bench::runWithRatios(argc, argv,
                                    {{"catalogue_warm_vs_manifest_walk", "BM_CatalogueWarmListing", "BM_ManifestWalk"},
                                     {"preset_read_vs_json_parse", "BM_PresetRead", "BM_JsonParse"},
                                     {"chain_run_vs_direct_run", "BM_ChainRun", "BM_DirectRun"},
                                     {"editor_open_vs_instantiate", "BM_EditorOpen", "BM_EditorPluginInstantiate"}});
}
