/*
 * Drives MIDINoteScheduler block by block at 48 kHz and checks the absolute song frame of every
 * note-on and note-off it emits. The cases cover uneven block sizes, start positions, per-track
 * latency compensation, ordering of simultaneous actions, restarting, stopping and position
 * reports. Each action's frame is an offset inside the current block, and run adds the block's
 * song frame. Start times are song seconds, so a note at 1.5 s lands on frame 72000 whatever the
 * playback start.
 */
#include "midi/MIDINoteScheduler.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qv {
namespace {

constexpr int kRate = 48000;
using Kind = MIDINoteAction::Kind;

// An action with its absolute song frame.
struct Heard {
    Kind kind;
    std::uint32_t track;
    std::uint8_t pitch;
    std::int64_t frame;
    friend bool operator==(const Heard&, const Heard&) = default;
};

// Every note gets a fresh random id and the same trailing value of 5.
ScheduledMIDINote note(std::uint8_t pitch, double start, double duration, std::uint8_t velocity = 100) {
    return {Uuid::random(), pitch, velocity, start, duration, 5};
}

// This struct collects one playback's output. finishedAt stays -1 when no tick reported the end
// before the frame limit.
struct Run {
    std::vector<Heard> heard;
    std::vector<double> positions;
    std::int64_t finishedAt = -1; // song frame of the block that reported the end
};

// Ticks block after block from the playback's start frame until the scheduler reports the end.
Run run(MIDINoteScheduler& s, std::uint32_t block, std::int64_t limitFrames = 10 * kRate) {
    Run r;
    // The loop starts at the scheduler's own startFrame and stops after limitFrames, 10 s by
    // default, so a scheduler that never finishes cannot hang the test.
    for (std::int64_t f = s.startFrame(); f < s.startFrame() + limitFrames; f += block) {
        const auto tick = s.tick(f, block, [&](const MIDINoteAction& a) {
            ASSERT_LT(a.frame, block);
            // The block's frame plus the action's in-block offset gives the absolute song frame
            // compared in the expectations.
            r.heard.push_back({a.kind, a.track, a.pitch, f + a.frame});
        });
        if (tick.position) r.positions.push_back(*tick.position);
        if (tick.finished) {
            r.finishedAt = f;
            break;
        }
    }
    return r;
}

TEST(MIDINoteScheduler, ANoteAtOneSecondStartsAtFrame48000AtAnyBlockSize) {
    // Sizes like 441 and 4096 do not divide 48000, so the note-on at 1.0 s and the note-off at 1.5
    // s (72000) fall inside a block rather than on its edge.
    for (const std::uint32_t block : {1u, 64u, 100u, 128u, 441u, 4096u}) {
        MIDINoteScheduler s(kRate);
        s.play({{Uuid::random(), {note(60, 1.0, 0.5)}}}, 0.0);
        const auto r = run(s, block);
        ASSERT_EQ(r.heard.size(), 2u) << block;
        EXPECT_EQ(r.heard[0], (Heard{Kind::noteOn, 0, 60, 48000})) << block;
        EXPECT_EQ(r.heard[1], (Heard{Kind::noteOff, 0, 60, 72000})) << block;
    }
}

TEST(MIDINoteScheduler, Table) {
    const Uuid a = Uuid::random(), b = Uuid::random();
    struct Case {
        const char* what;
        std::vector<MIDITrackNotes> tracks;
        double start;
        UuidMap<double> compensation;
        std::vector<Heard> heard;
    };
    // Expected frames are seconds times 48000. With 0.02 s of compensation, a note at 0.99 s
    // sounds at 1.01 s, which is frame 48480. It ends at 1.11 s, frame 53280. Track b's note at
    // the same 0.99 s, with no compensation, lies before the 1.0 s start and is dropped. The track
    // field is the index in the tracks vector, not the Uuid, so b is 0 in the equal-times case.
    const Case cases[] = {
        {"start past the last note", {{a, {note(60, 0.0, 5.0), note(62, 1.0, 0.1)}}}, 2.0, {}, {}},
        {"a note sounding at the start is not played",
         {{a, {note(60, 0.5, 2.0), note(64, 1.5, 0.25)}}}, 1.0, {},
         {{Kind::noteOn, 0, 64, 72000}, {Kind::noteOff, 0, 64, 84000}}},
        {"0.02 s compensation delays the track and keeps a note just before the start",
         {{a, {note(60, 0.99, 0.1)}}, {b, {note(61, 0.99, 0.1)}}}, 1.0, {{a, 0.02}},
         {{Kind::noteOn, 0, 60, 48480}, {Kind::noteOff, 0, 60, 53280}}},
        {"a zero-length note starts before it ends", {{a, {note(60, 0.5, 0.0)}}}, 0.0, {},
         {{Kind::noteOn, 0, 60, 24000}, {Kind::noteOff, 0, 60, 24000}}},
        {"equal times keep track order, then list order",
         {{b, {note(70, 0.25, 0.25), note(71, 0.25, 0.25)}}, {a, {note(72, 0.25, 0.25)}}}, 0.0, {},
         {{Kind::noteOn, 0, 70, 12000}, {Kind::noteOn, 0, 71, 12000}, {Kind::noteOn, 1, 72, 12000},
          {Kind::noteOff, 0, 70, 24000}, {Kind::noteOff, 0, 71, 24000}, {Kind::noteOff, 1, 72, 24000}}},
        {"a short note inside a long one of its pitch ends on time",
         {{a, {note(60, 0.0, 3.0), note(60, 1.0, 0.5)}}}, 0.0, {},
         {{Kind::noteOn, 0, 60, 0}, {Kind::noteOn, 0, 60, 48000}, {Kind::noteOff, 0, 60, 72000},
          {Kind::noteOff, 0, 60, 144000}}},
        {"a note ending where the next of its pitch starts does not cut it",
         {{a, {note(60, 0.0, 0.5), note(60, 0.5, 0.5)}}}, 0.0, {},
         {{Kind::noteOn, 0, 60, 0}, {Kind::noteOff, 0, 60, 24000}, {Kind::noteOn, 0, 60, 24000},
          {Kind::noteOff, 0, 60, 48000}}},
    };
    for (const auto& c : cases) {
        // Both block sizes must give identical action lists; 1000 puts several actions into one
        // block.
        for (const std::uint32_t block : {128u, 1000u}) {
            MIDINoteScheduler s(kRate);
            s.play(c.tracks, c.start, c.compensation);
            const auto r = run(s, block);
            EXPECT_EQ(r.heard, c.heard) << c.what << " (block " << block << ")";
            // Every case must report its end within the 10 s limit.
            EXPECT_GE(r.finishedAt, 0) << c.what;
        }
    }
}

TEST(MIDINoteScheduler, StartPastTheLastNoteFinishesOnTheFirstTick) {
    MIDINoteScheduler s(kRate);
    s.play({{Uuid::random(), {note(60, 0.0, 0.5)}}}, 3.0);
    int actions = 0;
    // A single tick at the start frame is enough: the only note ends at 0.5 s, before the 3.0 s
    // start.
    const auto tick = s.tick(s.startFrame(), 128, [&](const MIDINoteAction&) { ++actions; });
    EXPECT_EQ(actions, 0);
    EXPECT_TRUE(tick.finished);
    // The finishing tick still reports the start position, 3.0.
    EXPECT_EQ(tick.position, 3.0);
}

TEST(MIDINoteScheduler, PlayWhilePlayingDropsTheEarlierNoteOffsAndStopEmpties) {
    MIDINoteScheduler s(kRate);
    s.play({{Uuid::random(), {note(60, 0.0, 2.0)}}}, 0.0);
    std::vector<MIDINoteAction> got;
    // The 2 s note starts at frame 0, so the first 128-frame block holds only its note-on.
    s.tick(0, 128, [&](const MIDINoteAction& a) { got.push_back(a); });
    ASSERT_EQ(got.size(), 1u); // the first note sounds
    // Playing again without a stop replaces the schedule, and the pending note-off of pitch 60 is
    // dropped with it.
    s.play({{Uuid::random(), {note(64, 3.0, 0.5)}}}, 3.0);
    const auto r = run(s, 128);
    ASSERT_EQ(r.heard.size(), 2u);
    EXPECT_EQ(r.heard[0].pitch, 64); // nothing of pitch 60 is left to end later
    EXPECT_EQ(r.heard[1].pitch, 64);
    s.stop();
    EXPECT_TRUE(s.idle());
    // A second stop must be harmless, and a tick after stop emits nothing but still reports
    // finished.
    s.stop();
    EXPECT_TRUE(s.idle());
    EXPECT_TRUE(s.tick(0, 128, [](const MIDINoteAction&) { FAIL(); }).finished);
}

TEST(MIDINoteScheduler, PositionsAreReportedOncePerSixtiethOfASecond) {
    MIDINoteScheduler s(kRate);
    s.play({{Uuid::random(), {note(60, 0.0, 1.0)}}}, 0.5);
    // The second play replaces the first; its note runs from 0.5 to 1.5 s, so playback spans one
    // second from the 0.5 start.
    s.play({{Uuid::random(), {note(60, 0.5, 1.0)}}}, 0.5);
    const auto r = run(s, 128);
    ASSERT_FALSE(r.positions.empty());
    EXPECT_DOUBLE_EQ(r.positions.front(), 0.5); // the first tick always reports
    for (std::size_t i = 1; i < r.positions.size(); ++i) {
        // Scaling by 60 and rounding turns a position into its grid step. One step is 800 frames,
        // 6.25 blocks of 128, so each step is reached by some block and consecutive reports must
        // differ by exactly one.
        const double prev = std::round(r.positions[i - 1] * 60), cur = std::round(r.positions[i] * 60);
        EXPECT_EQ(cur, prev + 1) << i; // one report per grid step, none skipped with 128-frame blocks
    }
    // One second at one report per sixtieth gives about 60 reports; the tolerance of 1 allows for
    // the step where the run begins or ends.
    EXPECT_NEAR(double(r.positions.size()), 60.0, 1.0); // one second of song time
}

} // namespace
} // namespace qv
