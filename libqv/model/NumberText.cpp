/*
 * Formats doubles as text through std::to_chars, which ignores the locale: a fixed number of
 * decimals, the integer part, and JSON numbers laid out from the shortest digits that read back as
 * the same double.
 */
#include "NumberText.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace qv {

std::string fixedText(double value, int decimals) {
    std::array<char, 400> buf{}; // room for the widest double in fixed notation
    const auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
    return std::string(buf.data(), r.ptr);
}

std::string integerText(double value) {
    if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
    // 9.2e18 is below the largest long long (about 9.22e18), so the cast is defined and truncates
    // toward zero; larger magnitudes are truncated and printed in fixed notation instead.
    if (std::fabs(value) < 9.2e18) return std::to_string(static_cast<long long>(value));
    return fixedText(std::trunc(value), 0);
}

void appendJsonNumber(std::string& out, double value) {
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    if (value == 0) {
        out += "0.0";
        return;
    }
    // Scientific form gives the shortest digits and where the point goes: d.ddde[+-]x.
    std::array<char, 32> sci{};
    const auto end =
        std::to_chars(sci.data(), sci.data() + sci.size(), value, std::chars_format::scientific).ptr;
    std::array<char, 20> digits{};
    int count = 0;
    const char* p = sci.data();
    // Collects the digits without the point: for 123.45 the scientific text "1.2345e+02" gives
    // digits "12345" and then exponent 2.
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[static_cast<std::size_t>(count++)] = *p;
    const bool negativeExponent = p + 1 < end && p[1] == '-';
    int exponent = 0;
    for (const char* q = p + 2; q < end; ++q)
        exponent = exponent * 10 + (*q - '0');
    if (negativeExponent) exponent = -exponent;
    // The point sits after `point` digits; plain notation from 1e-4 up to below 1e15.
    const int point = exponent + 1;
    constexpr int maxPoint = 15, minPoint = -4;
    const std::string_view all(digits.data(), static_cast<std::size_t>(count));
    if (count <= point && point <= maxPoint) {
        out += all;
        out.append(static_cast<std::size_t>(point - count), '0');
        out += ".0";
    } else if (0 < point && point <= maxPoint) {
        out += all.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += all.substr(static_cast<std::size_t>(point));
    } else if (minPoint < point && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += all;
    } else {
        out += all.front();
        if (count > 1) {
            out += '.';
            out += all.substr(1);
        }
        const int e = point - 1;
        out += e < 0 ? "e-" : "e+";
        const int magnitude = e < 0 ? -e : e;
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    }
}

} // namespace qv
