// Reading and writing a large song state as JSON, against the JSON library parsing and dumping the
// same text without building our records: the difference is our records' overhead.

#include <nlohmann/json.hpp>

#include "BenchRatio.h"

#include "model/DAWEvent.h"
#include "model/Json.h"

namespace {

using namespace qv;
using E = DAWEvent;

// 10,060 entities: 50 tracks, each with a take, 98 clips with a fragment each and two plug-ins;
// plus 10 MIDI clips of 30 notes.
const ProjectState& largeState() {
    // Built once, on the first call, through a static lambda. All four benchmarks share this one
    // state, and building it stays outside every timed loop.
    static const ProjectState state = [] {
        ProjectState s;
        const Uuid song = Uuid::random();
        s.apply(E::songCreated{song, "user", "Large", 120});
        for (int t = 0; t < 50; ++t) {
            const Uuid track = Uuid::random(), take = Uuid::random();
            s.apply(E::trackAdded{track, song, "Track " + std::to_string(t), t, 0.8, Date{1e8},
                                  TrackColor::green});
            s.apply(E::takeAdded{take, track, "Take", 0});
            s.apply(E::takeSelected{track, take});
            for (int c = 0; c < 98; ++c) {
                const Uuid clip = Uuid::random();
                // Each clip starts 10 s after the one before and lasts 9.5 s, so clips on a take
                // never overlap: clip 3 spans 30 to 39.5.
                s.apply(E::clipAdded{clip, take, c * 10.0, 9.5});
                s.apply(
                    E::fragmentAdded{Uuid::random(), clip, "fragment-" + std::to_string(c) + ".wav", 0, 9.5});
            }
            for (int p = 0; p < 2; ++p)
                s.apply(E::pluginAdded{Uuid::random(), track, 1635083896u, 7, 9, p, "Effect"});
        }
        for (int m = 0; m < 10; ++m) {
            const Uuid clip = Uuid::random();
            s.apply(E::midiClipAdded{clip, Uuid::random(), m * 16.0, 16});
            for (int n = 0; n < 30; ++n)
                s.apply(E::midiNoteAdded{Uuid::random(), clip, static_cast<std::uint8_t>(40 + n), 100,
                                         n * 0.5, 0.5, 0});
        }
        return s;
    }();
    return state;
}

const std::string& largeText() {
    // Serialized once from the shared state. Both read benchmarks parse this same text, so their
    // difference is only the building of records.
    static const std::string text = toJsonText(largeState());
    return text;
}

void BM_StateRead(benchmark::State& st) {
    for (auto _ : st)
        benchmark::DoNotOptimize(fromJsonText<ProjectState>(largeText()));
}
void BM_ParseOnly(benchmark::State& st) {
    for (auto _ : st)
        benchmark::DoNotOptimize(nlohmann::json::parse(largeText()));
}
void BM_StateWrite(benchmark::State& st) {
    for (auto _ : st)
        benchmark::DoNotOptimize(toJsonText(largeState()));
}
void BM_DumpOnly(benchmark::State& st) {
    // Parsed once, before the loop, so the loop times only the dump of the JSON library's tree.
    static const nlohmann::json parsed = nlohmann::json::parse(largeText());
    for (auto _ : st)
        benchmark::DoNotOptimize(parsed.dump());
}

BENCHMARK(BM_StateRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpOnly)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Each entry names a ratio, then the benchmark that builds records, then the library-only
    // baseline it is set against.
    return qv::bench::runWithRatios(argc, argv,
                                    {{"state_json_read_vs_parse", "BM_StateRead", "BM_ParseOnly"},
                                     {"state_json_write_vs_dump", "BM_StateWrite", "BM_DumpOnly"}});
}
