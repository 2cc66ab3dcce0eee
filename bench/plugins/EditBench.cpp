// Edits of a song with plug-ins, as the GUI thread meets them.
//   edit_stall_with_plugins_vs_frame  the longest the GUI thread goes without running, from a commit
//       to the end of the eager preparation it causes (in turn: a track plug-in bypassed or enabled,
//       a preset saved, a master plug-in bypassed or enabled), in a song with seven mda-lv2 effects
//       on two audio tracks and the master; against one 16.7 ms frame.
//   resume_after_edit_stall_vs_frame  the same song paused, a preset saved, and Space pressed as
//       the preparation of that edit begins: how long the GUI thread waits for the run to start
//       with the new instance; against one frame.

#include "BenchRatio.h"
#include "PluginSongRig.h"

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>

namespace {

// Two presets of the song's second track plug-in, saved as its editor saves them; none when the
// plug-in has no control to set.
std::vector<qv::Bytes> twoPresets(qv::PluginCatalogue& catalogue, qv::bench::PluginSong& song) {
    const auto& edited = song.project().currentState().plugins.at(song.trackPlugins()[1]);
    std::vector<qv::Bytes> presets;
    for (const bool high : {false, true}) {
        auto made = catalogue.instantiate(edited, {});
        if (!made.instance || made.instance->controls().empty()) return {};
        const auto& control = made.instance->controls().front();
        made.instance->setControl(control.symbol, high ? control.maximum : control.minimum);
        presets.push_back(made.instance->savePreset().bytes.value_or(qv::Bytes{}));
    }
    return presets;
}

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
        const auto presets = twoPresets(*catalogue, song);
        if (presets.empty()) {
            state.SkipWithError("no preset could be saved");
            return;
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

void BM_ResumeAfterEditStall(benchmark::State& state) {
    const qv::bench::TempFolder temp;
    qv::bench::ProbedCatalogue plugins(qv::bench::installedPluginPath, temp.root / "cache");
    {
        qv::bench::PluginSong song(*plugins.catalogue, plugins.availability);
        const auto presets = song.error.empty() ? twoPresets(*plugins.catalogue, song) : std::vector<qv::Bytes>{};
        if (presets.empty()) {
            state.SkipWithError(song.error.empty() ? "no preset could be saved" : song.error.c_str());
            return;
        }
        auto& project = song.project();
        double worst = 0;
        int i = 0;
        for (auto _ : state) {
            if (!project.isPlaying()) project.togglePlayback();
            project.togglePlayback(); // paused
            project.savePluginPreset(song.trackPlugins()[1], presets[i++ % 2]);
            // The edit's preparation begins as its half-second debounce ends.
            const bool began = qv::bench::longestStall([] {}, [&] { return !project.isPlaybackPreparationPending(); }).has_value();
            const auto stall = began ? qv::bench::longestStall([&] { project.togglePlayback(); },
                                                               [&] { return project.isPlaying(); })
                                     : std::nullopt;
            if (!stall) {
                state.SkipWithError("the run never started again");
                break;
            }
            worst = std::max(worst, *stall);
            state.SetIterationTime(*stall);
        }
        project.stopPlayback();
        state.counters["worst_ms"] = worst * 1000;
    }
}
BENCHMARK(BM_ResumeAfterEditStall)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

void BM_Frame(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(1.0 / 60.0);
}
BENCHMARK(BM_Frame)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return qv::bench::runWithRatios(
        argc, argv,
        {{"edit_stall_with_plugins_vs_frame", "BM_EditStall/iterations:6/manual_time", "BM_Frame/manual_time"},
         {"resume_after_edit_stall_vs_frame", "BM_ResumeAfterEditStall/iterations:6/manual_time", "BM_Frame/manual_time"}});
}
