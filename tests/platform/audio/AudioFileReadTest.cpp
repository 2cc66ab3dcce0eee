/*
 * Checks AudioFile reading against files written with libsndfile or built by the fixtures, with
 * ffmpeg where needed. Each test writes into a TempDir, opens the file with AudioFile::open and
 * reads through readRange or read, then compares against the buffer it wrote. Lossless formats are
 * compared sample by sample, and lossy ones by the level of each channel's tone. Damaged, foreign
 * and cut-short files check which AudioFileError kind is thrown or how many frames survive.
 * framesForSeconds is checked for truncation and saturation.
 */
#include "AudioFixtures.h"

#include "audio/AudioFile.h"
#include "audio/AudioFileError.h"
#include "audio/AudioFileOps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// libsndfile 1.2.0 leaks libvorbis's stream info when it refuses a malformed Ogg file (the
// truncated Ogg below); that leak is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer reads this as a suppression list, one "leak:" pattern per line.
    return "leak:vorbis_info_init\n";
}

namespace qv {
namespace {

using test::TempDir;

// Each instance runs with one FormatCase from test::kFormats.
class ReadsFormat : public ::testing::TestWithParam<test::FormatCase> {};

TEST_P(ReadsFormat, LengthRateChannelsAndContent) {
    const test::FormatCase& fc = GetParam();
    TempDir dir;
    // At 48000 Hz this is 48000 * 3 / 2 + 17 = 72017 frames.
    const std::int64_t frames = fc.format.sampleRate * 3 / 2 + 17; // 1.5 s and an odd tail
    const AudioBuffer written = test::sine(fc.format, frames, {440.0, 1000.0, 3000.0}, {0.5, 0.25, 0.125});
    // The fixture may need ffmpeg to be made, so without it the case is skipped rather than
    // failed.
    if (!test::makeFixture(dir.path(), fc, written)) GTEST_SKIP() << test::kNoFfmpeg;
    const auto path = dir / fc.fileName;

    AudioFile file = AudioFile::open(path);
    // Codecs may pad or trim, so the reported length may differ from the written one by up to the
    // case's frameSlack.
    EXPECT_NEAR(file.frames(), frames, fc.frameSlack);
    EXPECT_EQ(file.info().format, fc.format);
    // Duration must be computed from the frame count actually reported, not the one written.
    EXPECT_DOUBLE_EQ(file.duration(), static_cast<double>(file.frames()) / fc.format.sampleRate);

    const AudioBuffer read = file.readRange();
    // readRange with no range reads the whole file and must return exactly the length open
    // reported.
    ASSERT_EQ(read.frames(), file.frames());
    // A negative tolerance marks a lossy format, whose samples cannot be matched one by one.
    if (fc.tolerance >= 0) {
        for (std::size_t i = 0; i < read.samples.size(); ++i)
            ASSERT_NEAR(read.samples[i], written.samples[i], fc.tolerance) << "sample " << i;
    } else {
        // Lossy: each channel's tone keeps its level and frequency, away from the codec's edges.
        const std::int64_t from = fc.format.sampleRate / 4, to = read.frames() - fc.format.sampleRate / 4;
        // At 48000 Hz the window skips 12000 frames at each end.
        EXPECT_NEAR(test::toneAmplitude(read, 0, 440.0, from, to), 0.5, 0.02);
        EXPECT_NEAR(test::toneAmplitude(read, 1, 1000.0, from, to), 0.25, 0.02);
        EXPECT_LT(test::toneAmplitude(read, 1, 440.0, from, to), 0.01); // channels stay apart
    }
}

// test::formatName turns each FormatCase into the test's name.
INSTANTIATE_TEST_SUITE_P(AudioFile, ReadsFormat, ::testing::ValuesIn(test::kFormats), test::formatName);

// Integer PCM exactly as stored, scaled by 2^-(bits-1), in each container's byte order; a range
// read after the whole file seeks back into it.
TEST(AudioFile, IntegerSamplesInEveryByteOrder) {
    // Each case fixes container, byte order and bit depth, and channel counts from 1 to 4 vary the
    // interleaving.
    const struct {
        const char* fileName;
        int sfFormat;
        int channels;
    } cases[] = {
        {"le16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2},   {"le24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1},
        {"be16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2}, {"be24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 2},
        {"c16.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 1},    {"c24.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_24, 2},
        {"a.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, 2},      {"a.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, 2},
        {"x.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 4},    {"a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const bool sixteen = (c.sfFormat & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
        const int bits = sixteen ? 16 : 24;
        const std::int64_t frames = 200003; // several read chunks
        // Every value, both extremes included, in a spread that differs in every byte.
        std::vector<int> values(static_cast<std::size_t>(frames) * static_cast<std::size_t>(c.channels));
        // span is 2^bits, which is 65536 for 16 bits, so each value lands in [-32768, 32767].
        const std::int64_t span = std::int64_t{1} << bits;
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<int>((static_cast<std::int64_t>(i) * 40503 % span) - span / 2);
        // Indices 1 and 2 are set to the largest and the smallest value the depth holds, 32767 and
        // -32768 at 16 bits.
        values[1] = static_cast<int>(span / 2 - 1);
        values[2] = static_cast<int>(-span / 2);

        const auto path = dir / c.fileName;
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = c.channels;
        info.format = c.sfFormat;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_TRUE(f) << c.fileName << ": " << sf_strerror(nullptr);
        std::vector<int> leftJustified(values.size());
        for (std::size_t i = 0; i < values.size(); ++i)
            leftJustified[i] = static_cast<int>(static_cast<unsigned>(values[i]) << (32 - bits));
        ASSERT_EQ(sf_writef_int(f, leftJustified.data(), frames), frames) << c.fileName;
        sf_close(f);

        AudioFile file = AudioFile::open(path);
        ASSERT_EQ(file.frames(), frames) << c.fileName;
        // At 16 bits 32767 must read as 32767 / 32768 and -32768 as -1.0. These are exact in
        // float, since every value fits the 24-bit significand, which is why ASSERT_EQ is used and
        // not a tolerance.
        const float scale = 1.0f / static_cast<float>(span / 2);
        const AudioBuffer all = file.readRange();
        ASSERT_EQ(all.samples.size(), values.size()) << c.fileName;
        for (std::size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(all.samples[i], static_cast<float>(values[i]) * scale) << c.fileName << " sample " << i;
        // The full read has left the position at the end, so this read must seek back. Its five
        // frames must equal the same frames of the full read, offset by channels per frame.
        const AudioBuffer part = file.readRange({70001, 5});
        ASSERT_EQ(part.frames(), 5) << c.fileName;
        for (std::size_t i = 0; i < part.samples.size(); ++i)
            ASSERT_EQ(part.samples[i], all.samples[70001 * static_cast<std::size_t>(c.channels) + i]) << c.fileName;
    }
}

TEST(AudioFile, RangesFromOutsideAreClampedAndSampleExact) {
    TempDir dir;
    const AudioFormat format{44100, 2};
    const std::int64_t n = 200000; // several read chunks
    const AudioBuffer ramp = test::ramp(format, n);
    test::writeWithSndfile(dir / "r.wav", ramp, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    AudioFile file = AudioFile::open(dir / "r.wav");

    struct Case {
        FrameRange range;
        std::int64_t start, count;
    };
    // Each case gives the requested range and the start and count it must clamp to. A negative
    // start moves to 0 and keeps its count, a count past the end shrinks to what remains (n - 3
    // leaves 3), and a start past the end or a negative count gives nothing. The widest int64
    // range gives the whole file without overflowing.
    const Case cases[] = {
        {{0, std::nullopt}, 0, n},
        {{-5, 10}, 0, 10},
        {{n - 3, 10}, n - 3, 3},
        {{n + 5, 10}, n, 0},
        {{10, -4}, 10, 0},
        {{70000, std::nullopt}, 70000, n - 70000},
        {{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}, 0, n},
    };
    for (const auto& c : cases) {
        const AudioBuffer got = file.readRange(c.range);
        ASSERT_EQ(got.frames(), c.count) << c.range.start;
        for (std::int64_t f = 0; f < c.count; ++f)
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_EQ(got.at(f, ch), ramp.at(c.start + f, ch)) << c.range.start << "+" << f;
    }
    // Backwards and forwards again through the same open file.
    std::vector<float> two(4);
    // two holds two stereo frames, but at n - 1 only one frame remains, so read returns 1.
    EXPECT_EQ(file.read(n - 1, two), 1);
    EXPECT_EQ(two[0], ramp.at(n - 1, 0));
    // Seeking back to frame 1 fills both frames, and since the samples are interleaved, two[2] is
    // frame 2's first channel.
    EXPECT_EQ(file.read(1, two), 2);
    EXPECT_EQ(two[2], ramp.at(2, 0));
}

TEST(AudioFile, M4aSeeksBackwardsAndForwards) {
    const auto ffmpeg = test::findTool("ffmpeg");
    if (!ffmpeg) GTEST_SKIP() << test::kNoFfmpeg;
    TempDir dir;
    test::writeWithSndfile(dir / "s.wav", test::sine({44100, 1}, 88200, {440.0}, {0.5}),
                           SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    ASSERT_TRUE(test::makeM4a(*ffmpeg, dir / "s.wav", dir / "s.m4a"));
    AudioFile file = AudioFile::open(dir / "s.m4a");
    const AudioBuffer whole = file.readRange();
    // The starts are out of order, so reads seek backwards (50000, 1000, 0) and then forwards
    // (87000). Each part must match the whole decode bit for bit.
    for (const std::int64_t start : {50000, 1000, 0, 87000}) {
        const AudioBuffer part = file.readRange({start, 1200});
        // Near the end the count is cut to what the file reports, which for a lossy codec need not
        // be 88200.
        ASSERT_EQ(part.frames(), std::min<std::int64_t>(1200, file.frames() - start));
        for (std::int64_t f = 0; f < part.frames(); ++f)
            ASSERT_EQ(part.at(f, 0), whole.at(start + f, 0)) << start;
    }
}

TEST(AudioFile, FramesForSecondsTruncatesAndSaturates) {
    const std::int64_t cap = std::int64_t{1} << 62;
    struct Case {
        double seconds;
        int rate;
        std::int64_t frames;
    };
    // Seconds times rate is truncated: 4.5 * 48000 = 216000, while 0.99999 s at 1 Hz gives 0.
    // Negative, NaN and zero-rate inputs give 0, and infinity and huge values stop at 2^62.
    const Case cases[] = {
        {4.5, 48000, 216000},
        {0.5, 44100, 22050},
        {0.99999, 1, 0},
        {1.0 / 44100 * 0.999, 44100, 0},
        {-1.0, 44100, 0},
        {std::nan(""), 44100, 0},
        {std::numeric_limits<double>::infinity(), 44100, cap},
        {1e300, 44100, cap},
        {1.0, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(framesForSeconds(c.seconds, c.rate), c.frames) << c.seconds;
}

// Damaged or foreign files give AudioFileError of the stated kind, never a crash or garbage.
TEST(AudioFile, HostileInputsGiveErrors) {
    TempDir dir;
    const AudioFormat format{44100, 2};
    const AudioBuffer tone = test::sine(format, 44100, {440.0}, {0.5});
    using Kind = AudioFileError::Kind;

    test::writeText(dir / "text.wav", "This is not audio at all, just words.\n");
    test::writeText(dir / "text.m4a", "This is not audio at all, just words.\n");
    test::writeText(dir / "empty.wav", "");
    // The two literals are split so that \x18 does not take the following f as another hex digit.
    // The explicit length keeps the leading zero bytes, where the C-string constructor would stop.
    test::writeText(dir / "fake.m4a", std::string("\0\0\0\x18"
                                                  "ftypM4A junk junk junk junk",
                                                  32));
    // A directory with an audio file's name is expected to count as not found.
    std::filesystem::create_directory(dir / "folder.wav");
    test::writeWithSndfile(dir / "header.wav", tone, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // Only 30 bytes remain, too few for the whole WAV header.
    test::truncateFile(dir / "header.wav", 30);
    test::writeWithSndfile(dir / "half.flac", tone, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    // The halved FLAC is expected to fail as readFailed, while the halved Ogg below is expected as
    // unreadable.
    test::truncateFile(dir / "half.flac", std::filesystem::file_size(dir / "half.flac") / 2);
    test::writeWithSndfile(dir / "half.ogg", tone, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    test::truncateFile(dir / "half.ogg", std::filesystem::file_size(dir / "half.ogg") / 2);
    const auto ffmpeg = test::findTool("ffmpeg");
    if (ffmpeg) {
        test::writeWithSndfile(dir / "m.wav", tone, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        ASSERT_TRUE(test::makeM4a(*ffmpeg, dir / "m.wav", dir / "half.m4a"));
        // +faststart moves the index ahead of the audio, so halving that file keeps the index and
        // loses audio (readFailed). The plain file loses its index at the end instead
        // (unreadable).
        ASSERT_TRUE(test::makeM4a(*ffmpeg, dir / "m.wav", dir / "halfFast.m4a", {"-movflags", "+faststart"}));
        test::truncateFile(dir / "half.m4a", std::filesystem::file_size(dir / "half.m4a") / 2);
        test::truncateFile(dir / "halfFast.m4a", std::filesystem::file_size(dir / "halfFast.m4a") / 2);
    }

    struct Case {
        const char* file;
        Kind kind;
    };
    const Case cases[] = {
        {"missing.wav", Kind::notFound},  {"folder.wav", Kind::notFound},     {"text.wav", Kind::unreadable},
        {"text.m4a", Kind::unreadable},   {"empty.wav", Kind::unreadable},    {"fake.m4a", Kind::unreadable},
        {"header.wav", Kind::unreadable}, {"half.flac", Kind::readFailed},    {"half.ogg", Kind::unreadable},
        {"half.m4a", Kind::unreadable},   {"halfFast.m4a", Kind::readFailed},
    };
    for (const auto& c : cases) {
        // Without ffmpeg the truncated M4A files were never made, and they must not be tested as
        // if they were.
        if (!ffmpeg && std::string(c.file).starts_with("half") && std::string(c.file).ends_with(".m4a"))
            continue;
        try {
            AudioFile file = AudioFile::open(dir / c.file);
            // Reading as well as opening is needed, since readFailed damage only shows while
            // decoding.
            file.readRange();
            ADD_FAILURE() << c.file << " was read";
        } catch (const AudioFileError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.file << ": " << e.what();
            // The message must name the file but must not show the temporary directory's full
            // path.
            EXPECT_NE(std::string(e.what()).find(c.file), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find(dir.path().string()), std::string::npos)
                << "no full paths shown";
        }
    }
}

// A WAV cut in its data or an MP3 cut short still reads, as the frames it really holds.
TEST(AudioFile, FilesCutShortReadWhatIsThere) {
    TempDir dir;
    const AudioBuffer tone = test::sine({44100, 2}, 44100, {440.0}, {0.5});
    test::writeWithSndfile(dir / "cut.wav", tone, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // A 44-byte header plus 4 bytes per 16-bit stereo frame: 4047 bytes hold 1000 whole frames,
    // and the 3 bytes of the next frame are dropped.
    test::truncateFile(dir / "cut.wav", 44 + 1000 * 4 + 3); // header, 1000 frames and part of one more
    AudioFile wav = AudioFile::open(dir / "cut.wav");
    EXPECT_EQ(wav.frames(), 1000);
    const AudioBuffer got = wav.readRange();
    ASSERT_EQ(got.frames(), 1000);
    // The last whole frame must be within one 16-bit step of what was written.
    EXPECT_NEAR(got.at(999, 0), tone.at(999, 0), 1.0 / 32768);

    // An MP3's length header still speaks of the whole file: the frames decoded are its length.
    test::writeWithSndfile(dir / "half.mp3", tone, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
    test::truncateFile(dir / "half.mp3", std::filesystem::file_size(dir / "half.mp3") / 2);
    AudioFile mp3 = AudioFile::open(dir / "half.mp3");
    const AudioBuffer half = mp3.readRange();
    EXPECT_EQ(mp3.frames(), half.frames());
    // Half the bytes should give about half of the 44100 frames, within 4410 either way.
    EXPECT_NEAR(static_cast<double>(half.frames()), 44100.0 / 2, 44100.0 / 10);
    // The level is checked 4410 frames (0.1 s) in from each end.
    EXPECT_NEAR(test::toneAmplitude(half, 0, 440.0, 4410, half.frames() - 4410), 0.5, 0.02);
}

} // namespace
} // namespace qv
