/*
 * Checks the read-only queries of ProjectState on states built by replaying events. The queries
 * covered are the active and deleted split by deletedAt, per-track effect chains, the master
 * chain, and the notes and MIDI clips under a clip or take. The expectations fix the sort order
 * and show which deleted or orphaned entries are still returned.
 */
#include <gtest/gtest.h>

#include "Fixtures.h"

namespace qv {
namespace {

using E = DAWEvent;
using test::applyAll;
using test::id;

// Collects the order fields in the sequence the query returned them, so the comparison also checks
// the sorting.
std::vector<std::int64_t> orders(const std::vector<Plugin>& plugins) {
    std::vector<std::int64_t> out;
    for (const auto& p : plugins)
        out.push_back(p.order);
    return out;
}

TEST(Queries, EmptyStateGivesEmptyResults) {
    // Queries on a default state, even for ids that are not stored, give empty results rather than
    // failing.
    const ProjectState s;
    EXPECT_TRUE(s.activeTracks().empty());
    EXPECT_TRUE(s.deletedTracks().empty());
    EXPECT_TRUE(s.activeClips().empty());
    EXPECT_TRUE(s.deletedMIDIClips().empty());
    EXPECT_TRUE(s.effectPlugins(id(1)).empty());
    EXPECT_TRUE(s.masterPlugins().empty());
    EXPECT_TRUE(s.notesForClip(id(1)).empty());
    EXPECT_TRUE(s.midiClipsForTake(id(1)).empty());
}

TEST(Queries, ActiveAndDeletedSplitByDeletedAt) {
    ProjectState s = test::completeState(); // track 10 audio active, track 11 MIDI deleted
    EXPECT_EQ(s.activeTracks().count(id(10)), 1u);
    EXPECT_EQ(s.activeAudioTracks().size(), 1u);
    EXPECT_TRUE(s.activeMIDITracks().empty());
    EXPECT_EQ(s.deletedTracks().count(id(11)), 1u);
    s.apply(E::trackRestored{id(11)});
    EXPECT_EQ(s.activeMIDITracks().count(id(11)), 1u);
    EXPECT_TRUE(s.deletedTracks().empty());
    EXPECT_EQ(s.activeClips().count(id(30)), 1u);
    EXPECT_EQ(s.deletedClips().count(id(31)), 1u);
    EXPECT_EQ(s.activeMIDIClips().count(id(60)), 1u);
    EXPECT_EQ(s.deletedMIDIClips().count(id(61)), 1u);
}

TEST(Queries, EffectChainsAndMasterChain) {
    const ProjectState s = applyAll(
        {}, {E::midiTrackAdded{id(1), id(9), "M", 0, 1, 0, 0, Date{}, TrackColor::cyan},
             E::pluginAdded{id(2), id(1), 0, 0, 0, 2, "c"}, E::pluginAdded{id(3), id(1), 0, 0, 0, 0, "a"},
             E::pluginAdded{id(4), id(1), 0, 0, 0, 1, "b"}, E::pluginBypassed{id(4), true},
             E::instrumentPluginSet{id(1), id(5), 0, 0, 0, "inst"},
             E::masterPluginAdded{id(6), 0, 0, 0, 1, "m1"}, E::masterPluginAdded{id(7), 0, 0, 0, -2, "m0"},
             E::pluginAdded{id(8), id(42), 0, 0, 0, 0, "orphan"}, E::trackDeleted{id(1), Date{}}});
    // Plug-ins added with orders 2, 0 and 1 come back sorted as 0, 1, 2. The instrument set on the
    // track is not among them.
    EXPECT_EQ(orders(s.effectPlugins(id(1))),
              (std::vector<std::int64_t>{0, 1, 2})); // deleted track, bypass kept
    EXPECT_EQ(s.effectPlugins(id(42)).size(), 1u);   // no such track, plug-in returned all the same
    // Master plug-ins are stored under Plugin::masterTrackID. effectPlugins on that id gives only
    // the one at order 1, while masterPlugins also returns the one at -2 and sorts it first.
    EXPECT_EQ(orders(s.effectPlugins(Plugin::masterTrackID)), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(orders(s.masterPlugins()), (std::vector<std::int64_t>{-2, 1}));
}

TEST(Queries, NotesAndMidiClipsInTimeOrder) {
    ProjectState s =
        applyAll({}, {E::midiClipAdded{id(1), id(9), 4, 4}, E::midiClipAdded{id(2), id(9), 0, 4},
                      E::midiClipAdded{id(3), id(9), 2, 1}, E::midiClipDeleted{id(3), Date{}},
                      E::midiClipAdded{id(4), id(8), 0, 1}, E::midiClipDeleted{id(4), Date{}},
                      E::midiNoteAdded{id(10), id(1), 60, 1, 3.0, 1, 0},
                      E::midiNoteAdded{id(11), id(1), 60, 1, 0.5, 1, 0},
                      E::midiNoteAdded{id(12), id(1), 60, 1, 1.25, 1, 0},
                      E::midiNoteAdded{id(13), id(2), 60, 1, 0.0, 1, 0}, E::midiClipDeleted{id(1), Date{}}});
    std::vector<double> beats;
    for (const auto& n : s.notesForClip(id(1)))
        beats.push_back(n.startBeat);
    EXPECT_EQ(beats, (std::vector<double>{0.5, 1.25, 3.0})); // a deleted clip's notes are still listed
    // Only clip 2 is active under take 9, because clips 1 and 3 are deleted.
    const auto clips = s.midiClipsForTake(id(9));
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].id, id(2));
    EXPECT_TRUE(s.midiClipsForTake(id(8)).empty());
    s = applyAll(s, {E::midiClipRestored{id(1)}, E::midiClipRestored{id(3)}});
    std::vector<Uuid> ids;
    for (const auto& c : s.midiClipsForTake(id(9)))
        ids.push_back(c.id);
    // After both restores the clips sort by start beat: clip 2 at 0, clip 3 at 2 and clip 1 at 4,
    // whatever order they were added in.
    EXPECT_EQ(ids, (std::vector<Uuid>{id(2), id(3), id(1)}));
}

} // namespace
} // namespace qv
