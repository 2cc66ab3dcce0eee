/*
 * Tests the strict JSON helpers: parseStrictJson accepts exactly one complete, well-formed
 * document and throws JsonAnswerError otherwise. The required and optional accessors check one
 * field's type and range, and the RFC 3339 functions parse and format timestamps in UTC.
 */
#include <gtest/gtest.h>

#include "net/Json.h"

namespace qv::test {
namespace {

using namespace qv::net;

TEST(StrictJson, RefusesWhatIsNotOneWellFormedDocument) {
    EXPECT_EQ(parseStrictJson("{\"a\":[1,2]}")["a"][1], 2);
    // 40 levels of nesting must be refused while 10 pass, so the depth limit lies between them.
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    const std::string shallow = std::string(10, '[') + std::string(10, ']');
    EXPECT_NO_THROW(parseStrictJson(QByteArray::fromStdString(shallow)));
    for (const QByteArray& bad : {QByteArray::fromStdString(deep), QByteArray("{\"a\":1} trailing"),
                                  QByteArray("{\"a\":"), QByteArray(""), QByteArray("{\"a\":\"\xff\"}")}) {
        SCOPED_TRACE(bad.left(20).toStdString());
        EXPECT_THROW(parseStrictJson(bad), JsonAnswerError);
    }
}

TEST(StrictJson, IntegersMustBeWholeAndInRange) {
    const auto doc = parseStrictJson(R"({"i":3600,"f":3600.0,"half":1.5,"neg":-5,"huge":1e300,
        "big":18446744073709551615,"s":"3600","n":null})");
    EXPECT_EQ(requiredInt64(doc, "i", 1, 10000), 3600);
    // 3600.0 counts as an integer because it is whole, while 1.5 is refused.
    EXPECT_EQ(requiredInt64(doc, "f", 1, 10000), 3600);
    EXPECT_EQ(optionalInt64(doc, "n"), std::nullopt);
    EXPECT_EQ(optionalInt64(doc, "absent"), std::nullopt);
    // neg is below the minimum of 1, huge and big exceed the maximum and the int64 range, and s is
    // a string rather than a number.
    for (const char* key : {"half", "neg", "huge", "big", "s"}) {
        SCOPED_TRACE(key);
        EXPECT_THROW(requiredInt64(doc, key, 1, 10000), JsonAnswerError);
    }
    // A missing key throws for a required field but gives nullopt for an optional one, as null
    // does.
    EXPECT_THROW(requiredInt64(doc, "absent"), JsonAnswerError);
    EXPECT_THROW(requiredString(doc, "i"), JsonAnswerError);
    // Asking for a field of an array throws instead of giving nullopt.
    EXPECT_THROW(optionalString(parseStrictJson("[1]"), "a"), JsonAnswerError);
}

TEST(StrictJson, DatesInRfc3339WithOrWithoutFraction) {
    const auto whole = parseRfc3339("2026-12-13T13:39:06Z");
    ASSERT_TRUE(whole);
    // The fraction is kept: .500 adds 0.5 s to the whole-second time.
    EXPECT_EQ(parseRfc3339("2026-12-13T13:39:06.500Z")->unixSeconds() - whole->unixSeconds(), 0.5);
    // An offset is folded into UTC: 14:39 at +01:00 equals 13:39Z.
    EXPECT_EQ(parseRfc3339("2026-12-13T14:39:06+01:00"), whole);
    EXPECT_EQ(formatRfc3339(*whole), "2026-12-13T13:39:06Z");
    for (const char* bad : {"2026-12-13", "2026-13-01T00:00:00Z", "2026-12-13T13:39:06", "yesterday"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseRfc3339(bad));
    }
    // A date field that is present but unparseable throws rather than giving nullopt.
    EXPECT_THROW(optionalDate(parseStrictJson(R"({"d":"soon"})"), "d"), JsonAnswerError);
}

} // namespace
} // namespace qv::test
