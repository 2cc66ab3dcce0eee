#pragma once

// What the content view model's sources share; only they include this.

#include <exception>
#include <string>

namespace qv::contentparts {

inline std::string describe(const std::exception& e) {
    return e.what();
}

} // namespace qv::contentparts
