#include "Logger.h"

#include <cstdio>

namespace qv {

void Logger::write(std::string_view level, std::string_view message) const {
    std::string line;
    line.reserve(category_.size() + level.size() + message.size() + 6);
    line.append("[").append(category_).append("] ").append(level).append(": ").append(message).append("\n");
    // Whole line under the stream's lock and flushed at once, so concurrent lines never interleave.
    flockfile(stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}

} // namespace qv
