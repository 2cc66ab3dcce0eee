#include "plugins/GMSampler.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

namespace qv {
namespace {

constexpr int kRate = 48000;
const std::filesystem::path kTim = "/usr/share/sounds/sf2/TimGM6mb.sf2";

MidiEvent midi(std::uint32_t frame, std::uint8_t a, std::uint8_t b, std::uint8_t c) { return {frame, 3, {a, b, c}}; }

struct Render {
    std::vector<float> left, right;
};

// Renders `frames` frames in blocks of `block`, handing each event to the block that holds it.
Render render(GMSampler& sampler, std::uint32_t frames, std::vector<MidiEvent> events, std::uint32_t block = 256) {
    Render out{std::vector<float>(frames), std::vector<float>(frames)};
    for (std::uint32_t start = 0; start < frames; start += block) {
        const std::uint32_t n = std::min(block, frames - start);
        std::vector<MidiEvent> inBlock;
        for (auto e : events)
            if (e.frame >= start && e.frame < start + n) inBlock.push_back({e.frame - start, e.size, {e.data[0], e.data[1], e.data[2]}});
        float* planes[2] = {out.left.data() + start, out.right.data() + start};
        sampler.process(planes, n, inBlock);
    }
    return out;
}

double rms(const std::vector<float>& x, std::size_t from, std::size_t count) {
    double sum = 0;
    for (std::size_t i = from; i < from + count; ++i) sum += double(x[i]) * x[i];
    return std::sqrt(sum / double(count));
}

// The frequency (1 Hz steps) with the most energy in the window, by a Goertzel scan.
double peakFrequency(const std::vector<float>& x, std::size_t from, std::size_t count, double lo, double hi) {
    double best = 0, bestPower = -1;
    for (double f = lo; f <= hi; f += 1.0) {
        const double w = 2.0 * std::numbers::pi * f / kRate, k = 2.0 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(count - 1));
            const double s0 = hann * x[from + i] + k * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
        if (power > bestPower) bestPower = power, best = f;
    }
    return best;
}

// Note 69 sounds at 440 Hz while held and dies away after its note-off: a wrong sample rate, bank
// or ignored note-off shows here.
void expectA440ThatDiesAway(GMSampler& sampler) {
    const auto out = render(sampler, kRate * 3, {midi(0, 0x90, 69, 100), midi(kRate / 2, 0x80, 69, 0)});
    const double held = rms(out.left, kRate / 10, kRate / 5);
    EXPECT_GT(held, 0.005);
    EXPECT_NEAR(peakFrequency(out.left, kRate / 10, kRate / 5, 200, 1000), 440.0, 2.0);
    EXPECT_NEAR(peakFrequency(out.right, kRate / 10, kRate / 5, 200, 1000), 440.0, 2.0);
    EXPECT_GT(rms(out.left, kRate / 2 - kRate / 20, kRate / 20), held * 0.05); // still sounding at the off
    EXPECT_LT(rms(out.left, kRate * 3 - kRate / 5, kRate / 5), held * 1e-3);   // then gone (below -60 dB)
}

TEST(GMSampler, TimGM6mbNote69PeaksAt440HzAndDiesAwayAfterItsNoteOff) {
    GMSampler sampler(kRate, 4096, {kTim});
    ASSERT_TRUE(sampler.hasBank()) << sampler.bankError().value_or("");
    EXPECT_EQ(sampler.bankPath(), kTim);
    EXPECT_EQ(sampler.loadProgram(0), std::nullopt);
    expectA440ThatDiesAway(sampler);
}

TEST(GMSampler, WithoutABankTheBuiltInSineVoicePlays) {
    GMSampler sampler(kRate, 4096, {"/nonexistent/FluidR3_GM.sf2", "/nonexistent/TimGM6mb.sf2"});
    EXPECT_FALSE(sampler.hasBank());
    EXPECT_EQ(sampler.bankError(), std::nullopt); // a missing bank is not an error
    EXPECT_EQ(sampler.loadProgram(40), std::nullopt);
    expectA440ThatDiesAway(sampler);
}

TEST(GMSampler, AnUnreadableBankFallsBackToTheSineVoiceWithAReason) {
    test::TempDir dir;
    const auto bad = dir.path() / "broken.sf2";
    std::ofstream(bad) << "not a sound font";
    GMSampler sampler(kRate, 4096, {bad, kTim});
    EXPECT_FALSE(sampler.hasBank());
    ASSERT_TRUE(sampler.bankError().has_value());
    EXPECT_NE(sampler.bankError()->find("broken.sf2"), std::string::npos);
    expectA440ThatDiesAway(sampler);
}

TEST(GMSampler, TheFirstExistingFileOfTheSearchListIsTheBankAndItIsHeldOnce) {
    GMSampler first(kRate, 4096, {"/nonexistent/FluidR3_GM.sf2", kTim, "/usr/share/sounds/sf2/default-GM.sf2"});
    EXPECT_EQ(first.bankPath(), kTim);
    const auto held = GMSoundBank::acquire(kTim);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(GMSoundBank::acquire(kTim).get(), held.get());
    const auto list = GMSoundBank::defaultSearchList();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].filename(), "FluidR3_GM.sf2");
    EXPECT_EQ(list[1].filename(), "TimGM6mb.sf2");
    EXPECT_EQ(list[2].filename(), "default-GM.sf2");
    EXPECT_EQ(GMSoundBank::find({"/nonexistent/a.sf2"}), std::nullopt);
}

TEST(GMSampler, ProgramsComeFromTheMelodicBankOnly) {
    GMSampler piano(kRate, 4096, {kTim}), flute(kRate, 4096, {kTim});
    EXPECT_EQ(piano.loadProgram(0), std::nullopt);
    EXPECT_EQ(flute.loadProgram(73), std::nullopt);
    EXPECT_TRUE(flute.loadProgram(73, 0, 0).has_value()); // not the melodic bank
    EXPECT_TRUE(flute.loadProgram(73, kGMMelodicBankMSB, 5).has_value()); // no such variation in this bank
    const std::vector<MidiEvent> note = {midi(0, 0x90, 72, 100)};
    const auto a = render(piano, kRate / 2, note), b = render(flute, kRate / 2, note);
    double diff = 0;
    for (std::size_t i = 0; i < a.left.size(); ++i) diff += std::abs(a.left[i] - b.left[i]);
    EXPECT_GT(diff / double(a.left.size()), 1e-3); // a different instrument, not the same sound
}

// Faults caught, with the bank and with the sine voice: velocity ignored (every note at full
// level), and a note-on of velocity 0 kept as a note instead of ending the one it names.
TEST(GMSampler, VelocitySetsTheLevelAndANoteOnOfVelocityZeroEndsTheNote) {
    const std::vector<std::filesystem::path> banks[] = {{kTim}, {"/nonexistent.sf2"}};
    for (const auto& bank : banks) {
        const auto levelAt = [&](std::uint8_t velocity) {
            GMSampler sampler(kRate, 4096, bank);
            const auto out = render(sampler, kRate / 2, {midi(0, 0x90, 69, velocity)});
            return rms(out.left, kRate / 10, kRate / 5);
        };
        const double soft = levelAt(30), loud = levelAt(120);
        EXPECT_GT(soft, 0.0) << bank[0];
        EXPECT_LT(soft, loud * 0.6) << bank[0];

        GMSampler sampler(kRate, 4096, bank);
        const auto out = render(sampler, kRate * 3, {midi(0, 0x90, 69, 100), midi(kRate / 2, 0x90, 69, 0)});
        const double held = rms(out.left, kRate / 10, kRate / 5);
        EXPECT_GT(held, 0.005) << bank[0];
        EXPECT_LT(rms(out.left, kRate * 3 - kRate / 5, kRate / 5), held * 1e-3) << bank[0];
    }
}

// Fault caught: a program chosen while the sampler already plays is never applied.
TEST(GMSampler, AProgramChosenWhilePlayingTakesEffectOnTheNextBlock) {
    GMSampler changed(kRate, 4096, {kTim}), kept(kRate, 4096, {kTim});
    render(changed, kRate / 10, {midi(0, 0x90, 60, 100), midi(kRate / 20, 0x80, 60, 0)});
    render(kept, kRate / 10, {midi(0, 0x90, 60, 100), midi(kRate / 20, 0x80, 60, 0)});
    ASSERT_EQ(changed.loadProgram(73), std::nullopt);
    const std::vector<MidiEvent> note = {midi(0, 0x90, 72, 100)};
    const auto a = render(changed, kRate / 2, note), b = render(kept, kRate / 2, note);
    double diff = 0;
    for (std::size_t i = 0; i < a.left.size(); ++i) diff += std::abs(a.left[i] - b.left[i]);
    EXPECT_GT(diff / double(a.left.size()), 1e-3);
}

// Where an event lies inside a block is honoured, whatever the block size.
TEST(GMSampler, SineVoiceStartsAtItsEventFrameAtAnyBlockSize) {
    for (const std::uint32_t block : {64u, 100u, 128u, 1024u}) {
        GMSampler sampler(kRate, 4096, {"/nonexistent.sf2"});
        const auto out = render(sampler, 4000, {midi(1234, 0x90, 69, 127)}, block);
        for (std::size_t i = 0; i <= 1234; ++i) ASSERT_EQ(out.left[i], 0.0f) << "block " << block << " frame " << i;
        EXPECT_NE(out.left[1236], 0.0f) << block;
    }
}

} // namespace
} // namespace qv

namespace qv {
namespace {

// A track rebuilt after another went away may get that one's synth: it must start silent, with
// nothing of the earlier program or held notes left.
TEST(GMSampler, ASamplerMadeAfterAnotherWentStartsSilentWithItsOwnProgram) {
    {
        GMSampler gone(kRate, 4096, {kTim});
        gone.loadProgram(48);
        render(gone, kRate / 4, {midi(0, 0x90, 60, 127), midi(0, 0xB0, 7, 10)});
    }
    GMSampler next(kRate, 4096, {kTim});
    const auto quiet = render(next, kRate / 4, {});
    EXPECT_EQ(rms(quiet.left, 0, quiet.left.size()), 0.0);
    EXPECT_EQ(next.loadProgram(0), std::nullopt);
    expectA440ThatDiesAway(next);
}

} // namespace
} // namespace qv

namespace qv {
namespace {

double peakOf(const Render& r) {
    double peak = 0;
    for (std::size_t i = 0; i < r.left.size(); ++i)
        peak = std::max({peak, double(std::abs(r.left[i])), double(std::abs(r.right[i]))});
    return peak;
}

// Held one second, then released for one: the attack, the sustain and the release tail.
double pianoPeak(int rate, const std::vector<std::uint8_t>& pitches, std::uint8_t velocity) {
    GMSampler sampler(rate, 4096, {kTim});
    EXPECT_TRUE(sampler.hasBank());
    EXPECT_EQ(sampler.loadProgram(0), std::nullopt);
    std::vector<MidiEvent> events;
    for (const auto p : pitches) events.push_back(midi(0, 0x90, p, velocity));
    for (const auto p : pitches) events.push_back(midi(static_cast<std::uint32_t>(rate), 0x80, p, 0));
    return peakOf(render(sampler, static_cast<std::uint32_t>(2 * rate), events));
}

// Catches: the sampler's gain setting removed (a velocity-100 piano note back near -32 dBFS, far
// below recorded audio), and the soft ceiling removed (a fortissimo chord clips).
TEST(GMSampler, AVelocity100PianoNotePeaksBetweenMinus15AndMinus3DBFSAndAFortissimoChordStaysBelowFullScale) {
    for (const int rate : {44100, 48000}) {
        SCOPED_TRACE(rate);
        const double note = pianoPeak(rate, {60}, 100);
        EXPECT_GE(note, 0.18) << 20 * std::log10(note) << " dBFS";
        EXPECT_LE(note, 0.71) << 20 * std::log10(note) << " dBFS";
        // Two hands over three octaves, all at full velocity.
        const double chord = pianoPeak(rate, {48, 52, 55, 60, 64, 67, 72, 76, 79, 84}, 127);
        EXPECT_LT(chord, 1.0);
        EXPECT_GT(chord, 2 * note) << "the chord is louder than one note, not squashed";
    }
}

} // namespace
} // namespace qv
