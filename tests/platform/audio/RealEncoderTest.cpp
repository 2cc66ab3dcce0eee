// Files made by real encoders (the ffmpeg tool), read and imported, against what FFmpeg's own
// tools report and decode: lengths against ffprobe, content against ffmpeg's decode.

#include "AudioFixtures.h"

#include "audio/AudioFile.h"
#include "audio/AudioFileOps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <sstream>

namespace qv {
namespace {

using test::TempDir;

// How ffprobe tells a file's length: the length the stream states, or the samples of every frame
// it decodes (MP3, whose stated length may be an estimate; Opus, whose counts the encoder's delay).
enum class ProbeBy { statedLength, decodedFrames };

struct EncodedCase {
    const char* name;
    const char* fileName;
    AudioFormat format;
    std::vector<std::string> encoder; // ffmpeg arguments between the input and the output
    ProbeBy probe;
    bool lossless;
    bool coverArt = false;
};

void PrintTo(const EncodedCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<std::string> kMp3Cbr = {"-c:a", "libmp3lame", "-b:a", "128k"};
const std::vector<std::string> kMp3Vbr = {"-c:a", "libmp3lame", "-q:a", "4"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const EncodedCase kEncoded[] = {
    // MP3: most CBR files carry no length header; without one the stated length is an estimate.
    {"mp3CbrNoHeader",
     "speech.mp3",
     {44100, 2},
     kMp3Cbr + std::vector<std::string>{"-write_xing", "0"},
     ProbeBy::decodedFrames,
     false},
    {"mp3VbrNoHeader",
     "song.mp3",
     {44100, 2},
     kMp3Vbr + std::vector<std::string>{"-write_xing", "0"},
     ProbeBy::decodedFrames,
     false},
    {"mp3CbrHeader", "a.mp3", {44100, 2}, kMp3Cbr, ProbeBy::decodedFrames, false},
    {"mp3VbrHeader", "a.mp3", {22050, 1}, kMp3Vbr, ProbeBy::decodedFrames, false},
    {"mp3TagsAndCover",
     "tagged.mp3",
     {44100, 2},
     kMp3Vbr + std::vector<std::string>{"-write_xing", "0", "-id3v2_version", "3", "-metadata", "title=Demo",
                                        "-metadata", "artist=Someone"},
     ProbeBy::decodedFrames,
     false,
     true},
    // 5.1 in every container that holds it: each codec's own channel order comes out as WAV's.
    {"wav51", "surround.wav", {48000, 6}, {"-c:a", "pcm_s16le"}, ProbeBy::statedLength, true},
    {"flac51", "surround.flac", {48000, 6}, {"-c:a", "flac"}, ProbeBy::statedLength, true},
    {"vorbis51",
     "surround.ogg",
     {48000, 6},
     {"-c:a", "libvorbis", "-q:a", "6"},
     ProbeBy::statedLength,
     false},
    {"opus51",
     "surround.opus",
     {48000, 6},
     {"-c:a", "libopus", "-b:a", "384k", "-mapping_family", "1"},
     ProbeBy::decodedFrames,
     false},
    {"aac51", "surround.m4a", {48000, 6}, {"-c:a", "aac", "-b:a", "384k"}, ProbeBy::statedLength, false},
};

const std::filesystem::path& ffmpegTool(const char* name) {
    static const std::filesystem::path ffmpeg = test::findTool("ffmpeg").value_or("");
    static const std::filesystem::path ffprobe = test::findTool("ffprobe").value_or("");
    return std::strcmp(name, "ffmpeg") == 0 ? ffmpeg : ffprobe;
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ffmpeg's decode of a file as interleaved float, in FFmpeg's channel order (WAV's for 5.1).
AudioBuffer ffmpegDecode(const std::filesystem::path& file, AudioFormat format,
                         const std::filesystem::path& raw) {
    EXPECT_TRUE(test::run(ffmpegTool("ffmpeg"), {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i",
                                                 file.string(), "-map", "0:a", "-f", "f32le", raw.string()}));
    AudioBuffer b;
    b.format = format;
    b.samples.resize(std::filesystem::file_size(raw) / sizeof(float));
    std::ifstream(raw, std::ios::binary)
        .read(reinterpret_cast<char*>(b.samples.data()), static_cast<std::streamsize>(b.samples.size() * 4));
    return b;
}

std::int64_t ffprobeFrames(const std::filesystem::path& file, ProbeBy by, int rate,
                           const std::filesystem::path& out) {
    const std::string entries =
        by == ProbeBy::statedLength ? "stream=duration_ts,time_base" : "frame=nb_samples";
    EXPECT_TRUE(
        test::run(ffmpegTool("ffprobe"), {"-v", "error", "-select_streams", "a:0", "-show_entries", entries,
                                          "-of", "csv=p=0", "-o", out.string(), file.string()}));
    std::istringstream text(readText(out));
    if (by == ProbeBy::decodedFrames) {
        std::int64_t sum = 0;
        for (std::string line; std::getline(text, line);)
            if (!line.empty()) sum += std::stoll(line);
        return sum;
    }
    std::string timeBase, ticks; // "1/48000,144000"
    std::getline(text, timeBase, ',');
    std::getline(text, ticks);
    const auto slash = timeBase.find('/');
    const std::int64_t num = std::stoll(timeBase.substr(0, slash)),
                       den = std::stoll(timeBase.substr(slash + 1));
    return std::stoll(ticks) * num * rate / den;
}

// Pearson correlation of one channel of two buffers over their first `frames` frames.
double correlation(const AudioBuffer& a, const AudioBuffer& b, int channel, std::int64_t frames) {
    double ab = 0, aa = 0, bb = 0;
    for (std::int64_t f = 0; f < frames; ++f) {
        const double x = a.at(f, channel), y = b.at(f, channel);
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    return ab / std::sqrt(aa * bb);
}

// Checks `ours` against ffmpeg's decode, channel by channel: bit for bit for PCM, by correlation
// for lossy codecs (each decoder rounds in its own way).
void expectSameAudio(const AudioBuffer& ours, const AudioBuffer& reference, bool lossless, const char* what) {
    ASSERT_EQ(ours.format.channels, reference.format.channels) << what;
    const std::int64_t frames = std::min(ours.frames(), reference.frames());
    ASSERT_GT(frames, 0) << what;
    for (int c = 0; c < ours.format.channels; ++c) {
        if (lossless) {
            for (std::int64_t f = 0; f < frames; ++f)
                ASSERT_EQ(ours.at(f, c), reference.at(f, c)) << what << ": channel " << c << " frame " << f;
        } else {
            EXPECT_GT(correlation(ours, reference, c, frames), 0.999) << what << ": channel " << c;
        }
    }
}

class RealEncoder : public ::testing::TestWithParam<EncodedCase> {};

// One source, a distinct tone per speaker, encoded by the real encoder; read and imported, every
// row gives ffprobe's length, ffmpeg's content and the source's speakers in their places.
TEST_P(RealEncoder, LengthContentAndChannelsMatchFfmpeg) {
    const EncodedCase& c = GetParam();
    ASSERT_FALSE(ffmpegTool("ffmpeg").empty()) << "the ffmpeg tool (Debian package ffmpeg) is required";
    ASSERT_FALSE(ffmpegTool("ffprobe").empty()) << "ffprobe (Debian package ffmpeg) is required";
    TempDir dir;
    const std::vector<double> hz = {300, 500, 700, 110, 1100, 1300};
    const std::int64_t frames = c.format.sampleRate * 2 + 777;
    const AudioBuffer tones = test::sine(c.format, frames, hz, {0.3});
    // WAVE_FORMAT_EXTENSIBLE with libsndfile's default mask, so ffmpeg knows the speakers.
    test::writeWithSndfile(dir / "source.wav", tones,
                           (c.format.channels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_PCM_16);
    std::vector<std::string> args{
        "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", (dir / "source.wav").string()};
    if (c.coverArt) {
        ASSERT_TRUE(test::run(ffmpegTool("ffmpeg"),
                              {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc=size=500x500:d=1", "-frames:v", "1", (dir / "cover.png").string()}));
        args = args + std::vector<std::string>{"-i",
                                               (dir / "cover.png").string(),
                                               "-map",
                                               "0:a",
                                               "-map",
                                               "1:v",
                                               "-c:v",
                                               "png",
                                               "-disposition:v",
                                               "attached_pic"};
    }
    const auto file = dir / c.fileName;
    ASSERT_TRUE(test::run(ffmpegTool("ffmpeg"), args + c.encoder + std::vector<std::string>{file.string()}));

    const std::int64_t expectedFrames = ffprobeFrames(file, c.probe, c.format.sampleRate, dir / "probe.txt");
    const AudioBuffer reference = ffmpegDecode(file, c.format, dir / "reference.raw");
    ASSERT_GE(reference.frames(), expectedFrames);

    // Read: the length before any read, and again as the whole file read at once.
    AudioFile opened = AudioFile::open(file);
    EXPECT_EQ(opened.format(), c.format);
    EXPECT_EQ(opened.frames(), expectedFrames);
    const AudioBuffer read = AudioFile::open(file).readRange();
    EXPECT_EQ(read.frames(), expectedFrames);
    expectSameAudio(read, reference, c.lossless, "read");

    // Each speaker holds its own tone: ffmpeg and this layer agree with the source, not just each other.
    const std::int64_t from = c.format.sampleRate / 4, to = read.frames() - c.format.sampleRate / 4;
    // (Codecs shape levels, the LFE's most: the test is which tone a channel holds.)
    for (int ch = 0; ch < c.format.channels; ++ch)
        for (int tone = 0; tone < c.format.channels; ++tone) {
            const double level = test::toneAmplitude(read, ch, hz[static_cast<std::size_t>(tone)], from, to);
            if (tone == ch)
                EXPECT_NEAR(level, 0.3, 0.1) << "channel " << ch;
            else
                EXPECT_LT(level, 0.03) << "channel " << ch << " holds the tone of channel " << tone;
        }

    // Import: a 16-bit WAV that ffmpeg decodes to the same channels and length.
    const auto imported = dir / "imported.wav";
    const ConversionResult r = convertAudioFile(file, imported, {AudioContainer::wav, SampleFormat::pcm16});
    EXPECT_EQ(r.source.frames, expectedFrames);
    EXPECT_EQ(r.output.frames, expectedFrames);
    EXPECT_EQ(ffprobeFrames(imported, ProbeBy::statedLength, c.format.sampleRate, dir / "probe2.txt"),
              expectedFrames);
    if (c.format.channels > 2) {
        EXPECT_EQ(test::sndfileInfo(imported).format, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16);
    }
    const AudioBuffer back = ffmpegDecode(imported, c.format, dir / "imported.raw");
    ASSERT_EQ(back.frames(), expectedFrames);
    expectSameAudio(back, reference, c.lossless, "imported");
}

INSTANTIATE_TEST_SUITE_P(AudioFile, RealEncoder, ::testing::ValuesIn(kEncoded),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qv
