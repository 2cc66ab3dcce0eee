/*
 * Tests AudioFileWriter and writeAudioFile by writing files and reading them back through
 * AudioFile or libsndfile directly. A writer takes a path and an AudioWriteFormat (container,
 * sample format, rate and channels), is fed interleaved floats in one or more write calls, and is
 * closed before the file is read. containerForPath picks the container from the extension. The
 * checks cover exact integer values after rounding and clipping, the WAV data chunk size, clip
 * counts, refusals that throw AudioFileError without leaving a file, and replacing an existing
 * file.
 */
#include "AudioFixtures.h"

#include "audio/AudioFile.h"
#include "audio/AudioFileError.h"
#include "audio/AudioFileWriter.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv {
namespace {

using test::TempDir;

struct WriteCase {
    const char* fileName;
    SampleFormat sampleFormat;
    AudioFormat format;
    int sfFormat;     // what libsndfile must find in the file
    double tolerance; // 0: the ramp's 16-bit values pass through every format unchanged
};

// Every container and sample format the app writes: recorded fragments (mono 24-bit WAV), exports
// (stereo 24-bit WAV), imports (16-bit WAV), split parts and merged inputs (float WAV, CAF, AIFF).
TEST(AudioFileWriter, RoundTripsEveryContainerAndSampleFormat) {
    TempDir dir;
    const WriteCase cases[] = {
        {"mono24.wav", SampleFormat::pcm24, {48000, 1}, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 0},
        {"stereo24.wav", SampleFormat::pcm24, {44100, 2}, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 0},
        {"import16.WAV", SampleFormat::pcm16, {44100, 2}, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0},
        {"float.wav", SampleFormat::float32, {96000, 2}, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0},
        {"float.caf", SampleFormat::float32, {44100, 3}, SF_FORMAT_CAF | SF_FORMAT_FLOAT, 0},
        {"pcm16.caf", SampleFormat::pcm16, {22050, 1}, SF_FORMAT_CAF | SF_FORMAT_PCM_16, 0},
        {"float.aiff", SampleFormat::float32, {48000, 2}, SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 0},
        {"pcm24.aif", SampleFormat::pcm24, {48000, 2}, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 0},
        {"pcm24.flac", SampleFormat::pcm24, {44100, 2}, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 0},
    };
    for (const auto& c : cases) {
        const auto path = dir / c.fileName;
        const AudioBuffer audio = test::ramp(c.format, 70001);
        {
            // close() finishes the file, and the enclosing block also ends the writer before the
            // file is read back.
            AudioFileWriter writer(path, {containerForPath(path), c.sampleFormat, c.format});
            // The writes are 1000 frames and then the remaining 69001, so pieces must join without
            // a gap. framesWritten counts frames, not samples.
            writer.write(
                std::span<const float>(audio.samples).first(1000 * c.format.channels)); // in two pieces
            writer.write(std::span<const float>(audio.samples).subspan(1000 * c.format.channels));
            EXPECT_EQ(writer.framesWritten(), 70001);
            writer.close();
        }
        // The container comes from the extension, so the upper-case import16.WAV must still give
        // WAV.
        EXPECT_EQ(test::sndfileInfo(path).format, c.sfFormat) << c.fileName;
        const AudioBuffer back = AudioFile::open(path).readRange();
        ASSERT_EQ(back.format, c.format) << c.fileName;
        ASSERT_EQ(back.frames(), 70001) << c.fileName;
        for (std::size_t i = 0; i < audio.samples.size(); ++i)
            ASSERT_NEAR(back.samples[i], audio.samples[i], c.tolerance) << c.fileName << " sample " << i;
    }
}

// The exported WAV: 2 channels of 24-bit little-endian PCM, 6 bytes a frame, rounded and clipped.
TEST(AudioFileWriter, TwentyFourBitValuesAndDataSize) {
    TempDir dir;
    // 44100 silent frames, whose first three stereo frames are replaced by the test values.
    AudioBuffer audio = AudioBuffer::silence({44100, 2}, 44100);
    const float in[] = {0.5f, -1.0f, 1.5f, -2.0f, 0.25f, -0.5f};
    std::copy(std::begin(in), std::end(in), audio.samples.begin());
    writeAudioFile(dir / "mix.wav", audio, AudioContainer::wav, SampleFormat::pcm24);

    SF_INFO info{};
    SNDFILE* f = sf_open((dir / "mix.wav").c_str(), SFM_READ, &info);
    ASSERT_TRUE(f);
    std::vector<int> raw(6);
    sf_readf_int(f, raw.data(), 3);
    sf_close(f);
    // The 24-bit value is the input times 2^23, clipped to [-8388608, 8388607]: 0.5 gives 4194304,
    // 1.5 clips to 8388607, and -2.0 clips to -8388608.
    const int expected[] = {4194304, -8388608, 8388607, -8388608, 2097152, -4194304};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(raw[i] >> 8, expected[i]) << "sample " << i << " from " << in[i];
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    EXPECT_EQ(info.frames, 44100);

    // The data chunk: find it and check its size field.
    std::ifstream file(dir / "mix.wav", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    // The first "data" in the bytes is taken as the data chunk tag, and its size follows in four
    // little-endian bytes.
    const std::size_t data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    std::uint32_t size = 0;
    // The size is rebuilt from the highest byte down to the lowest.
    for (int i = 3; i >= 0; --i)
        size = (size << 8) | static_cast<unsigned char>(bytes[data + 4 + i]);
    // 44100 frames at 6 bytes each is 264600.
    EXPECT_EQ(size, 44100u * 6);
    // The file must end right after the 4-byte tag, the 4-byte size and the data.
    EXPECT_EQ(bytes.size(), data + 8 + size);
}

// Integer samples in each uncompressed container's byte order, as libsndfile reads them back:
// rounding ties to even, clipping and NaN, at both ends of a file long enough to be written in
// several pieces.
TEST(AudioFileWriter, IntegerSamplesAsLibsndfileReadsThem) {
    // One input float and the integer it must become at 16 bits and at 24 bits.
    struct Tricky {
        float in;
        int pcm16, pcm24;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Half-step inputs test ties to even: at 16 bits 0.5 / 32768 gives 0 and 2.5 / 32768 gives 2,
    // while at 24 bits the same inputs are exact (128 and 640). Out-of-range and infinite inputs
    // clip, and NaN writes 0.
    const Tricky tricky[] = {
        {0.5f / 32768, 0, 128},          {1.5f / 32768, 2, 384},          {2.5f / 32768, 2, 640},
        {-1.5f / 32768, -2, -384},       {1.5f / 8388608, 0, 2},          {2.5f / 8388608, 0, 2},
        {-2.5f / 8388608, 0, -2},        {0.7f / 8388608, 0, 1},          {1.0f, 32767, 8388607},
        {-1.0f, -32768, -8388608},       {0.99999994f, 32767, 8388607},   {-0.99999994f, -32768, -8388608},
        {nan, 0, 0},                     {1.5f, 32767, 8388607},          {-2.0f, -32768, -8388608},
        {inf, 32767, 8388607},           {-inf, -32768, -8388608},        {0.25f, 8192, 2097152},
    };
    // Clips the writer must count for one copy of the table, which is written twice.
    constexpr std::int64_t kClippedInTable = 4;
    const struct {
        const char* fileName;
        SampleFormat sampleFormat;
        int sfFormat;
    } cases[] = {
        {"le16.wav", SampleFormat::pcm16, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"le24.wav", SampleFormat::pcm24, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"be16.aiff", SampleFormat::pcm16, SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"be24.aiff", SampleFormat::pcm24, SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
        {"c16.caf", SampleFormat::pcm16, SF_FORMAT_CAF | SF_FORMAT_PCM_16},
        {"c24.caf", SampleFormat::pcm24, SF_FORMAT_CAF | SF_FORMAT_PCM_24},
        {"x24.wav", SampleFormat::pcm24, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24}, // three channels
    };
    TempDir dir;
    for (const auto& c : cases) {
        // WAVEX cases use three channels and the others two.
        const int channels = (c.sfFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAVEX ? 3 : 2;
        AudioBuffer audio = test::ramp({44100, channels}, 300001);
        const bool sixteen = c.sampleFormat == SampleFormat::pcm16;
        std::vector<int> expected(audio.samples.size());
        // The expected integer is the sample times 32768, times 256 more at 24 bits.
        for (std::size_t i = 0; i < expected.size(); ++i)
            expected[i] = static_cast<int>(std::lround(audio.samples[i] * 32768.0f)) * (sixteen ? 1 : 256);
        // The table goes at the very start and at the very end of the interleaved buffer, so both
        // the first and the last written pieces meet it.
        const std::size_t tail = audio.samples.size() - std::size(tricky);
        for (const std::size_t at : {std::size_t{0}, tail})
            for (std::size_t i = 0; i < std::size(tricky); ++i) {
                audio.samples[at + i] = tricky[i].in;
                expected[at + i] = sixteen ? tricky[i].pcm16 : tricky[i].pcm24;
            }

        const auto path = dir / c.fileName;
        AudioFileWriter writer(path, {containerForPath(path), c.sampleFormat, audio.format});
        // Splitting at frame 12345 puts a piece boundary in the middle of the file.
        const std::size_t split = 12345 * static_cast<std::size_t>(channels);
        writer.write(std::span<const float>(audio.samples).first(split));
        writer.write(std::span<const float>(audio.samples).subspan(split));
        writer.close();
        EXPECT_EQ(writer.clippedSamples(), 2 * kClippedInTable) << c.fileName;

        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_TRUE(f) << c.fileName;
        // Asking for one frame more than was written, with room for it, shows whether the file
        // holds extra frames.
        std::vector<int> back(expected.size() + 16);
        const sf_count_t frames = sf_readf_int(f, back.data(), 300001 + 1);
        sf_close(f);
        EXPECT_EQ(info.format, c.sfFormat) << c.fileName;
        ASSERT_EQ(frames, 300001) << c.fileName;
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(back[i] >> (sixteen ? 16 : 8), expected[i]) << c.fileName << " sample " << i;
    }
}

TEST(AudioFileWriter, ContainersByExtension) {
    const struct {
        const char* name;
        std::optional<AudioContainer> container;
    } cases[] = {
        {"a.wav", AudioContainer::wav},  {"A.WAV", AudioContainer::wav},   {"a.wave", AudioContainer::wav},
        {"a.aif", AudioContainer::aiff}, {"a.AIFF", AudioContainer::aiff}, {"a.aifc", AudioContainer::aiff},
        {"a.caf", AudioContainer::caf},  {"a.flac", AudioContainer::flac}, {"a.mp3", std::nullopt},
        {"a.m4a", std::nullopt},         {"a.ogg", std::nullopt},          {"noextension", std::nullopt},
        {"a.wav.txt", std::nullopt},
    };
    // Extensions match case-insensitively and only by the last suffix, as a.wav.txt shows. Any
    // other extension must throw unsupported.
    for (const auto& c : cases) {
        if (c.container) {
            EXPECT_EQ(containerForPath(c.name), *c.container) << c.name;
        } else {
            try {
                containerForPath(c.name);
                ADD_FAILURE() << c.name;
            } catch (const AudioFileError& e) {
                EXPECT_EQ(e.kind(), AudioFileError::Kind::unsupported) << c.name;
            }
        }
    }
}

TEST(AudioFileWriter, RefusalsLeaveNoFile) {
    TempDir dir;
    using Kind = AudioFileError::Kind;
    const struct {
        const char* name;
        AudioWriteFormat format;
        Kind kind;
    } cases[] = {
        {"float.flac", {AudioContainer::flac, SampleFormat::float32, {44100, 2}}, Kind::unsupported},
        {"rate0.wav", {AudioContainer::wav, SampleFormat::pcm16, {0, 2}}, Kind::invalidArgument},
        {"ch0.wav", {AudioContainer::wav, SampleFormat::pcm16, {44100, 0}}, Kind::invalidArgument},
        {"missing/folder.wav", {AudioContainer::wav, SampleFormat::pcm16, {44100, 2}}, Kind::writeFailed},
    };
    // Each refusal must throw from the constructor and leave no file behind, not even a partial
    // one.
    for (const auto& c : cases) {
        try {
            AudioFileWriter writer(dir / c.name, c.format);
            ADD_FAILURE() << c.name;
        } catch (const AudioFileError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
        }
        EXPECT_FALSE(std::filesystem::exists(dir / c.name)) << c.name;
    }

    // A writer that opens fine must still reject bad input. Three floats are not whole stereo
    // frames, and a 48000 Hz buffer does not match the writer's 44100 Hz.
    AudioFileWriter writer(dir / "odd.wav", {AudioContainer::wav, SampleFormat::pcm16, {44100, 2}});
    const float three[] = {0.1f, 0.2f, 0.3f};
    EXPECT_THROW(writer.write(three), AudioFileError); // not whole frames
    EXPECT_THROW(writer.write(AudioBuffer::silence({48000, 2}, 10)), AudioFileError);
}

TEST(AudioFileWriter, ReplacesAnExistingFile) {
    TempDir dir;
    const auto path = dir / "again.wav";
    // The second write, with a different rate, channel count and sample format, must fully replace
    // the first: 10 frames of 22050 Hz mono.
    writeAudioFile(path, test::ramp({44100, 2}, 5000), AudioContainer::wav, SampleFormat::float32);
    writeAudioFile(path, test::ramp({22050, 1}, 10), AudioContainer::wav, SampleFormat::pcm16);
    AudioFile file = AudioFile::open(path);
    EXPECT_EQ(file.frames(), 10);
    EXPECT_EQ(file.info().format, (AudioFormat{22050, 1}));
}

} // namespace
} // namespace qv
