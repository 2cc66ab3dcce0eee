#pragma once

// The two one-line vocabularies of an edit event: the history card's line and the detail panel's
// summary with its symbol. Fixed English, numbers written the same in every locale; a value from a
// commit that cannot be shown as asked (NaN, infinity, beyond the 64-bit range) reads "?".

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

class DAWEvent;

// The history card's line of an event.
std::string eventDescription(const DAWEvent& event);
void appendEventDescription(std::string& out, const DAWEvent& event);

// The detail panel's summary of an event, and the name of the symbol drawn before it.
std::string eventSummary(const DAWEvent& event);
std::string_view eventSymbolName(const DAWEvent& event);

namespace eventtext {
// The integer part, cut toward zero; "?" when not finite or beyond the 64-bit range.
void appendWhole(std::string& out, double value);
// value × 100, then as appendWhole.
void appendPercent(std::string& out, double value);
// The stored number plus 1; "?" when that does not fit.
void appendOneBased(std::string& out, std::int64_t value);
// Fixed-point with `decimals` digits as printf's "%.Nf" in the C locale; "?" when not finite.
void appendFixed(std::string& out, double value, int decimals);
// The General MIDI name of a program below 128, else "Program " and the number plus 1.
void appendProgram(std::string& out, std::uint8_t program);
// "C4" for 60: the pitch class with sharps, then pitch / 12 - 1.
void appendNoteName(std::string& out, std::uint8_t pitch);
} // namespace eventtext

} // namespace qv
