#pragma once

// Numbers in user-facing texts, written the same whatever the process locale.

#include <string>

namespace qv {

// `value` with exactly `decimals` digits after the point ("1.50"); "nan", "inf" or "-inf" when not finite.
std::string fixedText(double value, int decimals);

// The integer part, cut toward zero ("-2" for -2.7), checked before any conversion; "nan", "inf" or
// "-inf" when not finite.
std::string integerText(double value);

// A finite double as JSON text: the shortest digits that read back as the same double, laid out as
// this system has always written numbers ("2.0", "0.25", "0.0001", "1e+21", "5e-324", "-0.0"), so
// that a value already written shortest keeps its text.
void appendJsonNumber(std::string& out, double value);

} // namespace qv
