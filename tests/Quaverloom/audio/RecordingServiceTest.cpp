#include "AudioTestSupport.h"
#include "OutsideAudioFolder.h"

#include "audio/AudioFile.h"
#include "audio/AudioInputService.h"
#include "audio/AudioRecordingService.h"
#include "storage/StorageError.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <QThread>

#include <cmath>

namespace qv {
namespace {

struct RecordingEvents : AudioRecordingDelegate {
    struct Fragment {
        Uuid clip;
        std::filesystem::path url;
        double duration, offset;
    };
    std::vector<Fragment> fragments;
    std::vector<std::string> order;
    double total = -1;
    void recordingDidWriteFragment(const Uuid& clip, const std::filesystem::path& url, double duration, double offset) override {
        fragments.push_back({clip, url, duration, offset});
        order.push_back("fragment");
    }
    void recordingDidFinish(double t) override {
        total = t;
        order.push_back("finish");
    }
    void recordingDidFail(const std::exception& e) override { order.push_back(std::string("fail: ") + e.what()); }
    void recordingTimeDidUpdate(double) override {}
};

class Recording : public ::testing::Test {
protected:
    test::SongFolder song;
    RecordingEvents events;
    ManualAudioDevice* device = nullptr;
    int deviceChannels = 2;
    MicrophoneAuthorization authorization = MicrophoneAuthorization::authorized;
    AudioRecordingService service{[this] {
                                      auto d = std::make_unique<ManualAudioDevice>();
                                      device = d.get();
                                      return d;
                                  },
                                  [this] { return deviceChannels; }, [this] { return authorization; }};
    Uuid clipA = Uuid::random(), clipB = Uuid::random();

    void SetUp() override { service.delegate = &events; }
    void TearDown() override { service.delegate = nullptr; }

    // Feeds `seconds` of input in blocks of `block` frames, each once the writer's backlog is down to
    // `backlog`: channel c carries c + 1 + frame / 1e7 (every frame distinct).
    void capture(double seconds, std::uint32_t block = 4800, std::size_t backlog = 48000) {
        const auto frames = static_cast<std::int64_t>(seconds * 48000);
        std::int64_t done = 0;
        while (done < frames) {
            const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(block, frames - done));
            std::vector<std::vector<float>> input(2, std::vector<float>(n));
            for (std::uint32_t i = 0; i < n; ++i)
                for (int c = 0; c < 2; ++c) input[c][i] = static_cast<float>(c + 1) / 4 + static_cast<float>(fed_ + i) / 1e7f;
            device->render(n, &input);
            fed_ += n;
            done += n;
            // Let the writer keep up, as a real device's pace would.
            while (service.captureBacklogFrames() > backlog) QThread::msleep(1);
        }
    }
    std::int64_t fed_ = 0;
};

TEST_F(Recording, SplitTable) {
    struct Row {
        double seconds;
        std::vector<std::int64_t> frames;
    };
    for (const Row& row : {Row{25, {480000, 480000, 240000}}, Row{20, {480000, 480000}}, Row{0, {}}, Row{3, {144000}}}) {
        events = {};
        fed_ = 0;
        const Uuid clip = Uuid::random();
        service.prepareRecording(song.dir.path(), Uuid::random(), {{clip, 1}});
        service.startRecording();
        capture(row.seconds);
        service.stopRecording();
        ASSERT_EQ(events.fragments.size(), row.frames.size()) << row.seconds;
        double offset = 0;
        for (std::size_t i = 0; i < row.frames.size(); ++i) {
            const auto& f = events.fragments[i];
            EXPECT_EQ(f.url, song.file(clip.toString() + "_" + std::to_string(i) + ".wav"));
            AudioFile file = AudioFile::open(f.url);
            EXPECT_EQ(file.frames(), row.frames[i]);
            EXPECT_EQ(file.channels(), 1);
            EXPECT_DOUBLE_EQ(f.duration, row.frames[i] / 48000.0);
            EXPECT_DOUBLE_EQ(f.offset, offset);
            offset += f.duration;
        }
        EXPECT_DOUBLE_EQ(events.total, row.seconds);
        EXPECT_EQ(events.order.back(), "finish");
        // Nothing temporary is left behind.
        for (const auto& entry : std::filesystem::directory_iterator(song.audio))
            EXPECT_EQ(entry.path().filename().string().rfind("temp_", 0), std::string::npos);
    }
}

TEST_F(Recording, TwoTracksOnTwoChannelsEachGetTheirOwnInput) {
    service.prepareRecording(song.dir.path(), Uuid::random(), {{clipA, 0}, {clipB, 1}});
    service.startRecording();
    capture(0.5);
    service.stopRecording();
    ASSERT_EQ(events.fragments.size(), 2u);
    for (const auto& [clip, level] : {std::pair{clipA, 0.25f}, std::pair{clipB, 0.5f}}) {
        const auto file = song.file(clip.toString() + "_0.wav");
        const AudioBuffer b = AudioFile::open(file).readRange();
        ASSERT_EQ(b.frames(), 24000);
        // 24-bit: values within one step of what came in.
        EXPECT_NEAR(b.at(0, 0), level, 1.5 / 8388608);
        EXPECT_NEAR(b.at(23999, 0), level + 23999 / 1e7f, 1.5 / 8388608);
    }
    EXPECT_EQ(events.order, (std::vector<std::string>{"fragment", "fragment", "finish"}));
}

TEST_F(Recording, FragmentSamplesAreTwentyFourBitScaledAndClipped) {
    service.prepareRecording(song.dir.path(), Uuid::random(), {{clipA, 0}});
    service.startRecording();
    const std::vector<float> values{0.5f, -1.0f, 1.0f, 2.0f, -0.25f, 1.0f / 8388608.0f};
    std::vector<std::vector<float>> input{values, values};
    device->render(static_cast<std::uint32_t>(values.size()), &input);
    service.stopRecording();
    SF_INFO info{};
    SNDFILE* f = sf_open(song.file(clipA.toString() + "_0.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.samplerate, 48000);
    std::vector<int> raw(values.size());
    EXPECT_EQ(sf_read_int(f, raw.data(), static_cast<sf_count_t>(raw.size())), static_cast<sf_count_t>(raw.size()));
    sf_close(f);
    for (int& x : raw) x >>= 8;
    EXPECT_EQ(raw, (std::vector<int>{4194304, -8388608, 8388607, 8388607, -2097152, 1}));
}

TEST_F(Recording, RefusalsBeforeTheCountIn) {
    struct Case {
        MicrophoneAuthorization authorization;
        int channels;
        std::int64_t channel;
        RecordingError::Kind kind;
        const char* message;
    };
    for (const Case& c : {Case{MicrophoneAuthorization::notDetermined, 2, 0, RecordingError::Kind::permissionDenied,
                               "Microphone permission denied"},
                          Case{MicrophoneAuthorization::denied, 2, 0, RecordingError::Kind::permissionDenied,
                               "Microphone permission denied"},
                          Case{MicrophoneAuthorization::authorized, 2, 2, RecordingError::Kind::inputNodeUnavailable,
                               "Audio input not available"},
                          Case{MicrophoneAuthorization::authorized, 0, 0, RecordingError::Kind::inputNodeUnavailable,
                               "Audio input not available"}}) {
        authorization = c.authorization;
        deviceChannels = c.channels;
        try {
            service.prepareRecording(song.dir.path(), Uuid::random(), {{clipA, 0}, {clipB, c.channel}});
            ADD_FAILURE() << "prepared";
        } catch (const RecordingError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(service.device(), nullptr);
    }
    try {
        service.startRecording();
        ADD_FAILURE() << "started unprepared";
    } catch (const RecordingError& e) {
        EXPECT_EQ(e.kind(), RecordingError::Kind::engineSetupFailed);
    }
    service.stopRecording(); // not recording: reports nothing
    EXPECT_TRUE(events.order.empty());
}

TEST_F(Recording, ALostTakeIsReportedAsAFailureBeforeTheFinish) {
    // A fragment name already taken: the split fails after the first clip's file and keeps the
    // temporary recording.
    std::ofstream(song.file(clipB.toString() + "_0.wav")) << "someone else's";
    service.prepareRecording(song.dir.path(), Uuid::random(), {{clipA, 0}, {clipB, 1}});
    service.startRecording();
    capture(0.2);
    service.stopRecording();
    ASSERT_EQ(events.order.size(), 3u);
    EXPECT_EQ(events.order[0], "fragment");
    EXPECT_EQ(events.order[1].rfind("fail: ", 0), 0u);
    EXPECT_EQ(events.order[2], "finish");
    int temporary = 0;
    for (const auto& entry : std::filesystem::directory_iterator(song.audio))
        temporary += entry.path().filename().string().rfind("temp_", 0) == 0 && entry.path().extension() == ".wav";
    EXPECT_EQ(temporary, 1);
    std::ifstream in(song.file(clipB.toString() + "_0.wav"));
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "someone else's");
}

// Faults: an overrun goes unreported, or the frames it lost are left out, so everything after it
// lands early on the timeline. The ring holds 2,400 frames: a hand-over longer than that is lost
// whatever the writer's pace (with the usual ring, a writer that kept up on a loaded machine hid the
// overrun), and a shorter block into a drained ring never is.
TEST_F(Recording, ACaptureThatOverrunsItsRingIsReportedAsLostAndKeepsItsTime) {
    service.captureRingSeconds = 0.05;
    service.prepareRecording(song.dir.path(), Uuid::random(), {{clipA, 0}});
    service.startRecording();
    std::vector<std::vector<float>> whole(2, std::vector<float>(1200, 0.5f));
    for (int i = 0; i < 4; ++i) {
        device->render(1200, &whole);
        while (service.captureBacklogFrames() > 0) QThread::msleep(1);
    }
    // The rest of ten seconds in one block.
    std::vector<std::vector<float>> input(2, std::vector<float>(475200, 0.5f));
    device->render(475200, &input);
    while (service.captureBacklogFrames() > 0) QThread::msleep(1);
    fed_ = 480000;
    capture(0.5, 1200, 0);
    service.stopRecording();
    ASSERT_GE(events.order.size(), 2u);
    EXPECT_EQ(events.order[events.order.size() - 2], "fail: The recording fell behind the input and lost audio");
    EXPECT_EQ(events.order.back(), "finish");
    EXPECT_DOUBLE_EQ(events.total, 10.5);
    ASSERT_EQ(events.fragments.size(), 2u);
    EXPECT_DOUBLE_EQ(events.fragments[1].offset, 10.0);
    // The frames after the overrun are where they were played; the lost ones are silence.
    std::vector<float> head(2), first(480000);
    AudioFile::open(events.fragments[1].url).read(0, head);
    EXPECT_NEAR(head[0], 0.25 + 480000 / 1e7, 2e-7);
    EXPECT_NEAR(head[1], 0.25 + 480001 / 1e7, 2e-7);
    AudioFile::open(events.fragments[0].url).read(0, first);
    EXPECT_EQ(first.front(), 0.5f);
    EXPECT_EQ(std::count(first.begin(), first.end(), 0.5f) + std::count(first.begin(), first.end(), 0.0f), 480000);
    EXPECT_GT(std::count(first.begin(), first.end(), 0.0f), 0);
}

TEST_F(Recording, AnAbandonedRecordingLeavesNoFile) {
    service.prepareRecording(song.dir.path(), Uuid::random(), {{clipA, 0}});
    service.startRecording();
    capture(0.1);
    service.stopEngine();
    service.cleanup();
    EXPECT_TRUE(std::filesystem::is_empty(song.audio));
    EXPECT_TRUE(events.order.empty());
}

// Catches: the temporary take or the fragments written into the song's audio folder without
// storage's link check, so a folder linked outside the song receives the take.
TEST_F(Recording, AnAudioFolderLinkedOutsideTheSongReceivesNothing) {
    test::TempDir elsewhere;
    test::OutsideAudioFolder link(elsewhere.path());
    const auto capture = test::writeSignal(song.dir.path() / "capture.wav", 48000, 4800, [](std::int64_t) { return 0.5f; });
    link.watch();
    const auto expectRefused = [&](const char* moment, const std::filesystem::path& songFolder,
                                   const std::function<void()>& road) {
        try {
            road();
            ADD_FAILURE() << moment << ": went on through the link";
        } catch (const UnsafePathError& e) {
            EXPECT_EQ(e.what(), "The path " + std::filesystem::canonical(link.outside).string() + " lies outside " +
                                    std::filesystem::canonical(songFolder).string() + ".")
                << moment;
        }
    };
    // Before anything is captured.
    expectRefused("prepare", link.song, [&] { service.prepareRecording(link.song, Uuid::random(), {{clipA, 0}}); });
    EXPECT_FALSE(service.hasEngine());
    // The folder linked away once prepared: no temporary take goes there.
    service.prepareRecording(song.dir.path(), Uuid::random(), {{clipA, 0}});
    std::filesystem::remove(song.audio);
    std::filesystem::create_directory_symlink(link.outside, song.audio);
    expectRefused("start", song.dir.path(), [&] { service.startRecording(); });
    EXPECT_FALSE(service.isRecording());
    // The pieces of a capture.
    int written = 0;
    expectRefused("split", link.song, [&] {
        splitRecording(capture, link.song, {{clipA, 0}}, 10.0, [&](auto&&...) { ++written; });
    });
    EXPECT_EQ(written, 0);
    EXPECT_EQ(link.touched(), std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::is_empty(link.outside));
}

TEST_F(Recording, PermissionAnswerArrivesOnTheEventLoop) {
    bool answered = false, granted = false;
    AudioRecordingService::deliverPermissionResultOnMain(true, [&](bool g) {
        answered = true;
        granted = g;
    });
    EXPECT_FALSE(answered);
    test::processEvents();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(granted);
}

// Faults: a take keeps audio captured before the performer heard its start, or loses some when the
// heard time is unknown or in the past; one heard after the capture's end empties the take; input
// latency ignored or a bad one trusted.
TEST(CaptureAlignment, FramesLeftOutAtTheHead) {
    struct Case {
        std::optional<double> heard, first;
        double inputLatency;
        std::int64_t frames, expected;
    };
    const Case cases[] = {
        {std::nullopt, 10.0, 0.002, 48000, 0},   // nothing monitored: from the start
        {10.5, std::nullopt, 0.002, 48000, 0},   // no block came
        {10.5, 10.0, 0.0, 48000, 24000},         // heard half a second after the capture began
        {10.5, 10.0, 0.002, 48000, 24096},       // and the input hears it 2 ms later still
        {9.0, 10.0, 0.002, 48000, 0},            // heard before the capture began
        {12.0, 10.0, 0.0, 48000, 0},             // after the end: kept whole, never emptied
        {11.0, 10.0, 0.0, 48000, 0},             // the last frame too
        {10.99, 10.0, 0.0, 48000, 47520},        // one frame short of it: aligned
        {10.5, 10.0, -1.0, 48000, 24000},        // a negative latency counts 0
        {10.5, 10.0, std::nan(""), 48000, 24000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(alignmentSkipFrames(c.heard, c.first, c.inputLatency, 48000, c.frames), c.expected)
            << c.heard.value_or(-1) << " " << c.first.value_or(-1) << " " << c.inputLatency;
}

TEST(AudioInput, ChannelsAndNames) {
    struct Case {
        std::optional<InputDeviceInfo> info;
        std::vector<std::string> names;
        std::string deviceName;
    };
    for (const Case& c : {Case{std::nullopt, {}, "No Input Device"},
                          Case{InputDeviceInfo{"Interface", 4, {}}, {"Input 1", "Input 2", "Input 3", "Input 4"}, "Interface"},
                          Case{InputDeviceInfo{"", 2, {"Mic", ""}}, {"Mic", "Input 2"}, ""},
                          Case{InputDeviceInfo{"Empty", 0, {}}, {}, "Empty"}}) {
        AudioInputService service([&] { return c.info; });
        std::vector<std::string> names;
        for (std::size_t i = 0; i < service.availableChannels().size(); ++i) {
            EXPECT_EQ(service.availableChannels()[i].index, static_cast<std::int64_t>(i));
            names.push_back(service.availableChannels()[i].name);
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(service.deviceName(), c.deviceName);
    }
}

} // namespace
} // namespace qv
