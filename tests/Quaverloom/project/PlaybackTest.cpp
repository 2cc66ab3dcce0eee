// What the engines get from a song, how tracks are lined up, and the transport over engine doubles.

#include <cmath>
#include <limits>
#include <set>

#include <gmock/gmock.h>

#include "SoundDoubles.h"
#include "project/SoundSupport.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A quiet NaN fed in as a tempo, a seek target and a latency. Each test expects it treated as no
// usable number rather than passed through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds one default-constructed event of every alternative of the payload variant by expanding
// the index pack, so the vector holds exactly as many events as the variant has alternatives, in
// variant order.
template <std::size_t... I> std::vector<DAWEvent> everyKind(std::index_sequence<I...>) {
    return {DAWEvent(std::variant_alternative_t<I, DAWEvent::Payload>{})...};
}

// For each event kind, the test checks that commitAffectsPlayback agrees with this hand-kept list
// of kinds that change what the audio engine holds. The kinds outside it, such as renames or
// tempo, must report false.
TEST(CommitAffectsPlayback, ExactlyTheKindsThatChangeWhatTheAudioEngineHolds) {
    const std::set<std::string> sounding{
        "trackAdded",          "trackDeleted",       "trackRestored",        "takeAdded",
        "takeDeleted",         "takeSelected",       "clipAdded",            "clipMoved",
        "clipMovedToTake",     "clipTrimmed",        "clipMuted",            "clipDeleted",
        "clipRestored",        "fragmentAdded",      "fragmentDeleted",      "pluginAdded",
        "pluginRemoved",       "pluginBypassed",     "pluginReordered",      "pluginPresetChanged",
        "masterPluginAdded",   "masterPluginRemoved", "masterPluginBypassed", "masterPluginReordered",
        "masterPluginPresetChanged", "stateRestored"};
    // The sequence is sized from the variant itself, so a newly added alternative is tried here
    // without editing the test.
    const auto events = everyKind(std::make_index_sequence<std::variant_size_v<DAWEvent::Payload>>{});
    std::set<std::string> seen;
    for (const auto& event : events) {
        const std::string kind(event.kindName());
        seen.insert(kind);
        // A commit whose only event is this one.
        const Commit alone = Commit::make({}, "u", {event}, "m");
        EXPECT_EQ(SongProject::commitAffectsPlayback(alone), sounding.contains(kind)) << kind;
        // One sounding event anywhere in the commit is enough.
        const Commit mixed = Commit::make({}, "u", {DAWEvent::songRenamed{"x"}, event}, "m");
        // A commit that also carries a non-sounding rename must give the same answer, so the check
        // may not look only at the first event.
        EXPECT_EQ(SongProject::commitAffectsPlayback(mixed), sounding.contains(kind)) << kind;
    }
    // The variant has 51 alternatives; adding or removing one makes this count fail until it is
    // updated.
    EXPECT_EQ(seen.size(), 51u) << "every kind, unknown among them, was tried";
    // Every name in the list must be a kind that really exists, which catches a misspelt entry
    // that would otherwise never be tried.
    for (const auto& kind : sounding)
        EXPECT_TRUE(seen.contains(kind)) << kind;
}

// The loaded fixture has one live audio track with a fragment, one MIDI track with two notes, an
// empty track and a deleted one.
TEST(PlaybackData, AudioAndMIDITracksOfTheFixture) {
    SoundDoubles d;
    auto p = loadedSong(d);
    const auto data = p->buildPlaybackData();
    ASSERT_EQ(data.audioTracks.size(), 1u) << "the empty and the deleted track get no entry";
    const auto& vocals = data.audioTracks.at(ids::audioTrack);
    EXPECT_THAT(vocals.fragments, ElementsAre(ScheduledFragment{"frag.wav", 2.0, 4.0}));
    EXPECT_EQ(vocals.volume, 0.8);
    ASSERT_EQ(data.midiTracks.size(), 1u);
    const auto& keys = data.midiTracks.at(ids::midiTrack);
    // Note start times are seconds: at the default 120 BPM a beat is 0.5 s, so the first note's
    // 2.5 is five beats in.
    EXPECT_THAT(keys.notes, ElementsAre(ScheduledMIDINote{ids::note, 60, 100, 2.5, 2.0, 0},
                                        ScheduledMIDINote{ids::lateNote, 64, 90, 3.0, 0.5, 0}));
    EXPECT_EQ(keys.program, 5);
    // No instrument was set on the keys track and no master plug-in exists, so both come back
    // empty.
    EXPECT_FALSE(keys.instrumentPlugin);
    EXPECT_TRUE(data.masterPlugins.empty());
}

TEST(PlaybackData, BeatsToSecondsAtEveryTempo) {
    struct Case {
        std::optional<double> tempo;
        double secondsPerBeat;
    };
    // Only a finite, positive tempo is used. An absent song, 0, a negative value, NaN and infinity
    // all fall back to 0.5 s per beat, which is 120 BPM.
    for (const Case c : {Case{90.0, 60.0 / 90.0}, Case{std::nullopt, 0.5}, Case{0.0, 0.5}, Case{-40.0, 0.5},
                         Case{kNaN, 0.5}, Case{std::numeric_limits<double>::infinity(), 0.5}}) {
        ProjectState state;
        // The song record is set only when the case gives a tempo, so the nullopt case has no song
        // at all.
        if (c.tempo) state.song = ProjectState::Song{uuid(1), "u", "s", *c.tempo};
        // The message shows -1 for the case without a tempo.
        EXPECT_DOUBLE_EQ(sound::secondsPerBeat(state), c.secondsPerBeat) << (c.tempo ? *c.tempo : -1);
    }
    SoundDoubles d;
    auto p = loadedSong(d);
    seed(*p, {DAWEvent::tempoChanged{90.0}});
    // Beat 4 of the clip plus beat 1 of the note at 90 BPM.
    EXPECT_NEAR(p->buildPlaybackData().midiTracks.at(ids::midiTrack).notes[0].startTime, 10.0 / 3.0, 1e-12);
    seed(*p, {DAWEvent::tempoChanged{0.0}});
    // A stored tempo of 0 takes the 0.5 s fallback, so five beats land on 2.5 exactly.
    EXPECT_EQ(p->buildPlaybackData().midiTracks.at(ids::midiTrack).notes[0].startTime, 2.5) << "a stored tempo of 0";
}

TEST(PlaybackData, MuteAndSoloSetVolumesNotPresence) {
    struct Case {
        const char* name;
        std::vector<DAWEvent> events;
        double vocals;
        float keys;
    };
    // Mute and solo only change volumes, never whether a track is present. Muting the vocals
    // zeroes them, and a solo on the keys zeroes the unsoloed vocals. Mute beats solo on the same
    // track. A solo on a deleted track is ignored, so the vocals keep their 0.8. A mute keeps the
    // track's pan.
    const std::vector<Case> cases{
        {"muted", {DAWEvent::trackMuted{ids::audioTrack, true}}, 0.0, 1.0f},
        {"other soloed", {DAWEvent::trackSoloed{ids::midiTrack, true}}, 0.0, 1.0f},
        {"soloed and muted", {DAWEvent::trackSoloed{ids::midiTrack, true}, DAWEvent::trackMuted{ids::midiTrack, true}}, 0.0, 0.0f},
        {"deleted soloed", {DAWEvent::trackSoloed{ids::deletedTrack, true}}, 0.8, 1.0f},
        {"pan kept", {DAWEvent::trackPanChanged{ids::audioTrack, -0.5}, DAWEvent::trackMuted{ids::audioTrack, true}}, 0.0, 1.0f},
    };
    for (const auto& c : cases) {
        SoundDoubles d;
        auto p = loadedSong(d);
        seed(*p, c.events);
        const auto data = p->buildPlaybackData();
        // The muted or unsoloed track still gets an entry.
        ASSERT_TRUE(data.audioTracks.contains(ids::audioTrack)) << c.name;
        EXPECT_EQ(data.audioTracks.at(ids::audioTrack).volume, c.vocals) << c.name;
        EXPECT_EQ(data.midiTracks.at(ids::midiTrack).volume, c.keys) << c.name;
        // Pan is copied from the state regardless of mute.
        EXPECT_EQ(data.audioTracks.at(ids::audioTrack).pan, p->currentState().tracks.at(ids::audioTrack).pan) << c.name;
    }
}

// The clip starts at 2 s and lasts 4 s. Fragment offsets are relative to the clip and are cut at
// its end.
TEST(PlaybackData, FragmentsAreCutAtTheirClipsEndAndBadOnesLeftOut) {
    SoundDoubles d;
    auto p = loadedSong(d);
    // The clip spans 2-6 s; its own fragment covers 0-4.
    seed(*p, {DAWEvent::fragmentAdded{uuid(40), ids::clip, "late.wav", 3.0, 10.0},
              DAWEvent::fragmentAdded{uuid(41), ids::clip, "atEnd.wav", 4.0, 1.0},
              DAWEvent::fragmentAdded{uuid(42), ids::clip, "before.wav", -1.0, 1.0},
              DAWEvent::fragmentAdded{uuid(43), ids::clip, "empty.wav", 1.0, 0.0}});
    LogCapture log;
    const auto data = p->buildPlaybackData();
    const std::string text = log.text();
    // late.wav starts 3 s into the clip, so at 5 s, and its 10 s are cut to the 1 s left before 6
    // s. atEnd.wav starts at the clip's end and is dropped.
    EXPECT_THAT(data.audioTracks.at(ids::audioTrack).fragments,
                ElementsAre(ScheduledFragment{"frag.wav", 2.0, 4.0}, ScheduledFragment{"late.wav", 5.0, 1.0}));
    // A negative offset and a zero duration are both logged and left out.
    EXPECT_THAT(text, HasSubstr("fragment " + uuid(42).toString() + " has a bad offset or duration"));
    EXPECT_THAT(text, HasSubstr("fragment " + uuid(43).toString()));
    // A fragment starting exactly at the clip's end is dropped without a log line.
    EXPECT_THAT(text, Not(HasSubstr(uuid(41).toString()))) << "a fragment past the end is a split's, not an error";
}

TEST(PlaybackData, ClipsOfOtherTakesMutedOrDeletedPlayNothing) {
    SoundDoubles d;
    auto p = loadedSong(d);
    // Only the selected take's unmuted, live clips play. Take 2's clip is ignored while take 1 is
    // selected, and take 1's one clip is muted.
    seed(*p, {DAWEvent::takeAdded{uuid(50), ids::audioTrack, "Take 2", 0.0},
              DAWEvent::clipAdded{uuid(51), uuid(50), 0.0, 1.0},
              DAWEvent::fragmentAdded{uuid(52), uuid(51), "other.wav", 0.0, 1.0},
              DAWEvent::clipMuted{ids::clip, true}});
    // A track with nothing to play gets no entry at all.
    EXPECT_FALSE(p->buildPlaybackData().audioTracks.contains(ids::audioTrack))
        << "take 1 selected, its only live clip muted, the other take's clip not selected";
    // Selecting take 2 makes its clip, at 0 s, the track's only source.
    seed(*p, {DAWEvent::takeSelected{ids::audioTrack, uuid(50)}});
    EXPECT_THAT(p->buildPlaybackData().audioTracks.at(ids::audioTrack).fragments,
                ElementsAre(ScheduledFragment{"other.wav", 0.0, 1.0}));
}

TEST(PlaybackData, ChainsInOrderThenIdWithBypassedAndInstrument) {
    SoundDoubles d;
    auto p = loadedSong(d);
    // The two plug-ins sharing order 1 are added out of id order, so the chain must be sorted by
    // order and then by id. The bypassed plug-in stays in the chain, flagged. The three numbers
    // before the order are the component type, subtype and manufacturer, as the master check on
    // manufacturer 6 shows.
    seed(*p, {DAWEvent::pluginAdded{uuid(62), ids::audioTrack, 1, 2, 3, 1, "B"},
              DAWEvent::pluginAdded{uuid(61), ids::audioTrack, 1, 2, 3, 1, "A"},
              DAWEvent::pluginAdded{uuid(60), ids::audioTrack, 1, 2, 3, 0, "First"},
              DAWEvent::pluginBypassed{uuid(61), true},
              DAWEvent::masterPluginAdded{uuid(70), 4, 5, 6, 0, "Limiter"},
              DAWEvent::instrumentPluginSet{ids::midiTrack, uuid(80), 7, 8, 9, "Synth"}});
    const auto data = p->buildPlaybackData();
    std::vector<std::pair<Uuid, bool>> chain;
    for (const auto& c : data.audioTracks.at(ids::audioTrack).plugins)
        chain.emplace_back(c.pluginID, c.isBypassed);
    EXPECT_THAT(chain, ElementsAre(std::pair{uuid(60), false}, std::pair{uuid(61), true}, std::pair{uuid(62), false}));
    ASSERT_EQ(data.masterPlugins.size(), 1u);
    EXPECT_EQ(data.masterPlugins[0].componentManufacturer, 6u);
    const auto& keys = data.midiTracks.at(ids::midiTrack);
    ASSERT_TRUE(keys.instrumentPlugin);
    EXPECT_EQ(keys.instrumentPlugin->pluginID, uuid(80));
    // The instrument is carried on its own, not in the effect chain.
    EXPECT_TRUE(keys.effectPlugins.empty()) << "the instrument is not an effect";
}

TEST(ContentDuration, CountsMIDIClipsSoAMIDIOnlySongCanSeek) {
    SoundDoubles d;
    auto p = SongProject::initNewSong("Keys only", kUser, 120.0, d.services());
    // The MIDI clip begins at beat 4 and runs 8 beats. At 120 BPM that is 2 s to 6 s, so a song
    // with no audio still has a content length of 6 s.
    seed(*p, {DAWEvent::midiTrackAdded{ids::midiTrack, p->id(), "Keys", 0, 1.0, 0, 0, Date{1.0}, TrackColor::teal},
              DAWEvent::takeAdded{ids::midiTake, ids::midiTrack, "Take 1", 0.0},
              DAWEvent::midiClipAdded{ids::midiClip, ids::midiTake, 4.0, 8.0}});
    EXPECT_EQ(p->contentDuration(), 6.0);
    // A seek to 5 s lies within the content and is kept as given, not clamped to zero.
    p->seek(5.0);
    EXPECT_EQ(p->playbackPosition(), 5.0);
}

TEST(LatencyCompensation, OffsetsAndLogLine) {
    const std::unordered_map<Uuid, double> latencies{{uuid(1), 0.010}, {uuid(2), 0.004}, {uuid(3), 0.0}};
    // Each track's offset is the largest latency minus its own, so the slowest track gets 0 and
    // others wait: 10 − 4 = 6 ms and 10 − 0 = 10 ms.
    const auto offsets = SongProject::compensationOffsets(latencies);
    EXPECT_DOUBLE_EQ(offsets.at(uuid(1)), 0.0);
    EXPECT_DOUBLE_EQ(offsets.at(uuid(2)), 0.006);
    EXPECT_DOUBLE_EQ(offsets.at(uuid(3)), 0.010);

    SoundDoubles d;
    auto p = loadedSong(d);
    LogCapture log;
    // The eager line counts three tracks and two delayed ones, the tracks whose offset is above
    // zero.
    p->computeLatencyCompensation("eager", latencies, offsets);
    // A 0.6 s offset draws a warning naming its label. The eager call's 10 ms draws none.
    p->computeLatencyCompensation("fast", {{uuid(1), 0.6}, {uuid(2), 0.0}}, {{uuid(1), 0.0}, {uuid(2), 0.6}});
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("[SongProject] INFO: compensation[eager]: tracks=3 maxLatency=10.000ms "
                                "maxOffset=10.000ms delayedTracks=2"));
    EXPECT_THAT(text, HasSubstr("WARN: large compensation offset detected: 0.600s (label=fast)"));
    EXPECT_THAT(text, Not(HasSubstr("label=eager")));
}

TEST(LatencyCompensation, OutsideNumbersCountZeroOrAreCapped) {
    // Negative and non-finite latencies count as zero, and a finite latency above 2 s is capped at
    // 2 s. So 30 s becomes the 2 s maximum with offset 0, and the other three each get 2 − 0 = 2
    // s.
    const auto offsets = SongProject::compensationOffsets(
        {{uuid(1), kNaN}, {uuid(2), -1.0}, {uuid(3), 30.0}, {uuid(4), std::numeric_limits<double>::infinity()}});
    EXPECT_EQ(offsets.at(uuid(3)), 0.0);
    EXPECT_EQ(offsets.at(uuid(1)), 2.0);
    EXPECT_EQ(offsets.at(uuid(2)), 2.0);
    EXPECT_EQ(offsets.at(uuid(4)), 2.0);
}

// ---- the transport ----

TEST(StartPlayback, FullFastAndASecondPress) {
    SoundDoubles d;
    auto p = loadedSong(d);
    // Both engines report the audio track and the audio engine's 10 ms wins over the MIDI engine's
    // 0.5 s. The maximum is therefore 10 ms, and the MIDI track waits 10 − 2 = 8 ms.
    d.engine.latencies = {{ids::audioTrack, 0.010}};
    d.midiEngine.latencies = {{ids::midiTrack, 0.002}, {ids::audioTrack, 0.5}};
    // The MIDI engine must be loaded at the playhead, 3 s, not at zero.
    p->setPlaybackPosition(3.0);
    {
        LogCapture log;
        p->startPlayback();
        // The first start loads everything, which the log calls a full start.
        EXPECT_THAT(log.text(), HasSubstr("compensation[full]"));
    }
    EXPECT_EQ(d.engine.prepares, 1);
    EXPECT_EQ(d.engine.plays, 1);
    EXPECT_EQ(d.midiEngine.loads, 1) << "no MIDI plug-ins: the plain load";
    EXPECT_EQ(d.midiEngine.lastPosition, 3.0);
    EXPECT_TRUE(p->isPlaying());
    ASSERT_EQ(d.engine.offsets.size(), 2u);
    EXPECT_EQ(d.engine.offsets.at(ids::audioTrack), 0.0) << "the audio engine's latency wins for a track both report";
    EXPECT_NEAR(d.engine.offsets.at(ids::midiTrack), 0.008, 1e-12);
    // Both engines receive the same offsets.
    EXPECT_EQ(d.midiEngine.offsets, d.engine.offsets);
    EXPECT_EQ(p->trackLatencyInfo().at(ids::midiTrack).latency, 0.002);
    EXPECT_NEAR(p->trackLatencyInfo().at(ids::midiTrack).compensation, 0.008, 1e-12);

    // A start while already playing does nothing.
    p->startPlayback();
    EXPECT_EQ(d.engine.plays, 1) << "a second press starts nothing twice";
    EXPECT_EQ(d.midiEngine.plays, 1);

    // A stop rewinds to zero and clears latency info, MIDI track data and both engines' offsets,
    // but leaves the audio engine prepared.
    p->stopPlayback();
    EXPECT_EQ(p->playbackPosition(), 0.0);
    EXPECT_TRUE(p->trackLatencyInfo().empty());
    EXPECT_TRUE(p->currentMIDITrackData().empty());
    EXPECT_TRUE(d.engine.offsets.empty());
    EXPECT_TRUE(d.midiEngine.offsets.empty());
    EXPECT_TRUE(d.engine.prepared) << "a stop keeps the engine prepared";
    {
        LogCapture log;
        // With the engine still prepared and nothing changed, the next start is fast: no prepare,
        // no MIDI load, just a play.
        p->startPlayback();
        EXPECT_THAT(log.text(), HasSubstr("compensation[fast]"));
    }
    EXPECT_EQ(d.engine.prepares, 1) << "the fast start loads nothing";
    EXPECT_EQ(d.midiEngine.loads, 1) << "nothing about the MIDI tracks changed";
    EXPECT_EQ(d.engine.plays, 2);
}

TEST(StartPlayback, GuardsAndNothingToPlay) {
    SoundDoubles d;
    auto p = SongProject::initNewSong("Empty", kUser, 120.0, d.services());
    // Start is ignored while the song is not loaded and while recording; neither leaves a pending
    // start request.
    p->startPlayback();
    EXPECT_FALSE(p->pendingPlaybackStartRequest()) << "not loaded: nothing happens";
    p->setIsLoaded(true);
    p->setIsRecording(true);
    p->startPlayback();
    EXPECT_FALSE(p->pendingPlaybackStartRequest()) << "recording: nothing happens";
    p->setIsRecording(false);
    // A loaded song with nothing to play shows an error and keeps the request pending, and no
    // engine delegate is ever installed.
    p->startPlayback();
    EXPECT_EQ(p->playbackError(), "No audio or MIDI to play");
    EXPECT_TRUE(p->pendingPlaybackStartRequest());
    EXPECT_FALSE(p->isPlaying());
    EXPECT_EQ(d.engine.delegate, nullptr);
}

TEST(StartPlayback, AnEngineFailureIsShownAndSilencesMIDI) {
    SoundDoubles d;
    auto p = loadedSong(d);
    // When the audio engine throws on play, the test expects this fixed error text, and the MIDI
    // engine is stopped so it does not play alone.
    d.engine.throwOnPlay = true;
    p->startPlayback();
    EXPECT_EQ(p->playbackError(), "No audio loaded for playback");
    EXPECT_FALSE(p->isPlaying());
    EXPECT_GE(d.midiEngine.stops, 1);
    EXPECT_FALSE(d.midiEngine.playing);
}

TEST(StartPlayback, MIDIEditsReloadTheMIDISideEvenOnAFastStart) {
    SoundDoubles d;
    auto p = loadedSong(d);
    p->startPlayback();
    p->stopPlayback();
    ASSERT_TRUE(d.engine.prepared);
    // A program change touches only the MIDI side. The audio engine stays prepared, so the start
    // is fast, yet the MIDI engine is loaded again.
    p->setMIDIProgram(ids::midiTrack, 40);
    ASSERT_TRUE(d.engine.prepared) << "a program change leaves the audio engine prepared";
    p->startPlayback();
    EXPECT_EQ(d.engine.prepares, 1) << "fast start";
    EXPECT_EQ(d.midiEngine.loads, 2) << "but the new program loads";
    p->stopPlayback();
    // Setting an instrument makes the MIDI engine load through its plug-in path.
    p->setInstrumentPlugin(ids::midiTrack, 1, 2, 3, "Synth");
    p->startPlayback();
    EXPECT_EQ(d.midiEngine.pluginLoads, 1) << "an instrument loads the MIDI side with plug-ins";
}

TEST(Transport, EachOperationInEachState) {
    SoundDoubles d;
    auto p = loadedSong(d);
    p->togglePlayback(); // stopped -> playing
    EXPECT_TRUE(p->isPlaying());
    d.engine.seeks.clear();
    // An engine position report moves the playhead while playing.
    p->playbackPositionDidChange(2.0);
    EXPECT_EQ(p->playbackPosition(), 2.0);

    p->togglePlayback(); // playing -> paused
    EXPECT_FALSE(p->isPlaying());
    EXPECT_TRUE(d.engine.isPaused());
    // The MIDI engine has no pause, so pausing stops it and the song keeps the position.
    EXPECT_FALSE(d.midiEngine.playing) << "the MIDI engine has no pause";
    EXPECT_EQ(p->playbackPosition(), 2.0) << "a pause keeps the playhead";

    // While paused, seeks are clamped to zero through the content length and passed to the engine.
    // A NaN target leaves the playhead at 0.
    p->seek(100.0); // paused: clamped to the content, the engine follows
    EXPECT_EQ(p->playbackPosition(), p->contentDuration());
    EXPECT_EQ(d.engine.seeks.back(), p->contentDuration());
    p->seek(-3.0);
    EXPECT_EQ(p->playbackPosition(), 0.0);
    p->seek(kNaN);
    EXPECT_EQ(p->playbackPosition(), 0.0);
    p->seek(1.5);

    // Resuming calls the engine's resume rather than a fresh play, and reloads MIDI from the
    // playhead.
    p->togglePlayback(); // paused -> playing from the playhead
    EXPECT_TRUE(p->isPlaying());
    EXPECT_EQ(d.engine.resumes, 1);
    EXPECT_EQ(d.midiEngine.lastPosition, 1.5);
    EXPECT_EQ(d.engine.plays, 1) << "a resume is not a new start";

    // A drag stops playback at its start and restarts it at the drag's end position, because the
    // song was playing when the drag began.
    p->seekStart();
    EXPECT_FALSE(p->isPlaying());
    p->seekChange(4.0);
    p->seekEnd(4.5);
    EXPECT_TRUE(p->isPlaying()) << "a drag over a playing song plays on";
    EXPECT_EQ(d.midiEngine.lastPosition, 4.5);

    // While recording, seeks, drag changes and engine reports all leave the playhead where it was.
    p->setIsRecording(true);
    p->seek(1.0);
    p->seekChange(1.0);
    EXPECT_EQ(p->playbackPosition(), 4.5) << "the playhead belongs to the recorder";
    p->playbackPositionDidChange(9.0);
    EXPECT_EQ(p->playbackPosition(), 4.5);
    p->setIsRecording(false);

    p->stopPlayback();
    EXPECT_FALSE(p->isPlaying());
    EXPECT_EQ(p->playbackPosition(), 0.0);
    EXPECT_FALSE(d.engine.isPaused());
    EXPECT_FALSE(d.midiEngine.playing);
}

TEST(Transport, TheTransportEndsWhenBothEnginesAreDone) {
    SoundDoubles d;
    auto p = loadedSong(d);
    p->startPlayback();
    // The audio engine finishing does not end the transport while MIDI still plays, and from then
    // on MIDI reports drive the playhead.
    d.engine.playing = false;
    p->playbackDidStop(); // the audio ran out while the MIDI notes go on
    EXPECT_TRUE(p->isPlaying());
    p->midiPlaybackPositionDidChange(7.0);
    EXPECT_EQ(p->playbackPosition(), 7.0) << "the MIDI side now drives the playhead";
    d.midiEngine.playing = false;
    // Only when both engines are done does the song stop and rewind to zero.
    p->midiPlaybackDidFinish();
    EXPECT_FALSE(p->isPlaying());
    EXPECT_EQ(p->playbackPosition(), 0.0);

    p->startPlayback();
    // MIDI finishing first leaves the audio still playing.
    p->midiPlaybackDidFinish(); // MIDI ends first while the audio plays
    EXPECT_TRUE(p->isPlaying());
}

TEST(Transport, AMIDIOnlySongPausesToStoppedAndStartsAgain) {
    SoundDoubles d;
    auto p = loadedSong(d);
    // With the audio track deleted, the audio engine is never prepared or played.
    p->deleteTrack(ids::audioTrack);
    p->startPlayback();
    EXPECT_EQ(d.engine.prepares, 0);
    EXPECT_EQ(d.engine.plays, 0);
    // The first note runs 2.5 s + 2.0 s = 4.5 s, later than the second note's 3.0 s + 0.5 s = 3.5
    // s, so the duration is 4.5 s.
    EXPECT_EQ(p->playbackDuration(), 4.5) << "the end of the last note";
    p->midiPlaybackPositionDidChange(1.25);
    // Pausing a MIDI-only song stops the MIDI engine, but the last reported position is kept and
    // the next press reloads from it.
    p->togglePlayback();
    EXPECT_FALSE(p->isPlaying());
    EXPECT_EQ(p->playbackPosition(), 1.25);
    p->togglePlayback();
    EXPECT_TRUE(p->isPlaying());
    EXPECT_EQ(d.midiEngine.lastPosition, 1.25);
}

TEST(Callbacks, StartLogsTheRequestAndItsDelay) {
    SoundDoubles d;
    auto p = loadedSong(d);
    LogCapture log;
    // A start with no request marked is logged as such, with the actual position.
    p->playbackDidStart();
    // A marked request is logged, and the next start logs the request's reason and position with
    // the measured startup delay.
    p->markPlaybackRequest("start", 1.0);
    p->playbackDidStart();
    // The pause clears the marker, so the following start logs again without one, which the search
    // after the delay line confirms.
    p->playbackDidPause();
    p->playbackDidStart();
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("INFO: playback started without request marker: actual=0.000s\n"));
    EXPECT_THAT(text, HasSubstr("INFO: playback request: reason=start position=1.000s"));
    EXPECT_THAT(text, ::testing::ContainsRegex("playback started: reason=start requested=1.000s actual=0.000s "
                                               "startupDelay=[0-9]+\\.[0-9]{3}ms"));
    EXPECT_NE(text.find("without request marker", text.find("startupDelay")), std::string::npos)
        << "the pause cleared the marker";
    // A failure report shows its message as the error and stops the transport.
    p->playbackDidFail(std::runtime_error("device gone"));
    EXPECT_EQ(p->playbackError(), "device gone");
    EXPECT_FALSE(p->isPlaying());
}

TEST(EagerPreparation, PreparesOnceWhenLoadedAndIdle) {
    SoundDoubles d;
    auto p = fixtureSong(d);
    // Eager preparation waits until the song is loaded.
    p->preparePlaybackIfNeeded();
    EXPECT_EQ(d.engine.prepares, 0) << "before the screen has loaded the song";
    p->setIsLoaded(true);
    d.engine.latencies = {{ids::audioTrack, 0.004}};
    LogCapture log;
    p->preparePlaybackIfNeeded();
    const std::string text = log.text();
    EXPECT_EQ(d.engine.prepares, 1);
    EXPECT_EQ(d.midiEngine.loads, 1);
    EXPECT_THAT(text, HasSubstr("compensation[eager]"));
    EXPECT_THAT(text, HasSubstr("Eager playback preparation complete"));
    EXPECT_EQ(p->trackLatencyInfo().at(ids::audioTrack), (TrackLatency{0.004, 0.0}));

    // A commit that affects playback drops the prepared engine and marks preparation pending.
    p->moveClip(ids::clip, 3.0);
    EXPECT_FALSE(d.engine.prepared) << "a sounding commit invalidates the engine";
    EXPECT_TRUE(p->isPlaybackPreparationPending());
    // While recording, neither the commit nor a direct call prepares again.
    p->setIsRecording(true);
    p->moveClip(ids::clip, 4.0);
    p->preparePlaybackIfNeeded();
    EXPECT_EQ(d.engine.prepares, 1) << "never while recording";
}

// Faults caught: the eager preparation prepares the engine in one call on the main thread, or loads
// the MIDI engine again when its setup did not change, so every edit of a song with plug-ins stalls
// the window while they are instantiated.
TEST(EagerPreparation, HandsTheEngineItsWorkAndFinishesOnceItIsPrepared) {
    SoundDoubles d;
    auto p = loadedSong(d);
    // The engine double keeps the completion callback instead of preparing at once, so the test
    // can finish it later. A zero prepare count shows nothing was prepared synchronously.
    d.engine.holdPreparation = true;
    d.engine.latencies = {{ids::audioTrack, 0.004}};
    std::string text;
    {
        LogCapture log;
        p->preparePlaybackIfNeeded();
        text = log.text();
    }
    EXPECT_EQ(d.engine.prepares, 0) << "prepared on the main thread";
    ASSERT_TRUE(d.engine.heldPreparation);
    EXPECT_THAT(text, Not(HasSubstr("Eager playback preparation complete")));

    // The double is made to look prepared with a 7 s total. Calling the held callback with no
    // exception then completes the preparation, which reads the duration and latencies from the
    // engine.
    d.engine.prepared = true;
    d.engine.total = 7.0;
    {
        LogCapture log;
        // The callback is moved out before it is called, so any new hold starts from an empty
        // slot.
        std::exchange(d.engine.heldPreparation, {})(nullptr);
        text = log.text();
    }
    EXPECT_EQ(p->playbackDuration(), 7.0);
    EXPECT_EQ(p->trackLatencyInfo().at(ids::audioTrack), (TrackLatency{0.004, 0.0}));
    EXPECT_THAT(text, HasSubstr("compensation[eager]"));
    EXPECT_THAT(text, HasSubstr("Eager playback preparation complete"));
    EXPECT_EQ(d.midiEngine.loads, 1);
    // A second preparation with the MIDI setup unchanged must not load the MIDI engine again.
    p->preparePlaybackIfNeeded();
    std::exchange(d.engine.heldPreparation, {})(nullptr);
    EXPECT_EQ(d.midiEngine.loads, 1) << "the MIDI engine's instruments made again for an unchanged setup";

    p->preparePlaybackIfNeeded();
    {
        LogCapture log;
        // A failed preparation is logged as a warning with the exception's message.
        std::exchange(d.engine.heldPreparation, {})(std::make_exception_ptr(std::runtime_error("disk gone")));
        text = log.text();
    }
    EXPECT_THAT(text, HasSubstr("WARN: Eager playback preparation failed: disk gone"));
    // One that ends once a take has started leaves the engines to the take.
    p->preparePlaybackIfNeeded();
    // A take starting before completion makes the completion skip its finishing work.
    p->setIsRecording(true);
    {
        LogCapture log;
        std::exchange(d.engine.heldPreparation, {})(nullptr);
        text = log.text();
    }
    EXPECT_THAT(text, Not(HasSubstr("Eager playback preparation complete")));
    p->setIsRecording(false);
    // One that ends after its song was closed finds nothing to finish.
    p->preparePlaybackIfNeeded();
    // The song is destroyed before its held callback runs. Calling the callback then must not
    // reach the freed song.
    auto held = std::exchange(d.engine.heldPreparation, {});
    p.reset();
    held(nullptr);
}

TEST(EagerPreparation, ACommitWhilePlayingMakesTheNextStartFull) {
    SoundDoubles d;
    auto p = loadedSong(d);
    p->startPlayback();
    // A commit while playing starts no preparation. The stop-then-start after it must be a full
    // start that loads the moved clip's new time.
    p->moveClip(ids::clip, 3.0);
    EXPECT_FALSE(p->isPlaybackPreparationPending()) << "no preparation while playing";
    p->stopPlayback();
    p->startPlayback();
    EXPECT_EQ(d.engine.prepares, 2) << "the moved clip is loaded, not the old one replayed";
    EXPECT_EQ(d.engine.preparedTracks.at(ids::audioTrack).fragments[0].startTime, 3.0);
}

TEST(Meters, EachEngineReplacesItsOwnTracksAndTheMasterShowsTheLouder) {
    SoundDoubles d;
    auto p = loadedSong(d);
    p->startPlayback();
    ASSERT_TRUE(d.engine.levels && d.midiEngine.levels && d.engine.masterLevel && d.midiEngine.masterLevel);
    const TrackAudioLevel a{-10, -6}, b{-20, -12}, m{-30, -24};
    // Each engine's report replaces only its own tracks. The audio engine's entry for an unknown
    // track is dropped, while the MIDI report keeps the audio tracks the state still holds.
    d.engine.levels({{ids::audioTrack, a}, {ids::missing, a}});
    d.midiEngine.levels({{ids::midiTrack, m}});
    EXPECT_EQ(p->trackAudioLevels(), (std::unordered_map<Uuid, TrackAudioLevel>{{ids::audioTrack, a}, {ids::midiTrack, m}}))
        << "the MIDI report keeps the audio tracks the state holds and drops the rest";
    d.engine.levels({{ids::audioTrack, b}});
    EXPECT_EQ(p->trackAudioLevels(), (std::unordered_map<Uuid, TrackAudioLevel>{{ids::audioTrack, b}, {ids::midiTrack, m}}));

    // The master level is the louder engine's value field by field: −3 over −10, −1 over −5, −12
    // over −40 and −6 over −30.
    d.midiEngine.masterLevel({-3, -1, -40, -30});
    d.engine.masterLevel({-10, -5, -12, -6});
    EXPECT_EQ(p->masterAudioLevel(), (StereoAudioLevel{-3, -1, -12, -6})) << "field by field, the louder engine";
    // Destroying the song clears the meter callbacks it installed.
    p.reset();
    EXPECT_FALSE(d.engine.levels) << "a closed song takes its meters back";
}

TEST(SongState, UnknownEventsAreMarkedFromTheStoredHistory) {
    SoundDoubles d;
    auto source = fixtureSong(d);
    // A song loaded from a history without unknown events is not marked.
    auto clean = SongProject::initLoadedSong(source->id(), kUser, std::nullopt, Date{0}, source->dag().commits(),
                                             source->dag().branches(), {}, "main", {}, d.services());
    EXPECT_FALSE(clean->hasUnknownEvents());
    // After an unknown event is committed to the source, loading the same history marks the song.
    seed(*source, {DAWEvent::unknown{}});
    auto loaded = SongProject::initLoadedSong(source->id(), kUser, std::nullopt, Date{0}, source->dag().commits(),
                                              source->dag().branches(), {}, "main", {}, d.services());
    EXPECT_TRUE(loaded->hasUnknownEvents());

    // A refresh from storage that brings in the unknown event marks an already open song too.
    d.storage.data = VersionControlData{source->dag().commits(), source->dag().branches(), {}, {}};
    clean->refreshFromDisk();
    EXPECT_TRUE(clean->hasUnknownEvents()) << "a sync that brings such events marks the song too";
}

TEST(SongState, ClosingASongSilencesItsEngines) {
    SoundDoubles d;
    auto p = loadedSong(d);
    p->startPlayback();
    ASSERT_NE(d.engine.delegate, nullptr);
    const int midiStops = d.midiEngine.stops;
    // Destroying a playing song clears the engine delegate, stops the audio engine and stops MIDI
    // once more.
    p.reset();
    EXPECT_EQ(d.engine.delegate, nullptr) << "no report reaches a closed song";
    EXPECT_FALSE(d.engine.playing);
    EXPECT_GT(d.midiEngine.stops, midiStops);
}

} // namespace
} // namespace qv::test
