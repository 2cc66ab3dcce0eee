/*
 * Checks the file-level operations: `splitAudioFile`, `convertAudioFile` and `loadAudio`. Sources
 * are written into a `TempDir` with libsndfile (or ffmpeg for compressed formats), then read back
 * through `AudioFile::open(...).readRange()`, and container codes are checked with
 * `test::sndfileInfo`. The split and import tests require sample-exact or step-bounded equality
 * with the source as read. The failure tests require a specific `AudioFileError` kind, no part or
 * target left on disk, and an untouched source. Size-capped conversion must produce numbered
 * pieces that join back into the source. `loadAudio` must clamp frame ranges and match in-memory
 * conversion.
 */
#include "AudioFixtures.h"

#include "audio/AudioConverter.h"
#include "audio/AudioFileError.h"
#include "audio/AudioFileOps.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using test::TempDir;
using Kind = AudioFileError::Kind;

// ---- splitting ----

struct SplitSource {
    const char* source;
    int sfFormat;
    AudioFormat format;
    const char* left;
    const char* right;
    // The libsndfile format code each part must have, whatever the source's encoding.
    int sfOutput; // the parts: float at the source's rate and channels, container by extension
};

TEST(SplitAudioFile, SampleExactPartsInTheirContainers) {
    const SplitSource sources[] = {
        {"take.wav",
         SF_FORMAT_WAV | SF_FORMAT_FLOAT,
         {44100, 2},
         "L.wav",
         "R.wav",
         SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"rec.wav",
         SF_FORMAT_WAV | SF_FORMAT_PCM_24,
         {48000, 1},
         "L.wav",
         "R.wav",
         SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"a.caf",
         SF_FORMAT_CAF | SF_FORMAT_PCM_16,
         {22050, 2},
         "L.caf",
         "R.caf",
         SF_FORMAT_CAF | SF_FORMAT_FLOAT},
        {"a.aiff",
         SF_FORMAT_AIFF | SF_FORMAT_PCM_16,
         {96000, 2},
         "L.aiff",
         "R.aiff",
         SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
        // A name without an extension: the parts are named .caf by the caller.
        {"noextension",
         SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         {44100, 1},
         "L.caf",
         "R.caf",
         SF_FORMAT_CAF | SF_FORMAT_FLOAT},
    };
    const std::int64_t n = 150001; // crosses the streaming chunk size
    for (const auto& s : sources) {
        // The split points are one frame from each end, just past the middle (75003), and 65536, a
        // power of two.
        for (const std::int64_t f : {std::int64_t{1}, n / 2 + 3, std::int64_t{65536}, n - 1}) {
            TempDir dir;
            const AudioBuffer audio = test::ramp(s.format, n);
            test::writeWithSndfile(dir / s.source, audio, s.sfFormat);
            const SplitResult r = splitAudioFile(dir / s.source, f, dir / s.left, dir / s.right);
            EXPECT_EQ(r.leftFrames, f);
            EXPECT_EQ(r.rightFrames, n - f);
            EXPECT_EQ(r.source.frames, n);

            const AudioBuffer left = AudioFile::open(dir / s.left).readRange();
            const AudioBuffer right = AudioFile::open(dir / s.right).readRange();
            EXPECT_EQ(test::sndfileInfo(dir / s.left).format, s.sfOutput) << s.source;
            EXPECT_EQ(test::sndfileInfo(dir / s.right).format, s.sfOutput) << s.source;
            ASSERT_EQ(left.format, s.format);
            ASSERT_EQ(right.format, s.format);
            ASSERT_EQ(left.frames(), f) << s.source;
            ASSERT_EQ(right.frames(), n - f) << s.source;
            // Together they are the source as read, frame for frame, with the boundary exactly at f.
            std::vector<float> joined = left.samples;
            joined.insert(joined.end(), right.samples.begin(), right.samples.end());
            ASSERT_EQ(joined, AudioFile::open(dir / s.source).readRange().samples)
                << s.source << " split at " << f;
            EXPECT_TRUE(std::filesystem::exists(dir / s.source)); // the source stays
        }
    }
}

// The fixtures are a valid 16-bit WAV, a text file with a .wav name, and a FLAC cut to half its
// size.
TEST(SplitAudioFile, RefusesCleanlyAndLeavesNoParts) {
    TempDir dir;
    const std::int64_t n = 44100;
    const AudioBuffer tone = test::sine({44100, 2}, n, {440.0}, {0.5});
    test::writeWithSndfile(dir / "s.wav", tone, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    test::writeText(dir / "text.wav", "no audio here\n");
    test::writeWithSndfile(dir / "cut.flac", tone, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    test::truncateFile(dir / "cut.flac", std::filesystem::file_size(dir / "cut.flac") / 2);
    const auto sourceSize = std::filesystem::file_size(dir / "s.wav");

    // Split frames 0 and n are refused, as are −1 and n + 7. So each part must hold at least one
    // frame, and the valid frames are 1 through n − 1. An MP3 part, a FLAC part (no float
    // samples), a part named like the source, and two parts with one name are refused as well.
    const struct {
        const char* source;
        std::int64_t frame;
        const char* left;
        const char* right;
        Kind kind;
    } cases[] = {
        {"s.wav", 0, "L.wav", "R.wav", Kind::invalidArgument},
        {"s.wav", n, "L.wav", "R.wav", Kind::invalidArgument},
        {"s.wav", -1, "L.wav", "R.wav", Kind::invalidArgument},
        {"s.wav", n + 7, "L.wav", "R.wav", Kind::invalidArgument},
        {"missing.wav", 100, "L.wav", "R.wav", Kind::notFound},
        {"text.wav", 100, "L.wav", "R.wav", Kind::unreadable},
        {"cut.flac", n / 8, "L.wav", "R.wav", Kind::readFailed}, // the left part is written, then removed
        {"s.wav", 100, "L.mp3", "R.mp3", Kind::unsupported},
        {"s.wav", 100, "L.wav", "R.flac", Kind::unsupported}, // FLAC holds no float samples
        {"s.wav", 100, "s.wav", "R.wav", Kind::invalidArgument},
        {"s.wav", 100, "L.wav", "L.wav", Kind::invalidArgument},
    };
    for (const auto& c : cases) {
        try {
            splitAudioFile(dir / c.source, c.frame, dir / c.left, dir / c.right);
            ADD_FAILURE() << c.source << " at " << c.frame;
        } catch (const AudioFileError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.source << " at " << c.frame << ": " << e.what();
        }
        // After every refusal, neither part may exist. The source itself is exempt when it is
        // named as a part.
        for (const char* part : {c.left, c.right})
            if (std::string(part) != "s.wav") {
                EXPECT_FALSE(std::filesystem::exists(dir / part)) << c.source << " " << part;
            }
        // The source's size is checked after every case, including the case that names it as the
        // left part.
        EXPECT_EQ(std::filesystem::file_size(dir / "s.wav"), sourceSize);
    }
    // The out-of-range message names the frame and the file's length.
    try {
        splitAudioFile(dir / "s.wav", n, dir / "L.wav", dir / "R.wav");
    } catch (const AudioFileError& e) {
        // The message shows the frame, the half-open range 0..<44100 and the file's name.
        EXPECT_STREQ(e.what(), "Split frame 44100 is out of range (0..<44100) for s.wav");
    }
}

// ---- import conversion ----

class ImportsFormat : public ::testing::TestWithParam<test::FormatCase> {};

// Import writes 16-bit interleaved WAV at the source's rate and channels, every frame of it.
TEST_P(ImportsFormat, SixteenBitWavWithEveryFrame) {
    const test::FormatCase& fc = GetParam();
    TempDir dir;
    const std::int64_t frames = fc.format.sampleRate + 301;
    const AudioBuffer audio = test::sine(fc.format, frames, {440.0, 1000.0, 3000.0}, {0.5, 0.25, 0.125});
    // Compressed fixtures need ffmpeg; without it the case is skipped.
    if (!test::makeFixture(dir.path(), fc, audio)) GTEST_SKIP() << test::kNoFfmpeg;
    // The frame count is taken from the written fixture, since encoders may change the length.
    // `frameSlack` bounds how far it may drift from the generated count.
    const std::int64_t sourceFrames = AudioFile::open(dir / fc.fileName).frames();

    const auto target = dir / "imported_X.wav";
    const ConversionResult r =
        convertAudioFile(dir / fc.fileName, target, {AudioContainer::wav, SampleFormat::pcm16});
    EXPECT_EQ(r.source.frames, sourceFrames);
    EXPECT_EQ(r.output.frames, sourceFrames);
    EXPECT_EQ(r.output.format, fc.format);
    EXPECT_DOUBLE_EQ(r.duration(), static_cast<double>(sourceFrames) / fc.format.sampleRate);
    EXPECT_NEAR(static_cast<double>(sourceFrames), static_cast<double>(frames),
                static_cast<double>(fc.frameSlack));

    // More than two channels name their speakers: WAVE_FORMAT_EXTENSIBLE.
    EXPECT_EQ(test::sndfileInfo(target).format,
              (fc.format.channels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_PCM_16);
    const AudioBuffer source = AudioFile::open(dir / fc.fileName).readRange();
    const AudioBuffer out = AudioFile::open(target).readRange();
    ASSERT_EQ(out.frames(), sourceFrames);
    ASSERT_EQ(out.format, fc.format);
    // 16-bit sources pass through bit for bit; others are rounded to the nearest 16-bit step.
    const bool sixteenBit = (fc.sfFormat & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    // Half a 16-bit step is 0.5 / 32768 ≈ 1.53e-5, plus a little for float rounding.
    const double tolerance = sixteenBit ? 0.0 : 0.5 / 32768 + 1e-9;
    for (std::size_t i = 0; i < out.samples.size(); ++i)
        ASSERT_NEAR(out.samples[i], source.samples[i], tolerance) << fc.name << " sample " << i;
}

INSTANTIATE_TEST_SUITE_P(ConvertAudioFile, ImportsFormat, ::testing::ValuesIn(test::kFormats),
                         test::formatName);

TEST(ConvertAudioFile, ChangesRateAndChannelsInStreamingPieces) {
    TempDir dir;
    const AudioFormat from{48000, 1}, to{44100, 2};
    // 200003 frames, odd and spread over several chunks, so the last chunk is partial.
    const std::int64_t n = 200003; // several chunks
    test::writeWithSndfile(dir / "in.wav", test::sine(from, n, {440.0}, {0.5}),
                           SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const ConversionResult r =
        convertAudioFile(dir / "in.wav", dir / "out.wav",
                         {AudioContainer::wav, SampleFormat::pcm24, to.sampleRate, to.channels});
    EXPECT_EQ(r.output.frames, convertedFrameCount(n, 48000, 44100));
    const AudioBuffer out = AudioFile::open(dir / "out.wav").readRange();
    ASSERT_EQ(out.frames(), r.output.frames);
    ASSERT_EQ(out.format, to);
    for (int c = 0; c < 2; ++c)
        EXPECT_NEAR(test::toneAmplitude(out, c, 440.0, 4410, out.frames() - 4410), 0.5, 0.005);
    // The same as converting in memory at once.
    const AudioBuffer direct = convertBuffer(AudioFile::open(dir / "in.wav").readRange(), to);
    for (std::size_t i = 0; i < out.samples.size(); ++i)
        ASSERT_NEAR(out.samples[i], direct.samples[i], 1.0 / 8388608 + 1e-6) << i;
}

// Bytes this process has read from files so far, as the kernel counts them.
std::int64_t bytesRead() {
    std::ifstream io("/proc/self/io");
    // The file is read as whitespace-separated key and value pairs until the `rchar:` key. `rchar`
    // counts every byte returned by read calls, not only file data. If the key is never found,
    // this throws `runtime_error`.
    for (std::string key; io >> key;) {
        std::int64_t value = 0;
        io >> value;
        if (key == "rchar:") return value;
    }
    throw std::runtime_error("no /proc/self/io");
}

// An M4A is decoded once on its way into a WAV: its length is learnt on that pass, not by a
// counting pass first, so the file is read about once.
TEST(ConvertAudioFile, M4aIsReadOnce) {
    const auto ffmpeg = test::findTool("ffmpeg");
    ASSERT_TRUE(ffmpeg) << test::kNoFfmpeg;
    TempDir dir;
    const AudioFormat format{48000, 2};
    // Twenty seconds of stereo, so the M4A is large enough for a second pass to show clearly in
    // the byte count.
    test::writeWithSndfile(dir / "s.wav", test::sine(format, 48000 * 20, {440.0, 660.0}, {0.4}),
                           SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_TRUE(test::makeM4a(*ffmpeg, dir / "s.wav", dir / "s.m4a"));
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(dir / "s.m4a"));

    const std::int64_t before = bytesRead();
    const ConversionResult r = convertAudioFile(dir / "s.m4a", dir / "out.wav", {});
    const std::int64_t read = bytesRead() - before;
    // The decoded length may differ from 960000 by up to 2048 frames of encoder padding.
    EXPECT_NEAR(static_cast<double>(r.source.frames), 48000.0 * 20, 2048.0);
    EXPECT_GE(read, size);
    // Between one and 1.25 times the file size: a second full pass would push the count to about
    // twice the size.
    EXPECT_LT(read, size + size / 4) << "the file was read " << static_cast<double>(read) / size << " times";
}

// The WAV an import writes names the source's speakers, or WAV's default ones when the source names none.
TEST(ConvertAudioFile, SurroundWavNamesTheSpeakers) {
    TempDir dir;
    const AudioBuffer six = test::ramp({48000, 6}, 1000);
    // (libsndfile names WAV's first three speakers left, right and centre.)
    const int side[] = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT,     SF_CHANNEL_MAP_CENTER,
                        SF_CHANNEL_MAP_LFE,  SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT};
    const int back[] = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT,     SF_CHANNEL_MAP_CENTER,
                        SF_CHANNEL_MAP_LFE,  SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
    {
        SF_INFO info{0, 48000, 6, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 0, 0};
        SNDFILE* f = sf_open((dir / "side.wav").c_str(), SFM_WRITE, &info);
        ASSERT_TRUE(f);
        // The map is set before any samples are written, so it lands in the WAVEX header.
        ASSERT_TRUE(sf_command(f, SFC_SET_CHANNEL_MAP_INFO, const_cast<int*>(side), sizeof side));
        sf_writef_float(f, six.samples.data(), six.frames());
        sf_close(f);
    }
    test::writeWithSndfile(dir / "plain.aiff", six, SF_FORMAT_AIFF | SF_FORMAT_FLOAT);
    const struct {
        const char* source;
        const int* speakers;
    } cases[] = {{"side.wav", side}, {"plain.aiff", back}};
    for (const auto& c : cases) {
        convertAudioFile(dir / c.source, dir / "out.wav", {AudioContainer::wav, SampleFormat::pcm16});
        SF_INFO info{};
        SNDFILE* f = sf_open((dir / "out.wav").c_str(), SFM_READ, &info);
        ASSERT_TRUE(f);
        int map[6] = {};
        // This returns true only when the output carries a speaker map.
        EXPECT_TRUE(sf_command(f, SFC_GET_CHANNEL_MAP_INFO, map, sizeof map)) << c.source;
        sf_close(f);
        EXPECT_EQ(info.format, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16) << c.source;
        EXPECT_TRUE(std::equal(map, map + 6, c.speakers)) << c.source;
        const AudioBuffer out = AudioFile::open(dir / "out.wav").readRange();
        ASSERT_EQ(out.frames(), 1000);
        // Samples are compared exactly, not within a tolerance.
        for (std::size_t i = 0; i < out.samples.size(); ++i)
            ASSERT_EQ(out.samples[i], six.samples[i]) << c.source << " sample " << i;
    }
}

TEST(ConvertAudioFile, EmptySourceGivesZeroDuration) {
    TempDir dir;
    test::writeWithSndfile(dir / "empty.wav", AudioBuffer::silence({44100, 2}, 0),
                           SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // Called with no explicit target; an empty source must still succeed, with zero frames.
    const ConversionResult r = convertAudioFile(dir / "empty.wav", dir / "out.wav");
    EXPECT_EQ(r.output.frames, 0);
    EXPECT_EQ(r.duration(), 0.0); // the caller refuses the import on this
}

TEST(ConvertAudioFile, FailuresLeaveNoTarget) {
    TempDir dir;
    const AudioBuffer tone = test::sine({44100, 2}, 44100, {440.0}, {0.5});
    test::writeText(dir / "text.wav", "not audio\n");
    test::writeWithSndfile(dir / "cut.flac", tone, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    test::truncateFile(dir / "cut.flac", std::filesystem::file_size(dir / "cut.flac") / 2);
    test::writeWithSndfile(dir / "s.wav", tone, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // The kinds expected are: a non-audio file is `unreadable`, a missing source `notFound`, a
    // truncated FLAC `readFailed`, a target in a missing folder `writeFailed`, and a target equal
    // to the source `invalidArgument`.
    const struct {
        const char* source;
        const char* target;
        Kind kind;
    } cases[] = {
        {"text.wav", "out.wav", Kind::unreadable}, {"missing.m4a", "out.wav", Kind::notFound},
        {"cut.flac", "out.wav", Kind::readFailed}, {"s.wav", "nofolder/out.wav", Kind::writeFailed},
        {"s.wav", "s.wav", Kind::invalidArgument},
    };
    for (const auto& c : cases) {
        try {
            convertAudioFile(dir / c.source, dir / c.target);
            ADD_FAILURE() << c.source;
        } catch (const AudioFileError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.source << ": " << e.what();
        }
        // No target may remain after a failure, except when the target is the source itself.
        if (std::string(c.target) != "s.wav") {
            EXPECT_FALSE(std::filesystem::exists(dir / c.target)) << c.source;
        }
    }
    EXPECT_EQ(AudioFile::open(dir / "s.wav").frames(), 44100); // not overwritten by itself
}

// Faults caught: a file over the size asked for, a frame lost, doubled or out of order at a cut, a
// piece named or numbered wrongly, an empty last file, or files left behind by a failure.
TEST(ConvertAudioFile, CutIntoFilesOfAtMostTheSizeAskedFor) {
    TempDir dir;
    const AudioFormat stereo{48000, 2};
    const AudioBuffer audio = test::ramp(stereo, 20000);
    test::writeWithSndfile(dir / "in.wav", audio, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // 4096 bytes of header room plus 6000 frames × 4 bytes (two 16-bit channels) is 28096 bytes.
    // So 20000 frames are split 6000, 6000, 6000, 2000.
    constexpr std::int64_t cap = 4096 + 4 * 6000; // 6000 frames of 16-bit stereo after the header room
    ConversionTarget format{AudioContainer::wav, SampleFormat::pcm16};
    format.maxFileBytes = cap;
    const ConversionResult r = convertAudioFile(dir / "in.wav", dir / "take.wav", format);
    EXPECT_EQ(r.output.frames, 20000);
    // The first piece keeps the requested name, and later pieces get `_2`, `_3`, … before the
    // extension. Each piece records its first source frame and its frame count.
    const std::vector<ConversionPiece> expected{{dir / "take.wav", 0, 6000},
                                                {dir / "take_2.wav", 6000, 6000},
                                                {dir / "take_3.wav", 12000, 6000},
                                                {dir / "take_4.wav", 18000, 2000}};
    ASSERT_EQ(r.pieces, expected);
    std::vector<float> joined;
    for (const ConversionPiece& piece : r.pieces) {
        EXPECT_LE(std::int64_t(std::filesystem::file_size(piece.path)), cap) << piece.path;
        const AudioBuffer part = AudioFile::open(piece.path).readRange();
        EXPECT_EQ(part.frames(), piece.frames) << piece.path;
        joined.insert(joined.end(), part.samples.begin(), part.samples.end());
    }
    EXPECT_TRUE(joined == audio.samples) << "the pieces, one after the other, are the source";

    // Exactly full pieces leave no empty file after them; no limit, one piece.
    format.maxFileBytes = 4096 + 4 * 5000;
    EXPECT_EQ(convertAudioFile(dir / "in.wav", dir / "even.wav", format).pieces.size(), 4u);
    EXPECT_FALSE(std::filesystem::exists(dir / "even_5.wav"));
    const ConversionResult whole = convertAudioFile(dir / "in.wav", dir / "whole.wav");
    EXPECT_EQ(whole.pieces, (std::vector<ConversionPiece>{{dir / "whole.wav", 0, 20000}}));

    // A conversion stopped after its first cut leaves none of its files; a size that holds no frame
    // is refused before anything is written.
    format.maxFileBytes = cap;
    // The progress callback throws once the second piece exists, that is, after the first cut. The
    // exception must propagate, and both `stopped` files must be removed.
    EXPECT_THROW(convertAudioFile(dir / "in.wav", dir / "stopped.wav", format,
                                  [&](double) {
                                      if (std::filesystem::exists(dir / "stopped_2.wav"))
                                          throw std::runtime_error("stop");
                                  }),
                 std::runtime_error);
    // 4096 bytes covers only the header room, so no frame fits and the call is refused before
    // writing.
    format.maxFileBytes = 4096;
    try {
        convertAudioFile(dir / "in.wav", dir / "tiny.wav", format);
        ADD_FAILURE() << "a size that holds no frame";
    } catch (const AudioFileError& e) {
        EXPECT_EQ(e.kind(), Kind::invalidArgument) << e.what();
    }
    // The directory is scanned for any file whose name starts with `stopped` or `tiny`.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.rfind("stopped", 0) != 0 && name.rfind("tiny", 0) != 0) << name << " was left";
    }
}

// ---- loading for the engine, the merge and the export ----

TEST(LoadAudio, ClampedRangesAtAnotherFormat) {
    TempDir dir;
    const AudioFormat own{44100, 2};
    const std::int64_t n = 100000;
    const AudioBuffer ramp = test::ramp(own, n);
    test::writeWithSndfile(dir / "f.wav", ramp, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const AudioFormat engine{48000, 2};

    const struct {
        FrameRange range;
        std::int64_t frames; // clamped source frames
    } cases[] = {
        {{0, std::nullopt}, n}, {{-100, 500}, 500}, {{n - 10, 1000}, 10}, {{n + 1, 5}, 0}, {{7, -1}, 0}};
    for (const auto& c : cases) {
        // With no format given, the file's own rate and channels are kept; the first frame must be
        // the source frame at the clamped start.
        const AudioBuffer same = loadAudio(dir / "f.wav", std::nullopt, c.range);
        ASSERT_EQ(same.frames(), c.frames);
        const std::int64_t start = std::max<std::int64_t>(c.range.start, 0);
        if (c.frames > 0) {
            EXPECT_EQ(same.at(0, 1), ramp.at(start, 1));
        }
        // At the engine's 48 kHz, the length must be the converted count of the clamped source
        // frames.
        EXPECT_EQ(loadAudio(dir / "f.wav", engine, c.range).frames(),
                  convertedFrameCount(c.frames, 44100, 48000));
    }
    // Streaming in chunks gives the one-shot conversion.
    const AudioBuffer streamed = loadAudio(dir / "f.wav", AudioFormat{48000, 1});
    const AudioBuffer direct = convertBuffer(ramp, {48000, 1});
    ASSERT_EQ(streamed.samples.size(), direct.samples.size());
    for (std::size_t i = 0; i < direct.samples.size(); ++i)
        ASSERT_NEAR(streamed.samples[i], direct.samples[i], 1e-6) << i;
}

} // namespace
} // namespace qv
