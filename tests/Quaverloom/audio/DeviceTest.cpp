// The real device path: a JACK server with its dummy driver, started here, and the null device.

#include "AudioTestSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace qv {
namespace {

// Plays three seconds of noise and follows the reported positions against the wall clock.
void playsInRealTime(AudioOutput& output) {
    test::SongFolder song;
    test::writeSignal(song.file("n.wav"), 48000, 48000 * 3, test::noise);
    test::PlaybackEvents events;
    AudioPlaybackService service(output);
    service.delegate = &events;
    service.prepare(song.dir.path(), {{Uuid::random(), {{{"n.wav", 0.0, 3.0}}, 1.0, 0.0, {}}}}, {});
    ASSERT_TRUE(service.isPrepared());
    double peak = -100;
    service.onMasterLevelUpdated = [&](const StereoAudioLevel& l) { peak = std::max(peak, static_cast<double>(l.leftPeak)); };

    QElapsedTimer wall;
    wall.start();
    service.play();
    ASSERT_TRUE(test::waitUntil([&] { return wall.elapsed() >= 800; }, 3000));
    const double elapsed = static_cast<double>(wall.elapsed()) / 1000.0;
    ASSERT_GT(events.positions.size(), 10u);
    EXPECT_NEAR(events.positions.back(), elapsed, 0.15);
    EXPECT_TRUE(std::is_sorted(events.positions.begin(), events.positions.end()));
    EXPECT_GT(peak, -10.0); // the noise reached the master meter: the device really rendered it

    service.stop();
    const std::size_t reported = events.positions.size();
    const std::int64_t frameAtStop = output.frameTime();
    test::waitUntil([] { return false; }, 150);
    EXPECT_EQ(events.positions.size(), reported);
    EXPECT_FALSE(service.isPlaying());
    EXPECT_EQ(service.currentPlaybackPosition(), 0.0);
    EXPECT_GT(output.frameTime(), frameAtStop); // the stream keeps running for the next play
    EXPECT_EQ(events.events, (std::vector<std::string>{"start", "stop"}));
    service.delegate = nullptr;
}

TEST(Devices, NullDevicePacesBlocksOnTheClock) {
    AudioOutput output(std::make_unique<NullAudioDevice>(), {48000, 256, 2, 0});
    ASSERT_TRUE(output.ensureOpen().empty());
    playsInRealTime(output);
}

class JackServer {
public:
    JackServer() {
        std::mt19937_64 rng(std::random_device{}());
        name_ = "qvtest" + std::to_string(getpid()) + "x" + std::to_string(rng() % 1000000);
        setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        std::vector<std::string> args{"jackd", "--no-realtime", "-n", name_, "-d", "dummy", "-r", "48000", "-p", "128"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "jackd", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~JackServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        unsetenv("JACK_DEFAULT_SERVER");
    }
    bool started() const { return pid_ > 0; }

private:
    std::string name_;
    pid_t pid_ = -1;
};

TEST(Devices, RtAudioPlaysThroughAJackServer) {
    JackServer server;
    ASSERT_TRUE(server.started()) << "jackd could not be started";
    // The server takes a moment to come up; the device opens once it has.
    std::unique_ptr<AudioOutput> output;
    QElapsedTimer wait;
    wait.start();
    while (wait.elapsed() < 10000) {
        auto device = std::make_unique<RtAudioDevice>("jack", true);
        RtAudioDevice* rt = device.get();
        output = std::make_unique<AudioOutput>(std::move(device), DeviceConfig{48000, 128, 2, 0});
        if (output->ensureOpen().empty() && rt->backend() == "jack") break;
        output.reset();
        QThread::msleep(100);
    }
    ASSERT_TRUE(output) << "no JACK stream opened";
    EXPECT_EQ(output->sampleRate(), 48000);
    EXPECT_EQ(output->device()->blockFrames(), 128u);
    playsInRealTime(*output);
}

} // namespace
} // namespace qv
