#include "PluginFixtures.h"
#include "TempDir.h"
#include "plugins/ComponentCodes.h"
#include "plugins/PluginAvailability.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/wait.h>
#include <thread>

namespace qv {
namespace {

using test::testURI;

PluginAvailability::Options probeOptions() { return {.probeProgram = QV_PLUGIN_PROBE, .parallel = 3}; }

// The test bundle and mda-lv2 only: these tests must hold whatever else is installed.
const std::string probePath = QV_PROBE_LV2_DIR;

std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

PluginCatalogue& probeCatalogue() {
    static PluginCatalogue catalogue(probePath);
    return catalogue;
}

Plugin pluginOf(const std::string& uri) {
    Plugin plugin;
    plugin.id = Uuid::random();
    plugin.componentDescription = componentDescriptionFor(uri, {.hasAudioInput = true, .hasAudioOutput = true});
    return plugin;
}

// Faults caught: a plug-in that crashes only once it runs (after its first block, or once a
// parameter moves) passes a probe that runs one silent block, then takes the program down.
TEST(PluginAvailability, FailingAndCrashingPluginsAreUnavailable) {
    PluginCatalogue catalogue(probePath);
    PluginAvailability availability(catalogue, probeOptions());
    const auto results = availability.check({testURI("gain"), testURI("fail"), testURI("crash"), testURI("delay"),
                                             testURI("latecrash"), testURI("controlcrash"),
                                             testURI("filestate"), test::mdaURI("Overdrive")});
    EXPECT_EQ(results, (std::unordered_map<std::string, bool>{{testURI("gain"), true},
                                                             {testURI("fail"), false},
                                                             {testURI("crash"), false},
                                                             {testURI("delay"), true},
                                                             {testURI("latecrash"), false},
                                                             {testURI("controlcrash"), false},
                                                             {testURI("filestate"), true},
                                                             {test::mdaURI("Overdrive"), true}}));
    EXPECT_EQ(availability.probesStarted(), 8u);

    // Cached per URI: asking again starts no probe.
    EXPECT_EQ(availability.check({testURI("crash"), testURI("gain")}),
              (std::unordered_map<std::string, bool>{{testURI("crash"), false}, {testURI("gain"), true}}));
    EXPECT_EQ(availability.probesStarted(), 8u);
}

TEST(PluginAvailability, SongPluginsByIdIncludingUnknownCodes) {
    PluginCatalogue catalogue(probePath);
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
    PluginCatalogue catalogue(folder.path().string());
    PluginAvailability availability(catalogue, probeOptions());
    EXPECT_TRUE(availability.check({testURI("gain")})[testURI("gain")]);

    std::filesystem::remove_all(folder / "quaverloom-test.lv2");
    EXPECT_TRUE(catalogue.refresh());
    catalogue.waitForRescan();
    EXPECT_FALSE(availability.check({testURI("gain")})[testURI("gain")]);
    EXPECT_EQ(availability.probesStarted(), 1u); // no bundle holds it now: unavailable without a probe
}

TEST(PluginAvailability, TheURIReachesTheProbeAsOneArgument) {
    test::TempDir folder;
    PluginAvailability availability(probeCatalogue(), probeOptions());
    const std::string marker = (folder / "ran").string();
    const std::string hostile = testURI("gain") + "; touch " + marker + " #";
    EXPECT_FALSE(availability.check({hostile})[hostile]);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// Catches: probes run at a fixed rate and block size (48 kHz / 512) rather than the session's.
TEST(PluginAvailability, ProbesRunAtTheSessionsRateAndBlockSize) {
    test::TempDir folder;
    // A helper that notes how it was started and ends: its probes count as failed.
    const auto helper = folder / "helper";
    const auto started = folder / "started";
    std::ofstream(helper) << "#!/bin/sh\necho \"$@\" >> '" << started.string() << "'\n";
    std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
    PluginAvailability availability(probeCatalogue(), {.probeProgram = helper, .parallel = 1});
    std::string expected;
    for (const auto& [rate, block] : std::vector<std::pair<double, std::uint32_t>>{{44100, 256}, {96000, 64}}) {
        availability.setSession({rate, block});
        EXPECT_EQ(availability.outcomes({testURI("gain")}).at(testURI("gain")), ProbeOutcome::failed);
        char line[96];
        std::snprintf(line, sizeof line, "--serve --rate %g --block %u --spares 2\n", rate, block);
        expected += line;
        EXPECT_EQ(readText(started), expected);
    }
    // The same session again keeps what was found.
    availability.setSession({96000, 64});
    availability.outcomes({testURI("gain")});
    EXPECT_EQ(availability.probesStarted(), 2u);
}

// A program that never exits stands in for a plug-in that hangs while starting.
// A helper that never answers; it keeps the requests it is sent in the folder's "requests".
std::filesystem::path hangingProbe(const test::TempDir& folder) {
    const auto hang = folder / "hang";
    // The answer channel stays open on another descriptor: closed, it would tell the helper gone.
    std::ofstream(hang) << "#!/bin/sh\nexec 3>&1\nexec cat >> '" << (folder / "requests").string() << "'\n";
    std::filesystem::permissions(hang, std::filesystem::perms::owner_all);
    return hang;
}

// How many probes of `uri` the hanging helper was asked for.
long hangingProbesOf(const test::TempDir& folder, const std::string& uri) {
    const std::string text = readText(folder / "requests"), field = std::string(1, '\0') + uri + '\0';
    long n = 0;
    for (auto at = text.find(field); at != std::string::npos; at = text.find(field, at + 1))
        ++n;
    return n;
}

template <class Done> bool waitFor(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Faults caught: a slow probe reported as a broken plug-in, no second try, or a retry that keeps
// the old answer.
TEST(PluginAvailability, AProbeOverTheTimeLimitIsTriedOnceMoreThenReportedAsTimedOut) {
    test::TempDir folder;
    const auto hang = hangingProbe(folder);
    PluginAvailability availability(probeCatalogue(),
                                    {.probeProgram = hang, .limit = std::chrono::milliseconds(300)});
    // Waited out, the probe would end after 30 s without an answer and count as failed.
    EXPECT_EQ(availability.outcomes({testURI("gain")}).at(testURI("gain")), ProbeOutcome::timedOut);
    EXPECT_EQ(availability.probesStarted(), 2u);
    EXPECT_EQ(availability.cached(testURI("gain")), false); // it does not play until a probe passes

    availability.forget(testURI("gain"));
    EXPECT_EQ(availability.cachedOutcome(testURI("gain")), std::nullopt);
    availability.check({testURI("gain")});
    EXPECT_EQ(availability.probesStarted(), 4u);
}

// Fault caught: a helper that ends or closes its end without answering is not noticed, so its
// probes wait out the time limit and are reported as slow, not failed.
TEST(PluginAvailability, ProbesOfAHelperThatEndsCountAsFailed) {
    for (const std::string script : {"head -c 1 >/dev/null; exit 0", "exec <&- >&-; sleep 5"}) {
        test::TempDir folder;
        const auto helper = folder / "helper";
        std::ofstream(helper) << "#!/bin/sh\n" << script << "\n";
        std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
        PluginAvailability availability(probeCatalogue(),
                                        {.probeProgram = helper, .parallel = 1, .limit = std::chrono::seconds(20)});
        // Not noticed, the probes would wait out the 20 s limit and count as timed out.
        const auto outcomes = availability.outcomes({testURI("gain"), test::mdaURI("Overdrive")});
        EXPECT_EQ(outcomes, (std::unordered_map<std::string, ProbeOutcome>{
                                {testURI("gain"), ProbeOutcome::failed}, {test::mdaURI("Overdrive"), ProbeOutcome::failed}}))
            << script;
    }
}

// Fault caught: the probe reads a search path (seconds per plug-in on a full system) instead of
// the bundle it is given, or needs more than that bundle.
TEST(PluginAvailability, TheProbeReadsOnlyThePluginsBundle) {
    test::TempDir folder;
    const auto bundle = folder / "only.lv2";
    std::filesystem::copy(QV_TEST_BUNDLE, bundle, std::filesystem::copy_options::recursive);
    for (const auto& [uri, expected] : std::vector<std::pair<std::string, int>>{
             {testURI("gain"), 0}, {testURI("latecrash"), -1}, {testURI("nonesuch"), 1}}) {
        const std::string command = std::string(QV_PLUGIN_PROBE) + " --bundle '" + bundle.string() +
                                    "' --rate 44100 --block 256 -- '" + uri + "' 2>/dev/null";
        const int status = std::system(command.c_str());
        if (expected < 0) EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << uri;
        else EXPECT_EQ(WEXITSTATUS(status), expected) << uri;
    }
}

// Fault caught: a song's question waits for the probes (a frozen screen while plug-ins start), or a
// failed probe's answer never reaches the caller.
TEST(BackgroundPluginAvailability, AnswersAtOnceThenReportsWhatTheProbesFound) {
    PluginCatalogue catalogue(probePath);
    BackgroundPluginAvailability availability(catalogue, probeOptions());
    std::atomic<int> changes = 0;
    availability.setChangeHandler([&] { ++changes; });
    const auto gain = pluginOf(testURI("gain")), crash = pluginOf(testURI("crash")), fail = pluginOf(testURI("fail"));
    auto foreign = pluginOf(testURI("gain"));
    foreign.componentDescription = {fourCharCode("aufx"), fourCharCode("dely"), fourCharCode("appl")};
    const UuidMap<Plugin> plugins = {{gain.id, gain}, {crash.id, crash}, {fail.id, fail}, {foreign.id, foreign}};

    // Only what needs no probe is known at first; the probes run meanwhile.
    EXPECT_EQ(availability.unavailablePlugins(plugins), (std::unordered_set<Uuid>{foreign.id}));
    ASSERT_TRUE(waitFor([&] { return availability.idle(); }));
    EXPECT_GE(changes.load(), 1);
    EXPECT_EQ(availability.unavailablePlugins(plugins), (std::unordered_set<Uuid>{foreign.id, crash.id, fail.id}));

    // Each plug-in was probed once however often it was asked about, and answers are cached.
    const auto started = availability.probes().probesStarted();
    EXPECT_EQ(started, 3u);
    EXPECT_EQ(availability.availability(testURI("gain")), true);
    EXPECT_TRUE(availability.idle());
    EXPECT_EQ(availability.probes().probesStarted(), started);
}

// Fault caught: the user's retry is ignored, or it does not tell the caller the new answer.
TEST(BackgroundPluginAvailability, ARetryProbesAgainAndReportsTheNewAnswer) {
    test::TempDir folder;
    PluginCatalogue catalogue(probePath);
    BackgroundPluginAvailability availability(
        catalogue, {.probeProgram = hangingProbe(folder), .limit = std::chrono::milliseconds(200)});
    std::atomic<int> changes = 0;
    availability.setChangeHandler([&] { ++changes; });
    availability.availability(testURI("gain"));
    ASSERT_TRUE(waitFor([&] { return availability.idle(); }));
    EXPECT_EQ(availability.outcome(testURI("gain")), ProbeOutcome::timedOut);
    const int before = changes.load();

    availability.retry(testURI("gain"));
    EXPECT_FALSE(availability.idle());
    ASSERT_TRUE(waitFor([&] { return availability.idle(); }));
    EXPECT_GT(changes.load(), before);
    EXPECT_EQ(availability.probes().probesStarted(), 4u);
}

// Fault caught: a hanging probe blocks the question, or the destructor waits for queued work (each
// queued plug-in's probes hanging until their time limit) rather than dropping it.
TEST(BackgroundPluginAvailability, AHangingProbeNeverBlocksTheQuestion) {
    test::TempDir folder;
    PluginCatalogue catalogue(probePath);
    {
        BackgroundPluginAvailability availability(
            catalogue, {.probeProgram = hangingProbe(folder), .limit = std::chrono::milliseconds(400)});
        const auto gain = pluginOf(testURI("gain"));
        // A question that waited for the probe would already know the plug-in as unavailable.
        EXPECT_TRUE(availability.unavailablePlugins({{gain.id, gain}}).empty());
        EXPECT_FALSE(availability.idle());
        ASSERT_TRUE(waitFor([&] { return availability.idle(); }));
        EXPECT_EQ(availability.unavailablePlugins({{gain.id, gain}}), (std::unordered_set<Uuid>{gain.id}));
        // Asked while another probe hangs, then the object goes away.
        availability.availability(testURI("delay"));
        ASSERT_TRUE(waitFor([&] { return hangingProbesOf(folder, testURI("delay")) > 0; }));
        availability.availability(testURI("fail"));
    }
    EXPECT_EQ(hangingProbesOf(folder, testURI("fail")), 0)
        << "the queued probe was run before the object went";
}

// Faults caught: a stop that waits for the running probe to answer or run out of time (here an
// hour: the test hangs), or that keeps its made-up answer, so the plug-in reads as broken.
TEST(PluginAvailability, AStopEndsTheProbeRunningAndKeepsNoAnswer) {
    test::TempDir folder;
    PluginAvailability availability(probeCatalogue(),
                                    {.probeProgram = hangingProbe(folder), .limit = std::chrono::hours(1)});
    std::optional<ProbeOutcome> outcome;
    std::thread asking([&] { outcome = availability.outcomes({testURI("gain")}).at(testURI("gain")); });
    ASSERT_TRUE(waitFor([&] { return hangingProbesOf(folder, testURI("gain")) > 0; }));
    availability.stop();
    asking.join();
    EXPECT_EQ(outcome, ProbeOutcome::timedOut);
    EXPECT_EQ(availability.cachedOutcome(testURI("gain")), std::nullopt);
    // Asked once stopped, nothing is started.
    EXPECT_EQ(availability.outcomes({testURI("delay")}).at(testURI("delay")), ProbeOutcome::timedOut);
    EXPECT_EQ(availability.probesStarted(), 1u);
}

// Fault caught: a quit with a plug-in being probed waited for the probe after its windows had
// closed (seconds for a plug-in slow to start on a busy machine; here an hour: the test hangs).
TEST(BackgroundPluginAvailability, GoingAwayEndsTheProbeRunning) {
    test::TempDir folder;
    PluginCatalogue catalogue(probePath);
    auto availability = std::make_unique<BackgroundPluginAvailability>(
        catalogue, PluginAvailability::Options{.probeProgram = hangingProbe(folder), .limit = std::chrono::hours(1)});
    bool answered = false;
    availability->whenAnswered(testURI("delay"), [&](bool) { answered = true; });
    ASSERT_TRUE(waitFor([&] { return hangingProbesOf(folder, testURI("delay")) > 0; }));
    availability.reset();
    EXPECT_FALSE(answered) << "a stopped probe's made-up answer reached the caller";
}

} // namespace
} // namespace qv
