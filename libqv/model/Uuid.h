#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// 128-bit identifier; text form is 36 upper-case characters (8-4-4-4-12).
class Uuid {
public:
    constexpr Uuid() = default; // the all-zero UUID
    explicit constexpr Uuid(const std::array<std::uint8_t, 16>& bytes)
        : bytes_(bytes) {}

    // Accepts hexadecimal letters in either case; any other text gives no value.
    static std::optional<Uuid> fromString(std::string_view text);
    // A random (version 4) UUID.
    static Uuid random();

    std::string toString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    bool isNil() const { return *this == Uuid{}; }
    std::size_t hash() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

} // namespace qv

template <> struct std::hash<qv::Uuid> {
    std::size_t operator()(const qv::Uuid& u) const noexcept { return u.hash(); }
};
