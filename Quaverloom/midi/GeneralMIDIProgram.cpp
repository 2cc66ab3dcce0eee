/*
 * Maps raw General MIDI program numbers 0–127 to enum values, display names and 16 families. The
 * name table is indexed by raw value and must stay in the same order as the enum. Families are
 * consecutive runs of 8 programs, so family f holds programs f*8 through f*8+7. The public lookups
 * check the range before touching the table. The full program list is built at compile time; the
 * family list is built once, on its first request.
 */
#include "GeneralMIDIProgram.h"

namespace qv {

namespace {

// The index is the program's raw value, so entry 0 names `acousticGrandPiano`. The array size
// forces exactly 128 entries.
constexpr std::array<std::string_view, 128> kNames = {
    "Acoustic Grand Piano",
    "Bright Acoustic Piano",
    "Electric Grand Piano",
    "Honky-tonk Piano",
    "Electric Piano 1",
    "Electric Piano 2",
    "Harpsichord",
    "Clavinet",
    "Celesta",
    "Glockenspiel",
    "Music Box",
    "Vibraphone",
    "Marimba",
    "Xylophone",
    "Tubular Bells",
    "Dulcimer",
    "Drawbar Organ",
    "Percussive Organ",
    "Rock Organ",
    "Church Organ",
    "Reed Organ",
    "Accordion",
    "Harmonica",
    "Tango Accordion",
    "Acoustic Guitar (nylon)",
    "Acoustic Guitar (steel)",
    "Electric Guitar (jazz)",
    "Electric Guitar (clean)",
    "Electric Guitar (muted)",
    "Overdriven Guitar",
    "Distortion Guitar",
    "Guitar Harmonics",
    "Acoustic Bass",
    "Electric Bass (finger)",
    "Electric Bass (pick)",
    "Fretless Bass",
    "Slap Bass 1",
    "Slap Bass 2",
    "Synth Bass 1",
    "Synth Bass 2",
    "Violin",
    "Viola",
    "Cello",
    "Contrabass",
    "Tremolo Strings",
    "Pizzicato Strings",
    "Orchestral Harp",
    "Timpani",
    "String Ensemble 1",
    "String Ensemble 2",
    "Synth Strings 1",
    "Synth Strings 2",
    "Choir Aahs",
    "Voice Oohs",
    "Synth Voice",
    "Orchestra Hit",
    "Trumpet",
    "Trombone",
    "Tuba",
    "Muted Trumpet",
    "French Horn",
    "Brass Section",
    "Synth Brass 1",
    "Synth Brass 2",
    "Soprano Sax",
    "Alto Sax",
    "Tenor Sax",
    "Baritone Sax",
    "Oboe",
    "English Horn",
    "Bassoon",
    "Clarinet",
    "Piccolo",
    "Flute",
    "Recorder",
    "Pan Flute",
    "Blown Bottle",
    "Shakuhachi",
    "Whistle",
    "Ocarina",
    "Lead 1 (square)",
    "Lead 2 (sawtooth)",
    "Lead 3 (calliope)",
    "Lead 4 (chiff)",
    "Lead 5 (charang)",
    "Lead 6 (voice)",
    "Lead 7 (fifths)",
    "Lead 8 (bass + lead)",
    "Pad 1 (new age)",
    "Pad 2 (warm)",
    "Pad 3 (polysynth)",
    "Pad 4 (choir)",
    "Pad 5 (bowed)",
    "Pad 6 (metallic)",
    "Pad 7 (halo)",
    "Pad 8 (sweep)",
    "FX 1 (rain)",
    "FX 2 (soundtrack)",
    "FX 3 (crystal)",
    "FX 4 (atmosphere)",
    "FX 5 (brightness)",
    "FX 6 (goblins)",
    "FX 7 (echoes)",
    "FX 8 (sci-fi)",
    "Sitar",
    "Banjo",
    "Shamisen",
    "Koto",
    "Kalimba",
    "Bagpipe",
    "Fiddle",
    "Shanai",
    "Tinkle Bell",
    "Agogo",
    "Steel Drums",
    "Woodblock",
    "Taiko Drum",
    "Melodic Tom",
    "Synth Drum",
    "Reverse Cymbal",
    "Guitar Fret Noise",
    "Breath Noise",
    "Seashore",
    "Bird Tweet",
    "Telephone Ring",
    "Helicopter",
    "Applause",
    "Gunshot",
};

// In General MIDI order; entry f names programs f*8..f*8+7.
constexpr std::array<std::string_view, 16> kFamilyNames = {
    "Piano",
    "Chromatic Percussion",
    "Organ",
    "Guitar",
    "Bass",
    "Strings",
    "Ensemble",
    "Brass",
    "Reed",
    "Pipe",
    "Synth Lead",
    "Synth Pad",
    "Synth Effects",
    "Ethnic",
    "Percussive",
    "Sound Effects",
};

constexpr std::array<GeneralMIDIProgram, 128> makeAll() {
    std::array<GeneralMIDIProgram, 128> all{};
    // Entry i holds the program whose raw value is i, so the list is in ascending order.
    for (int i = 0; i < 128; ++i) all[static_cast<std::size_t>(i)] = static_cast<GeneralMIDIProgram>(i);
    return all;
}

// This is not constexpr because each family fills a `std::vector`. For example, f = 3 gives
// "Guitar" with programs 24 to 31.
std::array<GeneralMIDIFamily, 16> makeFamilies() {
    std::array<GeneralMIDIFamily, 16> families{};
    for (std::size_t f = 0; f < 16; ++f) {
        families[f].name = kFamilyNames[f];
        for (std::size_t p = 0; p < 8; ++p) families[f].programs.push_back(static_cast<GeneralMIDIProgram>(f * 8 + p));
    }
    return families;
}

constexpr auto kAll = makeAll();

} // namespace

std::optional<GeneralMIDIProgram> generalMIDIProgram(int rawValue) {
    // The range test rejects values such as -1 or 128, so every program returned can safely index
    // `kNames`.
    if (rawValue < 0 || rawValue > 127) return std::nullopt;
    return static_cast<GeneralMIDIProgram>(rawValue);
}

// Indexes the table directly, with no check, so it expects one of the 128 enumerators.
std::string_view name(GeneralMIDIProgram program) { return kNames[static_cast<std::size_t>(program)]; }

std::optional<std::string_view> generalMIDIProgramDisplayName(int rawValue) {
    const auto program = generalMIDIProgram(rawValue);
    if (!program) return std::nullopt;
    // This path is checked by `generalMIDIProgram` first, so an out-of-range number yields no name
    // rather than indexing the table.
    return name(*program);
}

const std::array<GeneralMIDIProgram, 128>& allGeneralMIDIPrograms() { return kAll; }
const std::array<GeneralMIDIFamily, 16>& generalMIDIFamilies() {
    // A function-local static, so the vectors are built on the first call only, and that first
    // build is thread-safe under standard C++ rules.
    static const auto families = makeFamilies();
    return families;
}

} // namespace qv
