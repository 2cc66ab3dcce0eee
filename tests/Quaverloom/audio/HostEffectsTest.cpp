#include "AudioTestSupport.h"

#include "audio/AudioExportService.h"
#include "audio/AudioFile.h"
#include "audio/HostEffectFactory.h"
#include "plugins/PluginAvailability.h"
#include "plugins/PluginCatalogue.h"
#include "plugins/PluginInstance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace qv {
namespace {

const std::string kTestPlugins = "http://quaverloom.test/plugins/";

class HostEffects : public ::testing::Test {
protected:
    PluginCatalogue catalogue{std::string(QV_TEST_LV2_DIR) + ":/usr/lib/lv2"};
    test::SongFolder song;
    std::filesystem::path out = song.dir.path() / "out.wav";
    static constexpr int kRate = 8000;
    static constexpr std::int64_t kFrames = 4000;

    void SetUp() override { test::writeSignal(song.file("n_0.wav"), kRate, kFrames, test::noise); }

    ExportPluginConfig config(const std::string& uri, std::optional<std::vector<std::uint8_t>> preset = std::nullopt) {
        for (const auto& entry : catalogue.components())
            if (std::find(entry.uris.begin(), entry.uris.end(), uri) != entry.uris.end())
                return {entry.description.componentType, entry.description.componentSubType,
                        entry.description.componentManufacturer, false, std::move(preset)};
        ADD_FAILURE() << uri << " is not in the catalogue";
        return {};
    }
    // A preset saved the way the editor saves one: a real instance with one port changed.
    std::vector<std::uint8_t> presetWith(const std::string& uri, const char* symbol, float value) {
        auto instance = catalogue.instantiate(uri, {}).instance;
        EXPECT_TRUE(instance && instance->setControl(symbol, value));
        return instance->savePreset().bytes.value();
    }
    // A preset of the file-state plug-in whose state names `path`.
    static std::vector<std::uint8_t> fileStatePreset(const std::string& path) {
        const std::string document =
            R"({"format":"lv2-state","ports":{},"state":"<urn:quaverloom:plugin-state> a <http://lv2plug.in/ns/ext/state#State> ; <http://quaverloom.test/plugins/filestate#sample> \")" +
            path + R"(\"^^<http://lv2plug.in/ns/ext/atom#Path> .","uri":")" + kTestPlugins + R"(filestate","version":1})";
        return {document.begin(), document.end()};
    }
    PluginPlaybackConfig playbackConfig(const ExportPluginConfig& c) {
        return {Uuid::random(), c.componentType, c.componentSubType, c.componentManufacturer, c.isBypassed, c.presetData};
    }
    AudioBuffer exportLeftOnly(AudioExportService& service, std::vector<ExportPluginConfig> plugins) {
        service.exportMix({{Uuid::random(), {{"n_0.wav", 0.0, double(kFrames) / kRate}}, 1.0, -1.0, std::move(plugins)}},
                          song.audio, out, true);
        return AudioFile::open(out).readRange();
    }
};

// Faults caught: the stored preset is not restored (the gain stays at 1); the delay's latency is
// not reported, so the export comes out 64 frames late; a mono plug-in hears both channels mixed.
TEST_F(HostEffects, AStoredChainSoundsWithItsPresetAndLatencyRemoved) {
    AudioExportService service(hostEffects(catalogue));
    const AudioBuffer b = exportLeftOnly(
        service, {config(kTestPlugins + "gain", presetWith(kTestPlugins + "gain", "gain", 0.5f)), config(kTestPlugins + "delay")});
    ASSERT_EQ(b.frames(), kFrames);
    for (std::int64_t n : {std::int64_t(0), std::int64_t(1), std::int64_t(63), std::int64_t(64), std::int64_t(1000), kFrames - 1}) {
        EXPECT_NEAR(b.at(n, 0), 0.5 * test::noise(n), 1e-6) << n;
        EXPECT_EQ(b.at(n, 1), 0.0f) << n;
    }
}

// Fault caught: an mda effect (a real distributed plug-in) is not run at all.
TEST_F(HostEffects, ADistributedPluginChangesTheSound) {
    AudioExportService service(hostEffects(catalogue));
    const AudioBuffer b = exportLeftOnly(service, {config("http://drobilla.net/plugins/mda/Overdrive",
                                                          presetWith("http://drobilla.net/plugins/mda/Overdrive", "drive", 1.0f))});
    ASSERT_EQ(b.frames(), kFrames);
    double difference = 0.0;
    for (std::int64_t n = 0; n < kFrames; ++n) difference += std::abs(b.at(n, 0) - test::noise(n));
    EXPECT_GT(difference / kFrames, 0.01);
}

// Faults caught: a plug-in that crashed its probe is loaded into the program anyway (this process
// would die); codes nobody carries fail without an error; one refused plug-in silences the chain.
TEST_F(HostEffects, RefusedPluginsAreLeftOutAndTheChainPlaysWithoutThem) {
    const auto probes =
        std::make_shared<BackgroundPluginAvailability>(catalogue, PluginAvailability::Options{.probeProgram = QV_PLUGIN_PROBE});
    auto& availability = *probes;
    EXPECT_EQ(availability.availability(kTestPlugins + "crash"), std::nullopt);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!availability.idle() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(availability.availability(kTestPlugins + "crash"), false);

    const auto factory = hostEffects(catalogue, {.availability = probes});
    std::string error;
    const std::optional<std::vector<std::uint8_t>> none;
    EXPECT_EQ(factory({1, 2, 3, &none, kRate, 256}, error), nullptr);
    EXPECT_EQ(error, "The plug-in is not installed on this computer.");

    AudioExportService service(factory);
    std::string log;
    AudioBuffer b;
    log = test::captureStdout([&] {
        b = exportLeftOnly(service, {config(kTestPlugins + "crash"), config(kTestPlugins + "fail"),
                                     config(kTestPlugins + "gain", presetWith(kTestPlugins + "gain", "gain", 0.25f))});
    });
    EXPECT_NE(log.find("failed to start in a separate process"), std::string::npos) << log;
    ASSERT_EQ(b.frames(), kFrames);
    EXPECT_NEAR(b.at(100, 0), 0.25 * test::noise(100), 1e-6);
}

// Faults caught: a song's engines restoring its presets against no folder or another one, so a file
// the song keeps is dropped; a state path leaving the song folder restored all the same.
TEST_F(HostEffects, StatePathsResolveInsideTheSongsOwnFolderOnly) {
    const auto filestate = config(kTestPlugins + "filestate");
    std::filesystem::create_directories(song.dir.path() / "samples");
    test::TempDir elsewhere;
    std::filesystem::create_symlink(elsewhere.path(), song.dir.path() / "link");
    // Whether an instance made by `factory` keeps the preset's path in its state.
    const auto keeps = [&](const EffectFactory& factory, const std::string& path) {
        const std::optional<std::vector<std::uint8_t>> preset(fileStatePreset(path));
        std::string error;
        auto processor = factory({filestate.componentType, filestate.componentSubType,
                                  filestate.componentManufacturer, &preset, kRate, 256},
                                 error);
        auto* instance = dynamic_cast<PluginInstance*>(processor.get());
        EXPECT_TRUE(instance) << error;
        if (!instance) return false;
        std::vector<float> left(8), right(8);
        float* planes[] = {left.data(), right.data()};
        instance->process(planes, 8, {});
        const auto saved = instance->savePreset();
        return saved.bytes && std::string(saved.bytes->begin(), saved.bytes->end()).find(path) != std::string::npos;
    };
    const auto songEffects = hostEffects(catalogue, {.songFolder = song.dir.path()});
    struct Case {
        std::string path;
        bool kept;
    };
    for (const auto& [path, kept] : {Case{"samples/kick.wav", true}, Case{"../outside.wav", false},
                                     Case{"samples/../../outside.wav", false}, Case{"/etc/passwd", false},
                                     Case{"link/kick.wav", false}}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(keeps(songEffects, path), kept);
    }
    EXPECT_FALSE(keeps(hostEffects(catalogue), "samples/kick.wav")) << "a factory of no song resolves no path";
}

// Fault caught: a plug-in not probed yet is loaded into this process while its probe runs, so one
// that crashes while starting ends the program (this test process) instead of being left out.
TEST_F(HostEffects, AnUnprobedPluginIsProbedBeforeItLoads) {
    const auto probes =
        std::make_shared<BackgroundPluginAvailability>(catalogue, PluginAvailability::Options{.probeProgram = QV_PLUGIN_PROBE});
    auto& availability = *probes;
    const auto factory = hostEffects(catalogue, {.availability = probes});
    const auto crash = config(kTestPlugins + "crash");
    const auto gain = config(kTestPlugins + "gain");
    const std::optional<std::vector<std::uint8_t>> none;
    std::string error;
    EXPECT_EQ(factory({crash.componentType, crash.componentSubType, crash.componentManufacturer, &none, kRate, 256},
                      error),
              nullptr);
    EXPECT_NE(error.find("failed to start in a separate process"), std::string::npos) << error;
    error.clear();
    EXPECT_NE(factory({gain.componentType, gain.componentSubType, gain.componentManufacturer, &none, kRate, 256}, error),
              nullptr)
        << error;
    EXPECT_EQ(availability.availability(kTestPlugins + "gain"), true) << "the answer is kept for the song's checks";
}

// A playback engine on a device rendered by hand, playing `frames` of 0.5 from song time 0.
struct HandPlayback {
    ManualAudioDevice* device;
    AudioOutput output;
    AudioPlaybackService service;
    HandPlayback(EffectFactory effects)
        : HandPlayback(std::make_unique<ManualAudioDevice>(), std::move(effects)) {}
    HandPlayback(std::unique_ptr<ManualAudioDevice> d, EffectFactory effects)
        : device(d.get()), output(std::move(d), {48000, 256, 2, 0}), service(output, std::move(effects)) {}
    // The left channel's last frame after `frames` more frames.
    float renderLeft(std::int64_t frames) {
        float last = 0.0f;
        for (std::int64_t t = 0; t < frames; t += 256) last = device->render(256)[0].back();
        return last;
    }
};

// Faults caught: the engines asking for plug-ins without the folder of the song they play (the
// program's factory knows no song), so a preset's file resolves nothing in playback or export and
// the plug-in sounds as if its state named no file.
TEST_F(HostEffects, PlaybackAndExportResolveAPresetsFileInTheSongsFolder) {
    std::filesystem::create_directories(song.dir.path() / "samples");
    std::ofstream(song.dir.path() / "samples" / "level.txt") << "0.25";
    const auto fileState = config(kTestPlugins + "filestate", fileStatePreset("samples/level.txt"));
    const auto effects = hostEffects(catalogue); // as the program makes it: no song of its own

    AudioExportService exporter(effects);
    const AudioBuffer b = exportLeftOnly(exporter, {fileState});
    ASSERT_EQ(b.frames(), kFrames);
    EXPECT_NEAR(b.at(100, 0), 0.25 * test::noise(100), 1e-6);

    test::writeSignal(song.file("dc.wav"), 48000, 48000, [](std::int64_t) { return 0.5f; });
    HandPlayback playback(effects);
    const auto level = [&](std::vector<PluginPlaybackConfig> chain) {
        playback.service.prepare(song.dir.path(), {{Uuid::random(), {{{"dc.wav", 0.0, 1.0}}, 1.0, 0.0, chain}}}, {});
        playback.service.play();
        const float left = playback.renderLeft(4800);
        playback.service.stop();
        return left;
    };
    const float dry = level({});
    ASSERT_GT(dry, 0.1f);
    EXPECT_NEAR(level({playbackConfig(fileState)}), 0.25f * dry, 1e-5);
}

// Faults caught: starting playback waits on the probe of a plug-in just added, so the GUI stalls up
// to the probe's limit (here the probe is held until the test lets it go); the plug-in never joins
// its chain once its probe passes.
TEST_F(HostEffects, PlaybackStartsWithoutWaitingForAProbeAndThePluginJoinsWhenItPasses) {
    test::TempDir probes;
    const auto latch = probes.path() / "go";
    const auto heldProbe = probes.path() / "held-probe";
    std::ofstream(heldProbe) << "#!/bin/sh\nwhile [ ! -e '" << latch.string() << "' ]; do sleep 0.01; done\nexec '"
                             << QV_PLUGIN_PROBE << "' \"$@\"\n";
    std::filesystem::permissions(heldProbe, std::filesystem::perms::owner_all);
    const auto held = std::make_shared<BackgroundPluginAvailability>(
        catalogue, PluginAvailability::Options{.probeProgram = heldProbe, .limit = std::chrono::seconds(5)});
    auto& availability = *held;
    const auto gain = config(kTestPlugins + "gain", presetWith(kTestPlugins + "gain", "gain", 0.5f));

    test::writeSignal(song.file("dc.wav"), 48000, 48000 * 10, [](std::int64_t) { return 0.5f; });
    HandPlayback playback(hostEffects(catalogue, {.availability = held, .deferUnprobed = true}));
    playback.service.prepare(song.dir.path(), {{Uuid::random(), {{{"dc.wav", 0.0, 10.0}}, 1.0, 0.0, {playbackConfig(gain)}}}}, {});
    playback.service.play();
    EXPECT_EQ(availability.probes().cached(kTestPlugins + "gain"), std::nullopt)
        << "playback was prepared and started while the probe was still held";
    const float dry = playback.renderLeft(4800);
    ASSERT_GT(dry, 0.1f) << "the track plays through the plug-in's place meanwhile";

    std::ofstream(latch).put('\n');
    float level = dry;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::abs(level - 0.5f * dry) > 1e-5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        level = playback.renderLeft(256);
    }
    EXPECT_NEAR(level, 0.5f * dry, 1e-5) << "the plug-in sounds once its probe passed";
    EXPECT_EQ(availability.probes().cached(kTestPlugins + "gain"), true);
    playback.service.stop();
}

} // namespace
} // namespace qv
