// Kept whole: the SongProject class alone is one QObject interface of ~570 lines, and a class cannot span headers.
#pragma once

#include <QFuture>
#include <QPromise>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ProjectServices.h"
#include "RecordingServices.h"
#include "Scheduler.h"
#include "SeparationServices.h"
#include "audio/AudioExportService.h"
#include "audio/AudioFileOps.h"
#include "audio/AudioRecordingService.h"
#include "midi/MIDIInputService.h"
#include "audio/PlaybackTypes.h"
#include "log/Logger.h"
#include "model/DAWEvent.h"
#include "storage/SongRecords.h"
#include "storage/UserProfile.h"
#include "vcs/CommitDAG.h"
#ifdef QV_HAVE_PROJECT_MERGE
#include "project/merge/Merge.h"
#endif

namespace qv {

// The largest audio file the sync sends: an import cuts its audio into files no larger.
inline constexpr std::int64_t maxSyncedAudioFileBytes = std::int64_t(512) << 20;

// The services one song project uses; any left empty is the stand-in of ProjectServices.h.
struct SongProjectServices {
    AudioPlaybackServiceProtocol* playback = nullptr;
    MIDIPlaybackServiceProtocol* midiPlayback = nullptr;
    PluginAvailabilityChecking* plugins = nullptr;
    PlaybackPreparing* preparation = nullptr;
    WaveformCacheProtocol* waveforms = nullptr;
    SongStorageAccess* storage = nullptr;
    // None: an export service without plug-ins. Shared: an export running when the program goes
    // keeps it until the export ends.
    std::shared_ptr<AudioExporting> exporter;
    // Makes the song's own MIDI engine when `midiPlayback` is not given; none: the process default.
    std::function<std::shared_ptr<MIDIPlaybackServiceProtocol>()> makeMIDIPlayback;
    std::shared_ptr<MIDIPlaybackServiceProtocol> ownedMIDIPlayback;
    // Makes the song's own audio engine when `playback` is not given; none: the silent stand-in.
    std::function<std::shared_ptr<AudioPlaybackServiceProtocol>()> makePlayback;
    std::shared_ptr<AudioPlaybackServiceProtocol> ownedPlayback;
    // The services of each vocal isolation; none: the real ones.
    std::function<std::shared_ptr<VocalSeparationServiceProtocol>()> makeVocalSeparation;
    std::function<std::shared_ptr<ModelDownloadServiceProtocol>()> makeModelDownload;
    AudioRecordingServiceProtocol* recorder = nullptr; // none: the project's own AudioRecordingService
    MicrophoneAccess* microphone = nullptr;            // none: the system's (authorized on Linux)
    MIDIInputServiceProtocol* midiInput = nullptr;     // none: MIDIInputService::shared(), when first needed
    MIDIRecordingMonitor* midiMonitor = nullptr;       // none: silent monitoring
    MainThreadScheduler* scheduler = nullptr;          // none: the Qt event loop
    // The input channel (0-based) a track records; none: channel 0 for every track.
    std::function<std::int64_t(const Uuid&)> inputChannel;
    SongMixSettings* mixSettings = nullptr; // none: the master volume lasts the run only
    // Converts an imported file into the song's audio folder, on a worker thread; none: convertAudioFile.
    std::function<ConversionResult(const std::filesystem::path& source, const std::filesystem::path& target,
                                   const ConversionProgress& progress)>
        convertImport;
    // An imported file longer than this many bytes becomes one clip of several fragment files.
    std::int64_t importFileBytes = maxSyncedAudioFileBytes;
};

// A recorded fragment file waiting to be committed into its clip.
struct PendingFragment {
    Uuid clipID;
    std::filesystem::path url;
    double duration = 0.0;
    double offset = 0.0; // seconds from the start of the recording
    friend bool operator==(const PendingFragment&, const PendingFragment&) = default;
};

// One armed MIDI track being recorded.
struct MIDIRecordingTarget {
    Uuid trackID;
    Uuid takeID;
    Uuid clipID;
};

inline constexpr std::string_view kMicrophoneDeniedMessage =
    "Microphone access denied. Please enable in System Settings > Privacy & Security > Microphone.";
inline constexpr std::string_view kNoMIDIInputMessage =
    "No MIDI input device selected. Please choose one with the MIDI Input button beside the clock.";

// What the engines consume of a state: audio tracks with fragments, MIDI tracks with notes, and
// the master chain.
struct PlaybackData {
    std::unordered_map<Uuid, TrackPlaybackData> audioTracks;
    std::unordered_map<Uuid, MIDITrackPlaybackConfig> midiTracks;
    std::vector<PluginPlaybackConfig> masterPlugins;
};

struct TrackLatency {
    double latency = 0.0;      // seconds of plug-in latency
    double compensation = 0.0; // seconds the track's start is delayed
    friend bool operator==(const TrackLatency&, const TrackLatency&) = default;
};

struct PlaybackStartRequest {
    std::string reason;
    double requestedPosition = 0.0;
    Date requestedAt;
};

// The audio import running in the background: the source's file name and the fraction converted.
struct AudioImportStatus {
    std::string fileName;
    double progress = 0.0;
    friend bool operator==(const AudioImportStatus&, const AudioImportStatus&) = default;
};

struct VocalIsolationResult {
    std::string outputFileName;
    double outputDuration = 0.0;
};

// One fragment of the clip handed to an isolation, in offset order.
struct IsolationFragment {
    std::string audioFileURL;
    double offsetInClip = 0.0;
    double duration = 0.0;
};

// The open song: its history graph, the state at the viewed commit and the live view state the
// song screen observes. Every edit becomes exactly one commit on the current branch's head. Used on
// the main thread only. Observed properties announce a change by their signal only when the new
// value differs (a NaN always differs); currentState announces every assignment.
class SongProject : public QObject {
    Q_OBJECT

public:
    // A new song: one "Create song: <name>" commit on a new "main" branch.
    static std::unique_ptr<SongProject> initNewSong(const std::string& name, const UserProfile& user,
                                                    double tempo, SongProjectServices services = {});
    // A stored song. When the stored current branch is missing, the song opens on "main" (or the
    // first branch by name) with a warning, so edits are not dropped.
    static std::unique_ptr<SongProject> initLoadedSong(const Uuid& id, const UserProfile& user,
                                                       std::optional<std::string> storedName, Date createdAt,
                                                       CommitMap commits, BranchMap branches,
                                                       SnapshotMap snapshots, std::string currentBranchName,
                                                       TagMap tags, SongProjectServices services = {});
    static std::unique_ptr<SongProject> fromStored(const StoredSong& song, SongProjectServices services = {});
    ~SongProject() override;

    // What a save through ProjectService reads; borrows the history for the length of the save.
    SongSaveData saveData() const;

    // Identity and history.
    const Logger logger{"SongProject"};
    const Uuid& id() const { return id_; }
    const UserProfile& user() const { return user_; }
    Date createdAt() const { return createdAt_; }
    CommitDAG& dag() { return dag_; }
    const CommitDAG& dag() const { return dag_; }

    // Observed state.
    const ProjectState& currentState() const { return currentState_; }
    std::int64_t stateVersion() const { return stateVersion_; }
    const std::unordered_set<Uuid>& armedTracks() const { return armedTracks_; }
    bool isRecording() const { return isRecording_; }
    void setIsRecording(bool value);
    bool isCountingIn() const { return isCountingIn_; }
    void setIsCountingIn(bool value);
    bool isLoaded() const { return isLoaded_; }
    void setIsLoaded(bool value);
    const std::optional<Date>& lastOpenedAt() const { return lastOpenedAt_; }
    void setLastOpenedAt(std::optional<Date> value);
    const std::optional<CommitID>& checkedOutCommitID() const { return checkedOutCommitID_; }
    void setCheckedOutCommitID(std::optional<CommitID> value);
    bool isMainBranchProtected() const { return isMainBranchProtected_; }
    void setIsMainBranchProtected(bool value);
    const std::optional<std::filesystem::path>& overrideStorageFolder() const {
        return overrideStorageFolder_;
    }
    void setOverrideStorageFolder(std::optional<std::filesystem::path> value);
    const std::optional<std::string>& sharedSongOwnerID() const { return sharedSongOwnerID_; }
    void setSharedSongOwnerID(std::optional<std::string> value);
    bool isPlaying() const { return isPlaying_; }
    void setIsPlaying(bool value);
    double playbackPosition() const { return playbackPosition_; }
    void setPlaybackPosition(double value);
    double contentDuration() const { return contentDuration_; }
    const std::unordered_set<Uuid>& unavailablePluginIDs() const { return unavailablePluginIDs_; }
    const std::optional<std::string>& folderName() const { return folderName_; }
    void setFolderName(std::optional<std::string> value);
    bool isIsolatingVocals() const { return isIsolatingVocals_; }
    double vocalIsolationProgress() const { return vocalIsolationProgress_; }
    bool hasVocalIsolationTask() const { return vocalIsolationTask_.has_value(); }
    bool hasUnknownEvents() const { return hasUnknownEvents_; }
    void setHasUnknownEvents(bool value);

    // Computed.
    std::filesystem::path storageFolder() const;
    std::filesystem::path audioFolder() const { return storageFolder() / "audio"; }
    std::string displayName() const;
    double tempo() const;
    bool hasArmedTracks() const { return !armedTracks_.empty(); }
    bool isCurrentBranchProtected() const;
    // Shared with this user to read only (the screen tells it). With unknown events, an older
    // commit on view or a protected branch, such a song refuses the edits that would be taken
    // from under a read-only screen (vocal isolation).
    bool hasReadOnlyAccess() const { return hasReadOnlyAccess_; }
    void setHasReadOnlyAccess(bool value) { hasReadOnlyAccess_ = value; }
    bool isReadOnly() const;
    double outputPresentationLatency() const;
    double masterVolume() const { return masterVolume_; }
    // Kept in the mix settings, when there are some; never committed.
    void setMasterVolume(double value);
    // The loudest stored master volume taken back at load (+12 dB, above what the fader sets).
    static constexpr double maxMasterVolume = 4.0;
    bool isTrackAudible(const ProjectState::Track& track) const;
    // Asks the plug-in service again which plug-ins of the current state are missing (for example
    // when the application becomes active after plug-ins were installed).
    void checkPluginAvailability() {
        availabilityCache_.clear();
        startPluginAvailabilityCheck();
    }
    // The check a state refresh runs: plug-ins already answered for the current catalogue are not
    // asked again; only the others go to the plug-in service, on a later loop turn.
    void refreshPluginAvailability() { startPluginAvailabilityCheck(); }
    // True while a playback preparation waits for its debounce.
    bool isPlaybackPreparationPending() const { return preparationDebounce_.isActive(); }

    // ---- recording ----
    // Starts at once (no count-in). Armed audio tracks record each their own input channel; armed
    // MIDI tracks record the MIDI input.
    void startRecording();
    // The record button: prepares the takes and the recorder and enters the counting-in state;
    // beginRecordingCapture starts what was prepared.
    void prepareRecordingSession();
    void beginRecordingCapture();
    // Abandons a prepared recording and undoes its start commit.
    void cancelPreparedRecording();
    // The user's stop: commits what was recorded.
    void stopRecording();
    // Before the song is deleted: a count-in is cancelled and a recording stopped, so no capture
    // goes on writing into a folder that is being removed.
    void stopRecordingForRemoval();
    // The count-in clock: prepareRecordingSession, then four beats at the song tempo, then
    // beginRecordingCapture. cancelCountIn stops it and cancels the prepared recording.
    void startCountIn();
    void cancelCountIn();
    bool isCountInRunning() const { return countInTimer_.isActive(); }
    int countInBeat() const { return countInBeat_; }
    const std::optional<std::string>& recordingError() const { return recordingError_; }
    void setRecordingError(std::optional<std::string> value);
    double recordingStartPosition() const { return recordingStartPosition_; }
    const std::optional<CommitID>& preRecordingCommitID() const { return preRecordingCommitID_; }
    const std::vector<Uuid>& currentRecordingTakeIDs() const { return currentRecordingTakeIDs_; }
    const std::vector<Uuid>& currentRecordingClipIDs() const { return currentRecordingClipIDs_; }
    const std::vector<PendingFragment>& pendingFragments() const { return pendingFragments_; }
    const std::vector<MIDIRecordingTarget>& midiRecordings() const { return midiRecordings_; }
    // The recording service's reports.
    void recordingDidWriteFragment(const Uuid& clipID, const std::filesystem::path& url, double duration,
                                   double offset);
    void recordingDidFinish(double totalDuration);
    void recordingDidFail(const std::exception& error);
    void recordingTimeDidUpdate(double seconds);
    // Takes cut off when the program last ended (a crash, a power loss): each capture left in the
    // song's audio folder becomes the take it would have been at its stop, on its track, cut and
    // committed as a stop does it, and recordingError tells the user. `persist` then saves the song
    // and throws when it could not; only after it are the captures removed. A capture holding no
    // audio is removed; one without a readable note, or whose take left the song, keeps its
    // samples. Nothing is done while the song records or counts in, or cannot be edited. Returns
    // the takes made.
    int recoverInterruptedTakes(const std::function<void()>& persist);
    // Armed tracks of the current state by kind, in track order.
    std::vector<Uuid> armedAudioTracks() const;
    std::vector<Uuid> armedMIDITracks() const;
    MainThreadScheduler& scheduler() const { return *services_.scheduler; }
    // The song's MIDI engine, for a check of what reached it.
    MIDIPlaybackServiceProtocol& midiPlaybackEngine() const { return *services_.midiPlayback; }
    // Whether the song plays through `engine`: its reports are this song's, not another's.
    bool playsThrough(const AudioPlaybackServiceProtocol& engine) const { return &engine == services_.playback; }

    // A query run on a copy of the current state.
    template <class Query> auto queryCurrentState(Query&& query) const {
        ProjectState copy = currentState_;
        return std::forward<Query>(query)(copy);
    }

    // State refresh: the state at the current branch's head, stateVersion raised by one; a stored
    // song name follows the state's song record.
    void updateCurrentState();
    void updateCurrentStateAndFolderName();
    void updateContentDuration();

    // Arming, takes and clips.
    bool isTrackArmed(const Uuid& trackID) const { return armedTracks_.contains(trackID); }
    void toggleTrackArmed(const Uuid& trackID);
    void armTrack(const Uuid& trackID);
    void disarmTrack(const Uuid& trackID);
    void disarmAllTracks();
    std::optional<ProjectState::Take> selectedTake(const Uuid& trackID) const;
    std::vector<ProjectState::Take> getTakes(const Uuid& trackID) const;
    std::vector<ProjectState::Clip> clipsForTrack(const Uuid& trackID) const;
    std::vector<ProjectState::Clip> deletedClipsForTrack(const Uuid& trackID) const;
    void selectTake(const Uuid& takeID, const Uuid& trackID);
    void moveClip(const Uuid& clipID, double newStartTime);
    void moveClipToTrack(const Uuid& clipID, const Uuid& targetTrackID, double newStartTime);
    void toggleClipMute(const Uuid& clipID);
    void deleteClip(const Uuid& clipID);
    void restoreClip(const Uuid& clipID);

    // Splitting. File names are bare names in the song's audio folder.
    std::optional<std::pair<std::string, std::string>> splitAudioFile(const std::string& fileName,
                                                                      double splitTime);
    void splitClipsAtPlayhead();
    void splitClip(const Uuid& clipID);

    // Track edits.
    void addTrack(const std::string& name, double volume);
    void previewTrackVolume(const Uuid& trackID, double volume);
    void previewTrackPan(const Uuid& trackID, double pan);
    void setTrackVolume(const Uuid& trackID, double volume);
    void setTrackPan(const Uuid& trackID, double pan);
    void toggleTrackMute(const Uuid& trackID);
    void toggleTrackSolo(const Uuid& trackID);
    void applyMuteSoloToPlayback();
    void renameTrack(const Uuid& trackID, const std::string& newName);
    void deleteTrack(const Uuid& trackID);
    void restoreTrack(const Uuid& trackID);
    void duplicateTrack(const Uuid& trackID);

    // MIDI edits. Pitch and velocity 0-127, channel 0-15, program 0-255; other values are refused.
    void addMIDITrack(const std::string& name, int channel, int program, double volume);
    std::optional<Uuid> addMIDIClip(const Uuid& takeID, double startBeat, double durationBeats);
    void moveMIDIClip(const Uuid& clipID, double newStartBeat);
    void resizeMIDIClip(const Uuid& clipID, double newDurationBeats);
    void deleteMIDIClip(const Uuid& clipID);
    void restoreMIDIClip(const Uuid& clipID);
    void splitMIDIClip(const Uuid& clipID);
    std::optional<Uuid> addMIDINote(const Uuid& clipID, int pitch, int velocity, double startBeat,
                                    double durationBeats, int channel);
    void modifyMIDINote(const Uuid& noteID, std::optional<int> pitch, std::optional<int> velocity,
                        std::optional<double> startBeat, std::optional<double> durationBeats);
    void deleteMIDINote(const Uuid& noteID);
    void setMIDIProgram(const Uuid& trackID, int program);
    void setMIDIChannel(const Uuid& trackID, int channel);
    std::vector<MIDIClip> midiClipsForTrack(const Uuid& trackID) const;
    std::vector<MIDINote> midiNotesForClip(const Uuid& clipID) const;
    std::vector<MIDIClip> deletedMIDIClipsForTrack(const Uuid& trackID) const;
    std::optional<Uuid> createMIDIClip(const Uuid& trackID, double startBeat, double durationBeats);

    // Vocal isolation: the finished future means the isolation has ended (committed, failed or
    // cancelled) or did not start.
    QFuture<void> isolateVocals(const Uuid& clipID,
                                std::shared_ptr<VocalSeparationServiceProtocol> separation,
                                std::shared_ptr<ModelDownloadServiceProtocol> models);
    // With the services the project was made with.
    QFuture<void> isolateVocals(const Uuid& clipID);
    void cancelVocalIsolation();
    // Runs away from the main thread; throws the services' errors, IsolationCancelled, or
    // AudioFileError/VocalSeparationError for the merge. Touches no song project.
    static VocalIsolationResult performVocalIsolation(const std::vector<IsolationFragment>& fragments,
                                                      const std::filesystem::path& audioFolder,
                                                      VocalSeparationServiceProtocol& separation,
                                                      ModelDownloadServiceProtocol& models,
                                                      const ProgressHandler& progress,
                                                      const std::function<bool()>& isCancelled);

    // Audio import: true exactly when the import commit was made. Runs on the main thread.
    bool importAudio(const std::filesystem::path& source, const Uuid& trackID, double startTime);
    // The same with the conversion on a worker thread; imports asked for while one runs wait their
    // turn. The commit is made on the main thread, refused when the track was deleted, the song
    // became read-only or a recording started meanwhile. The future gives true exactly when the
    // import commit was made; a closed song ends it with false and leaves no file behind.
    QFuture<bool> importAudioInBackground(const std::filesystem::path& source, const Uuid& trackID,
                                          double startTime);
    const std::optional<AudioImportStatus>& audioImport() const { return audioImport_; }

    // Song-level edits and reload.
    void renameSong(const std::string& newName);
    void setTempo(double tempo);
    void refreshFromDisk();

    // Branches and history.
    std::string currentBranchName() const { return dag_.currentBranchName(); }
    std::vector<Branch> branches() const { return dag_.allBranches(); }
    std::optional<ProjectState> stateForBranch(const std::string& name) const;
    // False for a name that is taken or that the sync could not send (syncNameProblem).
    bool createBranch(const std::string& name);
    bool checkoutBranch(const std::string& name);
    bool deleteBranch(const std::string& name);
    bool isAtLatestCommit() const { return !checkedOutCommitID_; }
    bool isViewingOlderCommit() const { return checkedOutCommitID_.has_value(); }
    std::optional<CommitID> viewedCommitID() const;
    void checkoutCommit(const CommitID& commitID);
    void returnToLatest();
    void revertToCommit(const CommitID& commitID);

#ifdef QV_HAVE_PROJECT_MERGE
    // Merging. The state is rebuilt whenever the history may have moved (fast-forward, merge commit,
    // already up to date); conflicts and failures leave it as it was. Completing a merge whose
    // target branch or head changed since its conflicts were found is refused (staleConflictSet).
    MergeResult mergeBranch(const std::string& sourceBranch);
    MergeResult completeMerge(const MergeConflictSet& conflictSet);
    std::optional<MergePreview> makeMergePreview(const std::string& sourceBranch) const;
    // Takes exactly the selection as one single-parent commit on the current branch; true when
    // there was something to take and it was committed.
    bool applySelectiveMerge(const MergePreview& preview, const MergeSelection& selection,
                             const std::vector<Conflict>& resolvedConflicts);
#endif

    // ---- sound: playback data, transport, export and plug-in chains ----
    // True when a commit changes what the audio engine plays.
    static bool commitAffectsPlayback(const Commit& commit);
    // True when a commit changes what the MIDI engine has loaded.
    static bool commitAffectsMIDI(const Commit& commit);
    PlaybackData buildPlaybackData() const;
    // Per track, the delay that lines it up with the slowest track; latencies that are not finite
    // or are negative count 0, and none counts above 2 s.
    static std::unordered_map<Uuid, double> compensationOffsets(const std::unordered_map<Uuid, double>& latencies);
    void computeLatencyCompensation(const std::string& label, const std::unordered_map<Uuid, double>& latencies,
                                    const std::unordered_map<Uuid, double>& offsets) const;
    void markPlaybackRequest(const std::string& reason, double position);
    void preparePlaybackIfNeeded();
    void invalidatePlaybackPreparation();

    void startPlayback();
    void togglePlayback();
    void resumePlayback();
    void pausePlayback();
    void stopPlayback();
    void seek(double time);
    void seekStart();
    void seekChange(double time);
    void seekEnd(double time);
    void syncPlaybackState();
    const std::optional<std::string>& playbackError() const { return playbackError_; }
    double playbackDuration() const { return playbackDuration_; }
    const std::unordered_map<Uuid, TrackLatency>& trackLatencyInfo() const { return trackLatencyInfo_; }
    double masterLatencySeconds() const { return masterLatencySeconds_; }
    const std::optional<PlaybackStartRequest>& pendingPlaybackStartRequest() const {
        return pendingPlaybackStartRequest_;
    }
    const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& currentMIDITrackData() const {
        return currentMIDITrackData_;
    }
    // Meters: audio and MIDI tracks side by side; the master shows the louder engine.
    const std::unordered_map<Uuid, TrackAudioLevel>& trackAudioLevels() const { return trackAudioLevels_; }
    const StereoAudioLevel& masterAudioLevel() const { return masterAudioLevel_; }
    void audioLevelsDidUpdate(const std::unordered_map<Uuid, TrackAudioLevel>& levels);
    void midiLevelsDidUpdate(const std::unordered_map<Uuid, TrackAudioLevel>& levels);
    void audioMasterLevelDidUpdate(const StereoAudioLevel& level);
    void midiMasterLevelDidUpdate(const StereoAudioLevel& level);
    // The engines' reports.
    void playbackDidStart();
    void playbackDidPause();
    void playbackDidStop();
    void playbackPositionDidChange(double position);
    void playbackDidFail(const std::exception& error);
    void midiPlaybackPositionDidChange(double position);
    void midiPlaybackDidStop();
    void midiPlaybackDidFinish();

    // Export to WAV; throws ExportError (noAudioToExport before the service is asked).
    // A job holds what it renders as values and the export service (which outlives every song), so
    // it may run on a worker thread while the song changes or closes; making it throws at once.
    using ExportJob = std::function<void(const ExportProgressHandler&)>;
    ExportJob trackExportJob(const Uuid& trackID, const std::filesystem::path& destination) const;
    ExportJob mixExportJob(const std::filesystem::path& destination, bool applyPlugins) const;
    void exportTrack(const Uuid& trackID, const std::filesystem::path& destination,
                     const ExportProgressHandler& progress = {});
    void exportMix(const std::filesystem::path& destination, bool applyPlugins,
                   const ExportProgressHandler& progress = {});
    std::string suggestedTrackExportFilename(const Uuid& trackID) const;
    std::string suggestedMixExportFilename() const;

    // Plug-in chains: every edit is one commit; add, remove, bypass and instrument changes restart
    // a playing transport at its position.
    std::vector<Plugin> getPlugins(const Uuid& trackID) const;
    void addPlugin(const Uuid& trackID, std::uint32_t type, std::uint32_t subType, std::uint32_t manufacturer,
                   const std::string& displayName);
    void setInstrumentPlugin(const Uuid& trackID, std::uint32_t type, std::uint32_t subType,
                             std::uint32_t manufacturer, const std::string& displayName);
    void removeInstrumentPlugin(const Uuid& trackID);
    void saveInstrumentPreset(const Uuid& trackID, const Bytes& presetData);
    void removePlugin(const Uuid& pluginID);
    void togglePluginBypass(const Uuid& pluginID);
    void reorderPlugins(const Uuid& trackID, std::ptrdiff_t source, std::ptrdiff_t destination);
    void savePluginPreset(const Uuid& pluginID, const Bytes& presetData);
    void addMasterPlugin(std::uint32_t type, std::uint32_t subType, std::uint32_t manufacturer,
                         const std::string& displayName);
    void removeMasterPlugin(const Uuid& pluginID);
    void toggleMasterPluginBypass(const Uuid& pluginID);
    void reorderMasterPlugins(std::ptrdiff_t source, std::ptrdiff_t destination);
    void saveMasterPluginPreset(const Uuid& pluginID, const Bytes& presetData);

signals:
    void currentStateChanged();
    void stateVersionChanged();
    void armedTracksChanged();
    void isRecordingChanged();
    void isCountingInChanged();
    void isLoadedChanged();
    void lastOpenedAtChanged();
    void checkedOutCommitIDChanged();
    void isMainBranchProtectedChanged();
    void overrideStorageFolderChanged();
    void sharedSongOwnerIDChanged();
    void isPlayingChanged();
    void playbackPositionChanged();
    void contentDurationChanged();
    void unavailablePluginIDsChanged();
    void masterVolumeChanged();
    void folderNameChanged();
    void isIsolatingVocalsChanged();
    void vocalIsolationProgressChanged();
    void vocalIsolationTaskChanged();
    void hasUnknownEventsChanged();
    void playbackErrorChanged();
    void playbackDurationChanged();
    void trackLatencyInfoChanged();
    void masterLatencySecondsChanged();
    void pendingPlaybackStartRequestChanged();
    void currentMIDITrackDataChanged();
    void trackAudioLevelsChanged();
    void masterAudioLevelChanged();
    void recordingErrorChanged();
    void pendingFragmentsChanged();
    void countInBeatChanged();
    // Before the engines start to play, count in or record, and before anything of the start is
    // done: whoever keeps one song sounding stops the others here, so their stop cannot undo it.
    void aboutToSound();
    // An import that changed nothing, with the reason to show the user (plain text).
    void importFailed(const QString& reason);
    void audioImportChanged();
    // A vocal isolation that could not run, with the failure's description (plain text).
    void vocalIsolationFailed(const QString& reason);

private:
    struct IsolationTask {
        QFuture<std::optional<VocalIsolationResult>> future;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };

    SongProject(Uuid id, UserProfile user, Date createdAt, CommitDAG dag, SongProjectServices services);

    // The commit road after R1: refuses events that carry a value the history cannot hold, else
    // commits on `branch`'s head, runs `bookkeeping`, and refreshes the state.
    bool commit(const Branch& branch, std::vector<DAWEvent> events, std::string message,
                const std::function<void()>& bookkeeping = {});
    void refreshState(bool forcePlaybackPreparation);
    // Makes the engine stale, and prepares it again when idle, when `soundChanged` or when it holds
    // another state's sound.
    void soundFollowsState(bool soundChanged);
    void setCurrentState(ProjectState state);
    void startPluginAvailabilityCheck();
    void syncFolderNameWithSong();
    void followSongName();
    // Logs a refused edit at WARN and returns false, so guards read `return refuse(...)`.
    bool refuse(std::string_view operation, const std::string& reason) const;
    void routeVolume(const Uuid& trackID, double volume);
    void routePan(const Uuid& trackID, double pan);
    void invalidateWaveformsLater(std::vector<Uuid> clipIDs);
    void setIsIsolatingVocals(bool value);
    void setVocalIsolationProgress(double value);
    void setVocalIsolationTask(std::optional<IsolationTask> task);
    void finishVocalIsolation(std::optional<VocalIsolationResult> result, const std::string& sourceTrackName,
                              double clipStart, const std::shared_ptr<std::atomic<bool>>& task);
    // Logs the ERROR line of a failed isolation and tells the screen why.
    void reportIsolationFailure(const std::string& description);
    // The two halves of an import around its conversion: the target file is made ready (nullopt:
    // refused, reported), then the converted file is committed or removed.
    struct PreparedImport {
        std::filesystem::path source;
        Uuid trackID;
        double startTime = 0.0;
        std::string fileName;
        std::filesystem::path target;
        std::vector<std::filesystem::path> made; // folders made for it, innermost first
    };
    struct ImportRequest {
        std::filesystem::path source;
        Uuid trackID;
        double startTime = 0.0;
        std::shared_ptr<QPromise<bool>> done;
    };
    struct ImportJob {
        PreparedImport prepared;
        std::shared_ptr<QPromise<bool>> done;
        std::shared_ptr<std::atomic<bool>> cancelled;
        QFuture<void> worker;
    };
    std::optional<PreparedImport> prepareImport(const std::filesystem::path& source, const Uuid& trackID,
                                                double startTime);
    // `converted` is absent with `failure` set when the conversion threw; `background` adds the
    // checks of a song that may have changed since the drop.
    bool commitImport(const PreparedImport& prepared, const std::optional<ConversionResult>& converted,
                      const std::optional<std::string>& failure, bool background);
    void startNextImport();
    // A closing song: queued imports end unmade, the running one is stopped and its file removed.
    void abandonImports();
    void finishImport(std::optional<ConversionResult> converted, std::optional<std::string> failure);
    void setAudioImport(std::optional<AudioImportStatus> value);
    // The events of splitting one clip at `t`; false when a fragment's file cannot be split. Files
    // written so far are appended to `written`.
    bool splitClipEvents(const ProjectState::Clip& clip, double t, std::vector<DAWEvent>& events,
                         std::vector<std::filesystem::path>& written);

    Uuid id_;
    UserProfile user_;
    Date createdAt_;
    CommitDAG dag_;
    SongProjectServices services_;

    ProjectState currentState_;
    std::int64_t stateVersion_ = 0;
    std::unordered_set<Uuid> armedTracks_;
    bool isRecording_ = false;
    bool isCountingIn_ = false;
    bool isLoaded_ = false;
    std::optional<Date> lastOpenedAt_;
    std::optional<CommitID> checkedOutCommitID_;
    bool isMainBranchProtected_ = false;
    std::optional<std::filesystem::path> overrideStorageFolder_;
    std::optional<std::string> sharedSongOwnerID_;
    bool isPlaying_ = false;
    double playbackPosition_ = 0.0;
    double contentDuration_ = 0.0;
    std::unordered_set<Uuid> unavailablePluginIDs_;
    double masterVolume_ = 1.0;
    bool hasReadOnlyAccess_ = false;
    std::optional<std::string> folderName_;
    bool isIsolatingVocals_ = false;
    double vocalIsolationProgress_ = 0.0;
    std::optional<IsolationTask> vocalIsolationTask_;
    bool hasUnknownEvents_ = false;
    std::optional<AudioImportStatus> audioImport_;
    std::deque<ImportRequest> importQueue_;
    std::optional<ImportJob> importJob_;

    ScheduledTimer preparationDebounce_;
    std::uint64_t availabilityGeneration_ = 0;
    // Per component (type, subtype, manufacturer): true when it instantiates.
    struct ComponentHash {
        std::size_t operator()(const PluginComponentDescription& c) const noexcept {
            return (std::size_t{c.componentType} * 0x9E3779B97F4A7C15ull) ^ (std::size_t{c.componentSubType} << 17) ^
                   (std::size_t{c.componentManufacturer} * 0xC2B2AE3D27D4EB4Full);
        }
    };
    std::unordered_map<PluginComponentDescription, bool, ComponentHash> availabilityCache_;
    std::uint64_t availabilityCatalogue_ = 0;
    // Sound.
    class EngineReports final : public AudioPlaybackDelegate {
    public:
        explicit EngineReports(SongProject& project)
            : project_(project) {}
        void playbackDidStart() override { project_.playbackDidStart(); }
        void playbackDidPause() override { project_.playbackDidPause(); }
        void playbackDidStop() override { project_.playbackDidStop(); }
        void playbackPositionDidChange(double position) override { project_.playbackPositionDidChange(position); }
        void playbackDidFail(const std::exception& error) override { project_.playbackDidFail(error); }

    private:
        SongProject& project_;
    };
    void setPlaybackError(std::optional<std::string> value);
    void setPlaybackDuration(double value);
    void setPendingPlaybackStartRequest(std::optional<PlaybackStartRequest> value);
    // Offsets over the tracks about to play, stored in the engines and logged; returns the latencies.
    std::unordered_map<Uuid, double> applyCompensation(const PlaybackData& data, bool audioTakesPart,
                                                       const std::string& label);
    void updateLatencyInfo(const std::unordered_map<Uuid, double>& latencies,
                           const std::unordered_map<Uuid, double>& offsets);
    void loadMIDI(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& tracks);
    void startFromPreparedEngine(const PlaybackData& data, double position, const std::string& label);
    void failPlayback(const std::exception& error);
    // The shown state's mix on both engines: the volume (silent when muted or another track is
    // soloed) and pan of every track, audio ones as far as `data` plays them. Every start and resume
    // applies it, whatever the engines held from a preparation, an earlier run or another version.
    void applyMix(const PlaybackData& data);
    // Stops a playing or paused transport; true when it was playing (the restart is then due).
    std::optional<double> stopForChainEdit();
    void restartAfterChainEdit(std::optional<double> position);
    void installEngineReports();
    // Sets hasUnknownEvents when the history holds an event of a kind this version does not know.
    void markUnknownEvents();
    // Commits on the current head and refreshes; chain edits share it.
    bool commitChainEdit(std::vector<DAWEvent> events, std::string message);
    std::vector<Plugin> chainOf(const Uuid& trackID) const;

    std::optional<std::string> playbackError_;
    double playbackDuration_ = 0.0;
    std::unordered_map<Uuid, TrackLatency> trackLatencyInfo_;
    double masterLatencySeconds_ = 0.0;
    std::optional<PlaybackStartRequest> pendingPlaybackStartRequest_;
    std::unordered_map<Uuid, MIDITrackPlaybackConfig> currentMIDITrackData_;
    bool wasPlayingBeforeSeek_ = false;
    std::unordered_map<Uuid, MIDITrackPlaybackConfig> loadedMIDISetup_;
    std::unordered_map<Uuid, TrackAudioLevel> trackAudioLevels_;
    StereoAudioLevel masterAudioLevel_ = StereoAudioLevel::silent;
    StereoAudioLevel midiMasterLevel_ = StereoAudioLevel::silent;
    EngineReports engineReports_{*this};

    // Recording.
    class RecordingReports final : public AudioRecordingDelegate {
    public:
        explicit RecordingReports(SongProject& project)
            : project_(project) {}
        void recordingDidWriteFragment(const Uuid& clip, const std::filesystem::path& url, double duration,
                                       double offset) override {
            project_.recordingDidWriteFragment(clip, url, duration, offset);
        }
        void recordingDidFinish(double total) override { project_.recordingDidFinish(total); }
        void recordingDidFail(const std::exception& error) override { project_.recordingDidFail(error); }
        void recordingTimeDidUpdate(double seconds) override { project_.recordingTimeDidUpdate(seconds); }

    private:
        SongProject& project_;
    };
    AudioRecordingServiceProtocol& recorder();
    MIDIInputServiceProtocol& midiInput();
    MIDIRecordingMonitor& midiMonitor() { return *services_.midiMonitor; }
    // The guards both starts share; false when the start is to do nothing.
    bool beginRecordingRequest();
    // Runs `granted` once microphone access is known to be granted (perhaps later, on the main
    // thread); a refusal sets recordingError. An answer that arrives after the request ended is dropped.
    void withMicrophone(std::function<void()> granted);
    void startAudioRecording(bool countIn);
    void startMIDIRecording();
    // Says that no MIDI source is chosen, and takes that back once one is.
    void reportNoMIDIInput();
    void startMIDIMonitoring(const std::vector<Uuid>& trackIDs);
    // Gives each track an instrument to be heard through while it records, when it has none.
    void prepareMonitoredInstruments(const std::vector<Uuid>& trackIDs);
    // The same for the armed MIDI tracks, ahead of their take and without waiting for it.
    void readyArmedMIDIInstruments();
    std::vector<std::pair<Uuid, std::uint8_t>> withPrograms(const std::vector<Uuid>& trackIDs) const;
    void stopMIDIMonitoring();
    void updateMIDIRecordingPosition();
    void finishRecording(double totalDuration);
    void finishMIDIRecording();
    void finishEmptyMIDIRecording();
    // Selects each recorded MIDI take and forgets the recording.
    void endMIDIRecordings();
    void selectRecordedTakes(const std::vector<std::pair<Uuid, Uuid>>& takes);
    // Undoes the start commit of the recording being cancelled, and nothing else.
    void undoRecordingStart();
    void startPlaybackForRecording();
    void runMonitoringPlayback(const PlaybackData& data, const std::filesystem::path& folder);
    void alignCaptureWithMonitoring();
    // Silences both engines and ends a monitoring task not yet run.
    void stopMonitoringPlayback();
    PlaybackData buildPlaybackData(const std::unordered_set<Uuid>& leftOut) const;
    // Refuses a history move that would orphan the takes being recorded.
    bool refuseWhileRecording(std::string_view operation) const;

    std::unique_ptr<AudioRecordingService> ownRecorder_;
    RecordingReports recordingReports_{*this};
    std::optional<std::string> recordingError_;
    double recordingStartPosition_ = 0.0;
    std::optional<CommitID> preRecordingCommitID_;
    std::optional<CommitID> recordingStartCommitID_;
    std::vector<Uuid> currentRecordingTakeIDs_;
    std::vector<Uuid> currentRecordingClipIDs_;
    std::vector<PendingFragment> pendingFragments_;
    std::vector<MIDIRecordingTarget> midiRecordings_;
    std::vector<Uuid> monitoredMIDITracks_;
    std::optional<double> midiRecordingStartTime_; // on the scheduler's clock
    double midiRecordingStartPosition_ = 0.0;
    bool midiInputRecording_ = false;
    bool watchingMIDIInput_ = false;
    ScheduledTimer midiRecordingPositionTimer_;
    ScheduledTimer countInTimer_;
    int countInBeat_ = 4;
    ScheduledTimer monitoringTask_;
    // The engine whose run the performer hears while recording: it tells when a position sounded.
    enum class MonitoringClock { none, audio, midi };
    MonitoringClock monitoringClock_ = MonitoringClock::none;
    bool captureAligned_ = false;
    // The song position the monitoring run really started from: the engine clamps a start past
    // the end of its tracks to their end, and that position is what sounds at the run's first frame.
    double monitoringRunPosition_ = 0.0;
    // The device time at which the performer heard the MIDI takes' start, when the backing told it.
    std::optional<double> midiHeardStart_;
    // Bumped when a recording request starts or ends, so a late microphone answer finds it stale.
    std::uint64_t recordingRequest_ = 0;
};

} // namespace qv
