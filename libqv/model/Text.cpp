/*
 * Checks and normalises UTF-8 text. Validation is done by hand, and NFC composition goes through
 * utf8proc. Comparison and file-name checks are built on these two. ASCII input and invalid input
 * bypass utf8proc entirely and come back unchanged.
 */
#include "Text.h"

#include <cstdlib>
#include <memory>
#include <utf8proc.h>

namespace qv {

bool isValidUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    // Walks one encoded character per step: ASCII bytes advance by one, and a multibyte leading
    // byte sets the expected length and the high bits of the code point.
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t len = 0;
        char32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Guarantees the continuation reads below stay inside the buffer when a sequence is cut
        // off at the end.
        if (static_cast<std::size_t>(end - p) < len) return false;
        for (std::size_t i = 1; i < len; ++i) {
            // Each continuation byte must have the form 10xxxxxx and adds six bits. For example,
            // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += len;
    }
    return true;
}

namespace {
bool isAscii(std::string_view s) {
    for (const unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}
} // namespace

std::string normalizedNFC(std::string_view text) {
    // Returns the text as it is both for ASCII, which needs no composition, and for invalid UTF-8,
    // which utf8proc would reject.
    if (isAscii(text) || !isValidUtf8(text)) return std::string(text);
    utf8proc_uint8_t* out = nullptr;
    const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                static_cast<utf8proc_ssize_t>(text.size()), &out,
                                static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // A negative result is a utf8proc error code; the original text is returned.
    if (n < 0) return std::string(text);
    // utf8proc_map allocates the output with malloc, so it is released with std::free once the
    // copy into the string is made.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> guard(out, &std::free);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

bool textEquals(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Pure ASCII texts are already in normal form, so byte inequality is final.
    if (isAscii(a) && isAscii(b)) return false;
    return normalizedNFC(a) == normalizedNFC(b);
}

bool isSafeFileName(std::string_view name) {
    // The length limit counts bytes, not characters; a multibyte name hits it sooner.
    if (name.empty() || name.size() > 255 || name == "." || name == ".." || !isValidUtf8(name)) return false;
    for (const unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    return true;
}

} // namespace qv
