// What a pause, a resume and a stop sound like, through the song project over the real engines on a
// manual device: the sound fades out and in over a few milliseconds rather than being cut, and a
// resume plays on from the frame after the last one heard, MIDI alone included.

#include "SongOnManualDevice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace qv::test {
namespace {

const Uuid kKeys = uuid(41), kKeysTake = uuid(42), kKeysClip = uuid(43), kHeld = uuid(44), kLater = uuid(45);
const Uuid kTone = uuid(31), kToneTake = uuid(32), kToneClip = uuid(33), kToneFragment = uuid(34);

// A MIDI track of the built-in sine voice; 120 BPM, so a beat is half a second.
void addKeys(SongProject& p, std::vector<DAWEvent> notes) {
    std::vector<DAWEvent> events{
        DAWEvent::midiTrackAdded{kKeys, p.id(), "Keys", 0, 1.0, 0, 0, Date{1.0}, TrackColor::teal},
        DAWEvent::takeAdded{kKeysTake, kKeys, "Take 1", 0.0},
        DAWEvent::midiClipAdded{kKeysClip, kKeysTake, 0.0, 16.0}};
    for (auto& note : notes)
        events.push_back(std::move(note));
    seed(p, std::move(events));
}

// A MIDI-only song: a note held from 0 s to 1.2 s (its release over by 1.3 s), another from 1.5 s.
void addTwoNotes(SongProject& p) {
    addKeys(p, {DAWEvent::midiNoteAdded{kHeld, kKeysClip, 69, 100, 0.0, 2.4, 0},
                DAWEvent::midiNoteAdded{kLater, kKeysClip, 72, 100, 3.0, 1.0, 0}});
}

// Faults caught: a MIDI-only song's pause keeping the position of the MIDI engine's last 60 Hz report
// (the resume repeats up to 27 ms), or the frame its claims reached without the fade-out heard after
// it; a fade-out that is not the song's own next frames; a resume that starts off the paused frame.
TEST(PauseHeard, AMIDIOnlySongResumesOnTheFrameAfterTheLastOneHeard) {
    // The song as an uninterrupted run plays it, from its first frame on.
    std::vector<float> whole;
    {
        SongOnManualDevice s;
        addTwoNotes(*s.p);
        s.p->startPlayback();
        ASSERT_TRUE(s.p->isPlaying()) << s.p->playbackError().value_or("");
        ASSERT_FALSE(s.engine.isPlaying()) << "MIDI alone";
        const auto start = s.midi.runStartFrame();
        ASSERT_TRUE(start);
        s.render(5 * kRate / 2);
        whole.assign(s.left.begin() + *start, s.left.end());
        s.p->stopPlayback();
    }
    const std::int64_t later = 3 * kRate / 2; // the second note's first frame
    ASSERT_TRUE(std::all_of(whole.begin() + 13 * kRate / 10, whole.begin() + later, [](float x) {
        return x == 0.0f;
    })) << "the held note is silent before the second begins";
    ASSERT_GT(std::abs(whole[static_cast<std::size_t>(later + 100)]), 0.0f);

    for (const std::int64_t pauseAfter :
         {std::int64_t{kRate}, std::int64_t{kRate} + 7 * kBlock, std::int64_t{kRate / 2}}) {
        SCOPED_TRACE("paused after " + std::to_string(pauseAfter) + " frames");
        SongOnManualDevice s;
        addTwoNotes(*s.p);
        s.p->startPlayback();
        const std::int64_t start = *s.midi.runStartFrame();
        s.render(pauseAfter);
        const std::int64_t claimed = s.output.frameTime();
        s.p->togglePlayback();
        ASSERT_FALSE(s.p->isPlaying());
        s.render(kRate / 10); // the pause
        const std::uint32_t fade = s.midi.graph()->fadeFrames();

        // The playhead is the song frame after the fade-out, to the sample.
        const double paused = s.p->playbackPosition();
        const std::int64_t next = claimed - start + fade;
        EXPECT_NEAR(paused * kRate, static_cast<double>(next), 1e-6);
        // What was heard: the song up to the claimed frame, then its next frames fading out, then nothing.
        for (std::int64_t k = 0; k < next; ++k) {
            const float gain = k < next - fade ? 1.0f : fadeOutGain(k - (next - fade), fade);
            ASSERT_FLOAT_EQ(s.left[static_cast<std::size_t>(start + k)],
                            whole[static_cast<std::size_t>(k)] * gain)
                << "song frame " << k;
        }
        ASSERT_NE(s.left[static_cast<std::size_t>(start + next - 1)], 0.0f)
            << "the fade's last frame is heard";
        for (std::size_t d = static_cast<std::size_t>(start + next); d < s.left.size(); ++d)
            ASSERT_EQ(s.left[d], 0.0f) << "heard while paused at device frame " << d;

        // Space: the song goes on from `next`; the held note is not struck again, and the second note
        // sounds on its own frame of the song, to the sample.
        s.p->togglePlayback();
        ASSERT_TRUE(s.p->isPlaying()) << s.p->playbackError().value_or("");
        const std::int64_t resumed = *s.midi.runStartFrame();
        s.render(2 * kRate - next + kRate / 5);
        for (std::int64_t k = next; k < 2 * kRate; ++k) {
            const float expected = k < later ? 0.0f : whole[static_cast<std::size_t>(k)];
            ASSERT_FLOAT_EQ(s.left[static_cast<std::size_t>(resumed + k - next)], expected)
                << "song frame " << k;
        }
        s.p->stopPlayback();
    }
}

// The largest step between frames next to each other in x[from, to).
double largestStep(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double step = 0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, x.size()); ++i)
        step = std::max(step, std::abs(static_cast<double>(x[i]) - x[i - 1]));
    return step;
}

// The frame after the last one that sounds in x[from, end).
std::size_t soundEnd(const std::vector<float>& x, std::size_t from) {
    std::size_t end = from;
    for (std::size_t i = from; i < x.size(); ++i)
        if (x[i] != 0.0f) end = i + 1;
    return end;
}

// Faults caught: a pause or a stop that cuts a sustained sine dead (a step of up to its amplitude, a
// click), on either engine; a resume that starts at full level; a fade too long to be a pause, or none.
TEST(PauseHeard, PauseAndStopFadeOutAndAResumeFadesInOnBothEngines) {
    struct Case {
        const char* name;
        double hz, amplitude;
        bool audio;
    };
    // Low notes: a step of the sine itself is small beside a cut, so the fade's slope shows.
    for (const Case& c : {Case{"an audio track", 50.0, 0.5, true}, Case{"a MIDI track", 55.0, 0.25, false}}) {
        SCOPED_TRACE(c.name);
        SongOnManualDevice s;
        if (c.audio) {
            writeSignal(s.folder.file("low.wav"), kRate, 6 * kRate,
                        [&](std::int64_t n) { return sine(n, c.hz, kRate); });
            seed(*s.p, {DAWEvent::trackAdded{kTone, s.p->id(), "Low", 0, 1.0, Date{1.0}, TrackColor::cyan},
                        DAWEvent::takeAdded{kToneTake, kTone, "Take 1", 0.0},
                        DAWEvent::clipAdded{kToneClip, kToneTake, 0.0, 6.0},
                        DAWEvent::fragmentAdded{kToneFragment, kToneClip, "low.wav", 0.0, 6.0}});
        } else {
            addKeys(*s.p,
                    {DAWEvent::midiNoteAdded{kHeld, kKeysClip, 33, 127, 0.0, 12.0, 0}}); // A1, 55 Hz, at 0.25
        }
        const std::uint32_t fade = runFadeFrames(kRate);
        EXPECT_GE(fade, static_cast<std::uint32_t>(kRate / 1000)) << "at least a millisecond";
        EXPECT_LE(fade, static_cast<std::uint32_t>(kRate / 100)) << "at most ten";
        // Around a fade no step is larger than the sine's own and the fade's slope: from the level
        // before a fade-out to silence in fade + 1 equal steps.
        const double bound = c.amplitude * (2 * std::numbers::pi * c.hz / kRate + 1.0 / (fade + 1)) + 1e-6;
        const auto checkAround = [&](std::size_t at, const char* what) {
            const double step = largestStep(s.left, at - kRate / 1000, at + fade + kRate / 1000);
            EXPECT_LE(step, bound) << what << ": a step of " << step << ", beyond the sine's and the fade's "
                                   << bound;
        };
        // Renders on to a frame where the sine is loud: a cut there would step by about its level.
        const auto renderToALoudFrame = [&] {
            for (int i = 0; i < 20 && std::abs(s.left.back()) < 0.5 * c.amplitude; ++i)
                s.render(kBlock);
            ASSERT_GE(std::abs(s.left.back()), 0.5 * c.amplitude);
        };
        // Stops or pauses now: the sound fades out over `fade` frames from here, and then is silent.
        const auto endsWithAFade = [&](const char* what, auto&& press) {
            renderToALoudFrame();
            const auto at = static_cast<std::size_t>(s.output.frameTime());
            press();
            s.render(kRate / 10);
            EXPECT_EQ(soundEnd(s.left, at), at + fade) << what << ": its fade-out";
            checkAround(at, what);
        };

        s.p->startPlayback();
        ASSERT_TRUE(s.p->isPlaying()) << s.p->playbackError().value_or("");
        ASSERT_EQ((c.audio ? s.engine.graph() : s.midi.graph())->fadeFrames(), fade);
        s.render(kRate / 2);
        endsWithAFade("the pause", [&] { s.p->togglePlayback(); });
        ASSERT_FALSE(s.p->isPlaying());

        s.p->togglePlayback();
        ASSERT_TRUE(s.p->isPlaying()) << s.p->playbackError().value_or("");
        const auto resumed =
            static_cast<std::size_t>(c.audio ? *s.engine.runStartFrame() : *s.midi.runStartFrame());
        s.render(kRate / 2);
        if (c.audio) {
            // The resume's first frames rise under the fade-in's line; the sine is whole after it.
            for (std::uint32_t k = 0; k < fade; ++k)
                ASSERT_LE(std::abs(s.left[resumed + k]), c.amplitude * fadeInGain(k, fade) + 1e-6)
                    << "frame " << k;
            EXPECT_GT(
                *std::max_element(s.left.begin() + static_cast<std::ptrdiff_t>(resumed + fade), s.left.end()),
                0.99 * c.amplitude);
            checkAround(resumed, "the resume");
            endsWithAFade("a stop", [&] { s.p->stopPlayback(); });
        } else {
            // The held note is not struck again: the resume is silent. Stopped, and played from 0:00 anew.
            s.p->stopPlayback();
        }
        s.p->startPlayback();
        ASSERT_TRUE(s.p->isPlaying()) << s.p->playbackError().value_or("");
        s.render(kRate / 2);
        endsWithAFade("a stop after a start", [&] { s.p->stopPlayback(); });
    }
}

} // namespace
} // namespace qv::test
