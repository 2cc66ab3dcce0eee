// The real device path: a JACK server with its dummy driver, started here, and the null device.

#include "AudioTestSupport.h"
#include "JackAnswers.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

namespace qv {
namespace {

// Plays three seconds of noise and follows the reported positions against the frames the device
// rendered, never against the wall clock: a loaded machine renders late, but a position must still be
// the device's own frame count. Each report is bracketed by the device's frame before and after the
// events that made it; all of them must agree on one offset between position and device frame.
void followsTheDeviceFrames(AudioOutput& output) {
    test::SongFolder song;
    test::writeSignal(song.file("n.wav"), 48000, 48000 * 3, test::noise);
    test::PlaybackEvents events;
    AudioPlaybackService service(output);
    service.delegate = &events;
    service.prepare(song.dir.path(), {{Uuid::random(), {{{"n.wav", 0.0, 3.0}}, 1.0, 0.0, {}}}}, {});
    ASSERT_TRUE(service.isPrepared());
    double peak = -100;
    service.onMasterLevelUpdated = [&](const StereoAudioLevel& l) { peak = std::max(peak, static_cast<double>(l.leftPeak)); };

    const int rate = output.sampleRate();
    const std::int64_t block = output.device()->blockFrames();
    QElapsedTimer wall;
    wall.start();
    const std::int64_t frameAtPlay = output.frameTime();
    service.play();
    std::int64_t lowest = std::numeric_limits<std::int64_t>::min(), highest = std::numeric_limits<std::int64_t>::max();
    // Only a guard against a hang: the loop ends on the device's frames, however slowly they come.
    while (output.frameTime() - frameAtPlay < rate * 8 / 10 || events.positions.size() < 10) {
        if (wall.elapsed() > 120000) {
            ADD_FAILURE() << "the device rendered " << output.frameTime() - frameAtPlay << " frames in 120 s";
            break;
        }
        const std::int64_t before = output.frameTime();
        const std::size_t seen = events.positions.size();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // A graph counts a block as rendered before the output does.
        const std::int64_t after = output.frameTime() + block;
        for (std::size_t i = seen; i < events.positions.size(); ++i) {
            const std::int64_t at = std::llround(events.positions[i] * rate);
            lowest = std::max(lowest, before - at - 1);
            highest = std::min(highest, after - at + 1);
        }
    }
    EXPECT_LE(lowest, highest) << "the reported positions drift from the device's frames by "
                               << static_cast<double>(lowest - highest) / rate << " s";
    EXPECT_GE(events.positions.back(), 0.5);
    EXPECT_TRUE(std::is_sorted(events.positions.begin(), events.positions.end()));
    EXPECT_GT(peak, -10.0); // the noise reached the master meter: the device really rendered it

    service.stop();
    const std::size_t reported = events.positions.size();
    const std::int64_t frameAtStop = output.frameTime();
    // The stream keeps running for the next play, and a stopped service reports nothing more.
    EXPECT_TRUE(test::waitUntil([&] { return output.frameTime() >= frameAtStop + rate / 5; }, 120000));
    EXPECT_EQ(events.positions.size(), reported);
    EXPECT_FALSE(service.isPlaying());
    EXPECT_EQ(service.currentPlaybackPosition(), 0.0);
    EXPECT_EQ(events.events, (std::vector<std::string>{"start", "stop"}));
    service.delegate = nullptr;
}

TEST(Devices, NullDevicePacesBlocksOnTheClock) {
    AudioOutput output(std::make_unique<NullAudioDevice>(), {48000, 256, 2, 0});
    QElapsedTimer sinceOpen;
    sinceOpen.start();
    ASSERT_TRUE(output.ensureOpen().empty());
    followsTheDeviceFrames(output);
    // Paced from fixed deadlines after the open: a loaded machine makes it late, never early.
    const std::int64_t rendered = output.frameTime();
    EXPECT_LE(rendered, (sinceOpen.nsecsElapsed() + 1'000'000) * 48 / 1'000'000 + 256);
}

TEST(Devices, RtAudioPlaysThroughAJackServer) {
    test::JackServer server;
    ASSERT_TRUE(test::answers(server)) << "the JACK server never came up";
    auto device = std::make_unique<RtAudioDevice>("jack", true);
    RtAudioDevice* rt = device.get();
    auto output = std::make_unique<AudioOutput>(std::move(device), DeviceConfig{48000, 128, 2, 0});
    ASSERT_TRUE(output->ensureOpen().empty()) << "no JACK stream opened";
    ASSERT_EQ(rt->backend(), "jack");
    EXPECT_EQ(output->sampleRate(), 48000);
    EXPECT_EQ(output->device()->blockFrames(), 128u);
    followsTheDeviceFrames(*output);
}

// Fault caught: the program hanging for good at a start, its output opening on the preparation's
// thread while the main thread asked for the default input: two threads opening and closing JACK
// clients at once deadlock inside the JACK library.
TEST(Devices, TwoThreadsOpeningAndProbingJackAtOnceBothEnd) {
    test::JackServer server;
    ASSERT_TRUE(test::answers(server)) << "the JACK server never came up";

    struct Silence final : AudioCallback {
        void process(const float* const*, int, float* const* out, int channels, std::uint32_t frames) noexcept override {
            for (int c = 0; c < channels; ++c) std::fill_n(out[c], frames, 0.0f);
        }
    } silence;
    std::mutex mutex;
    std::condition_variable changed;
    int ended = 0, opened = 0, probed = 0;
    const auto finish = [&] {
        std::lock_guard lock(mutex);
        ++ended;
        changed.notify_all();
    };
    constexpr int rounds = 100;
    std::thread opener([&] {
        for (int i = 0; i < rounds; ++i) {
            RtAudioDevice device("jack", true);
            if (device.open(DeviceConfig{48000, 256, 2, 0}, &silence).empty() && device.start().empty()) {
                std::lock_guard lock(mutex);
                ++opened;
            }
        }
        finish();
    });
    std::thread prober([&] {
        for (int i = 0; i < rounds; ++i)
            if (RtAudioDevice::defaultInput("jack")) {
                std::lock_guard lock(mutex);
                ++probed;
            }
        finish();
    });
    std::unique_lock lock(mutex);
    // Only a guard against the hang: both end long before it on any machine that is not stuck.
    if (!changed.wait_for(lock, std::chrono::minutes(8), [&] { return ended == 2; })) {
        ADD_FAILURE() << "opening and probing JACK from two threads at once never ended";
        std::fflush(stdout);
        std::_Exit(1); // the stuck threads cannot be joined
    }
    lock.unlock();
    opener.join();
    prober.join();
    EXPECT_EQ(opened, rounds);
    EXPECT_EQ(probed, rounds);
}

} // namespace
} // namespace qv
