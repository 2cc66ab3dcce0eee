#pragma once

#include <string>
#include <string_view>

namespace qv {

bool isValidUtf8(std::string_view text);

// Equality of texts as Unicode strings: canonically equivalent texts are equal.
bool textEquals(std::string_view a, std::string_view b);

// The NFC form of valid UTF-8 text (the text unchanged when it is not valid UTF-8).
std::string normalizedNFC(std::string_view text);

// A fragment's file name must be one harmless path component before it is joined to a folder:
// not empty, at most 255 bytes of valid UTF-8, no separators or NUL/control characters, not "." or "..".
bool isSafeFileName(std::string_view name);

} // namespace qv
