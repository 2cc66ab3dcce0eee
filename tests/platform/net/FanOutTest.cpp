#include <gtest/gtest.h>

#include <QObject>
#include <QPromise>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "AwaitFuture.h"
#include "async/Async.h"
#include "async/FanOut.h"

namespace qv {
namespace {

// What each caller's own continuation saw, in the order the callers asked.
struct Callers {
    QObject context;
    std::vector<std::string> seen;

    template <class T> void join(QFuture<T> future) {
        const std::size_t slot = seen.size();
        seen.emplace_back("(nothing)");
        const auto onError = [this, slot](std::exception_ptr e) { seen[slot] = "error " + describeError(e); };
        if constexpr (std::is_void_v<T>)
            net::settle(future, &context, [this, slot] { seen[slot] = "done"; }, onError);
        else
            net::settle(
                future, &context, [this, slot](const T& v) { seen[slot] = "value " + std::to_string(v); }, onError);
    }
    bool allSettled() const {
        return std::none_of(seen.begin(), seen.end(), [](const std::string& s) { return s == "(nothing)"; });
    }
};

// Catches: a caller that joins work already running getting the same future as the first caller, so
// that its continuation replaces the first caller's and one of them never hears the outcome; and a
// caller that comes after the outcome waiting for ever.
TEST(FanOut, EveryCallerHearsTheOutcomeThroughItsOwnContinuation) {
    Callers callers;
    FanOut<int> shared;
    callers.join(shared.future());
    callers.join(shared.future());
    QFuture<int> third = shared.future();
    third.then(QtFuture::Launch::Sync, [&callers](int v) { callers.seen.push_back("then " + std::to_string(v)); });
    EXPECT_FALSE(shared.isFinished());

    shared.resolve(7);
    shared.resolve(8); // a later outcome changes nothing
    shared.reject(std::make_exception_ptr(std::runtime_error("late")));
    ASSERT_TRUE(test::pumpUntil([&] { return callers.allSettled() && callers.seen.size() == 3; }));
    callers.join(shared.future()); // after the outcome
    ASSERT_TRUE(test::pumpUntil([&] { return callers.allSettled(); }));
    EXPECT_EQ(callers.seen, (std::vector<std::string>{"value 7", "value 7", "then 7", "value 7"}));
}

// Catches: a failure, a cancelled source or a void outcome reaching only some callers, or a failure
// delivered as a value.
TEST(FanOut, FollowsASourceFutureToEveryCaller) {
    struct Case {
        const char* name;
        std::function<void(QPromise<int>&)> end;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"value", [](QPromise<int>& p) { p.addResult(3); }, "value 3"},
        {"failure", [](QPromise<int>& p) { p.setException(std::make_exception_ptr(std::runtime_error("refused"))); },
         "error refused"},
        {"cancelled", [](QPromise<int>& p) { p.future().cancel(); }, "error The operation was cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Callers callers;
        QPromise<int> source;
        source.start();
        FanOut<int> shared;
        shared.follow(source.future());
        callers.join(shared.future());
        callers.join(shared.future());
        c.end(source);
        source.finish();
        ASSERT_TRUE(test::pumpUntil([&] { return callers.allSettled(); }));
        EXPECT_EQ(callers.seen, (std::vector<std::string>(2, c.expected)));
    }

    Callers callers;
    QPromise<void> source;
    source.start();
    FanOut<void> shared;
    shared.follow(source.future());
    callers.join(shared.future());
    callers.join(shared.future());
    source.finish();
    ASSERT_TRUE(test::pumpUntil([&] { return callers.allSettled(); }));
    EXPECT_EQ(callers.seen, (std::vector<std::string>{"done", "done"}));
}

} // namespace
} // namespace qv
