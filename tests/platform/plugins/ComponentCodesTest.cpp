#include "plugins/ComponentCodes.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Songs store these numbers: they are pinned here, not recomputed, so any drift fails.
TEST(ComponentCodes, FixedValuesOfTheIdentity) {
    struct Case {
        const char* uri;
        std::uint32_t subType;
        std::uint32_t manufacturer;
    };
    const Case cases[] = {
        {"http://drobilla.net/plugins/mda/Delay", 0xbf024953, 0x3e20c78e},
        {"http://quaverloom.test/plugins/gain", 0xa31d2f04, 0x15dbdf6c},
        {"http://example.org/maker#synth", 0x10db45e6, 0x2abafc2c}, // cut at '#'
        {"http://example.org/a#b/c", 0xc0c62350, 0x26255677},       // cut at the last separator
        {"urn:plain", 0xebbfe6b0, 0xebbfe6b0},                      // no separator: the whole URI
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const auto description = componentDescriptionFor(c.uri, {.hasAudioInput = true, .hasAudioOutput = true});
        EXPECT_EQ(description.componentType, 1635083896u);
        EXPECT_EQ(description.componentSubType, c.subType);
        EXPECT_EQ(description.componentManufacturer, c.manufacturer);
    }
    EXPECT_EQ(fourCharCode("aumf"), 1635085670u);
    EXPECT_EQ(fourCharCode("aumu"), 1635085685u);
    EXPECT_EQ(fourCharCode("augn"), 0x6175676eu);
}

TEST(ComponentCodes, TypeFollowsTheClassAndPorts) {
    struct Case {
        PluginShape shape;
        std::uint32_t type;
    };
    const Case cases[] = {
        {{.isInstrument = true, .hasAudioOutput = true, .hasMidiInput = true}, fourCharCode("aumu")},
        {{.isInstrument = true, .hasAudioInput = true, .hasAudioOutput = true}, fourCharCode("aumu")},
        // A sampler with audio and MIDI inputs is still an instrument, not a music effect.
        {{.isInstrument = true, .hasAudioInput = true, .hasAudioOutput = true, .hasMidiInput = true},
         fourCharCode("aumu")},
        {{.hasAudioInput = true, .hasAudioOutput = true, .hasMidiInput = true}, fourCharCode("aumf")},
        {{.hasAudioOutput = true}, fourCharCode("augn")},
        {{.hasAudioOutput = true, .hasMidiInput = true}, fourCharCode("augn")},
        {{.hasAudioInput = true, .hasAudioOutput = true}, fourCharCode("aufx")},
        {{.isInstrument = true, .hasMidiInput = true}, 0u}, // no audio output: not listed
        {{.hasAudioInput = true}, 0u},
    };
    for (const auto& c : cases) EXPECT_EQ(componentTypeFor(c.shape), c.type);
}

} // namespace
} // namespace qv
