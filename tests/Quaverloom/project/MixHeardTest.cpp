// The mix the screen shows is the mix heard: mute, unmute, solo, fader and pan of a MIDI track and of
// an audio track, changed while stopped, while paused, by a checkout and by a branch switch, sound as
// the shown state says at the next Play or the next resume. Levels are read from the rendered
// samples: the audio track plays a 1 kHz sine, the MIDI track a 440 Hz note every 50 ms.

#include "SongOnManualDevice.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <functional>
#include <numbers>

namespace qv::test {
namespace {

const Uuid kTone = uuid(31), kToneTake = uuid(32), kToneClip = uuid(33), kToneFragment = uuid(34);
const Uuid kKeys = uuid(41), kKeysTake = uuid(42), kKeysClip = uuid(43);
constexpr double kToneHz = 1000.0, kKeysHz = 440.0;

// The mix is read over 0.1 s from 0.2 s into a run: by then the notes' pattern (a note every 50 ms,
// each ringing 150 ms) repeats exactly, and the window holds whole cycles of both tones and of it.
constexpr std::int64_t kFrom = kRate / 5, kWindow = kRate / 10;

// The amplitude of the `hz` sine in x[from, from + kWindow).
double amplitude(const std::vector<float>& x, std::int64_t from, double hz) {
    std::complex<double> sum;
    for (std::int64_t n = 0; n < kWindow; ++n)
        sum += static_cast<double>(x[static_cast<std::size_t>(from + n)]) *
               std::polar(1.0, -2.0 * std::numbers::pi * hz * static_cast<double>(n) / kRate);
    return 2.0 * std::abs(sum) / kWindow;
}

// What each track sounds at, per side, relative to the same track at unity, centred.
struct Levels {
    double toneLeft, toneRight, keysLeft, keysRight;
};

struct MixSong : SongOnManualDevice {
    MixSong() {
        writeSignal(folder.file("tone.wav"), kRate, 6 * kRate,
                    [](std::int64_t n) { return sine(n, kToneHz, kRate); });
        std::vector<DAWEvent> events{
            DAWEvent::trackAdded{kTone, p->id(), "Tone", 0, 1.0, Date{1.0}, TrackColor::cyan},
            DAWEvent::takeAdded{kToneTake, kTone, "Take 1", 0.0},
            DAWEvent::clipAdded{kToneClip, kToneTake, 0.0, 6.0},
            DAWEvent::fragmentAdded{kToneFragment, kToneClip, "tone.wav", 0.0, 6.0},
            DAWEvent::midiTrackAdded{kKeys, p->id(), "Keys", 1, 1.0, 0, 0, Date{1.0}, TrackColor::teal},
            DAWEvent::takeAdded{kKeysTake, kKeys, "Take 1", 0.0},
            DAWEvent::midiClipAdded{kKeysClip, kKeysTake, 0.0, 12.0}};
        // 120 BPM: a tenth of a beat is 50 ms, 22 whole cycles of 440 Hz.
        for (int k = 0; k < 120; ++k)
            events.push_back(DAWEvent::midiNoteAdded{uuid(1000 + k), kKeysClip, 69, 127, 0.1 * k, 0.1, 0});
        seed(*p, std::move(events));
    }
    // Renders enough of the run just started to read its mix.
    void renderARun() {
        const auto start = engine.runStartFrame();
        ASSERT_TRUE(start) << "no run started";
        while (static_cast<std::int64_t>(left.size()) < *start + kFrom + kWindow)
            render(kBlock);
    }
    // The raw amplitudes of the run that plays now.
    Levels heard() const {
        const std::int64_t from = *engine.runStartFrame() + kFrom;
        return {amplitude(left, from, kToneHz), amplitude(right, from, kToneHz),
                amplitude(left, from, kKeysHz), amplitude(right, from, kKeysHz)};
    }
};

enum class Target { audio, midi };
enum class Road {
    whileStopped,
    whilePaused,
    checkoutWhileStopped,
    checkoutWhilePaused,
    switchWhileStopped,
    switchWhilePaused
};

struct Change {
    const char* name;
    std::function<void(SongProject&, const Uuid& target)> before; // the mix the song starts with
    std::function<void(SongProject&, const Uuid& target)> make;
    std::function<void(SongProject&, const Uuid& target)> undo;
    // Gains per side of the target and of the other track before and after the change.
    std::array<double, 2> targetBefore, otherBefore, targetAfter, otherAfter;
};

const char* roadName(Road road) {
    switch (road) {
    case Road::whileStopped:
        return "changed while stopped, then Play";
    case Road::whilePaused:
        return "changed while paused, then resume";
    case Road::checkoutWhileStopped:
        return "a checkout while stopped, then Play";
    case Road::checkoutWhilePaused:
        return "a checkout while paused, then resume";
    case Road::switchWhileStopped:
        return "a branch switch while stopped, then Play";
    case Road::switchWhilePaused:
        return "a branch switch while paused, then resume";
    }
    return "";
}

// Every change of the table on `target`'s track, by every road, in a song of both tracks.
void everyChangeByEveryRoad(Target target) {
    const auto nothing = [](SongProject&, const Uuid&) {};
    const auto mute = [](SongProject& p, const Uuid& t) { p.toggleTrackMute(t); };
    const auto solo = [](SongProject& p, const Uuid& t) { p.toggleTrackSolo(t); };
    const std::vector<Change> changes{
        {"mute", nothing, mute, mute, {1, 1}, {1, 1}, {0, 0}, {1, 1}},
        {"unmute", mute, mute, mute, {0, 0}, {1, 1}, {1, 1}, {1, 1}},
        {"solo", nothing, solo, solo, {1, 1}, {1, 1}, {1, 1}, {0, 0}},
        {"fader to 0.25",
         nothing,
         [](SongProject& p, const Uuid& t) { p.setTrackVolume(t, 0.25); },
         [](SongProject& p, const Uuid& t) { p.setTrackVolume(t, 1.0); },
         {1, 1},
         {1, 1},
         {0.25, 0.25},
         {1, 1}},
        {"pan hard left",
         nothing,
         [](SongProject& p, const Uuid& t) { p.setTrackPan(t, -1.0); },
         [](SongProject& p, const Uuid& t) { p.setTrackPan(t, 0.0); },
         {1, 1},
         {1, 1},
         {1, 0},
         {1, 1}},
    };

    // Each track alone at unity, centred: what the gains scale.
    Levels unity{};
    {
        MixSong s;
        s.p->startPlayback();
        ASSERT_TRUE(s.p->isPlaying()) << s.p->playbackError().value_or("");
        s.renderARun();
        unity = s.heard();
        s.p->stopPlayback();
    }
    ASSERT_NEAR(unity.toneLeft, 0.5, 0.01);
    ASSERT_GT(unity.keysLeft, 0.1);
    ASSERT_NEAR(unity.keysLeft, unity.keysRight, 1e-6);

    for (const auto& change : changes)
        for (const auto road :
             {Road::whileStopped, Road::whilePaused, Road::checkoutWhileStopped, Road::checkoutWhilePaused,
              Road::switchWhileStopped, Road::switchWhilePaused}) {
            SCOPED_TRACE(std::string(target == Target::midi ? "MIDI track: " : "audio track: ") +
                         change.name + ", " + roadName(road));
            MixSong s;
            SongProject& p = *s.p;
            const Uuid& t = target == Target::midi ? kKeys : kTone;
            change.before(p, t);
            std::optional<CommitID> changed;
            if (road == Road::checkoutWhileStopped || road == Road::checkoutWhilePaused) {
                // The change is an older commit: the head undoes it.
                change.make(p, t);
                changed = p.dag().currentBranch()->headCommitID;
                change.undo(p, t);
            } else if (road == Road::switchWhileStopped || road == Road::switchWhilePaused) {
                // The change is on branch b; main, shown, has the mix before it.
                ASSERT_TRUE(p.createBranch("b"));
                ASSERT_TRUE(p.checkoutBranch("b"));
                change.make(p, t);
                ASSERT_TRUE(p.checkoutBranch("main"));
            }
            const auto expect = [&](const std::array<double, 2>& onTarget,
                                    const std::array<double, 2>& onOther, const char* when) {
                const auto& audio = t == kTone ? onTarget : onOther;
                const auto& midi = t == kTone ? onOther : onTarget;
                const Levels h = s.heard();
                // A sine's amplitude read over whole cycles: exact up to what the other track's
                // note envelopes leak into its bin (under 0.5 % of theirs).
                const auto near = [&](double heard, double unityLevel, double gain, const char* what) {
                    EXPECT_NEAR(heard, unityLevel * gain, 0.01 * unityLevel + 0.003) << what << " " << when;
                };
                near(h.toneLeft, unity.toneLeft, audio[0], "audio track, left,");
                near(h.toneRight, unity.toneRight, audio[1], "audio track, right,");
                near(h.keysLeft, unity.keysLeft, midi[0], "MIDI track, left,");
                near(h.keysRight, unity.keysRight, midi[1], "MIDI track, right,");
            };

            p.startPlayback();
            ASSERT_TRUE(p.isPlaying()) << p.playbackError().value_or("");
            s.renderARun();
            expect(change.targetBefore, change.otherBefore, "before the change");

            const bool paused = road == Road::whilePaused || road == Road::checkoutWhilePaused ||
                                road == Road::switchWhilePaused;
            if (paused) {
                p.togglePlayback();
                ASSERT_TRUE(s.engine.isPaused());
            } else {
                p.stopPlayback();
            }
            s.render(kBlock * 4); // the transport rests a little
            switch (road) {
            case Road::whileStopped:
            case Road::whilePaused:
                change.make(p, t);
                break;
            case Road::checkoutWhileStopped:
            case Road::checkoutWhilePaused:
                p.checkoutCommit(*changed);
                break;
            case Road::switchWhileStopped:
            case Road::switchWhilePaused:
                ASSERT_TRUE(p.checkoutBranch("b"));
                break;
            }
            p.togglePlayback();
            ASSERT_TRUE(p.isPlaying()) << p.playbackError().value_or("");
            if (paused) {
                EXPECT_GT(p.playbackPosition(), 0.2) << "a resume, not a start from 0:00";
            }
            s.renderARun();
            expect(change.targetAfter, change.otherAfter, paused ? "after the resume" : "after the Play");
            p.stopPlayback();
        }
}

// Faults caught: a start on the engine prepared earlier (the fast start) that leaves a MIDI track's
// mixer as a preparation, an earlier run or another version left it (a mute, unmute, solo, fader or
// pan changed while stopped, or brought by a checkout or a branch switch, is not heard); a resume
// that does the same.
TEST(MixHeard, EveryStartAndResumeSoundsTheShownMixOfAMIDITrack) {
    everyChangeByEveryRoad(Target::midi);
}

// Faults caught: the same for an audio track, whose mix the fast start and the resume set apart.
TEST(MixHeard, EveryStartAndResumeSoundsTheShownMixOfAnAudioTrack) {
    everyChangeByEveryRoad(Target::audio);
}

} // namespace
} // namespace qv::test
