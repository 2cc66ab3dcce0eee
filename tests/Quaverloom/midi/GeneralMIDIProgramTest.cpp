/*
 * Checks the General MIDI program table: raw values 0 to 127 map to their names and anything
 * outside gives no name. The sixteen families of eight, flattened in order, must match the list of
 * all programs, whose values run 0 to 127 in step with their positions.
 */
#include "midi/GeneralMIDIProgram.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(GeneralMIDIProgram, NamesByRawValue) {
    const struct {
        int raw;
        std::optional<std::string_view> name;
    } cases[] = {
        {0, "Acoustic Grand Piano"}, {3, "Honky-tonk Piano"}, {7, "Clavinet"},  {24, "Acoustic Guitar (nylon)"},
        {50, "Synth Strings 1"},     {87, "Lead 8 (bass + lead)"},               {103, "FX 8 (sci-fi)"},
        {109, "Bagpipe"},            {127, "Gunshot"},  {128, std::nullopt},     {255, std::nullopt},
        {-1, std::nullopt},
    };
    // 128 and 255 lie above the last program, 127, and -1 below the first, so none of them has a
    // name.
    for (const auto& c : cases) EXPECT_EQ(generalMIDIProgramDisplayName(c.raw), c.name) << c.raw;
    EXPECT_EQ(generalMIDIProgram(73), GeneralMIDIProgram::flute);
    EXPECT_EQ(name(GeneralMIDIProgram::fx8SciFi), "FX 8 (sci-fi)");
    EXPECT_EQ(static_cast<int>(GeneralMIDIProgram::gunshot), 127);
}

TEST(GeneralMIDIProgram, SixteenFamiliesOfEightFlattenToAllProgramsInOrder) {
    const std::string_view expected[] = {"Piano", "Chromatic Percussion", "Organ", "Guitar", "Bass", "Strings",
                                         "Ensemble", "Brass", "Reed", "Pipe", "Synth Lead", "Synth Pad",
                                         "Synth Effects", "Ethnic", "Percussive", "Sound Effects"};
    const auto& families = generalMIDIFamilies();
    ASSERT_EQ(families.size(), 16u);
    std::vector<GeneralMIDIProgram> flat;
    for (std::size_t f = 0; f < families.size(); ++f) {
        EXPECT_EQ(families[f].name, expected[f]);
        flat.insert(flat.end(), families[f].programs.begin(), families[f].programs.end());
    }
    const auto& all = allGeneralMIDIPrograms();
    ASSERT_EQ(flat.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Each program's value equals its index, so the list runs 0 to 127 with no gap or repeat.
        EXPECT_EQ(static_cast<std::size_t>(all[i]), i);
        EXPECT_EQ(flat[i], all[i]);
    }
    // Family 9, slot 1 is 9 times 8 plus 1, which is 73, the flute looked up by raw value above.
    EXPECT_EQ(families[9].programs[1], GeneralMIDIProgram::flute);
    // 15 times 8 plus 7 gives 127, the last program.
    EXPECT_EQ(families[15].programs[7], GeneralMIDIProgram::gunshot);
}

} // namespace
} // namespace qv
