#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// A point in time: seconds since 2001-01-01T00:00:00Z.
struct Date {
    double secondsSince2001 = 0.0;

    static Date now();
    static Date fromUnixSeconds(double s) { return Date{s - unixEpochOffset}; }
    double unixSeconds() const { return secondsSince2001 + unixEpochOffset; }

    static constexpr double unixEpochOffset = 978307200.0;

    friend bool operator==(const Date&, const Date&) = default;
    friend auto operator<=>(const Date&, const Date&) = default;
};

// "2026-12-13T13:39:06Z", or with milliseconds "2026-12-13T13:39:06.123Z".
// Gives no value for a non-finite date or a year outside 0000-9999.
std::optional<std::string> toIso8601(Date date, bool withFractionalSeconds);
// Accepts the forms above, with or without a fraction, and "Z" or a "+HH:MM"/"-HH:MM" offset.
std::optional<Date> dateFromIso8601(std::string_view text);

} // namespace qv
