/*
 * Checks the in-memory conversion layer: `convertBuffer` and the streaming `AudioConverter` for
 * rate and channel changes, `convertedFrameCount` for length arithmetic, and `AudioBuffer` channel
 * extraction with `overwriteFrames`. Inputs come from the fixture generators `test::sine` and
 * `test::ramp`. Outputs are judged by tone level over a window, by output length against the rate
 * ratio, by where the first loud sample lands, and by signal-to-error ratio against an exact
 * double-precision sweep. Bad formats must throw `AudioFileError` with a specific kind.
 */
#include "AudioFixtures.h"

#include "audio/AudioConverter.h"
#include "audio/AudioFileError.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace qv {
namespace {

// Source channel c carries a tone at kHz[c] with level kAmp[c].
constexpr double kHz[] = {440.0, 1000.0};
constexpr double kAmp[] = {0.5, 0.3};

struct ConversionCase {
    AudioFormat from, to;
};

class ConvertsPhysically : public ::testing::TestWithParam<ConversionCase> {};

// Speed, pitch, level, length and timing survive a change of rate and channel count.
TEST_P(ConvertsPhysically, TonesLevelsLengthAndOnset) {
    const auto [from, to] = GetParam();
    // One second plus an odd 123 frames, so the length is never a whole number of blocks; at 44100
    // Hz that is 44223 frames, and the onset falls at 11025.
    const std::int64_t frames = from.sampleRate + 123;
    const std::int64_t onset = from.sampleRate / 4;
    const AudioBuffer source = test::sine(from, frames, {kHz[0], kHz[1]}, {kAmp[0], kAmp[1]}, onset);
    const AudioBuffer out = convertBuffer(source, to);

    ASSERT_EQ(out.format, to);
    EXPECT_EQ(out.frames(), convertedFrameCount(frames, from.sampleRate, to.sampleRate));
    const double ratio = static_cast<double>(to.sampleRate) / from.sampleRate;
    // The length must match the formula exactly and also lie within one frame of the real ratio;
    // for example, 44223 × 48000 / 44100 ≈ 48133.9.
    EXPECT_NEAR(static_cast<double>(out.frames()), frames * ratio, 1.0);

    // What each output channel should hold, per source tone: mono feeds all, many-to-mono averages.
    auto expected = [&](int outChannel, int tone) {
        // A mono source carries only the 440 Hz tone, and every output channel gets it at full
        // level.
        if (from.channels == 1) return tone == 0 ? kAmp[0] : 0.0;
        // When mixing down to mono, each tone is divided by the source channel count: stereo gives
        // 0.25 for 440 Hz and 0.15 for 1000 Hz.
        if (to.channels == 1) return kAmp[tone] / from.channels;
        return outChannel == tone ? kAmp[tone] : 0.0;
    };
    // The measurement window starts 0.1 s after the onset, mapped to output frames, and ends 0.1 s
    // before the output's end. This keeps the onset step and the tail out of the level reading.
    // For 44100 to 48000 Hz, it starts at about (11025 + 4410) × 1.088 ≈ 16800.
    const auto window0 = static_cast<std::int64_t>((onset + from.sampleRate / 10) * ratio);
    const auto window1 = out.frames() - to.sampleRate / 10;
    for (int c = 0; c < to.channels; ++c)
        for (int tone = 0; tone < 2; ++tone)
            EXPECT_NEAR(test::toneAmplitude(out, c, kHz[tone], window0, window1), expected(c, tone), 0.005)
                << "channel " << c << " tone " << kHz[tone];

    // The onset lands where the rate ratio puts it.
    std::int64_t first = 0;
    // Channel 0 always carries at least the 440 Hz tone at 0.25 or more, so the first sample above
    // 0.1 marks the onset.
    while (first < out.frames() && std::fabs(out.at(first, 0)) < 0.1)
        ++first;
    // The allowed error is four frames, scaled up when upsampling: at 8000 to 48000 Hz (ratio 6),
    // it is 24 frames.
    EXPECT_NEAR(static_cast<double>(first), onset * ratio, 4.0 * std::max(1.0, ratio));
}

// The cases cover upsampling, downsampling, mono to stereo, stereo to mono with a rate change, a
// channel change at the same rate, and a sixfold upsample.
INSTANTIATE_TEST_SUITE_P(
    AudioConverter, ConvertsPhysically,
    ::testing::Values(ConversionCase{{44100, 2}, {48000, 2}}, ConversionCase{{48000, 1}, {44100, 2}},
                      ConversionCase{{22050, 2}, {48000, 1}}, ConversionCase{{96000, 2}, {44100, 2}},
                      ConversionCase{{44100, 2}, {44100, 1}}, ConversionCase{{8000, 1}, {48000, 1}}));

// Feeding the converter in small pieces gives what one call gives.
TEST(AudioConverter, StreamingMatchesOneCall) {
    const AudioFormat from{44100, 2}, to{48000, 1};
    const AudioBuffer source = test::sine(from, 30011, {440.0, 1000.0}, {0.5, 0.3});
    const AudioBuffer whole = convertBuffer(source, to);

    AudioConverter converter(from, to);
    std::vector<float> streamed;
    for (std::int64_t done = 0; done < source.frames();) {
        // Chunks of 997 frames do not divide 30011 evenly, so the last call gets a short
        // remainder. Only that last call passes true for the final flag.
        const std::int64_t n = std::min<std::int64_t>(997, source.frames() - done);
        // The source pointer advances by done × 2 because the source holds two interleaved
        // channels.
        converter.process(source.samples.data() + done * 2, n, done + n == source.frames(), streamed);
        done += n;
    }
    // The streamed output may fall up to 8 samples short of the one-call result, so only the
    // common prefix is compared.
    ASSERT_GE(streamed.size() + 8, whole.samples.size()); // within a few frames before trimming
    const std::size_t n = std::min(streamed.size(), whole.samples.size());
    for (std::size_t i = 0; i < n; ++i)
        ASSERT_NEAR(streamed[i], whole.samples[i], 1e-6) << i;
}

// A sine sweep up to 20 kHz against the sweep itself computed in double precision at the output's
// sample times: the converter adds less than -90 dB of error anywhere in the audible band.
TEST(AudioConverter, SweepToTwentyKilohertzKeepsNinetyDecibels) {
    const struct {
        int from, to;
        double topHz;
    } cases[] = {{48000, 44100, 20000}, {44100, 48000, 20000}, {96000, 44100, 20000}, {22050, 48000, 10000}};
    for (const auto& c : cases) {
        const double seconds = 3.0, f0 = 20.0, f1 = c.topHz, amp = 0.5;
        // An exponential sweep whose frequency is f0·e^(kt) reaches f1 exactly at t = seconds. Its
        // phase is the integral of that frequency, 2π·f0·(e^(kt) − 1)/k.
        const double k = std::log(f1 / f0) / seconds;
        auto sweep = [&](double t) {
            return amp * std::sin(2.0 * std::numbers::pi * f0 * (std::exp(k * t) - 1.0) / k);
        };
        AudioBuffer in = AudioBuffer::silence({c.from, 1}, static_cast<std::int64_t>(seconds * c.from));
        for (std::int64_t n = 0; n < in.frames(); ++n)
            in.at(n, 0) = static_cast<float>(sweep(static_cast<double>(n) / c.from));
        const AudioBuffer out = convertBuffer(in, {c.to, 1});
        // In every tenth of a second (so no band hides behind the others), away from the edges, where
        // the filter sees the sweep cut off.
        double worst = 1e9;
        // The output is cut into 0.1 s windows, skipping the first and last 0.05 s. At 44100 Hz,
        // the windows are 4410 frames long and begin at frame 2205.
        for (std::int64_t start = c.to / 20; start + c.to / 10 <= out.frames() - c.to / 20;
             start += c.to / 10) {
            double signal = 0, noise = 0;
            for (std::int64_t n = start; n < start + c.to / 10; ++n) {
                const double want = sweep(static_cast<double>(n) / c.to);
                signal += want * want;
                noise += (out.at(n, 0) - want) * (out.at(n, 0) - want);
            }
            // Each window's signal-to-error ratio in dB; the lowest one over the whole sweep must
            // exceed 90.
            worst = std::min(worst, 10.0 * std::log10(signal / noise));
        }
        EXPECT_GT(worst, 90.0) << c.from << " -> " << c.to;
    }
}

TEST(AudioConverter, FrameCountArithmetic) {
    EXPECT_EQ(convertedFrameCount(44100, 44100, 48000), 48000);
    // 44101 × 48000 / 44100 = 48001.088…, and the result is floored.
    EXPECT_EQ(convertedFrameCount(44101, 44100, 48000), 48001);                 // floor(48001.088...)
    // Multiplying 48000·2⁴⁰ by 44100 directly would exceed the int64 range, so an exact result
    // here requires the count to be computed without that product.
    EXPECT_EQ(convertedFrameCount(48000LL << 40, 48000, 44100), 44100LL << 40); // no overflow
    EXPECT_EQ(convertedFrameCount(0, 44100, 48000), 0);
    // Negative and zero frame counts both give 0; a zero source rate throws.
    EXPECT_EQ(convertedFrameCount(-5, 44100, 48000), 0);
    EXPECT_THROW(convertedFrameCount(10, 0, 48000), AudioFileError);
}

TEST(AudioConverter, RefusesFormatsItCannotConvert) {
    using Kind = AudioFileError::Kind;
    const struct {
        AudioFormat from, to;
        Kind kind;
    } cases[] = {
        {{44100, 2}, {0, 2}, Kind::invalidArgument},
        {{44100, 0}, {44100, 2}, Kind::invalidArgument},
        {{44100, 2}, {44100, 1000}, Kind::invalidArgument},
        {{1, 1}, {48000, 1}, Kind::conversionFailed}, // beyond libsamplerate's 256:1
    };
    // Constructing the converter alone must throw. The cases are a zero rate, zero channels and
    // 1000 channels (`invalidArgument`), and a 1 Hz to 48000 Hz ratio (`conversionFailed`).
    // Reaching `ADD_FAILURE` means the constructor accepted the format.
    for (const auto& c : cases) {
        try {
            AudioConverter converter(c.from, c.to);
            ADD_FAILURE() << c.from.sampleRate << " -> " << c.to.sampleRate;
        } catch (const AudioFileError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
        }
    }
}

TEST(AudioBuffer, ChannelExtractionAndClampedOverwrite) {
    const AudioBuffer stereo = test::ramp({48000, 2}, 10);
    // `channel(1)` gives a mono buffer at the same rate, holding the right-hand samples.
    const AudioBuffer right = stereo.channel(1);
    ASSERT_EQ(right.format, (AudioFormat{48000, 1}));
    for (std::int64_t f = 0; f < 10; ++f)
        EXPECT_EQ(right.at(f, 0), stereo.at(f, 1));
    EXPECT_EQ(stereo.channel(2).format.channels, 2); // no such channel: unchanged

    const AudioBuffer part = test::ramp({48000, 2}, 4);
    const struct {
        std::int64_t start, copied;
    } cases[] = {{0, 4}, {3, 4}, {8, 2}, {10, 0}, {-3, 4}, {1000, 0}};
    for (const auto& c : cases) {
        AudioBuffer target = AudioBuffer::silence({48000, 2}, 10);
        EXPECT_EQ(overwriteFrames(target, part, c.start), c.copied) << c.start;
        const std::int64_t at = std::max<std::int64_t>(c.start, 0);
        for (std::int64_t f = 0; f < 10; ++f) {
            const bool inside = f >= at && f < at + c.copied;
            EXPECT_EQ(target.at(f, 1), inside ? part.at(f - at, 1) : 0.0f) << c.start << " frame " << f;
        }
    }
    AudioBuffer mono = AudioBuffer::silence({48000, 1}, 4);
    // A mono target with a stereo part throws instead of copying.
    EXPECT_THROW(overwriteFrames(mono, part, 0), AudioFileError);
    // Asking for `kMaxBufferSamples` frames of stereo exceeds the buffer limit and throws.
    EXPECT_THROW(AudioBuffer::silence({48000, 2}, kMaxBufferSamples), AudioFileError);
}

} // namespace
} // namespace qv
