#include "WaveformFixtures.h"

#include "CaptureStdout.h"
#include "OutsideAudioFolder.h"
#include "TempDir.h"
#include "audio/AudioFileError.h"
#include "visual/WaveformDataLoader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <random>

namespace qv {
namespace {

using test::plainPeaks;
using test::writeFragment;
using Fragment = ProjectState::Fragment;

std::vector<float> constant(std::size_t n, float v) {
    return std::vector<float>(n, v);
}

std::vector<float> sampleValues(const WaveformData& data) {
    std::vector<float> v;
    for (const auto& p : data.peaks) {
        EXPECT_EQ(p.min, p.max); // one sample per peak in these layouts
        v.push_back(p.min);
    }
    return v;
}

void expectSame(const WaveformData& got, const WaveformData& want) {
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.samplesPerPeak, want.samplesPerPeak);
    EXPECT_EQ(got.sampleRate, want.sampleRate);
    EXPECT_DOUBLE_EQ(got.duration, want.duration);
    ASSERT_EQ(got.peaks.size(), want.peaks.size());
    for (std::size_t i = 0; i < got.peaks.size(); ++i)
        ASSERT_EQ(got.peaks[i], want.peaks[i]) << "peak " << i;
}

class WaveformLoaderTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::filesystem::path audio = dir / "audio";
    Uuid clip = Uuid::random();
    void SetUp() override { std::filesystem::create_directories(audio); }
    WaveformData load(const std::vector<Fragment>& f, int target = 1 << 20, WaveformDataLoader::Limits limits = {}) {
        return WaveformDataLoader(limits).load(clip, f, audio, target);
    }
};

TEST_F(WaveformLoaderTest, LayoutsOnOneTimeline) {
    // A gap: 0.5 s at 0 s and at 1 s, silence between.
    {
        const auto a = writeFragment(audio, "a.wav", 44100, 1, constant(22050, 0.25f), 0.0);
        const auto b = writeFragment(audio, "b.wav", 44100, 1, constant(22050, -0.75f), 1.0);
        const auto data = load({a, b});
        const auto v = sampleValues(data);
        ASSERT_EQ(v.size(), 66150u);
        EXPECT_EQ(v[0], 0.25f);
        EXPECT_EQ(v[22049], 0.25f);
        EXPECT_EQ(v[22050], 0.0f);
        EXPECT_EQ(v[44099], 0.0f);
        EXPECT_EQ(v[44100], -0.75f);
        EXPECT_EQ(v[66149], -0.75f);
        EXPECT_DOUBLE_EQ(data.duration, 1.5);
        EXPECT_EQ(data.samplesPerPeak, 1);
        expectSame(data, plainPeaks(clip, {a, b}, audio, 1 << 20));
    }
    // Overlap: the later fragment in the given order wins, whichever starts first.
    {
        const auto under = writeFragment(audio, "under.wav", 1000, 1, constant(100, 0.5f), 0.0);
        const auto over = writeFragment(audio, "over.wav", 1000, 1, constant(20, -0.5f), 0.05);
        const auto v = sampleValues(load({under, over}));
        ASSERT_EQ(v.size(), 100u);
        EXPECT_EQ(v[49], 0.5f);
        EXPECT_EQ(v[50], -0.5f);
        EXPECT_EQ(v[69], -0.5f);
        EXPECT_EQ(v[70], 0.5f);
        const auto reversed = sampleValues(load({over, under}));
        EXPECT_EQ(reversed, constant(100, 0.5f));
    }
    // Stereo 0.5 / -0.5 averages to silence.
    {
        std::vector<float> lr;
        for (int i = 0; i < 64; ++i)
            lr.insert(lr.end(), {0.5f, -0.5f});
        EXPECT_EQ(sampleValues(load({writeFragment(audio, "lr.wav", 8000, 2, lr, 0.0)})), constant(64, 0.0f));
    }
    // A missing file counts by its recorded duration and adds no samples.
    {
        const auto here = writeFragment(audio, "here.wav", 8000, 1, constant(80, 0.1f), 0.0);
        const Fragment gone{Uuid::random(), clip, "gone.wav", 5.0, 3.0};
        const auto data = load({here, gone});
        EXPECT_DOUBLE_EQ(data.duration, 8.0);
        EXPECT_EQ(data.peaks.size(), 80u);
    }
    // No fragments at all.
    {
        const auto data = load({}, 32768);
        EXPECT_EQ(data.id, clip.toString() + ":32768");
        EXPECT_TRUE(data.peaks.empty());
        EXPECT_EQ(data.samplesPerPeak, 0);
        EXPECT_EQ(data.sampleRate, 44100.0);
        EXPECT_EQ(data.duration, 0.0);
    }
}

TEST_F(WaveformLoaderTest, AnotherRateIsPlacedAndStretchedByTime) {
    // The clip runs at the last file's rate (8000 Hz); the 4000 Hz fragment at 0.01 s starts at
    // sample 80, not 40, and lasts twice its frame count.
    std::vector<float> slow;
    for (int i = 0; i < 10; ++i)
        slow.push_back(static_cast<float>(i + 1) / 16.0f);
    const auto a = writeFragment(audio, "slow.wav", 4000, 1, slow, 0.01);
    const auto b = writeFragment(audio, "fast.wav", 8000, 1, constant(8, -1.0f), 0.0);
    const auto data = load({a, b});
    EXPECT_EQ(data.sampleRate, 8000.0);
    const auto v = sampleValues(data);
    ASSERT_EQ(v.size(), 100u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(v[i], -1.0f);
    for (int i = 8; i < 80; ++i)
        EXPECT_EQ(v[i], 0.0f) << i;
    for (int i = 80; i < 100; ++i)
        EXPECT_EQ(v[i], slow[(i - 80) / 2]) << i;
}

TEST_F(WaveformLoaderTest, HostileFragmentsAreLeftOut) {
    const auto good = writeFragment(audio, "good.wav", 8000, 1, constant(40, 0.5f), 0.0);
    std::vector<Fragment> fragments{good};
    for (const double offset : {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                1e300}) {
        auto f = writeFragment(audio, "h" + std::to_string(fragments.size()) + ".wav", 8000, 1, constant(40, -1.0f), 0.0);
        f.offsetInClip = offset;
        fragments.push_back(f);
    }
    // Names that leave the song folder count as missing files, however they are spelled.
    writeFragment(dir.path(), "outside.wav", 8000, 1, constant(40, -1.0f), 0.0);
    test::TempDir elsewhere;
    writeFragment(elsewhere.path(), "outside.wav", 8000, 1, constant(40, -1.0f), 0.0);
    std::filesystem::create_symlink(elsewhere / "outside.wav", audio / "link.wav");
    fragments.push_back({Uuid::random(), clip, "../outside.wav", 0.0, 0.5});
    fragments.push_back({Uuid::random(), clip, "link.wav", 0.0, 0.25});
    fragments.push_back({Uuid::random(), clip, "", 0.0, 0.125});
    WaveformData data;
    const auto out = test::captureStdout([&] { data = load(fragments); });
    EXPECT_EQ(sampleValues(data), constant(40, 0.5f));
    EXPECT_DOUBLE_EQ(data.duration, 0.5); // the unsafe names by their records; the bad offsets not at all
    EXPECT_NE(out.find("[Waveform] WARN: Fragment " + fragments[1].id.toString() + " left out"), std::string::npos) << out;
    EXPECT_NE(out.find(fragments[4].id.toString() + " left out: it starts beyond"), std::string::npos) << out;

    // A file past the length limit is never read.
    const auto big = writeFragment(audio, "big.wav", 8000, 1, constant(1000, -1.0f), 0.0);
    const auto limited = test::captureStdout([&] { data = load({good, big}, 1 << 20, {.maxFileFrames = 1000}); });
    EXPECT_EQ(sampleValues(data), constant(40, 0.5f));
    EXPECT_NE(limited.find("its file is too long (1000 frames)"), std::string::npos) << limited;
}

// Catches: the file checked only against the audio folder resolved through its link, so an audio
// folder linked outside the song draws the outside file.
TEST(WaveformOutsideFolder, AnAudioFolderLinkedOutsideTheSongIsNeverOpened) {
    test::TempDir dir;
    test::OutsideAudioFolder link(dir.path());
    const Uuid clip = Uuid::random();
    const auto fragment = writeFragment(link.outside, "take.wav", 8000, 1, constant(40, -1.0f), 0.0);
    const auto before = link.contents();
    link.watch();
    WaveformData data;
    const auto out = test::captureStdout([&] { data = WaveformDataLoader().load(clip, {fragment}, link.song / "audio", 64); });
    EXPECT_TRUE(data.peaks.empty());
    EXPECT_NE(out.find("[Waveform] WARN: Fragment " + fragment.id.toString() + " not read: The path " +
                       std::filesystem::canonical(link.outside).string() + " lies outside " +
                       std::filesystem::canonical(link.song).string()),
              std::string::npos)
        << out;
    EXPECT_EQ(link.touched(), std::vector<std::string>{});
    EXPECT_EQ(link.contents(), before);
}

TEST_F(WaveformLoaderTest, AFileFailingMidwayIsLeftOutWhole) {
    // A FLAC cut in half opens with its whole length and fails when read past the cut. It lies over
    // a fragment that must show through wherever it would have been heard, whichever thread reads
    // which part of it.
    const auto beneath = writeFragment(audio, "beneath.wav", 8000, 1, constant(8000, 0.25f), 0.0);
    AudioBuffer noise; // incompressible, so half the file is half the audio
    noise.format = {8000, 1};
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(-1, 1);
    for (int i = 0; i < 4000; ++i)
        noise.samples.push_back(value(rng));
    writeAudioFile(audio / "cut.flac", noise, AudioContainer::flac, SampleFormat::pcm16);
    std::filesystem::resize_file(audio / "cut.flac", std::filesystem::file_size(audio / "cut.flac") / 2);
    ASSERT_EQ(AudioFile::open(audio / "cut.flac").frames(), 4000);
    EXPECT_THROW(AudioFile::open(audio / "cut.flac").readRange(), AudioFileError);
    const struct {
        double offset;           // of the cut fragment, in seconds
        std::int64_t splitFrom;  // samples to read from which a second thread takes the later half
    } cases[] = {{0.0, std::int64_t{1} << 40}, {0.0, 0}, {0.25, 0}, {0.5, 0}};
    for (const auto& c : cases) {
        const Fragment cut{Uuid::random(), clip, "cut.flac", c.offset, 0.5};
        const auto data = load({beneath, cut}, 1 << 20, {.chunkFrames = 1000, .splitSamples = c.splitFrom});
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " split from " + std::to_string(c.splitFrom));
        EXPECT_EQ(sampleValues(data), constant(8000, 0.25f));
        expectSame(data, plainPeaks(clip, {beneath, cut}, audio, 1 << 20));
    }
}

TEST_F(WaveformLoaderTest, RandomLayoutsMatchTheWholeClipArray) {
    // QV_LAYOUT_SEED=n runs other layouts.
    const char* seed = std::getenv("QV_LAYOUT_SEED");
    std::mt19937 rng(seed ? static_cast<unsigned>(std::stoul(seed)) : 2024u);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::uniform_real_distribution<float> value(-1, 1);
    for (int layout = 0; layout < 150; ++layout) {
        const int rate = pick(0, 1) ? 8000 : 11025;
        std::vector<Fragment> fragments;
        const int count = pick(0, 6);
        for (int i = 0; i < count; ++i) {
            const std::string name = "l" + std::to_string(layout) + "_" + std::to_string(i) + ".wav";
            const int channels = pick(1, 3);
            std::vector<float> samples(static_cast<std::size_t>(pick(0, 3000) * channels));
            for (auto& s : samples)
                s = value(rng);
            const double offset = pick(0, 4) == 0 ? 0.0 : pick(0, 6000) / static_cast<double>(rate) + pick(0, 9) * 1e-5;
            auto f = writeFragment(audio, name, rate, channels, samples, offset, clip);
            if (pick(0, 7) == 0) std::filesystem::remove(audio / name);
            fragments.push_back(f);
        }
        const int target = std::vector<int>{1, 7, 64, 1000, 32768}[static_cast<std::size_t>(pick(0, 4))];
        // Blocks of any size; the clip read by one thread, or split between two anywhere.
        const WaveformDataLoader::Limits limits{.chunkFrames = pick(1, 700),
                                                .splitSamples = pick(0, 2) == 0 ? std::int64_t{1} << 40 : pick(0, 4000)};
        const auto got = WaveformDataLoader(limits).load(clip, fragments, audio, target);
        SCOPED_TRACE("layout " + std::to_string(layout) + " target " + std::to_string(target) + " split from " +
                     std::to_string(limits.splitSamples));
        expectSame(got, plainPeaks(clip, fragments, audio, target));
        if (HasFatalFailure()) return;
    }
}

} // namespace
} // namespace qv
