/*
 * Checks the logger's output: one line per message in the form "[category] LEVEL: message", a
 * lazily built message evaluated once per call, and whole lines from concurrent threads. The last
 * test checks captureStdout, which every other test reads output through, when its body throws.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "CaptureStdout.h"
#include "log/Logger.h"

namespace {

using qv::test::captureStdout;

TEST(Logger, WritesOneLinePerMessageInTheFixedForm) {
    struct Case {
        std::string category, expected;
        // Plain function pointers work because the lambdas capture nothing.
        void (*call)(const qv::Logger&);
    };
    const std::vector<Case> cases = {
        {"Auth", "[Auth] WARN: token expired\n", [](const qv::Logger& l) { l.warn("token expired"); }},
        {"Sync", "[Sync] INFO: 3 songs\n",
         [](const qv::Logger& l) { l.info([] { return std::string("3 songs"); }); }},
        {"ProjectService", "[ProjectService] ERROR: boom\n", [](const qv::Logger& l) { l.error("boom"); }},
        {"X", "[X] INFO: \n", [](const qv::Logger& l) { l.info(""); }},
        {"", "[] ERROR: e\n", [](const qv::Logger& l) { l.error("e"); }},
        {"M", "[M] WARN: first\nsecond\n", [](const qv::Logger& l) { l.warn("first\nsecond"); }},
    };
    for (const auto& c : cases) {
        const qv::Logger logger(c.category);
        EXPECT_EQ(captureStdout([&] { c.call(logger); }), c.expected);
    }
}

TEST(Logger, EvaluatesTheMessageExactlyOncePerCall) {
    const qv::Logger logger("Content");
    // A copy logs under the same category; the counter shows each call evaluates its own message
    // once, 2 for two calls.
    const qv::Logger copy = logger;
    int evaluations = 0;
    const auto out = captureStdout([&] {
        logger.info([&] {
            ++evaluations;
            return std::string("a");
        });
        copy.info([&] {
            ++evaluations;
            return std::string("a");
        });
    });
    EXPECT_EQ(evaluations, 2);
    EXPECT_EQ(out, "[Content] INFO: a\n[Content] INFO: a\n");
}

TEST(Logger, LinesFromManyThreadsNeverMix) {
    const qv::Logger logger("T");
    // 500 characters make each line long enough that interleaved writes would show as broken
    // lines.
    const std::string payload(500, 'x');
    const auto out = captureStdout([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 200; ++i)
                    logger.info(payload);
            });
        for (auto& th : threads)
            th.join();
    });
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ASSERT_EQ(line, "[T] INFO: " + payload);
        ++count;
    }
    // 8 threads times 200 messages gives 1600 intact lines.
    EXPECT_EQ(count, 1600);
}

} // namespace

// The helper the log tests read output through: a body that throws (a wait that timed out) must give
// standard output back and show what it wrote, or the failure's message never reaches the test log.
TEST(CaptureStdout, ABodyThatThrowsGivesStandardOutputBackAndShowsWhatItWrote) {
    const std::string outer = captureStdout([] {
        try {
            captureStdout([] {
                std::printf("the wait timed out\n");
                throw std::runtime_error("timeout");
            });
        } catch (const std::runtime_error&) {
        }
        std::printf("after\n");
    });
    // Both lines reach the outer capture in order, so the inner capture handed back what it held
    // although its body threw.
    EXPECT_EQ(outer, "the wait timed out\nafter\n");
}
