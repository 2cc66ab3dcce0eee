// A real-time thread renders blocks while the main thread swaps plans, sends transport commands,
// changes live controls and reads every meter slot, and a reader thread streams into a feed. ThreadSanitizer reports any race; the program
// also checks that what it reads is whole (never a torn reading) and exits non-zero on failure.

#include "audio/engine/AudioGraph.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// A processor whose state lives in the plan and is touched only by the real-time thread.
class Counter final : public qv::Processor {
public:
    std::uint32_t channelCount() const noexcept override { return 2; }
    std::uint32_t maxBlockFrames() const noexcept override { return 64; }
    void process(float* const* planes, std::uint32_t frames, std::span<const qv::MidiEvent>) noexcept override {
        for (std::uint32_t i = 0; i < frames; ++i) planes[0][i] += 0.001f * static_cast<float>(++count_ % 7);
    }
    std::uint32_t latencyFrames() const noexcept override { return 3; }
    void reset() noexcept override { count_ = 0; }

private:
    std::uint64_t count_ = 0;
};

int failures = 0;
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

} // namespace

int main() {
    using namespace qv;
    AudioGraph graph(48000, 128);
    graph.setSpectrumWanted(true);
    std::atomic<bool> quit{false};
    std::thread audio([&] {
        std::vector<float> l(128), r(128);
        std::int64_t t = 0;
        while (!quit.load()) {
            std::fill(l.begin(), l.end(), 0.0f);
            std::fill(r.begin(), r.end(), 0.0f);
            graph.render(l.data(), r.data(), 128, t);
            t += 128;
        }
    });

    // A reader thread streaming into one feed that every plan plays, as the file reader does.
    auto streamed = std::make_shared<PlayerFeed>(2048, std::int64_t{1} << 40);
    std::thread reader([&] {
        std::vector<float> chunk(256, 0.25f);
        while (!quit.load()) {
            if (streamed->ring.writable() >= chunk.size()) streamed->ring.write(chunk.data(), chunk.size());
            else std::this_thread::yield();
        }
    });

    std::vector<float> frames(512);
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = 0.5f;
    for (int round = 0; round < 3000; ++round) {
        auto plan = std::make_unique<GraphPlan>();
        for (int k = 0; k < 3; ++k) {
            GraphTrack track;
            track.controls = std::make_shared<TrackControls>();
            track.feed = std::make_shared<PlayerFeed>(1024, 100000);
            track.feed->ring.write(frames.data(), frames.size());
            track.chain.push_back({std::make_shared<Counter>(), std::make_shared<std::atomic<bool>>(k == 1)});
            plan->tracks.push_back(std::move(track));
        }
        GraphTrack streamedTrack;
        streamedTrack.controls = std::make_shared<TrackControls>();
        streamedTrack.feed = streamed;
        plan->tracks.push_back(std::move(streamedTrack));
        plan->masterChain.push_back({std::make_shared<Counter>(), nullptr});
        const GraphPlan* published = plan.get();
        graph.publish(std::move(plan));
        check(graph.currentPlan() == published, "the published plan is current");
        if (round % 3 == 0) graph.start(graph.renderedFrame() + 64);
        if (round % 7 == 0) graph.stop();
        if (round % 11 == 0) graph.armOnset();
        graph.setMasterVolume(0.5f + static_cast<float>(round % 2) * 0.25f);
        for (const auto& t : published->tracks) {
            t.controls->volume.store(0.9f);
            t.controls->pan.store(-0.1f);
            if (!t.chain.empty()) t.chain[0].bypassed->store(round % 2 == 0);
            TrackMeter m;
            t.controls->meter.read(m);
            check(m.peak >= 0 && m.rms >= 0 && m.rms <= m.peak + 1e-6f, "a track reading is whole");
        }
        StereoMeter master;
        graph.readMasterMeter(master);
        check(master.leftRMS <= master.leftPeak + 1e-6f, "a master reading is whole");
        SpectrumWindow window;
        if (graph.readSpectrumWindow(window)) {
            // One block's frames share one value pattern; a torn copy would mix windows of different ends.
            check(window.endFrame % 128 == 0, "a spectrum window is whole");
        }
        OnsetReport onset;
        graph.readOnset(onset);
        if (round % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    quit.store(true);
    audio.join();
    reader.join();
    check(graph.collect() == 0, "every retired plan is freed once the real-time thread has stopped");
    std::printf("%s\n", failures == 0 ? "tsan engine check passed" : "tsan engine check FAILED");
    return failures == 0 ? 0 : 1;
}
