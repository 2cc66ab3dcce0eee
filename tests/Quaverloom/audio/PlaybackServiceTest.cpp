#include "AudioTestSupport.h"

#include "audio/AudioFile.h"
#include "audio/AudioFileError.h"
#include "model/NumberText.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

namespace qv {
namespace {

using test::PlaybackEvents;

struct ManualBus {
    ManualAudioDevice* device;
    AudioOutput output;
    explicit ManualBus(std::uint32_t latency = 0)
        : ManualBus(std::make_unique<ManualAudioDevice>(latency)) {}
    explicit ManualBus(std::unique_ptr<ManualAudioDevice> d)
        : device(d.get())
        , output(std::move(d), {48000, 256, 2, 0}) {}
    // Renders `frames` frames in blocks of `block`, returning the left and right channels.
    test::Stereo render(std::int64_t frames, std::uint32_t block = 256) {
        test::Stereo s;
        for (std::int64_t t = 0; t < frames; t += block) {
            const auto& out = device->render(static_cast<std::uint32_t>(std::min<std::int64_t>(block, frames - t)));
            s.left.insert(s.left.end(), out[0].begin(), out[0].end());
            s.right.insert(s.right.end(), out[1].begin(), out[1].end());
        }
        return s;
    }
};

class Playback : public ::testing::Test {
protected:
    test::SongFolder song;
    ManualBus bus;
    PlaybackEvents events;
    AudioPlaybackService service{bus.output, test::testEffects()};
    Uuid a = Uuid::random(), b = Uuid::random();

    void SetUp() override { service.delegate = &events; }
    void TearDown() override { service.delegate = nullptr; }

    std::string noise(const std::string& name, std::int64_t frames, bool inverted = false, int rate = 48000) {
        test::writeSignal(song.file(name), rate, frames,
                          [=](std::int64_t n) { return inverted ? -test::noise(n) : test::noise(n); });
        return name;
    }
    // Index in `out` of the first frame of the run that play() starts now.
    std::int64_t runStart() const { return bus.output.frameTime() + 480; }
};

TEST_F(Playback, StartInsideAFragmentPlaysFromTheMatchingFileFrame) {
    // A ramp: every frame distinct, so the frame that sounds names itself.
    test::writeSignal(song.file("ramp.wav"), 48000, 48000 * 4, [](std::int64_t n) { return static_cast<float>(n) / 1e6f; });
    service.loadTracks(song.dir.path(), {{a, {{{"ramp.wav", 10.0, 4.0}}, 1.0, 0.0, {}}}}, {});
    service.seek(12.5);
    const std::int64_t start = runStart();
    service.play();
    const auto out = bus.render(start + 1000, 100);
    EXPECT_EQ(out.left[static_cast<std::size_t>(start) - 1], 0.0f);
    EXPECT_FLOAT_EQ(out.left[static_cast<std::size_t>(start)], 120000.0f / 1e6f);
    EXPECT_FLOAT_EQ(out.right[static_cast<std::size_t>(start) + 999], 120999.0f / 1e6f);
    EXPECT_EQ(service.scheduledStartOffsets().at(a), 0.0);
}

// Faults: the in-file offset of a seek truncated (13.2 s into a fragment at 11 s gave file frame
// 105599, one late, and tracks seeked together a frame apart), or a 44.1 kHz fragment's offset
// counted at the output's rate. The frame heard first is the one a run from the fragment's start
// plays there.
TEST_F(Playback, ASeekIntoAFragmentStartsOnTheExactFileFrame) {
    // Ramps: every frame distinct, so the frame that sounds names itself.
    for (const int fileRate : {48000, 44100}) {
        test::writeSignal(song.file("ramp" + std::to_string(fileRate) + ".wav"), fileRate, fileRate * 5,
                          [](std::int64_t n) { return static_cast<float>(n) / 1e6f; });
    }
    for (const double position : {13.2, 11.1, 14.7, 12.5}) {
        for (const int fileRate : {48000, 44100}) {
            SCOPED_TRACE(std::to_string(position) + " s into a " + std::to_string(fileRate) + " Hz file");
            service.loadTracks(song.dir.path(),
                               {{a, {{{"ramp" + std::to_string(fileRate) + ".wav", 11.0, 5.0}}, 1.0, 0.0, {}}},
                                {b, {{{"ramp48000.wav", 11.0, 5.0}}, 1.0, 0.0, {}}}},
                               {});
            service.seek(position);
            const std::int64_t rendered = bus.output.frameTime(), start = runStart() - rendered;
            service.play();
            const auto out = bus.render(start + 2000, 128);
            service.stop();
            // Frames since the fragment's start, as a run from there counts them at 48 kHz.
            const double frame = static_cast<double>(std::llround(position * 48000) - 11 * 48000);
            // Both tracks centred: the left channel is their sum, b the 48 kHz ramp.
            const auto s = static_cast<std::size_t>(start);
            if (fileRate == 48000) {
                EXPECT_FLOAT_EQ(out.left[s], 2 * static_cast<float>(frame) / 1e6f);
                EXPECT_FLOAT_EQ(out.left[s + 999], 2 * static_cast<float>(frame + 999) / 1e6f);
            } else {
                // Resampled, the ramp stays a ramp: away from the segment's first frames it reads the
                // source frame the output frame falls on, to a fraction of a frame.
                const double source = (frame + 1000) * 44100.0 / 48000.0;
                const double heard = out.left[s + 1000] - static_cast<double>(frame + 1000) / 1e6;
                EXPECT_NEAR(heard * 1e6, source, 0.25);
            }
        }
    }
}

TEST_F(Playback, CompensatedLatencyPluginCancelsAnInvertedDryTrack) {
    const std::string dry = noise("dry.wav", 30000), inv = noise("inv.wav", 30000, true);
    PluginPlaybackConfig delay{Uuid::random(), 0, 1, 960, false, std::nullopt};
    for (bool compensate : {true, false}) {
        service.loadTracks(song.dir.path(),
                           {{a, {{{dry, 0.5, 1.0}}, 1.0, 0.0, {delay}}}, {b, {{{inv, 0.5, 1.0}}, 1.0, 0.0, {}}}}, {});
        service.instantiatePlugins();
        const auto latencies = service.trackLatencies();
        EXPECT_DOUBLE_EQ(latencies.at(a), 0.02); // 960 frames at 48 kHz
        EXPECT_DOUBLE_EQ(latencies.at(b), 0.0);
        // What the song project does: every track delayed to the slowest one.
        if (compensate) service.compensationOffsets = {{a, 0.0}, {b, 0.02}};
        service.play();
        const auto out = bus.render(480 + 48000 + 30000 + 2000, 317);
        const double peak = test::peakOf(out.left);
        if (compensate) {
            EXPECT_EQ(peak, 0.0);
        } else {
            EXPECT_GT(peak, 0.3);
        }
        service.stop();
    }
}

TEST_F(Playback, CompensationDelaysEachSegmentBy960FramesAt48k) {
    const std::string n = noise("n.wav", 4800);
    service.loadTracks(song.dir.path(), {{a, {{{n, 0.0, 0.1}}, 1.0, -1.0, {}}}, {b, {{{n, 0.0, 0.1}}, 1.0, 1.0, {}}}}, {});
    service.compensationOffsets = {{b, 0.02}};
    const std::int64_t start = runStart();
    service.play();
    const auto out = bus.render(start + 8000, 128);
    const auto s = static_cast<std::size_t>(start);
    EXPECT_FLOAT_EQ(out.left[s], test::noise(0));       // track a, panned left
    EXPECT_EQ(out.right[s + 959], 0.0f);                // track b, panned right, not yet
    EXPECT_FLOAT_EQ(out.right[s + 960], test::noise(0));
    EXPECT_FLOAT_EQ(out.right[s + 960 + 4799], test::noise(4799));
}

// Faults caught: a fader move stepping the gain at a block's first frame (zipper noise), a ramp
// that ends off the new value, or one that starts over from the old value in the next block.
TEST_F(Playback, LiveVolumePanAndMasterRampAcrossTheNextBlock) {
    test::writeSignal(song.file("dc.wav"), 48000, 48000, [](std::int64_t) { return 0.5f; });
    struct Move {
        std::function<void()> apply;
        float left, right; // what sounds once the move is done
    };
    const std::vector<Move> moves{
        {[&] { service.setTrackVolume(a, 0.5); }, 0.25f, 0.25f},
        {[&] { service.setTrackPan(a, 0.5); }, 0.125f, 0.25f}, // min(1, 1 - 0.5) * 0.5 * 0.5
        {[&] { service.setMasterVolume(0.5f); }, 0.0625f, 0.125f},
        {[&] {
             service.setTrackVolume(a, 1.0);
             service.setTrackPan(a, -1.0);
         },
         0.25f, 0.0f},
    };
    for (const std::uint32_t block : {256u, 100u, 1u}) {
        SCOPED_TRACE("blocks of " + std::to_string(block));
        service.setMasterVolume(1.0f);
        service.loadTracks(song.dir.path(), {{a, {{{"dc.wav", 0.0, 1.0}}, 1.0, 0.0, {}}}}, {});
        service.play();
        auto out = bus.render(1024, block);
        ASSERT_EQ(out.left.back(), 0.5f);
        float lastLeft = 0.5f, lastRight = 0.5f;
        for (const Move& move : moves) {
            move.apply();
            out = bus.render(2 * block, block);
            for (const auto& [side, last, target] : {std::tuple{&out.left, lastLeft, move.left},
                                                     std::tuple{&out.right, lastRight, move.right}}) {
                const std::vector<float>& s = *side;
                const double slope = (static_cast<double>(target) - last) / block;
                for (std::uint32_t i = 0; i < block; ++i)
                    ASSERT_NEAR(s[i] - (i == 0 ? last : s[i - 1]), slope, 1e-6) << "frame " << i;
                EXPECT_EQ(s[block - 1], target) << "the ramp ends on the new gain";
                for (std::uint32_t i = block; i < 2 * block; ++i)
                    ASSERT_EQ(s[i], target) << "frame " << i;
            }
            lastLeft = move.left;
            lastRight = move.right;
        }
        service.stop();
    }
}

TEST_F(Playback, LargeLeadsAreLogged) {
    const std::string n = noise("n.wav", 480);
    for (const auto& [start, warned] : {std::pair{0.6, true}, std::pair{0.5, false}}) {
        service.loadTracks(song.dir.path(), {{a, {{{n, start, 0.01}}, 1.0, 0.0, {}}}}, {});
        const std::string log = test::captureStdout([&] { service.play(); });
        EXPECT_EQ(log.find("[Playback] WARN: large schedule lead detected: " + fixedText(start, 3) + "s (start=0.000s)") !=
                      std::string::npos,
                  warned)
            << log;
        EXPECT_NE(log.find("leadRange=[" + fixedText(start, 3) + ", " + fixedText(start, 3) + "]s"), std::string::npos);
    }
}

TEST_F(Playback, TransportTable) {
    const std::string n = noise("n.wav", 48000 * 2);
    EXPECT_THROW(service.play(), PlaybackError);
    try {
        service.play();
    } catch (const PlaybackError& e) {
        EXPECT_STREQ(e.what(), "No audio loaded for playback");
    }
    service.loadTracks(song.dir.path(), {{a, {{{n, 1.0, 2.0}}, 1.0, 0.0, {}}}}, {});
    EXPECT_DOUBLE_EQ(service.totalDuration(), 3.0);
    service.seek(-4);
    EXPECT_EQ(service.currentPlaybackPosition(), 0.0);
    service.seek(99);
    EXPECT_EQ(service.currentPlaybackPosition(), 3.0);
    service.seek(0.5);

    const std::int64_t start = runStart();
    service.play();
    EXPECT_TRUE(service.isPlaying());
    EXPECT_DOUBLE_EQ(service.scheduledStartOffsets().at(a), 0.5); // lead to the fragment at 1 s
    bus.render(start + 24000 - bus.output.frameTime());
    service.updatePlaybackPosition();
    ASSERT_FALSE(events.positions.empty());
    EXPECT_DOUBLE_EQ(events.positions.back(), 1.0);
    service.pause();
    EXPECT_TRUE(service.isPaused());
    ASSERT_EQ(events.positions.size(), 2u); // the pause reports where the sound stopped: after its fade-out
    const double paused = 1.0 + service.graph()->fadeFrames() / 48000.0;
    EXPECT_DOUBLE_EQ(events.positions.back(), paused);
    bus.render(4800);
    service.updatePlaybackPosition(); // a tick while paused reports nothing
    EXPECT_EQ(events.positions.size(), 2u);
    service.play(); // resumes from the paused position
    EXPECT_TRUE(service.isPlaying());
    EXPECT_DOUBLE_EQ(service.currentPlaybackPosition(), paused);
    service.stop();
    EXPECT_FALSE(service.isPlaying());
    EXPECT_EQ(service.currentPlaybackPosition(), 0.0);
    EXPECT_EQ(events.events, (std::vector<std::string>{"start", "pause", "start", "stop"}));

    const std::string log = test::captureStdout([&] { service.setTrackPan(b, 0.3); });
    EXPECT_NE(log.find("[Playback] WARN: setTrackPan: trackID=" + b.toString() + " NOT FOUND in trackAudios (count=1)"),
              std::string::npos);
}

// Faults caught: a pause that keeps the position timer's last reading, so the resume repeats what
// sounded since that tick; a run that plays on for a block after the pause claimed its frame, or past
// its fade-out; a pause or resume cut dead rather than faded.
// Space as the song project handles it: the pause reports the playhead, the resume seeks to it.
TEST_F(Playback, AResumePlaysOnFromTheFrameAfterTheLastOneHeard) {
    // Sample n is (n + 1) / 2^20, exact in float: every frame heard names itself, silence is none.
    constexpr float kStep = 1.0f / 1048576.0f;
    test::writeSignal(song.file("ramp.wav"), 48000, 48000 * 3,
                      [](std::int64_t n) { return static_cast<float>(n + 1) * kStep; });
    struct Case {
        std::uint32_t block;
        double compensation;
        std::vector<int> blocksBetweenPauses; // the position timer ticks after all but the last three
    };
    for (const Case& c : {Case{256, 0.0, {40, 7, 0, 13}}, Case{97, 0.01, {60, 5, 9}},
                          Case{1024, 0.0, {4, 3, 11}}, Case{1, 0.0, {3000, 1}}}) {
        SCOPED_TRACE("blocks of " + std::to_string(c.block) + ", compensation " +
                     std::to_string(c.compensation));
        service.loadTracks(song.dir.path(), {{a, {{{"ramp.wav", 0.0, 3.0}}, 1.0, 0.0, {}}}}, {});
        service.compensationOffsets = {{a, c.compensation}};
        const double from = 0.3 + c.compensation;
        service.seek(from);
        std::vector<float> heard; // every frame that sounded, in order, as the timeline's ramp
        // Runs fade out from where a pause claimed them, and fade in from their start when they play
        // on from a pause: a sample heard is the ramp times the fades' gains at its device frame.
        const std::uint32_t fade = runFadeFrames(48000);
        std::int64_t runStart = 0, pausedAt = std::numeric_limits<std::int64_t>::max();
        bool fadesIn = false;
        const auto gainAt = [&](std::int64_t d) {
            float g = fadesIn && d - runStart < fade ? fadeInGain(d - runStart, fade) : 1.0f;
            if (d >= pausedAt) g *= d - pausedAt < fade ? fadeOutGain(d - pausedAt, fade) : 0.0f;
            return g;
        };
        const auto renderBlocks = [&](int count, bool ticking) {
            for (int i = 0; i < count; ++i) {
                const std::int64_t first = bus.output.frameTime();
                const auto out = bus.render(c.block, c.block);
                for (std::size_t k = 0; k < out.left.size(); ++k)
                    if (out.left[k] != 0.0f)
                        heard.push_back(
                            std::round(out.left[k] / gainAt(first + static_cast<std::int64_t>(k)) / kStep) *
                            kStep);
                if (ticking) service.updatePlaybackPosition();
            }
        };
        service.play();
        runStart = *service.runStartFrame();
        for (const int blocks : c.blocksBetweenPauses) {
            renderBlocks(std::max(0, blocks - 3), true);
            renderBlocks(std::min(3, blocks), false);
            events.positions.clear();
            pausedAt = bus.output.frameTime();
            service.pause();
            ASSERT_TRUE(service.isPaused());
            ASSERT_FALSE(events.positions.empty()) << "the pause reports the playhead";
            const double paused = events.positions.back();
            renderBlocks(2000 / static_cast<int>(c.block) + 2,
                         false); // the pause is silent after its fade-out
            // The song frame after the last one heard (the ramp's file starts at song frame 0).
            const double next = heard.empty() ? std::round(0.3 * 48000) : std::round(heard.back() / kStep);
            EXPECT_EQ(std::llround((paused - c.compensation) * 48000), static_cast<std::int64_t>(next));
            service.seek(paused);
            service.resume();
            runStart = *service.runStartFrame();
            fadesIn = true;
            pausedAt = std::numeric_limits<std::int64_t>::max();
        }
        renderBlocks(600 / static_cast<int>(c.block) + 2, false);
        service.stop();
        ASSERT_GT(heard.size(), 1u);
        EXPECT_EQ(heard.front(), static_cast<float>(std::llround(0.3 * 48000) + 1) * kStep);
        for (std::size_t i = 1; i < heard.size(); ++i)
            ASSERT_EQ(heard[i] - heard[i - 1], kStep)
                << "frame " << heard[i] / kStep << " after " << heard[i - 1] / kStep;
    }
}

// Faults caught: a run after endPause that fades in as a resume does (its first frame at 0.4% of
// the file's), whether the pause was still held or a load had ended it; an endPause that reports a
// stop, so the owner's playhead goes back to 0:00.
TEST_F(Playback, AfterEndPauseTheNextRunPlaysItsFirstFrameWhole) {
    test::writeSignal(song.file("ramp.wav"), 48000, 48000 * 3,
                      [](std::int64_t n) { return 0.25f + n / 1e6f; });
    const std::unordered_map<Uuid, TrackPlaybackData> tracks{{a, {{{"ramp.wav", 0.0, 3.0}}, 1.0, 0.0, {}}}};
    for (const bool loaded : {false, true}) {
        SCOPED_TRACE(loaded ? "a load ended the pause" : "the pause held");
        service.loadTracks(song.dir.path(), tracks, {});
        service.play();
        bus.render(48000 / 2);
        service.pause();
        bus.render(4800);
        const double paused = service.currentPlaybackPosition();
        if (loaded) service.loadTracks(song.dir.path(), tracks, {});
        events.events.clear();
        service.endPause();
        EXPECT_FALSE(service.isPaused());
        EXPECT_TRUE(events.events.empty()) << events.events.front();
        service.seek(paused);
        service.play();
        const std::int64_t start = *service.runStartFrame() - bus.output.frameTime();
        const auto out = bus.render(start + 10);
        const float first = 0.25f + static_cast<float>(std::llround(paused * 48000)) / 1e6f;
        EXPECT_FLOAT_EQ(out.left[static_cast<std::size_t>(start)], first);
        service.stop();
    }
}

TEST_F(Playback, RunEndsWhenTheLastSegmentHasPlayed) {
    const std::string shortFile = noise("short.wav", 4800), longFile = noise("long.wav", 9600);
    service.loadTracks(song.dir.path(),
                       {{a, {{{shortFile, 0.0, 0.1}}, 1.0, 0.0, {}}}, {b, {{{longFile, 0.0, 0.2}}, 1.0, 0.0, {}}}}, {});
    const std::int64_t start = runStart();
    service.play();
    bus.render(start + 4800 - bus.output.frameTime());
    service.updatePlaybackPosition();
    EXPECT_TRUE(service.isPlaying());
    EXPECT_TRUE(service.completedTracks().contains(a));
    bus.render(4799);
    service.updatePlaybackPosition();
    EXPECT_TRUE(service.isPlaying()); // one frame of the longer track left
    bus.render(1);
    service.updatePlaybackPosition();
    EXPECT_FALSE(service.isPlaying());
    EXPECT_EQ(service.currentPlaybackPosition(), 0.0);
    EXPECT_EQ(events.events, (std::vector<std::string>{"start", "stop"}));
}

TEST_F(Playback, RunWithNothingLeftToPlayEndsAtOnce) {
    const std::string n = noise("n.wav", 4800);
    service.loadTracks(song.dir.path(), {{a, {{{n, 0.0, 0.1}}, 1.0, 0.0, {}}}}, {});
    service.seek(0.1);
    service.play();
    EXPECT_TRUE(service.completedTracks().contains(a));
    EXPECT_TRUE(test::waitUntil([&] { return !service.isPlaying(); }));
    EXPECT_EQ(events.events, (std::vector<std::string>{"start", "stop"}));
}

TEST_F(Playback, ADeviceFailingMidRunStopsTheRun) {
    const std::string n = noise("n.wav", 48000);
    service.loadTracks(song.dir.path(), {{a, {{{n, 0.0, 1.0}}, 1.0, 0.0, {}}}}, {});
    service.play();
    bus.render(4800);
    bus.device->fail();
    const std::string log = test::captureStdout([&] { service.updatePlaybackPosition(); });
    EXPECT_NE(log.find("[Playback] WARN: Audio device failed; playback stopped"), std::string::npos);
    EXPECT_FALSE(service.isPlaying());
    EXPECT_EQ(events.events, (std::vector<std::string>{"start", "stop"}));
}

TEST_F(Playback, PositionFollowsTheRenderClockAndStopsAtTheEnd) {
    const std::string n = noise("n.wav", 48000);
    service.loadTracks(song.dir.path(), {{a, {{{n, 0.0, 1.0}}, 1.0, 0.0, {}}}}, {});
    service.seek(0.25);
    const std::int64_t start = runStart();
    service.play();
    for (double elapsed : {0.0, 0.1, 0.5}) {
        bus.render(start + static_cast<std::int64_t>(elapsed * 48000) - bus.output.frameTime());
        service.updatePlaybackPosition();
        if (elapsed > 0) {
            EXPECT_NEAR(events.positions.back(), 0.25 + elapsed, 1e-9);
        }
    }
    EXPECT_EQ(events.positions.size(), 2u); // nothing before the start frame
    bus.render(48000);
    service.updatePlaybackPosition();
    EXPECT_FALSE(service.isPlaying());
    for (double p : events.positions) EXPECT_LE(p, service.totalDuration());
}

TEST_F(Playback, LoadingSkipsMissingAndUnsafeFragmentsWithWarnings) {
    const std::string n = noise("n.wav", 480);
    std::string log = test::captureStdout([&] {
        service.loadTracks(song.dir.path(),
                           {{a, {{{"gone.wav", 0, 1}, {"../../escape.wav", 0, 1}}, 1, 0, {}}}, {b, {{{n, 2.0, 5.0}}, 1, 0, {}}}},
                           {});
    });
    EXPECT_NE(log.find("[Playback] WARN: Fragment file not found: " + song.file("gone.wav").string()), std::string::npos);
    EXPECT_NE(log.find("[Playback] WARN: Fragment file not found: ../../escape.wav"), std::string::npos);
    EXPECT_NE(log.find("[Playback] WARN: No audio files found for track " + a.toString()), std::string::npos);
    EXPECT_NE(log.find("[Playback] INFO: loadTracks complete: 1 tracks loaded, totalDuration=2.01s"), std::string::npos);
    EXPECT_EQ(service.loadedTrackIDs(), std::vector<Uuid>{b});

    // An existing file that is not audio fails the load.
    std::ofstream(song.file("bad.wav")) << "not audio";
    EXPECT_THROW(service.loadTracks(song.dir.path(), {{a, {{{"bad.wav", 0, 1}}, 1, 0, {}}}}, {}), AudioFileError);
}

TEST_F(Playback, MasterChainSkipsBypassedPluginsAndSumsLatency) {
    const std::string n = noise("n.wav", 4800);
    std::vector<PluginPlaybackConfig> master{{Uuid::random(), 0, 1, 100, false, std::nullopt},
                                             {Uuid::random(), 0, 1, 7, true, std::nullopt},
                                             {Uuid::random(), 0, 2, 50, false, std::nullopt},
                                             {Uuid::random(), 0, 9, 0, false, std::nullopt}};
    std::string log = test::captureStdout([&] {
        service.prepare(song.dir.path(), {{a, {{{n, 0.0, 0.1}}, 1.0, 0.0, {}}}}, master);
    });
    EXPECT_NE(log.find("WARN: Failed to instantiate master plugin " + master[3].pluginID.toString()), std::string::npos);
    EXPECT_DOUBLE_EQ(service.masterLatency(), 100.0 / 48000);
    service.setMasterVolume(0.5f);
    const std::int64_t start = runStart();
    service.play();
    const auto out = bus.render(start + 200, 64);
    // Delayed by 100 frames, halved by the gain plug-in, halved again by the master volume.
    EXPECT_EQ(test::peakOf(out.left, 0, static_cast<std::size_t>(start) + 100), 0.0);
    EXPECT_FLOAT_EQ(out.left[static_cast<std::size_t>(start) + 100], 0.25f * test::noise(0));
}

// The processors of the current plan by track, the master chain under the nil id. Held, so that no
// instance made later can take the address of one let go.
using PlanProcessors = std::map<Uuid, std::vector<std::shared_ptr<Processor>>>;
PlanProcessors planProcessors(const AudioPlaybackService& service) {
    PlanProcessors processors;
    const GraphPlan* plan = service.graph() ? service.graph()->currentPlan() : nullptr;
    if (!plan) return processors;
    const auto ids = service.loadedTrackIDs();
    for (std::size_t i = 0; i < plan->tracks.size() && i < ids.size(); ++i)
        for (const auto& slot : plan->tracks[i].chain) processors[ids[i]].push_back(slot.processor);
    for (const auto& slot : plan->masterChain) processors[Uuid()].push_back(slot.processor);
    return processors;
}

// Faults caught: a preparation makes every instance again (an edit that leaves a plug-in alone gives
// it a new one), makes the new ones on the main thread, keeps an instance whose preset changed, or
// plays a kept instance with what an earlier run left in it.
TEST_F(Playback, ABackgroundPreparationKeepsUntouchedInstancesAndMakesNewOnesOffTheMainThread) {
    std::mutex mutex;
    std::vector<std::thread::id> makers;
    const auto counted = [&](const EffectFactory& effects) -> EffectFactory {
        return [&, effects](const EffectRequest& request, std::string& error) {
            std::lock_guard lock(mutex);
            makers.push_back(std::this_thread::get_id());
            return effects(request, error);
        };
    };
    AudioPlaybackService edited{bus.output, counted(test::testEffects())};
    const std::string n = noise("n.wav", 4800);
    // Track a: a 30-frame delay and a gain; track b: a gain; master: a gain and a bypassed delay.
    std::vector<PluginPlaybackConfig> chainA{{Uuid::random(), 0, 1, 30, false, std::nullopt},
                                             {Uuid::random(), 0, 2, 50, false, std::nullopt}};
    std::vector<PluginPlaybackConfig> chainB{{Uuid::random(), 0, 2, 80, false, std::nullopt}};
    std::vector<PluginPlaybackConfig> master{{Uuid::random(), 0, 2, 50, false, std::nullopt},
                                             {Uuid::random(), 0, 1, 7, true, std::nullopt}};
    const auto tracks = [&] {
        return std::unordered_map<Uuid, TrackPlaybackData>{{a, {{{n, 0.0, 0.1}}, 1.0, 0.0, chainA}},
                                                           {b, {{{n, 0.0, 0.1}}, 0.5, 0.0, chainB}}};
    };
    // Prepares in the background; the instances made for it, and the plan's processors after it.
    const auto prepare = [&] {
        makers.clear();
        bool done = false;
        edited.prepareInBackground(song.dir.path(), tracks(), master, [&](std::exception_ptr error) {
            EXPECT_FALSE(error);
            done = true;
        });
        EXPECT_TRUE(test::waitUntil([&] { return done; }));
        EXPECT_TRUE(edited.isPrepared());
        std::lock_guard lock(mutex);
        for (const auto& thread : makers) EXPECT_NE(thread, std::this_thread::get_id()) << "made on the main thread";
        return std::pair(makers.size(), planProcessors(edited));
    };

    auto [made, before] = prepare();
    EXPECT_EQ(made, 4u) << "the bypassed master plug-in is left out";
    ASSERT_EQ(before.size(), 3u);
    ASSERT_EQ(before[a].size(), 2u);
    // A run leaves the delay line full.
    edited.play();
    bus.render(6000);
    edited.stop();

    chainA[0].isBypassed = true; // a bypass toggle
    auto [afterBypass, processors] = prepare();
    EXPECT_EQ(afterBypass, 0u);
    EXPECT_EQ(processors, before);

    chainB[0].presetData = std::vector<std::uint8_t>{1, 2, 3}; // a preset saved
    auto [afterPreset, withPreset] = prepare();
    EXPECT_EQ(afterPreset, 1u);
    EXPECT_NE(withPreset[b], before[b]) << "the instance of the old preset is kept";
    EXPECT_EQ(withPreset[a], before[a]);
    EXPECT_EQ(withPreset[Uuid()], before[Uuid()]);

    master[1].isBypassed = false; // the master delay enabled, bypassed and enabled again
    EXPECT_EQ(prepare().first, 1u);
    const auto enabled = planProcessors(edited);
    master[1].isBypassed = true;
    EXPECT_EQ(prepare().first, 0u);
    master[1].isBypassed = false;
    EXPECT_EQ(prepare().first, 0u);
    EXPECT_EQ(planProcessors(edited), enabled);
    chainA[0].isBypassed = false; // the delay that played the first run sounds again
    EXPECT_EQ(prepare().first, 0u);

    // The kept instances sound as new ones made for the same chains.
    ManualBus freshBus;
    AudioPlaybackService fresh{freshBus.output, test::testEffects()};
    fresh.prepare(song.dir.path(), tracks(), master);
    const auto play = [](AudioPlaybackService& service, ManualBus& on) {
        const std::int64_t start = on.output.frameTime() + 480;
        service.play();
        const auto out = on.render(start + 6000 - on.output.frameTime(), 100);
        return std::vector<float>(out.left.begin() + start - (on.output.frameTime() - std::int64_t(out.left.size())),
                                  out.left.end());
    };
    const auto heard = play(edited, bus), expected = play(fresh, freshBus);
    EXPECT_GT(test::peakOf(expected), 0.1);
    EXPECT_EQ(heard, expected);
}

// Faults caught: a preparation whose instances arrive while a run plays rebuilds the engine under it
// and stops it; one that ends during a pause reports a stop, which rewinds the owner's playhead.
TEST_F(Playback, ABackgroundPreparationNeverStopsARunNorReportsAPauseAsAStop) {
    const std::string n = noise("n.wav", 48000);
    std::vector<PluginPlaybackConfig> chain{{Uuid::random(), 0, 2, 100, false, std::nullopt}};
    const auto tracks = [&] { return std::unordered_map<Uuid, TrackPlaybackData>{{a, {{{n, 0.0, 1.0}}, 1.0, 0.0, chain}}}; };
    service.prepare(song.dir.path(), tracks(), {});
    const auto prepareWithNewGain = [&](int gain) {
        chain[0].componentManufacturer = static_cast<std::uint32_t>(gain); // a new instance to make
        service.prepareInBackground(song.dir.path(), tracks(), {}, [](std::exception_ptr) {});
        EXPECT_TRUE(test::waitUntil([&] { return !service.isPreparingInBackground(); }));
    };

    service.play();
    bus.render(4800);
    prepareWithNewGain(50);
    EXPECT_TRUE(service.isPlaying());
    const auto heard = bus.render(256);
    EXPECT_GT(test::peakOf(heard.left), 0.0) << "the run goes on";

    service.pause();
    prepareWithNewGain(25);
    EXPECT_FALSE(service.isPlaying());
    EXPECT_TRUE(service.isPrepared()) << "a paused engine is prepared for what comes next";
    EXPECT_EQ(std::count(events.events.begin(), events.events.end(), "stop"), 0);
}

// Faults caught: a first preparation in the background opening the output, or reading the song's
// files, on the caller's thread before it returns: a start's first window then hears nothing (its
// keys, its map) for as long as the device takes to answer and the files to be read.
TEST_F(Playback, AFirstBackgroundPreparationOpensTheOutputAndReadsTheSongOffTheCallersThread) {
    std::promise<void> answer;
    const std::shared_future<void> answered = answer.get_future().share();
    std::atomic<bool> opening{false};
    std::thread::id opener;
    AudioOutput slowOutput({[&]() -> std::unique_ptr<AudioDevice> {
                               opener = std::this_thread::get_id();
                               opening = true;
                               answered.wait_for(std::chrono::seconds(20)); // a guard, should it be the caller's thread
                               return std::make_unique<ManualAudioDevice>();
                           }},
                           {48000, 256, 2, 0});
    AudioPlaybackService first{slowOutput, test::testEffects()};
    std::optional<std::exception_ptr> done;
    first.prepareInBackground(song.dir.path(), {{a, {{{"late.wav", 0.0, 0.1}}, 1.0, 0.0, {}}}}, {},
                              [&](std::exception_ptr error) { done = error; });
    ASSERT_TRUE(test::waitUntil([&] { return opening.load(); }, 20000));
    // Back here while the device has not answered; the song's file comes only now, as it would
    // from a sync still writing it.
    noise("late.wav", 4800);
    answer.set_value();
    ASSERT_TRUE(test::waitUntil([&] { return done.has_value(); }, 20000));
    EXPECT_FALSE(*done);
    EXPECT_NE(opener, std::this_thread::get_id());
    EXPECT_TRUE(first.isPrepared());
    EXPECT_EQ(first.loadedTrackIDs(), std::vector{a});
}

TEST_F(Playback, MetersThrottleOnTheClockAndLogOneOnset) {
    // Left a full-scale square wave, right silent.
    test::writeSignal(song.file("sq.wav"), 48000, 48000, [](std::int64_t) { return 0.0f; }, 2);
    {
        std::vector<float> s(96000, 0.0f);
        for (int i = 0; i < 48000; ++i) s[2 * static_cast<std::size_t>(i)] = (i % 2) ? -1.0f : 1.0f;
        AudioFileWriter w(song.file("sq.wav"), {AudioContainer::wav, SampleFormat::float32, {48000, 2}});
        w.write(s);
        w.close();
    }
    double now = 1000.0;
    service.setClock([&] { return now; });
    std::vector<std::unordered_map<Uuid, TrackAudioLevel>> trackReports;
    std::vector<StereoAudioLevel> masterReports;
    service.onLevelsUpdated = [&](const auto& levels) { trackReports.push_back(levels); };
    service.onMasterLevelUpdated = [&](const StereoAudioLevel& l) { masterReports.push_back(l); };
    service.prepare(song.dir.path(), {{a, {{{"sq.wav", 0.0, 1.0}}, 1.0, 0.0, {}}}}, {});
    const std::int64_t start = runStart();
    std::string log = test::captureStdout([&] {
        service.play();
        bus.render(start + 512 - bus.output.frameTime());
        service.pollLevels(); // the first reading after a reset goes out at once
        now += 0.005;
        bus.render(256);
        service.pollLevels(); // 5 ms later: stored, not reported
        now += 1.0 / 60.0;
        bus.render(256);
        service.pollLevels();
    });
    ASSERT_EQ(trackReports.size(), 2u);
    ASSERT_EQ(masterReports.size(), 2u);
    const TrackAudioLevel level = trackReports.back().at(a);
    EXPECT_NEAR(level.rms, -3.0103, 0.01); // mean square over both channels
    EXPECT_NEAR(level.peak, 0.0, 1e-4);
    EXPECT_NEAR(masterReports.back().leftRMS, 0.0, 1e-4);
    EXPECT_NEAR(masterReports.back().leftPeak, 0.0, 1e-4);
    EXPECT_EQ(masterReports.back().rightRMS, -60.0f); // silence is -60, not minus infinity
    std::size_t first = log.find("[Playback] INFO: audible onset: context=play delay=");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(log.find("ms peaks(L=0.0dB,R=-60.0dB)", first), std::string::npos);
    EXPECT_EQ(log.find("audible onset", first + 30), std::string::npos);

    // A stop resets the meters and clears the spectrum on the event loop: the track report is an
    // empty one, as the last reading would otherwise stay up.
    test::processEvents(); // the reset queued by loading
    const std::size_t trackReportsBefore = trackReports.size();
    std::vector<std::vector<float>> spectra;
    service.onSpectrumDataUpdated = [&](const std::vector<float>& s) { spectra.push_back(s); };
    service.stop();
    test::processEvents();
    EXPECT_EQ(masterReports.back(), StereoAudioLevel::silent);
    ASSERT_EQ(spectra.size(), 1u);
    EXPECT_TRUE(spectra[0].empty());
    ASSERT_EQ(trackReports.size(), trackReportsBefore + 1);
    EXPECT_TRUE(trackReports.back().empty());
}

// Faults caught: the meter timer started with the engine and running while it is stopped or paused
// (an 8 ms poll of every song's engine, idle ones included), or a poll of an idle engine reporting.
TEST_F(Playback, TheMeterTimerRunsOnlyWhileARunPlays) {
    const std::string n = noise("n.wav", 9600);
    int reports = 0;
    service.onLevelsUpdated = [&](const auto& levels) { reports += levels.empty() ? 0 : 1; };
    service.onMasterLevelUpdated = [&](const StereoAudioLevel& l) {
        reports += l == StereoAudioLevel::silent ? 0 : 1;
    };
    service.onSpectrumDataUpdated = [&](const std::vector<float>& s) { reports += s.empty() ? 0 : 1; };
    service.prepare(song.dir.path(), {{a, {{{n, 0.0, 0.2}}, 1.0, 0.0, {}}}}, {});
    const auto idleReports = [&] {
        bus.render(2048); // the idle graph renders and meters its blocks all the same
        service.pollLevels();
        test::processEvents();
        return reports;
    };
    EXPECT_FALSE(service.isMetering()) << "prepared";
    EXPECT_EQ(idleReports(), 0);
    service.play();
    EXPECT_TRUE(service.isMetering());
    bus.render(4096);
    service.pollLevels();
    EXPECT_GT(reports, 0);
    service.pause();
    EXPECT_FALSE(service.isMetering()) << "paused";
    reports = 0;
    EXPECT_EQ(idleReports(), 0);
    service.resume();
    EXPECT_TRUE(service.isMetering());
    service.stop();
    EXPECT_FALSE(service.isMetering()) << "stopped";
    EXPECT_EQ(idleReports(), 0);
    service.play();
    bus.render(48000);
    service.updatePlaybackPosition(); // the run has played out
    ASSERT_FALSE(service.isPlaying());
    EXPECT_FALSE(service.isMetering()) << "finished";
}

// Fault caught: a poll finding no spectrum window (none was wanted before the handler came)
// reporting the empty window as the spectrum of silence.
TEST_F(Playback, APollWithoutASpectrumWindowReportsNoSpectrum) {
    const std::string n = noise("n.wav", 48000);
    service.prepare(song.dir.path(), {{a, {{{n, 0.0, 1.0}}, 1.0, 0.0, {}}}}, {});
    double now = 1000.0;
    service.setClock([&] { return now; });
    service.play();
    bus.render(4096);
    std::vector<std::vector<float>> spectra;
    service.onSpectrumDataUpdated = [&](const std::vector<float>& s) { spectra.push_back(s); };
    service.pollLevels();
    EXPECT_TRUE(spectra.empty());
    now += 1.0;
    bus.render(1024);
    service.pollLevels();
    ASSERT_EQ(spectra.size(), 1u);
    EXPECT_GT(*std::max_element(spectra[0].begin(), spectra[0].end()), 0.5f);
}

TEST(LevelDecibels, FloorAndSilentConstants) {
    EXPECT_EQ(levelDecibels(0.0f), -60.0f);
    EXPECT_EQ(levelDecibels(-1.0f), -60.0f);
    EXPECT_EQ(levelDecibels(std::nanf("")), -60.0f);
    EXPECT_EQ(levelDecibels(1e-5f), -60.0f);
    EXPECT_NEAR(levelDecibels(2.0f), 6.0206f, 1e-3); // above full scale is not clipped
    EXPECT_TRUE(std::isinf(StereoAudioLevel::silent.rightPeak) && StereoAudioLevel::silent.rightPeak < 0);
    EXPECT_EQ(std::max(TrackAudioLevel::silent.rms, -59.0f), -59.0f);
}

} // namespace
} // namespace qv
