/*
 * Table-driven unit tests for the rules behind the plug-in screens: chain-graph geometry and drag
 * reordering, component ids, type names, filtering and sorting, the instrument picker's search and
 * marks, parameter formatting and slider mapping, editor sizing and window placement, and the
 * window registry. Most tests feed a list of cases to one function and compare with expected
 * values, printing the inputs on failure. Small helpers build Plugin records and components, each
 * with fresh random ids, so identity never carries over between cases. One test reads installed
 * LV2 bundles through a real PluginCatalogue.
 */
#include "plugins/PluginComponents.h"
#include "plugins/ChainGraphModel.h"
#include "plugins/InstrumentPickerModel.h"
#include "plugins/ParameterModel.h"
#include "plugins/PluginWindowRegistry.h"
#include "plugins/ComponentCodes.h"
#include "plugins/PluginCatalogue.h"
#include "RecordingSong.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace qv {

// Lets gtest print a ScreenRect in failure messages as WxH+X+Y; it is in namespace qv so
// argument-dependent lookup finds it next to the type.
void PrintTo(const ScreenRect& r, std::ostream* out) { *out << r.width << "x" << r.height << "+" << r.x << "+" << r.y; }

namespace {

using namespace chain_graph;

// Plug-in and track ids are fresh random values on each call, so two plug-ins built here never
// share an id; order sets the position that sortedChain sorts by.
Plugin plugin(std::int64_t order, bool bypassed = false, std::string name = "P") {
    Plugin p;
    p.id = Uuid::random();
    p.trackID = Uuid::random();
    p.order = order;
    p.isBypassed = bypassed;
    p.displayName = std::move(name);
    return p;
}

// One plug-in per flag, with order equal to its index, so the chain comes out already sorted.
std::vector<Plugin> chainOf(std::vector<bool> bypassed) {
    std::vector<Plugin> chain;
    for (std::size_t i = 0; i < bypassed.size(); ++i) chain.push_back(plugin(std::int64_t(i), bypassed[i]));
    return chain;
}

// From index 0 an offset of 70 reaches slot 1 and 210 reaches slot 2, so the first step comes at
// 70 and each further step 140 later; results stay within 0..count-1, and a NaN or infinite offset
// keeps the starting index.
TEST(ChainGraphRules, DropIndexMovesOneSlotPerCardAndGapAndStaysInTheChain) {
    struct Case { std::size_t index; double dx; std::size_t count; std::size_t expected; };
    for (const auto& c : std::vector<Case>{
             {0, 69, 3, 0}, {0, 69.99, 3, 0}, {0, 70, 3, 1}, {0, 209.9, 3, 1}, {0, 210, 3, 2}, {0, 1000, 3, 2},
             {2, -1000, 3, 0}, {1, -70, 3, 0}, {1, -69.9, 3, 1}, {2, -70, 3, 1}, {0, -500, 3, 0},
             {0, 800, 1, 0}, {0, NAN, 3, 0}, {1, INFINITY, 3, 1}})
        EXPECT_EQ(dropIndex(c.index, c.dx, c.count), c.expected) << c.index << " by " << c.dx << " of " << c.count;
}

// A count of 0 is laid out as 1; each card past the first adds 140, e.g. contentWidth(3) = 332 + 2
// × 140 = 612, and outputCentreX moves by the same 280 from 1 to 3 cards.
TEST(ChainGraphRules, GeometryWidensPerCardAndAnEmptyChainIsOneCardWide) {
    EXPECT_EQ(contentWidth(0), 332);
    EXPECT_EQ(contentWidth(1), 332);
    EXPECT_EQ(contentWidth(3), 612);
    EXPECT_EQ(inputCentreX(), 46);
    EXPECT_EQ(cardCentreX(2), 446);
    EXPECT_EQ(outputCentreX(0), 286);
    EXPECT_EQ(outputCentreX(3), 566);
}

// A chain of n plug-ins has n + 1 edges, input to first card through last card to output; an empty
// chain still has the single input-to-output edge, active.
TEST(ChainGraphRules, EdgesShowWhetherThePluginTheyLeadIntoPlays) {
    const auto empty = edges({});
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0], (Edge{{76, 60}, {256, 60}, true}));

    struct Case { std::vector<bool> bypassed; std::vector<bool> active; };
    for (const auto& c : std::vector<Case>{{{false, true, false}, {true, false, true, true}},
                                           {{false, true, true}, {true, false, false, true}},
                                           {{true}, {false, true}},
                                           {{false, false, true}, {true, true, false, true}}}) {
        // In every case edge i is inactive exactly when plug-in i is bypassed, and the last edge,
        // into the output, stays active.
        const auto list = edges(chainOf(c.bypassed));
        ASSERT_EQ(list.size(), c.active.size());
        for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].isActive, c.active[i]) << "edge " << i;
    }
    // Edges join the cards' sides at their chain positions.
    const auto three = edges(chainOf({false, false, false}));
    // Card 0's right side at 216 and card 1's left side at 256 leave a 40 gap; the output's left
    // side sits at 536, which is 256 + 2 × 140.
    EXPECT_EQ(three[1], (Edge{{216, 60}, {256, 60}, true}));
    EXPECT_EQ(three[3].to, (Point{536, 60}));
}

// a and c share order 2 and keep their input order, so the sort must be stable.
TEST(ChainGraphRules, ChainIsSortedByOrderKeepingTiesInPlace) {
    auto a = plugin(2, false, "a"), b = plugin(0, false, "b"), c = plugin(2, false, "c"), d = plugin(1, false, "d");
    const auto sorted = sortedChain({a, b, c, d});
    std::vector<std::string> names;
    for (const auto& p : sorted) names.push_back(p.displayName);
    EXPECT_EQ(names, (std::vector<std::string>{"b", "d", "a", "c"}));
}

// An offset of 69 is below the first threshold, so the target stays the card's own index, no card
// is marked, and end reports nothing to commit.
TEST(ChainGraphRules, DragCommitsOnlyAMoveToAnotherIndex) {
    const auto three = chainOf({false, false, false});
    ChainDrag drag;
    drag.change(three, three[0].id, 69);
    EXPECT_EQ(drag.dropTargetIndex(), 0u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(drag.isDropTarget(three, i)) << i;
    EXPECT_EQ(drag.end(three), std::nullopt);

    // Crossing to slot 1 marks it; end returns the move from 0 to 1 and then clears the dragged
    // id, target and offset.
    drag.change(three, three[0].id, 70);
    EXPECT_TRUE(drag.isDropTarget(three, 1));
    EXPECT_EQ(drag.dragOffsetX(), 70);
    EXPECT_EQ(drag.end(three), (ChainDrag::Reorder{0, 1}));
    EXPECT_EQ(drag.draggingPluginID(), std::nullopt);
    EXPECT_EQ(drag.dropTargetIndex(), std::nullopt);
    EXPECT_EQ(drag.dragOffsetX(), 0);

    // A large negative offset clamps to index 0, giving a move from 2 to 0.
    drag.change(three, three[2].id, -1000);
    EXPECT_EQ(drag.end(three), (ChainDrag::Reorder{2, 0}));

    // A one-card chain has no other slot, so however far it is dragged nothing is marked or
    // committed.
    const auto one = chainOf({false});
    drag.change(one, one[0].id, 900);
    EXPECT_FALSE(drag.isDropTarget(one, 0));
    EXPECT_EQ(drag.end(one), std::nullopt);

    // The plug-in left the chain while it was dragged: nothing to reorder.
    drag.change(three, three[1].id, 200);
    // chainOf makes new random ids, so the dragged plug-in's id is not in this chain and end finds
    // nothing to move.
    EXPECT_EQ(drag.end(chainOf({false, false})), std::nullopt);
    EXPECT_EQ(drag.end(three), std::nullopt) << "an ended drag must not commit again";
}

// Per the cases, read-only turns off bypass enabling, removal and dragging; unavailable hides
// bypass, the editor button and tap-to-open; track cards open the editor on tap while master cards
// show an editor button instead.
TEST(ChainGraphRules, ReadOnlyAndUnavailableCardsOfferOnlyWhatIsAllowed) {
    struct Case { GraphKind kind; bool readOnly, unavailable; CardControls expected; };
    // showsBypass, bypassEnabled, showsEditorButton, showsRemove, dragEnabled, tapOpensEditor
    for (const auto& c : std::vector<Case>{
             {GraphKind::track, false, false, {true, true, false, true, true, true}},
             {GraphKind::track, true, false, {true, false, false, false, false, true}},
             {GraphKind::track, false, true, {false, false, false, true, true, false}},
             {GraphKind::track, true, true, {false, false, false, false, false, false}},
             {GraphKind::master, false, false, {true, true, true, true, true, false}},
             {GraphKind::master, true, false, {true, false, true, false, false, false}},
             {GraphKind::master, false, true, {false, false, false, true, true, false}}})
        EXPECT_EQ(cardControls(c.kind, c.readOnly, c.unavailable), c.expected)
            << int(c.kind) << " readOnly " << c.readOnly << " unavailable " << c.unavailable;
    // The add buttons show for false and hide for true.
    EXPECT_TRUE(showsAddButtons(false));
    EXPECT_FALSE(showsAddButtons(true));
}

// Seconds print as milliseconds with one decimal, e.g. 0.0035 becomes 3.5ms; a missing side prints
// as 0.0, and the label is dropped when the chain is empty or neither value is positive.
TEST(ChainGraphRules, LatencyLabelsShowOnlyPositiveValuesOfANonEmptyChain) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(trackLatencyLabel(2, 0.0035, std::nullopt), (Lines{"Latency: 3.5ms", "Compensation: +0.0ms"}));
    EXPECT_EQ(trackLatencyLabel(2, 0.0, 0.01), (Lines{"Latency: 0.0ms", "Compensation: +10.0ms"}));
    EXPECT_EQ(trackLatencyLabel(2, std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(trackLatencyLabel(2, 0.0, 0.0), std::nullopt);
    EXPECT_EQ(trackLatencyLabel(0, 0.005, 0.005), std::nullopt);
    EXPECT_EQ(masterLatencyLabel(1, 0.02125), "Master Latency: 21.2ms");
    EXPECT_EQ(masterLatencyLabel(1, 0.0), std::nullopt);
    EXPECT_EQ(masterLatencyLabel(0, 0.5), std::nullopt);
}

// Copies the first four characters into a NUL-terminated buffer for fourCharCode, so text must
// hold at least four characters.
std::uint32_t code(const char* text) {
    char letters[5] = {text[0], text[1], text[2], text[3], 0};
    return fourCharCode(letters);
}

// Builds a component whose description has the given type code and subtype and a third field fixed
// at 7.
PluginComponent component(const char* type, std::uint32_t sub, std::string name, std::string maker) {
    return PluginComponent({code(type), sub, 7}, std::move(name), std::move(maker));
}

std::vector<std::string> names(const std::vector<PluginComponent>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.name);
    return out;
}

TEST(ComponentCatalogueRules, IdAndTypeNamesComeFromTheCodes) {
    // The id joins the three description fields in decimal with underscores; the first field is
    // the packed code of "aufx", and the largest 32-bit value prints unsigned.
    EXPECT_EQ(PluginComponent({fourCharCode("aufx"), 0, 1}, "x", "y").id, "1635083896_0_1");
    EXPECT_EQ(componentID({4294967295u, 10, 0}), "4294967295_10_0");
    struct Case { const char* type; const char* name; };
    // Codes with no listed name fall back to "Other".
    for (const auto& c : std::vector<Case>{{"aufx", "Effect"}, {"augn", "Generator"}, {"aumf", "Music Effect"},
                                           {"aumu", "Instrument"}, {"aumx", "Mixer"}, {"aupn", "Panner"},
                                           {"abcd", "Other"}})
        EXPECT_EQ(typeNameFor(code(c.type)), c.name) << c.type;
    // The filter is parsed from its exact display text only, so lowercase "effects" is rejected.
    EXPECT_EQ(typeFilterFromString("Music Effects"), PluginTypeFilter::musicEffects);
    EXPECT_EQ(typeFilterFromString("effects"), std::nullopt);
}

// Per the cases, the effects filter keeps only "aufx" components, leaving the "aumf" one to music
// effects; search matches name or maker without case and without trimming, so a single space
// matches "Big Room" and "Other Maker"; results sort by name, with "delay" and "Delay" kept in
// listed order.
TEST(ComponentCatalogueRules, BrowseFiltersByTypeThenSearchThenSortsByName) {
    const std::vector<PluginComponent> listed{
        component("aufx", 1, "Reverb", "Acme"),        component("aufx", 2, "bass Delay", "Echo Labs"),
        component("aumf", 3, "Reverb Gate", "Zed"),    component("aufx", 4, "Chorus", "Big Room"),
        component("aumu", 5, "Piano", "Keys"),         component("aufx", 6, "delay", "Acme"),
        component("aufx", 7, "Delay", "Other Maker")};
    using Names = std::vector<std::string>;
    struct Case { PluginTypeFilter filter; const char* search; Names expected; };
    for (const auto& c : std::vector<Case>{
             {PluginTypeFilter::effects, "", {"bass Delay", "Chorus", "delay", "Delay", "Reverb"}},
             {PluginTypeFilter::all, "", {"bass Delay", "Chorus", "delay", "Delay", "Piano", "Reverb", "Reverb Gate"}},
             {PluginTypeFilter::musicEffects, "", {"Reverb Gate"}},
             {PluginTypeFilter::effects, "REVERB", {"Reverb"}},
             {PluginTypeFilter::all, "REVERB", {"Reverb", "Reverb Gate"}},
             {PluginTypeFilter::effects, "acme", {"delay", "Reverb"}},
             {PluginTypeFilter::effects, " ", {"bass Delay", "Chorus", "Delay"}},
             {PluginTypeFilter::all, "nothing like it", {}}})
        EXPECT_EQ(names(browseComponents(listed, c.filter, c.search)), c.expected)
            << toString(c.filter) << " / '" << c.search << "'";
}

// Comparison ignores case, including accented letters, so names differing only in case are neither
// less than the other and keep their order under a stable sort; a prefix sorts first.
TEST(ComponentCatalogueRules, NamesSortCaseInsensitivelyAndStably) {
    EXPECT_TRUE(nameLess("apple", "Banana"));
    EXPECT_FALSE(nameLess("Banana", "apple"));
    EXPECT_FALSE(nameLess("delay", "Delay"));
    EXPECT_FALSE(nameLess("Delay", "delay"));
    EXPECT_TRUE(nameLess("Echo", "Echoes"));
    EXPECT_TRUE(nameLess("éa", "Éb"));
}

TEST(ComponentCatalogueRules, RolesListAndShowWhatTheyAskFor) {
    // Reads real bundles from the test directory and a system folder; the MDA Piano check below
    // needs it installed in one of them.
    PluginCatalogue catalogue(std::string(QV_TEST_LV2_DIR) + ":/usr/lib/lv2");
    // Without a role instruments are left out, and the effect role lists exactly the same
    // components.
    const auto plain = listComponents(catalogue, std::nullopt);
    const auto forInstrument = listComponents(catalogue, PluginBrowserRole::instrument);
    const auto isInstrument = [](const PluginComponent& c) { return c.componentType == component_type::instrument; };
    ASSERT_FALSE(plain.empty());
    EXPECT_TRUE(std::none_of(plain.begin(), plain.end(), isInstrument));
    EXPECT_EQ(names(listComponents(catalogue, PluginBrowserRole::effect)), names(plain));
    // Instruments follow the effects and music effects.
    ASSERT_GT(forInstrument.size(), plain.size());
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), forInstrument.begin()));
    EXPECT_TRUE(std::all_of(forInstrument.begin() + std::ptrdiff_t(plain.size()), forInstrument.end(), isInstrument));
    const auto piano = std::find_if(forInstrument.begin(), forInstrument.end(),
                                    [](const PluginComponent& c) { return c.name == "MDA Piano"; });
    ASSERT_NE(piano, forInstrument.end());

    // The type filter's starting value (effects) must not hide the instruments the role asked for.
    const auto shownForInstrument = browseComponents(forInstrument, PluginTypeFilter::effects, "",
                                                     PluginBrowserRole::instrument);
    EXPECT_FALSE(shownForInstrument.empty());
    EXPECT_TRUE(std::all_of(shownForInstrument.begin(), shownForInstrument.end(), isInstrument));
    const auto shownForEffect = browseComponents(forInstrument, PluginTypeFilter::effects, "",
                                                 PluginBrowserRole::effect);
    EXPECT_EQ(shownForEffect.size(), plain.size());
}

using test::RecordingSong;

// Per the cases, a selection handler takes the choice instead of the song; otherwise the master
// flag wins over a track id, no target adds nothing, and a save is recorded last in every case.
TEST(ComponentCatalogueRules, SelectComponentRoutesTheChoiceAndAlwaysSaves) {
    const auto chosen = component("aufx", 9, "Chorus", "Big Room");
    const auto track = Uuid::random();
    const auto id = componentID(chosen.description());
    struct Case { std::optional<Uuid> track; bool master; bool handOver; std::vector<std::string> expected; };
    for (const auto& c : std::vector<Case>{
             {track, false, false, {"track " + track.toString() + " " + id + " Chorus", "save"}},
             {track, true, false, {"master " + id + " Chorus", "save"}},
             {std::nullopt, true, false, {"master " + id + " Chorus", "save"}},
             {std::nullopt, false, false, {"save"}},
             {track, true, true, {"handed Chorus", "save"}}}) {
        RecordingSong song;
        BrowserTarget target;
        target.trackID = c.track;
        target.isMaster = c.master;
        // RecordingSong logs each call as a string, so the save callback writes into the same log
        // to fix its place in the order.
        target.onSave = [&] { song.calls.push_back("save"); };
        if (c.handOver) target.onComponentSelected = [&](const PluginComponent& x) { song.calls.push_back("handed " + x.name); };
        selectComponent(target, &song, chosen);
        EXPECT_EQ(song.calls, c.expected);
    }
}

// Sixteen families, starting with Piano and ending with the program gunshot; searches are trimmed
// and case-insensitive and match program names rather than family names.
TEST(InstrumentPickerRules, SearchIsTrimmedCaseFreeAndSkipsFamilyNames) {
    const auto all = InstrumentPickerModel::filteredFamilies("");
    ASSERT_EQ(all.size(), 16u);
    EXPECT_EQ(all[0].name, "Piano");
    EXPECT_EQ(all[15].programs.back(), GeneralMIDIProgram::gunshot);
    EXPECT_EQ(InstrumentPickerModel::filteredFamilies("  PIANO \n"), InstrumentPickerModel::filteredFamilies("piano"));
    const auto piano = InstrumentPickerModel::filteredFamilies("piano");
    ASSERT_EQ(piano.size(), 1u);
    EXPECT_EQ(piano[0].programs, (std::vector<GeneralMIDIProgram>{
                                     GeneralMIDIProgram::acousticGrandPiano, GeneralMIDIProgram::brightAcousticPiano,
                                     GeneralMIDIProgram::electricGrandPiano, GeneralMIDIProgram::honkyTonkPiano,
                                     GeneralMIDIProgram::electricPiano1, GeneralMIDIProgram::electricPiano2}));
    // "Reed" names a family but matches only the organ called so.
    const auto reed = InstrumentPickerModel::filteredFamilies("reed");
    ASSERT_EQ(reed.size(), 1u);
    EXPECT_EQ(reed[0].name, "Organ");
    EXPECT_EQ(reed[0].programs, (std::vector<GeneralMIDIProgram>{GeneralMIDIProgram::reedOrgan}));
    EXPECT_TRUE(InstrumentPickerModel::filteredFamilies("zzz").empty());

    // Component search also matches the maker, trimmed and without case; an empty search keeps
    // every component in its order.
    const std::vector<PluginComponent> instruments{component("aumu", 1, "Grand", "Keys Maker"),
                                                      component("aumu", 2, "Organ", "Pipes"),
                                                      component("aumu", 3, "Strings", "keys maker")};
    EXPECT_EQ(names(InstrumentPickerModel::filteredComponents(instruments, " KEYS ")),
              (std::vector<std::string>{"Grand", "Strings"}));
    EXPECT_EQ(names(InstrumentPickerModel::filteredComponents(instruments, "")), names(instruments));
}

// With no instrument plug-in the picker opens on the General MIDI tab and marks the track's
// program, here 0.
TEST(InstrumentPickerRules, MarksTheTracksChoiceByCodesOnly) {
    const InstrumentPickerModel gm(0, std::nullopt);
    EXPECT_EQ(gm.initialTab(), InstrumentPickerModel::Tab::generalMIDI);
    EXPECT_TRUE(gm.isCurrentProgram(0));
    EXPECT_FALSE(gm.isCurrentProgram(1));

    // Only the description codes identify the instrument: the local display name plays no part in
    // the match.
    auto instrument = plugin(-1, false, "Renamed Locally");
    instrument.componentDescription = {fourCharCode("aumu"), 2, 7};
    const InstrumentPickerModel au(0, instrument);
    EXPECT_EQ(au.initialTab(), InstrumentPickerModel::Tab::auInstruments);
    EXPECT_FALSE(au.isCurrentProgram(0)) << "no program is marked while an instrument plug-in plays";
    EXPECT_TRUE(au.isCurrentInstrument(component("aumu", 2, "Organ", "Pipes")));
    EXPECT_FALSE(au.isCurrentInstrument(component("aumu", 3, "Renamed Locally", "Pipes")));
    EXPECT_FALSE(gm.isCurrentInstrument(component("aumu", 2, "Organ", "Pipes")));
    EXPECT_EQ(InstrumentPickerModel::tabLabel(InstrumentPickerModel::Tab::auInstruments), "AU Instruments");
}

// Per the cases: unit 2 is a toggle, on above 0.5; 3 shows a fraction as percent; 4 shows seconds,
// as ms below one second; 8 switches from Hz to kHz at 1000, with 999.6 rounding to "1000 Hz"; 13
// is dB with one decimal; unknown codes print two decimals.
TEST(ParameterRules, ValueTextsFollowTheUnit) {
    struct Case { std::uint32_t unit; float value; const char* text; };
    for (const auto& c : std::vector<Case>{
             {2, 0.5f, "Off"}, {2, 0.51f, "On"}, {3, 0.5f, "50%"}, {4, 0.25f, "250 ms"}, {4, 1.0f, "1.00 s"},
             {8, 999.6f, "1000 Hz"}, {8, 1000.0f, "1.0 kHz"}, {13, -6.0f, "-6.0 dB"}, {24, 20.0f, "20 ms"},
             {0, 0.5f, "0.50"}, {99, 12.345f, "12.35"}})
        EXPECT_EQ(formattedValue(c.unit, c.value), c.text) << c.unit << " " << c.value;
}

// A toggled port maps to 2 whatever its unit; units without a code, and the same names under
// another namespace, map to 0.
TEST(ParameterRules, LV2UnitsMapToTheEditorsCodes) {
    const std::string units = "http://lv2plug.in/ns/extensions/units#";
    struct Case { std::string uri; bool toggled; std::uint32_t code; };
    for (const auto& c : std::vector<Case>{{units + "s", false, 4}, {units + "hz", false, 8}, {units + "db", false, 13},
                                           {units + "ms", false, 24}, {units + "pc", false, 0}, {units + "coef", false, 0},
                                           {units + "db", true, 2}, {"", true, 2}, {"", false, 0},
                                           {"http://example.org/units#s", false, 0}})
        EXPECT_EQ(unitCodeFor(c.uri, c.toggled), c.code) << c.uri << " toggled " << c.toggled;
}

// Positions run 0..1 over the range, so -6 in -12..0 is 0.5 and 0.25 maps back to -12 + 0.25 × 12
// = -9; an empty or inverted range pins the position to 0 and every value to the minimum.
TEST(ParameterRules, SlidersMapTheRangeAndEmptyRangesSitAtTheMinimum) {
    EXPECT_FLOAT_EQ(sliderPosition(5, 0, 10), 0.5f);
    EXPECT_FLOAT_EQ(sliderPosition(-6, -12, 0), 0.5f);
    EXPECT_FLOAT_EQ(valueAtPosition(0.25f, -12, 0), -9.0f);
    EXPECT_EQ(sliderPosition(3, 3, 3), 0.0f);
    EXPECT_EQ(sliderPosition(3, 5, 1), 0.0f);
    EXPECT_EQ(valueAtPosition(0.8f, 3, 3), 3.0f);
    EXPECT_FALSE(toggleIsOn(0.5f));
    EXPECT_TRUE(toggleIsOn(0.75f));
}

// Without an interface the limits are fixed at 400, 300, 600 whatever size is given; with one, the
// minimum width is the interface's and its height grows by 60, e.g. 320×160 gives 320×220.
TEST(ParameterRules, EditorSizeFollowsThePluginsInterface) {
    EXPECT_EQ(editorSizeLimits(false, {800, 500}), (EditorSizeLimits{400, 300, 600}));
    EXPECT_EQ(editorSizeLimits(true, {320, 160}), (EditorSizeLimits{320, 220, 0}));
    EXPECT_EQ(interfaceSize({0, 0}, {0, 0}, {0, 0}), (EditorSize{400, 300}));
    EXPECT_EQ(editorSizeLimits(true, interfaceSize({0, 0}, {0, 0}, {0, 0})), (EditorSizeLimits{400, 360, 0}));
    // interfaceSize takes the first of its three sizes with both sides positive, so 500×0 and -1×3
    // are skipped; all-zero sizes fall back to 400×300.
    EXPECT_EQ(interfaceSize({500, 0}, {300, 200}, {10, 10}), (EditorSize{300, 200}));
    EXPECT_EQ(interfaceSize({640, 480}, {300, 200}, {10, 10}), (EditorSize{640, 480}));
    EXPECT_EQ(interfaceSize({0, 5}, {-1, 3}, {10, 20}), (EditorSize{10, 20}));
}

// Catches: a window sized for the default content and left there, so a tall interface grows it off
// the screen, or one larger than the screen pushes its title bar off.
TEST(PluginWindowRules, AnEditorWindowIsSizedForItsEditorWithinTheScreenItIsOn) {
    // The taller-than-screen case cuts the height to the room left by the 30 and 4 frame margins,
    // 1024 − 34 = 990, and sets the top at 30 so the title bar stays on screen.
    const ScreenRect screen{0, 0, 1280, 1024}, second{1280, 0, 1920, 1080};
    const FrameMargins none{}, framed{4, 30, 4, 4};
    const ScreenRect opened{390, 312, 500, 400}; // the default window, centred on `screen`
    struct Case {
        const char* what;
        ScreenRect available;
        FrameMargins frame;
        ScreenRect current;
        EditorSize wanted;
        WindowAnchor anchor;
        ScreenRect placed;
    };
    // Worked case: the default window is centred at (640, 512), so 600×788 about that centre gives
    // x = 640 − 300 = 340 and y = 512 − 394 = 118; with the top-left anchor, 800×600 at (900, 600)
    // would leave the screen and is pulled back to 1280 − 800 = 480 and 1024 − 600 = 424.
    for (const auto& c : std::vector<Case>{
             {"a small interface keeps the default window", screen, none, opened, {320, 220}, WindowAnchor::centre,
              opened},
             {"a tall one grows about the centre", screen, none, opened, {600, 788}, WindowAnchor::centre,
              {340, 118, 600, 788}},
             {"one taller than the screen is cut to it, its title bar on it", screen, framed, opened, {600, 1500},
              WindowAnchor::centre, {340, 30, 600, 990}},
             {"one wider than a second screen fits that screen", second, framed, {1990, 340, 500, 400},
              {2500, 500}, WindowAnchor::centre, {1284, 290, 1912, 500}},
             {"growing later keeps the corner unless that leaves the screen", screen, none, {900, 600, 500, 400},
              {800, 600}, WindowAnchor::topLeft, {480, 424, 800, 600}},
             {"shrinking later keeps the corner", second, none, {1300, 100, 1330, 781}, {1064, 648},
              WindowAnchor::topLeft, {1300, 100, 1064, 648}},
             {"a screen smaller than the default keeps the title bar", {0, 0, 300, 200}, framed, {50, 50, 500, 400},
              {600, 800}, WindowAnchor::centre, {4, 30, 292, 166}},
         })
        EXPECT_EQ(placeEditorWindow(c.available, c.frame, c.current, c.wanted, c.anchor), c.placed) << c.what;
    // The room is the screen less the frame margins: 1280 − 8 by 1024 − 34.
    EXPECT_EQ(roomOnScreen(screen, framed), (EditorSize{1272, 990}));
    // Only a minimum larger than the room is cut to it; other limits pass through.
    EXPECT_EQ(limitsWithin({600, 1560, 0}, {1272, 990}), (EditorSizeLimits{600, 990, 0}));
    EXPECT_EQ(limitsWithin({400, 300, 600}, {1272, 990}), (EditorSizeLimits{400, 300, 600}));
    // A side cut to the room scrolls, and its bar takes room across; a bar can bring on the other.
    struct Bars {
        EditorSizeLimits limits, expected;
    };
    // With a 14 bar: 600×1500 is too tall, so a vertical bar widens it to 614; 1330×980 is too
    // wide, so a horizontal bar makes it 994 tall, which exceeds 990 and brings on the vertical
    // bar too, 1344.
    for (const auto& c : std::vector<Bars>{{{600, 788, 0}, {600, 788, 0}},
                                           {{600, 1500, 0}, {614, 1500, 0}},
                                           {{1330, 781, 0}, {1330, 795, 0}},
                                           {{1330, 980, 0}, {1344, 994, 0}},
                                           {{1265, 1500, 0}, {1279, 1514, 0}}})
        EXPECT_EQ(withScrollBars(c.limits, {1272, 990}, 14), c.expected)
            << c.limits.minWidth << "x" << c.limits.minHeight;
}

// The registry's open only asks whether a window is visible, so this holds just that flag.
struct FakeWindow {
    bool visible = true;
};

// Entries are keyed by song and plug-in id together; open returns the existing window while it is
// visible and makes a new one otherwise, reporting which it did.
TEST(PluginWindowRules, OneVisibleWindowPerPluginOfASong) {
    PluginWindowRegistry<FakeWindow*> registry;
    std::vector<std::unique_ptr<FakeWindow>> made;
    const auto make = [&] { made.push_back(std::make_unique<FakeWindow>()); return made.back().get(); };
    const auto visible = [](FakeWindow* w) { return w->visible; };
    const Uuid songA = Uuid::random(), songB = Uuid::random(), p1 = Uuid::random(), p2 = Uuid::random();

    const auto [first, firstNew] = registry.open({songA, p1}, visible, make);
    EXPECT_TRUE(firstNew);
    const auto [again, againNew] = registry.open({songA, p1}, visible, make);
    EXPECT_FALSE(againNew);
    EXPECT_EQ(again, first);
    EXPECT_TRUE(registry.open({songA, p2}, visible, make).second);
    EXPECT_TRUE(registry.open({songB, p1}, visible, make).second) << "the same plug-in id in another song";
    EXPECT_EQ(made.size(), 3u);

    // A hidden window is replaced; the old one closing later must not drop the new one's entry.
    first->visible = false;
    const auto [second, secondNew] = registry.open({songA, p1}, visible, make);
    ASSERT_TRUE(secondNew);
    // windowClosed removes the entry only when the closing window is the one it holds, so the
    // replaced window closing leaves the new one registered.
    registry.windowClosed({songA, p1}, first);
    EXPECT_EQ(registry.find({songA, p1}), second);
    registry.windowClosed({songA, p1}, second);
    EXPECT_EQ(registry.find({songA, p1}), nullptr);
    EXPECT_TRUE(registry.open({songA, p1}, visible, make).second) << "a closed window is made afresh";

    // A song that closes takes its windows along and leaves the other song's.
    const auto taken = registry.takeSong(songA);
    // Song A holds p1's latest window and p2's; song B's p1 window remains.
    EXPECT_EQ(taken.size(), 2u);
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_NE(registry.find({songB, p1}), nullptr);
}

} // namespace
} // namespace qv
