#include <gtest/gtest.h>

#include <QObject>
#include <QPromise>

#include <memory>
#include <string>

#include "AwaitFuture.h"
#include "async/Async.h"

namespace qv {
namespace {

// A value that counts how often it was copied.
struct Counted {
    static inline int copies = 0;
    int value = 0;
    explicit Counted(int v)
        : value(v) {}
    Counted(const Counted& other)
        : value(other.value) {
        ++copies;
    }
    Counted(Counted&& other) noexcept = default;
    Counted& operator=(const Counted& other) {
        value = other.value;
        ++copies;
        return *this;
    }
    Counted& operator=(Counted&&) noexcept = default;
};

// Catches: the delivery copying the result (a whole fetched history), or taking it away from
// others who hold the same future.
TEST(Settle, TheResultIsLentWithoutACopyAndStaysInTheFuture) {
    QObject context;
    QPromise<Counted> promise;
    promise.start();
    const QFuture<Counted> future = promise.future();
    int seen = 0;
    net::settle(
        future, &context, [&](const Counted& c) { seen = c.value; }, [&](std::exception_ptr) { seen = -1; });
    promise.addResult(Counted{7});
    promise.finish();
    const int copiesBefore = Counted::copies;
    ASSERT_TRUE(test::pumpUntil([&] { return seen != 0; }));
    EXPECT_EQ(seen, 7);
    EXPECT_EQ(Counted::copies, copiesBefore);
    EXPECT_EQ(future.result().value, 7);
}

// Catches: a failure or a future finished without a result delivered as a value
// (or read out of an empty result store), or a callback run after its context is gone.
TEST(Settle, FailuresAndMissingResultsReachOnError) {
    const auto outcome = [](QFuture<int> future, bool dropContext = false) {
        auto context = std::make_unique<QObject>();
        auto text = std::make_shared<std::string>("nothing");
        net::settle(
            future, context.get(), [text](int v) { *text = "value " + std::to_string(v); },
            [text](std::exception_ptr e) { *text = "error: " + describeError(e); });
        if (dropContext) context.reset();
        test::pumpUntil([text] { return *text != "nothing"; }, 300);
        return *text;
    };
    EXPECT_EQ(outcome(QtFuture::makeReadyFuture(3)), "value 3");
    EXPECT_EQ(outcome(failedFuture<int>(std::make_exception_ptr(std::runtime_error("refused")))),
              "error: refused");
    {
        QPromise<int> empty;
        empty.start();
        empty.finish();
        EXPECT_EQ(outcome(empty.future()), "error: The operation gave no result");
    }
    EXPECT_EQ(outcome(QtFuture::makeReadyFuture(3), true), "nothing");
}

} // namespace
} // namespace qv
