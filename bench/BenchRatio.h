#pragma once

// Runs the registered benchmarks, then prints one "ratio <name> <value>" line per pair: the first
// benchmark's real time per iteration divided by the second's (ours over the baseline), and one per
// figure the program works out itself. A benchmark that reports an error, or a ratio that cannot be
// printed when every benchmark ran, fails the program (status 1, the reason on stderr).
// `--list_ratios` prints only "ratio <name>" for each ratio line, and runs nothing: what the test
// script expects to find in the output.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace qv::bench {

struct Ratio {
    std::string name;
    std::string ours;
    std::string baseline;
};

// A ratio line whose value the program measures itself; none when it could not.
struct Figure {
    std::string name;
    std::function<std::optional<double>()> value;
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colour only on a terminal: escape codes in a pipe would precede the first ratio line.
    RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred)
                errors.push_back(run.benchmark_name() + ": " + run.error_message);
            else
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::vector<std::string> errors;
};

inline int runWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios,
                         const std::vector<Figure>& figures = {}) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--list_ratios") {
            for (const auto& r : ratios)
                std::printf("ratio %s\n", r.name.c_str());
            for (const auto& f : figures)
                std::printf("ratio %s\n", f.name.c_str());
            return 0;
        }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // A filter leaves benchmarks out on purpose: their ratios are then not owed.
    const std::string filter = benchmark::GetBenchmarkFilter();
    const bool everything = filter.empty() || filter == "." || filter == "all";
    int status = 0;
    for (const auto& error : reporter.errors) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.c_str());
        status = 1;
    }
    const auto print = [&](const std::string& name, std::optional<double> value) {
        if (value) {
            std::printf("ratio %s %.3f\n", name.c_str(), *value);
        } else if (everything) {
            std::fprintf(stderr, "not measured: ratio %s\n", name.c_str());
            status = 1;
        }
    };
    for (const auto& r : ratios) {
        const auto ours = reporter.times.find(r.ours), base = reporter.times.find(r.baseline);
        const bool measured =
            ours != reporter.times.end() && base != reporter.times.end() && base->second > 0;
        print(r.name, measured ? std::optional(ours->second / base->second) : std::nullopt);
    }
    for (const auto& f : figures)
        print(f.name, f.value());
    std::fflush(stdout);
    return status;
}

} // namespace qv::bench
