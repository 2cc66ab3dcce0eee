#pragma once

#include <string>
#include <string_view>

namespace qv {

// "NSApplicationCrashOnExceptions": an uncaught exception ends the program with a crash report.
inline constexpr std::string_view crashOnExceptionsKey = "NSApplicationCrashOnExceptions";

// Values that a key has while the user defaults store none for it; a stored value always wins.
void registerDefault(std::string_view key, bool value);
// The stored value of the key, else its registered default, else false.
bool boolSetting(std::string_view key);

} // namespace qv
