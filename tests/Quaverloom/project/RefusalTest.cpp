// Edits that would put a value into the history that it cannot hold are refused without a commit
// and logged; guards that the edits share; live routing; the take and clip queries.

#include <cmath>
#include <functional>
#include <limits>

#include <gmock/gmock.h>

#include "ProjectTestSupport.h"

namespace qv::test {
namespace {

// A quiet NaN fails every ordered comparison, so these cases check that a value that is not a
// number is refused, not only a value past a bound.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinity passes any lower-bound check, so it shows that volumes and lengths must also be finite.
constexpr double kInf = std::numeric_limits<double>::infinity();

// One refused edit. `name` becomes the test-name suffix through the generator at the
// instantiation, and `edit` performs the edit on a fresh song.
struct RefusalCase {
    const char* name;
    std::function<void(SongProject&)> edit;
};

// There is no shared state; each case builds its own song and doubles inside the test body.
class Refusals : public ::testing::TestWithParam<RefusalCase> {};

// A refusal must leave the head commit, the commit count and the state version unchanged, and
// write one warning that contains "refused".
TEST_P(Refusals, NoCommitAndOneWarning) {
    Doubles d;
    auto p = fixtureSong(d);
    const auto before = head(*p).id;
    const auto version = p->stateVersion();
    // The capture starts after the song is built, so only the edit's own output is checked.
    LogCapture log;
    GetParam().edit(*p);
    const std::string out = log.text();
    EXPECT_EQ(head(*p).id, before);
    // The fixture song holds two commits, so a single accepted edit would make this three.
    EXPECT_EQ(commitCount(*p), 2u);
    // An unchanged version shows that no derived state was rebuilt either, not only that no commit
    // was added.
    EXPECT_EQ(p->stateVersion(), version);
    // Both the component tag and the level must appear together, so a warning from another
    // component does not count.
    EXPECT_NE(out.find("[SongProject] WARN: "), std::string::npos) << out;
    EXPECT_NE(out.find("refused"), std::string::npos) << out;
}

// Most values sit just past an edge: tempo 300.5, pan -1.01, pitch 128, channel 16, program 256.
// The lambdas for edits that return a result also require that result to be empty or false, so the
// caller sees the refusal as well as the log.
const RefusalCase kRefusals[] = {
    {"tempoZero", [](SongProject& p) { p.setTempo(0); }},
    {"tempoAbove300", [](SongProject& p) { p.setTempo(300.5); }},
    {"tempoNegative", [](SongProject& p) { p.setTempo(-5); }},
    {"tempoNaN", [](SongProject& p) { p.setTempo(kNaN); }},
    {"panAboveOne", [](SongProject& p) { p.setTrackPan(ids::audioTrack, 1.7); }},
    {"panBelowMinusOne", [](SongProject& p) { p.setTrackPan(ids::audioTrack, -1.01); }},
    {"panNaN", [](SongProject& p) { p.setTrackPan(ids::audioTrack, kNaN); }},
    {"volumeNaN", [](SongProject& p) { p.setTrackVolume(ids::audioTrack, kNaN); }},
    {"volumeInfinite", [](SongProject& p) { p.setTrackVolume(ids::audioTrack, kInf); }},
    {"volumeOfMissingTrack", [](SongProject& p) { p.setTrackVolume(ids::missing, 0.5); }},
    {"newTrackVolumeNaN", [](SongProject& p) { p.addTrack("x", kNaN); }},
    {"renameMissingTrack", [](SongProject& p) { p.renameTrack(ids::missing, "x"); }},
    {"muteMissingTrack", [](SongProject& p) { p.toggleTrackMute(ids::missing); }},
    {"deleteMissingTrack", [](SongProject& p) { p.deleteTrack(ids::missing); }},
    {"duplicateDeletedTrack", [](SongProject& p) { p.duplicateTrack(ids::deletedTrack); }},
    {"moveClipNaN", [](SongProject& p) { p.moveClip(ids::clip, kNaN); }},
    {"moveMissingClip", [](SongProject& p) { p.moveClip(ids::missing, 1.0); }},
    {"moveClipToMissingTrack", [](SongProject& p) { p.moveClipToTrack(ids::clip, ids::missing, 1.0); }},
    {"moveClipToDeletedTrack", [](SongProject& p) { p.moveClipToTrack(ids::clip, ids::deletedTrack, 1.0); }},
    {"deleteDeletedClip", [](SongProject& p) { p.deleteClip(ids::deletedClip); }},
    {"selectMissingTake", [](SongProject& p) { p.selectTake(ids::missing, ids::audioTrack); }},
    {"selectTakeOfOtherTrack", [](SongProject& p) { p.selectTake(ids::midiTake, ids::audioTrack); }},
    {"pitch128", [](SongProject& p) { EXPECT_FALSE(p.addMIDINote(ids::midiClip, 128, 100, 0, 1, 0)); }},
    {"velocityNegative", [](SongProject& p) { EXPECT_FALSE(p.addMIDINote(ids::midiClip, 60, -1, 0, 1, 0)); }},
    {"noteChannel16", [](SongProject& p) { EXPECT_FALSE(p.addMIDINote(ids::midiClip, 60, 100, 0, 1, 16)); }},
    {"noteStartNaN", [](SongProject& p) { EXPECT_FALSE(p.addMIDINote(ids::midiClip, 60, 100, kNaN, 1, 0)); }},
    {"noteInMissingClip",
     [](SongProject& p) { EXPECT_FALSE(p.addMIDINote(ids::missing, 60, 100, 0, 1, 0)); }},
    {"modifyPitch200",
     [](SongProject& p) { p.modifyMIDINote(ids::note, 200, std::nullopt, std::nullopt, std::nullopt); }},
    {"modifyLengthInfinite",
     [](SongProject& p) { p.modifyMIDINote(ids::note, std::nullopt, std::nullopt, std::nullopt, kInf); }},
    {"modifyMissingNote",
     [](SongProject& p) { p.modifyMIDINote(ids::missing, 60, std::nullopt, std::nullopt, std::nullopt); }},
    {"program256", [](SongProject& p) { p.setMIDIProgram(ids::midiTrack, 256); }},
    {"programNegative", [](SongProject& p) { p.setMIDIProgram(ids::midiTrack, -1); }},
    {"programOnAudioTrack", [](SongProject& p) { p.setMIDIProgram(ids::audioTrack, 3); }},
    {"channel16", [](SongProject& p) { p.setMIDIChannel(ids::midiTrack, 16); }},
    {"midiTrackChannel16", [](SongProject& p) { p.addMIDITrack("m", 16, 0, 1.0); }},
    {"midiClipInMissingTake", [](SongProject& p) { EXPECT_FALSE(p.addMIDIClip(ids::missing, 0, 4)); }},
    {"moveMIDIClipNaN", [](SongProject& p) { p.moveMIDIClip(ids::midiClip, kNaN); }},
    {"resizeMIDIClipInfinite", [](SongProject& p) { p.resizeMIDIClip(ids::midiClip, kInf); }},
    {"createMIDIClipStartNaN",
     [](SongProject& p) { EXPECT_FALSE(p.createMIDIClip(ids::midiTrack, kNaN, 4)); }},
    {"createMIDIClipOnAudioTrack",
     [](SongProject& p) { EXPECT_FALSE(p.createMIDIClip(ids::audioTrack, 0, 4)); }},
    {"importToMissingTrack",
     [](SongProject& p) { EXPECT_FALSE(p.importAudio("/nonexistent.wav", ids::missing, 0)); }},
    {"importAtNaN",
     [](SongProject& p) { EXPECT_FALSE(p.importAudio("/nonexistent.wav", ids::audioTrack, kNaN)); }},
    {"splitDeletedClip",
     [](SongProject& p) {
         // splitClip cuts at the playhead, so the position is set first. setPlaybackPosition must
         // itself commit nothing, because the test still expects two commits.
         p.setPlaybackPosition(10.5);
         p.splitClip(ids::deletedClip);
     }},
};
// The generator returns the case name, which gtest shows as
// Edits/Refusals.NoCommitAndOneWarning/tempoZero. Each name must be unique and contain only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Edits, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// With the current branch name pointing at a branch that does not exist, edits vanish without a
// commit, a state change or any log line. This differs from a refusal, which warns.
TEST(NoCurrentBranch, EveryEditIsDroppedSilently) {
    Doubles d;
    auto p = fixtureSong(d);
    // The track is armed first, so the last check can show that deleteTrack did nothing at all,
    // not even disarm.
    p->armTrack(ids::audioTrack);
    p->dag().setCurrentBranchName("gone");
    const auto version = p->stateVersion();
    LogCapture log;
    p->addTrack("x", 1.0);
    p->setTempo(50);
    p->renameSong("x");
    p->deleteTrack(ids::audioTrack);
    p->moveClip(ids::clip, 1.0);
    EXPECT_FALSE(p->createMIDIClip(ids::midiTrack, 0, 4));
    EXPECT_FALSE(p->importAudio("/nonexistent.wav", ids::audioTrack, 0));
    // Even a revert aimed at an existing commit on main is dropped while the current branch is
    // missing.
    p->revertToCommit(p->dag().getBranch("main")->headCommitID);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(commitCount(*p), 2u);
    EXPECT_EQ(p->stateVersion(), version);
    EXPECT_TRUE(p->isTrackArmed(ids::audioTrack)) << "deleteTrack does not even disarm";
}

// Edits that would change nothing are skipped before any commit is made.
TEST(EditGuards, StateGuardsMakeNoCommit) {
    Doubles d;
    auto p = fixtureSong(d);
    // Restoring a track or clip that is already active is a no-op.
    p->restoreTrack(ids::audioTrack); // active
    p->restoreClip(ids::clip);        // active
    p->restoreMIDIClip(ids::midiClip);
    EXPECT_EQ(commitCount(*p), 2u);
    // The selection is seeded first, so the selectTake below repeats it exactly.
    seed(*p, {DAWEvent::takeSelected{ids::audioTrack, ids::audioTake}});
    const auto count = commitCount(*p);
    p->selectTake(ids::audioTake, ids::audioTrack); // already selected
    // Splitting exactly at either edge of the clip (2.0 to 6.0) would leave a zero-length piece,
    // so neither split commits.
    p->setPlaybackPosition(2.0);                    // exactly at the clip's start
    p->splitClip(ids::clip);
    p->setPlaybackPosition(6.0); // exactly at its end
    p->splitClip(ids::clip);
    p->splitClipsAtPlayhead();
    // The fixture runs at 120 BPM, so 2.0 s × 120 / 60 = beat 4, which is the MIDI clip's start.
    p->setPlaybackPosition(2.0); // beat 4: the MIDI clip's start
    p->splitMIDIClip(ids::midiClip);
    EXPECT_EQ(commitCount(*p), count);
}

// Each toggle reads the stored flag and commits its inverse. After two toggles the flag is false
// again, and the message names the resulting state.
TEST(EditGuards, ToggleFlipsTheStoredFlag) {
    Doubles d;
    auto p = fixtureSong(d);
    p->toggleTrackMute(ids::audioTrack);
    p->toggleTrackMute(ids::audioTrack);
    EXPECT_EQ(head(*p).message, "Unmute track");
    EXPECT_FALSE(head(*p).events[0].get<DAWEvent::trackMuted>()->isMuted);
    p->toggleClipMute(ids::clip);
    p->toggleClipMute(ids::clip);
    EXPECT_EQ(head(*p).message, "Unmute clip");
    p->toggleTrackSolo(ids::audioTrack);
    p->toggleTrackSolo(ids::audioTrack);
    EXPECT_EQ(head(*p).message, "Unsolo track");
}

// Once take 2 is selected, clipsForTrack follows the selection, so the clips of the original take
// no longer show.
TEST(EditGuards, DeleteTrackDisarmsAndSelectTakeCommits) {
    Doubles d;
    auto p = fixtureSong(d);
    seed(*p, {DAWEvent::takeAdded{uuid(50), ids::audioTrack, "Take 2", 0.0}});
    p->selectTake(uuid(50), ids::audioTrack);
    EXPECT_EQ(head(*p).message, "Select Take 2");
    EXPECT_TRUE(p->clipsForTrack(ids::audioTrack).empty()) << "Take 2 has no clips";
    p->armTrack(ids::audioTrack);
    // On a branch that exists, deleting a track also disarms it, unlike the missing-branch case
    // above.
    p->deleteTrack(ids::audioTrack);
    EXPECT_FALSE(p->isTrackArmed(ids::audioTrack));
}

// Previews reach an engine only while playback is running or paused, and MIDI tracks go only to
// the MIDI engine.
TEST(LiveRouting, OnlyWhilePlayingOrPausedAndToTheRightEngine) {
    Doubles d;
    auto p = fixtureSong(d);
    p->previewTrackVolume(ids::audioTrack, 0.3);
    EXPECT_TRUE(d.playback.volumes.empty()) << "stopped: nothing reaches the engines";

    // Paused counts as live; the earlier call, made while stopped, left no trace.
    d.playback.paused = true;
    p->previewTrackVolume(ids::audioTrack, 0.3);
    // A preview clamps the pan to 1.0, whereas setTrackPan refuses 1.7 outright.
    p->previewTrackPan(ids::audioTrack, 1.7);
    ASSERT_EQ(d.playback.volumes.size(), 1u);
    EXPECT_EQ(d.playback.pans.back().second, 1.0) << "a preview pan is clamped";
    EXPECT_EQ(commitCount(*p), 2u) << "previews commit nothing";

    p->previewTrackVolume(ids::midiTrack, 0.5); // the MIDI engine has not loaded the track
    EXPECT_TRUE(d.midi.volumes.empty());
    EXPECT_EQ(d.playback.volumes.size(), 1u) << "a MIDI track never reaches the audio engine";
    // Once the MIDI engine has loaded the track, a committing setTrackVolume is also routed live
    // to that engine.
    d.midi.loaded.insert(ids::midiTrack);
    p->setTrackVolume(ids::midiTrack, 0.5);
    ASSERT_EQ(d.midi.volumes.size(), 1u);
    EXPECT_EQ(d.midi.volumes[0].second, 0.5f);

    d.playback.volumes.clear();
    // Soloing sends volume 0.0 to every other audio track and resends the soloed MIDI track's own
    // 0.5.
    p->toggleTrackSolo(ids::midiTrack); // only the soloed track stays audible
    EXPECT_THAT(d.playback.volumes, ::testing::UnorderedElementsAre(std::make_pair(ids::emptyTrack, 0.0),
                                                                    std::make_pair(ids::audioTrack, 0.0)));
    EXPECT_EQ(d.midi.volumes.back(), std::make_pair(ids::midiTrack, 0.5f));
}

TEST(Queries, TakesSortByNameAndTheShownTakeFollowsTheSelection) {
    Doubles d;
    auto p = fixtureSong(d);
    seed(*p, {DAWEvent::takeAdded{uuid(51), ids::emptyTrack, "Take 2", 0.0},
              DAWEvent::takeAdded{uuid(52), ids::emptyTrack, "Take 10", 0.0},
              DAWEvent::takeAdded{uuid(53), ids::emptyTrack, "Take 1", 0.0}});
    // Names sort as plain strings, so "Take 10" comes before "Take 2".
    std::vector<std::string> names;
    for (const auto& t : p->getTakes(ids::emptyTrack))
        names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Take 1", "Take 10", "Take 2"}));
    // With no selection seeded, the result is uuid(53), which is both the last take added and the
    // first by name. This check does not tell those two rules apart.
    EXPECT_EQ(p->selectedTake(ids::emptyTrack)->id, uuid(53));

    // A selection naming a take that no longer exists shows nothing, with no fallback.
    seed(*p, {DAWEvent::takeSelected{ids::audioTrack, ids::missing}});
    EXPECT_FALSE(p->selectedTake(ids::audioTrack));
    EXPECT_TRUE(p->clipsForTrack(ids::audioTrack).empty());
    // A move onto a track whose selected take is gone adds a new take in the same commit, as its
    // first event.
    p->moveClipToTrack(ids::clip, ids::audioTrack, 1.0);
    EXPECT_EQ(head(*p).events[0].get<DAWEvent::takeAdded>()->name, "Take 2")
        << "named after the existing take";

    // A new track has no takes while the song has some; every redraw asks for them, and that is
    // no cause for a log line.
    seed(*p, {DAWEvent::trackAdded{uuid(54), p->id(), "New", 9, 1.0, Date{0.0}, TrackColor::teal}});
    LogCapture log;
    // A query about an unknown track must stay silent, because redraws call it often.
    EXPECT_TRUE(p->getTakes(uuid(54)).empty());
    EXPECT_FALSE(p->selectedTake(uuid(54)));
    EXPECT_EQ(log.text(), "");
}

TEST(Queries, DeletedListsAndNotes) {
    Doubles d;
    auto p = fixtureSong(d);
    // The fixture holds exactly one deleted clip on the audio track.
    ASSERT_EQ(p->deletedClipsForTrack(ids::audioTrack).size(), 1u);
    EXPECT_EQ(p->deletedClipsForTrack(ids::audioTrack)[0].id, ids::deletedClip);
    p->deleteMIDIClip(ids::midiClip);
    EXPECT_TRUE(p->midiClipsForTrack(ids::midiTrack).empty());
    EXPECT_EQ(p->deletedMIDIClipsForTrack(ids::midiTrack).size(), 1u);
    // Notes stay queryable after their clip is deleted, in stored order with ids::note first.
    const auto notes = p->midiNotesForClip(ids::midiClip);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].id, ids::note);
    // A move is not blocked for a deleted MIDI clip, and the message formats the beat with two
    // decimals.
    p->moveMIDIClip(ids::midiClip, 2.0); // a deleted clip still moves
    EXPECT_EQ(head(*p).message, "Move MIDI clip to beat 2.00");
}

TEST(MIDIClips, CreateOnATrackWithoutTakesMakesTakeOneAtTheStartTime) {
    Doubles d;
    auto p = SongProject::initNewSong("S", kUser, 90.0, d.services());
    p->addMIDITrack("MIDI 1", 0, 0, 1.0);
    // The new song has only this one track, so the first map entry is that track.
    const Uuid track = p->currentState().tracks.begin()->first;
    const auto clip = p->createMIDIClip(track, 6.0, 4.0);
    ASSERT_TRUE(clip);
    // Creating the clip adds the take, selects it and adds the clip, all in one commit and in that
    // order.
    EXPECT_EQ(kinds(head(*p)), (std::vector<std::string>{"takeAdded", "takeSelected", "midiClipAdded"}));
    const auto take = *head(*p).events[0].get<DAWEvent::takeAdded>();
    EXPECT_EQ(take.name, "Take 1");
    // The start is given in beats and stored in seconds: 6 beats × 60 / 90 = 4.0 s.
    EXPECT_DOUBLE_EQ(take.startTime, 4.0); // 6 beats at 90 BPM
    EXPECT_EQ(p->midiClipsForTrack(track).at(0).id, *clip);
}

// The commit message names the instrument, and the sampler receives the program as an unsigned
// byte.
TEST(MIDIClips, ProgramChangeReachesTheSampler) {
    Doubles d;
    auto p = fixtureSong(d);
    p->setMIDIProgram(ids::midiTrack, 40);
    EXPECT_EQ(head(*p).message, "Set instrument to Violin");
    ASSERT_EQ(d.midi.programs.size(), 1u);
    EXPECT_EQ(d.midi.programs[0], std::make_pair(ids::midiTrack, std::uint8_t{40}));
}

} // namespace
} // namespace qv::test
