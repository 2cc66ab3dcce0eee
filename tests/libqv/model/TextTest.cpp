/*
 * Checks the text helpers used by the model. These are Unicode-aware comparison, UTF-8 validation,
 * the file-name check, UUID text, and ISO 8601 conversion of Date, which counts seconds from
 * 2001-01-01T00:00:00Z. Each test mixes accepted and rejected inputs. Rejected parses and
 * out-of-range dates are expected to give an empty optional rather than throw.
 */
#include <gtest/gtest.h>

#include "model/Date.h"
#include "model/Text.h"
#include "model/Uuid.h"

namespace qv {
namespace {

TEST(Text, CanonicallyEquivalentTextsAreEqual) {
    // Comparison ignores how an accented letter is encoded, but keeps case and needs the same
    // letters, so plain e and e-acute differ.
    EXPECT_TRUE(textEquals("Caf\u00e9", "Cafe\u0301")); // precomposed vs combining accent
    EXPECT_TRUE(textEquals("", ""));
    EXPECT_FALSE(textEquals("Cafe", "Caf\u00e9"));
    EXPECT_FALSE(textEquals("abc", "ABC"));
    EXPECT_FALSE(textEquals("\xC3\x28", "\xC3\x29")); // invalid UTF-8 compares by bytes, never crashes
    EXPECT_EQ(normalizedNFC("Cafe\u0301"), "Caf\u00e9");
}

TEST(Text, Utf8Validation) {
    for (const char* good : {"", "plain", "\u00e9\u4e2d\U0001F3B5"})
        EXPECT_TRUE(isValidUtf8(good)) << good;
    for (const char* bad : {"\xC3\x28", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"})
        EXPECT_FALSE(isValidUtf8(bad));
}

TEST(Text, SafeFileNames) {
    // Dots inside a name or at its start are allowed. Only "." and ".." as a whole name are
    // refused.
    for (const char* ok : {"frag.wav", "A1B2-C3.wav", "\u00e9t\u00e9.wav", "..wav", "a..b"})
        EXPECT_TRUE(isSafeFileName(ok)) << ok;
    // Refused names are: empty, the two dot names, either kind of slash, an embedded NUL, a line
    // break, 256 characters and invalid UTF-8. The check after the loop shows 255 characters is
    // still allowed.
    const std::string bad[] = {"",
                               ".",
                               "..",
                               "a/b.wav",
                               "../x",
                               "/etc/passwd",
                               "a\\b",
                               std::string("a\0b", 3),
                               "line\nbreak",
                               std::string(256, 'a'),
                               "\xC3\x28"};
    for (const auto& name : bad)
        EXPECT_FALSE(isSafeFileName(name)) << name;
    EXPECT_TRUE(isSafeFileName(std::string(255, 'a')));
}

TEST(UuidText, ParseAndPrint) {
    // Parsing accepts mixed-case hex in the hyphenated 8-4-4-4-12 form, and toString prints upper
    // case.
    const auto u = Uuid::fromString("0a1b2c3d-4e5f-6789-ABCD-eF0123456789");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->toString(), "0A1B2C3D-4E5F-6789-ABCD-EF0123456789");
    // Rejected inputs are: empty text, no hyphens, a non-hex digit, one digit too many, and
    // braces.
    for (const char* bad :
         {"", "0a1b2c3d4e5f6789abcdef0123456789", "0a1b2c3d-4e5f-6789-ABCD-eF012345678g",
          "0a1b2c3d-4e5f-6789-ABCD-eF01234567890", "{0a1b2c3d-4e5f-6789-ABCD-eF0123456789}"})
        EXPECT_FALSE(Uuid::fromString(bad)) << bad;
    const Uuid r = Uuid::random();
    EXPECT_NE(r, Uuid::random());
    EXPECT_EQ(Uuid::fromString(r.toString()), r);
    // Index 14 is the first digit of the third group, which for a random UUID is the version digit
    // 4.
    EXPECT_EQ(r.toString()[14], '4');
}

TEST(DateText, Iso8601BothWays) {
    // The second argument adds milliseconds. -0.25 seconds falls in the last second of 2000, so it
    // prints as .750.
    EXPECT_EQ(toIso8601(Date{0}, false), "2001-01-01T00:00:00Z");
    EXPECT_EQ(toIso8601(Date{-0.25}, true), "2000-12-31T23:59:59.750Z");
    EXPECT_EQ(toIso8601(Date::fromUnixSeconds(1798761600.5), true), "2027-01-01T00:00:00.500Z");
    // Each field at both ends of its width.
    EXPECT_EQ(toIso8601(Date::fromUnixSeconds(-62167219200.0), true), "0000-01-01T00:00:00.000Z");
    EXPECT_EQ(toIso8601(Date::fromUnixSeconds(253402300799.0), false), "9999-12-31T23:59:59Z");
    EXPECT_EQ(toIso8601(Date::fromUnixSeconds(1000000000.007), true), "2001-09-09T01:46:40.007Z");
    EXPECT_FALSE(toIso8601(Date::fromUnixSeconds(253402300800.0), false));
    EXPECT_FALSE(toIso8601(Date{1e300}, false));
    EXPECT_FALSE(toIso8601(Date{std::numeric_limits<double>::quiet_NaN()}, false));

    // Each text is paired with its expected seconds since 2001. The +02:00 offset is subtracted.
    // 2000-02-29 lies 307 days of 86400 seconds before 2001, which gives -26524800.
    const std::pair<const char*, double> reads[] = {{"2001-01-01T00:00:00Z", 0.0},
                                                    {"2001-01-01T00:00:01.5Z", 1.5},
                                                    {"2001-01-01T02:00:00+02:00", 0.0},
                                                    {"2000-02-29T00:00:00Z", -26524800.0}};
    for (const auto& [text, seconds] : reads) {
        const auto d = dateFromIso8601(text);
        ASSERT_TRUE(d) << text;
        EXPECT_DOUBLE_EQ(d->secondsSince2001, seconds) << text;
    }
    // Refused texts are: empty, a date with no time, month 13, February 29 in a non-leap year, no
    // zone, a dot with no digits, and trailing text.
    for (const char* bad : {"", "2001-01-01", "2001-13-01T00:00:00Z", "2001-02-29T00:00:00Z",
                            "2001-01-01T00:00:00", "2001-01-01T00:00:00.Z", "2001-01-01T00:00:00Zjunk"})
        EXPECT_FALSE(dateFromIso8601(bad)) << bad;
}

} // namespace
} // namespace qv
