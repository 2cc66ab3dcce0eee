/*
 * Checks the conversion between a plug-in's state properties and Turtle text, and the base64
 * helpers, used here for a value of a custom type. Properties map a key URI to a type URI and a
 * value; the round trip must give back the same map, and text the reader does not expect is
 * refused rather than guessed at.
 */
#include "plugins/StateText.h"

#include <gtest/gtest.h>

namespace qv::lv2 {
namespace {

// Prefix of the atom type URIs; each type is built by appending its name.
constexpr const char* atom = "http://lv2plug.in/ns/ext/atom#";

TEST(StateText, AwkwardValuesRoundTrip) {
    std::string everyByte;
    // Every byte value from 0 to 255 once, so base64 is tried over the whole byte range.
    for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
    // Values with quotes, backslashes, control characters, multi-byte UTF-8, a space in a path, an
    // empty value and a custom type, each of which the writer must escape or keep as it is.
    const StateProperties properties = {
        {"urn:k:quote", {std::string(atom) + "String", "say \"hi\"\\ back\nnext\tline\r\x01\x7f end"}},
        {"urn:k:unicode", {std::string(atom) + "String", "Gr\xc3\xbc\xc3\x9f\x65 \xf0\x9f\x8e\xb5"}},
        {"urn:k:path", {std::string(atom) + "Path", "samples/kick one.wav"}},
        {"urn:k:float", {std::string(atom) + "Float", "-0.125"}},
        {"urn:k:blob", {"urn:custom:type", base64Encode(everyByte.data(), everyByte.size())}},
        {"urn:k:empty", {"urn:custom:type", ""}},
    };
    const auto text = stateToTurtle(properties);
    ASSERT_TRUE(text);
    EXPECT_EQ(stateFromTurtle(*text), properties) << *text;
    // Lengths 0 to 6 meet each remainder of the length modulo 3 at least twice, so every padding
    // case is decoded.
    for (std::size_t size = 0; size < 7; ++size)
        EXPECT_EQ(base64Decode(base64Encode(everyByte.data() + 100, size)), everyByte.substr(100, size));

    // A key with characters that would end the URI early is refused when writing.
    EXPECT_FALSE(stateToTurtle({{"urn:k:bad> <urn:x", {std::string(atom) + "String", "x"}}}));
}

TEST(StateText, ForeignTextIsRefused) {
    const char* refusals[] = {
        "<urn:other> <urn:k> \"x\"^^<urn:t> .",                                    // another subject
        "<urn:quaverloom:plugin-state> <urn:k> \"x\"@en .",                        // untyped literal
        "<urn:quaverloom:plugin-state> <urn:k> <urn:node> .",                      // not a literal
        "@prefix a: <urn:> . <urn:quaverloom:plugin-state> <urn:k> \"x\"^^a:t .", // abbreviated type
        "<urn:quaverloom:plugin-state> <urn:k> \"x\"^^<urn:t> ; <urn:k> \"y\"^^<urn:t> .", // repeated key
        "<urn:quaverloom:plugin-state> <urn:k> \"unterminated",
    };
    // Each text breaks one rule: only the plug-in-state subject, typed literals, full type URIs,
    // one value per key and terminated strings are read.
    for (const char* text : refusals) EXPECT_FALSE(stateFromTurtle(text)) << text;
    // Padding before the end, a length that is not a multiple of four, and a character outside the
    // alphabet are each refused.
    EXPECT_FALSE(base64Decode("ab=c"));
    EXPECT_FALSE(base64Decode("abc"));
    EXPECT_FALSE(base64Decode("ab!="));
}

} // namespace
} // namespace qv::lv2
