#include "LoopbackHttpServer.h"
#include "TestCollabServer.h"
#include "TestSyncServer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Runs `cycles` start/stop rounds on a thread of its own. A round that hangs would hold the whole test
// run until CTest's timeout, so a round that makes no progress for a minute (a loaded machine takes a
// fraction of a second) is called hung: this says where and ends the process.
void startAndStop(const char* what, int cycles, const std::function<void(int round)>& round) {
    std::atomic<int> done = 0;
    auto rounds = std::async(std::launch::async, [&] {
        for (int i = 0; i < cycles; ++i, ++done) round(i);
    });
    int seen = -1;
    auto lastProgress = std::chrono::steady_clock::now();
    while (rounds.wait_for(1s) != std::future_status::ready) {
        if (done.load() != seen) {
            seen = done.load();
            lastProgress = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastProgress > 60s) {
            std::fprintf(stderr, "%s hung in start/stop round %d of %d\n", what, seen + 1, cycles);
            std::fflush(stderr);
            std::_Exit(1);
        }
    }
    rounds.get(); // rethrows a failed start; a round's own failures are recorded by its assertions
}

// Every 50th round a request proves the server really listens between its start and its stop.
bool answers(const std::string& base, const std::string& path) {
    httplib::Client client(base);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    const auto result = client.Get(path.c_str());
    return result && result->status > 0;
}

// Each catches: start() returning before the accept loop runs, so that a stop() right after it is lost
// and the join waits for ever on a thread blocked in accept.
TEST(LoopbackServers, StartedAndStoppedTwoThousandTimesInARowNeverHang) {
    startAndStop("LoopbackHttpServer", 2000, [](int i) {
        LoopbackHttpServer http;
        // One worker: the hang lies in the accept loop's own thread, and a pool's worth of threads made
        // and joined 2,000 times only slows the test.
        http.server.new_task_queue = [] { return new httplib::ThreadPool(1); };
        http.server.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("pong", "text/plain");
        });
        http.start();
        if (i % 50 == 0) {
            ASSERT_TRUE(answers(http.base(), "/ping")) << "round " << i;
        }
        http.stop();
    });
}

// The test servers start and stop through the helper above; fewer rounds show they do.
TEST(LoopbackServers, TheTestSyncServerRestartedInALoopNeverHangs) {
    TestSyncServer sync;
    startAndStop("TestSyncServer", 200, [&](int i) {
        sync.start(); // the same port each time after the first, as a server restarted by a test
        if (i % 50 == 0) {
            ASSERT_TRUE(answers(sync.base(), "/api/songs")) << "round " << i;
        }
        sync.stop();
    });
}

TEST(LoopbackServers, TheTestCollabServerStartedAndStoppedInALoopNeverHangs) {
    startAndStop("TestCollabServer", 200, [](int i) {
        TestCollabServer collab;
        collab.start();
        if (i % 50 == 0) {
            ASSERT_TRUE(answers(collab.base(), "/api/songs")) << "round " << i;
        }
        collab.stop();
    });
}

TEST(LoopbackServers, AServerRestartedOnItsPortAnswersThere) {
    // Catches: a restart that binds another port, so clients holding the old address lose the server.
    LoopbackHttpServer first;
    first.server.Get("/who", [](const httplib::Request&, httplib::Response& res) { res.set_content("1", "text/plain"); });
    first.start();
    const int port = first.port();
    first.stop();
    EXPECT_FALSE(first.running());

    LoopbackHttpServer second;
    second.server.Get("/who", [](const httplib::Request&, httplib::Response& res) { res.set_content("2", "text/plain"); });
    second.start(port);
    EXPECT_EQ(second.port(), port);
    httplib::Client client(second.base());
    const auto answer = client.Get("/who");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "2");
}

} // namespace
} // namespace qv::test
