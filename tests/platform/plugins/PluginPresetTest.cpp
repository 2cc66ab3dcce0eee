/*
 * Checks how plug-in instances save and restore presets: the JSON document with format, version,
 * URI, input ports and optional state text, the round trip into a fresh instance, the documents
 * that are refused, the size and nesting limits, and file paths in a plug-in's state kept relative
 * to the song folder. Most tests save from one instance made through the shared catalogue, restore
 * into a second, then compare controls or the saved bytes themselves, so any change in encoding
 * shows up as unequal bytes. The file-state tests share a fixture that owns a fresh temporary song
 * folder for each test.
 */
#include "PluginFixtures.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace qv {
namespace {

using test::makeInstance;
using test::mdaURI;
using test::testURI;

// Both conversions copy each byte unchanged, so preset bytes and JSON text can be compared with
// each other directly.
std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(PluginPreset, DistributionPluginRoundTripsThroughANewInstance) {
    auto first = makeInstance(mdaURI("Delay"));
    ASSERT_TRUE(first->setControl("feedback", 0.75f));
    ASSERT_TRUE(first->setControl("l_delay", 0.125f));
    // savePreset gives either bytes or an error, and the bytes are checked before any parse so
    // that a failed save reports its reason.
    const auto saved = first->savePreset();
    ASSERT_TRUE(saved.bytes) << saved.error;

    // Canonical JSON: sorted keys, the plug-in's URI and every input control.
    const auto document = nlohmann::json::parse(text(*saved.bytes));
    // Dumping the parsed document again must give the same text, which holds only if the saved
    // text is already compact and its keys are in the sorted order nlohmann::json keeps.
    EXPECT_EQ(document.dump(), text(*saved.bytes));
    EXPECT_EQ(document["format"], "lv2-state");
    EXPECT_EQ(document["version"], 1);
    EXPECT_EQ(document["uri"], mdaURI("Delay"));
    // One entry per control of the instance, so every input control is saved, not only the two
    // that were changed.
    EXPECT_EQ(document["ports"].size(), first->controls().size());
    EXPECT_FALSE(document.contains("state")); // the plug-in keeps no state of its own

    auto second = makeInstance(mdaURI("Delay"));
    // The fresh instance must start from another value, or the restore below would prove nothing.
    EXPECT_NE(second->control("feedback"), 0.75f);
    ASSERT_TRUE(second->restorePreset(*saved.bytes));
    EXPECT_EQ(second->control("feedback"), 0.75f);
    EXPECT_EQ(second->control("l_delay"), 0.125f);
    // Equal settings give equal bytes.
    EXPECT_EQ(second->savePreset().bytes, saved.bytes);
}

// Faults caught: a rate-relative port saved as a multiple of the rate rather than its own value in
// Hz, or a stored Hz value clamped to the unscaled range (0.0005–0.5) when it is restored.
TEST(PluginPreset, RateRelativePortKeepsItsOwnValue) {
    // Two rates, so a value stored as a share of the rate would come out differently at each one.
    for (const double rate : {44100.0, 96000.0}) {
        SCOPED_TRACE(rate);
        const PluginInstanceSettings settings{.sampleRate = rate, .channels = 1};
        // 0.4 of the rate lies inside the scaled range, which ends at half the rate: 17640 Hz at
        // 44100 and 38400 Hz at 96000.
        const float hz = float(0.4 * rate);
        auto first = makeInstance(testURI("cutoff"), settings);
        ASSERT_TRUE(first->setControl("cutoff", hz));
        const auto saved = first->savePreset();
        ASSERT_TRUE(saved.bytes) << saved.error;
        // The port is stored under its symbol as the same float in Hz that was set.
        EXPECT_EQ(nlohmann::json::parse(text(*saved.bytes))["ports"]["cutoff"].get<float>(), hz);

        auto second = makeInstance(testURI("cutoff"), settings);
        ASSERT_TRUE(second->restorePreset(*saved.bytes));
        EXPECT_EQ(second->control("cutoff"), hz);
        std::vector<std::vector<float>> planes = {std::vector<float>(64, 0.0f)};
        // A run makes the plug-in report on output port 1 the value it received, which shows that
        // the restored value reached it unscaled.
        test::runPlanes(*second, planes);
        EXPECT_EQ(test::outputPortValue(*second, 1), hz);
        EXPECT_EQ(second->savePreset().bytes, saved.bytes);

        // A preset saved before, holding Hz as it always did, plays the same at either rate.
        auto third = makeInstance(testURI("cutoff"), settings);
        // Preset content built by hand, with no state; 1000 Hz lies inside the scaled range at
        // both rates (22.05 to 22050 Hz at 44100) and must not be clamped to the unscaled one.
        ASSERT_TRUE(third->restorePreset(*encodePluginPreset({testURI("cutoff"), {{"cutoff", 1000.0f}}, {}}).bytes));
        EXPECT_EQ(third->control("cutoff"), 1000.0f);
    }
}

TEST(PluginPreset, RefusedPresetsLeaveTheDefaults) {
    auto source = makeInstance(mdaURI("Delay"));
    source->setControl("feedback", 0.75f);
    // The good document is the base that each refusal changes in one key, so each case fails for
    // its own reason only.
    const auto good = text(*source->savePreset().bytes);
    // Parses the good text again on each call, so the changes never build on one another;
    // assigning a key replaces it or adds it.
    auto withKey = [&](const std::string& key, const nlohmann::json& value) {
        auto document = nlohmann::json::parse(good);
        document[key] = value;
        return document.dump();
    };
    // A state string of exactly maxPresetBytes characters, so the whole document with its other
    // keys is longer than the limit.
    const std::string large = withKey("state", std::string(maxPresetBytes, 'a'));

    // Each pair names a case for SCOPED_TRACE and gives the text to restore: another plug-in,
    // format or version, an unexpected key, a port of the wrong type, bytes that are not JSON,
    // JSON that is not an object, no bytes at all, and text over the size limit.
    const std::pair<const char*, std::string> refusals[] = {
        {"another plug-in's", withKey("uri", mdaURI("Overdrive"))},
        {"another format", withKey("format", "plist")},
        {"another version", withKey("version", 2)},
        {"unknown key", withKey("extra", 1)},
        {"port not a number", withKey("ports", {{"feedback", "loud"}})},
        {"foreign bytes", std::string("bplist00\xd1\x01\x02\x53key", 13)},
        {"not an object", "[1,2,3]"},
        {"empty", ""},
        {"over-size", large},
    };
    for (const auto& [name, presetText] : refusals) {
        SCOPED_TRACE(name);
        // A new instance for each case, so a partial restore from an earlier case cannot carry
        // over.
        auto instance = makeInstance(mdaURI("Delay"));
        const auto defaults = instance->control("feedback");
        EXPECT_FALSE(instance->restorePreset(bytes(presetText)));
        // A refused restore must leave the control as it was, so nothing may be applied before the
        // whole document has been checked.
        EXPECT_EQ(instance->control("feedback"), defaults);
    }
    // Under the limit the same large state is read.
    EXPECT_TRUE(decodePluginPreset(bytes(withKey("state", std::string(1 << 20, 'a'))), mdaURI("Delay")));
}

TEST(PluginPreset, NestingIsLimitedBeforeParsing) {
    // Builds depth opening brackets, optional inner text, then as many closing brackets;
    // maxPresetDepth brackets pass and one more does not.
    const auto nested = [](std::size_t depth, const std::string& inner = "") {
        return bytes(std::string(depth, '[') + inner + std::string(depth, ']'));
    };
    EXPECT_TRUE(presetNestingWithinLimit(nested(maxPresetDepth)));
    EXPECT_FALSE(presetNestingWithinLimit(nested(maxPresetDepth + 1)));
    // A depth of 100000 is refused too, since the check works on the raw bytes and not on a parsed
    // tree.
    EXPECT_FALSE(presetNestingWithinLimit(nested(100000)));
    // Brackets inside strings, escaped quotes included, are text, not nesting.
    EXPECT_TRUE(presetNestingWithinLimit(nested(2, "\"\\\"" + std::string(100, '[') + "\"")));
    // presetPluginURI applies the same limit and gives no URI for a document nested too deeply.
    EXPECT_FALSE(presetPluginURI(nested(maxPresetDepth + 1)));
}

TEST(PluginPreset, SaveOverTheLimitFailsWithAReason) {
    // State of exactly maxPresetBytes characters; the expected error names the limit as 16 MiB.
    PluginPresetContent content{.uri = testURI("filestate"), .state = std::string(maxPresetBytes, 'x')};
    const auto result = encodePluginPreset(content);
    EXPECT_FALSE(result.bytes);
    EXPECT_EQ(result.error, "The plug-in's state is larger than 16 MiB.");
    // A small state under the same URI does encode, so the failure above came from the size alone.
    content.state = "small";
    EXPECT_TRUE(encodePluginPreset(content).bytes);
}

// Fixture for the filestate plug-in, whose state holds one file path; song is a fresh temporary
// folder for each test and is given to instances as their song folder.
class FileStatePreset : public ::testing::Test {
protected:
    std::unique_ptr<PluginInstance> instanceIn(const std::filesystem::path& folder) {
        // One channel and the given song folder; an empty path gives the instance no song folder.
        return makeInstance(testURI("filestate"), {.channels = 1, .songFolder = folder});
    }
    // Builds a preset by hand, with no ports and a Turtle state whose one property is the given
    // path typed as an atom Path, so the tests can offer paths that a save would never produce.
    std::vector<std::uint8_t> presetWithPath(const std::string& path) {
        const nlohmann::json document = {
            {"format", "lv2-state"},
            {"version", 1},
            {"uri", testURI("filestate")},
            {"ports", nlohmann::json::object()},
            {"state", "<urn:quaverloom:plugin-state> a <http://lv2plug.in/ns/ext/state#State> ; "
                      "<http://quaverloom.test/plugins/filestate#sample> \"" +
                          path + "\"^^<http://lv2plug.in/ns/ext/atom#Path> ."}};
        return bytes(document.dump());
    }
    // Runs one block, saves, and reports whether the saved state text still names the sample
    // property, which shows whether the plug-in kept a path.
    bool holdsPath(PluginInstance& instance) {
        std::vector<std::vector<float>> planes = {std::vector<float>(8)};
        test::runPlanes(instance, planes);
        auto saved = instance.savePreset();
        return saved.bytes && nlohmann::json::parse(text(*saved.bytes))["state"].get<std::string>().find("sample") !=
                                  std::string::npos;
    }
    test::TempDir song;
};

TEST_F(FileStatePreset, PathInsideTheSongFolderRoundTrips) {
    std::filesystem::create_directories(song / "samples");
    auto instance = instanceIn(song.path());
    // The relative path is resolved against this instance's song folder when it is restored.
    ASSERT_TRUE(instance->restorePreset(presetWithPath("samples/kick.wav")));
    const auto saved = instance->savePreset();
    ASSERT_TRUE(saved.bytes) << saved.error;
    // Stored relative to the song folder, so the song can move to another machine.
    const auto state = nlohmann::json::parse(text(*saved.bytes))["state"].get<std::string>();
    EXPECT_NE(state.find("\"samples/kick.wav\"^^<http://lv2plug.in/ns/ext/atom#Path>"), std::string::npos) << state;

    // Another copy of the song elsewhere resolves the same relative path inside its own folder.
    test::TempDir copy;
    // A second temporary folder stands for the moved song; it has no samples folder, and the
    // restore must still succeed.
    auto other = instanceIn(copy.path());
    ASSERT_TRUE(other->restorePreset(*saved.bytes));
    // The same bytes again means the path was saved relative to the copy's folder, not as an
    // absolute path into the first song.
    EXPECT_EQ(other->savePreset().bytes, saved.bytes);
}

TEST_F(FileStatePreset, PathsLeavingTheSongFolderAreRefused) {
    test::TempDir elsewhere;
    // A link inside the song folder that points to another temporary folder, so a path through it
    // stays inside by its text but leads outside on disk.
    std::filesystem::create_symlink(elsewhere.path(), song / "link");
    // Parent steps, parent steps after a real folder name, an absolute path and a path through the
    // link must each be refused.
    for (const std::string path : {"../outside.wav", "samples/../../outside.wav", "/etc/passwd", "link/kick.wav"}) {
        SCOPED_TRACE(path);
        auto instance = instanceIn(song.path());
        EXPECT_FALSE(instance->restorePreset(presetWithPath(path)));
        // The refused path must not stay in the plug-in either, which the next save shows.
        EXPECT_FALSE(holdsPath(*instance));
    }
    // Without a song folder no path resolves at all.
    auto unplaced = instanceIn({});
    EXPECT_FALSE(unplaced->restorePreset(presetWithPath("kick.wav")));
}

} // namespace
} // namespace qv
