// Recording through the song project with a fake recorder, microphone, MIDI input and monitor:
// what lands in the stored history, and the observable recording state.

#include "RecordingDoubles.h"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

using E = DAWEvent;

class RecordingTest : public ::testing::Test {
protected:
    RecordingDoubles d;
    TempDir folder;
    std::unique_ptr<SongProject> p;
    const Uuid second = uuid(31);

    void SetUp() override {
        p = loadedSong(d);
        p->setOverrideStorageFolder(folder.path());
        // A second audio track, so two inputs can be recorded at once.
        seed(*p, {E::trackAdded{second, p->id(), "Guitar", 3, 1.0, Date{1.0}, TrackColor::pink}});
    }
    std::vector<Commit> commitsSince(std::size_t before) const {
        // The current branch from its head back, newest last, the `before` oldest left out.
        std::vector<Commit> chain;
        auto id = std::optional<CommitID>(p->dag().currentBranch()->headCommitID);
        while (id) {
            const auto c = p->dag().getCommit(*id);
            chain.insert(chain.begin(), *c);
            id = c->parentIDs.empty() ? std::nullopt : std::optional<CommitID>(c->parentIDs.front());
        }
        return {chain.begin() + static_cast<std::ptrdiff_t>(before), chain.end()};
    }
    std::size_t chainLength() const { return commitsSince(0).size(); }
    template <class T> static std::vector<T> eventsOf(const Commit& c) {
        std::vector<T> out;
        for (const auto& e : c.events)
            if (e.is<T>()) out.push_back(*e.get<T>());
        return out;
    }
};

// Fault: takes go to armed MIDI tracks too, or every clip records one shared input and gets every
// track's fragments.
TEST_F(RecordingTest, TwoTracksOnInputsOneAndTwoGetTheirOwnAudio) {
    p->armTrack(ids::audioTrack);
    p->armTrack(second);
    d.channels[ids::audioTrack] = 1;
    d.channels[second] = 2;
    p->setPlaybackPosition(1.5);
    const auto before = chainLength();
    p->startRecording();
    ASSERT_TRUE(p->isRecording()) << p->recordingError().value_or("");
    const auto start = head(*p);
    EXPECT_EQ(start.message, "Start recording to 2 tracks");
    const auto takes = eventsOf<E::takeAdded>(start);
    ASSERT_EQ(takes.size(), 2u);
    EXPECT_EQ(takes[0].trackID, ids::audioTrack) << "tracks in track order";
    EXPECT_EQ(takes[0].name, "Take 2") << "Vocals already holds one take";
    EXPECT_EQ(takes[1].name, "Take 1");
    for (const auto& c : eventsOf<E::clipAdded>(start)) {
        EXPECT_EQ(c.startTime, 1.5);
        EXPECT_EQ(c.duration, 0.0);
    }
    ASSERT_EQ(d.recorder.inputs.size(), 2u);
    const auto clips = p->currentRecordingClipIDs();
    EXPECT_EQ(d.recorder.inputs[0].clipID, clips[0]);
    EXPECT_EQ(d.recorder.inputs[0].channel, 1);
    EXPECT_EQ(d.recorder.inputs[1].channel, 2);

    p->stopRecording();
    EXPECT_FALSE(p->isRecording());
    const auto after = commitsSince(before);
    ASSERT_EQ(after.size(), 4u) << "start, finish, one selection per take";
    const auto& finish = after[1];
    EXPECT_EQ(finish.message, "Finish recording to 2 tracks (12.3s)");
    EXPECT_EQ(eventsOf<E::clipTrimmed>(finish).size(), 2u);
    for (const auto& clip : clips) {
        int count = 0;
        for (const auto& f : eventsOf<E::fragmentAdded>(finish)) {
            if (f.clipID != clip) continue;
            ++count;
            EXPECT_EQ(f.audioFileURL.rfind(clip.toString(), 0), 0u) << "each clip holds only its own files";
        }
        EXPECT_EQ(count, 2);
    }
    // The files hold each clip's own channel.
    const auto state = p->currentState();
    for (const auto& [id, fragment] : state.fragments) {
        if (fragment.clipID != clips[1]) continue;
        std::ifstream in(folder.path() / "audio" / fragment.audioFileURL);
        std::string text;
        in >> text;
        EXPECT_EQ(text, "ch2");
    }
    EXPECT_EQ(p->selectedTake(ids::audioTrack)->id, takes[0].id);
    EXPECT_EQ(p->selectedTake(second)->id, takes[1].id);
    EXPECT_TRUE(p->currentRecordingClipIDs().empty());
    EXPECT_TRUE(p->pendingFragments().empty());
    EXPECT_EQ(d.waveforms.invalidated.size(), 0u) << "waveforms drop on the next loop turn";
    drainEvents();
    EXPECT_EQ(std::unordered_set<Uuid>(d.waveforms.invalidated.begin(), d.waveforms.invalidated.end()),
              std::unordered_set<Uuid>(clips.begin(), clips.end()));
}

// Fault: a second start while recording commits again, or a refused start clears an old error.
TEST_F(RecordingTest, GuardsChangeNothing) {
    p->startRecording(); // nothing armed
    EXPECT_FALSE(p->isRecording());
    p->armTrack(ids::audioTrack);
    p->startRecording();
    ASSERT_TRUE(p->isRecording());
    const auto n = commitCount(*p);
    p->startRecording();
    p->prepareRecordingSession();
    EXPECT_EQ(commitCount(*p), n);
    EXPECT_EQ(d.recorder.prepares, 1);
}

// Fault: an immediate start whose recorder fails leaves isRecording set, or drops the evidence.
TEST_F(RecordingTest, ImmediateStartFailureKeepsTheStartCommitAndReportsTheError) {
    p->armTrack(ids::audioTrack);
    d.recorder.throwOnStart = true;
    p->startRecording();
    EXPECT_FALSE(p->isRecording());
    EXPECT_EQ(p->recordingError(), "Failed to setup audio engine");
    EXPECT_EQ(head(*p).message, "Start recording");
}

// Faults: a denied microphone still commits; an answer after the count-in ended strands the song in
// counting-in with a start commit nothing will end.
TEST_F(RecordingTest, MicrophonePermissionOutcomes) {
    p->armTrack(ids::audioTrack);
    for (auto status : {MicrophoneAuthorization::denied, MicrophoneAuthorization::restricted}) {
        d.microphone.status = status;
        const auto n = commitCount(*p);
        p->startRecording();
        EXPECT_EQ(p->recordingError(), std::string(kMicrophoneDeniedMessage));
        EXPECT_EQ(commitCount(*p), n);
        EXPECT_FALSE(p->isRecording());
    }

    // Answered (from another thread) before the fourth beat: the count-in ends in a recording.
    d.microphone.status = MicrophoneAuthorization::notDetermined;
    p->startCountIn();
    EXPECT_FALSE(p->isCountingIn());
    d.clock.advance(1.0);
    d.microphone.answerFromAnotherThread(true);
    EXPECT_TRUE(p->isCountingIn());
    EXPECT_EQ(head(*p).message, "Start recording");
    d.clock.advance(1.0); // the fourth beat at 120 BPM
    EXPECT_TRUE(p->isRecording());
    EXPECT_EQ(d.recorder.starts, 1);
    p->stopRecording();

    // Answered after the fourth beat: nothing starts, nothing is committed.
    d.microphone.status = MicrophoneAuthorization::notDetermined;
    const auto n = commitCount(*p);
    p->startCountIn();
    d.clock.advance(2.5);
    EXPECT_FALSE(p->isCountInRunning());
    d.microphone.answerFromAnotherThread(true);
    EXPECT_FALSE(p->isCountingIn());
    EXPECT_FALSE(p->isRecording());
    EXPECT_EQ(commitCount(*p), n);

    // Refused after a request: the message, no commit.
    d.microphone.status = MicrophoneAuthorization::notDetermined;
    p->startRecording();
    d.microphone.answerFromAnotherThread(false);
    EXPECT_EQ(p->recordingError(), std::string(kMicrophoneDeniedMessage));
    EXPECT_EQ(commitCount(*p), n);
}

// Faults: the count-in is not four beats at the song tempo; a cancel reverts commits that landed
// after the start, or leaves the takes behind.
TEST_F(RecordingTest, CountInAndItsCancel) {
    p->armTrack(ids::audioTrack);
    p->setTempo(90.0);
    const auto stateBefore = p->currentState();
    const auto before = chainLength();
    p->startCountIn();
    EXPECT_TRUE(p->isCountingIn());
    EXPECT_TRUE(p->preRecordingCommitID().has_value());
    d.clock.advance(3 * 60.0 / 90.0 + 0.01);
    EXPECT_EQ(p->countInBeat(), 1);
    EXPECT_FALSE(p->isRecording());

    // Cancel with the start commit still the head: one revert back to the state before.
    p->cancelCountIn();
    EXPECT_FALSE(p->isCountingIn());
    EXPECT_FALSE(p->preRecordingCommitID());
    auto after = commitsSince(before);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].message.rfind("Revert to ", 0), 0u);
    EXPECT_EQ(after[1].message.size(), std::string("Revert to ").size() + 7);
    EXPECT_EQ(p->currentState(), stateBefore);
    d.clock.advance(5.0);
    EXPECT_FALSE(p->isRecording()) << "the clock stopped with the cancel";

    // Cancel after another commit landed on top: only the takes go, the other commit stays.
    p->startCountIn();
    const auto takeID = p->currentRecordingTakeIDs().at(0);
    seed(*p, {E::trackRenamed{second, "Bass"}}, "synced edit");
    p->cancelCountIn();
    EXPECT_EQ(head(*p).message, "Cancel recording");
    EXPECT_EQ(eventsOf<E::takeDeleted>(head(*p)).size(), 1u);
    EXPECT_FALSE(p->currentState().takes.contains(takeID));
    EXPECT_EQ(p->currentState().tracks.at(second).name, "Bass");
    EXPECT_EQ(d.recorder.starts, 0);
    EXPECT_GE(d.recorder.cleanups, 2);
}

// Fault: a count-in whose recorder cannot be prepared keeps its takes or enters counting-in.
TEST_F(RecordingTest, CountInPreparationFailureRevertsTheStart) {
    p->armTrack(ids::audioTrack);
    d.recorder.throwOnPrepare = true;
    const auto stateBefore = p->currentState();
    p->startCountIn();
    EXPECT_FALSE(p->isCountingIn());
    EXPECT_EQ(p->recordingError(), "Audio input not available");
    EXPECT_EQ(p->currentState(), stateBefore);
}

// Faults: MIDI notes land at the wrong beats or lengths; the start beat ignores the tempo; the take
// is not selected.
TEST_F(RecordingTest, MIDIRecordingCommitsNotesInBeats) {
    p->armTrack(ids::midiTrack);
    p->setPlaybackPosition(3.0);
    const auto before = chainLength();
    p->startRecording();
    ASSERT_TRUE(p->isRecording());
    const auto start = head(*p);
    EXPECT_EQ(start.message, "Start MIDI recording");
    EXPECT_EQ(eventsOf<E::takeAdded>(start).at(0).name, "Take 2");
    EXPECT_EQ(eventsOf<E::midiClipAdded>(start).at(0).startBeat, 6.0);
    EXPECT_TRUE(d.midiInput.recording);

    // Live monitoring plays what comes in on the armed track, and the playhead runs in 0.1 s steps.
    d.midiInput.noteOn(60, 100, 3);
    d.midiInput.noteOff(60, 3);
    EXPECT_EQ(d.monitor.calls.back(), "off " + ids::midiTrack.toString() + " 60");
    d.clock.advance(0.25);
    EXPECT_NEAR(p->playbackPosition(), 3.2, 1e-9);

    d.midiInput.play(60, 0.0, 0.5);
    d.midiInput.play(64, 1.0, 1.0);
    d.midiInput.play(67, 1.5, std::nullopt); // held: half a second
    p->stopRecording();
    EXPECT_EQ(d.monitor.calls.back(), "silence " + ids::midiTrack.toString());
    EXPECT_FALSE(d.midiInput.noteOn) << "monitoring ends with the recording";
    const auto after = commitsSince(before);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1].message, "Finish MIDI recording (3 notes, 4.0 beats)");
    const auto notes = eventsOf<E::midiNoteAdded>(after[1]);
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[1].startBeat, 2.0);
    EXPECT_EQ(notes[1].durationBeats, 2.0);
    EXPECT_EQ(notes[2].durationBeats, 1.0);
    EXPECT_EQ(eventsOf<E::midiClipResized>(after[1]).at(0).newDurationBeats, 4.0);
    EXPECT_EQ(p->selectedTake(ids::midiTrack)->id, eventsOf<E::takeAdded>(start).at(0).id);
}

// Faults: with no MIDI source, Record counts in before it refuses, commits empty takes or claims to
// record; the message stays once a source is chosen, or takes another error with it; audio armed
// beside the MIDI track is refused too.
TEST_F(RecordingTest, NoMIDIInputIsToldAtOnceAndForgottenOnceASourceIsChosen) {
    p->armTrack(ids::midiTrack);
    d.midiInput.listening = false;
    const auto n = commitCount(*p);
    p->startCountIn();
    EXPECT_FALSE(p->isCountingIn());
    EXPECT_FALSE(p->isCountInRunning()) << "a count-in that can only end in the refusal";
    EXPECT_EQ(p->recordingError(), std::string(kNoMIDIInputMessage));
    d.clock.advance(3.0);
    EXPECT_FALSE(p->isRecording());
    EXPECT_EQ(commitCount(*p), n);
    d.midiInput.setListening(true);
    EXPECT_EQ(p->recordingError(), std::nullopt);

    // Audio armed beside it still records, and is told about the MIDI track from the start.
    p->armTrack(ids::audioTrack);
    d.midiInput.setListening(false);
    p->startCountIn();
    EXPECT_TRUE(p->isCountingIn());
    EXPECT_EQ(p->recordingError(), std::string(kNoMIDIInputMessage));
    d.clock.advance(2.0);
    EXPECT_TRUE(p->isRecording());
    EXPECT_EQ(head(*p).message, "Start recording");
    p->stopRecording();

    // Choosing a source takes back that message only.
    d.microphone.status = MicrophoneAuthorization::denied;
    p->startRecording();
    d.midiInput.setListening(true);
    EXPECT_EQ(p->recordingError(), std::string(kMicrophoneDeniedMessage));
}

// Fault: a MIDI side that fails to start stops the audio take with it, or leaves zero-length clips.
TEST_F(RecordingTest, MIDIStartFailureWhileAudioRecords) {
    p->armTrack(ids::audioTrack);
    p->armTrack(ids::midiTrack);
    d.monitor.throwOnStart = true;
    const auto before = chainLength();
    p->startRecording();
    EXPECT_TRUE(p->isRecording());
    EXPECT_EQ(p->recordingError(), "Failed to start MIDI engine: Audio engine is not initialized");
    p->stopRecording();
    std::vector<std::string> messages;
    for (const auto& c : commitsSince(before)) messages.push_back(c.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"Start recording", "Start MIDI recording", "Finish recording (12.3s)",
                                                  "Select Take 2", "Finish MIDI recording (no notes recorded)",
                                                  "Select Take 2"}));
    const auto clip = p->midiClipsForTrack(ids::midiTrack);
    EXPECT_TRUE(std::any_of(clip.begin(), clip.end(), [](const auto& c) { return c.durationBeats == 4.0; }));
}

// Faults: a branch switch, checkout, revert or merge while recording orphans the takes; a finish
// that cannot find its clips loses the files silently.
TEST_F(RecordingTest, TakesAreNeverOrphaned) {
    p->createBranch("idea");
    p->armTrack(ids::audioTrack);
    p->startRecording();
    const auto startHead = head(*p).id;
    EXPECT_FALSE(p->checkoutBranch("idea"));
    p->revertToCommit(startHead);
    p->checkoutCommit(startHead);
    EXPECT_EQ(p->currentBranchName(), "main");
    EXPECT_EQ(head(*p).id, startHead);
    EXPECT_FALSE(p->checkedOutCommitID());

    // The history moves underneath (a sync): the take is gone when the recording stops.
    const auto takeID = p->currentRecordingTakeIDs().at(0);
    seed(*p, {E::takeDeleted{takeID}}, "synced delete");
    LogCapture log;
    p->stopRecording();
    const auto text = log.text();
    EXPECT_NE(text.find("ERROR"), std::string::npos);
    EXPECT_NE(text.find("finishRecording"), std::string::npos);
    EXPECT_TRUE(p->recordingError().has_value());
    EXPECT_EQ(head(*p).message, "synced delete");
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "audio")) files += entry.is_regular_file();
    EXPECT_EQ(files, 2) << "the recorded files are kept";
}

// Faults: the failure report leaves the song recording; the finish after it is skipped.
TEST_F(RecordingTest, RecorderReports) {
    p->armTrack(ids::audioTrack);
    p->setPlaybackPosition(10.0);
    p->startRecording();
    p->recordingTimeDidUpdate(2.5);
    EXPECT_DOUBLE_EQ(p->playbackPosition(), 12.5);
    d.recorder.failOnStop = true;
    p->stopRecording();
    EXPECT_EQ(p->recordingError(), "Disk full");
    EXPECT_FALSE(p->isRecording());
    EXPECT_EQ(head(*p).message, "Select Take 2");
    const auto clips = p->clipsForTrack(ids::audioTrack);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].duration, 12.34) << "the take was finished after the failure";
    const auto state = p->currentState();
    EXPECT_EQ(std::count_if(state.fragments.begin(), state.fragments.end(),
                            [&](const auto& kv) { return kv.second.clipID == clips[0].id; }),
              2);
}

// Faults: the monitoring playback plays the armed track, starts elsewhere than the take, or keeps
// sounding after the stop; a failed monitor start ends the recording.
TEST_F(RecordingTest, OtherTracksPlayWhileRecordingAndStopWithIt) {
    p->armTrack(second);
    p->setPlaybackPosition(2.5);
    d.engine.latencies = {{ids::audioTrack, 0.012}};
    LogCapture log;
    p->startRecording();
    EXPECT_EQ(d.engine.prepares, 0) << "the monitoring runs as a task";
    d.clock.advance(0);
    EXPECT_TRUE(d.engine.preparedTracks.contains(ids::audioTrack));
    EXPECT_FALSE(d.engine.preparedTracks.contains(second));
    EXPECT_EQ(d.engine.seeks.back(), 2.5);
    EXPECT_EQ(d.midiEngine.lastPosition, 2.5);
    EXPECT_TRUE(p->isPlaying());
    EXPECT_NE(log.text().find("compensation[record-monitor]"), std::string::npos);
    p->stopRecording();
    EXPECT_FALSE(d.engine.playing);
    EXPECT_FALSE(d.midiEngine.playing) << "stop means silence on both engines";
    EXPECT_FALSE(p->isPlaying());
    EXPECT_EQ(p->playbackPosition(), 0.0);
    // The engine held the monitoring set only; the song is prepared again, new take included.
    EXPECT_FALSE(d.engine.prepared);
    d.clock.advance(0.5);
    EXPECT_TRUE(d.engine.preparedTracks.contains(second));

    // A stop before the task ran: the engines never start.
    const int plays = d.engine.plays;
    p->startRecording();
    p->stopRecording();
    d.clock.advance(1.0);
    EXPECT_EQ(d.engine.plays, plays);

    // A monitor that cannot start is logged; the recording goes on.
    d.engine.throwOnPlay = true;
    LogCapture log2;
    p->startRecording();
    d.clock.advance(0);
    EXPECT_TRUE(p->isRecording());
    EXPECT_NE(log2.text().find("WARN"), std::string::npos);
    p->stopRecording();
}

// Fault: a song closed while recording leaves the capture running, reporting into freed memory.
TEST(RecordingTeardown, AClosedSongAbandonsItsRecording) {
    RecordingDoubles d;
    TempDir folder;
    {
        auto p = loadedSong(d);
        p->setOverrideStorageFolder(folder.path());
        p->armTrack(ids::audioTrack);
        p->startRecording();
        ASSERT_TRUE(d.recorder.recording);
    }
    EXPECT_FALSE(d.recorder.recording);
    EXPECT_EQ(d.recorder.delegate, nullptr);
    EXPECT_EQ(d.clock.pendingTasks(), 0u) << "the monitoring task went with the song";
}

// Fault: every edit prepares playback again instead of one preparation after the edits settle.
TEST(PreparationDebounce, TenCommitsGiveOnePreparationHalfASecondAfterTheLast) {
    RecordingDoubles d;
    auto p = loadedSong(d);
    for (int i = 0; i < 10; ++i) {
        p->moveClip(ids::clip, 2.0 + i);
        d.clock.advance(0.1);
    }
    EXPECT_EQ(d.engine.prepares, 0);
    d.clock.advance(0.39);
    EXPECT_EQ(d.engine.prepares, 0);
    d.clock.advance(0.02);
    EXPECT_EQ(d.engine.prepares, 1);
    d.clock.advance(5.0);
    EXPECT_EQ(d.engine.prepares, 1);
}

// Fault: a song closed with its timers pending fires them into freed memory.
TEST(PreparationDebounce, TeardownStopsTheTimers) {
    RecordingDoubles d;
    {
        auto p = loadedSong(d);
        p->moveClip(ids::clip, 3.0);
        EXPECT_GT(d.clock.pendingTasks(), 0u);
    }
    EXPECT_EQ(d.clock.pendingTasks(), 0u);
}

} // namespace
} // namespace qv::test
