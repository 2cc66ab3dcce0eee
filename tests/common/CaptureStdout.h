#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace qv::test {

// Runs `body` with standard output sent to a temporary file and returns what it wrote.
template <class Body> std::string captureStdout(Body body) {
    std::fflush(stdout);
    char path[] = "/tmp/qv-stdout-XXXXXX";
    const int fd = mkstemp(path);
    const int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    body();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fd);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

} // namespace qv::test
