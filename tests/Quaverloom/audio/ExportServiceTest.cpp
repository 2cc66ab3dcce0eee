/*
 * Tests the export service and its WAV writer: the writer's 24-bit values and temporary file,
 * where a mix or a single track places its fragments with volume, pan and plug-in chains, the
 * progress reports, the choice of sample rate, what a failed export leaves behind, the refusal of
 * an audio folder linked outside the song, and fragment sequence numbers. The Export fixture gives
 * each test its own song folder, a service whose effects come from the test factory (subtype 1
 * delays, subtype 2 gains), and an out.wav to write; constant() writes fixtures at 1000 Hz so a
 * frame is a millisecond, and result() reads the whole export back.
 */
#include "AudioTestSupport.h"
#include "OutsideAudioFolder.h"

#include "audio/AudioExportService.h"
#include "audio/AudioFile.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fstream>

namespace qv {
namespace {

// The raw 24-bit values of a stereo file, interleaved.
std::vector<int> rawSamples(const std::filesystem::path& path, SF_INFO* infoOut = nullptr) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    // A file that will not open fails the test and yields no samples, so the caller's comparison
    // fails instead of reading through a null handle.
    EXPECT_NE(f, nullptr);
    if (!f) return {};
    std::vector<int> v(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_int(f, v.data(), info.frames);
    sf_close(f);
    // libsndfile scales samples read as int to the full 32-bit range, so the arithmetic shift by 8
    // gives back the 24-bit value: 0x40000000 becomes 4194304.
    for (int& x : v) x >>= 8;
    if (infoOut) *infoOut = info;
    return v;
}

std::string headerTag(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Zero-filled, so a file shorter than four bytes yields NULs rather than stale bytes.
    char tag[4] = {};
    in.read(tag, 4);
    return std::string(tag, 4);
}

class Export : public ::testing::Test {
protected:
    test::SongFolder song;
    AudioExportService service{test::testEffects()};
    std::filesystem::path out = song.dir.path() / "out.wav";

    // At the default rate of 1000, `frames` is also the length in milliseconds.
    void constant(const std::string& name, float value, std::int64_t frames, int rate = 1000) {
        test::writeSignal(song.file(name), rate, frames, [=](std::int64_t) { return value; });
    }
    AudioBuffer result() { return AudioFile::open(out).readRange(); }
};

TEST_F(Export, WriterValuesReadBackAsTwentyFourBitIntegers) {
    {
        ExportWavWriter writer(out, 48000);
        const float left[] = {0.5f, -1.0f, 1.0f, 2.0f, 0.0f};
        const float right[] = {-0.5f, -2.0f, 0.25f, 1e-9f, 1.0f / 8388608.0f};
        writer.write(left, right, 5);
        writer.commit();
    }
    SF_INFO info{};
    // Interleaved left, right per frame, full scale 2^23: 0.5 gives 4194304, -1 and -2 both give
    // -8388608, 1 and 2 both clip to 8388607, 0.25 gives 2097152, 1e-9 rounds to 0 and 2^-23 gives
    // exactly 1.
    EXPECT_EQ(rawSamples(out, &info),
              (std::vector<int>{4194304, -4194304, -8388608, -8388608, 8388607, 2097152, 8388607, 0, 0, 1}));
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
    EXPECT_EQ(headerTag(out), "RIFF"); // plain WAV while it fits
}

TEST_F(Export, MixPlacesFragmentsWhereTheyPlayWithPanAndSilenceForMissingOnes) {
    constant("a_0.wav", 0.5f, 500);
    constant("a_2.wav", 0.25f, 300);
    constant("b_0.wav", 0.125f, 1000);
    const std::vector<ExportMixTrack> tracks{
        {Uuid::random(), {{"a_2.wav", 2.0, 0.2}, {"a_0.wav", 0.0, 0.5}, {"a_1.wav", 1.0, 0.5}}, 1.0, -0.5, {}},
        {Uuid::random(), {{"b_0.wav", 0.25, 0.5}}, 2.0, 1.0, {}}};
    const std::string log = test::captureStdout([&] { service.exportMix(tracks, song.audio, out, true); });
    EXPECT_NE(log.find("[Export] WARN: Fragment not found: a_1.wav"), std::string::npos);
    // 2200 frames is 2.2 s at the fixture rate of 1000.
    EXPECT_NE(log.find("[Export] INFO: Writing 2200 frames (2.2 seconds) to file"), std::string::npos);
    const AudioBuffer b = result();
    ASSERT_EQ(b.frames(), 2200); // a_2 ends at 2.0 s + 0.2 s (its duration, shorter than the file)
    struct Probe {
        std::int64_t frame;
        float left, right;
    };
    // Pan -0.5 halves the right side, so a_0 (0.5) gives 0.5 left and 0.25 right over frames 0 to
    // 499; b_0 enters at 250 at volume 2 and pan 1, adding 0.25 on the right only until 750; a_1's
    // slot at 1000 stays silent; a_2 plays 0.25 and 0.125 from 2000 to 2199.
    for (const Probe& p : {Probe{0, 0.5f, 0.25f}, Probe{249, 0.5f, 0.25f}, Probe{250, 0.5f, 0.25f + 0.25f},
                           Probe{499, 0.5f, 0.5f}, Probe{500, 0.0f, 0.25f}, Probe{749, 0.0f, 0.25f},
                           Probe{750, 0.0f, 0.0f}, Probe{1999, 0.0f, 0.0f}, Probe{2000, 0.25f, 0.125f},
                           Probe{2199, 0.25f, 0.125f}}) {
        EXPECT_NEAR(b.at(p.frame, 0), p.left, 1e-6) << p.frame;
        EXPECT_NEAR(b.at(p.frame, 1), p.right, 1e-6) << p.frame;
    }
}

TEST_F(Export, TrackStartsAtItsEarliestFragmentWithVolumeOnly) {
    constant("t_0.wav", 0.5f, 100);
    constant("t_1.wav", 0.25f, 100);
    // The earliest fragment, at 30.0 s, lands on frame 0 and t_1 on 500; volume 0.5 halves each,
    // giving 0.25 and 0.125, with silence between frame 100 and 499.
    service.exportTrack({{"t_1.wav", 30.5, 0.1}, {"t_0.wav", 30.0, 0.1}}, song.audio, out, 0.5, std::nullopt);
    const AudioBuffer b = result();
    ASSERT_EQ(b.frames(), 600);
    EXPECT_NEAR(b.at(0, 0), 0.25, 1e-6);
    EXPECT_NEAR(b.at(99, 1), 0.25, 1e-6);
    EXPECT_EQ(b.at(100, 0), 0.0f);
    EXPECT_NEAR(b.at(500, 1), 0.125, 1e-6);
}

TEST_F(Export, ChainsSoundAsHeardWithTheirLatencyRemovedAndTheMasterAfterThem) {
    test::writeSignal(song.file("n_0.wav"), 1000, 1000, test::noise);
    const ExportPluginConfig delay{0, 1, 37, false, std::nullopt}, gain{0, 2, 50, false, std::nullopt},
        bypassed{0, 2, 0, true, std::nullopt};
    // The track's 37-frame delay and the master's must both be taken out again, or the export
    // would start 74 frames late; the bypassed gain of 0 must leave the track sounding.
    const std::vector<ExportMixTrack> tracks{{Uuid::random(), {{"n_0.wav", 0.0, 1.0}}, 1.0, 0.0, {delay, bypassed}},
                                             {Uuid::random(), {{"n_0.wav", 0.5, 1.0}}, 1.0, 0.0, {}}};
    // The master gain of 50/100 times the master volume of 0.5 gives the 0.25 the checks expect;
    // the second track ends at 0.5 s + 1.0 s, hence 1500 frames.
    service.exportMix(tracks, song.audio, out, true, {gain, delay}, 0.5);
    const AudioBuffer b = result();
    ASSERT_EQ(b.frames(), 1500);
    // Both tracks line up as if no plug-in delayed them; the master gain plug-in and volume give 0.25.
    for (std::int64_t n : {0, 1, 250, 499})
        EXPECT_NEAR(b.at(n, 0), 0.25 * test::noise(n), 2e-7) << n;
    for (std::int64_t n : {500, 999})
        EXPECT_NEAR(b.at(n, 0), 0.25 * (test::noise(n) + test::noise(n - 500)), 2e-7) << n;
    EXPECT_NEAR(b.at(1499, 1), 0.25 * test::noise(999), 2e-7);
    // Without plug-ins nothing of either chain applies.
    service.exportMix(tracks, song.audio, out, false, {gain}, 1.0);
    // With plug-ins off and master volume 1, frame 3 is the noise itself.
    EXPECT_NEAR(result().at(3, 0), test::noise(3), 2e-7);
}

TEST_F(Export, ProgressCountsReadingThenPlacing) {
    for (const char* name : {"p_0.wav", "p_1.wav", "p_2.wav"}) constant(name, 0.1f, 100);
    std::vector<ExportProgress> reports;
    const auto record = [&](const ExportProgress& p) { reports.push_back(p); };
    service.exportTrack({{"p_0.wav", 0, 0.1}, {"p_1.wav", 0.1, 0.1}, {"p_2.wav", 0.2, 0.1}}, song.audio, out, 1, {}, record);
    // Three fragments make six steps, reading each one and then placing each one, each reported
    // once.
    EXPECT_EQ(reports, (std::vector<ExportProgress>{{1, 6}, {2, 6}, {3, 6}, {4, 6}, {5, 6}, {6, 6}}));
    reports.clear();
    std::filesystem::remove(song.file("p_1.wav"));
    service.exportMix({{Uuid::random(), {{"p_0.wav", 0, 0.1}, {"p_1.wav", 0.1, 0.1}, {"p_2.wav", 0.2, 0.1}}, 1, 0, {}}},
                      song.audio, out, true, {}, 1.0, record);
    // The deleted fragment's step is never reported, so the reports stop at 5 of the 6.
    EXPECT_EQ(reports, (std::vector<ExportProgress>{{1, 6}, {2, 6}, {3, 6}, {4, 6}, {5, 6}}));
    EXPECT_DOUBLE_EQ((ExportProgress{3, 6}.fraction()), 0.5);
    // No steps at all read as 0 done, not as a division by zero.
    EXPECT_EQ((ExportProgress{0, 0}.fraction()), 0.0);
}

// Catches: a progress that counts clips only, so it sits still while a clip renders (and, for a
// song of instruments only, reads done before anything has rendered), or one that goes back.
TEST_F(Export, ProgressFollowsTheFramesRenderedInsideAClip) {
    constant("c_0.wav", 0.1f, 10000);
    // 10000 frames in blocks of 500 give the twenty blocks the checks below count on.
    service.blockFrames = 500;
    const auto instrument = [](int rate, std::int64_t, const EffectFactory&) {
        // An instrument-only track: its bus is built on a graph of 500-frame blocks and carries
        // the same 10000 as the clip.
        return ExportBus{std::make_shared<AudioGraph>(rate, 500), 10000, nullptr};
    };
    struct Case {
        const char* name;
        ExportMixTrack track;
    };
    for (const auto& c : {Case{"one clip", {Uuid::random(), {{"c_0.wav", 0, 10.0}}, 1, 0, {}}},
                          Case{"one instrument", {Uuid::random(), {}, 1, 0, {}, instrument}}}) {
        SCOPED_TRACE(c.name);
        std::vector<ExportProgress> reports;
        service.exportMix({c.track}, song.audio, out, true, {}, 1.0, [&](const ExportProgress& p) { reports.push_back(p); });
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), (ExportProgress{2, 2}));
        // Reading the file (or making the instrument) is the first step, rendering it the second.
        std::vector<double> inside;
        for (std::size_t i = 0; i < reports.size(); ++i) {
            const auto& r = reports[i];
            EXPECT_GE(r.partial, 0.0);
            EXPECT_LT(r.partial, 1.0);
            if (i > 0) { EXPECT_GE(r.fraction(), reports[i - 1].fraction()) << "report " << i; }
            // A fraction strictly between 0.5 and 1 lies inside the rendering step.
            if (r.fraction() > 0.5 && r.fraction() < 1.0) inside.push_back(r.fraction());
        }
        // Twenty blocks of 500 frames: the bar moves with them, a twentieth of the step each.
        ASSERT_GE(inside.size(), 10u);
        // Each block is a twentieth of the step, 0.025 of the whole, so the first report past
        // halfway must come within two blocks of it and the last within two of the end.
        EXPECT_LT(inside.front(), 0.55);
        EXPECT_GT(inside.back(), 0.95);
    }
}

TEST_F(Export, RateComesFromTheFirstReadableFragmentInTimeOrder) {
    test::writeSignal(song.file("x_5.wav"), 44100, 4410, [](std::int64_t n) { return test::sine(n, 441, 44100); });
    test::writeSignal(song.file("y_0.wav"), 48000, 4800, [](std::int64_t n) { return test::sine(n, 441, 48000); });
    std::ofstream(song.file("z_0.wav")) << "not audio";
    const std::string log = test::captureStdout([&] {
        // In time order z_0 (0.0 s) comes first but cannot be read, so x_5 at 0.2 s sets 44.1 kHz;
        // the export ends where y_0 ends, at 0.6 s.
        service.exportMix({{Uuid::random(), {{"y_0.wav", 0.5, 0.1}}, 1, 0, {}},
                           {Uuid::random(), {{"x_5.wav", 0.2, 0.1}, {"z_0.wav", 0.0, 1.0}}, 1, 0, {}}},
                          song.audio, out, true);
    });
    EXPECT_NE(log.find("[Export] WARN: Failed to read fragment z_0.wav: "), std::string::npos);
    SF_INFO info{};
    rawSamples(out, &info);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.frames, 26460); // 0.6 s at 44.1 kHz: the 48 kHz fragment converted, length kept
}

TEST_F(Export, FailureLeavesTheExistingFileUntouched) {
    std::ofstream(out) << "previous export";
    // A fragment that cannot be read throws before the existing file is replaced.
    EXPECT_THROW(service.exportTrack({{"missing_0.wav", 0, 1}}, song.audio, out, 1, std::nullopt), ExportError);
    try {
        // A track with no fragments gives noAudioToExport rather than an empty file.
        service.exportMix({{Uuid::random(), {}, 1, 0, {}}}, song.audio, out, true);
        ADD_FAILURE() << "a mix without fragments exported";
    } catch (const ExportError& e) {
        EXPECT_EQ(e.kind(), ExportError::Kind::noAudioToExport);
        EXPECT_STREQ(e.what(), "No audio to export");
    }
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "previous export");
    // A writer dropped before it completes takes its temporary file with it.
    std::filesystem::path temporary;
    {
        ExportWavWriter writer(out, 1000);
        temporary = writer.temporaryPath();
        // The temporary file sits beside the target and exists as soon as the writer is made.
        EXPECT_EQ(temporary.parent_path(), out.parent_path());
        EXPECT_TRUE(std::filesystem::exists(temporary));
    }
    EXPECT_FALSE(std::filesystem::exists(temporary));
    std::ifstream again(out);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "previous export");
}

// Catches: a fragment named by joining the audio folder and its name, so an audio folder linked
// outside the song is read into the export (or left out without a word).
TEST(ExportOutsideFolder, AnAudioFolderLinkedOutsideTheSongRefusesTheExport) {
    test::TempDir dir;
    test::OutsideAudioFolder link(dir.path());
    test::writeSignal(link.outside / "a_0.wav", 1000, 500, [](std::int64_t) { return 0.5f; });
    const auto before = link.contents();
    const auto out = dir.path() / "out.wav";
    // From here on touched() must stay empty and contents() equal `before`: neither export may
    // read or change anything in the outside folder.
    link.watch();
    AudioExportService service;
    const std::vector<ExportFragment> fragments{{"a_0.wav", 0.0, 0.5}};
    const std::function<void()> roads[] = {
        [&] { service.exportTrack(fragments, link.song / "audio", out, 1, std::nullopt); },
        [&] { service.exportMix({{Uuid::random(), fragments, 1, 0, {}}}, link.song / "audio", out, true); }};
    for (const auto& road : roads) {
        try {
            road();
            ADD_FAILURE() << "exported through a folder outside the song";
        } catch (const ExportError& e) {
            EXPECT_EQ(e.kind(), ExportError::Kind::failedToReadFragment);
            // The message names the canonical outside path and the canonical song folder it
            // escapes.
            EXPECT_EQ(std::string(e.what()), "Failed to read audio fragment: a_0.wav (The path " +
                                                 std::filesystem::canonical(link.outside).string() + " lies outside " +
                                                 std::filesystem::canonical(link.song).string() + ".)");
        }
    }
    // Both refusals leave no out.wav behind.
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(link.touched(), std::vector<std::string>{});
    EXPECT_EQ(link.contents(), before);
}

TEST(ExportNames, FragmentSequenceNumbers) {
    struct Case {
        const char* name;
        std::int64_t number;
    };
    // A number counts only as a whole underscore-separated part before the extension: c_4x.wav and
    // the UUID-like part give 0, the sign of c_-4 is kept, and a name with no such part, or empty,
    // gives 0.
    for (const Case& c : {Case{"c_10.wav", 10}, Case{"c_2.wav", 2}, Case{"plain.wav", 0}, Case{"a_b_7.wav", 7},
                          Case{"x_1E2A0B44-0000-4000-8000-000000000000.wav", 0}, Case{"__3__.wav", 3}, Case{"", 0},
                          Case{"c_-4.wav", -4}, Case{"c_4x.wav", 0}})
        EXPECT_EQ(AudioExportService::fragmentSequenceNumber(c.name), c.number) << c.name;
    // Without a detail the message carries no parenthesized reason, unlike the one checked in the
    // linked-folder test.
    EXPECT_STREQ(ExportError(ExportError::Kind::failedToReadFragment, "a_1.wav").what(),
                 "Failed to read audio fragment: a_1.wav");
}

} // namespace
} // namespace qv
