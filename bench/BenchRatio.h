#pragma once

// Runs the registered benchmarks, then prints one "ratio <name> <value>" line per pair: the first
// benchmark's real time per iteration divided by the second's (ours over the baseline).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <unistd.h>
#include <map>
#include <string>
#include <vector>

namespace qv::bench {

struct Ratio {
    std::string name;
    std::string ours;
    std::string baseline;
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colour only on a terminal: escape codes in a pipe would precede the first ratio line.
    RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (!run.error_occurred) times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

inline int runWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const auto& r : ratios) {
        const auto ours = reporter.times.find(r.ours), base = reporter.times.find(r.baseline);
        if (ours != reporter.times.end() && base != reporter.times.end() && base->second > 0)
            std::printf("ratio %s %.3f\n", r.name.c_str(), ours->second / base->second);
    }
    return 0;
}

} // namespace qv::bench
