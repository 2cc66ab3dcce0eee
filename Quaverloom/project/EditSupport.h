#pragma once

// Helpers of the edit operations: message numbers and the check that an event carries only values
// the history can hold.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "model/DAWEvent.h"

namespace qv::edit {

// printf's "%.2f", whatever the process locale.
std::string fixed2(double value);
// The value times 100, truncated toward zero, in decimal; "0" for a value that has no such integer.
std::string percent(double value);
// The value with its fraction dropped, in decimal.
std::string truncatedInteger(double value);
// The shortest decimal form that reads back as the value, with ".0" for whole numbers.
std::string shortestDecimal(double value);

// The name of the first number in the event that is not finite; nothing when all are.
std::optional<std::string_view> firstNonFiniteField(const DAWEvent& event);

// Assigns and says whether the value changed, for the observed properties' notifications.
template <class T> bool store(T& field, T value) {
    const bool changed = !(field == value);
    field = std::move(value);
    return changed;
}

inline bool isFinite(double value) {
    return std::isfinite(value);
}
inline bool inRange(int value, int low, int high) {
    return value >= low && value <= high;
}

} // namespace qv::edit
