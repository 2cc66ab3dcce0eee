// Recording: starting with or without a count-in, capturing audio and MIDI, live monitoring,
// playing the other tracks while recording, and committing what was recorded.

#include "SongProject.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "EditSupport.h"
#include "SoundSupport.h"
#include "midi/MIDINoteRecording.h"
#include "model/NumberText.h"

namespace qv {

namespace {

// With a count of 1 the message is `one` plus the suffix; any other count, 0 included, takes the
// plural form, so countedMessage("Start recording", 3) gives "Start recording to 3 tracks".
std::string countedMessage(const std::string& one, std::size_t count, const std::string& suffix = {}) {
    return count == 1 ? one + suffix : one + " to " + std::to_string(count) + " tracks" + suffix;
}

} // namespace

// ---- observed recording state ----

void SongProject::setRecordingError(std::optional<std::string> v) {
    // recordingErrorChanged is emitted only when edit::store returns true, so setting the same
    // value twice emits once.
    if (edit::store(recordingError_, std::move(v))) emit recordingErrorChanged();
}

// An injected recorder in services_ wins; otherwise one AudioRecordingService is made on first use
// and kept in ownRecorder_, so every later call returns that same object.
AudioRecordingServiceProtocol& SongProject::recorder() {
    if (services_.recorder) return *services_.recorder;
    if (!ownRecorder_) ownRecorder_ = std::make_unique<AudioRecordingService>();
    return *ownRecorder_;
}

// Falls back to the shared MIDIInputService and stores it in services_, so later calls, and
// stopMIDIMonitoring's check, see the resolved service.
MIDIInputServiceProtocol& SongProject::midiInput() {
    if (!services_.midiInput) services_.midiInput = &MIDIInputService::shared();
    return *services_.midiInput;
}

namespace {
// Keeps the armed IDs that name an active track whose MIDI kind matches `midi`, skipping IDs no
// longer in the state. Because `armed` is an unordered set, the pairs are sorted by track order
// (ties by ID) so takes are made in the song's track order.
std::vector<Uuid> armedOfKind(const ProjectState& state, const std::unordered_set<Uuid>& armed, bool midi) {
    std::vector<std::pair<int, Uuid>> found;
    for (const auto& id : armed) {
        const auto track = state.tracks.find(id);
        if (track == state.tracks.end() || !track->second.isActive() || track->second.isMIDI() != midi) continue;
        found.emplace_back(track->second.order, id);
    }
    std::sort(found.begin(), found.end());
    std::vector<Uuid> out;
    for (const auto& [order, id] : found) out.push_back(id);
    return out;
}
} // namespace

std::vector<Uuid> SongProject::armedAudioTracks() const {
    return armedOfKind(currentState_, armedTracks_, false);
}

std::vector<Uuid> SongProject::armedMIDITracks() const {
    return armedOfKind(currentState_, armedTracks_, true);
}

// Counting in is treated like recording: either flag makes the operation refused and true returned
// to the caller, which then returns its failure value.
bool SongProject::refuseWhileRecording(std::string_view operation) const {
    if (!isRecording_ && !isCountingIn_) return false;
    refuse(operation, "a recording is in progress; stop it first");
    return true;
}

// ---- starting ----

bool SongProject::beginRecordingRequest() {
    // A start needs nothing recording or counting in, at least one armed track and a current
    // branch. Bumping recordingRequest_ numbers this request; microphone answers carry the number
    // they were asked under and are dropped when it no longer matches. The previous error is
    // cleared.
    if (isRecording_ || isCountingIn_ || armedTracks_.empty() || !dag_.currentBranch()) return false;
    ++recordingRequest_;
    setRecordingError(std::nullopt);
    return true;
}

void SongProject::withMicrophone(std::function<void()> granted) {
    // Authorized runs `granted` at once; not determined asks and runs it later on the main thread;
    // restricted and denied fall out of the switch to the denied message.
    switch (services_.microphone->authorizationStatus()) {
    case MicrophoneAuthorization::authorized:
        granted();
        return;
    case MicrophoneAuthorization::notDetermined: {
        QPointer<SongProject> self(this);
        // Captured so that an answer arriving after this request ended (a stop, a cancel, the
        // count-in's end all bump the number) starts nothing.
        const auto request = recordingRequest_;
        services_.microphone->requestAccess([self, request, granted = std::move(granted)](bool ok) {
            // The answer may come on any thread; the project is touched only on the main thread.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, request, granted, ok] {
                    // The project can be destroyed before the queued call runs; the QPointer is
                    // null then.
                    if (!self) return;
                    if (self->recordingRequest_ != request) {
                        self->logger.info("microphone answer arrived after its recording request ended; ignored");
                        return;
                    }
                    if (ok)
                        granted();
                    else
                        self->setRecordingError(std::string(kMicrophoneDeniedMessage));
                },
                Qt::QueuedConnection);
        });
        return;
    }
    case MicrophoneAuthorization::restricted:
    case MicrophoneAuthorization::denied:
        break;
    }
    setRecordingError(std::string(kMicrophoneDeniedMessage));
}

// With audio armed, MIDI starts inside the microphone callback right after audio, so both wait for
// permission together. MIDI alone starts at once, and the backing starts only if
// startMIDIRecording actually set isRecording_, which it does not when no MIDI input is listening.
void SongProject::startRecording() {
    if (!beginRecordingRequest()) return;
    emit aboutToSound();
    const auto audio = armedAudioTracks();
    const auto midi = armedMIDITracks();
    if (!audio.empty()) {
        withMicrophone([this, hasMIDI = !midi.empty()] {
            startAudioRecording(false);
            if (hasMIDI) startMIDIRecording();
        });
    } else if (!midi.empty()) {
        startMIDIRecording();
        if (isRecording_) startPlaybackForRecording();
    }
}

// The count-in variant: armed MIDI instruments are readied ahead, audio commits its takes and
// prepares the recorder now (startAudioRecording(true) sets counting in), while MIDI alone only
// sets counting in.
void SongProject::prepareRecordingSession() {
    if (!beginRecordingRequest()) return;
    emit aboutToSound();
    const bool audio = !armedAudioTracks().empty();
    if (const auto midi = armedMIDITracks(); !midi.empty()) {
        readyArmedMIDIInstruments();
        if (!midiInput().isListening()) {
            // Told now, not after a count-in; audio armed beside it still records.
            reportNoMIDIInput();
            // MIDI alone with no input: nothing is counted in, and startCountIn sees the error and
            // returns.
            if (!audio) return;
        }
    }
    if (audio)
        withMicrophone([this] { startAudioRecording(true); });
    else if (!armedMIDITracks().empty())
        setIsCountingIn(true); // MIDI takes are made when the count-in ends
}

// Commits one take and one zero-length clip per armed audio track at the playhead, then prepares
// the recorder. With countIn it stops there until beginRecordingCapture starts capture; otherwise
// capture and the backing start now.
void SongProject::startAudioRecording(bool countIn) {
    const auto branch = dag_.currentBranch();
    const auto audio = armedAudioTracks();
    if (!branch || audio.empty()) return;
    // The head before the start commit, kept so a cancelled count-in can revert to it.
    const CommitID before = branch->headCommitID;
    recordingStartPosition_ = playbackPosition_;
    currentRecordingTakeIDs_.clear();
    currentRecordingClipIDs_.clear();
    pendingFragments_.clear();
    emit pendingFragmentsChanged();

    std::vector<DAWEvent> events;
    std::vector<RecordingInput> inputs;
    for (const auto& trackID : audio) {
        const auto takeID = Uuid::random(), clipID = Uuid::random();
        // Names count the track's takes in the current state: a track holding two takes gets "Take
        // 3". Takes deleted earlier are not counted, so a name can come back.
        const auto existing = std::count_if(currentState_.takes.begin(), currentState_.takes.end(),
                                            [&](const auto& kv) { return kv.second.trackID == trackID; });
        const std::string name = "Take " + std::to_string(existing + 1);
        events.emplace_back(DAWEvent::takeAdded{takeID, trackID, name, recordingStartPosition_});
        events.emplace_back(DAWEvent::clipAdded{clipID, takeID, recordingStartPosition_, 0.0});
        currentRecordingTakeIDs_.push_back(takeID);
        currentRecordingClipIDs_.push_back(clipID);
        inputs.push_back({clipID, services_.inputChannel(trackID), takeID, trackID, name, recordingStartPosition_});
    }
    // A failed start commit leaves nothing in the history, so the IDs are dropped and the recorder
    // is not touched.
    if (!commit(*branch, std::move(events), countedMessage("Start recording", audio.size()))) {
        currentRecordingTakeIDs_.clear();
        currentRecordingClipIDs_.clear();
        return;
    }
    preparationDebounce_.stop();
    // Only a count-in sets preRecordingCommitID_; cancelPreparedRecording uses it to decide
    // whether to undo the start.
    if (countIn) preRecordingCommitID_ = before;
    // Compared with the head by undoRecordingStart to choose between reverting and deleting takes.
    recordingStartCommitID_ = dag_.currentBranch()->headCommitID;
    // Alignment is redone for every recording: no monitoring clock is known yet and nothing is
    // aligned.
    monitoringClock_ = MonitoringClock::none;
    captureAligned_ = false;

    auto& rec = recorder();
    rec.setDelegate(&recordingReports_);
    try {
        const auto folder = storageFolder();
        if (countIn) {
            rec.prepareRecording(folder, currentRecordingTakeIDs_.front(), inputs);
            setIsCountingIn(true);
            return;
        }
        // A recorder already running is neither prepared nor started again.
        if (!rec.isRecording()) {
            rec.prepareRecording(folder, currentRecordingTakeIDs_.front(), inputs);
            rec.startRecording();
        }
    } catch (const std::exception& e) {
        setRecordingError(std::string(e.what()));
        // A count-in failure goes through cancelPreparedRecording, which undoes the start commit
        // because preRecordingCommitID_ was set above.
        if (countIn) {
            cancelPreparedRecording();
        } else {
            // The start commit stays: its empty takes show what was attempted.
            rec.cleanup();
            setIsRecording(false);
        }
        return;
    }
    setIsRecording(true);
    startPlaybackForRecording();
}

// Runs when the count-in's last beat passes: starts the prepared audio capture, makes the MIDI
// takes, and starts the backing once anything records.
void SongProject::beginRecordingCapture() {
    ++recordingRequest_; // the count-in is over: a late microphone answer starts nothing
    if (!isCountingIn_) return;
    countInTimer_.stop();
    setIsCountingIn(false);
    // Clip IDs exist only if startAudioRecording committed audio takes for this count-in.
    const bool audio = !currentRecordingClipIDs_.empty();
    if (audio) {
        try {
            recorder().startRecording();
        } catch (const std::exception& e) {
            setRecordingError(std::string(e.what()));
            // Undoes the start commit too, since a count-in set preRecordingCommitID_.
            cancelPreparedRecording();
            return;
        }
        setIsRecording(true);
    }
    if (!armedMIDITracks().empty()) startMIDIRecording();
    // Also covers a MIDI engine failure: the takes were committed but startMIDIRecording returned
    // before setting isRecording_, so this sets it and the stop later closes the clips as empty
    // ones.
    if (!audio && !midiRecordings_.empty()) setIsRecording(true);
    if (isRecording_) startPlaybackForRecording();
}

// ---- the count-in clock ----

void SongProject::startCountIn() {
    // The timer is started only once; a second call while it runs is ignored.
    if (isRecording_ || isCountingIn_ || countInTimer_.isActive()) return;
    prepareRecordingSession();
    if (!isCountingIn_ && recordingError_) return; // refused at once: nothing to count in to
    // The count always starts from beat 4; the signal fires only if the value changes here.
    if (countInBeat_ != 4) {
        countInBeat_ = 4;
        emit countInBeatChanged();
    }
    // It counts also while a microphone answer is awaited; an answer after the fourth beat is dropped.
    countInTimer_.start(sound::secondsPerBeat(currentState_), [this] {
        // Each tick is one beat at the song's tempo: beats 3, 2, 1 are announced, and at 0 the
        // timer stops and capture begins.
        --countInBeat_;
        emit countInBeatChanged();
        if (countInBeat_ > 0) return;
        countInTimer_.stop();
        beginRecordingCapture();
    }, true);
}

void SongProject::cancelCountIn() {
    countInTimer_.stop();
    // The timer is stopped twice (here and in cancelPreparedRecording); stopping a stopped timer
    // is harmless to the order of steps.
    cancelPreparedRecording();
}

// ---- cancelling ----

void SongProject::cancelPreparedRecording() {
    // Undoes what a count-in prepared: invalidates pending microphone answers, stops the timer,
    // the recorder engine and the backing, cleans up the recorder, and removes the start commit's
    // takes when one was made.
    ++recordingRequest_;
    countInTimer_.stop();
    setIsCountingIn(false);
    auto& rec = recorder();
    if (rec.hasEngine()) rec.stopEngine();
    rec.cleanup();
    stopMonitoringPlayback();
    // Without preRecordingCommitID_ (MIDI-only count-in) there is no start commit to undo.
    if (preRecordingCommitID_) {
        undoRecordingStart();
        preRecordingCommitID_.reset();
    }
    recordingStartCommitID_.reset();
    currentRecordingTakeIDs_.clear();
    currentRecordingClipIDs_.clear();
    pendingFragments_.clear();
    emit pendingFragmentsChanged();
    invalidatePlaybackPreparation();
}

// Precondition: preRecordingCommitID_ is set. If the head is still the start commit the DAG is
// reverted to the commit before it; otherwise only the takes still present are deleted in a new
// commit, leaving later commits intact.
void SongProject::undoRecordingStart() {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    if (recordingStartCommitID_ && branch->headCommitID == *recordingStartCommitID_) {
        // A failed revert leaves the start commit and the state as they were.
        if (!dag_.revert(*preRecordingCommitID_, user_.id)) return;
        updateCurrentState();
        return;
    }
    // Commits landed on top of the start (a sync, another window): reverting would undo them too.
    std::vector<DAWEvent> events;
    for (const auto& takeID : currentRecordingTakeIDs_)
        if (currentState_.takes.contains(takeID)) events.emplace_back(DAWEvent::takeDeleted{takeID});
    // No commit is made when every take was already removed.
    if (events.empty()) return;
    commit(*branch, std::move(events), countedMessage("Cancel recording", events.size()));
}

// ---- the recorder's reports ----

void SongProject::recordingDidWriteFragment(const Uuid& clipID, const std::filesystem::path& url, double duration,
                                            double offset) {
    // Fragments are only collected here; finishRecording turns them into fragmentAdded events for
    // the clips still in the song.
    pendingFragments_.push_back({clipID, url, duration, offset});
    emit pendingFragmentsChanged();
}

void SongProject::recordingDidFinish(double totalDuration) {
    finishRecording(totalDuration);
}

// Clears both flags but keeps the start commit and the pending IDs.
void SongProject::recordingDidFail(const std::exception& error) {
    setRecordingError(std::string(error.what()));
    setIsRecording(false);
    setIsCountingIn(false);
}

void SongProject::recordingTimeDidUpdate(double seconds) {
    // Reported seconds count from the take's start: a start at 12.0 s and a report of 3.5 s put
    // the playhead at 15.5 s.
    setPlaybackPosition(recordingStartPosition_ + seconds);
}

// ---- stopping and finishing ----

void SongProject::stopRecording() {
    if (!isRecording_) return;
    // From here a late microphone answer can start nothing.
    ++recordingRequest_;
    // One more attempt, for a take stopped before a heard time was known.
    alignCaptureWithMonitoring();
    if (!currentRecordingClipIDs_.empty()) recorder().stopRecording();
    if (!midiRecordings_.empty()) {
        stopMIDIMonitoring();
        finishMIDIRecording();
    }
    // The commit markers are cleared after the stop, so a later cancel cannot revert a finished
    // take.
    setIsRecording(false);
    preRecordingCommitID_.reset();
    recordingStartCommitID_.reset();
    stopMonitoringPlayback();
    // The engine holds the monitoring set, without the new takes: prepare the song afresh.
    invalidatePlaybackPreparation();
}

void SongProject::stopRecordingForRemoval() {
    // A count-in in progress is cancelled (undoing its start commit); a running recording is
    // stopped and kept.
    if (isCountingIn_) cancelCountIn();
    stopRecording();
}

// Trims each recorded clip still in the song to the total duration and adds its fragments, all in
// one commit; fragments of clips deleted meanwhile only have their file names logged.
void SongProject::finishRecording(double totalDuration) {
    const auto branch = dag_.currentBranch();
    // Runs only for audio recordings: MIDI-only sessions have no clip IDs here.
    if (!branch || currentRecordingClipIDs_.empty()) return;
    // A NaN, infinite or negative duration becomes 0, so the clips are trimmed to zero length.
    if (!std::isfinite(totalDuration) || totalDuration < 0) totalDuration = 0;
    std::vector<DAWEvent> events;
    std::vector<Uuid> found;
    std::vector<std::string> keptFiles;
    for (const auto& clipID : currentRecordingClipIDs_) {
        const bool present = currentState_.clips.contains(clipID);
        if (present) {
            found.push_back(clipID);
            events.emplace_back(DAWEvent::clipTrimmed{clipID, recordingStartPosition_, totalDuration});
        }
        for (const auto& fragment : pendingFragments_) {
            if (fragment.clipID != clipID) continue;
            if (present)
                events.emplace_back(DAWEvent::fragmentAdded{Uuid::random(), clipID, fragment.url.filename().string(),
                                                            fragment.offset, fragment.duration});
            else
                keptFiles.push_back(fragment.url.filename().string());
        }
    }
    if (found.size() < currentRecordingClipIDs_.size()) {
        // The files stay in the audio folder: the audio is recoverable even though no clip holds it.
        logger.error([&] {
            std::string names;
            for (const auto& f : keptFiles) names += (names.empty() ? "" : ", ") + f;
            return "finishRecording: " + std::to_string(currentRecordingClipIDs_.size() - found.size()) +
                   " recorded clip(s) are no longer in the song; kept files: " + (names.empty() ? "none" : names);
        });
        setRecordingError("The recording could not be added to all of its takes; the recorded files were kept.");
    }
    if (!found.empty()) {
        const std::string seconds = "(" + fixedText(totalDuration, 1) + "s)";
        const std::string message = found.size() == 1 ? "Finish recording " + seconds
                                                       : "Finish recording to " + std::to_string(found.size()) +
                                                             " tracks " + seconds;
        commit(*branch, std::move(events), message);
        invalidateWaveformsLater(found);
    }
    // Takes deleted meanwhile are skipped; each remaining one is selected on its track.
    std::vector<std::pair<Uuid, Uuid>> takes;
    for (const auto& takeID : currentRecordingTakeIDs_)
        if (const auto take = currentState_.takes.find(takeID); take != currentState_.takes.end())
            takes.emplace_back(takeID, take->second.trackID);
    selectRecordedTakes(takes);
    currentRecordingTakeIDs_.clear();
    currentRecordingClipIDs_.clear();
    pendingFragments_.clear();
    emit pendingFragmentsChanged();
}

void SongProject::selectRecordedTakes(const std::vector<std::pair<Uuid, Uuid>>& takes) {
    for (const auto& [takeID, trackID] : takes) selectTake(takeID, trackID);
}

// ---- MIDI recording ----

void SongProject::startMIDIRecording() {
    // Commits a take and an empty MIDI clip per armed MIDI track at the playhead, then starts the
    // engine, the input's recording, live monitoring and a position timer every 0.1 s.
    const auto branch = dag_.currentBranch();
    const auto tracks = armedMIDITracks();
    if (!branch || tracks.empty()) return;
    auto& input = midiInput();
    if (!input.isListening()) {
        reportNoMIDIInput();
        // Audio being recorded goes on recording.
        if (!recorder().isRecording()) setIsRecording(false);
        return;
    }
    // Taken together: updateMIDIRecordingPosition moves the playhead from this position by the
    // scheduler time since.
    midiRecordingStartPosition_ = playbackPosition_;
    midiRecordingStartTime_ = scheduler().now();
    midiRecordings_.clear();
    midiHeardStart_.reset();
    const double beat = sound::secondsPerBeat(currentState_);
    std::vector<DAWEvent> events;
    std::vector<MIDIRecordingTarget> targets;
    for (const auto& trackID : tracks) {
        const MIDIRecordingTarget target{trackID, Uuid::random(), Uuid::random()};
        const auto existing = std::count_if(currentState_.takes.begin(), currentState_.takes.end(),
                                            [&](const auto& kv) { return kv.second.trackID == trackID; });
        events.emplace_back(DAWEvent::takeAdded{target.takeID, trackID, "Take " + std::to_string(existing + 1),
                                                midiRecordingStartPosition_});
        // MIDI clips are placed in beats: if a beat lasts 0.5 s, a start at 6 s is beat 12.
        events.emplace_back(DAWEvent::midiClipAdded{target.clipID, target.takeID, midiRecordingStartPosition_ / beat, 0.0});
        targets.push_back(target);
    }
    // midiRecordings_ was cleared above and is filled only after a successful commit, so finishing
    // never names uncommitted clips.
    if (!commit(*branch, std::move(events), countedMessage("Start MIDI recording", tracks.size()))) return;
    preparationDebounce_.stop();
    midiRecordings_ = std::move(targets);
    prepareMonitoredInstruments(tracks);
    try {
        midiMonitor().startEngineIfNeeded();
    } catch (const std::exception& e) {
        // The take stays; the stop closes its clip as an empty one.
        setRecordingError("Failed to start MIDI engine: " + std::string(e.what()));
        return;
    }
    input.startRecording();
    // Tells finishMIDIRecording that the input's recording must be stopped and its notes read.
    midiInputRecording_ = true;
    startMIDIMonitoring(tracks);
    setIsRecording(true);
    midiRecordingPositionTimer_.start(0.1, [this] { updateMIDIRecordingPosition(); }, true);
}

void SongProject::reportNoMIDIInput() {
    setRecordingError(std::string(kNoMIDIInputMessage));
    // std::exchange makes the listening observer register once per project; it clears the error
    // only while it is still this message, so other errors stay.
    if (std::exchange(watchingMIDIInput_, true)) return;
    midiInput().observeListening(this, [this] {
        if (midiInput().isListening() && recordingError_ == kNoMIDIInputMessage) setRecordingError(std::nullopt);
    });
}

// Tracks no longer in the state are dropped; each program is narrowed to a byte for the monitor.
std::vector<std::pair<Uuid, std::uint8_t>> SongProject::withPrograms(const std::vector<Uuid>& trackIDs) const {
    std::vector<std::pair<Uuid, std::uint8_t>> out;
    for (const auto& trackID : trackIDs)
        if (const auto track = currentState_.tracks.find(trackID); track != currentState_.tracks.end())
            out.emplace_back(trackID, static_cast<std::uint8_t>(track->second.midiProgram));
    return out;
}

// A track whose instrument cannot be prepared is skipped, so the others still get theirs.
void SongProject::prepareMonitoredInstruments(const std::vector<Uuid>& trackIDs) {
    for (const auto& [trackID, program] : withPrograms(trackIDs)) {
        try {
            midiMonitor().prepareTrackForMonitoring(trackID, program);
        } catch (const std::exception&) {
            // Heard only through an instrument the engine already holds.
        }
    }
}

void SongProject::readyArmedMIDIInstruments() {
    midiMonitor().prepareTracksForMonitoringAhead(withPrograms(armedMIDITracks()));
}

// Every incoming note sounds on every monitored track; the channel argument is ignored. The
// QPointer makes a note arriving after the project is gone do nothing.
void SongProject::startMIDIMonitoring(const std::vector<Uuid>& trackIDs) {
    monitoredMIDITracks_ = trackIDs;
    QPointer<SongProject> self(this);
    midiInput().setOnNoteOn([self, trackIDs](std::uint8_t pitch, std::uint8_t velocity, std::uint8_t) {
        if (!self) return;
        for (const auto& id : trackIDs) self->midiMonitor().playLiveNoteOn(id, pitch, velocity);
    });
    midiInput().setOnNoteOff([self, trackIDs](std::uint8_t pitch, std::uint8_t) {
        if (!self) return;
        for (const auto& id : trackIDs) self->midiMonitor().playLiveNoteOff(id, pitch);
    });
}

void SongProject::stopMIDIMonitoring() {
    // Only a service already resolved is cleared, so the shared service is not resolved here.
    if (services_.midiInput) {
        services_.midiInput->setOnNoteOn({});
        services_.midiInput->setOnNoteOff({});
    }
    // The tracks that were monitored, even if one was disarmed meanwhile: no note may hang.
    for (const auto& id : monitoredMIDITracks_) midiMonitor().silenceTrack(id);
    monitoredMIDITracks_.clear();
    midiRecordingPositionTimer_.stop();
}

void SongProject::updateMIDIRecordingPosition() {
    // Does nothing before a MIDI recording has started.
    if (!midiRecordingStartTime_) return;
    setPlaybackPosition(midiRecordingStartPosition_ + (scheduler().now() - *midiRecordingStartTime_));
}

// Pairs the input's note-ons and note-offs against the heard start, resizes every target clip to
// the last note's end and adds every note to every target clip in one commit.
void SongProject::finishMIDIRecording() {
    const auto branch = dag_.currentBranch();
    if (!branch || midiRecordings_.empty() || !midiRecordingStartTime_) return;
    std::vector<PairedMIDINote> notes;
    if (midiInputRecording_) {
        auto start = midiInput().recordingStartTime();
        // Timed from when the performer heard the take's start, as audio takes are: the backing
        // sounds later than the input started listening. Device times run on the steady clock.
        if (midiHeardStart_)
            start = MIDITimestamp(std::chrono::duration_cast<MIDITimestamp::duration>(
                std::chrono::duration<double>(*midiHeardStart_)));
        auto [ons, offs] = midiInput().stopRecording();
        midiInputRecording_ = false;
        // Without a start time no notes are paired, so the recording ends as an empty one.
        if (start) notes = pairRecordedNotes(ons, offs, *start);
    }
    if (notes.empty()) {
        finishEmptyMIDIRecording();
        return;
    }
    const double beat = sound::secondsPerBeat(currentState_);
    double end = 0;
    // The clip ends at the latest note end: notes ending at 1.5 s and 3.0 s with 0.5 s beats give
    // 6 beats.
    for (const auto& n : notes) end = std::max(end, n.startTime + n.duration);
    const double lengthBeats = end / beat;
    std::vector<DAWEvent> events;
    for (const auto& target : midiRecordings_) {
        events.emplace_back(DAWEvent::midiClipResized{target.clipID, lengthBeats});
        for (const auto& n : notes)
            events.emplace_back(DAWEvent::midiNoteAdded{Uuid::random(), target.clipID, n.pitch, n.velocity,
                                                        n.startTime / beat, n.duration / beat, n.channel});
    }
    const std::string count = std::to_string(notes.size());
    const std::string message =
        midiRecordings_.size() == 1
            ? "Finish MIDI recording (" + count + " notes, " + fixedText(lengthBeats, 1) + " beats)"
            : "Finish MIDI recording to " + std::to_string(midiRecordings_.size()) + " tracks (" + count + " notes)";
    commit(*branch, std::move(events), message);
    endMIDIRecordings();
}

// Stops the input if still recording, then gives each empty clip a length of 4.0 beats instead of
// zero.
void SongProject::finishEmptyMIDIRecording() {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    if (midiInputRecording_) {
        midiInput().stopRecording();
        midiInputRecording_ = false;
    }
    std::vector<DAWEvent> events;
    for (const auto& target : midiRecordings_) events.emplace_back(DAWEvent::midiClipResized{target.clipID, 4.0});
    commit(*branch, std::move(events), "Finish MIDI recording (no notes recorded)");
    endMIDIRecordings();
}

// Resets the MIDI session so a later finish returns early, then selects each recorded take on its
// track.
void SongProject::endMIDIRecordings() {
    std::vector<std::pair<Uuid, Uuid>> takes;
    for (const auto& target : midiRecordings_) takes.emplace_back(target.takeID, target.trackID);
    midiRecordings_.clear();
    midiRecordingStartTime_.reset();
    midiHeardStart_.reset();
    selectRecordedTakes(takes);
}

// ---- playing the other tracks while recording ----

void SongProject::startPlaybackForRecording() {
    // Nothing starts when the playback data holds no audio or MIDI track or the storage folder
    // cannot be had. The start itself runs as monitoringTask_, which stopMonitoringPlayback stops.
    auto data = buildPlaybackData(armedTracks_);
    if (data.audioTracks.empty() && data.midiTracks.empty()) return;
    std::filesystem::path folder;
    try {
        folder = storageFolder();
    } catch (const std::exception& e) {
        logger.warn([&] { return std::string("Could not start playback during recording: ") + e.what(); });
        return;
    }
    installEngineReports();
    monitoringTask_.start(0.0, [this, data = std::move(data), folder] { runMonitoringPlayback(data, folder); });
}

void SongProject::runMonitoringPlayback(const PlaybackData& data, const std::filesystem::path& folder) {
    // The task can run after the recording stopped; it then does nothing.
    if (!isRecording_) return;
    // Started while paused, the backing still sounds its first frame whole, as from stop.
    services_.playback->endPause();
    // A MIDI-only recording starts where its MIDI takes start.
    const double from = currentRecordingClipIDs_.empty() ? midiRecordingStartPosition_ : recordingStartPosition_;
    try {
        if (!data.midiTracks.empty()) {
            loadMIDI(data.midiTracks);
            // Loading the backing rebuilds the engine's whole track set: the instruments of the tracks
            // being recorded go with it and are made again, or what is played would not be heard.
            prepareMonitoredInstruments(monitoredMIDITracks_);
        }
        if (!data.audioTracks.empty()) {
            services_.playback->prepare(folder, data.audioTracks, data.masterPlugins);
            services_.playback->seek(from);
            // The lower of the requested and the engine's position: an engine reporting 20 s after
            // a seek to 30 s gives a run position of 20 s.
            monitoringRunPosition_ = std::min(from, services_.playback->currentPlaybackPosition());
            // Latencies of both engines go into one map, so audio and MIDI backing share the same
            // compensation offsets.
            std::unordered_map<Uuid, double> latencies;
            for (const auto& [id, latency] : services_.playback->trackLatencies())
                if (data.audioTracks.contains(id)) latencies[id] = sound::checkedLatency(latency);
            if (!data.midiTracks.empty())
                for (const auto& [id, latency] : services_.midiPlayback->trackLatencies())
                    if (data.midiTracks.contains(id)) latencies[id] = sound::checkedLatency(latency);
            const auto offsets = compensationOffsets(latencies);
            services_.playback->setCompensationOffsets(offsets);
            if (!data.midiTracks.empty()) services_.midiPlayback->setCompensationOffsets(offsets);
            computeLatencyCompensation("record-monitor", latencies, offsets);
            // Both engines start at the same upcoming frame so their backing lines up.
            const auto startFrame = services_.playback->upcomingStartFrame();
            if (!data.midiTracks.empty()) services_.midiPlayback->playAt(data.midiTracks, from, startFrame);
            services_.playback->playAt(startFrame);
            // Tells alignCaptureWithMonitoring which engine to ask for the heard time.
            monitoringClock_ = MonitoringClock::audio;
            alignCaptureWithMonitoring();
        } else {
            services_.midiPlayback->play(data.midiTracks, from);
            // The MIDI run starts at `from` wherever its notes end: that position sounds at its first frame.
            monitoringRunPosition_ = from;
            monitoringClock_ = MonitoringClock::midi;
            alignCaptureWithMonitoring();
        }
        setIsPlaying(true);
    } catch (const std::exception& e) {
        logger.warn([&] { return std::string("Could not start playback during recording: ") + e.what(); });
    }
}

void SongProject::alignCaptureWithMonitoring() {
    // Runs at most once per recording. With no heard time known yet it returns unaligned, and the
    // next call (stopRecording makes one) tries again.
    if (monitoringClock_ == MonitoringClock::none || captureAligned_) return;
    // A take started past the end of the backing is heard from the run's first frame: asking for
    // the take's own position would count the gap to the backing's end as latency.
    const auto heard = monitoringClock_ == MonitoringClock::audio
                           ? services_.playback->heardTimeOfPosition(monitoringRunPosition_)
                           : services_.midiPlayback->heardTimeOfPosition(monitoringRunPosition_);
    if (!heard) return;
    // MIDI takes keep the first heard time they get; finishMIDIRecording times notes from it.
    if (!midiRecordings_.empty() && !midiHeardStart_) midiHeardStart_ = *heard;
    // MIDI-only sessions never set captureAligned_, so the MIDI start is set once by the check
    // above.
    if (currentRecordingClipIDs_.empty()) return;
    recorder().alignCaptureTo(*heard);
    captureAligned_ = true;
}

void SongProject::stopMonitoringPlayback() {
    // The pending start task is stopped first so it cannot start the backing after this stop.
    monitoringTask_.stop();
    monitoringClock_ = MonitoringClock::none;
    if (isPlaying_ || services_.playback->isPlaying() || services_.midiPlayback->isPlaying()) {
        // MIDI first: the audio engine's stop report then finds both done and rewinds the playhead.
        services_.midiPlayback->stop();
        services_.playback->stop();
        setIsPlaying(false);
    }
}

} // namespace qv
