/*
 * Converts Date values, held as Unix seconds in a double, to and from ISO 8601 UTC text.
 * Formatting splits the seconds into a day count and a time of day, turns the days into a calendar
 * date with civilFromDays, and writes fixed-width digits. Parsing checks each field, applies any
 * offset and rebuilds the seconds with daysFromCivil. Both directions keep to the years 0000
 * through 9999.
 */
#include "Date.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace qv {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so the leap day falls last. For 1970-01-01, y becomes 1969, era
    // 4, yoe 369, doy 306 and doe 135080, and 4*146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil: z = 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, so m = 1, d
// = 1 and y = 1969 + 1 = 1970.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// Reads count decimal digits at pos into out. It returns false if the text is too short or any
// character is not a digit, and in that case out may be left partly filled.
bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
    if (pos + count > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// m must be 1 through 12; dateFromIso8601 tests that range before calling.
unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

constexpr double minUnix = -62167219200.0; // 0000-01-01T00:00:00Z
constexpr double maxUnix = 253402300800.0; // 10000-01-01T00:00:00Z

} // namespace

Date Date::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return fromUnixSeconds(std::chrono::duration<double>(since).count());
}

std::optional<std::string> toIso8601(Date date, bool withFractionalSeconds) {
    double unix = date.unixSeconds();
    if (!std::isfinite(unix)) return std::nullopt;
    // Rounding happens before the range test. With fractions, 253402300799.9996 rounds to
    // 10000-01-01 and is refused; without fractions it floors to 9999-12-31T23:59:59.
    if (withFractionalSeconds)
        unix = std::round(unix * 1000.0) / 1000.0;
    else
        unix = std::floor(unix);
    if (unix < minUnix || unix >= maxUnix) return std::nullopt;
    const double whole = std::floor(unix);
    const auto secs = static_cast<std::int64_t>(whole);
    auto millis = static_cast<int>(std::lround((unix - whole) * 1000.0));
    // Division truncates toward zero, so a negative count leaves rem negative. For -1, days 0 and
    // rem -1 become day -1 and 86399, which is 1969-12-31T23:59:59.
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civilFromDays(days, y, m, d);
    // Written digit by digit: dates are formatted by the thousand when lists are saved, and a
    // format string costs several times the rest.
    const auto hh = static_cast<unsigned>(rem / 3600), mm = static_cast<unsigned>(rem / 60 % 60),
               ss = static_cast<unsigned>(rem % 60);
    char buf[24];
    const auto put = [&buf](std::size_t at, unsigned value, std::size_t width) {
        for (std::size_t i = width; i-- > 0; value /= 10)
            buf[at + i] = static_cast<char>('0' + value % 10);
    };
    // After the range test y is 0 through 9999, so four digits always fit and the cast to unsigned
    // is exact.
    put(0, static_cast<unsigned>(y), 4);
    buf[4] = '-';
    put(5, m, 2);
    buf[7] = '-';
    put(8, d, 2);
    buf[10] = 'T';
    put(11, hh, 2);
    buf[13] = ':';
    put(14, mm, 2);
    buf[16] = ':';
    put(17, ss, 2);
    std::size_t size = 19;
    if (withFractionalSeconds) {
        buf[size++] = '.';
        put(size, static_cast<unsigned>(millis), 3);
        size += 3;
    }
    buf[size++] = 'Z';
    return std::string(buf, size);
}

std::optional<Date> dateFromIso8601(std::string_view s) {
    // digits checks its own bounds, so the year can be read before the length test; every fixed
    // field lies within the first 19 characters.
    int y, mo, d, h, mi, sec;
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    // The month range is tested before daysInMonth is called. sec may be 60, which the arithmetic
    // below carries into the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > static_cast<int>(daysInMonth(y, static_cast<unsigned>(mo))) ||
        h > 23 || mi > 59 || sec > 60)
        return std::nullopt;
    std::size_t pos = 19;
    double fraction = 0.0;
    // Any number of fraction digits is accepted, but at least one is needed; all of them count
    // toward the value, although writing keeps only milliseconds.
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        double scale = 0.1;
        const std::size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            fraction += (s[pos] - '0') * scale;
            scale /= 10.0;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    // A zone is required, either Z or an offset written as +hh:mm or +hhmm; text that ends right
    // after the seconds or fraction is rejected.
    int offsetSeconds = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const int sign = s[pos] == '-' ? -1 : 1;
        int oh, om;
        if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
        std::size_t next = pos + 3;
        if (next < s.size() && s[next] == ':') ++next;
        if (!digits(s, next, 2, om) || oh > 23 || om > 59) return std::nullopt;
        // Subtracted below to reach UTC, so 10:00+02:00 becomes 08:00Z.
        offsetSeconds = sign * (oh * 3600 + om * 60);
        pos = next + 2;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    const std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    const double unix =
        static_cast<double>(days * 86400 + h * 3600 + mi * 60 + sec - offsetSeconds) + fraction;
    // Only what can be written again, in either ISO form, is read: an offset or a rounded fraction
    // can carry a date just outside the years 0000-9999.
    const Date date = Date::fromUnixSeconds(unix);
    if (!toIso8601(date, true) || !toIso8601(date, false)) return std::nullopt;
    return date;
}

} // namespace qv
