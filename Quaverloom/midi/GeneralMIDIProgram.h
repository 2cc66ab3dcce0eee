#pragma once

// The 128 General MIDI programs, in General MIDI order, with their names and 16 families.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

enum class GeneralMIDIProgram : std::uint8_t {
    acousticGrandPiano = 0,
    brightAcousticPiano,
    electricGrandPiano,
    honkyTonkPiano,
    electricPiano1,
    electricPiano2,
    harpsichord,
    clavinet,
    celesta,
    glockenspiel,
    musicBox,
    vibraphone,
    marimba,
    xylophone,
    tubularBells,
    dulcimer,
    drawbarOrgan,
    percussiveOrgan,
    rockOrgan,
    churchOrgan,
    reedOrgan,
    accordion,
    harmonica,
    tangoAccordion,
    acousticGuitarNylon,
    acousticGuitarSteel,
    electricGuitarJazz,
    electricGuitarClean,
    electricGuitarMuted,
    overdrivenGuitar,
    distortionGuitar,
    guitarHarmonics,
    acousticBass,
    electricBassFinger,
    electricBassPick,
    fretlessBass,
    slapBass1,
    slapBass2,
    synthBass1,
    synthBass2,
    violin,
    viola,
    cello,
    contrabass,
    tremoloStrings,
    pizzicatoStrings,
    orchestralHarp,
    timpani,
    stringEnsemble1,
    stringEnsemble2,
    synthStrings1,
    synthStrings2,
    choirAahs,
    voiceOohs,
    synthVoice,
    orchestraHit,
    trumpet,
    trombone,
    tuba,
    mutedTrumpet,
    frenchHorn,
    brassSection,
    synthBrass1,
    synthBrass2,
    sopranoSax,
    altoSax,
    tenorSax,
    baritoneSax,
    oboe,
    englishHorn,
    bassoon,
    clarinet,
    piccolo,
    flute,
    recorder,
    panFlute,
    blownBottle,
    shakuhachi,
    whistle,
    ocarina,
    lead1Square,
    lead2Sawtooth,
    lead3Calliope,
    lead4Chiff,
    lead5Charang,
    lead6Voice,
    lead7Fifths,
    lead8BassLead,
    pad1NewAge,
    pad2Warm,
    pad3Polysynth,
    pad4Choir,
    pad5Bowed,
    pad6Metallic,
    pad7Halo,
    pad8Sweep,
    fx1Rain,
    fx2Soundtrack,
    fx3Crystal,
    fx4Atmosphere,
    fx5Brightness,
    fx6Goblins,
    fx7Echoes,
    fx8SciFi,
    sitar,
    banjo,
    shamisen,
    koto,
    kalimba,
    bagpipe,
    fiddle,
    shanai,
    tinkleBell,
    agogo,
    steelDrums,
    woodblock,
    taikoDrum,
    melodicTom,
    synthDrum,
    reverseCymbal,
    guitarFretNoise,
    breathNoise,
    seashore,
    birdTweet,
    telephoneRing,
    helicopter,
    applause,
    gunshot,
};

// A family with its programs ascending: all 8 in the full list, the matching ones in a filtered list.
struct GeneralMIDIFamily {
    std::string_view name;
    std::vector<GeneralMIDIProgram> programs;

    bool operator==(const GeneralMIDIFamily&) const = default;
};

// The program of a raw value; none above 127.
std::optional<GeneralMIDIProgram> generalMIDIProgram(int rawValue);
std::string_view name(GeneralMIDIProgram program);
// The name of a program number; none for a number that names no program.
std::optional<std::string_view> generalMIDIProgramDisplayName(int rawValue);
// The name the song's program-change messages and track labels use; the same table.
inline std::optional<std::string_view> generalMIDIProgramName(int rawValue) { return generalMIDIProgramDisplayName(rawValue); }
// Every program in raw-value order.
const std::array<GeneralMIDIProgram, 128>& allGeneralMIDIPrograms();
// The 16 families in General MIDI order, each with its 8 programs ascending.
const std::array<GeneralMIDIFamily, 16>& generalMIDIFamilies();

} // namespace qv
