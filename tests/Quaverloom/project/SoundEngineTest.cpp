// The song project over the real playback engine, rendered offline on a manual device.

#include "../audio/AudioTestSupport.h"
#include "SoundDoubles.h"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

// A song whose two tracks hold the same noise, the second inverted: when they line up they cancel.
TEST(SoundEngine, ALatencyPluginTrackPlaysAlignedFromThreeSeconds) {
    SongFolder folder;
    auto device = std::make_unique<ManualAudioDevice>(0);
    ManualAudioDevice* manual = device.get();
    AudioOutput output(std::move(device), {48000, 256, 2, 0});
    AudioPlaybackService engine(output, testEffects());
    SoundDoubles d;
    auto services = d.services();
    services.playback = &engine;
    auto p = SongProject::initNewSong("Aligned", kUser, 120.0, services);
    p->setOverrideStorageFolder(folder.dir.path());
    p->setIsLoaded(true);

    const std::int64_t frames = 5 * 48000;
    writeSignal(folder.file("dry.wav"), 48000, frames, [](std::int64_t n) { return noise(n); });
    writeSignal(folder.file("inv.wav"), 48000, frames, [](std::int64_t n) { return -noise(n); });
    const Uuid dry = uuid(1), inv = uuid(2);
    std::vector<DAWEvent> events;
    for (const auto& [track, file] : {std::pair{dry, "dry.wav"}, std::pair{inv, "inv.wav"}}) {
        const Uuid take = uuid(10 + track.bytes()[15]), clip = uuid(20 + track.bytes()[15]);
        events.push_back(DAWEvent::trackAdded{track, p->id(), file, 0, 1.0, Date{1.0}, TrackColor::cyan});
        events.push_back(DAWEvent::takeAdded{take, track, "Take 1", 0.0});
        events.push_back(DAWEvent::clipAdded{clip, take, 0.0, 5.0});
        events.push_back(DAWEvent::fragmentAdded{uuid(30 + track.bytes()[15]), clip, file, 0.0, 5.0});
    }
    seed(*p, std::move(events));
    p->addPlugin(dry, 0, 1, 960, "Delay 20 ms"); // the test effect: 960 frames of delay, reported

    p->setPlaybackPosition(3.0);
    const std::int64_t start = output.frameTime() + 480;
    p->startPlayback();
    ASSERT_TRUE(p->isPlaying()) << p->playbackError().value_or("");
    EXPECT_NEAR(p->trackLatencyInfo().at(inv).compensation, 0.02, 1e-9);
    auto render = [&](std::int64_t n) {
        std::vector<float> left;
        for (std::int64_t t = 0; t < n; t += 256) {
            const auto& out = manual->render(static_cast<std::uint32_t>(std::min<std::int64_t>(256, n - t)));
            left.insert(left.end(), out[0].begin(), out[0].end());
        }
        return left;
    };
    const auto together = render(start + 48000);
    // The effect's first 960 frames are its empty delay line; from there both play frame 3.0 s - 20 ms on.
    EXPECT_EQ(peakOf(together, 0, static_cast<std::size_t>(start)), 0.0);
    EXPECT_EQ(peakOf(together, static_cast<std::size_t>(start) + 960), 0.0)
        << "the delayed track and its inverse line up exactly";
    EXPECT_FLOAT_EQ(together[static_cast<std::size_t>(start)], -noise(3 * 48000 - 960))
        << "the undelayed track starts at once, 20 ms early, where the delayed one will be";

    p->toggleTrackMute(inv); // the dry track alone: the silence above was not an empty run
    const auto alone = render(48000);
    EXPECT_GT(peakOf(alone, 1024), 0.3);
    p->stopPlayback();
}

} // namespace
} // namespace qv::test
