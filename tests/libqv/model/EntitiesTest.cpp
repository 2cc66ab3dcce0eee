/*
 * Tests how ProjectState and its track records are written to and read from JSON, plus the value
 * helpers of history records, track colors, MIDI notes and clips, and plug-ins. Each dictionary of
 * the state is written as a flat array that alternates key and record, which is why several tests
 * walk arrays two steps at a time and look at index 1 for the first record. The fixtures id() and
 * completeState() give stable ids and a state that fills every dictionary. Reading failures are
 * checked to be JsonError, and writing failures too.
 */
#include <gtest/gtest.h>

#include <map>

#include "Fixtures.h"
#include "model/Error.h"
#include "model/HistoryRecords.h"

namespace qv {
namespace {

using test::id;
using test::json;

// Holds only the six keys a track must have; order 3 and createdAt 12.5 are the values the
// lenient-key test checks come through unchanged.
json minimalTrack() {
    return {{"id", id(1).toString()}, {"songID", id(2).toString()}, {"name", "T"}, {"order", 3},
            {"volume", 0.5},          {"createdAt", 12.5}};
}

// All eight dictionaries are written even when empty, and the song key is left out when there is
// no song, so the object has exactly eight keys.
TEST(ProjectStateJson, EmptyStateWritesEightEmptyDictionariesAndNoSong) {
    const json j = toJson(ProjectState{});
    EXPECT_FALSE(j.contains("song"));
    for (const char* key :
         {"tracks", "takes", "clips", "fragments", "selectedTakes", "plugins", "midiClips", "midiNotes"})
        EXPECT_EQ(j.at(key), json::array()) << key;
    EXPECT_EQ(j.size(), 8u);
    EXPECT_EQ(fromJson<ProjectState>(j), ProjectState{});
}

// The second check reads the text back and writes it again, so writing must be stable as well as
// reading being exact.
TEST(ProjectStateJson, CompleteStateRoundTripsInBothDateForms) {
    const ProjectState s = test::completeState();
    for (DateForm form : {DateForm::secondsSince2001, DateForm::iso8601Fractional}) {
        const std::string text = toJsonText(s, form);
        EXPECT_EQ(fromJsonText<ProjectState>(text, form), s);
        // Equal states write equal texts: dictionaries are written in key order.
        EXPECT_EQ(toJsonText(fromJsonText<ProjectState>(text, form), form), text);
    }
}

// Searching the whole text for "null" checks every optional at once; the loops then check two
// known records directly.
TEST(ProjectStateJson, AbsentOptionalsAreLeftOutNeverNull) {
    ProjectState s = test::completeState();
    const json j = toJson(s);
    const std::string text = j.dump();
    EXPECT_EQ(text.find("null"), std::string::npos);
    // Track 10 is active with no instrument; plug-in 51 has no preset.
    const auto& tracks = j.at("tracks");
    // Even indices hold track ids and odd ones their records, so i + 1 is the record for the key
    // at i.
    for (std::size_t i = 0; i < tracks.size(); i += 2) {
        if (tracks[i] != id(10).toString()) continue;
        EXPECT_FALSE(tracks[i + 1].contains("deletedAt"));
        EXPECT_FALSE(tracks[i + 1].contains("instrumentPluginID"));
    }
    const auto& plugins = j.at("plugins");
    for (std::size_t i = 0; i < plugins.size(); i += 2) {
        if (plugins[i] == id(51).toString()) {
            EXPECT_FALSE(plugins[i + 1].contains("presetData"));
        }
    }
}

// One map entry becomes two array elements: the track id first, then the selected take id.
TEST(ProjectStateJson, SelectedTakesIsAFlatArrayTrackIdFirst) {
    ProjectState s;
    s.selectedTakes[id(1)] = id(2);
    EXPECT_EQ(toJson(s).at("selectedTakes"), json::array({id(1).toString(), id(2).toString()}));
}

// Both the all-lower and the mixed-case texts name the same id, so reading gives back the single
// entry u to u.
TEST(ProjectStateJson, UuidsAreWrittenUpperCaseAndReadInEitherCase) {
    ProjectState s;
    const Uuid u = *Uuid::fromString("a1b2c3d4-e5f6-4789-abcd-ef0123456789");
    s.selectedTakes[u] = u;
    const json j = toJson(s);
    EXPECT_EQ(j.at("selectedTakes")[0], "A1B2C3D4-E5F6-4789-ABCD-EF0123456789");
    json lower = j;
    lower["selectedTakes"] =
        json::array({"a1b2c3d4-e5f6-4789-abcd-ef0123456789", "A1B2C3D4-e5f6-4789-ABCD-ef0123456789"});
    EXPECT_EQ(fromJson<ProjectState>(lower), s);
}

// A lenient key that is absent and one that is null read the same way, to the same defaults; the
// required order and createdAt keep their values.
TEST(TrackJson, MissingOrNullLenientKeysTakeTheirDefaults) {
    json withNulls = minimalTrack();
    for (const char* key : {"pan", "deletedAt", "trackType", "midiChannel", "midiProgram", "isMuted",
                            "isSolo", "color", "instrumentPluginID"})
        withNulls[key] = nullptr;
    for (const json& j : {minimalTrack(), withNulls}) {
        const auto t = fromJson<ProjectState::Track>(j);
        EXPECT_EQ(t.pan, 0.0);
        EXPECT_EQ(t.trackType, TrackType::audio);
        EXPECT_EQ(t.midiChannel, 0);
        EXPECT_EQ(t.midiProgram, 0);
        EXPECT_FALSE(t.isMuted);
        EXPECT_FALSE(t.isSolo);
        EXPECT_EQ(t.color, TrackColor::cyan);
        EXPECT_TRUE(t.isActive());
        EXPECT_FALSE(t.instrumentPluginID);
        EXPECT_EQ(t.order, 3);
        EXPECT_EQ(t.createdAt, Date{12.5});
    }
}

// Each case puts one wrong value in an otherwise minimal track: the color and type texts are
// case-sensitive and must be known, numbers must not be texts, midiChannel 256 and midiProgram -1
// fall outside a byte, order 1.5 is not whole, isMuted 0 is not a boolean, and name and volume may
// not be null, unlike the lenient keys.
TEST(TrackJson, ReadFailures) {
    const std::vector<std::pair<const char*, json>> cases = {
        {"color", "Cyan"}, {"color", "blue"},    {"trackType", "bus"},
        {"pan", "0"},      {"midiChannel", 256}, {"midiProgram", -1},
        {"order", 1.5},    {"isMuted", 0},       {"instrumentPluginID", "not-a-uuid"},
        {"name", nullptr}, {"volume", nullptr}};
    for (const auto& [key, value] : cases) {
        json j = minimalTrack();
        j[key] = value;
        EXPECT_THROW(fromJson<ProjectState::Track>(j), JsonError) << key << " = " << value;
    }
    // Removing any one of the six required keys must fail the read.
    for (const char* required : {"id", "songID", "name", "order", "volume", "createdAt"}) {
        json j = minimalTrack();
        j.erase(required);
        EXPECT_THROW(fromJson<ProjectState::Track>(j), JsonError) << required;
    }
}

// Every dictionary must be present though it may be empty, while song may be missing; an
// odd-length selectedTakes array, one bad color in a nested track, or a clip without isMuted fails
// the whole state.
TEST(ProjectStateJson, ReadFailuresOfTheStateAndItsDictionaries) {
    const json good = toJson(test::completeState());
    for (const char* key :
         {"tracks", "takes", "clips", "fragments", "selectedTakes", "plugins", "midiClips", "midiNotes"}) {
        json j = good;
        j.erase(key);
        EXPECT_THROW(fromJson<ProjectState>(j), JsonError) << key;
    }
    json noSong = good;
    noSong.erase("song");
    EXPECT_FALSE(fromJson<ProjectState>(noSong).song);

    json odd = good;
    odd["selectedTakes"] = json::array({id(1).toString(), id(2).toString(), id(3).toString()});
    EXPECT_THROW(fromJson<ProjectState>(odd), JsonError);

    json badTrack = good;
    // Index 1 is the first track's record, since index 0 is its key.
    badTrack["tracks"][1]["color"] = "mauve";
    EXPECT_THROW(fromJson<ProjectState>(badTrack), JsonError);

    json clipWithoutMute = good;
    clipWithoutMute["clips"][1].erase("isMuted");
    EXPECT_THROW(fromJson<ProjectState>(clipWithoutMute), JsonError);
}

// Reading [1, 2, 1, 3] first stores 1 to 2, then replaces it with 1 to 3, leaving one entry.
TEST(ProjectStateJson, RepeatedDictionaryKeyKeepsTheLaterValue) {
    json j = toJson(ProjectState{});
    j["selectedTakes"] =
        json::array({id(1).toString(), id(2).toString(), id(1).toString(), id(3).toString()});
    const auto s = fromJson<ProjectState>(j);
    ASSERT_EQ(s.selectedTakes.size(), 1u);
    EXPECT_EQ(s.selectedTakes.at(id(1)), id(3));
}

// The message names the path down to the bad value: the dictionary, the array index and then the
// key, as in tracks[1].color.
TEST(ProjectStateJson, ErrorsNameTheOffendingKey) {
    json j = toJson(test::completeState());
    j["tracks"][1]["color"] = "mauve";
    try {
        fromJson<ProjectState>(j);
        FAIL() << "expected a JsonError";
    } catch (const JsonError& e) {
        EXPECT_NE(std::string(e.what()).find("tracks[1].color"), std::string::npos) << e.what();
    }
}

// NaN and both infinities are refused both as plain numbers and as dates, and text that is not
// valid UTF-8 is refused when the text is written.
TEST(ProjectStateJson, WritingRefusesNonFiniteNumbersAndInvalidUtf8) {
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    for (double v : bad) {
        ProjectState s = test::completeState();
        s.tracks.at(id(10)).volume = v;
        EXPECT_THROW(toJson(s), JsonError);
        ProjectState deleted = test::completeState();
        deleted.clips.at(id(31)).deletedAt = Date{v};
        EXPECT_THROW(toJson(deleted), JsonError);
    }
    ProjectState s = test::completeState();
    s.song->name = "bad \xC3\x28 text";
    EXPECT_THROW(toJsonText(s), JsonError);
}

// The text is written without building the document; it must be the very bytes the JSON library
// gives for that document, escapes and key order included, and fail the same way.
TEST(ProjectStateJson, TextIsTheDumpedDocumentByteForByte) {
    // The song name mixes quotes, backslashes, control characters, DEL and non-ASCII bytes to
    // cover escaping; the empty name, negative zero and the small pan value cover number writing.
    ProjectState s = test::completeState();
    s.song->name = "quote \" back \\ tab \t nl \n ctrl \x01\x1f del \x7f caf\xC3\xA9 \xF0\x9F\x8E\xB8";
    s.tracks.at(id(10)).name = "";
    s.tracks.at(id(10)).volume = -0.0;
    s.tracks.at(id(10)).pan = 1e-7;
    // All three date forms are compared, including the whole-second ISO form that the round-trip
    // test leaves out.
    for (DateForm form : {DateForm::secondsSince2001, DateForm::iso8601, DateForm::iso8601Fractional}) {
        const json document = toJson(s, form);
        EXPECT_EQ(toJsonText(s, form), document.dump());
        // With true, dumpJson must match the library's dump with an indent of two.
        EXPECT_EQ(dumpJson(document), document.dump());
        EXPECT_EQ(dumpJson(document, true), document.dump(2));
    }
    // Both ways of writing must fail on infinity, and with the same message, so callers cannot
    // tell which way was used.
    s.tracks.at(id(10)).volume = std::numeric_limits<double>::infinity();
    std::string fromDocument, fromText;
    try {
        toJson(s);
    } catch (const JsonError& e) {
        fromDocument = e.what();
    }
    try {
        toJsonText(s);
    } catch (const JsonError& e) {
        fromText = e.what();
    }
    EXPECT_FALSE(fromText.empty());
    EXPECT_EQ(fromText, fromDocument);
}

// Precomposed and decomposed accented letters are canonically equivalent in Unicode, so the
// records compare equal both in the name and in map values; a plain letter without the accent
// makes them differ.
TEST(HistoryRecordsEquality, TextsInsideMapsCompareAsUnicode) {
    auto a = SongMetadata::make(id(1), "Caf\u00e9", Date{1});
    auto b = SongMetadata::make(id(1), "Cafe\u0301", Date{1});
    a.fragmentFileNames = std::map<std::string, std::string>{{"k", "\u00e9.wav"}};
    b.fragmentFileNames = std::map<std::string, std::string>{{"k", "e\u0301.wav"}};
    EXPECT_EQ(a, b);
    b.fragmentFileNames->at("k") = "e.wav";
    EXPECT_NE(a, b);
}

// Every color text reads back to its color, and reading is case-sensitive. With 80000 draws each
// of the eight colors expects 10000, and 10% of that, 1000, is the allowed spread.
TEST(TrackColor, TextsAreExactAndRandomCoversAllEightEvenly) {
    for (TrackColor c : allTrackColors())
        EXPECT_EQ(trackColorFromString(toString(c)), c);
    EXPECT_FALSE(trackColorFromString("Cyan"));
    EXPECT_FALSE(trackTypeFromString("Audio"));
    EXPECT_EQ(rgbComponents(TrackColor::purple).red, 0.7);
    std::map<TrackColor, int> counts;
    constexpr int draws = 80000;
    for (int i = 0; i < draws; ++i)
        ++counts[randomTrackColor()];
    ASSERT_EQ(counts.size(), 8u);
    for (const auto& [color, n] : counts)
        EXPECT_NEAR(n, draws / 8, draws / 8 * 0.1) << toString(color);
}

// Pitch 60 is C4, so the octave is pitch / 12 - 1: 0 gives C-1, 11 gives B-1 and 127, which is 10
// * 12 + 7, gives G9.
TEST(MidiValues, NoteNamesAndBeatConversions) {
    const std::pair<int, const char*> names[] = {
        {60, "C4"}, {61, "C#4"}, {0, "C-1"}, {127, "G9"}, {11, "B-1"}};
    for (const auto& [pitch, name] : names)
        EXPECT_EQ((MIDINote{id(1), id(2), static_cast<std::uint8_t>(pitch), 100, 0, 1, 0}.noteName()), name);

    // At 120 beats a minute a beat lasts 0.5 seconds, so start beat 4 is 2.0 seconds and 2 beats
    // last 1.0 second; going back, 2.0 seconds is beat 4.
    MIDINote n{id(1), id(2), 60, 100, 4.0, 2.0, 0};
    EXPECT_EQ(n.startSeconds(120), 2.0);
    EXPECT_EQ(n.durationSeconds(120), 1.0);
    EXPECT_EQ(MIDINote::fromSeconds(id(1), id(2), 60, 100, 0, 2.0, 1.0, 120).startBeat, 4.0);
    // At 90 beats a minute, 3.0 seconds is 3.0 * 90 / 60 = 4.5 beats, and a 6.0 second length
    // comes back as 6.0 seconds.
    const auto clip = MIDIClip::fromSeconds(id(3), id(4), 3.0, 6.0, 90);
    EXPECT_DOUBLE_EQ(clip.startBeat, 4.5);
    EXPECT_DOUBLE_EQ(clip.durationSeconds(90), 6.0);
    EXPECT_TRUE(clip.isActive());
}

// isMaster depends only on trackID matching masterTrackID; equal component descriptions compare
// equal, and reordering the three fields changes the hash.
TEST(PluginValues, MasterIsTheAllZeroTrack) {
    EXPECT_EQ(Plugin::masterTrackID.toString(), "00000000-0000-0000-0000-000000000000");
    Plugin p{id(1), Plugin::masterTrackID, {}, 0, false, std::nullopt, "M"};
    EXPECT_TRUE(p.isMaster());
    p.trackID = id(2);
    EXPECT_FALSE(p.isMaster());
    EXPECT_EQ((PluginComponentDescription{1, 2, 3}), (PluginComponentDescription{1, 2, 3}));
    EXPECT_NE((PluginComponentDescription{1, 2, 3}).hash(),
              (PluginComponentDescription{3, 2, 1}).hash());
}

} // namespace
} // namespace qv
