// Plug-in hosting hot paths against their baselines: a warm catalogue listing against a stat of every
// bundle manifest on the path; reading a 1 MiB preset against parsing the same JSON; three effects
// run through the host's instances against calling their run functions directly; opening the editor
// on the plug-in with the most controls against instantiating it. On the system's full plug-in path:
// one availability probe against loading only the plug-in's bundle with lilv and instantiating it in
// process; the listing a start takes from the catalogue cache against listing the bundles' manifests.

#include "BenchRatio.h"
#include "SilentSong.h"
#include "plugins/PluginAvailability.h"
#include "plugins/PluginCatalogue.h"
#include "plugins/PluginParameterView.h"

#include <QApplication>
#include <QEventLoop>
#include <QThread>
#include <QThreadPool>

#include <lilv/lilv.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The one folder the fixed-path benchmarks scan, so the catalogue listing and the manifest walk
// cover the same bundles; unlike the system path further down, it is not a colon-separated list.
const std::string searchPath = "/usr/lib/lv2";
// Both chain benchmarks run these three effects in this order, and effects[0] is also the plug-in
// named in the preset that largePreset builds.
const std::vector<std::string> effects = {"http://drobilla.net/plugins/mda/Overdrive",
                                          "http://drobilla.net/plugins/mda/Delay",
                                          "http://drobilla.net/plugins/mda/Limiter"};
// Used for the buffer sizes, the host's maxBlockFrames and every run call, so no run asks for more
// frames than the planes hold.
constexpr std::uint32_t blockFrames = 256;

// The catalogue is built on first use and then shared by every fixed-path benchmark, so whatever
// it keeps warm carries over between them.
qv::PluginCatalogue& catalogue() {
    static qv::PluginCatalogue instance(searchPath);
    return instance;
}

void BM_CatalogueWarmListing(benchmark::State& state) {
    // This first listing is not timed, so the loop measures only repeated listings on a catalogue
    // that has already scanned.
    catalogue().components();
    for (auto _ : state) benchmark::DoNotOptimize(catalogue().components());
}
BENCHMARK(BM_CatalogueWarmListing);

void BM_ManifestWalk(benchmark::State& state) {
    std::vector<std::string> manifests;
    // The bundle list is gathered once, before the loop, so only the stat calls are timed; a
    // bundle without a manifest still costs one failed stat.
    for (const auto& bundle : std::filesystem::directory_iterator(searchPath))
        manifests.push_back((bundle.path() / "manifest.ttl").string());
    for (auto _ : state) {
        struct stat info;
        for (const auto& manifest : manifests) benchmark::DoNotOptimize(stat(manifest.c_str(), &info));
    }
}
BENCHMARK(BM_ManifestWalk);

// Wraps a Turtle state string of just over 1 MiB in a JSON preset, so the preset read and the
// plain parse work on the same bytes.
std::vector<std::uint8_t> largePreset() {
    nlohmann::json document = {{"format", "lv2-state"}, {"version", 1}, {"uri", effects[0]}};
    document["ports"] = {{"drive", 0.5}, {"muffle", 0.25}, {"output", 0.75}};
    std::string state = "<urn:quaverloom:plugin-state> a <http://lv2plug.in/ns/ext/state#State>";
    // 1u << 20 is 1,048,576 bytes, and the loop stops after the first entry that reaches it. Each
    // entry holds 200 copies of one letter picked by i % 26, so entry 27 is all 'b'.
    for (int i = 0; state.size() < (1u << 20); ++i)
        state += " ;\n\t<urn:bench:key" + std::to_string(i) + "> \"" + std::string(200, 'a' + i % 26) +
                 "\"^^<http://lv2plug.in/ns/ext/atom#String>";
    // The closing " ." ends the statement list that the " ;" separators keep open.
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
    // Both channels hold the same quiet sine, 0.3·sin(0.01·i); frame 100 is 0.3·sin(1) ≈ 0.25.
    // This keeps the effects from running on silence.
    for (std::uint32_t i = 0; i < blockFrames; ++i) planes[0][i] = planes[1][i] = 0.3f * std::sin(0.01f * float(i));
    return planes;
}

void BM_ChainRun(benchmark::State& state) {
    // Each effect is instantiated through the host for two channels and blocks of at most
    // blockFrames; only the instance is kept from each result.
    std::vector<std::unique_ptr<qv::PluginInstance>> chain;
    for (const auto& uri : effects)
        chain.push_back(catalogue().instantiate(uri, {.maxBlockFrames = blockFrames, .channels = 2}).instance);
    auto planes = testSignal();
    // Every instance is given the same two planes, so each effect in the chain runs on the
    // previous one's output, as in the direct run.
    float* pointers[] = {planes[0].data(), planes[1].data()};
    for (auto _ : state)
        for (auto& instance : chain) instance->process(pointers, blockFrames, {});
    // Marks the planes as used, so the work done on them in the loop is not dropped as dead.
    benchmark::DoNotOptimize(planes);
}
BENCHMARK(BM_ChainRun);

// The same three plug-ins with their default controls, run by lilv directly on fixed buffers.
void BM_DirectRun(benchmark::State& state) {
    LilvWorld* world = lilv_world_new();
    LilvNode* path = lilv_new_string(world, searchPath.c_str());
    // The world gets only searchPath, so lilv finds the same bundles that the host catalogue
    // lists.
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
        // One value per port. The range query fills in each port's default and gives NaN where a
        // port has none; passing nullptr for min and max asks for defaults only.
        auto& values = controls.emplace_back(ports);
        lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, values.data());
        // Instantiated at 48 kHz with no features offered.
        LilvInstance* instance = lilv_plugin_instantiate(plugin, 48000.0, nullptr);
        int audioIn = 0, audioOut = 0;
        for (std::uint32_t p = 0; p < ports; ++p) {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin, p);
            if (lilv_port_is_a(plugin, port, audio)) {
                const bool in = lilv_port_is_a(plugin, port, input);
                // Audio inputs and outputs are counted separately and clamped to index 1. The
                // first port of each kind gets plane 0, the second gets plane 1, and any further
                // port shares plane 1.
                lilv_instance_connect_port(instance, p, planes[std::min(in ? audioIn++ : audioOut++, 1)].data());
            } else {
                // A port with no default is set to 0, so it never reads NaN. Every port that is
                // not audio gets its own value slot in the same way.
                if (std::isnan(values[p])) values[p] = 0;
                lilv_instance_connect_port(instance, p, &values[p]);
            }
        }
        // Each instance is activated before it runs, and the cleanup below deactivates it before
        // freeing it.
        lilv_instance_activate(instance);
        instances.push_back(instance);
    }
    for (auto _ : state)
        for (auto* instance : instances) lilv_instance_run(instance, blockFrames);
    benchmark::DoNotOptimize(planes);
    // Instances are freed first, then the nodes, and the world last, since the plug-in data
    // belongs to the world.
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

// The mda plug-in with the most controls, as a song would hold it.
const qv::Plugin& mostControlsPlugin() {
    // The lambda runs once; every later call returns the same Plugin.
    static const qv::Plugin plugin = [] {
        qv::Plugin best;
        std::size_t most = 0;
        for (const auto& entry : catalogue().components()) {
            // Only the distribution's test plug-ins: others run in this process unprobed.
            if (!entry.uris.front().starts_with("http://drobilla.net/plugins/mda/")) continue;
            // Each candidate is instantiated with default options only to count its controls, and
            // it is released at the end of each pass.
            auto made = catalogue().instantiate(entry.uris.front(), {});
            // A failed instantiation is skipped. Because the test is < rather than <=, a tie
            // replaces the earlier pick, so the last plug-in with the top count wins. If no
            // plug-in qualifies, best stays default-constructed.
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

using qv::bench::SilentSong;

// Opening is timed from the editor's construction to its load's end, as instantiating is timed
// alone: neither side counts the closing, and each editor's instance has let go of its plug-in's
// library before the next opens, so both load it anew.
void BM_EditorOpen(benchmark::State& state) {
    // The plug-in is chosen before the loop, so the instantiations the search does are not timed.
    const auto& plugin = mostControlsPlugin();
    SilentSong song;
    for (auto _ : state) {
        auto editor = std::make_unique<qv::PluginParameterView>(plugin, song, std::function<void()>{}, catalogue());
        // The load finishes asynchronously; this loop runs until loaded is emitted, which is where
        // the timing ends.
        QEventLoop loop;
        QObject::connect(editor.get(), &qv::PluginParameterView::loaded, &loop, &QEventLoop::quit);
        editor->loadPlugin();
        loop.exec();
        benchmark::DoNotOptimize(editor->parameters().size());
        state.PauseTiming();
        editor.reset();
        // The instance is released on the thread pool; waitForDone would also end the pool's threads.
        while (QThreadPool::globalInstance()->activeThreadCount() > 0) QThread::usleep(50);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_EditorOpen)->Unit(benchmark::kMillisecond);

void BM_EditorPluginInstantiate(benchmark::State& state) {
    const auto& plugin = mostControlsPlugin();
    for (auto _ : state) {
        // Instantiates from the same Plugin entry the editor opens, not from a URI.
        auto made = catalogue().instantiate(plugin, {});
        benchmark::DoNotOptimize(made.instance);
        state.PauseTiming();
        made.instance.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_EditorPluginInstantiate)->Unit(benchmark::kMillisecond);

// ---- the system's full plug-in path ----

const std::string probedURI = "http://drobilla.net/plugins/mda/Overdrive";

qv::PluginCatalogue& systemCatalogue() {
    // Built on the default search path, apart from the fixed-path catalogue, and once per process.
    static qv::PluginCatalogue instance(qv::PluginCatalogue::defaultSearchPath());
    return instance;
}

void BM_Probe(benchmark::State& state) {
    qv::PluginAvailability availability(systemCatalogue(), {.probeProgram = QV_PLUGIN_PROBE, .parallel = 1});
    for (auto _ : state) {
        // Forgetting the earlier answer makes each check run a new probe instead of returning the
        // remembered result.
        availability.forget(probedURI);
        if (!availability.check({probedURI}).at(probedURI)) state.SkipWithError("the probe failed");
    }
}
BENCHMARK(BM_Probe)->Unit(benchmark::kMillisecond);

void BM_BundleInstantiate(benchmark::State& state) {
    const auto folder = systemCatalogue().bundleFolder(probedURI);
    if (!folder) {
        state.SkipWithError("mda-lv2 is not installed");
        return;
    }
    for (auto _ : state) {
        // Each iteration builds a new world and loads only this one bundle, so the time covers
        // parsing it, finding the plug-in and instantiating it, all freed again within the
        // iteration.
        LilvWorld* world = lilv_world_new();
        LilvNode* bundle = lilv_new_file_uri(world, nullptr, folder->c_str());
        lilv_world_load_bundle(world, bundle);
        LilvNode* uri = lilv_new_uri(world, probedURI.c_str());
        const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
        LilvInstance* instance = plugin ? lilv_plugin_instantiate(plugin, 48000.0, nullptr) : nullptr;
        benchmark::DoNotOptimize(instance);
        if (instance) lilv_instance_free(instance);
        lilv_node_free(uri);
        lilv_node_free(bundle);
        lilv_world_free(world);
    }
}
BENCHMARK(BM_BundleInstantiate)->Unit(benchmark::kMillisecond);

std::vector<std::filesystem::path> systemFolders() {
    std::vector<std::filesystem::path> folders;
    std::string path = qv::PluginCatalogue::defaultSearchPath();
    // The <= makes the text after the last colon a field too, as is the whole string when it has
    // no colon. For "a::~/b" the fields are "a", "" (dropped) and "~/b".
    for (std::size_t start = 0; start <= path.size();) {
        const auto end = std::min(path.find(':', start), path.size());
        std::string folder = path.substr(start, end - start);
        // "~/lv2" becomes HOME followed by "/lv2", because substr(1) keeps the slash. With no HOME
        // set it becomes "/lv2".
        if (folder.starts_with("~/")) folder = std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + folder.substr(1);
        if (!folder.empty()) folders.emplace_back(folder);
        // After the last field, end + 1 is past size, which ends the loop.
        start = end + 1;
    }
    return folders;
}

// The constructor writes a cache file by loading the catalogue in the background; the destructor
// removes the cache's temporary folder.
struct WarmCache {
    std::filesystem::path file;
    WarmCache() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, which is why the string's own buffer is passed.
        if (mkdtemp(pattern.data())) file = std::filesystem::path(pattern) / "plugin-catalogue";
        // The constructor waits for the load to finish, so the cache file is complete before any
        // timing starts.
        qv::PluginCatalogue::loadInBackground(qv::PluginCatalogue::defaultSearchPath(), file)->waitUntilLoaded();
    }
    ~WarmCache() {
        std::error_code error;
        std::filesystem::remove_all(file.parent_path(), error);
    }
};

void BM_CatalogueWarmStart(benchmark::State& state) {
    // A static, so the cache is written once per process and reused by every run.
    static WarmCache cache;
    const auto path = qv::PluginCatalogue::defaultSearchPath();
    for (auto _ : state) {
        // An empty result means the cache does not match this path; the run is then reported as an
        // error.
        const auto listing = qv::PluginCatalogue::cachedListing(cache.file, path);
        if (!listing) state.SkipWithError("the cache did not match");
        benchmark::DoNotOptimize(listing);
    }
}
BENCHMARK(BM_CatalogueWarmStart);

void BM_ManifestListing(benchmark::State& state) {
    const auto folders = systemFolders();
    for (auto _ : state) {
        std::vector<std::string> manifests;
        struct stat info;
        for (const auto& folder : folders) {
            std::error_code error;
            // Unlike BM_ManifestWalk, this lists the folders again on every iteration and keeps
            // only manifests that exist; a missing folder sets error rather than stopping the run.
            for (const auto& bundle : std::filesystem::directory_iterator(folder, error)) {
                auto manifest = (bundle.path() / "manifest.ttl").string();
                if (stat(manifest.c_str(), &info) == 0) manifests.push_back(std::move(manifest));
            }
        }
        benchmark::DoNotOptimize(manifests);
    }
}
BENCHMARK(BM_ManifestListing);

} // namespace

int main(int argc, char** argv) {
    // With no X or Wayland display, Qt is sent to the offscreen platform; the final 0 leaves any
    // QT_QPA_PLATFORM that is already set as it is.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv); // the editor is a widget
    // Each entry names a ratio and the two registered benchmarks it compares, first against
    // second.
    return qv::bench::runWithRatios(argc, argv,
                                    {{"catalogue_warm_vs_manifest_walk", "BM_CatalogueWarmListing", "BM_ManifestWalk"},
                                     {"preset_read_vs_json_parse", "BM_PresetRead", "BM_JsonParse"},
                                     {"chain_run_vs_direct_run", "BM_ChainRun", "BM_DirectRun"},
                                     {"editor_open_vs_instantiate", "BM_EditorOpen", "BM_EditorPluginInstantiate"},
                                     {"probe_vs_bundle_instantiate", "BM_Probe", "BM_BundleInstantiate"},
                                     {"catalogue_warm_start_vs_manifest_walk", "BM_CatalogueWarmStart",
                                      "BM_ManifestListing"}});
}
