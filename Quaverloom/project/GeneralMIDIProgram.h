#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

// The standard General MIDI program name of 0-127; nothing for other values.
std::optional<std::string_view> generalMIDIProgramName(int program);

} // namespace qv
