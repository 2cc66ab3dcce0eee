#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SongScreenRules.h"
#include "SongScreenServices.h"
#include "log/Logger.h"
#include "audio/AudioExportService.h"
#include "collab/SharedSongs.h"
#include "history/merge/ConflictResolutionViewModel.h"
#include "project/merge/MergePreview.h"
#include "project/merge/MergeSelection.h"
#include "sync/SyncServices.h"
#include "vcs/RemoteMergeConflictSet.h"

namespace qv {

class SongProject;

// The services of one screen; any left empty is the shared or default one.
struct SongDetailServices {
    SyncOrchestrator* sync = nullptr;
    MergeRequestService* mergeRequests = nullptr;
    RecordingControl* recording = nullptr; // none: the project records
    std::shared_ptr<BeatClock> beatClock;  // none: a timer
    std::shared_ptr<ExportSavePanel> savePanel; // none: the file dialog
    QWidget* panelParent = nullptr;
};

// Everything about one open song screen that is not the song: sheets, the branch and merge flows,
// the count-in, the export. It belongs to one song for its whole life, so nothing typed or
// previewed for one song ever applies to another; the screen makes a new one for another song.
// Equal assignments store silently; every other one emits `changed`.
class SongDetailViewModel : public QObject {
    Q_OBJECT
public:
    using SaveAction = std::function<void(const std::shared_ptr<SongProject>&)>;
    using Services = SongDetailServices;

    SongDetailViewModel(std::shared_ptr<SongProject> project, std::optional<SharedSongInfo> sharedSongInfo,
                        SaveAction onSave, Services services = {}, QObject* parent = nullptr);
    ~SongDetailViewModel() override;

    const std::shared_ptr<SongProject>& project() const { return project_; }
    const std::optional<SharedSongInfo>& sharedSongInfo() const { return sharedSongInfo_; }
    const Logger logger{"Sync"};

#define QV_VM_FIELD(Type, name, setter, init)                                                                  \
public:                                                                                                        \
    const Type& name() const { return name##_; }                                                              \
    void setter(Type value) {                                                                                  \
        if (name##_ == value) return;                                                                          \
        name##_ = std::move(value);                                                                            \
        emit changed();                                                                                        \
    }                                                                                                          \
                                                                                                               \
private:                                                                                                       \
    Type name##_ = init;
// Types without equality always notify.
#define QV_VM_VALUE(Type, name, setter)                                                                        \
public:                                                                                                        \
    const Type& name() const { return name##_; }                                                              \
    void setter(Type value) {                                                                                  \
        name##_ = std::move(value);                                                                            \
        emit changed();                                                                                        \
    }                                                                                                          \
                                                                                                               \
private:                                                                                                       \
    Type name##_{};

    QV_VM_FIELD(std::string, newBranchName, setNewBranchName, {})
    QV_VM_FIELD(bool, showingCreateBranch, setShowingCreateBranch, false)
    QV_VM_FIELD(bool, showingMerge, setShowingMerge, false)
    QV_VM_FIELD(std::optional<std::string>, mergeMessage, setMergeMessage, std::nullopt)
    // Whether the merge message tells of a failure (drawn red) rather than progress or success.
    QV_VM_FIELD(bool, mergeMessageIsFailure, setMergeMessageIsFailure, false)
    QV_VM_VALUE(std::optional<MergePreview>, mergePreview, setMergePreview)
    QV_VM_VALUE(std::optional<MergeSelection>, pendingMergeSelection, setPendingMergeSelection)
    QV_VM_VALUE(std::optional<std::vector<Conflict>>, mergeConflicts, setMergeConflicts)
    QV_VM_FIELD(bool, showingCommits, setShowingCommits, false)
    QV_VM_FIELD(bool, showingShareModal, setShowingShareModal, false)
    QV_VM_FIELD(bool, showingMergeRequests, setShowingMergeRequests, false)
    QV_VM_FIELD(std::optional<ApprovedMergeInfo>, pendingMergeRequestInfo, setPendingMergeRequestInfo, std::nullopt)
    QV_VM_FIELD(bool, isEditingSongName, setIsEditingSongName, false)
    QV_VM_FIELD(std::string, editedSongName, setEditedSongName, {})
    QV_VM_FIELD(bool, showingUnavailablePlugins, setShowingUnavailablePlugins, false)
    QV_VM_FIELD(bool, showingUpdateRequired, setShowingUpdateRequired, false)
    QV_VM_FIELD(bool, showingDeleteConfirmation, setShowingDeleteConfirmation, false)
    QV_VM_FIELD(std::string, deleteConfirmationName, setDeleteConfirmationName, {})
    QV_VM_FIELD(bool, isSplitMode, setIsSplitMode, false)
    QV_VM_FIELD(std::optional<std::string>, secondaryBranchName, setSecondaryBranchName, std::nullopt)
    QV_VM_FIELD(bool, isMixerMode, setIsMixerMode, false)
    QV_VM_FIELD(bool, isExporting, setIsExporting, false)
    QV_VM_FIELD(std::optional<std::string>, exportError, setExportError, std::nullopt)
    // Why the last save failed; cleared by the next save that succeeds.
    QV_VM_FIELD(std::optional<std::string>, saveError, setSaveError, std::nullopt)
    // Why the last import changed nothing; shown until dismissed.
    QV_VM_FIELD(std::optional<std::string>, importError, setImportError, std::nullopt)
    // Why the last vocal isolation could not run; shown until dismissed or the next one starts.
    QV_VM_FIELD(std::optional<std::string>, isolationError, setIsolationError, std::nullopt)
    QV_VM_FIELD(bool, showingDAGViewer, setShowingDAGViewer, false)
    QV_VM_FIELD(bool, showingAddTrackMenu, setShowingAddTrackMenu, false)
    QV_VM_FIELD(bool, showingConflictResolution, setShowingConflictResolution, false)
    QV_VM_VALUE(std::optional<RemoteMergeConflictSet>, pendingConflictSet, setPendingConflictSet)
    QV_VM_VALUE(std::shared_ptr<SongProject>, pendingConflictProject, setPendingConflictProject)
    QV_VM_VALUE(std::shared_ptr<ConflictResolutionViewModel>, conflictViewModel, setConflictViewModel)
    QV_VM_FIELD(bool, isLoading, setIsLoading, true)
    QV_VM_FIELD(int, countInBeat, setCountInBeat, 4)
    QV_VM_FIELD(double, countInPulse, setCountInPulse, 1.0)
    QV_VM_FIELD(int, trackCounter, setTrackCounter, 1)
    QV_VM_FIELD(bool, isCompletingRemoteMerge, setIsCompletingRemoteMerge, false)
    // A merge that carries a merge request waits while the request's status is read from the server.
    QV_VM_FIELD(bool, isCheckingMergeRequest, setIsCheckingMergeRequest, false)
#undef QV_VM_FIELD
#undef QV_VM_VALUE

public:
    // The running export's progress, 0 to 1; it notifies on its own signal, so the screen moves
    // its bar without rebuilding.
    double exportProgress() const { return exportProgress_; }
    void setExportProgress(double value);
    // The audio import running in the background, from the song; it notifies on its own signal too.
    struct ImportProgress {
        std::string text; // "Importing “name”…"
        double progress = 0.0;
    };
    std::optional<ImportProgress> importProgress() const;

    // ---- rules ----
    ReadOnlyInputs readOnlyInputs() const;
    bool isEditingRestricted() const;
    Banner banner() const;
    TransportInputs transportInputs() const;
    // Branch picker, New Branch, Merge, history checkout and revert wait while recording or
    // counting in.
    bool branchActionsEnabled() const;

    // ---- small operations ----
    void beginSongNameEdit();
    void commitSongNameEdit();
    // Leaves the name as it was: the typed text is dropped, nothing is committed.
    void cancelSongNameEdit();
    void addAudioTrack();
    void addMIDITrack();
    void toggleSplitMode();
    void switchBranch(const std::string& name, const SaveAction& onSaveState);
    void returnToLatest();
    void revertHere();
    void restoreTrack(const Uuid& trackID);
    void changeTempo(double tempo);
    void confirmDelete(const SaveAction& onDelete);
    void cancelDelete();

    // ---- branches and merges ----
    // False with a message in `branchNameError` when the sync could not send the name, the history
    // refuses it or the song is shared with the user to read only; the form stays.
    bool createBranch();
    const std::optional<std::string>& branchNameError() const { return branchNameError_; }
    void cancelCreateBranch();
    void openMergePreview(const std::string& sourceBranch);
    // Both refuse while recording or counting in, and say so in `mergeMessage`; a refused merge
    // keeps the preview, the selection and the conflict choices. One that carries a merge request
    // reads the request from the server first: one closed meanwhile ends the merge with nothing
    // committed.
    void acceptMerge(const MergePreview& preview, const MergeSelection& selection);
    void applyResolvedConflicts(const std::vector<Conflict>& resolved);
    void cancelMerge();
    void cancelMergeConflicts();
    // After a merge: the missing audio, then the request's approval, if any. A failed approval leaves
    // the request among the UnmarkedMerges and says so.
    void syncAfterMerge(const std::string& completionText, std::optional<ApprovedMergeInfo> request);
    // Brings the request's source branch as the server has it first (it may not be here yet, or be
    // behind), reads the request from the server, and merges the source into the target branch only
    // while the request is still open; the user's branch stays current when it fails. A request
    // merged here whose approval failed is only approved again.
    void mergeApprovedRequest(const ApprovedMergeInfo& info);

    // ---- remote conflicts ----
    void presentRemoteConflicts(RemoteMergeConflictSet set);
    // Shows the song's conflicts the library holds, at once unless the song is recording or counting
    // in (then once it stops); a set arriving while the sheet is open is already shown by it.
    void offerLibraryConflicts();
    void completeRemoteMerge(const RemoteMergeConflictSet& resolved);
    void cancelConflictResolution();

    // ---- recording ----
    void handleRecordTap();
    void startCountIn();
    void countInTick();
    void cancelCountIn();
    bool isCountInClockRunning() const;
    RecordingControl& recording() const { return *recording_; }

    // ---- export ----
    void beginMixExport();
    void beginTrackExport(const Uuid& trackID);
    void runMixExport(const std::filesystem::path& destination);
    void runTrackExport(const Uuid& trackID, const std::filesystem::path& destination);

    // ---- loading ----
    // Shows the placeholder for 50 ms, then the screen; a view model destroyed meanwhile stops there.
    void startLoading(SongLibraryAccess* library);
    void finishLoading(SongLibraryAccess* library);
    // The screen is going away: a count-in is cancelled, the song is no longer loaded.
    void leave();

signals:
    void changed();
    void exportProgressChanged();
    void importProgressChanged();
    void mergeMessageShown();

private:
    SyncOrchestrator& sync() const;
    MergeRequestService& mergeRequests() const;
    void save() const;
    std::string refusedMergeText() const;
    void showMergeProgress(std::string text);
    void showMergeFailure(std::string text);
    void mergeFetchedRequest(const ApprovedMergeInfo& info, const std::string& startedOn);
    // Hands `then` the request's status on the server, or (status absent) why it could not be read.
    using RequestStatusAnswer = std::function<void(std::optional<MergeRequestStatus>, const std::string&)>;
    void readRequestStatus(const ApprovedMergeInfo& info, RequestStatusAnswer then);
    // Runs `merge` at once without a pending merge request; with one, once the server says it is still
    // open; else ends the merge.
    void whenPendingRequestOpen(std::function<void()> merge);
    void commitAcceptedMerge(const MergePreview& preview, const MergeSelection& selection);
    void commitResolvedConflicts(const std::vector<Conflict>& resolved);
    // The approval again of a request merged here whose approval failed; nothing is merged.
    void markMerged(const ApprovedMergeInfo& info);
    bool isReadOnlyShare() const;
    void takeConflictsFrom(SongLibraryAccess& library);
    // Runs the job on a worker; a refusal made before it (no job) ends the export as a failure.
    void runExport(std::function<void(const ExportProgressHandler&)> job, std::optional<std::string> refusal);
    void startBeatClock();
    void projectCountingInChanged();

    std::shared_ptr<SongProject> project_;
    std::optional<SharedSongInfo> sharedSongInfo_;
    SaveAction onSave_;
    Services services_;
    std::unique_ptr<RecordingControl> ownRecording_;
    RecordingControl* recording_ = nullptr;
    std::optional<std::string> branchNameError_;
    bool awaitingCountIn_ = false;
    SongLibraryAccess* library_ = nullptr; // from the loading on
    QMetaObject::Connection libraryConflicts_;
    std::uint64_t remoteMergeGeneration_ = 0;
    double exportProgress_ = 0.0;
};

} // namespace qv
