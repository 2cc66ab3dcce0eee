#include "PluginFixtures.h"
#include "TempDir.h"
#include "plugins/ComponentCodes.h"
#include "plugins/PluginAvailability.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qv {
namespace {

using test::testURI;

PluginAvailability::Options probeOptions() { return {.probeProgram = QV_PLUGIN_PROBE, .parallel = 3}; }

Plugin pluginOf(const std::string& uri) {
    Plugin plugin;
    plugin.id = Uuid::random();
    plugin.componentDescription = componentDescriptionFor(uri, {.hasAudioInput = true, .hasAudioOutput = true});
    return plugin;
}

TEST(PluginAvailability, FailingAndCrashingPluginsAreUnavailable) {
    PluginCatalogue catalogue(test::testSearchPath());
    PluginAvailability availability(catalogue, probeOptions());
    const auto results = availability.check(
        {testURI("gain"), testURI("fail"), testURI("crash"), testURI("delay"), test::mdaURI("Overdrive")});
    EXPECT_EQ(results, (std::unordered_map<std::string, bool>{{testURI("gain"), true},
                                                             {testURI("fail"), false},
                                                             {testURI("crash"), false},
                                                             {testURI("delay"), true},
                                                             {test::mdaURI("Overdrive"), true}}));
    EXPECT_EQ(availability.probesStarted(), 5u);

    // Cached per URI: asking again starts no probe.
    EXPECT_EQ(availability.check({testURI("crash"), testURI("gain")}),
              (std::unordered_map<std::string, bool>{{testURI("crash"), false}, {testURI("gain"), true}}));
    EXPECT_EQ(availability.probesStarted(), 5u);
}

TEST(PluginAvailability, SongPluginsByIdIncludingUnknownCodes) {
    PluginCatalogue catalogue(test::testSearchPath());
    PluginAvailability availability(catalogue, probeOptions());
    const auto gain = pluginOf(testURI("gain")), crash = pluginOf(testURI("crash"));
    auto foreign = pluginOf(testURI("gain"));
    foreign.componentDescription = {fourCharCode("aufx"), fourCharCode("dely"), fourCharCode("appl")};
    auto bypassedMaster = pluginOf(testURI("fail"));
    bypassedMaster.isBypassed = true;
    const UuidMap<Plugin> plugins = {
        {gain.id, gain}, {crash.id, crash}, {foreign.id, foreign}, {bypassedMaster.id, bypassedMaster}};
    EXPECT_EQ(availability.unavailablePlugins(plugins),
              (std::unordered_set<Uuid>{crash.id, foreign.id, bypassedMaster.id}));
    EXPECT_TRUE(availability.unavailablePlugins({}).empty());
}

TEST(PluginAvailability, CacheEndsWhenTheCatalogueChanges) {
    test::TempDir folder;
    std::filesystem::copy(QV_TEST_BUNDLE, folder / "quaverloom-test.lv2", std::filesystem::copy_options::recursive);
    PluginCatalogue catalogue(folder.path().string() + ":/usr/lib/lv2");
    PluginAvailability availability(catalogue, probeOptions());
    EXPECT_TRUE(availability.check({testURI("gain")})[testURI("gain")]);

    std::filesystem::remove_all(folder / "quaverloom-test.lv2");
    EXPECT_FALSE(availability.check({testURI("gain")})[testURI("gain")]);
    EXPECT_EQ(availability.probesStarted(), 2u);
}

TEST(PluginAvailability, TheURIReachesTheProbeAsOneArgument) {
    test::TempDir folder;
    PluginAvailability availability(test::sharedTestCatalogue(), probeOptions());
    const std::string marker = (folder / "ran").string();
    const std::string hostile = testURI("gain") + "; touch " + marker + " #";
    EXPECT_FALSE(availability.check({hostile})[hostile]);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(PluginAvailability, AProbeOverTheTimeLimitCountsAsFailed) {
    // A program that never exits stands in for a plug-in that hangs while starting.
    test::TempDir folder;
    const auto hang = folder / "hang";
    {
        std::FILE* file = std::fopen(hang.c_str(), "w");
        std::fputs("#!/bin/sh\nexec sleep 30\n", file);
        std::fclose(file);
    }
    std::filesystem::permissions(hang, std::filesystem::perms::owner_all);
    PluginAvailability availability(test::sharedTestCatalogue(),
                                    {.probeProgram = hang, .limit = std::chrono::milliseconds(300)});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(availability.check({testURI("gain")})[testURI("gain")]);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

} // namespace
} // namespace qv
