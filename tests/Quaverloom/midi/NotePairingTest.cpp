/*
 * Checks how pairRecordedNotes turns separate note-on and note-off lists into notes whose start
 * and duration are seconds after a recording start. A table fixes the single rules, one test
 * checks that output order follows the note-ons, and a randomized test compares the result against
 * a plain linear search. The expectations show these rules: an unreleased note lasts 0.5 s, and no
 * note is shorter than 0.1 s.
 */
#include "midi/MIDINoteRecording.h"

#include <gtest/gtest.h>

#include <random>

namespace qv {
namespace {

using namespace std::chrono;
// Events are placed relative to this instant, so a negative offset such as at(-0.25) still gives a
// valid timestamp 0.25 s before the recording start.
const MIDITimestamp kStart = MIDITimestamp(seconds(1000));
// Converts a seconds offset to the clock's own duration type, so at(1.25) is kStart plus 1.25 s.
MIDITimestamp at(double s) { return kStart + duration_cast<MIDITimestamp::duration>(duration<double>(s)); }

MIDINoteOnEvent on(std::uint8_t pitch, double t, std::uint8_t channel = 0, std::uint8_t velocity = 90) {
    return {pitch, velocity, channel, at(t)};
}
MIDINoteOffEvent off(std::uint8_t pitch, double t, std::uint8_t channel = 0) { return {pitch, channel, at(t)}; }

TEST(PairRecordedNotes, Table) {
    const struct {
        const char* what;
        std::vector<MIDINoteOnEvent> ons;
        std::vector<MIDINoteOffEvent> offs;
        std::vector<std::pair<double, double>> startAndDuration;
    } cases[] = {
        {"released 1.25 s later", {on(60, 1.0)}, {off(60, 2.25)}, {{1.0, 1.25}}},
        {"never released", {on(60, 1.0)}, {}, {{1.0, 0.5}}},
        {"released at once", {on(60, 1.0)}, {off(60, 1.0)}, {{1.0, 0.1}}},
        {"released within 0.1 s", {on(60, 1.0)}, {off(60, 1.04)}, {{1.0, 0.1}}},
        {"a note-off on another channel does not close it", {on(60, 1.0, 0)}, {off(60, 1.5, 1)}, {{1.0, 0.5}}},
        {"an earlier note-off does not close it; the first later one does", {on(60, 1.0)},
         {off(60, 0.5), off(60, 1.75), off(60, 1.9)}, {{1.0, 0.75}}},
        {"two note-ons end at one note-off", {on(60, 1.0), on(60, 1.5)}, {off(60, 2.0)}, {{1.0, 1.0}, {1.5, 0.5}}},
        {"a note-on before the start starts at 0 with its full length", {on(60, -0.25)}, {off(60, 0.5)}, {{0.0, 0.75}}},
        {"no note-ons, no notes", {}, {off(60, 1.0)}, {}},
    };
    // Each case is paired against the same kStart, so a note-on at -0.25 lies before the start;
    // its case expects start 0 and duration 0.75.
    for (const auto& c : cases) {
        const auto notes = pairRecordedNotes(c.ons, c.offs, kStart);
        ASSERT_EQ(notes.size(), c.startAndDuration.size()) << c.what;
        for (std::size_t i = 0; i < notes.size(); ++i) {
            EXPECT_NEAR(notes[i].startTime, c.startAndDuration[i].first, 1e-9) << c.what;
            EXPECT_NEAR(notes[i].duration, c.startAndDuration[i].second, 1e-9) << c.what;
            // Indexing ons by the note's index relies on one note per note-on, kept in note-on
            // order; the empty case never reaches this loop.
            EXPECT_EQ(notes[i].pitch, c.ons[i].pitch);
            EXPECT_EQ(notes[i].velocity, c.ons[i].velocity);
            EXPECT_EQ(notes[i].channel, c.ons[i].channel);
        }
    }
}

TEST(PairRecordedNotes, NotesKeepTheOrderOfTheirNoteOns) {
    const auto notes = pairRecordedNotes({on(72, 0.1), on(48, 0.2), on(60, 0.3)}, {}, kStart);
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].pitch, 72);
    EXPECT_EQ(notes[1].pitch, 48);
    EXPECT_EQ(notes[2].pitch, 60);
}

// The indexed search against the plain reading of the rule (first note-off in list order of the same
// key, not earlier), on random recordings whose note-offs are not even in time order.
TEST(PairRecordedNotes, MatchesTheLinearSearchOnRandomRecordings) {
    // A fixed seed makes every failing round reproducible, and the round and index are printed
    // with each failure.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<MIDINoteOnEvent> ons;
        std::vector<MIDINoteOffEvent> offs;
        // Only four pitches on two channels are drawn, so keys collide often. Note-off times run
        // from -1 to 6 s and are not sorted, so many offs come before their note-on or sit out of
        // time order.
        const int n = std::uniform_int_distribution<>(0, 40)(rng);
        for (int i = 0; i < n; ++i) {
            ons.push_back(on(std::uniform_int_distribution<>(60, 63)(rng), std::uniform_real_distribution<>(-1, 5)(rng),
                             std::uniform_int_distribution<>(0, 1)(rng)));
            offs.push_back(off(std::uniform_int_distribution<>(60, 63)(rng), std::uniform_real_distribution<>(-1, 6)(rng),
                               std::uniform_int_distribution<>(0, 1)(rng)));
        }
        const auto notes = pairRecordedNotes(ons, offs, kStart);
        ASSERT_EQ(notes.size(), ons.size());
        for (std::size_t i = 0; i < ons.size(); ++i) {
            double expected = 0.5;
            for (const auto& o : offs)
                if (o.pitch == ons[i].pitch && o.channel == ons[i].channel && o.timestamp >= ons[i].timestamp) {
                    expected = duration_cast<duration<double>>(o.timestamp - ons[i].timestamp).count();
                    break;
                }
            // A match 0.04 s after the note-on gives max(0.04, 0.1) = 0.1. No match leaves 0.5.
            EXPECT_NEAR(notes[i].duration, std::max(expected, 0.1), 1e-9) << round << " " << i;
        }
    }
}

} // namespace
} // namespace qv
