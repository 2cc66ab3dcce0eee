#include "PluginFixtures.h"
#include "plugins/PluginInterfaces.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cmath>
#include <future>
#include <thread>

namespace qv {
namespace {

using test::makeInstance;
using test::mdaURI;
using test::runPlanes;
using test::testURI;

TEST(PluginInstance, MonoPluginRunsOncePerChannelOfAStereoChain) {
    auto gain = makeInstance(testURI("gain"), {.channels = 2});
    EXPECT_EQ(gain->unitCount(), 2u);
    EXPECT_EQ(gain->channelCount(), 2u);
    ASSERT_TRUE(gain->setControl("gain", 0.5f));
    std::vector<std::vector<float>> planes = {std::vector<float>(300, 1.0f), std::vector<float>(300, -0.25f)};
    runPlanes(*gain, planes);
    for (float sample : planes[0]) ASSERT_FLOAT_EQ(sample, 0.5f);
    for (float sample : planes[1]) ASSERT_FLOAT_EQ(sample, -0.125f);

    // Out-of-range and unknown settings are refused or clamped, never passed on as they are.
    EXPECT_TRUE(gain->setControl("gain", 100.0f));
    EXPECT_EQ(gain->control("gain"), 4.0f);
    EXPECT_FALSE(gain->setControl("gain", NAN));
    EXPECT_FALSE(gain->setControl("nonexistent", 1.0f));
}

// Faults caught: a port whose bounds are multiples of the rate gets the bare multiple as its value
// (the plug-in hears a cutoff of 0.25 Hz and all but silences the track), its range stays unscaled
// so Hz values are clamped to it, or the description read without an instance differs from the
// instance's (an editor laying its rows out early shows another range).
TEST(PluginInstance, RateRelativeControlsAreInHertzAtTheRateTheInstanceRunsAt) {
    for (const double rate : {44100.0, 96000.0}) {
        SCOPED_TRACE(rate);
        auto cutoff = makeInstance(testURI("cutoff"), {.sampleRate = rate, .channels = 1});
        ASSERT_EQ(cutoff->controls().size(), 1u);
        const auto& port = cutoff->controls()[0];
        EXPECT_FLOAT_EQ(port.minimum, float(0.0005f * rate));
        EXPECT_FLOAT_EQ(port.maximum, float(0.5 * rate));
        EXPECT_FLOAT_EQ(port.defaultValue, float(0.25 * rate));
        EXPECT_EQ(pluginControls(test::sharedTestCatalogue(), testURI("cutoff"), rate), cutoff->controls());

        // The plug-in's own report of what its run received, and what it plays at that cutoff.
        std::vector<std::vector<float>> planes = {std::vector<float>(64, 1.0f)};
        runPlanes(*cutoff, planes);
        EXPECT_FLOAT_EQ(test::outputPortValue(*cutoff, 1), float(0.25 * rate));
        for (float sample : planes[0]) ASSERT_FLOAT_EQ(sample, 0.25f);

        // Values in Hz up to half the rate pass as they are; above it they stop there.
        ASSERT_TRUE(cutoff->setControl("cutoff", float(0.4 * rate)));
        runPlanes(*cutoff, planes);
        EXPECT_FLOAT_EQ(test::outputPortValue(*cutoff, 1), float(0.4 * rate));
        ASSERT_TRUE(cutoff->setControl("cutoff", float(rate)));
        EXPECT_FLOAT_EQ(*cutoff->control("cutoff"), float(0.5 * rate));
    }
}

TEST(PluginInstance, DelayReportsItsLatencyAndBlocksSplitAtTheLimit) {
    auto delay = makeInstance(testURI("delay"), {.maxBlockFrames = 256, .channels = 1});
    EXPECT_EQ(delay->latencyFrames(), 64u); // read after one silent block, before any real one
    // 1000 frames go through in blocks of at most 256; the impulse must come out 64 frames later.
    std::vector<std::vector<float>> planes = {std::vector<float>(1000, 0.0f)};
    planes[0][500] = 1.0f;
    runPlanes(*delay, planes);
    for (std::size_t i = 0; i < planes[0].size(); ++i) ASSERT_EQ(planes[0][i], i == 564 ? 1.0f : 0.0f) << i;

    delay->setControl("delay", 10.0f);
    std::vector<std::vector<float>> more = {std::vector<float>(16, 0.0f)};
    runPlanes(*delay, more);
    EXPECT_EQ(delay->latencyFrames(), 10u);

    // Reset clears what is still in the delay line.
    delay->setControl("delay", 20.0f);
    more[0].assign(16, 0.0f);
    more[0][0] = 1.0f;
    runPlanes(*delay, more); // the impulse is due at frame 4 of the next block
    delay->reset();
    std::vector<std::vector<float>> after = {std::vector<float>(32, 0.0f)};
    runPlanes(*delay, after);
    for (float sample : after[0]) ASSERT_EQ(sample, 0.0f);
}

TEST(PluginInstance, StereoDistributionPluginProcessesBothChannels) {
    auto overdrive = makeInstance(mdaURI("Overdrive"), {.channels = 2});
    EXPECT_EQ(overdrive->unitCount(), 1u);
    std::vector<std::vector<float>> planes = {std::vector<float>(512), std::vector<float>(512)};
    for (std::size_t i = 0; i < 512; ++i) planes[0][i] = planes[1][i] = 0.5f * std::sin(0.05f * float(i));
    const auto input = planes;
    runPlanes(*overdrive, planes);
    EXPECT_NE(planes[0], input[0]);
    EXPECT_EQ(planes[0], planes[1]); // same input on both sides gives the same output

    // In a mono chain the stereo plug-in hears the one channel on both inputs.
    auto mono = makeInstance(mdaURI("Overdrive"), {.channels = 1});
    std::vector<std::vector<float>> single = {input[0]};
    runPlanes(*mono, single);
    EXPECT_EQ(single[0], planes[0]);
}

TEST(PluginInstance, FailingPluginGivesAnErrorNotAnInstance) {
    const auto result = test::sharedTestCatalogue().instantiate(testURI("fail"), {});
    EXPECT_FALSE(result.instance);
    EXPECT_FALSE(result.error.empty());
    const auto missing = test::sharedTestCatalogue().instantiate(testURI("not-installed"), {});
    EXPECT_FALSE(missing.instance);
    const auto badSettings = test::sharedTestCatalogue().instantiate(testURI("gain"), {.maxBlockFrames = 0});
    EXPECT_FALSE(badSettings.instance);
}

TEST(PluginInstance, ScheduledWorkComesBackToTheAudioThread) {
    // The plug-in applies a gain only once its worker has echoed it back.
    auto worker = makeInstance(testURI("worker"), {.maxBlockFrames = 64, .channels = 1});
    worker->setControl("gain", 3.0f);
    std::vector<std::vector<float>> planes;
    for (int attempt = 0; attempt < 400; ++attempt) {
        planes = {std::vector<float>(64, 0.5f)};
        test::runPlanes(*worker, planes);
        if (planes[0].back() == 1.5f) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(planes[0].back(), 1.5f);
}

TEST(PluginInstance, InstancesAreMadeConcurrentlyWhileTheCatalogueReloads) {
    test::TempDir extra;
    PluginCatalogue catalogue(extra.path().string() + ":" + test::testSearchPath());
    const auto description = catalogue.components()[0].description;
    std::vector<std::future<PluginInstanceResult>> made;
    for (int i = 0; i < 8; ++i) made.push_back(catalogue.instantiateAsync(Plugin{.componentDescription = description}, {}));
    const auto generation = catalogue.generation();
    std::FILE* file = std::fopen((extra / "notes.txt").c_str(), "w"); // any change in a path folder reloads
    std::fclose(file);
    catalogue.refresh(); // it or an instance's question starts a rescan, which runs while they are made
    catalogue.waitForRescan();
    EXPECT_GT(catalogue.generation(), generation);
    for (auto& future : made) {
        auto result = future.get();
        ASSERT_TRUE(result.instance) << result.error;
        std::vector<std::vector<float>> planes = {std::vector<float>(64, 0.25f), std::vector<float>(64, 0.25f)};
        test::runPlanes(*result.instance, planes);
    }
}

TEST(PluginInstance, InstrumentPlaysMidiEvents) {
    auto synth = makeInstance(mdaURI("JX10"), {.maxBlockFrames = 512, .channels = 2});
    std::vector<std::vector<float>> planes = {std::vector<float>(4096), std::vector<float>(4096)};
    std::vector<float*> pointers = {planes[0].data(), planes[1].data()};
    synth->process(pointers.data(), 4096, {});
    float silentPeak = 0;
    for (float s : planes[0]) silentPeak = std::max(silentPeak, std::fabs(s));
    EXPECT_EQ(silentPeak, 0.0f);
    const MidiEvent noteOn{.frame = 100, .size = 3, .data = {0x90, 60, 100}};
    synth->process(pointers.data(), 4096, std::span(&noteOn, 1));
    float peak = 0;
    for (float s : planes[0]) peak = std::max(peak, std::fabs(s));
    EXPECT_GT(peak, 0.01f);
}

} // namespace
} // namespace qv
