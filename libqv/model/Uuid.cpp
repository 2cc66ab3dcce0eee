/*
 * Parses, generates, formats and hashes 128-bit identifiers held as 16 bytes. Parsing accepts only
 * the dashed 36-character form, and formatting always writes upper case.
 */
#include "Uuid.h"

#include <cstring>
#include <random>

namespace qv {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

std::optional<Uuid> Uuid::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t out = 0;
    for (std::size_t i = 0; i < 36;) {
        // Dashes must sit exactly at offsets 8, 13, 18 and 23. Every group between them has an
        // even length, so a hex pair never straddles a dash and text[i + 1] stays in range.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hexValue(text[i]);
        const int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Two hex digits make one byte; 32 digits fill all 16 bytes, high digit first, so "AB"
        // gives 0xAB.
        bytes[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return Uuid(bytes);
}

Uuid Uuid::random() {
    // Each thread seeds its own engine once, from eight random_device draws, so threads never
    // share generator state.
    thread_local std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    std::array<std::uint8_t, 16> bytes{};
    const std::uint64_t a = engine();
    const std::uint64_t b = engine();
    std::memcpy(bytes.data(), &a, 8);
    std::memcpy(bytes.data() + 8, &b, 8);
    // Forces the version nibble to 4 and the top two bits of byte 8 to binary 10, leaving 122
    // random bits.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

std::string Uuid::toString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[bytes_[i] >> 4]);
        text.push_back(digits[bytes_[i] & 0x0F]);
    }
    return text;
}

std::size_t Uuid::hash() const {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    // The halves are read in native byte order, so hash values may differ between platforms of
    // different endianness.
    std::memcpy(&a, bytes_.data(), 8);
    std::memcpy(&b, bytes_.data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}

} // namespace qv
