#pragma once
// Small helpers shared by the playback service's source files.

#include <cmath>

namespace qv::playbackparts {

inline double finiteOr(double value, double fallback) {
    return std::isfinite(value) ? value : fallback;
}

} // namespace qv::playbackparts
