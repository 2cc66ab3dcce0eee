// The General MIDI sampler's level where the listener hears it: one track at unity volume and
// centre pan, rendered offline through the engine (sampler, track mixer, service mixer), which is
// what the mix export writes too. Bank: the project's TimGM6mb, program 0 (the default piano).
//   gm_piano_v100_peak_vs_full_scale   peak of one velocity-100 middle C held a second, its release
//                                      included, as linear amplitude (1 = full scale)
//   gm_chord_ff_peak_vs_full_scale     peak of a velocity-127 chord of ten notes over three octaves
// The benchmark itself times that render of the note.

#include "BenchRatio.h"

#include "midi/MIDIOfflineRender.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kRate = 48000;
const std::filesystem::path kBank = "/usr/share/sounds/sf2/TimGM6mb.sf2";

qv::RenderedMIDI renderChord(const std::vector<std::uint8_t>& pitches, std::uint8_t velocity) {
    qv::MIDITrackPlaybackConfig track; // program 0, volume 1, pan 0
    for (const auto pitch : pitches) track.notes.push_back({qv::Uuid::random(), pitch, velocity, 0.0, 1.0, 0});
    return qv::renderMIDITracksOffline({{qv::Uuid::random(), track}}, kRate, qv::noEffects(), {kBank}, 1.0);
}

double peakOf(const qv::RenderedMIDI& r) {
    double peak = 0;
    for (std::size_t i = 0; i < r.left.size(); ++i)
        peak = std::max({peak, double(std::abs(r.left[i])), double(std::abs(r.right[i]))});
    return peak;
}

void BM_RenderPianoNote(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(renderChord({60}, 100).left.data());
}
BENCHMARK(BM_RenderPianoNote)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv); // the engine's report timer
    const auto peak = [](std::vector<std::uint8_t> pitches, std::uint8_t velocity) {
        return [pitches = std::move(pitches), velocity]() -> std::optional<double> {
            if (!std::filesystem::exists(kBank)) {
                std::fprintf(stderr, "No sound bank at %s\n", kBank.c_str());
                return std::nullopt;
            }
            return peakOf(renderChord(pitches, velocity));
        };
    };
    return qv::bench::runWithRatios(
        argc, argv, {},
        {{"gm_piano_v100_peak_vs_full_scale", peak({60}, 100)},
         {"gm_chord_ff_peak_vs_full_scale", peak({48, 52, 55, 60, 64, 67, 72, 76, 79, 84}, 127)}});
}
