/*
 * Checks how ProjectState::apply turns each DAWEvent into a change of state. Tests replay events
 * from an empty state or from completeState, then compare fields, dictionary counts or whole
 * states. Together they fix the reducer's rules: an event naming a missing entity leaves the state
 * equal, and deleting a track or clip only sets deletedAt. Adding an existing id replaces the
 * whole entity, and deleting a take erases its clips and their fragments. Values such as tempo and
 * volume are stored as sent, while pan is clamped.
 */
#include <gtest/gtest.h>

#include "Fixtures.h"

namespace qv {
namespace {

using E = DAWEvent;
using test::applyAll;
using test::id;

// Two distinct times, so that a repeated delete can be told apart from the first.
const Date t0{1000.0};
const Date t1{2000.0};

TEST(Reducer, SongEvents) {
    // There is no song before songCreated, so the rename and tempo events are dropped.
    ProjectState s = applyAll({}, {E::songRenamed{"x"}, E::tempoChanged{90}});
    EXPECT_FALSE(s.song);
    s = applyAll(s, {E::songCreated{id(1), "u", "A", 100}, E::songRenamed{"B"}, E::tempoChanged{-5}});
    EXPECT_EQ(s.song->name, "B");
    EXPECT_EQ(s.song->tempo, -5.0); // stored as given: validation belongs to the editor
    // A second songCreated replaces every field of the song, not just the id.
    s.apply(E::songCreated{id(2), "v", "C", 60});
    EXPECT_EQ(s.song->id, id(2));
    EXPECT_EQ(s.song->userID, "v");
    EXPECT_EQ(s.song->name, "C");
    EXPECT_EQ(s.song->tempo, 60.0);
}

TEST(Reducer, EventsWithMissingTargetsChangeNothing) {
    const ProjectState base = test::completeState();
    const Uuid missing = id(999);
    // None of these ids is in the fixture, including the plug-in id in
    // instrumentPluginPresetChanged. E::unknown is included and must also change nothing.
    const DAWEvent events[] = {E::trackRenamed{missing, "x"},
                               E::trackVolumeChanged{missing, 2},
                               E::trackPanChanged{missing, 1},
                               E::trackOrderChanged{missing, 4},
                               E::trackDeleted{missing, t0},
                               E::trackRestored{missing},
                               E::trackMuted{missing, true},
                               E::trackSoloed{missing, true},
                               E::takeRenamed{missing, "x"},
                               E::clipMoved{missing, 1},
                               E::clipMovedToTake{missing, missing, 1},
                               E::clipTrimmed{missing, 1, 1},
                               E::clipMuted{missing, true},
                               E::clipDeleted{missing, t0},
                               E::clipRestored{missing},
                               E::fragmentDeleted{missing},
                               E::pluginRemoved{missing},
                               E::pluginBypassed{missing, true},
                               E::pluginReordered{missing, 3},
                               E::pluginPresetChanged{missing, {1}},
                               E::masterPluginRemoved{missing},
                               E::masterPluginBypassed{missing, true},
                               E::masterPluginReordered{missing, 1},
                               E::masterPluginPresetChanged{missing, {1}},
                               E::midiClipMoved{missing, 1},
                               E::midiClipResized{missing, 1},
                               E::midiClipDeleted{missing, t0},
                               E::midiClipRestored{missing},
                               E::midiNoteModified{missing, 1, 1, 1.0, 1.0},
                               E::midiNoteDeleted{missing},
                               E::midiProgramChanged{missing, 1},
                               E::midiChannelChanged{missing, 1},
                               E::instrumentPluginRemoved{missing},
                               E::instrumentPluginPresetChanged{missing, missing, {1}},
                               E::takeDeleted{missing},
                               E::unknown{}};
    // Each event is applied both to a fresh copy of the full fixture and to an empty state. Both
    // must come out equal to what went in, and kindName labels any failure.
    for (const auto& e : events) {
        ProjectState s = base;
        s.apply(e);
        EXPECT_EQ(s, base) << e.kindName();
        ProjectState empty;
        empty.apply(e);
        EXPECT_EQ(empty, ProjectState{}) << e.kindName();
    }
}

TEST(Reducer, TrackEvents) {
    // trackAdded makes an audio track with pan 0 and the colour given.
    ProjectState s = applyAll({}, {E::trackAdded{id(1), id(9), "A", 0, 1.0, t0, TrackColor::green}});
    const auto& t = s.tracks.at(id(1));
    EXPECT_EQ(t.trackType, TrackType::audio);
    EXPECT_EQ(t.pan, 0.0);
    EXPECT_EQ(t.color, TrackColor::green);

    // Each pair is the pan sent and the pan stored. Values beyond the range -1 to 1 are clamped to
    // the nearer end, so 1.5 gives 1.0 and -3.0 gives -1.0, while values inside the range are
    // kept.
    const std::pair<double, double> pans[] = {{1.5, 1.0}, {-3.0, -1.0}, {0.25, 0.25}, {1.0, 1.0}};
    for (const auto& [in, out] : pans) {
        s.apply(E::trackPanChanged{id(1), in});
        EXPECT_EQ(s.tracks.at(id(1)).pan, out) << in;
    }
    // Volume 2.0 and order 7 are stored as sent, with no clamping like pan.
    s = applyAll(s, {E::trackVolumeChanged{id(1), 2.0}, E::trackOrderChanged{id(1), 7},
                     E::trackRenamed{id(1), "B"}, E::trackMuted{id(1), true}, E::trackSoloed{id(1), true},
                     E::midiProgramChanged{id(1), 5}, E::midiChannelChanged{id(1), 6}});
    EXPECT_EQ(s.tracks.at(id(1)).volume, 2.0);
    EXPECT_EQ(s.tracks.at(id(1)).order, 7);
    EXPECT_EQ(s.tracks.at(id(1)).name, "B");
    EXPECT_TRUE(s.tracks.at(id(1)).isMuted);
    EXPECT_TRUE(s.tracks.at(id(1)).isSolo);
    EXPECT_EQ(s.tracks.at(id(1)).midiProgram, 5); // on a track of either type
    EXPECT_EQ(s.tracks.at(id(1)).midiChannel, 6);

    // The midiTrackAdded arguments after the volume are the MIDI channel and then the program, as
    // the checks below show.
    s = applyAll(s, {E::midiTrackAdded{id(2), id(9), "M", 1, 0.5, 3, 4, t0, TrackColor::pink}});
    EXPECT_TRUE(s.tracks.at(id(2)).isMIDI());
    EXPECT_EQ(s.tracks.at(id(2)).midiChannel, 3);
    EXPECT_EQ(s.tracks.at(id(2)).midiProgram, 4);
}

TEST(Reducer, SoftDeleteAndRestoreKeepWhatHangsFromTheTrack) {
    ProjectState s = test::completeState();
    // Deleting twice keeps the later time, t1. The soft delete leaves the track's selected take,
    // the take itself and its plug-ins in place.
    s = applyAll(s, {E::trackDeleted{id(10), t0}, E::trackDeleted{id(10), t1}});
    EXPECT_EQ(s.tracks.at(id(10)).deletedAt, t1);
    EXPECT_EQ(s.selectedTakes.at(id(10)), id(20));
    EXPECT_EQ(s.takes.count(id(20)), 1u);
    EXPECT_EQ(s.plugins.count(id(50)), 1u);
    // Restoring a track that is already active changes nothing, so the second restore is harmless.
    s.apply(E::trackRestored{id(10)});
    EXPECT_TRUE(s.tracks.at(id(10)).isActive());
    s.apply(E::trackRestored{id(10)});
    EXPECT_TRUE(s.tracks.at(id(10)).isActive());

    // Soft-deleting a clip keeps its fragments, and soft-deleting a MIDI clip keeps its notes.
    s = applyAll(s, {E::clipDeleted{id(30), t0}, E::midiClipDeleted{id(60), t0}});
    EXPECT_FALSE(s.clips.at(id(30)).isActive());
    EXPECT_EQ(s.fragments.count(id(40)), 1u);
    EXPECT_EQ(s.midiNotes.count(id(70)), 1u);
    s = applyAll(s, {E::clipRestored{id(30)}, E::midiClipRestored{id(60)}});
    EXPECT_TRUE(s.clips.at(id(30)).isActive());
    EXPECT_TRUE(s.midiClips.at(id(60)).isActive());
}

TEST(Reducer, AddingAgainReplacesTheWholeEntity) {
    ProjectState s = test::completeState();
    // Mute and pan are set on deleted track 11, which already has an instrument from the fixture.
    // This lets the re-add below show that each of these is reset.
    s = applyAll(s, {E::trackMuted{id(11), true}, E::trackPanChanged{id(11), 0.5}});
    ASSERT_TRUE(s.tracks.at(id(11)).instrumentPluginID);
    ASSERT_FALSE(s.tracks.at(id(11)).isActive());
    // Adding an id that exists replaces the track outright. Mute, pan, the instrument link and
    // deletedAt all take the new event's defaults, and the type becomes audio.
    s.apply(E::trackAdded{id(11), id(1), "Again", 4, 1.0, t1, TrackColor::yellow});
    const auto& t = s.tracks.at(id(11));
    EXPECT_TRUE(t.isActive());
    EXPECT_FALSE(t.isMuted);
    EXPECT_EQ(t.pan, 0.0);
    EXPECT_FALSE(t.instrumentPluginID);
    EXPECT_EQ(t.trackType, TrackType::audio);
    // The plug-in record stays even though no track points at it any more.
    EXPECT_EQ(s.plugins.count(id(52)), 1u); // the old instrument stays stored

    // Clip 31 was soft-deleted in the fixture, and adding it again makes it active.
    s.apply(E::clipAdded{id(31), id(20), 0, 1});
    EXPECT_TRUE(s.clips.at(id(31)).isActive());
}

TEST(Reducer, TakesAndClips) {
    // takeSelected accepts track and take ids that were never added, and takeAdded does not select
    // its new take.
    ProjectState s = applyAll({}, {E::takeAdded{id(1), id(100), "T", 0}, E::takeSelected{id(200), id(300)}});
    EXPECT_TRUE(s.selectedTakes.find(id(100)) == s.selectedTakes.end()); // adding a take selects nothing
    EXPECT_EQ(s.selectedTakes.at(id(200)), id(300));
    // clipTrimmed sets both the start time and the duration. So the earlier moves to 5 and 6 end
    // as start 7 with length 0.5.
    s = applyAll(s, {E::takeRenamed{id(1), "U"}, E::clipAdded{id(2), id(1), 1, 2}, E::clipMoved{id(2), 5},
                     E::clipMuted{id(2), true}, E::clipMovedToTake{id(2), id(77), 6},
                     E::clipTrimmed{id(2), 7, 0.5}});
    EXPECT_EQ(s.takes.at(id(1)).name, "U");
    const auto& c = s.clips.at(id(2));
    EXPECT_EQ(c.takeID, id(77)); // the new take need not exist
    EXPECT_EQ(c.startTime, 7.0);
    EXPECT_EQ(c.duration, 0.5);
    EXPECT_TRUE(c.isMuted);
}

TEST(Reducer, TakeDeletedCascadesToItsClipsAndFragmentsOnly) {
    // Take 1 holds active clip 2, deleted clip 3 and their fragments, plus MIDI clip 10 with a
    // note. Clip 7 names take 8, which is never added.
    ProjectState s = applyAll(
        {}, {E::takeAdded{id(1), id(100), "T", 0}, E::takeSelected{id(100), id(1)},
             E::clipAdded{id(2), id(1), 0, 1}, E::clipAdded{id(3), id(1), 1, 1}, E::clipDeleted{id(3), t0},
             E::fragmentAdded{id(4), id(2), "a", 0, 1}, E::fragmentAdded{id(5), id(2), "b", 0, 1},
             E::fragmentAdded{id(6), id(3), "c", 0, 1}, E::clipAdded{id(7), id(8), 0, 1},
             E::fragmentAdded{id(9), id(7), "d", 0, 1}, E::midiClipAdded{id(10), id(1), 0, 4},
             E::midiNoteAdded{id(11), id(10), 60, 90, 0, 1, 0}});
    // The take, both of its clips whether deleted or not, and the three fragments of those clips
    // are erased outright rather than soft-deleted.
    s.apply(E::takeDeleted{id(1)});
    EXPECT_EQ(s.takes.count(id(1)), 0u);
    for (unsigned gone : {2u, 3u})
        EXPECT_EQ(s.clips.count(id(gone)), 0u);
    for (unsigned gone : {4u, 5u, 6u})
        EXPECT_EQ(s.fragments.count(id(gone)), 0u);
    EXPECT_EQ(s.clips.count(id(7)), 1u);
    EXPECT_EQ(s.fragments.count(id(9)), 1u);
    // MIDI clips and their notes under the take are not removed. The selection still points at the
    // removed take.
    EXPECT_EQ(s.midiClips.count(id(10)), 1u);
    EXPECT_EQ(s.midiNotes.count(id(11)), 1u);
    EXPECT_EQ(s.selectedTakes.at(id(100)), id(1));

    // Clips naming a take that was never stored go all the same.
    s.apply(E::takeDeleted{id(8)});
    // Clips are found by their takeID rather than through a stored take, so clip 7 and fragment 9
    // are removed.
    EXPECT_EQ(s.clips.count(id(7)), 0u);
    EXPECT_EQ(s.fragments.count(id(9)), 0u);
}

TEST(Reducer, PluginsAndMasterPlugins) {
    ProjectState s = applyAll({}, {E::pluginAdded{id(1), id(100), 1, 2, 3, 0, "A"},
                                   E::pluginAdded{id(2), id(100), 1, 2, 3, 1, "B"},
                                   E::masterPluginAdded{id(3), 4, 5, 6, 0, "M"}});
    // masterPluginAdded stores the plug-in in the same plugins dictionary, under
    // Plugin::masterTrackID.
    EXPECT_EQ(s.plugins.at(id(3)).trackID, Plugin::masterTrackID);
    EXPECT_FALSE(s.plugins.at(id(1)).isBypassed);
    // A new plug-in starts unbypassed and with no preset data.
    EXPECT_FALSE(s.plugins.at(id(1)).presetData);
    // Moving plug-in 2 to order 0 leaves plug-in 1 at 0 as well. The master events here target
    // plug-in 1, which is a track plug-in.
    s = applyAll(s, {E::pluginReordered{id(2), 0}, E::masterPluginBypassed{id(1), true},
                     E::pluginPresetChanged{id(1), {}}, E::masterPluginPresetChanged{id(3), {9}}});
    EXPECT_EQ(s.plugins.at(id(1)).order, 0);
    EXPECT_EQ(s.plugins.at(id(2)).order, 0);     // no renumbering
    EXPECT_TRUE(s.plugins.at(id(1)).isBypassed); // master events find any plug-in by id
    // An empty preset is stored as present but empty, which differs from having no preset at all.
    EXPECT_EQ(s.plugins.at(id(1)).presetData, Bytes{});
    EXPECT_EQ(s.plugins.at(id(3)).presetData, Bytes{9});
    // Each remove event finds its plug-in by id alone, so the track and master variants cross
    // over, and two of the three plug-ins go.
    s = applyAll(s, {E::pluginRemoved{id(3)}, E::masterPluginRemoved{id(2)}});
    EXPECT_EQ(s.plugins.size(), 1u);
}

TEST(Reducer, InstrumentReplacementKeepsTheOldPluginStored) {
    // instrumentPluginSet stores the plug-in with order -1 and the track's id, then points the
    // track at it. The second set leaves the old plug-in in plugins.
    ProjectState s = applyAll({}, {E::midiTrackAdded{id(1), id(9), "M", 0, 1, 0, 0, t0, TrackColor::cyan},
                                   E::instrumentPluginSet{id(1), id(2), 1, 1, 1, "Old"},
                                   E::instrumentPluginSet{id(1), id(3), 2, 2, 2, "New"}});
    EXPECT_EQ(s.tracks.at(id(1)).instrumentPluginID, id(3));
    EXPECT_EQ(s.plugins.at(id(2)).order, -1);
    EXPECT_EQ(s.plugins.at(id(3)).order, -1);
    EXPECT_EQ(s.plugins.at(id(3)).trackID, id(1));

    s.apply(E::instrumentPluginPresetChanged{id(999), id(3), {7}}); // the track id is not consulted
    EXPECT_EQ(s.plugins.at(id(3)).presetData, Bytes{7});

    // Removal clears the track's link and erases only the plug-in it pointed at. Repeating it
    // finds no link and changes nothing.
    s.apply(E::instrumentPluginRemoved{id(1)});
    EXPECT_FALSE(s.tracks.at(id(1)).instrumentPluginID);
    EXPECT_EQ(s.plugins.count(id(3)), 0u);
    EXPECT_EQ(s.plugins.count(id(2)), 1u);
    const ProjectState before = s;
    s.apply(E::instrumentPluginRemoved{id(1)});
    EXPECT_EQ(s, before);

    // Setting an instrument on a track that does not exist still stores the plug-in, but creates
    // no track.
    s.apply(E::instrumentPluginSet{id(50), id(51), 1, 1, 1, "Orphan"});
    EXPECT_EQ(s.plugins.count(id(51)), 1u);
    EXPECT_EQ(s.tracks.count(id(50)), 0u);
}

TEST(Reducer, MidiClipsAndNotes) {
    // midiNoteModified changes each field it is given and keeps each nullopt one. The first call
    // only sets the second value to 20. The later call sets the first value to 61 and the two
    // timing values to 2 and 3.
    ProjectState s =
        applyAll({}, {E::midiClipAdded{id(1), id(2), 0, 4}, E::midiNoteAdded{id(3), id(1), 60, 100, 1, 1, 2},
                      E::midiClipMoved{id(1), 8}, E::midiClipResized{id(1), 0.5},
                      E::midiNoteModified{id(3), std::nullopt, std::uint8_t{20}}});
    // Moving and resizing change only the clip record.
    EXPECT_EQ(s.midiClips.at(id(1)).startBeat, 8.0);
    EXPECT_EQ(s.midiClips.at(id(1)).durationBeats, 0.5);
    const MIDINote expected{id(3), id(1), 60, 20, 1, 1, 2};
    EXPECT_EQ(s.midiNotes.at(id(3)), expected); // notes past the clip's end stay
    s.apply(E::midiNoteModified{id(3), std::uint8_t{61}, std::nullopt, 2.0, 3.0});
    EXPECT_EQ(s.midiNotes.at(id(3)), (MIDINote{id(3), id(1), 61, 20, 2, 3, 2}));
    s.apply(E::midiNoteDeleted{id(3)});
    EXPECT_TRUE(s.midiNotes.empty());
}

TEST(Reducer, StateRestoredReplacesEverything) {
    ProjectState s = test::completeState();
    // stateRestored swaps in the carried state whole, so restoring an empty state empties
    // everything.
    s.apply(E::stateRestored{ProjectState{}});
    EXPECT_EQ(s, ProjectState{});
    ProjectState target = test::completeState();
    // With selectedTakes cleared in the target, equality shows that entries are removed rather
    // than merged with the current ones.
    target.selectedTakes.clear();
    s.apply(E::stateRestored{target});
    EXPECT_EQ(s, target);
}

} // namespace
} // namespace qv
