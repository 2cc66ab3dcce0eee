/*
 * Keeps one open song: its commit history, the state shown from it, and the services that play,
 * record and store it. Song edits go through commit, which rejects events with numbers that are
 * not finite, appends a commit on the branch head and calls refreshState. Branch and history moves
 * also end in refreshState or its parts. refreshState rebuilds the shown state, then follows the
 * song name, bumps the state version, recomputes the duration, rechecks plug-ins and decides
 * whether playback must be prepared again. Unset services are filled at construction, and the
 * destructor detaches and silences them.
 */
#include "SongProject.h"

#include <QMetaObject>

#include <algorithm>
#include <cmath>

#include "EditSupport.h"
#include "SoundSupport.h"
#include "model/Text.h"
#include "vcs/RemoteBranch.h"

namespace qv {

namespace {

using edit::store;

// Fills every unset service. An owned playback engine is made only when none was given and a
// factory exists, and ownedPlayback keeps it alive while playback points into it. For MIDI, the
// services' own factory wins over the process default; an empty factory or a null result leaves
// the do-nothing engine. The MIDI monitor is derived only after midiPlayback is settled, so a real
// engine that is also a MIDIRecordingMonitor is reused.
SongProjectServices withDefaults(SongProjectServices s) {
    if (!s.playback && s.makePlayback) {
        s.ownedPlayback = s.makePlayback();
        s.playback = s.ownedPlayback.get();
    }
    if (!s.playback) s.playback = &noAudioPlayback();
    if (!s.midiPlayback) {
        const auto& make = s.makeMIDIPlayback ? s.makeMIDIPlayback : defaultMIDIPlaybackFactory();
        if (make) s.ownedMIDIPlayback = make();
        s.midiPlayback = s.ownedMIDIPlayback ? s.ownedMIDIPlayback.get() : &noMIDIPlayback();
    }
    if (!s.plugins) s.plugins = &allPluginsAvailable();
    if (!s.preparation) s.preparation = &noPlaybackPreparation();
    if (!s.waveforms) s.waveforms = &noWaveformCache();
    if (!s.storage) s.storage = &sharedSongStorage();
    if (!s.makeVocalSeparation) s.makeVocalSeparation = makeVocalSeparationService;
    if (!s.makeModelDownload) s.makeModelDownload = makeModelDownloadService;
    if (!s.microphone) s.microphone = &systemMicrophoneAccess();
    // The song's MIDI engine monitors its recordings when it can.
    if (!s.midiMonitor) s.midiMonitor = dynamic_cast<MIDIRecordingMonitor*>(s.midiPlayback);
    if (!s.midiMonitor) s.midiMonitor = &noMIDIRecordingMonitor();
    if (!s.scheduler) s.scheduler = &qtScheduler();
    // With no channel source, every track reads input channel 0.
    if (!s.inputChannel) s.inputChannel = [](const Uuid&) -> std::int64_t { return 0; };
    return s;
}

} // namespace

SongProject::SongProject(Uuid id, UserProfile user, Date createdAt, CommitDAG dag,
                         SongProjectServices services)
    : id_(id)
    , user_(std::move(user))
    , createdAt_(createdAt)
    , dag_(std::move(dag))
    , services_(withDefaults(services)) {
    // Each timer gets the song's scheduler before anything can start it, so all of the song's
    // timers run on the same clock.
    for (auto* timer : {&preparationDebounce_, &midiRecordingPositionTimer_, &countInTimer_, &monitoringTask_})
        timer->setScheduler(services_.scheduler);
    // MIDI is heard through the song's master chain and fader, on the audio engine's bus.
    services_.midiPlayback->setHostBus(services_.playback);
    // An armed MIDI track's instrument is readied while the user gets to Record and counts in.
    connect(this, &SongProject::armedTracksChanged, this, &SongProject::readyArmedMIDIInstruments);
    // mixSettings has no default, so a song without it keeps its built-in master volume. A stored
    // NaN, a negative gain or a gain above maxMasterVolume is logged and ignored, and neither
    // engine is touched.
    if (services_.mixSettings)
        if (const auto stored = services_.mixSettings->masterVolume(id_)) {
            // From a file the user can edit: only a gain the fader could have set is taken.
            if (std::isfinite(*stored) && *stored >= 0.0 && *stored <= maxMasterVolume) {
                masterVolume_ = *stored;
                services_.playback->setMasterVolume(static_cast<float>(masterVolume_));
                services_.midiPlayback->setMasterVolume(static_cast<float>(masterVolume_));
            } else {
                logger.warn("Ignoring a stored master volume out of range");
            }
        }
}

SongProject::~SongProject() {
    // No callback reaches this object. A prepared capture (a count-in) holds nothing yet and is
    // abandoned; a take still running is cut into its fragment files rather than thrown away. The
    // library ends and saves every take it lets go of, so this is only the last net: no commit
    // holds these files, but the user's audio stays in the song's audio folder.
    if (services_.recorder || ownRecorder_) {
        auto& rec = recorder();
        // The delegate is cleared first, so stopping the take below calls nothing back into this
        // song while it is being destroyed.
        rec.setDelegate(nullptr);
        // Only a running take with clip IDs is stopped; any other capture falls through to
        // cleanup.
        if (isRecording_ && !currentRecordingClipIDs_.empty() && rec.isRecording()) {
            try {
                rec.stopRecording();
                logger.error([&] {
                    std::string clips;
                    for (const auto& id : currentRecordingClipIDs_)
                        clips += (clips.empty() ? "" : ", ") + id.toString() + "_*.wav";
                    return "Song '" + displayName() +
                           "' closed while recording: the take was not committed; its audio is kept in " +
                           audioFolder().string() + " as " + clips;
                });
            } catch (const std::exception& e) {
                logger.error([&] {
                    return std::string("Song closed while recording: its take is lost: ") + e.what();
                });
            }
        }
        // Cleanup runs whether the stop above succeeded, threw or was skipped, as long as the
        // recorder still records or holds an engine.
        if (rec.isRecording() || rec.hasEngine()) rec.cleanup();
    }
    // The note handlers are cleared only while MIDI tracks are monitored and a MIDI input exists.
    if (!monitoredMIDITracks_.empty() && services_.midiInput) {
        services_.midiInput->setOnNoteOn({});
        services_.midiInput->setOnNoteOff({});
    }
    // The engines outlive no song: a closed song falls silent.
    services_.playback->setDelegate(nullptr);
    services_.playback->setLevelHandlers({}, {});
    services_.midiPlayback->setLevelHandlers({}, {});
    services_.midiPlayback->setReports({});
    services_.midiPlayback->setHostBus(nullptr);
    // A paused engine is stopped as well as a playing one.
    if (isPlaying_ || services_.playback->isPaused()) {
        services_.playback->stop();
        services_.midiPlayback->stop();
    }
    // The isolation is not waited for; only its shared cancelled flag is raised.
    if (vocalIsolationTask_) vocalIsolationTask_->cancelled->store(true);
    abandonImports();
}

std::unique_ptr<SongProject> SongProject::initNewSong(const std::string& name, const UserProfile& user,
                                                      double tempo, SongProjectServices services) {
    // A new song gets a random ID, the current time and an empty history.
    std::unique_ptr<SongProject> p(new SongProject(Uuid::random(), user, Date::now(), CommitDAG(), services));
    // Any tempo is accepted, but the history cannot hold a number that is not finite.
    if (!std::isfinite(tempo)) {
        p->logger.warn([&] {
            return "initNewSong: tempo " + edit::shortestDecimal(tempo) + " is not finite; using 120";
        });
        // A NaN or infinite tempo becomes 120. A finite tempo is taken as given, without the (0,
        // 300] check that setTempo makes.
        tempo = 120.0;
    }
    std::vector<DAWEvent> events{DAWEvent::songCreated{p->id_, user.id, name, tempo}};
    // The creation commit has no parents, so it is the root of the history; updateCurrentState
    // then shows it.
    p->dag_.addCommit(Commit::make({}, user.id, std::move(events), "Create song: " + name));
    p->updateCurrentState();
    return p;
}

std::unique_ptr<SongProject>
SongProject::initLoadedSong(const Uuid& id, const UserProfile& user, std::optional<std::string> storedName,
                            Date createdAt, CommitMap commits, BranchMap branches, SnapshotMap snapshots,
                            std::string currentBranchName, TagMap tags, SongProjectServices services) {
    std::unique_ptr<SongProject> p(
        new SongProject(id, user, createdAt,
                        CommitDAG::loaded(std::move(commits), std::move(branches), std::move(snapshots),
                                          std::move(currentBranchName), std::move(tags)),
                        services));
    p->folderName_ = std::move(storedName);
    // A missing current branch would silently drop every edit; open on "main" or the first branch.
    if (!p->dag_.currentBranch()) {
        const auto all = p->dag_.allBranches();
        if (!all.empty()) {
            const auto main = p->dag_.getBranch(std::string(mainBranchName));
            const std::string chosen = main ? main->name : all.front().name;
            p->logger.warn([&] {
                return "initLoadedSong: Current branch '" + p->dag_.currentBranchName() +
                       "' not found; opening '" + chosen + "'";
            });
            p->dag_.checkout(chosen);
        }
    }
    // The folder name is set from the shown song's name even when none was stored, and unknown
    // events are marked only after the state is built.
    p->updateCurrentStateAndFolderName();
    p->markUnknownEvents();
    return p;
}

std::unique_ptr<SongProject> SongProject::fromStored(const StoredSong& song, SongProjectServices services) {
    // The stored history containers are copied, since song is const and initLoadedSong takes them
    // by value.
    return initLoadedSong(song.id, song.user, song.name, song.createdAt, song.history.commits,
                          song.history.branches, song.history.snapshots, song.currentBranchName,
                          song.history.tags, services);
}

SongSaveData SongProject::saveData() const {
    // The tempo is left empty when the shown state has no song.
    return SongSaveData{id_,
                        user_.id,
                        createdAt_,
                        overrideStorageFolder_,
                        displayName(),
                        currentState_.song ? std::optional<double>(currentState_.song->tempo) : std::nullopt,
                        HistoryView::of(dag_)};
}

// ---- observed properties ----

void SongProject::setIsRecording(bool v) {
    // Each setter here assigns through store and emits its signal only when the value really
    // changed, so repeating an equal value stays silent.
    if (store(isRecording_, v)) emit isRecordingChanged();
}
void SongProject::setIsCountingIn(bool v) {
    if (store(isCountingIn_, v)) emit isCountingInChanged();
}
void SongProject::setIsLoaded(bool v) {
    if (store(isLoaded_, v)) emit isLoadedChanged();
}
void SongProject::setLastOpenedAt(std::optional<Date> v) {
    if (store(lastOpenedAt_, std::move(v))) emit lastOpenedAtChanged();
}
void SongProject::setCheckedOutCommitID(std::optional<CommitID> v) {
    if (store(checkedOutCommitID_, std::move(v))) emit checkedOutCommitIDChanged();
}
void SongProject::setIsMainBranchProtected(bool v) {
    if (store(isMainBranchProtected_, v)) emit isMainBranchProtectedChanged();
}
void SongProject::setOverrideStorageFolder(std::optional<std::filesystem::path> v) {
    if (store(overrideStorageFolder_, std::move(v))) emit overrideStorageFolderChanged();
}
void SongProject::setSharedSongOwnerID(std::optional<std::string> v) {
    if (store(sharedSongOwnerID_, std::move(v))) emit sharedSongOwnerIDChanged();
}
void SongProject::setIsPlaying(bool v) {
    if (store(isPlaying_, v)) emit isPlayingChanged();
}
void SongProject::setPlaybackPosition(double v) {
    if (store(playbackPosition_, v)) emit playbackPositionChanged();
}
void SongProject::setFolderName(std::optional<std::string> v) {
    if (store(folderName_, std::move(v))) emit folderNameChanged();
}
void SongProject::setHasUnknownEvents(bool v) {
    if (store(hasUnknownEvents_, v)) emit hasUnknownEventsChanged();
}
void SongProject::setIsIsolatingVocals(bool v) {
    if (store(isIsolatingVocals_, v)) emit isIsolatingVocalsChanged();
}
void SongProject::setVocalIsolationProgress(double v) {
    if (store(vocalIsolationProgress_, v)) emit vocalIsolationProgressChanged();
}
void SongProject::setVocalIsolationTask(std::optional<IsolationTask> task) {
    // Tasks are not compared: a set task, new or old, always emits, and only clearing a task that
    // is already empty stays silent.
    const bool changed = task.has_value() || vocalIsolationTask_.has_value();
    vocalIsolationTask_ = std::move(task);
    if (changed) emit vocalIsolationTaskChanged();
}
void SongProject::setCurrentState(ProjectState state) {
    // Always emits, without comparing the old state with the new one.
    currentState_ = std::move(state);
    emit currentStateChanged();
}

// ---- computed ----

std::filesystem::path SongProject::storageFolder() const {
    // An override folder wins; otherwise the storage service derives the folder from the user ID
    // and the song ID.
    if (overrideStorageFolder_) return *overrideStorageFolder_;
    return services_.storage->songFolder(user_.id, id_);
}

std::string SongProject::displayName() const {
    // The stored folder name wins, then the shown song's name, then "Untitled" when the state
    // holds no song.
    if (folderName_) return *folderName_;
    if (currentState_.song) return currentState_.song->name;
    return "Untitled";
}

double SongProject::tempo() const {
    return currentState_.song ? currentState_.song->tempo : 120.0;
}

bool SongProject::isCurrentBranchProtected() const {
    // Protection applies only to branches another user created. With protection on, a branch whose
    // creatorID equals this user's ID stays writable, and with no current branch nothing is
    // protected.
    if (!isMainBranchProtected_) return false;
    const auto branch = dag_.currentBranch();
    return branch && branch->creatorID != user_.id;
}

bool SongProject::isReadOnly() const {
    // Any one of these makes the song read-only: read-only access, unknown events, a viewed older
    // commit, or a protected branch.
    return hasReadOnlyAccess_ || hasUnknownEvents_ || checkedOutCommitID_.has_value() || isCurrentBranchProtected();
}

double SongProject::outputPresentationLatency() const {
    return services_.playback->outputPresentationLatency();
}

void SongProject::setMasterVolume(double value) {
    // The value is stored and signalled only when it changes, but both engines get it on every
    // call. No range check happens here, unlike the stored value read in the constructor.
    if (store(masterVolume_, value)) {
        if (services_.mixSettings) services_.mixSettings->setMasterVolume(id_, value);
        emit masterVolumeChanged();
    }
    services_.playback->setMasterVolume(static_cast<float>(value));
    services_.midiPlayback->setMasterVolume(static_cast<float>(value));
}

bool SongProject::isTrackAudible(const ProjectState::Track& track) const {
    // Mute wins over solo. Solo counts only on active tracks: when any active track is soloed,
    // only soloed tracks are heard. With A soloed and B not, B is silent.
    if (track.isMuted) return false;
    const bool anySolo = std::any_of(currentState_.tracks.begin(), currentState_.tracks.end(),
                                     [](const auto& kv) { return kv.second.isActive() && kv.second.isSolo; });
    return anySolo ? track.isSolo : true;
}

// ---- state refresh and the commit road ----

void SongProject::updateCurrentState() {
    refreshState(false);
}

void SongProject::refreshState(bool forcePlaybackPreparation) {
    // Without a current branch nothing changes, not even the state version.
    const auto branch = dag_.currentBranch();
    if (!branch) {
        logger.warn("updateCurrentState: No head commit ID!");
        return;
    }
    // The name, version, duration and plug-in check all read the state set here, so it is set
    // first.
    setCurrentState(dag_.stateAt(branch->headCommitID));
    followSongName();
    ++stateVersion_;
    emit stateVersionChanged();
    updateContentDuration();
    startPluginAvailabilityCheck();
    bool prepare = forcePlaybackPreparation;
    if (!prepare)
        if (const auto head = dag_.getCommit(branch->headCommitID)) prepare = commitAffectsPlayback(*head);
    soundFollowsState(prepare);
}

// The head's last commit alone cannot tell: a branch switch, a fast-forward or a pull may end on a
// rename whose parents moved clips. What the engine was prepared for is compared with what the shown
// state plays.
void SongProject::soundFollowsState(bool soundChanged) {
    // The playback data is built and compared only when nothing is known to have changed and the
    // engine holds prepared data.
    if (!soundChanged && services_.playback->isPrepared()) {
        const auto data = buildPlaybackData();
        soundChanged = !services_.playback->isPreparedFor(storageFolder(), data.audioTracks, data.masterPlugins);
    }
    if (!soundChanged) return;
    // While playing the engine keeps sounding, but the next start must not reuse what it holds.
    if (isPlaying_) services_.playback->setPrepared(false);
    else invalidatePlaybackPreparation();
}

void SongProject::updateCurrentStateAndFolderName() {
    updateCurrentState();
    syncFolderNameWithSong();
}

// The shown and saved name is the shown state's, after a checkout, a revert or a merge too; a song
// without a stored name keeps showing its state's name through displayName().
void SongProject::followSongName() {
    // Only a name already stored is changed, and a song with none keeps none.
    // syncFolderNameWithSong, by contrast, also sets a missing name.
    if (folderName_ && currentState_.song && *folderName_ != currentState_.song->name)
        setFolderName(currentState_.song->name);
}

void SongProject::syncFolderNameWithSong() {
    if (currentState_.song && (!folderName_ || *folderName_ != currentState_.song->name))
        setFolderName(currentState_.song->name);
}

void SongProject::updateContentDuration() {
    // The end of the last clip, in seconds. Audio clips end at startTime + duration; MIDI clips
    // end at their end beat times the seconds per beat. For example, an audio clip at 2 s lasting
    // 3 s and a MIDI clip ending on beat 8 at 0.5 s per beat give 5 s. An empty song gives 0.
    double end = 0.0;
    for (const auto& [id, clip] : currentState_.clips)
        end = std::max(end, clip.startTime + clip.duration);
    // MIDI clips count too, so a MIDI-only song can seek.
    const double beat = sound::secondsPerBeat(currentState_);
    for (const auto& [id, clip] : currentState_.midiClips)
        end = std::max(end, beat * (clip.startBeat + clip.durationBeats));
    if (store(contentDuration_, end)) emit contentDurationChanged();
}

void SongProject::startPluginAvailabilityCheck() {
    // Each call takes a new generation, so a queued check from an older state can tell it was
    // replaced.
    const auto generation = ++availabilityGeneration_;
    const auto catalogue = services_.plugins->catalogueVersion();
    // A new plug-in catalogue version drops every cached answer.
    if (catalogue != availabilityCatalogue_) {
        availabilityCache_.clear();
        availabilityCatalogue_ = catalogue;
    }
    std::unordered_set<Uuid> unavailable;
    UuidMap<Plugin> unknown;
    for (const auto& [id, plugin] : currentState_.plugins) {
        // Answers are cached per component description, so plug-ins of the same component share
        // one check.
        const auto cached = availabilityCache_.find(plugin.componentDescription);
        if (cached == availabilityCache_.end())
            unknown.emplace(id, plugin);
        else if (!cached->second)
            unavailable.insert(id);
    }
    // When every plug-in has a cached answer, the result is published at once with no queued work.
    if (unknown.empty()) {
        if (store(unavailablePluginIDs_, std::move(unavailable))) emit unavailablePluginIDsChanged();
        return;
    }
    // The plug-ins with no cached answer are checked on a later turn of the event loop, together
    // with the unavailable IDs already known from the cache.
    QMetaObject::invokeMethod(
        this,
        [this, generation, catalogue, unknown = std::move(unknown), unavailable = std::move(unavailable)]() mutable {
            if (generation != availabilityGeneration_) return; // a newer state's check replaced this one
            const auto ids = services_.plugins->unavailablePlugins(unknown);
            for (const auto& [id, plugin] : unknown) {
                // An answer is cached only if the catalogue has not changed since the check
                // started, but it still counts for this result.
                if (catalogue == availabilityCatalogue_)
                    availabilityCache_[plugin.componentDescription] = !ids.contains(id);
                if (ids.contains(id)) unavailable.insert(id);
            }
            if (store(unavailablePluginIDs_, std::move(unavailable))) emit unavailablePluginIDsChanged();
        },
        Qt::QueuedConnection);
}

// Logs the refusal and returns false, so callers can return its result directly.
bool SongProject::refuse(std::string_view operation, const std::string& reason) const {
    logger.warn([&] { return std::string(operation) + ": refused, " + reason; });
    return false;
}

bool SongProject::commit(const Branch& branch, std::vector<DAWEvent> events, std::string message,
                         const std::function<void()>& bookkeeping) {
    // Every event is checked before anything is added, so one bad field rejects the whole commit;
    // the refusal names the event kind and the field.
    for (const auto& event : events)
        if (const auto field = edit::firstNonFiniteField(event))
            return refuse(event.kindName(), "its " + std::string(*field) + " is not a finite number");
    // The new commit's only parent is the given branch's head.
    dag_.addCommit(Commit::make({branch.headCommitID}, user_.id, std::move(events), std::move(message)));
    // Bookkeeping runs after the commit but before the refresh, so the refresh sees what it set.
    if (bookkeeping) bookkeeping();
    refreshState(false);
    return true;
}

// ---- song-level edits ----

void SongProject::renameSong(const std::string& newName) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    // Because the bookkeeping sets the folder name, followSongName later finds it already equal to
    // the new song name.
    commit(*branch, {DAWEvent::songRenamed{newName}}, "Rename song to: " + newName,
           [&] { setFolderName(newName); });
}

void SongProject::setTempo(double tempo) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    // The range is negated so that a NaN tempo, which fails every comparison, is refused too. 0
    // and 300.5 are refused; 300 is accepted.
    if (!(tempo > 0.0 && tempo <= 300.0)) {
        refuse("setTempo", "tempo " + edit::shortestDecimal(tempo) + " is outside (0, 300]");
        return;
    }
    commit(*branch, {DAWEvent::tempoChanged{tempo}},
           "Change tempo to " + edit::truncatedInteger(tempo) + " BPM");
}

void SongProject::refreshFromDisk() {
    std::optional<VersionControlData> data;
    try {
        // A storage error is logged and leaves the song as it was.
        data = services_.storage->loadVersionControlData(storageFolder());
    } catch (const std::exception& e) {
        logger.error([&] { return "refreshFromDisk: Failed to refresh " + displayName() + ": " + e.what(); });
        return;
    }
    if (!data) {
        logger.warn([&] { return "refreshFromDisk: No data found for " + displayName(); });
        return;
    }
    // The loaded commits, branches, snapshots and tags are handed to mergeIn; unknown events are
    // then marked before the state and folder name are refreshed.
    dag_.mergeIn(data->commits, data->branches, data->snapshots, data->tags);
    markUnknownEvents();
    updateCurrentStateAndFolderName();
}

// ---- branches and history ----

std::optional<ProjectState> SongProject::stateForBranch(const std::string& name) const {
    // The first branch whose name textEquals the given one decides; nothing is returned when none
    // matches.
    for (const auto& branch : dag_.allBranches())
        if (textEquals(branch.name, name)) return dag_.stateAt(branch.headCommitID);
    return std::nullopt;
}

bool SongProject::createBranch(const std::string& name) {
    // A name that syncNameProblem objects to is refused before anything else happens.
    if (syncNameProblem(name)) return false;
    // While an older commit is viewed, the branch starts at that commit and the view leaves it, so
    // this case is refused during recording. Otherwise dag_.createBranch gets no commit and
    // nothing shown changes.
    if (checkedOutCommitID_) {
        if (refuseWhileRecording("createBranch")) return false;
        const bool created = dag_.createBranch(name, user_.id, *checkedOutCommitID_);
        if (created) {
            setCheckedOutCommitID(std::nullopt);
            // Leaving the viewed commit: show, version and prepare the head like after an edit.
            refreshState(true);
        }
        return created;
    }
    return dag_.createBranch(name, user_.id);
}

bool SongProject::checkoutBranch(const std::string& name) {
    if (refuseWhileRecording("checkoutBranch")) return false;
    // A failed checkout leaves the shown state as it was.
    const bool done = dag_.checkout(name);
    if (done) updateCurrentState();
    return done;
}

bool SongProject::deleteBranch(const std::string& name) {
    return dag_.deleteBranch(name);
}

std::optional<CommitID> SongProject::viewedCommitID() const {
    // A viewed older commit comes first, then the current branch head; nothing is returned when
    // neither exists.
    if (checkedOutCommitID_) return checkedOutCommitID_;
    if (const auto branch = dag_.currentBranch()) return branch->headCommitID;
    return std::nullopt;
}

void SongProject::checkoutCommit(const CommitID& commitID) {
    if (refuseWhileRecording("checkoutCommit")) return;
    // Only the shown state moves; the branch head is untouched. Unlike refreshState, the state
    // version is not bumped here, and the engine comparison in soundFollowsState decides whether
    // playback is prepared again.
    setCheckedOutCommitID(commitID);
    setCurrentState(dag_.stateAt(commitID));
    followSongName();
    updateContentDuration();
    startPluginAvailabilityCheck();
    soundFollowsState(false);
}

void SongProject::returnToLatest() {
    if (refuseWhileRecording("returnToLatest")) return;
    // Clears the viewed commit so isReadOnly no longer counts it, then shows the branch head.
    setCheckedOutCommitID(std::nullopt);
    updateCurrentState();
}

void SongProject::revertToCommit(const CommitID& commitID) {
    if (refuseWhileRecording("revertToCommit")) return;
    // When the revert cannot be made, nothing changes, not even a viewed older commit.
    if (!dag_.revert(commitID, user_.id)) return;
    setCheckedOutCommitID(std::nullopt);
    // The revert commit is the new head: refresh like after any edit.
    updateCurrentState();
}

} // namespace qv
