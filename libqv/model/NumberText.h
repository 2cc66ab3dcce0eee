#pragma once

// Numbers in user-facing texts, written the same whatever the process locale.

#include <string>

namespace qv {

// `value` with exactly `decimals` digits after the point ("1.50"); "nan", "inf" or "-inf" when not finite.
std::string fixedText(double value, int decimals);

// The integer part, cut toward zero ("-2" for -2.7), checked before any conversion; "nan", "inf" or
// "-inf" when not finite.
std::string integerText(double value);

} // namespace qv
