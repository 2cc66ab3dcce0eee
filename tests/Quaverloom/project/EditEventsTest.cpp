// Every edit family: the events of its one commit and its message, table-driven; and the refusals
// of edits whose values the history cannot hold.

#include <cmath>
#include <functional>
#include <limits>

#include "ProjectTestSupport.h"

namespace qv::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One table row: name is the generated test name, edit runs once on the fixture song, kinds lists
// the expected event kind names in order, message is the commit message, and check, when set, runs
// on the song and the new commit.
struct EditCase {
    const char* name;
    std::function<void(SongProject&)> edit;
    std::vector<std::string> kinds;
    std::string message;
    std::function<void(const SongProject&, const Commit&)> check = {};
};

// Lets gtest print a failing case by its name rather than as raw bytes.
std::ostream& operator<<(std::ostream& os, const EditCase& c) {
    return os << c.name;
}

// Reads a commit's first event as T; at(0) throws when the commit has no events.
template <class T> const T& only(const Commit& c) {
    return *c.events.at(0).get<T>();
}

class EditEvents : public ::testing::TestWithParam<EditCase> {};

// The same checks run over every instantiated table: one commit on top of the old head, by the
// user, with a hash that matches its contents and one step of state version.
TEST_P(EditEvents, OneCommitWithItsEventsAndMessage) {
    const auto& c = GetParam();
    Doubles d;
    auto p = fixtureSong(d);
    const auto before = head(*p);
    const auto version = p->stateVersion();
    c.edit(*p);
    // The fixture song starts with two commits, so three means exactly one new commit.
    ASSERT_EQ(commitCount(*p), 3u) << "exactly one new commit";
    const auto commit = head(*p);
    ASSERT_EQ(kinds(commit), c.kinds);
    EXPECT_EQ(commit.message, c.message);
    EXPECT_EQ(commit.parentIDs, std::vector<CommitID>{before.id});
    EXPECT_EQ(commit.authorID, kUser.id);
    // The id is recomputed from parents, author, events and message, so any field stored
    // differently from what was hashed fails here.
    EXPECT_EQ(commit.id.hash,
              Commit::computeHash(commit.parentIDs, commit.authorID, commit.events, commit.message));
    EXPECT_EQ(p->stateVersion(), version + 1);
    if (c.check) c.check(*p, commit);
}

// Song-level edits. Tempo messages print the BPM truncated (99.99 gives 99, 0.5 gives 0), while
// the stored tempo keeps the full value.
const EditCase kSongEdits[] = {
    {"renameSong",
     [](SongProject& p) { p.renameSong("B"); },
     {"songRenamed"},
     "Rename song to: B",
     [](const SongProject& p, const Commit&) {
         // A rename also changes the display name, the song record and the folder name.
         EXPECT_EQ(p.displayName(), "B");
         EXPECT_EQ(p.currentState().song->name, "B");
         EXPECT_EQ(p.folderName(), std::optional<std::string>("B"));
     }},
    {"renameSongEmpty",
     [](SongProject& p) { p.renameSong(""); },
     {"songRenamed"},
     "Rename song to: ",
     [](const SongProject& p, const Commit&) { EXPECT_EQ(p.displayName(), ""); }},
    {"tempo300", [](SongProject& p) { p.setTempo(300); }, {"tempoChanged"}, "Change tempo to 300 BPM"},
    {"tempoFractionDropped",
     [](SongProject& p) { p.setTempo(99.99); },
     {"tempoChanged"},
     "Change tempo to 99 BPM",
     [](const SongProject& p, const Commit&) { EXPECT_EQ(p.tempo(), 99.99); }},
    {"tempoBelowOne", [](SongProject& p) { p.setTempo(0.5); }, {"tempoChanged"}, "Change tempo to 0 BPM"},
};
// Test names come from each row's name, so names must be unique within a suite and usable as
// identifiers.
INSTANTIATE_TEST_SUITE_P(Song, EditEvents, ::testing::ValuesIn(kSongEdits),
                         [](const auto& info) { return std::string(info.param.name); });

// Track edits. Volume messages truncate value times 100: 0.29 becomes 28.999... in double and
// prints 28%, and 1.995 prints 199%.
const EditCase kTrackEdits[] = {
    {"addTrack",
     [](SongProject& p) { p.addTrack("Bass", 0.5); },
     {"trackAdded"},
     "Add track: Bass",
     [](const SongProject& p, const Commit& c) {
         const auto& e = only<DAWEvent::trackAdded>(c);
         // The fixture has three active tracks besides the deleted one, so the new track takes
         // order 3.
         EXPECT_EQ(e.order, 3) << "the count of active tracks, deleted ones left out";
         EXPECT_EQ(e.songID, p.id());
         EXPECT_EQ(e.volume, 0.5);
     }},
    {"volumeTruncates",
     [](SongProject& p) { p.setTrackVolume(ids::audioTrack, 0.29); },
     {"trackVolumeChanged"},
     "Set volume to 28%",
     [](const SongProject& p, const Commit&) {
         // Only the message truncates; the stored volume stays 0.29.
         EXPECT_EQ(p.currentState().tracks.at(ids::audioTrack).volume, 0.29);
     }},
    {"volumeAboveUnity",
     [](SongProject& p) { p.setTrackVolume(ids::audioTrack, 1.995); },
     {"trackVolumeChanged"},
     "Set volume to 199%"},
    {"volumeZero",
     [](SongProject& p) { p.setTrackVolume(ids::audioTrack, 0.0); },
     {"trackVolumeChanged"},
     "Set volume to 0%"},
    {"panNegative",
     [](SongProject& p) { p.setTrackPan(ids::audioTrack, -0.5); },
     {"trackPanChanged"},
     "Set pan to -50%"},
    {"panFullRight",
     [](SongProject& p) { p.setTrackPan(ids::audioTrack, 1.0); },
     {"trackPanChanged"},
     "Set pan to 100%"},
    {"mute",
     [](SongProject& p) { p.toggleTrackMute(ids::audioTrack); },
     {"trackMuted"},
     "Mute track",
     [](const SongProject& p, const Commit&) {
         EXPECT_TRUE(p.currentState().tracks.at(ids::audioTrack).isMuted);
     }},
    {"solo", [](SongProject& p) { p.toggleTrackSolo(ids::midiTrack); }, {"trackSoloed"}, "Solo track"},
    {"rename",
     [](SongProject& p) { p.renameTrack(ids::audioTrack, "Lead"); },
     {"trackRenamed"},
     "Rename track to: Lead"},
    {"delete",
     [](SongProject& p) { p.deleteTrack(ids::audioTrack); },
     {"trackDeleted"},
     "Delete track: Vocals",
     [](const SongProject& p, const Commit&) {
         EXPECT_TRUE(p.currentState().tracks.at(ids::audioTrack).deletedAt.has_value());
     }},
    {"restore",
     [](SongProject& p) { p.restoreTrack(ids::deletedTrack); },
     {"trackRestored"},
     "Restore track: Old"},
    {"duplicateAudio",
     [](SongProject& p) { p.duplicateTrack(ids::audioTrack); },
     {"trackAdded", "trackPanChanged", "takeAdded", "takeSelected", "clipAdded", "fragmentAdded"},
     "Duplicate track: Vocals",
     [](const SongProject& p, const Commit& c) {
         // The duplicate copies name (with " copy"), volume and colour into trackAdded. A pan
         // other than 0 travels as a separate trackPanChanged event at index 1.
         const auto& t = only<DAWEvent::trackAdded>(c);
         EXPECT_EQ(t.name, "Vocals copy");
         EXPECT_EQ(t.volume, 0.8);
         EXPECT_EQ(t.color, TrackColor::cyan);
         EXPECT_EQ(c.events.at(1).get<DAWEvent::trackPanChanged>()->pan, -0.25);
         EXPECT_EQ(p.currentState().tracks.at(t.id).pan, -0.25);
         // The copy selects its copy of the selected take.
         const auto& take = *c.events.at(2).get<DAWEvent::takeAdded>();
         EXPECT_EQ(p.currentState().selectedTakes.at(t.id), take.id);
         EXPECT_EQ(c.events.at(3).get<DAWEvent::takeSelected>()->trackID, t.id);
         const auto& f = *c.events.at(5).get<DAWEvent::fragmentAdded>();
         EXPECT_EQ(f.audioFileURL, "frag.wav") << "the copy plays the same file";
         // The source track also holds a deleted clip, and it is left out of the copy.
         EXPECT_EQ(p.clipsForTrack(t.id).size(), 1u) << "the deleted clip is not copied";
     }},
    {"duplicateMIDI",
     [](SongProject& p) { p.duplicateTrack(ids::midiTrack); },
     {"midiTrackAdded", "takeAdded", "midiClipAdded", "midiNoteAdded", "midiNoteAdded"},
     "Duplicate track: Keys",
     [](const SongProject&, const Commit& c) {
         // A MIDI duplicate carries the channel and program in its midiTrackAdded event.
         const auto& t = only<DAWEvent::midiTrackAdded>(c);
         EXPECT_EQ(t.channel, 2);
         EXPECT_EQ(t.program, 5);
     }},
};
INSTANTIATE_TEST_SUITE_P(Track, EditEvents, ::testing::ValuesIn(kTrackEdits),
                         [](const auto& info) { return std::string(info.param.name); });

// MIDI edits. Program messages use a 1-based "Program N" beyond the named range, for example 128
// shows as 129, and program 0 shows its General MIDI name.
const EditCase kMIDIEdits[] = {
    {"addMIDITrack",
     [](SongProject& p) { p.addMIDITrack("MIDI 1", 0, 0, 1.0); },
     {"midiTrackAdded"},
     "Add MIDI track: MIDI 1"},
    {"addMIDIClip",
     [](SongProject& p) { EXPECT_TRUE(p.addMIDIClip(ids::midiTake, 0.0, 4.0)); },
     {"midiClipAdded"},
     "Add MIDI clip"},
    {"moveClampsAtZero",
     [](SongProject& p) { p.moveMIDIClip(ids::midiClip, -1.5); },
     {"midiClipMoved"},
     "Move MIDI clip to beat -1.50",
     [](const SongProject& p, const Commit&) {
         // The message keeps the requested -1.50, but the stored start is clamped to 0.
         EXPECT_EQ(p.currentState().midiClips.at(ids::midiClip).startBeat, 0.0);
     }},
    {"resizeAtLeastQuarter",
     [](SongProject& p) { p.resizeMIDIClip(ids::midiClip, 0.1); },
     {"midiClipResized"},
     "Resize MIDI clip to 0.25 beats"},
    {"deleteMIDIClip",
     [](SongProject& p) { p.deleteMIDIClip(ids::midiClip); },
     {"midiClipDeleted"},
     "Delete MIDI clip"},
    {"addNote",
     [](SongProject& p) { EXPECT_TRUE(p.addMIDINote(ids::midiClip, 127, 0, 0.5, 1.0, 15)); },
     {"midiNoteAdded"},
     "Add MIDI note"},
    {"modifyNote",
     [](SongProject& p) { p.modifyMIDINote(ids::note, 62, std::nullopt, std::nullopt, 2.0); },
     {"midiNoteModified"},
     "Modify MIDI note",
     [](const SongProject& p, const Commit&) {
         // Unset fields keep their values: velocity stays at the fixture's 100, and only pitch and
         // duration change.
         const auto& n = p.currentState().midiNotes.at(ids::note);
         EXPECT_EQ(n.pitch, 62);
         EXPECT_EQ(n.velocity, 100);
         EXPECT_EQ(n.durationBeats, 2.0);
     }},
    {"deleteNote",
     [](SongProject& p) { p.deleteMIDINote(ids::note); },
     {"midiNoteDeleted"},
     "Delete MIDI note"},
    {"programGM",
     [](SongProject& p) { p.setMIDIProgram(ids::midiTrack, 0); },
     {"midiProgramChanged"},
     "Set instrument to Acoustic Grand Piano"},
    {"programAbove127",
     [](SongProject& p) { p.setMIDIProgram(ids::midiTrack, 128); },
     {"midiProgramChanged"},
     "Set instrument to Program 129"},
    {"program255",
     [](SongProject& p) { p.setMIDIProgram(ids::midiTrack, 255); },
     {"midiProgramChanged"},
     "Set instrument to Program 256",
     [](const SongProject& p, const Commit&) {
         // The value 255 is stored unchanged even though it is above 127.
         EXPECT_EQ(p.currentState().tracks.at(ids::midiTrack).midiProgram, 255);
     }},
    {"channel",
     [](SongProject& p) { p.setMIDIChannel(ids::midiTrack, 0); },
     {"midiChannelChanged"},
     "Set MIDI channel to 1"},
    {"createInShownTake",
     [](SongProject& p) { EXPECT_TRUE(p.createMIDIClip(ids::midiTrack, 16.0, 4.0)); },
     {"midiClipAdded"},
     "Create MIDI clip"},
    {"split",
     [](SongProject& p) {
         p.setPlaybackPosition(3.0); // beat 6 at 120 BPM
         p.splitMIDIClip(ids::midiClip);
     },
     {"midiClipResized", "midiClipAdded", "midiNoteDeleted", "midiNoteAdded"},
     "Split MIDI clip at beat 6.00",
     [](const SongProject& p, const Commit& c) {
         // The clip spans beats 4 to 12. Splitting at beat 6 leaves the original with 2 beats and
         // adds a clip from beat 6 with the other 6.
         EXPECT_EQ(p.currentState().midiClips.at(ids::midiClip).durationBeats, 2.0);
         const auto& added = *c.events.at(1).get<DAWEvent::midiClipAdded>();
         EXPECT_EQ(added.startBeat, 6.0);
         EXPECT_EQ(added.durationBeats, 6.0);
         // The note at song beat 6 is deleted and added again in the new clip, at 0 relative to
         // that clip's start.
         const auto& moved = *c.events.at(3).get<DAWEvent::midiNoteAdded>();
         EXPECT_EQ(moved.pitch, 64) << "the note at song beat 6 moves";
         EXPECT_EQ(moved.startBeat, 0.0);
         EXPECT_EQ(p.currentState().midiNotes.at(ids::note).durationBeats, 4.0)
             << "the earlier note stays whole";
     }},
};
INSTANTIATE_TEST_SUITE_P(MIDI, EditEvents, ::testing::ValuesIn(kMIDIEdits),
                         [](const auto& info) { return std::string(info.param.name); });

// Clip edits, with times in seconds in the messages.
const EditCase kClipEdits[] = {
    {"moveClip", [](SongProject& p) { p.moveClip(ids::clip, 12.5); }, {"clipMoved"}, "Move clip to 12.50s"},
    {"moveClipNegative",
     [](SongProject& p) { p.moveClip(ids::clip, -1.5); },
     {"clipMoved"},
     "Move clip to -1.50s",
     [](const SongProject& p, const Commit&) {
         // As with MIDI clips, the message keeps -1.50s while the stored start is clamped to 0.
         EXPECT_EQ(p.currentState().clips.at(ids::clip).startTime, 0.0);
     }},
    {"moveToOwnTrack",
     [](SongProject& p) { p.moveClipToTrack(ids::clip, ids::audioTrack, 3.0); },
     {"clipMoved"},
     "Move clip to 3.00s"},
    {"moveToTrackWithoutTakes",
     [](SongProject& p) { p.moveClipToTrack(ids::clip, ids::emptyTrack, 3.0); },
     {"takeAdded", "takeSelected", "clipMovedToTake"},
     "Move clip to different track",
     [](const SongProject& p, const Commit& c) {
         // The target track had no takes, so the move first adds and selects one named "Take 1"
         // before moving the clip into it.
         EXPECT_EQ(only<DAWEvent::takeAdded>(c).name, "Take 1");
         // The new take is selected, so the moved clip is shown on the track.
         ASSERT_EQ(p.clipsForTrack(ids::emptyTrack).size(), 1u);
         EXPECT_EQ(p.clipsForTrack(ids::emptyTrack)[0].id, ids::clip);
         EXPECT_EQ(p.currentState().selectedTakes.at(ids::emptyTrack), only<DAWEvent::takeAdded>(c).id);
     }},
    {"mute", [](SongProject& p) { p.toggleClipMute(ids::clip); }, {"clipMuted"}, "Mute clip"},
    {"muteDeletedClip",
     [](SongProject& p) { p.toggleClipMute(ids::deletedClip); },
     {"clipMuted"},
     "Mute clip"},
    {"delete",
     [](SongProject& p) { p.deleteClip(ids::clip); },
     {"clipDeleted"},
     "Delete clip",
     [](const SongProject& p, const Commit&) { EXPECT_TRUE(p.clipsForTrack(ids::audioTrack).empty()); }},
    {"restore", [](SongProject& p) { p.restoreClip(ids::deletedClip); }, {"clipRestored"}, "Restore clip"},
};
INSTANTIATE_TEST_SUITE_P(Clip, EditEvents, ::testing::ValuesIn(kClipEdits),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qv::test
