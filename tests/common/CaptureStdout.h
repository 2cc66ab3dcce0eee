#pragma once

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace qv::test {

// Runs `body` with standard output sent to a temporary file and returns what it wrote. Standard
// output comes back and the file goes however `body` ends; when it throws, or (in a test) fails an
// expectation, what it wrote is printed again: the failure's own message is among it, and would
// otherwise never reach the log.
template <class Body> std::string captureStdout(Body body) {
    struct Redirect {
        char path[22] = "/tmp/qv-stdout-XXXXXX";
        int fd = -1;
        int saved = -1;
        Redirect() {
            std::fflush(stdout);
            fd = mkstemp(path);
            saved = dup(STDOUT_FILENO);
            if (fd >= 0 && saved >= 0) dup2(fd, STDOUT_FILENO);
        }
        // Restores standard output and returns what was written meanwhile.
        std::string end() {
            if (saved < 0) return {};
            std::fflush(stdout);
            dup2(saved, STDOUT_FILENO);
            close(saved);
            saved = -1;
            std::ifstream in(path);
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        }
        ~Redirect() {
            const bool failing = std::uncaught_exceptions() > 0;
            const std::string text = end();
            if (failing && !text.empty()) {
                std::fputs(text.c_str(), stdout);
                std::fflush(stdout);
            }
            if (fd >= 0) close(fd);
            unlink(path);
        }
    };
#if defined(GOOGLETEST_INCLUDE_GTEST_GTEST_H_)
    const bool failedBefore = ::testing::Test::HasFailure();
#endif
    Redirect redirect;
    body();
    std::string text = redirect.end();
#if defined(GOOGLETEST_INCLUDE_GTEST_GTEST_H_)
    if (!failedBefore && ::testing::Test::HasFailure()) {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    }
#endif
    return text;
}

} // namespace qv::test
