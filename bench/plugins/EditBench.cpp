// Edits of a song with plug-ins, as the GUI thread meets them.
//   edit_stall_with_plugins_vs_frame  the longest the GUI thread goes without running, from a commit
//       to the end of the eager preparation it causes (in turn: a track plug-in bypassed or enabled,
//       a preset saved, a master plug-in bypassed or enabled), in a song with seven mda-lv2 effects
//       on two audio tracks and the master; against one 16.7 ms frame.

#include "BenchRatio.h"
#include "PluginSongRig.h"

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>

namespace {

void BM_EditStall(benchmark::State& state) {
    const qv::bench::TempFolder temp;
    qv::bench::ProbedCatalogue plugins(qv::bench::installedPluginPath, temp.root / "cache");
    auto& catalogue = plugins.catalogue;
    {
        qv::bench::PluginSong song(*catalogue, plugins.availability);
        if (!song.error.empty()) {
            state.SkipWithError(song.error.c_str());
            return;
        }
        // Two presets of a track plug-in, saved as its editor saves them.
        const auto& edited = song.project().currentState().plugins.at(song.trackPlugins()[1]);
        std::vector<qv::Bytes> presets;
        for (const bool high : {false, true}) {
            auto made = catalogue->instantiate(edited, {});
            if (!made.instance || made.instance->controls().empty()) {
                state.SkipWithError("no preset could be saved");
                return;
            }
            const auto& control = made.instance->controls().front();
            made.instance->setControl(control.symbol, high ? control.maximum : control.minimum);
            presets.push_back(made.instance->savePreset().bytes.value_or(qv::Bytes{}));
        }
        double worst = 0;
        int i = 0;
        for (auto _ : state) {
            const int edit = i++ % 3;
            const auto stall = qv::bench::longestStall(
                [&] {
                    if (edit == 0) song.project().togglePluginBypass(song.trackPlugins()[0]);
                    else if (edit == 1) song.project().savePluginPreset(song.trackPlugins()[1], presets[i % 2]);
                    else song.project().toggleMasterPluginBypass(song.masterPlugins()[0]);
                },
                [&] { return song.prepared(); });
            if (!stall) {
                state.SkipWithError("the preparation never ended");
                break;
            }
            worst = std::max(worst, *stall);
            state.SetIterationTime(*stall);
        }
        state.counters["plugins"] = double(song.pluginCount());
        state.counters["worst_ms"] = worst * 1000;
    }
}
BENCHMARK(BM_EditStall)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

void BM_Frame(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(1.0 / 60.0);
}
BENCHMARK(BM_Frame)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return qv::bench::runWithRatios(
        argc, argv,
        {{"edit_stall_with_plugins_vs_frame", "BM_EditStall/iterations:6/manual_time", "BM_Frame/manual_time"}});
}
