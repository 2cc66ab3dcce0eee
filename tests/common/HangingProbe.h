#pragma once

#include "TempDir.h"

#include <cstdio>
#include <filesystem>

namespace qv::test {

// A probe helper that never answers, as a plug-in that hangs while it starts.
inline std::filesystem::path hangingProbe(const TempDir& folder) {
    const auto hang = folder.path() / "hang";
    std::FILE* file = std::fopen(hang.c_str(), "w");
    std::fputs("#!/bin/sh\nexec sleep 30\n", file);
    std::fclose(file);
    std::filesystem::permissions(hang, std::filesystem::perms::owner_all);
    return hang;
}

} // namespace qv::test
