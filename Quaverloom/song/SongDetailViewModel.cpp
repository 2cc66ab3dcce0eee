#include "SongDetailViewModel.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QThreadPool>
#include <QTimer>

#include "async/Async.h"
#include "async/SyncAsync.h"
#include "audio/AudioPlaybackService.h"
#include "project/SongProject.h"
#include "project/merge/Merge.h"
#include "vcs/RemoteBranch.h"
#include "visual/SpectrumData.h"

namespace qv {

namespace {

const std::string unmarkedMergeText =
    "Merged here, but the server has not marked the merge request merged yet. \u201cMark as Merged\u201d in "
    "the request asks it again; nothing is merged twice";
const std::string markedMergedText = "The merge request is marked merged";

// Why an approval merged nothing: the request is closed, or its status could not be read.
std::string notMergedText(std::optional<MergeRequestStatus> status, const std::string& failure) {
    if (status) return closedRequestText(*status);
    return "Nothing was merged: the merge request could not be checked on the server (" + failure + ")";
}

} // namespace

SongDetailViewModel::SongDetailViewModel(std::shared_ptr<SongProject> project,
                                         std::optional<SharedSongInfo> sharedSongInfo, SaveAction onSave,
                                         Services services, QObject* parent)
    : QObject(parent)
    , project_(std::move(project))
    , sharedSongInfo_(std::move(sharedSongInfo))
    , onSave_(std::move(onSave))
    , services_(std::move(services)) {
    if (services_.recording) {
        recording_ = services_.recording;
    } else {
        ownRecording_ = std::make_unique<ProjectRecording>(*project_);
        recording_ = ownRecording_.get();
    }
    if (!services_.beatClock) services_.beatClock = std::make_shared<TimerBeatClock>();
    if (!services_.savePanel) services_.savePanel = std::make_shared<FileDialogSavePanel>();
    connect(project_.get(), &SongProject::isCountingInChanged, this, &SongDetailViewModel::projectCountingInChanged);
    connect(project_.get(), &SongProject::audioImportChanged, this, &SongDetailViewModel::importProgressChanged);
    // Conflicts that came while a take was being recorded are offered once it ends.
    connect(project_.get(), &SongProject::isRecordingChanged, this, [this] {
        if (!project_->isRecording()) offerLibraryConflicts();
    });
    project_->setHasReadOnlyAccess(sharedSongInfo_ && sharedSongInfo_->accessLevel == AccessLevel::read);
}

SongDetailViewModel::~SongDetailViewModel() {
    services_.beatClock->stop();
}

SyncOrchestrator& SongDetailViewModel::sync() const {
    return services_.sync ? *services_.sync : SyncOrchestrator::shared();
}

MergeRequestService& SongDetailViewModel::mergeRequests() const {
    return services_.mergeRequests ? *services_.mergeRequests : MergeRequestService::shared();
}

void SongDetailViewModel::save() const {
    if (onSave_) onSave_(project_);
}

bool SongDetailViewModel::isReadOnlyShare() const {
    return sharedSongInfo_ && sharedSongInfo_->accessLevel == AccessLevel::read;
}

// ---- rules ----

ReadOnlyInputs SongDetailViewModel::readOnlyInputs() const {
    ReadOnlyInputs in;
    in.hasUnknownEvents = project_->hasUnknownEvents();
    in.hasCheckedOutCommit = project_->checkedOutCommitID().has_value();
    if (sharedSongInfo_) in.sharedAccess = sharedSongInfo_->accessLevel;
    in.isMainBranchProtected = project_->isMainBranchProtected();
    if (const auto branch = project_->dag().currentBranch()) in.currentBranchCreatorID = branch->creatorID;
    in.userID = project_->user().id;
    return in;
}

bool SongDetailViewModel::isEditingRestricted() const {
    return qv::isEditingRestricted(readOnlyInputs());
}

Banner SongDetailViewModel::banner() const {
    return bannerFor(readOnlyInputs());
}

TransportInputs SongDetailViewModel::transportInputs() const {
    const auto& p = *project_;
    TransportInputs in;
    in.isLoaded = p.isLoaded();
    in.isPlaying = p.isPlaying();
    // The engine's paused flag is the project's own; its togglePlayback chooses resume or play.
    in.isRecording = p.isRecording();
    in.isCountingIn = p.isCountingIn();
    in.hasContent = !p.currentState().fragments.empty() || !p.currentState().midiNotes.empty();
    in.hasArmedTracks = p.hasArmedTracks();
    in.hasActiveTracks = !p.currentState().activeTracks().empty();
    in.isEditingRestricted = isEditingRestricted();
    return in;
}

bool SongDetailViewModel::branchActionsEnabled() const {
    return !project_->isRecording() && !project_->isCountingIn();
}

// ---- small operations ----

void SongDetailViewModel::beginSongNameEdit() {
    if (isEditingRestricted()) return;
    setEditedSongName(project_->displayName());
    setIsEditingSongName(true);
}

void SongDetailViewModel::commitSongNameEdit() {
    if (!isEditingRestricted() && editedSongName_ != project_->displayName() && !editedSongName_.empty()) {
        project_->renameSong(editedSongName_);
        save();
    }
    setIsEditingSongName(false);
}

void SongDetailViewModel::cancelSongNameEdit() {
    setEditedSongName(project_->displayName());
    setIsEditingSongName(false);
}

void SongDetailViewModel::addAudioTrack() {
    if (isEditingRestricted()) return;
    setShowingAddTrackMenu(false);
    project_->addTrack(defaultTrackName(false, trackCounter_), 1.0);
    setTrackCounter(trackCounter_ + 1);
    save();
}

void SongDetailViewModel::addMIDITrack() {
    if (isEditingRestricted()) return;
    setShowingAddTrackMenu(false);
    project_->addMIDITrack(defaultTrackName(true, trackCounter_), 0, 0, 1.0);
    setTrackCounter(trackCounter_ + 1);
    save();
}

void SongDetailViewModel::toggleSplitMode() {
    isSplitMode_ = !isSplitMode_;
    emit changed(); // the toggle always notifies
    if (isSplitMode_ && !secondaryBranchName_) {
        const auto current = project_->currentBranchName();
        for (const auto& branch : project_->dag().allBranches())
            if (branch.name != current) {
                setSecondaryBranchName(branch.name);
                break;
            }
    }
}

void SongDetailViewModel::switchBranch(const std::string& name, const SaveAction& onSaveState) {
    if (!branchActionsEnabled() || project_->checkedOutCommitID()) return;
    if (name == project_->currentBranchName()) return;
    project_->stopPlayback();
    if (project_->dag().checkout(name)) project_->updateCurrentState();
    if (onSaveState)
        onSaveState(project_);
    else
        save();
}

void SongDetailViewModel::returnToLatest() {
    if (!branchActionsEnabled()) return;
    project_->returnToLatest();
}

void SongDetailViewModel::revertHere() {
    if (!branchActionsEnabled() || isReadOnlyShare()) return;
    const auto commit = project_->checkedOutCommitID();
    if (!commit) return;
    project_->revertToCommit(*commit);
    save();
}

void SongDetailViewModel::restoreTrack(const Uuid& trackID) {
    if (isEditingRestricted()) return;
    project_->restoreTrack(trackID);
    save();
}

void SongDetailViewModel::changeTempo(double tempo) {
    if (isEditingRestricted()) return;
    project_->setTempo(tempo);
    save();
}

void SongDetailViewModel::confirmDelete(const SaveAction& onDelete) {
    if (onDelete && deleteNameMatches(deleteConfirmationName_, project_->displayName())) onDelete(project_);
    setDeleteConfirmationName({});
    setShowingDeleteConfirmation(false);
}

void SongDetailViewModel::cancelDelete() {
    setDeleteConfirmationName({});
    setShowingDeleteConfirmation(false);
}

// ---- branches and merges ----

bool SongDetailViewModel::createBranch() {
    if (!branchActionsEnabled() || newBranchName_.empty()) return false;
    const std::string name = newBranchName_;
    // The server refuses every change of a song shared to read only, a new branch too.
    if (isReadOnlyShare()) {
        branchNameError_ = "This song is shared with you to read only: you cannot add branches to it.";
        emit changed();
        return false;
    }
    // Refused here, saying why: a branch the sync cannot send would never reach the server.
    if (auto problem = syncNameProblem(name)) {
        branchNameError_ = std::move(problem);
        emit changed();
        return false;
    }
    if (!project_->createBranch(name)) {
        // A refused name keeps the form open and says why, instead of closing without a word.
        branchNameError_ = "Could not create the branch \u201c" + name + "\u201d: the name is taken or not allowed.";
        emit changed();
        return false;
    }
    branchNameError_.reset();
    project_->stopPlayback();
    if (project_->dag().checkout(name)) project_->updateCurrentState();
    save();
    const auto project = project_;
    auto* orchestrator = &sync();
    QTimer::singleShot(0, this, [orchestrator, project] { orchestrator->queueProjectPush(project); });
    setNewBranchName({});
    setShowingCreateBranch(false);
    return true;
}

void SongDetailViewModel::cancelCreateBranch() {
    branchNameError_.reset();
    setShowingCreateBranch(false);
    setNewBranchName({});
}

void SongDetailViewModel::openMergePreview(const std::string& sourceBranch) {
    if (!branchActionsEnabled()) return;
    if (auto preview = project_->makeMergePreview(sourceBranch)) setMergePreview(std::move(preview));
}

void SongDetailViewModel::acceptMerge(const MergePreview& preview, const MergeSelection& selection) {
    // Refused as the Merge button is: the preview and its choices stay for after the recording.
    if (!branchActionsEnabled()) {
        showMergeFailure(mergeFailedText(MergeError::recordingInProgress));
        return;
    }
    auto conflicts = preview.conflicts(selection);
    if (!conflicts.empty()) {
        setPendingMergeSelection(selection);
        setMergeConflicts(std::move(conflicts));
        return;
    }
    whenPendingRequestOpen([this, preview, selection] { commitAcceptedMerge(preview, selection); });
}

void SongDetailViewModel::commitAcceptedMerge(const MergePreview& preview, const MergeSelection& selection) {
    if (!branchActionsEnabled() || !project_->applySelectiveMerge(preview, selection, {})) {
        showMergeFailure(refusedMergeText());
        return;
    }
    save();
    setMergePreview(std::nullopt);
    setShowingMerge(false);
    showMergeProgress("Syncing audio files...");
    auto request = pendingMergeRequestInfo_;
    setPendingMergeRequestInfo(std::nullopt);
    syncAfterMerge("Merge complete from '" + preview.sourceBranch + "'", std::move(request));
}

void SongDetailViewModel::applyResolvedConflicts(const std::vector<Conflict>& resolved) {
    if (!mergePreview_ || !pendingMergeSelection_) return;
    whenPendingRequestOpen([this, resolved] { commitResolvedConflicts(resolved); });
}

void SongDetailViewModel::commitResolvedConflicts(const std::vector<Conflict>& resolved) {
    // A cancel while the request was read leaves nothing to apply.
    if (!mergePreview_ || !pendingMergeSelection_) return;
    if (!branchActionsEnabled() || !project_->applySelectiveMerge(*mergePreview_, *pendingMergeSelection_, resolved)) {
        // The conflict step stays, with the choices made in it.
        setMergeConflicts(resolved);
        showMergeFailure(refusedMergeText());
        return;
    }
    save();
    setMergePreview(std::nullopt);
    setPendingMergeSelection(std::nullopt);
    setMergeConflicts(std::nullopt);
    setShowingMerge(false);
    showMergeProgress("Syncing audio files...");
    auto request = pendingMergeRequestInfo_;
    setPendingMergeRequestInfo(std::nullopt);
    syncAfterMerge("Merge complete with resolved conflicts", std::move(request));
}

void SongDetailViewModel::whenPendingRequestOpen(std::function<void()> merge) {
    const auto request = pendingMergeRequestInfo_;
    if (!request) return merge();
    // One reading at a time: a second click meanwhile would commit the merge twice.
    if (isCheckingMergeRequest_) return;
    setIsCheckingMergeRequest(true);
    // The request may have been rejected or merged elsewhere while its conflicts were being resolved.
    readRequestStatus(*request, [this, request, merge](std::optional<MergeRequestStatus> status,
                                                      const std::string& failure) {
        setIsCheckingMergeRequest(false);
        // Cancelled or replaced meanwhile: that merge is no longer asked for.
        if (pendingMergeRequestInfo_ != request) return;
        if (status == MergeRequestStatus::open) return merge();
        cancelMerge();
        showMergeFailure(notMergedText(status, failure));
    });
}

std::string SongDetailViewModel::refusedMergeText() const {
    if (!branchActionsEnabled()) return mergeFailedText(MergeError::recordingInProgress);
    return "Merge failed: nothing was merged";
}

void SongDetailViewModel::showMergeProgress(std::string text) {
    setMergeMessageIsFailure(false);
    setMergeMessage(std::move(text));
}

void SongDetailViewModel::showMergeFailure(std::string text) {
    setMergeMessageIsFailure(true);
    setMergeMessage(std::move(text));
}

void SongDetailViewModel::cancelMerge() {
    setMergePreview(std::nullopt);
    setPendingMergeSelection(std::nullopt);
    setMergeConflicts(std::nullopt);
    setShowingMerge(false);
    setPendingMergeRequestInfo(std::nullopt);
}

void SongDetailViewModel::cancelMergeConflicts() {
    setMergeConflicts(std::nullopt);
    setPendingMergeSelection(std::nullopt);
}

void SongDetailViewModel::syncAfterMerge(const std::string& completionText, std::optional<ApprovedMergeInfo> request) {
    QPointer<SongDetailViewModel> self(this);
    auto* approvals = &mergeRequests();
    const auto project = project_;
    afterwards(sync().downloadMissingFragments(project), this, [self, approvals, project, completionText, request] {
        if (!self) return;
        self->showMergeProgress(completionText);
        if (!request) return;
        const auto notMarked = [self, project, request] {
            // Approving it again must only ask the server again: the merge is made and kept.
            UnmarkedMerges::add(project->id(), request->mergeRequestID);
            self->showMergeFailure(unmarkedMergeText);
        };
        settle(
            approvals->approveMergeRequest(project->id(), request->mergeRequestID), self.data(),
            [project, request, notMarked](bool approved) {
                if (!approved) return notMarked();
                UnmarkedMerges::remove(project->id(), request->mergeRequestID);
            },
            [notMarked](std::exception_ptr) { notMarked(); });
    });
}

void SongDetailViewModel::readRequestStatus(const ApprovedMergeInfo& info, RequestStatusAnswer then) {
    settle(
        mergeRequests().mergeRequestStatus(project_->id(), info.mergeRequestID), this,
        [then](MergeRequestStatus status) { then(status, {}); },
        [then](std::exception_ptr error) { then(std::nullopt, describeError(error)); });
}

void SongDetailViewModel::mergeApprovedRequest(const ApprovedMergeInfo& info) {
    if (!branchActionsEnabled() || isCheckingMergeRequest_) return;
    if (UnmarkedMerges::contains(project_->id(), info.mergeRequestID)) return markMerged(info);
    const std::string startedOn = project_->currentBranchName();
    // The collaborator's branch is fetched before it is merged: the sync takes over a branch that is
    // only on the server, and brings level the branch it syncs, which is the current one.
    if (startedOn != info.sourceBranch && project_->dag().getBranch(info.sourceBranch)) {
        project_->stopPlayback();
        if (project_->dag().checkout(info.sourceBranch)) project_->updateCurrentState();
    }
    setIsCheckingMergeRequest(true);
    // Whatever the sync answers (signed out, offline), the merge goes on with what is here. No line
    // meanwhile: the message line's time on screen starts with its first message. The request is read
    // last, just before the merge: it may have been rejected or merged elsewhere since it was shown.
    afterwards(sync().syncProject(project_), this, [this, info, startedOn] {
        readRequestStatus(info, [this, info, startedOn](std::optional<MergeRequestStatus> status,
                                                        const std::string& failure) {
            setIsCheckingMergeRequest(false);
            if (status == MergeRequestStatus::open) return mergeFetchedRequest(info, startedOn);
            if (branchActionsEnabled() && project_->currentBranchName() != startedOn) {
                project_->stopPlayback();
                if (project_->dag().checkout(startedOn)) project_->updateCurrentState();
            }
            showMergeFailure(notMergedText(status, failure));
        });
    });
}

void SongDetailViewModel::markMerged(const ApprovedMergeInfo& info) {
    setIsCheckingMergeRequest(true);
    const Uuid songID = project_->id();
    auto* approvals = &mergeRequests();
    readRequestStatus(info, [this, info, songID, approvals](std::optional<MergeRequestStatus> status,
                                                           const std::string& failure) {
        if (status == MergeRequestStatus::open) {
            settle(
                approvals->approveMergeRequest(songID, info.mergeRequestID), this,
                [this, info, songID](bool approved) {
                    setIsCheckingMergeRequest(false);
                    if (!approved) return showMergeFailure(unmarkedMergeText);
                    UnmarkedMerges::remove(songID, info.mergeRequestID);
                    showMergeProgress(markedMergedText);
                },
                [this](std::exception_ptr) {
                    setIsCheckingMergeRequest(false);
                    showMergeFailure(unmarkedMergeText);
                });
            return;
        }
        setIsCheckingMergeRequest(false);
        if (!status) return showMergeFailure(unmarkedMergeText + " (" + failure + ")");
        // Closed on the server: there is nothing left to mark.
        UnmarkedMerges::remove(songID, info.mergeRequestID);
        if (*status == MergeRequestStatus::merged) return showMergeProgress(markedMergedText);
        showMergeFailure("This merge request was rejected after it was merged here; the merge stays here");
    });
}

void SongDetailViewModel::mergeFetchedRequest(const ApprovedMergeInfo& info, const std::string& startedOn) {
    auto& dag = project_->dag();
    const auto checkout = [&](const std::string& branch) {
        if (dag.currentBranchName() == branch) return;
        project_->stopPlayback();
        if (dag.checkout(branch)) project_->updateCurrentState();
    };
    // A recording started during the fetch keeps its branch; the request stays open.
    if (!branchActionsEnabled()) return showMergeFailure(mergeFailedText(MergeError::recordingInProgress));
    // A missing target would silently merge into whatever branch is current.
    for (const auto* branch : {&info.sourceBranch, &info.targetBranch})
        if (!dag.getBranch(*branch)) {
            checkout(startedOn);
            return showMergeFailure("Merge failed: the branch '" + *branch + "' was not found");
        }
    checkout(info.targetBranch);
    const MergeResult result = project_->mergeBranch(info.sourceBranch);
    std::visit(
        [&](const auto& outcome) {
            using T = std::decay_t<decltype(outcome)>;
            if constexpr (std::is_same_v<T, MergeResult::conflicts>) {
                setPendingMergeRequestInfo(info);
                setMergePreview(project_->makeMergePreview(info.sourceBranch));
                showMergeProgress("Merge has conflicts - please resolve");
            } else if constexpr (std::is_same_v<T, MergeResult::failure>) {
                showMergeFailure(mergeFailedText(outcome.error));
            } else {
                save();
                showMergeProgress("Syncing audio files...");
                syncAfterMerge("Merged '" + info.sourceBranch + "' into '" + info.targetBranch + "'", info);
            }
        },
        result.value());
}

// ---- remote conflicts ----

void SongDetailViewModel::offerLibraryConflicts() {
    // A library that can tell of new conflicts is alive while its connection is.
    if (library_ && libraryConflicts_) takeConflictsFrom(*library_);
}

void SongDetailViewModel::takeConflictsFrom(SongLibraryAccess& library) {
    // A merge under a take being recorded would move the head beneath it.
    if (!branchActionsEnabled()) return;
    auto set = library.takeSongConflicts(project_->id());
    if (set && !showingConflictResolution_) presentRemoteConflicts(std::move(*set));
}

void SongDetailViewModel::presentRemoteConflicts(RemoteMergeConflictSet set) {
    setPendingConflictProject(project_);
    setPendingConflictSet(set);
    setConflictViewModel(std::make_shared<ConflictResolutionViewModel>(std::move(set)));
    setShowingConflictResolution(true);
}

void SongDetailViewModel::completeRemoteMerge(const RemoteMergeConflictSet& resolved) {
    // One completion at a time: a second click while the first runs would make a second commit.
    if (isCompletingRemoteMerge_ || !pendingConflictProject_) return;
    setIsCompletingRemoteMerge(true);
    const auto generation = ++remoteMergeGeneration_;
    QPointer<SongDetailViewModel> self(this);
    const auto project = pendingConflictProject_;
    sync()
        .completeMerge(project, resolved)
        .onFailed([](const std::exception&) {
            return std::optional<SyncOrchestrator::CompleteMergeError>(SyncOrchestrator::CompleteMergeError::mergeFailed);
        })
        .then(this, [self, generation, project](std::optional<SyncOrchestrator::CompleteMergeError> error) {
            if (!self) return;
            // A cancel while this ran discards its result.
            if (generation != self->remoteMergeGeneration_) return;
            self->setIsCompletingRemoteMerge(false);
            if (error) {
                self->logger.error("Failed to complete merge: " + std::string(toString(*error)));
                return;
            }
            self->setShowingConflictResolution(false);
            self->setPendingConflictSet(std::nullopt);
            self->setPendingConflictProject(nullptr);
            self->setConflictViewModel(nullptr);
            project->refreshFromDisk();
        });
}

void SongDetailViewModel::cancelConflictResolution() {
    ++remoteMergeGeneration_;
    setIsCompletingRemoteMerge(false);
    sync().clearPendingConflicts();
    setShowingConflictResolution(false);
    setPendingConflictSet(std::nullopt);
    setPendingConflictProject(nullptr);
    setConflictViewModel(nullptr);
}

// ---- recording ----

void SongDetailViewModel::handleRecordTap() {
    if (project_->isRecording()) {
        recording_->stopRecording();
        save();
    } else if (project_->isCountingIn() || awaitingCountIn_) {
        cancelCountIn();
    } else if (!isEditingRestricted()) {
        startCountIn();
    }
}

void SongDetailViewModel::startCountIn() {
    setCountInBeat(4);
    setCountInPulse(1.0);
    awaitingCountIn_ = true;
    recording_->prepareRecordingSession();
    // The clock runs only while the project counts in; a late permission answer starts it then.
    if (project_->isCountingIn())
        startBeatClock();
    else if (recording_->recordingError())
        awaitingCountIn_ = false; // refused at once: no answer is awaited, the next tap starts afresh
}

void SongDetailViewModel::projectCountingInChanged() {
    if (project_->isCountingIn()) {
        if (awaitingCountIn_ && !services_.beatClock->isRunning()) startBeatClock();
    } else {
        awaitingCountIn_ = false;
        services_.beatClock->stop();
        offerLibraryConflicts();
    }
}

void SongDetailViewModel::startBeatClock() {
    const double interval = 60.0 / project_->tempo();
    QPointer<SongDetailViewModel> self(this);
    services_.beatClock->start(interval, [self] {
        if (self) self->countInTick();
    });
    emit changed();
}

void SongDetailViewModel::countInTick() {
    countInBeat_ -= 1;
    countInPulse_ = 1.3;
    emit changed(); // the beat always notifies
    QPointer<SongDetailViewModel> self(this);
    QTimer::singleShot(100, this, [self] {
        if (self) self->setCountInPulse(1.0);
    });
    if (countInBeat_ <= 0) {
        services_.beatClock->stop();
        awaitingCountIn_ = false;
        if (project_->isCountingIn()) recording_->beginRecordingCapture();
        emit changed();
    }
}

void SongDetailViewModel::cancelCountIn() {
    services_.beatClock->stop();
    awaitingCountIn_ = false;
    recording_->cancelPreparedRecording();
    emit changed();
}

bool SongDetailViewModel::isCountInClockRunning() const {
    return services_.beatClock->isRunning();
}

// ---- export ----

void SongDetailViewModel::beginMixExport() {
    if (isExporting_ || project_->currentState().tracks.empty()) return;
    QPointer<SongDetailViewModel> self(this);
    services_.savePanel->ask(services_.panelParent, project_->suggestedMixExportFilename(),
                             [self](std::optional<std::filesystem::path> file) {
                                 if (self && file) self->runMixExport(*file);
                             });
}

void SongDetailViewModel::beginTrackExport(const Uuid& trackID) {
    if (isExporting_) return;
    QPointer<SongDetailViewModel> self(this);
    services_.savePanel->ask(services_.panelParent, project_->suggestedTrackExportFilename(trackID),
                             [self, trackID](std::optional<std::filesystem::path> file) {
                                 if (self && file) self->runTrackExport(trackID, *file);
                             });
}

void SongDetailViewModel::runMixExport(const std::filesystem::path& destination) {
    if (isExporting_) return;
    SongProject::ExportJob job;
    std::optional<std::string> refusal;
    try {
        job = project_->mixExportJob(destination, true);
    } catch (const std::exception& e) {
        refusal = e.what();
    }
    runExport(std::move(job), std::move(refusal));
}

void SongDetailViewModel::runTrackExport(const Uuid& trackID, const std::filesystem::path& destination) {
    if (isExporting_) return;
    SongProject::ExportJob job;
    std::optional<std::string> refusal;
    try {
        job = project_->trackExportJob(trackID, destination);
    } catch (const std::exception& e) {
        refusal = e.what();
    }
    runExport(std::move(job), std::move(refusal));
}

void SongDetailViewModel::setExportProgress(double value) {
    if (exportProgress_ == value) return;
    exportProgress_ = value;
    emit exportProgressChanged();
}

std::optional<SongDetailViewModel::ImportProgress> SongDetailViewModel::importProgress() const {
    const auto& running = project_->audioImport();
    if (!running) return std::nullopt;
    return ImportProgress{"Importing \u201c" + running->fileName + "\u201d\u2026", std::clamp(running->progress, 0.0, 1.0)};
}

void SongDetailViewModel::runExport(SongProject::ExportJob job, std::optional<std::string> refusal) {
    setIsExporting(true);
    setExportProgress(0);
    QPointer<SongDetailViewModel> self(this);
    if (refusal) {
        // Refused before anything rendered: ended as a failed export is, one step later.
        QTimer::singleShot(0, this, [self, refusal] {
            if (!self) return;
            self->setIsExporting(false);
            self->setExportProgress(0);
            self->setExportError(refusal);
        });
        return;
    }
    // Reports and the end come from the worker; each becomes its own main-thread step, and one that
    // arrives after this view model is gone is dropped there (the application object outlives them
    // all). The end is posted after the reports: a continuation attached to a job that had already
    // ended ran at once, inside this call and before them.
    const auto onMainThread = [self](std::function<void(SongDetailViewModel&)> step) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, step = std::move(step)] {
                if (self) step(*self);
            },
            Qt::QueuedConnection);
    };
    const ExportProgressHandler progress = [onMainThread](const ExportProgress& report) {
        const double fraction = exportFraction(report.done(), report.total);
        onMainThread([fraction](SongDetailViewModel& vm) { vm.setExportProgress(fraction); });
    };
    QThreadPool::globalInstance()->start([job = std::move(job), progress, onMainThread] {
        std::optional<std::string> failure;
        try {
            job(progress);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "The export failed";
        }
        onMainThread([failure](SongDetailViewModel& vm) {
            vm.setIsExporting(false);
            vm.setExportProgress(0);
            if (failure) vm.setExportError(failure);
        });
    });
}

// ---- loading ----

void SongDetailViewModel::startLoading(SongLibraryAccess* library) {
    setIsLoading(true);
    project_->setIsLoaded(false);
    project_->syncPlaybackState();
    // Bound to this view model: a screen given another song drops it, and the wait ends there.
    QTimer::singleShot(50, this, [this, library] { finishLoading(library); });
}

void SongDetailViewModel::finishLoading(SongLibraryAccess* library) {
    setIsLoading(false);
    // A take cut off when the program last ended is made now, saved and synced as a stop's is.
    if (onSave_)
        project_->recoverInterruptedTakes([this] {
            save();
            if (saveError()) throw Error(*saveError());
        });
    project_->setIsLoaded(true);
    project_->preparePlaybackIfNeeded();
    // The spectrum window's play/pause acts on this song, and on nothing once it has closed.
    SpectrumDataProvider::shared().setOnTogglePlayback([weak = std::weak_ptr<SongProject>(project_)] {
        if (const auto project = weak.lock()) project->togglePlayback();
    });
    // The analyzer shows this song while it plays, and clears on stop. Another engine (another
    // song's, a preview) never draws on it, and clears it only while this song is silent.
    AudioPlaybackService::setProgramSpectrumHandler(
        [weak = std::weak_ptr<SongProject>(project_)](const AudioPlaybackService& source, const auto& bands) {
            const auto project = weak.lock();
            const bool playing = project && project->isPlaying();
            const bool ours = project && project->playsThrough(source);
            if (bands.empty() ? (ours || !playing) : (ours && playing))
                SpectrumDataProvider::shared().setSpectrumData(bands);
        });
    if (library) {
        library_ = library;
        disconnect(libraryConflicts_);
        // Conflicts a sync finds while the song is open are offered at once, not at its next opening.
        libraryConflicts_ = library->watchSongConflicts(this, [this] { offerLibraryConflicts(); });
        takeConflictsFrom(*library);
    }
    if (project_->hasUnknownEvents()) setShowingUpdateRequired(true);
}

void SongDetailViewModel::leave() {
    if (project_->isCountingIn() || awaitingCountIn_) cancelCountIn();
    project_->setIsLoaded(false);
}

} // namespace qv
