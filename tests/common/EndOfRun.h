#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QV_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_TEST_LEAK_CHECK 1
#endif
#endif

#ifdef QV_TEST_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace qv::test {

// Looks for leaks once the tests have run, while every thread of the program is still alive and
// idle. Left to the exit, the check runs just as static thread pools end their threads, and it
// crashes reading a thread that is half gone ("Tracer caught signal 11"), failing a passed test.
// Leaks found end the program here, as they would at exit; none are looked for again at exit.
inline int endOfRun(int status) {
#ifdef QV_TEST_LEAK_CHECK
    __lsan_do_leak_check();
#endif
    return status;
}

} // namespace qv::test
