#include "EngineFixtures.h"
#include "TempDir.h"

#include "audio/engine/AudioOutput.h"
#include "audio/engine/LockFree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

namespace qv {
namespace {

using test::Stereo;

std::vector<std::vector<std::uint32_t>> blockPatterns() {
    std::mt19937 rng(7);
    std::vector<std::uint32_t> random;
    for (int i = 0; i < 200; ++i) random.push_back(1 + rng() % 777);
    return {{1, 7, 3}, {127}, {1024}, {333, 1500, 2}, random};
}

GraphTrack trackWith(std::shared_ptr<PlayerFeed> feed, std::vector<EffectSlot> chain = {}, float volume = 1,
                     float pan = 0) {
    GraphTrack t;
    t.controls = std::make_shared<TrackControls>();
    t.controls->volume.store(volume);
    t.controls->pan.store(pan);
    t.feed = std::move(feed);
    t.chain = std::move(chain);
    return t;
}

class EngineGraph : public ::testing::Test {
protected:
    test::TempDir dir;
    const int rate = 48000;
    std::filesystem::path noiseFile = test::writeSignal(dir / "noise.wav", rate, 20000, test::noise);
    std::filesystem::path invertedFile =
        test::writeSignal(dir / "inverted.wav", rate, 20000, [](std::int64_t n) { return -test::noise(n); });
};

TEST_F(EngineGraph, TrackPlusItsInvertedCopyIsSilenceAtEveryBlockSize) {
    for (const auto& blocks : blockPatterns()) {
        AudioGraph graph(rate, 512);
        FragmentStreamer streamer(rate, FragmentStreamer::Mode::manual);
        auto plan = std::make_unique<GraphPlan>();
        plan->tracks.push_back(trackWith(streamer.addFeed({{noiseFile, 300, 0, 20000}}, 20300)));
        plan->tracks.push_back(trackWith(streamer.addFeed({{invertedFile, 300, 0, 20000}}, 20300)));
        graph.publish(std::move(plan));
        graph.start(41); // not on a block boundary
        const Stereo out = test::renderOffline(graph, streamer, 21000, blocks);
        EXPECT_EQ(test::peakOf(out.left), 0.0);
        EXPECT_EQ(test::peakOf(out.right), 0.0);
    }
    // The same render with one track alone is far from silent, so the sum above was real.
    AudioGraph graph(rate, 512);
    FragmentStreamer streamer(rate, FragmentStreamer::Mode::manual);
    auto plan = std::make_unique<GraphPlan>();
    plan->tracks.push_back(trackWith(streamer.addFeed({{noiseFile, 300, 0, 20000}}, 20300)));
    graph.publish(std::move(plan));
    graph.start(41);
    const Stereo out = test::renderOffline(graph, streamer, 21000, {256});
    EXPECT_EQ(test::peakOf(out.left, 0, 341), 0.0);
    EXPECT_FLOAT_EQ(out.left[341], test::noise(0));
    EXPECT_FLOAT_EQ(out.right[341 + 19999], test::noise(19999));
    EXPECT_EQ(test::peakOf(out.left, 341 + 20000), 0.0);
}

TEST_F(EngineGraph, LatencyReportingEffectCompensatedByDelayingTheDryTrackCancels) {
    const std::uint32_t latency = 960; // 0.02 s at 48 kHz
    for (const auto& blocks : blockPatterns()) {
        for (bool compensated : {true, false}) {
            AudioGraph graph(rate, 512);
            FragmentStreamer streamer(rate, FragmentStreamer::Mode::manual);
            auto delay = std::make_shared<test::DelayProcessor>(latency);
            auto plan = std::make_unique<GraphPlan>();
            plan->tracks.push_back(trackWith(streamer.addFeed({{noiseFile, 0, 0, 20000}}, 20000), {{delay, nullptr}}));
            const std::int64_t shift = compensated ? activeLatencyFrames(plan->tracks[0].chain) : 0;
            plan->tracks.push_back(trackWith(streamer.addFeed({{invertedFile, shift, 0, 20000}}, 20000 + shift)));
            graph.publish(std::move(plan));
            graph.start(0);
            const Stereo out = test::renderOffline(graph, streamer, 22000, blocks);
            if (compensated) {
                EXPECT_EQ(test::peakOf(out.left), 0.0);
            } else {
                EXPECT_GT(test::peakOf(out.left), 0.3);
            }
        }
    }
}

TEST_F(EngineGraph, BypassedEffectTakesNoPartAndReportsNoLatency) {
    auto bypassed = std::make_shared<std::atomic<bool>>(true);
    std::vector<EffectSlot> chain{{std::make_shared<test::DelayProcessor>(100), bypassed},
                                  {std::make_shared<test::GainProcessor>(0.5f), nullptr}};
    EXPECT_EQ(activeLatencyFrames(chain), 0u);
    AudioGraph graph(rate, 256);
    FragmentStreamer streamer(rate, FragmentStreamer::Mode::manual);
    auto plan = std::make_unique<GraphPlan>();
    plan->tracks.push_back(trackWith(streamer.addFeed({{noiseFile, 0, 0, 20000}}, 20000), chain));
    graph.publish(std::move(plan));
    graph.start(0);
    Stereo out = test::renderOffline(graph, streamer, 1000, {100});
    EXPECT_FLOAT_EQ(out.left[5], 0.5f * test::noise(5));
    bypassed->store(false); // switched live, while the plan stands
    EXPECT_EQ(activeLatencyFrames(chain), 100u);
    std::vector<float> l(1000), r(1000);
    streamer.pump();
    graph.render(l.data(), r.data(), 1000, 1000);
    EXPECT_EQ(test::peakOf(l, 0, 100), 0.0); // the delay line starts empty
    EXPECT_FLOAT_EQ(l[100], 0.5f * test::noise(1000));
}

TEST_F(EngineGraph, FilesAtOtherRatesKeepPitchAndLength) {
    for (int fileRate : {44100, 48000}) {
        const auto file = test::writeSignal(dir / ("tone" + std::to_string(fileRate) + ".wav"), fileRate, fileRate,
                                            [&](std::int64_t n) { return test::sine(n, 1000.0, fileRate); });
        AudioGraph graph(rate, 512);
        FragmentStreamer streamer(rate, FragmentStreamer::Mode::manual);
        auto plan = std::make_unique<GraphPlan>();
        plan->tracks.push_back(trackWith(streamer.addFeed({{file, 0, 0, fileRate}}, rate)));
        graph.publish(std::move(plan));
        graph.start(0);
        const Stereo out = test::renderOffline(graph, streamer, rate + 2000, {1000});
        // One second of sound, then silence.
        EXPECT_GT(test::peakOf(out.left, rate - 200, rate), 0.3) << fileRate;
        EXPECT_EQ(test::peakOf(out.left, rate), 0.0) << fileRate;
        // Zero crossings over the middle half second: 1000 Hz gives 1000; 44.1 kHz played as 48 kHz would give 1088.
        int crossings = 0;
        for (int n = rate / 4; n < 3 * rate / 4; ++n) crossings += (out.left[n] < 0) != (out.left[n + 1] < 0);
        EXPECT_NEAR(crossings, 1000, 2) << fileRate;
    }
}

TEST(PanLaw, GainsPerSide) {
    struct Case {
        float volume, pan, left, right;
    };
    for (const Case& c : {Case{1, 0, 1, 1}, Case{1, 1, 0, 1}, Case{1, -1, 1, 0}, Case{1, -0.5f, 1, 0.5f},
                          Case{0.5f, 0.5f, 0.25f, 0.5f}}) {
        const PanGains g = panGains(c.volume, c.pan);
        EXPECT_FLOAT_EQ(g.left, c.left) << c.volume << " " << c.pan;
        EXPECT_FLOAT_EQ(g.right, c.right) << c.volume << " " << c.pan;
    }
}

TEST(PlayerFeedTiming, UnderrunPlaysSilenceAndDropsTheLateFramesToStayInTime) {
    AudioGraph graph(48000, 512);
    auto feed = std::make_shared<PlayerFeed>(4096, 1000);
    auto plan = std::make_unique<GraphPlan>();
    plan->tracks.push_back(trackWith(feed));
    graph.publish(std::move(plan));
    graph.start(0);
    std::vector<float> ramp(2000);
    for (int i = 0; i < 1000; ++i) ramp[2 * i] = ramp[2 * i + 1] = static_cast<float>(i + 1);
    feed->ring.write(ramp.data(), 200); // frames 0..99 only
    std::vector<float> l(200), r(200);
    graph.render(l.data(), r.data(), 200, 0);
    EXPECT_EQ(l[99], 100.0f);
    EXPECT_EQ(l[100], 0.0f);
    EXPECT_EQ(feed->underruns.load(), 100);
    feed->ring.write(ramp.data() + 200, 600); // frames 100..399 arrive late
    std::vector<float> l2(100), r2(100);
    graph.render(l2.data(), r2.data(), 100, 200);
    EXPECT_EQ(l2[0], 201.0f); // frame 200 plays at its own time
    EXPECT_EQ(l2[99], 300.0f);
}

// A feed of `frames` frames whose frame k is (k + 1) / 2^20 on both sides, written whole.
std::shared_ptr<PlayerFeed> rampFeed(std::int64_t frames) {
    auto feed = std::make_shared<PlayerFeed>(static_cast<std::size_t>(frames), frames);
    std::vector<float> ramp(static_cast<std::size_t>(frames) * 2);
    for (std::size_t k = 0; k < ramp.size(); ++k)
        ramp[k] = static_cast<float>(k / 2 + 1) / 1048576.0f;
    feed->ring.write(ramp.data(), ramp.size());
    return feed;
}

// Holds the audio thread inside its `heldBlock`-th block until released (one call per block).
class GateProcessor final : public Processor {
public:
    explicit GateProcessor(std::int64_t heldBlock)
        : heldBlock_(heldBlock) {}
    std::atomic<bool> held{false}, released{false};
    std::uint32_t channelCount() const noexcept override { return 2; }
    std::uint32_t maxBlockFrames() const noexcept override { return 4096; }
    void process(float* const*, std::uint32_t, std::span<const MidiEvent>) noexcept override {
        if (calls_++ != heldBlock_) return;
        held.store(true);
        while (!released.load())
            std::this_thread::yield();
    }
    std::uint32_t latencyFrames() const noexcept override { return 0; }
    void reset() noexcept override {}

private:
    std::int64_t heldBlock_;
    std::int64_t calls_ = 0;
};

float rampAt(std::int64_t k) {
    return static_cast<float>(k + 1) / 1048576.0f;
}

// Faults caught: a stop that only queues its command (the audio thread plays on for a block the
// caller never learns of), or that reports the render clock rather than the frame the run's sound
// reached (its fade-out included); a fade-out that is not the run's own next frames.
TEST(RunStop, TheRunEndsOnTheFrameTheStopReports) {
    constexpr std::int64_t kFeed = 48000 * 4;
    const std::int64_t fade = runFadeFrames(48000);
    {
        // Rendered by the test: the stop lands between blocks, and a start not taken up yet is cancelled.
        AudioGraph graph(48000, 512);
        auto plan = std::make_unique<GraphPlan>();
        plan->tracks.push_back(trackWith(rampFeed(kFeed)));
        graph.publish(std::move(plan));
        std::vector<float> l(300), r(300);
        graph.start(100);
        EXPECT_EQ(graph.stop(), std::nullopt);
        graph.render(l.data(), r.data(), 300, 0);
        EXPECT_EQ(test::peakOf(l), 0.0);
        graph.start(400);
        graph.render(l.data(), r.data(), 300, 300); // the run's frames 0..199
        EXPECT_EQ(graph.stop(), 600 + fade) << "the frame after the fade-out";
        EXPECT_EQ(graph.quietFrame(), 600 + fade);
        std::fill(l.begin(), l.end(), 0.0f);
        graph.render(l.data(), r.data(), 300, 600);
        for (std::int64_t i = 0; i < fade; ++i)
            ASSERT_EQ(l[static_cast<std::size_t>(i)],
                      rampAt(200 + i) * fadeOutGain(i, static_cast<std::uint32_t>(fade)))
                << "frame " << i << " of the fade";
        EXPECT_EQ(test::peakOf(l, static_cast<std::size_t>(fade)), 0.0);
        EXPECT_EQ(graph.stop(), std::nullopt) << "stopped already";
        // A run stopped before any of its frames sounded has nothing to fade.
        graph.start(1000);
        graph.render(l.data(), r.data(), 100, 900);
        EXPECT_EQ(graph.stop(), 1000);
    }
    // A real-time thread in the middle of a block when the main thread stops: the frames of that
    // block still sound, and the stop reports the frame after them.
    std::mt19937 rng(11);
    for (int trial = 0; trial < 12; ++trial) {
        const std::uint32_t block = 64 + rng() % 400;
        const std::int64_t start = 1000, heldBlock = static_cast<std::int64_t>(rng() % 12);
        SCOPED_TRACE("blocks of " + std::to_string(block) + ", stopped in block " +
                     std::to_string(heldBlock));
        AudioGraph graph(48000, 512);
        auto gate = std::make_shared<GateProcessor>(heldBlock);
        auto plan = std::make_unique<GraphPlan>();
        plan->tracks.push_back(trackWith(rampFeed(kFeed)));
        plan->masterChain.push_back({gate, nullptr});
        graph.publish(std::move(plan));
        graph.start(start);
        const std::int64_t frames = block * (heldBlock + 8);
        std::vector<float> left(static_cast<std::size_t>(frames)), right(left.size());
        std::thread audio([&] {
            for (std::int64_t t = 0; t < frames; t += block)
                graph.render(left.data() + t, right.data() + t, block, t);
        });
        while (!gate->held.load())
            std::this_thread::yield();
        const auto reached = graph.stop();
        gate->released.store(true);
        audio.join();
        const std::int64_t blockEnd = (heldBlock + 1) * block;
        const std::int64_t fadeEnd = blockEnd > start ? blockEnd + fade : start;
        EXPECT_EQ(reached, std::max(start, fadeEnd));
        for (std::int64_t d = 0; d < frames; ++d) {
            const float expected =
                d < start || d >= fadeEnd ? 0.0f
                : d < blockEnd
                    ? rampAt(d - start)
                    : rampAt(d - start) * fadeOutGain(d - blockEnd, static_cast<std::uint32_t>(fade));
            ASSERT_EQ(left[static_cast<std::size_t>(d)], expected) << "device frame " << d;
        }
    }
}

TEST(RunFade, FiveMillisecondsWhoseFramesStepEvenlyFromTheSoundToSilence) {
    EXPECT_EQ(runFadeFrames(48000), 240u);
    EXPECT_EQ(runFadeFrames(96000), 480u);
    EXPECT_EQ(runFadeFrames(1000000), kMaxRunFadeFrames);
    EXPECT_EQ(runFadeFrames(0), 1u);
    const std::uint32_t n = 240;
    // From the unfaded frame before a fade-out to the silence after it, and from the silence before
    // a fade-in to the unfaded frame after it, in n + 1 equal steps.
    std::vector<float> out{1.0f}, in{0.0f};
    for (std::uint32_t i = 0; i < n; ++i) {
        out.push_back(fadeOutGain(i, n));
        in.push_back(fadeInGain(i, n));
    }
    out.push_back(0.0f);
    in.push_back(1.0f);
    for (std::size_t i = 1; i < out.size(); ++i) {
        EXPECT_NEAR(out[i - 1] - out[i], 1.0 / (n + 1), 1e-6);
        EXPECT_NEAR(in[i] - in[i - 1], 1.0 / (n + 1), 1e-6);
    }
}

// Faults caught: a fade-out read from the players of a plan published after the stop (the resume's,
// whose frames it would eat), a fade-out cut by that plan, a resume that starts inside the fade, or
// one that repeats or skips frames of the timeline around it.
TEST(RunFade, AQuickResumeFromTheReachedFrameGoesOnWithTheTimelineWithoutARepeatOrAGap) {
    constexpr std::int64_t kFeed = 48000;
    for (const std::uint32_t block : {128u, 97u, 1024u}) {
        SCOPED_TRACE("blocks of " + std::to_string(block));
        AudioGraph graph(48000, 512);
        const std::uint32_t fade = graph.fadeFrames();
        auto plan = std::make_unique<GraphPlan>();
        auto track = trackWith(rampFeed(kFeed));
        const auto controls = track.controls;
        plan->tracks.push_back(std::move(track));
        graph.publish(std::move(plan));
        graph.start(100);
        std::vector<float> left(6000), right(6000);
        std::int64_t t = 0;
        const auto renderTo = [&](std::int64_t end) {
            for (; t < end; t += block) {
                const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(block, end - t));
                graph.render(left.data() + t, right.data() + t, n, t);
            }
        };
        renderTo(block * (2000 / block + 1));
        const std::int64_t stopped = t;
        const auto reached = graph.stop();
        ASSERT_EQ(reached, stopped + fade);
        // At once, before any block saw the stop: a new plan whose player starts at the reached frame
        // of the timeline, fading in, as a resume builds it.
        auto resumed = std::make_unique<GraphPlan>();
        const std::int64_t from = *reached - 100; // the run frame the stop reached
        auto feed = std::make_shared<PlayerFeed>(static_cast<std::size_t>(kFeed), kFeed - from);
        std::vector<float> ramp;
        for (std::int64_t k = from; k < kFeed; ++k)
            ramp.insert(ramp.end(), 2, rampAt(k));
        feed->ring.write(ramp.data(), ramp.size());
        GraphTrack next;
        next.controls = controls;
        next.feed = feed;
        resumed->tracks.push_back(next);
        graph.publish(std::move(resumed));
        const auto run = graph.start(*reached, true);
        EXPECT_EQ(run, 2u);
        renderTo(6000);
        for (std::int64_t d = 100; d < 6000; ++d) {
            // Device frame d sounds the timeline's frame d - 100 throughout.
            const float gain = d >= stopped && d < stopped + fade     ? fadeOutGain(d - stopped, fade)
                               : d >= *reached && d < *reached + fade ? fadeInGain(d - *reached, fade)
                                                                      : 1.0f;
            ASSERT_EQ(left[static_cast<std::size_t>(d)], rampAt(d - 100) * gain) << "device frame " << d;
        }
    }
}

TEST(LockFree, PlanSlotFreesARetiredPlanOnlyOnceNoBlockHoldsIt) {
    static int alive = 0;
    struct Plan {
        Plan() { ++alive; }
        ~Plan() { --alive; }
    };
    {
        PlanSlot<Plan> slot;
        slot.publish(std::make_unique<Plan>());
        const Plan* first = slot.peek();
        EXPECT_EQ(slot.acquire(), first); // a block starts with the first plan
        slot.publish(std::make_unique<Plan>());
        EXPECT_EQ(alive, 2); // the block may still read it
        EXPECT_EQ(slot.collect(), 1u);
        EXPECT_NE(slot.peek(), first);
        slot.release();
        EXPECT_EQ(slot.collect(), 0u);
        EXPECT_EQ(alive, 1);
        // Outside any block a replacement frees the old plan at once.
        slot.publish(std::make_unique<Plan>());
        EXPECT_EQ(alive, 1);
        Plan* next = slot.acquire();
        EXPECT_EQ(next, slot.peek());
        slot.release();
    }
    EXPECT_EQ(alive, 0);
}

TEST(LockFree, LatestValueAndQueue) {
    LatestValue<int> value;
    int v = -1;
    EXPECT_FALSE(value.read(v));
    value.write(1);
    value.write(2);
    EXPECT_TRUE(value.read(v));
    EXPECT_EQ(v, 2);
    EXPECT_FALSE(value.read(v));
    EXPECT_EQ(v, 2);

    SpscQueue<int, 4> queue;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(queue.push(i));
    EXPECT_FALSE(queue.push(9));
    for (int i = 0; i < 4; ++i) {
        int out = -1;
        ASSERT_TRUE(queue.pop(out));
        EXPECT_EQ(out, i);
    }
    int out;
    EXPECT_FALSE(queue.pop(out));
}

TEST(AudioOutputBus, SumsEveryGraphOnOneClock) {
    auto device = std::make_unique<ManualAudioDevice>();
    auto* manual = device.get();
    AudioOutput output(std::move(device), {48000, 128, 2, 0});
    EXPECT_TRUE(output.ensureOpen().empty());
    AudioGraph a(48000, 128), b(48000, 128);
    for (AudioGraph* g : {&a, &b}) {
        auto feed = std::make_shared<PlayerFeed>(1024, 1000);
        std::vector<float> ones(2000, 0.25f);
        feed->ring.write(ones.data(), ones.size());
        auto plan = std::make_unique<GraphPlan>();
        plan->tracks.push_back(trackWith(feed));
        g->publish(std::move(plan));
        g->start(64);
        output.addGraph(g);
    }
    const auto& out = manual->render(128);
    EXPECT_EQ(out[0][63], 0.0f);
    EXPECT_FLOAT_EQ(out[0][64], 0.5f);
    EXPECT_EQ(output.frameTime(), 128);
    output.removeGraph(&a);
    const auto& next = manual->render(128);
    EXPECT_FLOAT_EQ(next[1][0], 0.25f);
    EXPECT_EQ(a.renderedFrame(), 128); // no longer rendered
    EXPECT_EQ(b.renderedFrame(), 256);
}

} // namespace
} // namespace qv
