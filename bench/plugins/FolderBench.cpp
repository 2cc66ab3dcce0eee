// Plug-in folders changing under the program, and the first editor after a warm start.
//   plugin_folder_change_stall_vs_frame  the longest the GUI thread goes without running while a
//       preset bundle is saved into (then removed from) a folder of the plug-in path, until the
//       catalogue has taken the change, and then through an edit of an open song with seven
//       plug-ins (a track plug-in bypassed or enabled) until the preparation it causes has ended:
//       the song's instances are made again from the new plug-in world and the old world is let
//       go. The GUI thread meanwhile asks what a song's availability check asks. Against one
//       16.7 ms frame.
//   first_editor_warm_vs_empty_path  a process that starts the catalogue from its warm cache over
//       the installed plug-ins, starts the probes and opens the editor on one plug-in, until the
//       editor has loaded; against the same over a path that holds only that plug-in's bundle.
//       Each start is a process of its own, so nothing loaded by an earlier start is reused.

#include "BenchRatio.h"
#include "PluginSongRig.h"
#include "SilentSong.h"
#include "plugins/PluginAvailability.h"
#include "plugins/PluginCatalogue.h"
#include "plugins/PluginParameterView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string editedURI = "http://drobilla.net/plugins/mda/Delay";
const std::string& installedPath = qv::bench::installedPluginPath;
const char* const selfPath = "/proc/self/exe";

using qv::bench::TempFolder;

// A preset bundle as another host saves it into the user's folder.
void savePresetBundle(const fs::path& bundle) {
    fs::create_directories(bundle);
    std::ofstream(bundle / "manifest.ttl")
        << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
           "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
           "<Saved.ttl> a pset:Preset ; lv2:appliesTo <"
        << editedURI << "> ; rdfs:seeAlso <Saved.ttl> .\n";
    std::ofstream(bundle / "Saved.ttl") << "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                                           "<Saved.ttl> rdfs:label \"Saved\" .\n";
}

void BM_FolderChangeStall(benchmark::State& state) {
    TempFolder temp;
    const fs::path userFolder = temp.root / "lv2";
    fs::create_directories(userFolder);
    const std::string path = userFolder.string() + ":" + installedPath;
    qv::bench::ProbedCatalogue plugins(path, temp.root / "cache");
    auto& catalogue = plugins.catalogue;
    auto& availability = plugins.availability;
    qv::bench::PluginSong song(*catalogue, availability);
    if (!song.error.empty()) {
        state.SkipWithError(song.error.c_str());
        return;
    }
    bool saved = false;
    for (auto _ : state) {
        const auto before = catalogue->generation();
        // Another program changes the folder: its writes are not the GUI thread's.
        saved = !saved;
        if (saved) savePresetBundle(userFolder / "Saved.lv2");
        else fs::remove_all(userFolder / "Saved.lv2");
        bool edited = false;
        const auto stall = qv::bench::longestStall(
            [] {}, [&] { return edited && song.prepared(); },
            [&] {
                availability->unavailablePlugins(song.project().currentState().plugins);
                // Once the change is taken, the user edits the song.
                if (!edited && catalogue->generation() != before) {
                    edited = true;
                    song.project().togglePluginBypass(song.trackPlugins()[0]);
                }
            });
        if (!stall) {
            state.SkipWithError(edited ? "the preparation never ended" : "the change was never taken");
            break;
        }
        state.SetIterationTime(*stall);
    }
    fs::remove_all(userFolder / "Saved.lv2");
}
BENCHMARK(BM_FolderChangeStall)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

void BM_Frame(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(1.0 / 60.0);
}
BENCHMARK(BM_Frame)->UseManualTime()->Unit(benchmark::kMillisecond);

using qv::bench::SilentSong;

// The child: from the catalogue's start to the editor loaded, in microseconds on standard output.
int firstEditor(const std::string& path, const std::string& cache, const qv::PluginComponentDescription& codes) {
    const auto started = std::chrono::steady_clock::now();
    auto catalogue = qv::PluginCatalogue::loadInBackground(path, cache);
    const auto availability = std::make_shared<qv::BackgroundPluginAvailability>(
        *catalogue, qv::PluginAvailability::Options{.probeProgram = QV_PLUGIN_PROBE});
    qv::Plugin plugin;
    plugin.id = qv::Uuid::random();
    plugin.componentDescription = codes;
    SilentSong song;
    qv::PluginParameterView editor(plugin, song, {}, *catalogue);
    editor.setAvailability(availability);
    QEventLoop loop;
    QObject::connect(&editor, &qv::PluginParameterView::loaded, &loop, &QEventLoop::quit);
    editor.loadPlugin();
    loop.exec();
    const auto took = std::chrono::steady_clock::now() - started;
    if (editor.parameters().empty()) return 1;
    std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    std::fflush(stdout);
    // What a closing program does after the editor is not part of the start.
    std::_Exit(0);
}

// Runs this program as the child above; its time, or nothing.
std::optional<double> timeFirstEditor(const std::string& path, const fs::path& cache,
                                      const qv::PluginComponentDescription& codes) {
    int out[2];
    if (pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string cacheText = cache.string(), type = std::to_string(codes.componentType),
                      subType = std::to_string(codes.componentSubType),
                      maker = std::to_string(codes.componentManufacturer);
    std::vector<char*> argv = {const_cast<char*>(selfPath),     const_cast<char*>("--first-editor"),
                               const_cast<char*>(path.c_str()), const_cast<char*>(cacheText.c_str()),
                               const_cast<char*>(type.c_str()), const_cast<char*>(subType.c_str()),
                               const_cast<char*>(maker.c_str()), nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, selfPath, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[64];
    for (ssize_t n; error == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
    close(out[0]);
    int status = 0;
    if (error != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return std::strtod(text.c_str(), nullptr) / 1e6;
}

void runFirstEditor(benchmark::State& state, const std::string& path, const fs::path& cache) {
    // A warm cache: one start has written it.
    const auto entries = qv::PluginCatalogue::loadInBackground(path, cache)->components();
    std::optional<qv::PluginComponentDescription> codes;
    for (const auto& entry : entries)
        if (entry.uris.front() == editedURI) codes = entry.description;
    if (!codes) {
        state.SkipWithError("mda-lv2 is not installed");
        return;
    }
    for (auto _ : state) {
        const auto seconds = timeFirstEditor(path, cache, *codes);
        if (!seconds) {
            state.SkipWithError("the editor did not load");
            return;
        }
        state.SetIterationTime(*seconds);
    }
}

void BM_FirstEditorWarm(benchmark::State& state) {
    TempFolder temp;
    runFirstEditor(state, installedPath, temp.root / "cache");
}
BENCHMARK(BM_FirstEditorWarm)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_FirstEditorEmptyPath(benchmark::State& state) {
    TempFolder temp;
    // Nothing installed but the edited plug-in's own bundle.
    fs::create_directories(temp.root / "lv2");
    fs::create_directory_symlink("/usr/lib/lv2/mda.lv2", temp.root / "lv2" / "mda.lv2");
    runFirstEditor(state, (temp.root / "lv2").string(), temp.root / "cache");
}
BENCHMARK(BM_FirstEditorEmptyPath)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv); // the editor is a widget
    if (argc == 7 && std::strcmp(argv[1], "--first-editor") == 0)
        return firstEditor(argv[2], argv[3],
                           {std::uint32_t(std::strtoul(argv[4], nullptr, 10)),
                            std::uint32_t(std::strtoul(argv[5], nullptr, 10)),
                            std::uint32_t(std::strtoul(argv[6], nullptr, 10))});
    return qv::bench::runWithRatios(
        argc, argv,
        {{"plugin_folder_change_stall_vs_frame", "BM_FolderChangeStall/iterations:6/manual_time",
          "BM_Frame/manual_time"},
         {"first_editor_warm_vs_empty_path", "BM_FirstEditorWarm/iterations:5/manual_time",
          "BM_FirstEditorEmptyPath/iterations:5/manual_time"}});
}
