/*
 * Tests how DAWEvent values are written to and read from JSON: each event is an object whose one
 * key is its kind name and whose value is the payload. It covers round trips of every kind in each
 * date form, the shape of payloads and which keys are left out, which kind wins when an object has
 * several kind keys, the texts that must fail as JsonError, the range of dates that can be read,
 * and how unknown kinds and keys are carried through reading and writing. readText reads in the
 * default date form, which writes dates as seconds numbers.
 */
#include <gtest/gtest.h>

#include <set>

#include "Fixtures.h"
#include "model/Error.h"

namespace qv {
namespace {

using E = DAWEvent;
using test::id;
using test::json;

// The half second makes the fractional ISO form write a non-zero fraction.
const Date when{720000000.5};

// One event of every kind, with values that exercise each value form.
std::vector<DAWEvent> everyKind() {
    // The values push each field form: a non-ASCII user name, an empty rename, a negative order,
    // an order of 2^53 + 1 that a double cannot hold exactly, 32-bit plug-in codes at both ends,
    // empty and non-empty presets, a MIDI note edit with some fields absent, and pitch 200 and
    // channel 255 beyond the MIDI ranges. Index 35 is the midiTrackAdded entry that PayloadShapes
    // uses.
    return {
        E::songCreated{id(1), "user-\u00fc", "My Song", 128.25},
        E::songRenamed{""},
        E::tempoChanged{87.5},
        E::trackAdded{id(2), id(1), "Bass", -3, 0.75, when, TrackColor::orange},
        E::trackRenamed{id(2), "Bass 2"},
        E::trackVolumeChanged{id(2), 1.5},
        E::trackPanChanged{id(2), -0.5},
        E::trackOrderChanged{id(2), 9007199254740993},
        E::trackDeleted{id(2), when},
        E::trackRestored{id(2)},
        E::trackMuted{id(2), true},
        E::trackSoloed{id(2), false},
        E::takeAdded{id(3), id(2), "Take", 2.5},
        E::takeRenamed{id(3), "Take B"},
        E::takeDeleted{id(3)},
        E::takeSelected{id(2), id(3)},
        E::clipAdded{id(4), id(3), 0.125, 10.0},
        E::clipMoved{id(4), 3.0},
        E::clipMovedToTake{id(4), id(5), 4.0},
        E::clipTrimmed{id(4), 1.0, 2.0},
        E::clipMuted{id(4), true},
        E::clipDeleted{id(4), when},
        E::clipRestored{id(4)},
        E::fragmentAdded{id(6), id(4), "a.wav", 0.5, 9.5},
        E::fragmentDeleted{id(6)},
        E::pluginAdded{id(7), id(2), 0xFFFFFFFFu, 0x80000000u, 0u, 0, "EQ"},
        E::pluginRemoved{id(7)},
        E::pluginBypassed{id(7), true},
        E::pluginReordered{id(7), 2},
        E::pluginPresetChanged{id(7), Bytes{}},
        E::masterPluginAdded{id(8), 1635083896u, 1, 2, 1, "Comp"},
        E::masterPluginRemoved{id(8)},
        E::masterPluginBypassed{id(8), false},
        E::masterPluginReordered{id(8), 0},
        E::masterPluginPresetChanged{id(8), Bytes{1, 2, 3, 4, 5}},
        E::midiTrackAdded{id(9), id(1), "Piano", 1, 0.9, 15, 255, when, TrackColor::purple},
        E::midiClipAdded{id(10), id(3), 0.0, 16.0},
        E::midiClipMoved{id(10), 4.0},
        E::midiClipResized{id(10), 8.0},
        E::midiClipDeleted{id(10), when},
        E::midiClipRestored{id(10)},
        E::midiNoteAdded{id(11), id(10), 200, 0, 1.5, 0.25, 9},
        E::midiNoteModified{id(11), std::nullopt, std::uint8_t{90}, std::nullopt, 0.5},
        E::midiNoteDeleted{id(11)},
        E::midiProgramChanged{id(9), 0},
        E::midiChannelChanged{id(9), 255},
        E::instrumentPluginSet{id(9), id(12), 1, 2, 0xDEADBEEFu, "Synth"},
        E::instrumentPluginRemoved{id(9)},
        E::instrumentPluginPresetChanged{id(9), id(12), Bytes{0}},
        E::stateRestored{test::completeState()},
        E::unknown{},
    };
}

// Fifty-one distinct kind names show the list has one event of each kind and no repeats.
TEST(EventJson, EveryKindRoundTripsInEveryDateForm) {
    const auto events = everyKind();
    std::set<std::string_view> kinds;
    for (const auto& e : events)
        kinds.insert(e.kindName());
    ASSERT_EQ(kinds.size(), 51u);
    for (DateForm form : {DateForm::secondsSince2001, DateForm::iso8601Fractional}) {
        for (const auto& e : events) {
            SCOPED_TRACE(std::string(e.kindName()));
            const json j = toJson(e, form);
            ASSERT_EQ(j.size(), 1u);
            EXPECT_TRUE(j.contains(std::string(e.kindName())));
            EXPECT_EQ(fromJsonText<DAWEvent>(j.dump(), form), e);
        }
    }
}

// trackAdded writes its seven fields, color included, and midiTrackAdded two more; absent
// optionals of midiNoteModified are left out, an empty preset is written as an empty text, and a
// large component code is written as the same unsigned number.
TEST(EventJson, PayloadShapes) {
    const json added = toJson(DAWEvent(E::trackAdded{id(1), id(2), "", 0, 1, when, TrackColor::cyan}));
    EXPECT_EQ(added.at("trackAdded").size(), 7u);
    EXPECT_EQ(added.at("trackAdded").at("color"), "cyan");
    EXPECT_EQ(toJson(DAWEvent(everyKind()[35])).at("midiTrackAdded").size(), 9u);

    EXPECT_EQ(toJson(DAWEvent(E::midiNoteModified{id(1)})),
              json::parse(R"({"midiNoteModified":{"id":")" + id(1).toString() + R"("}})"));
    EXPECT_EQ(
        toJson(DAWEvent(E::midiNoteModified{id(1), std::nullopt, std::uint8_t{7}})).at("midiNoteModified"),
        (json{{"id", id(1).toString()}, {"velocity", 7}}));
    EXPECT_EQ(toJson(DAWEvent(E::unknown{})), json::parse(R"({"unknown":{}})"));
    EXPECT_EQ(toJson(DAWEvent(E::tempoChanged{120})).at("tempoChanged").size(), 1u);
    EXPECT_EQ(toJson(DAWEvent(E::pluginPresetChanged{id(1), {}})).at("pluginPresetChanged").at("presetData"),
              "");
    EXPECT_EQ(toJson(DAWEvent(E::pluginAdded{id(1), id(2), 1635083896u, 0, 0, 0, ""}))
                  .at("pluginAdded")
                  .at("componentType"),
              1635083896u);
}

// Reads in the default date form, where dates are seconds numbers.
DAWEvent readText(const std::string& text) {
    return fromJsonText<DAWEvent>(text);
}

// When an object holds several kind keys the reader picks by its own lookup order, not by their
// order in the text: songRenamed wins over tempoChanged, and each track-adding kind over
// songCreated. An empty object, a kind it does not know, a wrong-case name and an explicit
// "unknown" all read as unknown.
TEST(EventJson, ReadingChoosesTheKindInItsLookupOrder) {
    const std::string u = id(1).toString();
    const std::string track =
        R"({"id":")" + u + R"(","songID":")" + u + R"(","name":"T","order":0,"volume":1,"createdAt":0)";
    struct Case {
        std::string text;
        std::string_view kind;
    };
    const Case cases[] = {
        {R"({})", "unknown"},
        {R"({"futureKind":{"x":1}})", "unknown"},
        {R"({"TrackAdded":{}})", "unknown"},
        {R"({"unknown":{"anything":true}})", "unknown"},
        {R"({"tempoChanged":{"newTempo":1},"songRenamed":{"newName":"n"}})", "songRenamed"},
        {R"({"songCreated":{"id":")" + u + R"(","userID":"u","name":"n","tempo":1},"trackAdded":)" + track +
             "}}",
         "trackAdded"},
        {R"({"songCreated":{"id":")" + u + R"(","userID":"u","name":"n","tempo":1},"midiTrackAdded":)" +
             track + R"(,"channel":1,"program":2}})",
         "midiTrackAdded"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readText(c.text).kindName(), c.kind) << c.text;

    // An absent or null color reads as cyan and is then written out as cyan; a known color text is
    // kept.
    const auto noColor = readText(R"({"trackAdded":)" + track + "}}");
    EXPECT_EQ(noColor.get<E::trackAdded>()->color, TrackColor::cyan);
    const auto nullColor = readText(R"({"trackAdded":)" + track + R"(,"color":null}})");
    EXPECT_EQ(nullColor.get<E::trackAdded>()->color, TrackColor::cyan);
    const auto teal = readText(R"({"trackAdded":)" + track + R"(,"color":"teal"}})");
    EXPECT_EQ(teal.get<E::trackAdded>()->color, TrackColor::teal);
    EXPECT_EQ(toJson(noColor).at("trackAdded").at("color"), "cyan");

    // The reader does not cap pitch at 127, and a null optional in a note edit reads as absent.
    EXPECT_EQ(readText(R"({"tempoChanged":{"newTempo":120}})").get<E::tempoChanged>()->newTempo, 120.0);
    EXPECT_EQ(readText(R"({"midiNoteAdded":{"id":")" + u + R"(","clipID":")" + u +
                       R"(","pitch":200,"velocity":1,"startBeat":0,"durationBeats":1,"channel":0}})")
                  .get<E::midiNoteAdded>()
                  ->pitch,
              200);
    const auto modified = readText(R"({"midiNoteModified":{"id":")" + u + R"(","pitch":null,"velocity":5}})");
    EXPECT_FALSE(modified.get<E::midiNoteModified>()->pitch);
    EXPECT_EQ(modified.get<E::midiNoteModified>()->velocity, 5);
}

// A top level that is not an object fails, and so does a chosen kind with a null, text or empty
// payload even when another valid kind is present. Also failing: program 300, -1 or 1.5; orders
// just beyond the signed 64-bit range or 1e300; a component code of 2^32; malformed preset texts;
// a number for a boolean; malformed or shortened ids; an ISO date text in the seconds form; a
// state missing its dictionaries; an unknown color.
TEST(EventJson, ReadingFailsWhereThePayloadDoesNotFit) {
    const std::string u = id(1).toString();
    const std::string fails[] = {
        R"([])",
        R"("trackAdded")",
        R"({"songRenamed":null,"tempoChanged":{"newTempo":1}})",
        R"({"songRenamed":"x","tempoChanged":{"newTempo":1}})",
        R"({"songRenamed":{},"tempoChanged":{"newTempo":1}})",
        R"({"midiNoteModified":{"id":")" + u + R"(","pitch":"60"}})",
        R"({"midiNoteModified":{"pitch":60}})",
        R"({"midiProgramChanged":{"trackID":")" + u + R"(","program":300}})",
        R"({"midiProgramChanged":{"trackID":")" + u + R"(","program":-1}})",
        R"({"midiProgramChanged":{"trackID":")" + u + R"(","program":1.5}})",
        R"({"pluginReordered":{"id":")" + u + R"(","newOrder":9223372036854775808}})",
        R"({"pluginReordered":{"id":")" + u + R"(","newOrder":1e300}})",
        R"({"pluginAdded":{"id":")" + u + R"(","trackID":")" + u +
            R"(","componentType":4294967296,"componentSubType":0,"componentManufacturer":0,"order":0,"displayName":""}})",
        R"({"pluginPresetChanged":{"id":")" + u + R"(","presetData":"ab$="}})",
        R"({"pluginPresetChanged":{"id":")" + u + R"(","presetData":"abc"}})",
        R"({"pluginPresetChanged":{"id":")" + u + R"(","presetData":"QR=="}})",
        R"({"pluginReordered":{"id":")" + u + R"(","newOrder":-9223372036854775809}})",
        R"({"trackMuted":{"id":")" + u + R"(","isMuted":1}})",
        R"({"trackRestored":{"id":"not-a-uuid"}})",
        R"({"trackRestored":{"id":")" + u.substr(1) + R"("}})",
        R"({"trackDeleted":{"id":")" + u + R"(","deletedAt":"2020-01-01T00:00:00Z"}})",
        R"({"stateRestored":{"state":{"tracks":[]}}})",
        R"({"trackAdded":{"id":")" + u + R"(","songID":")" + u +
            R"(","name":"T","order":0,"volume":1,"createdAt":0,"color":"blue"}})",
    };
    for (const auto& text : fails)
        EXPECT_THROW(readText(text), JsonError) << text;
}

// Broken syntax, invalid UTF-8, very deep nesting of 100000 brackets or 5000 braces, and a number
// beyond the double range must each fail as JsonError rather than crash.
TEST(EventJson, BadTextNeverCrashes) {
    const std::string fails[] = {"",
                                 "{",
                                 "{\"a\":}",
                                 "nul",
                                 "{\"songRenamed\":{\"newName\":\"\xC3\x28\"}}",
                                 "\xFF\xFE",
                                 std::string(100000, '[') + std::string(100000, ']'),
                                 std::string(5000, '{'),
                                 "{\"tempoChanged\":{\"newTempo\":1e400}}"};
    for (const auto& text : fails)
        EXPECT_THROW(readText(text), JsonError) << text.substr(0, 40);
}

// A non-finite number fails the write wherever it sits: a plain field, an optional field, a date,
// or a state nested in the event.
TEST(EventJson, WritingFailsOnNonFiniteNumbers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(toJson(DAWEvent(E::trackVolumeChanged{id(1), nan})), JsonError);
    EXPECT_THROW(toJson(DAWEvent(E::midiNoteModified{id(1), std::nullopt, std::nullopt, nan})), JsonError);
    EXPECT_THROW(toJson(DAWEvent(E::trackDeleted{id(1), Date{std::numeric_limits<double>::infinity()}})),
                 JsonError);
    ProjectState s = test::completeState();
    s.song->tempo = nan;
    EXPECT_THROW(toJson(DAWEvent(E::stateRestored{s})), JsonError);
}

// A date that cannot be written again is refused on reading, not at the next write.
TEST(EventJson, DatesOutsideTheWritableYearsAreRefusedOnReading) {
    // With milliseconds kept, .9996 lands past the last instant that can be written, while each
    // offset moves its time outside the writable years once turned to UTC.
    const std::string u = id(1).toString();
    for (const char* date :
         {"9999-12-31T23:59:59.9996Z", "9999-12-31T23:30:00-01:00", "0000-01-01T00:00:00+01:00"}) {
        const std::string text = R"({"clipDeleted":{"id":")" + u + R"(","deletedAt":")" + date + R"("}})";
        for (const DateForm form : {DateForm::iso8601, DateForm::iso8601Fractional})
            EXPECT_THROW(fromJsonText<DAWEvent>(text, form), JsonError) << date;
    }
    // The edges themselves read and write.
    for (const char* date :
         {"9999-12-31T23:59:59.9994Z", "0000-01-01T00:00:00Z", "0001-01-01T00:30:00+01:00"}) {
        const std::string text = R"({"clipDeleted":{"id":")" + u + R"(","deletedAt":")" + date + R"("}})";
        const DAWEvent e = fromJsonText<DAWEvent>(text, DateForm::iso8601Fractional);
        EXPECT_NO_THROW(toJsonText(e, DateForm::iso8601Fractional)) << date;
        EXPECT_NO_THROW(toJsonText(e, DateForm::iso8601)) << date;
    }
}

TEST(EventJson, DatesFollowTheDocumentsForm) {
    const DAWEvent e = E::trackDeleted{id(1), Date{0.5}};
    EXPECT_EQ(toJson(e).at("trackDeleted").at("deletedAt"), 0.5);
    EXPECT_EQ(toJson(e, DateForm::iso8601Fractional).at("trackDeleted").at("deletedAt"),
              "2001-01-01T00:00:00.500Z");
    EXPECT_EQ(toJson(e, DateForm::iso8601).at("trackDeleted").at("deletedAt"), "2001-01-01T00:00:00Z");
    // Dates inside a restored state's records follow the form too, written as texts.
    const json restored =
        toJson(DAWEvent(E::stateRestored{test::completeState()}), DateForm::iso8601Fractional);
    EXPECT_TRUE(restored.at("stateRestored").at("state").at("tracks")[1].at("createdAt").is_string());
}

// What a newer version wrote must survive being read and written back by this one.
TEST(EventJson, UnknownKindsAndUnknownKeysSurviveARoundTrip) {
    // These texts cover an unknown kind with a nested payload, an extra key inside a known
    // payload, and an extra key beside the kind.
    const std::string u = id(1).toString();
    const std::string texts[] = {
        R"({"clipStretched":{"id":")" + u + R"(","ratio":1.5,"nested":{"a":[1,2,3]}}})",
        R"({"trackMuted":{"id":")" + u + R"(","isMuted":true,"fadeMs":20}})",
        R"({"trackMuted":{"id":")" + u + R"(","isMuted":true},"meta":{"v":2}})",
    };
    for (const auto& text : texts) {
        const json original = json::parse(text);
        const DAWEvent e = readText(text);
        EXPECT_EQ(toJson(e), original) << text;
        // Under another date form the known fields are restated and the unknown ones carried.
        EXPECT_EQ(toJson(e, DateForm::iso8601), original) << text;
    }

    // The known date changes from 10 seconds to an ISO text, while the unknown reason key is
    // carried unchanged.
    const std::string withDate = R"({"clipDeleted":{"id":")" + u + R"(","deletedAt":10,"reason":"x"}})";
    const json iso = toJson(readText(withDate), DateForm::iso8601);
    EXPECT_EQ(iso.at("clipDeleted").at("deletedAt"), "2001-01-01T00:00:10Z");
    EXPECT_EQ(iso.at("clipDeleted").at("reason"), "x");

    // Keys unknown deep inside a restored state count too.
    json restored = toJson(DAWEvent(E::stateRestored{test::completeState()}));
    restored["stateRestored"]["state"]["tracks"][1]["futureField"] = "kept";
    restored["stateRestored"]["state"]["futureDictionary"] = json::array({1, 2});
    EXPECT_EQ(toJson(readText(restored.dump())), restored);

    // Keys unknown at any depth of a restored state survive a change of date form both ways (the
    // server's ISO dates to the song database's seconds and back), and the known dates change form.
    json seconds = toJson(DAWEvent(E::stateRestored{test::completeState()}));
    json& state = seconds["stateRestored"]["state"];
    state["futureTop"] = {{"a", 1}};
    auto& tracks = state["tracks"];
    // Each record's extra value names its own key, so the later check proves values stayed with
    // their records across the change of form.
    for (std::size_t i = 1; i < tracks.size(); i += 2)
        tracks[i]["futureField"] = "track " + tracks[i - 1].get<std::string>();
    auto& plugins = state["plugins"];
    for (std::size_t i = 1; i < plugins.size(); i += 2)
        plugins[i]["componentDescription"]["futureCode"] = 7;
    seconds["stateRestored"]["futurePayload"] = true;
    seconds["futureEnvelope"] = "e";
    // Read in the seconds form and written in the fractional ISO form, so every known date changes
    // representation while unknown keys at every level must survive.
    const json isoEvent = toJson(fromJson<DAWEvent>(seconds), DateForm::iso8601Fractional);
    EXPECT_EQ(isoEvent.at("futureEnvelope"), "e");
    EXPECT_EQ(isoEvent.at("stateRestored").at("futurePayload"), true);
    EXPECT_EQ(isoEvent.at("stateRestored").at("state").at("futureTop"), json({{"a", 1}}));
    const json& isoTracks = isoEvent.at("stateRestored").at("state").at("tracks");
    ASSERT_EQ(isoTracks.size(), tracks.size());
    for (std::size_t i = 1; i < isoTracks.size(); i += 2) {
        EXPECT_EQ(isoTracks[i].at("futureField"), "track " + isoTracks[i - 1].get<std::string>());
        EXPECT_TRUE(isoTracks[i].at("createdAt").is_string());
    }
    const json& isoPlugins = isoEvent.at("stateRestored").at("state").at("plugins");
    // Odd indices are plug-in records; the extra code deep inside each component description must
    // survive.
    for (std::size_t i = 1; i < isoPlugins.size(); i += 2)
        EXPECT_EQ(isoPlugins[i].at("componentDescription").at("futureCode"), 7);
    // And back: the seconds form written from the ISO one is the original document.
    EXPECT_EQ(toJson(fromJson<DAWEvent>(isoEvent, DateForm::iso8601Fractional)), seconds);

    // An event built here writes only what it has.
    EXPECT_EQ(toJson(DAWEvent(E::unknown{})), json::parse(R"({"unknown":{}})"));
}

} // namespace
} // namespace qv
