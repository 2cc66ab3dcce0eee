#include "NumberText.h"

#include <array>
#include <charconv>
#include <cmath>

namespace qv {

std::string fixedText(double value, int decimals) {
    std::array<char, 400> buf{}; // room for the widest double in fixed notation
    const auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
    return std::string(buf.data(), r.ptr);
}

std::string integerText(double value) {
    if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
    if (std::fabs(value) < 9.2e18) return std::to_string(static_cast<long long>(value));
    return fixedText(std::trunc(value), 0);
}

} // namespace qv
