/*
 * Checks that runOnProcessingQueue runs forty steps from four threads one at a time, and that a
 * throwing step rethrows in its caller while later steps still run.
 */
#include "separation/SerialWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace qv::separation;

TEST(ProcessingQueue, RunsOneStepAtATimeForEveryCaller) {
    std::atomic<int> running = 0, most = 0, done = 0;
    const auto step = [&] {
        const int now = ++running;
        // Largest number of steps seen inside at once; any overlap between callers pushes it above
        // 1.
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --running;
        ++done;
    };
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            for (int k = 0; k < 10; ++k) runOnProcessingQueue(step);
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(done, 40);
    EXPECT_EQ(most, 1);
    // A step's exception reaches its caller, and the queue keeps going.
    EXPECT_THROW(runOnProcessingQueue([] { throw std::runtime_error("step failed"); }), std::runtime_error);
    runOnProcessingQueue(step);
    EXPECT_EQ(done, 41);
}
