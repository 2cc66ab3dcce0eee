#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "SongScreenDoubles.h"
#include "UnsendableBranchNames.h"
#include "history/merge/MergeDiffPreviewModel.h"
#include "song/SongDetailViewModel.h"

namespace qv::test {
namespace {

// An approval goes through several steps, each a turn of the event loop (the sync, the request's
// status, the download, the approval): all of them, the doubles answering at once.
void runQueued() {
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

class ViewModel : public ::testing::Test {
protected:
    Doubles d;
    std::shared_ptr<FakeExporter> ownedExporter = std::make_shared<FakeExporter>();
    FakeExporter& exporter = *ownedExporter;
    FakeSync sync;
    FakeMergeRequests approvals;
    std::shared_ptr<VirtualBeatClock> clock = std::make_shared<VirtualBeatClock>();
    std::shared_ptr<FakeSavePanel> panel = std::make_shared<FakeSavePanel>();
    std::shared_ptr<SongProject> project;
    std::unique_ptr<FakeRecording> recording;
    std::unique_ptr<SongDetailViewModel> vm;
    int saves = 0;

    void SetUp() override { open(); }

    void open(std::optional<SharedSongInfo> shared = std::nullopt, bool withAudio = false) {
        auto services = d.services();
        services.exporter = ownedExporter;
        vm.reset();
        saves = 0;
        SongDetailViewModel::Services s;
        s.sync = &sync;
        s.mergeRequests = &approvals;
        s.beatClock = clock;
        s.savePanel = panel;
        project = std::shared_ptr<SongProject>(SongProject::initNewSong("Demo", kUser, 120.0, services).release());
        if (withAudio)
            seed(*project, {DAWEvent::trackAdded{ids::audioTrack, project->id(), "Lead/Vox", 0, 0.8, Date{1}, TrackColor::cyan},
                            DAWEvent::takeAdded{ids::audioTake, ids::audioTrack, "Take 1", 0.0},
                            DAWEvent::takeSelected{ids::audioTrack, ids::audioTake},
                            DAWEvent::clipAdded{ids::clip, ids::audioTake, 0.0, 1.0},
                            DAWEvent::fragmentAdded{ids::fragment, ids::clip, "frag.wav", 0.0, 1.0}});
        recording = std::make_unique<FakeRecording>(*project);
        s.recording = recording.get();
        vm = std::make_unique<SongDetailViewModel>(project, shared, [this](const auto&) { ++saves; }, s);
    }

    // A second branch "feature" whose track volume differs from main's; both changed since the
    // branch point when `conflict` is set.
    Uuid branchWithVolumeChange(bool conflict) {
        project->addTrack("Bass", 1.0);
        const Uuid track = project->currentState().tracks.begin()->first;
        EXPECT_TRUE(project->createBranch("feature"));
        EXPECT_TRUE(project->checkoutBranch("feature"));
        project->setTrackVolume(track, 0.5);
        EXPECT_TRUE(project->checkoutBranch("main"));
        if (conflict) project->setTrackVolume(track, 0.25);
        return track;
    }
    CommitID branchHead(const std::string& branch) const { return project->dag().getBranch(branch)->headCommitID; }
};

// Catches: equal assignments re-rendering the screen, or the split toggle failing to notify.
TEST_F(ViewModel, EqualAssignmentsDoNotNotify) {
    QSignalSpy spy(vm.get(), &SongDetailViewModel::changed);
    vm->setShowingMerge(false);
    vm->setNewBranchName("");
    vm->setCountInBeat(4);
    EXPECT_EQ(spy.count(), 0);
    vm->setShowingMerge(true);
    vm->setShowingMerge(true);
    EXPECT_EQ(spy.count(), 1);
    vm->toggleSplitMode();
    EXPECT_GE(spy.count(), 2);
}

// Catches: the split view picking the current branch, or forgetting its choice.
TEST_F(ViewModel, SplitModeRemembersTheFirstOtherBranch) {
    vm->toggleSplitMode();
    EXPECT_TRUE(vm->isSplitMode());
    EXPECT_FALSE(vm->secondaryBranchName()) << "one branch: nothing to compare";
    vm->toggleSplitMode();
    ASSERT_TRUE(project->createBranch("b-two"));
    ASSERT_TRUE(project->createBranch("a-one"));
    vm->toggleSplitMode();
    EXPECT_EQ(vm->secondaryBranchName(), "a-one");
    vm->toggleSplitMode();
    ASSERT_TRUE(project->checkoutBranch("a-one"));
    vm->toggleSplitMode();
    EXPECT_EQ(vm->secondaryBranchName(), "a-one") << "kept across toggles";
}

// Catches: a counter per kind, a counter from the song's tracks, or a missing save.
TEST_F(ViewModel, DefaultTrackNamesShareOneCounter) {
    vm->addAudioTrack();
    vm->addAudioTrack();
    vm->addMIDITrack();
    std::vector<std::string> names;
    for (const auto& t : mixerOrder(project->currentState()))
        names.push_back(t.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Audio 1", "Audio 2", "MIDI 3"}));
    EXPECT_EQ(saves, 3);
}

// Catches: renames of an unchanged or empty name, or trimming the typed name.
TEST_F(ViewModel, SongNameEdits) {
    const auto commits = commitCount(*project);
    vm->beginSongNameEdit();
    EXPECT_TRUE(vm->isEditingSongName());
    vm->commitSongNameEdit();
    vm->beginSongNameEdit();
    vm->setEditedSongName("");
    vm->commitSongNameEdit();
    EXPECT_EQ(commitCount(*project), commits);
    EXPECT_EQ(saves, 0);
    EXPECT_FALSE(vm->isEditingSongName());
    vm->beginSongNameEdit();
    vm->setEditedSongName("  ");
    vm->commitSongNameEdit();
    EXPECT_EQ(project->displayName(), "  ");
    EXPECT_EQ(saves, 1);
}

// Catches: a refused branch name closing the form silently, or a created branch not switched to,
// saved and pushed.
TEST_F(ViewModel, CreateBranchSwitchesSavesAndQueuesThePush) {
    vm->setShowingCreateBranch(true);
    vm->setNewBranchName("idea");
    EXPECT_TRUE(vm->createBranch());
    drainEvents();
    EXPECT_EQ(project->currentBranchName(), "idea");
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(sync.pushes, 1);
    EXPECT_FALSE(vm->showingCreateBranch());
    EXPECT_EQ(vm->newBranchName(), "");

    vm->setShowingCreateBranch(true);
    vm->setNewBranchName("main");
    EXPECT_FALSE(vm->createBranch());
    drainEvents();
    EXPECT_TRUE(vm->showingCreateBranch()) << "the form stays with its message";
    EXPECT_EQ(vm->newBranchName(), "main");
    ASSERT_TRUE(vm->branchNameError());
    EXPECT_NE(vm->branchNameError()->find("main"), std::string::npos);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(sync.pushes, 1);
}

// Catches: a branch made under a name the sync can never send (its queued push then failing for ever
// and holding back the song's later uploads), a refusal that does not say why, or names with slashes
// and dots that do travel refused with them.
TEST_F(ViewModel, ABranchNameTheSyncCannotSendIsRefusedSayingWhy) {
    for (const auto& [name, reason] : unsendableBranchNames()) {
        SCOPED_TRACE(name.substr(0, 8));
        vm->setShowingCreateBranch(true);
        vm->setNewBranchName(name);
        EXPECT_FALSE(vm->createBranch());
        drainEvents();
        EXPECT_EQ(vm->branchNameError(), reason);
        EXPECT_TRUE(vm->showingCreateBranch()) << "the form stays with its message";
        EXPECT_FALSE(project->createBranch(name)) << "the song refuses it too";
        EXPECT_EQ(project->branches().size(), 1u);
    }
    EXPECT_EQ(project->currentBranchName(), "main");
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(sync.pushes, 0);
    for (const std::string name : {"feature/x", "v1.2", "..a", "a./b..", "b/c d"}) {
        SCOPED_TRACE(name);
        vm->setShowingCreateBranch(true);
        vm->setNewBranchName(name);
        EXPECT_TRUE(vm->createBranch());
        EXPECT_EQ(vm->branchNameError(), std::nullopt);
        EXPECT_EQ(project->currentBranchName(), name);
    }
}

// Catches: merge-request approvals merging into the wrong branch, approving on failures or
// conflicts, or saving when nothing was merged.
TEST_F(ViewModel, MergeRequestOutcomesOnARealHistory) {
    struct Row {
        const char* name;
        bool conflict;
        std::string source, target;
        bool startOnOtherBranch;
        std::string message;
        int saves;
        std::vector<std::string> approved;
        std::string branchAfter;
    };
    const Row rows[] = {
        {"target current", false, "feature", "main", false, "Merged 'feature' into 'main'", 1, {"mr"}, "main"},
        {"target other", false, "feature", "main", true, "Merged 'feature' into 'main'", 1, {"mr"}, "main"},
        {"target missing", false, "feature", "gone", false, "Merge failed: the branch 'gone' was not found", 0, {}, "main"},
        {"source missing", false, "gone", "main", false, "Merge failed: the branch 'gone' was not found", 0, {}, "main"},
        {"conflicts", true, "feature", "main", false, "Merge has conflicts - please resolve", 0, {}, "main"},
        {"up to date", false, "main", "feature", false, "Merged 'main' into 'feature'", 1, {"mr"}, "feature"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        open();
        approvals.approved.clear();
        saves = 0;
        branchWithVolumeChange(row.conflict);
        if (row.startOnOtherBranch) { ASSERT_TRUE(project->checkoutBranch("feature")); }
        vm->mergeApprovedRequest({"mr", row.source, row.target});
        runQueued();
        EXPECT_EQ(vm->mergeMessage(), row.message);
        EXPECT_EQ(vm->mergeMessageIsFailure(), row.message.rfind("Merge failed", 0) == 0) << "drawn red or green";
        EXPECT_EQ(saves, row.saves);
        EXPECT_EQ(approvals.approved, row.approved);
        EXPECT_EQ(project->currentBranchName(), row.branchAfter);
        if (row.conflict) {
            EXPECT_TRUE(vm->mergePreview());
            EXPECT_EQ(vm->pendingMergeRequestInfo(), (ApprovedMergeInfo{"mr", "feature", "main"}));
            vm->cancelMerge();
            runQueued();
            EXPECT_TRUE(approvals.approved.empty()) << "a cancelled preview approves nothing";
        }
    }
}

// Catches: an approval that merges what is here before fetching (a source branch only on the
// server fails as "not found"), or one that syncs another branch than the source, leaving a source
// that is here but behind the server merged without its latest commits.
TEST_F(ViewModel, AnApprovalFetchesItsSourceBranchBeforeMerging) {
    for (const bool here : {false, true}) {
        SCOPED_TRACE(here ? "source here, behind the server" : "source only on the server");
        open();
        sync.syncedBranches.clear();
        approvals.approved.clear();
        project->addTrack("Bass", 1.0);
        const Uuid track = project->currentState().tracks.begin()->first;
        if (here) {
            ASSERT_TRUE(project->createBranch("feature"));
            ASSERT_TRUE(project->checkoutBranch("main"));
        }
        // What the collaborator sent: the branch, with the bass at 0.75.
        sync.serverChanges = [&](SongProject& song) {
            const std::string current = song.currentBranchName();
            if (!here) song.createBranch("feature");
            if (song.checkoutBranch("feature")) song.setTrackVolume(track, 0.75);
            song.checkoutBranch(current);
        };
        vm->mergeApprovedRequest({"mr", "feature", "main"});
        runQueued();
        EXPECT_EQ(sync.syncedBranches, std::vector<std::string>{here ? "feature" : "main"});
        EXPECT_EQ(vm->mergeMessage(), "Merged 'feature' into 'main'");
        EXPECT_FALSE(vm->mergeMessageIsFailure());
        EXPECT_EQ(approvals.approved, std::vector<std::string>{"mr"});
        EXPECT_EQ(project->currentBranchName(), "main");
        EXPECT_DOUBLE_EQ(project->currentState().tracks.at(track).volume, 0.75);
    }
    sync.serverChanges = nullptr;
}

// Catches: the status line jumping to the completion text before the download ends, or the
// approval asked before it.
TEST_F(ViewModel, ApprovalFollowsTheDownload) {
    branchWithVolumeChange(false);
    sync.holdDownloads = true;
    vm->mergeApprovedRequest({"mr", "feature", "main"});
    runQueued();
    EXPECT_EQ(vm->mergeMessage(), "Syncing audio files...");
    EXPECT_TRUE(approvals.approved.empty());
    ASSERT_EQ(sync.heldDownloads.size(), 1u);
    sync.heldDownloads[0]->finish();
    runQueued();
    EXPECT_EQ(approvals.approved, std::vector<std::string>{"mr"});
    EXPECT_EQ(vm->mergeMessage(), "Merged 'feature' into 'main'");
    EXPECT_FALSE(vm->mergeMessageIsFailure());
}

// Catches: an approval that merges (and saves, and so pushes) a request the server no longer holds
// open, rejected or merged on another device, or whose status it could not give; and one that,
// refused, leaves the user on the source branch it fetched.
TEST_F(ViewModel, ARequestNoLongerOpenOnTheServerMergesNothing) {
    struct Row {
        const char* name;
        std::optional<MergeRequestStatus> status;
        std::string message;
    };
    const Row rows[] = {
        {"rejected", MergeRequestStatus::rejected, "This merge request was rejected, so nothing was merged"},
        {"merged", MergeRequestStatus::merged, "This merge request was already merged, so nothing was merged again"},
        {"unreadable", std::nullopt,
         "Nothing was merged: the merge request could not be checked on the server (Server error: 503)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        open();
        approvals.approved.clear();
        approvals.status = row.status;
        sync.syncedBranches.clear();
        branchWithVolumeChange(false);
        const CommitID mainHead = branchHead("main");
        const auto commits = commitCount(*project);
        vm->mergeApprovedRequest({"mr", "feature", "main"});
        runQueued();
        EXPECT_EQ(sync.syncedBranches, std::vector<std::string>{"feature"}) << "the branch is fetched first";
        EXPECT_EQ(vm->mergeMessage(), row.message);
        EXPECT_TRUE(vm->mergeMessageIsFailure());
        EXPECT_EQ(branchHead("main"), mainHead);
        EXPECT_EQ(commitCount(*project), commits);
        EXPECT_EQ(saves, 0);
        EXPECT_TRUE(approvals.approved.empty());
        EXPECT_EQ(project->currentBranchName(), "main") << "back where the user was";
        EXPECT_FALSE(vm->isCheckingMergeRequest());
    }
    approvals.status = MergeRequestStatus::open;
}

// Catches: a request whose merge stopped on conflicts being merged anyway when it was rejected or
// merged elsewhere while the user resolved them; a second click while the request is read
// committing the merge twice.
TEST_F(ViewModel, ARequestClosedWhileItsConflictsWereResolvedMergesNothing) {
    for (const auto status : {MergeRequestStatus::rejected, MergeRequestStatus::merged, MergeRequestStatus::open}) {
        for (const bool resolving : {false, true}) {
            SCOPED_TRACE(std::string(resolving ? "applying resolutions, " : "accepting the preview, ") +
                         std::to_string(static_cast<int>(status)));
            open();
            approvals.approved.clear();
            approvals.status = MergeRequestStatus::open;
            const Uuid track = branchWithVolumeChange(true);
            // Something to take besides the conflict: the branch's tempo.
            ASSERT_TRUE(project->checkoutBranch("feature"));
            project->setTempo(100);
            ASSERT_TRUE(project->checkoutBranch("main"));
            vm->mergeApprovedRequest({"mr", "feature", "main"});
            runQueued();
            ASSERT_EQ(vm->pendingMergeRequestInfo(), (ApprovedMergeInfo{"mr", "feature", "main"}));
            ASSERT_TRUE(vm->mergePreview());
            vm->setShowingMerge(true);
            approvals.status = status;
            MergeSelection selection;
            if (resolving) {
                selection.selectedModifiedTrackIDs.insert(track);
                vm->acceptMerge(*vm->mergePreview(), selection);
                ASSERT_TRUE(vm->mergeConflicts());
            }
            const auto commits = commitCount(*project);
            const auto statusReads = approvals.statusReads;
            for (int click = 0; click < 2; ++click) {
                if (resolving)
                    vm->applyResolvedConflicts(*vm->mergeConflicts());
                else
                    vm->acceptMerge(*vm->mergePreview(), selection);
            }
            EXPECT_EQ(approvals.statusReads, statusReads + 1) << "read once, the second click waits";
            runQueued();
            if (status == MergeRequestStatus::open) {
                EXPECT_EQ(commitCount(*project), commits + 1) << "one merge for two clicks";
                EXPECT_EQ(approvals.approved, std::vector<std::string>{"mr"});
                EXPECT_FALSE(vm->mergeMessageIsFailure());
                continue;
            }
            EXPECT_EQ(commitCount(*project), commits);
            EXPECT_EQ(saves, 0);
            EXPECT_TRUE(approvals.approved.empty());
            EXPECT_EQ(vm->mergeMessage(), closedRequestText(status));
            EXPECT_TRUE(vm->mergeMessageIsFailure());
            EXPECT_FALSE(vm->pendingMergeRequestInfo());
            EXPECT_FALSE(vm->mergePreview()) << "the merge it asked for has ended";
            EXPECT_FALSE(vm->showingMerge());
        }
    }
    approvals.status = MergeRequestStatus::open;
}

// Catches: an approval the server did not take after the merge being reported as a plain failure
// that invites a second approval, which then merges again (here: the collaborator's later commit on
// the branch); the retry must only ask the server again.
TEST_F(ViewModel, AFailedApprovalSaysMergedButNotMarkedAndItsRetryMergesNothing) {
    const Uuid track = branchWithVolumeChange(false);
    approvals.answer = false;
    vm->mergeApprovedRequest({"mr", "feature", "main"});
    runQueued();
    const CommitID merged = branchHead("main");
    EXPECT_DOUBLE_EQ(project->currentState().tracks.at(track).volume, 0.5) << "merged here";
    ASSERT_TRUE(vm->mergeMessage());
    EXPECT_EQ(vm->mergeMessage()->rfind("Merged here, but the server has not marked the merge request merged yet", 0), 0u)
        << *vm->mergeMessage();
    EXPECT_TRUE(vm->mergeMessageIsFailure());
    EXPECT_FALSE(vm->pendingMergeRequestInfo()) << "no later merge may carry it";
    EXPECT_TRUE(UnmarkedMerges::contains(project->id(), "mr"));

    // The collaborator goes on on the branch; the owner retries.
    ASSERT_TRUE(project->checkoutBranch("feature"));
    project->setTrackVolume(track, 0.3);
    ASSERT_TRUE(project->checkoutBranch("main"));
    const auto syncs = sync.syncedBranches.size();
    const int savesBefore = saves;
    for (const bool taken : {false, true}) {
        approvals.answer = taken;
        vm->mergeApprovedRequest({"mr", "feature", "main"});
        runQueued();
        EXPECT_EQ(branchHead("main"), merged) << "nothing merged again";
        EXPECT_DOUBLE_EQ(project->currentState().tracks.at(track).volume, 0.5);
        EXPECT_EQ(sync.syncedBranches.size(), syncs) << "nothing fetched to merge";
        EXPECT_EQ(saves, savesBefore);
        EXPECT_EQ(UnmarkedMerges::contains(project->id(), "mr"), !taken);
        EXPECT_EQ(vm->mergeMessageIsFailure(), !taken);
    }
    EXPECT_EQ(approvals.approved, (std::vector<std::string>{"mr", "mr", "mr"}));
    EXPECT_EQ(vm->mergeMessage(), "The merge request is marked merged");
}

// Catches: a selection with conflicts committed anyway, or the resolved merge not committed and
// followed up.
TEST_F(ViewModel, SelectiveMergeWithAndWithoutConflicts) {
    const Uuid track = branchWithVolumeChange(true);
    vm->setShowingMerge(true);
    vm->openMergePreview("feature");
    ASSERT_TRUE(vm->mergePreview());
    MergeSelection selection;
    selection.selectedModifiedTrackIDs.insert(track);
    const auto commits = commitCount(*project);
    vm->acceptMerge(*vm->mergePreview(), selection);
    ASSERT_TRUE(vm->mergeConflicts());
    EXPECT_EQ(vm->mergeConflicts()->size(), 1u);
    EXPECT_EQ(commitCount(*project), commits);
    vm->cancelMergeConflicts();
    EXPECT_TRUE(vm->mergePreview()) << "back to the same preview";
    EXPECT_FALSE(vm->pendingMergeSelection());

    vm->acceptMerge(*vm->mergePreview(), selection);
    auto resolved = *vm->mergeConflicts();
    resolved[0].resolution = Conflict::ConflictResolution::acceptRemote;
    sync.holdDownloads = true;
    vm->applyResolvedConflicts(resolved);
    EXPECT_EQ(commitCount(*project), commits + 1);
    EXPECT_DOUBLE_EQ(project->currentState().tracks.at(track).volume, 0.5);
    EXPECT_FALSE(vm->showingMerge());
    EXPECT_EQ(vm->mergeMessage(), "Syncing audio files...");
    drainEvents();
    EXPECT_EQ(vm->mergeMessage(), "Syncing audio files...") << "until the download ends";
    sync.heldDownloads.at(0)->finish();
    drainEvents();
    EXPECT_EQ(vm->mergeMessage(), "Merge complete with resolved conflicts");
    EXPECT_EQ(saves, 1);
}

// Fault caught: a MIDI clip the source branch added left out of the merge, or brought without its
// notes or with its start and length swapped; both where it comes inside a track the source added
// and where it comes alone onto a track both branches have (on a take of both, or one of its own).
TEST_F(ViewModel, AMergedMIDIClipArrivesWithItsNotes) {
    enum class On { addedTrack, addedTake, sharedTake };
    // One case per call; a failed assertion ends only its own case.
    const auto mergeClip = [&](On on) {
        open();
        project->addMIDITrack("Keys", 2, 5, 1.0);
        Uuid track = project->currentState().tracks.begin()->first;
        if (on == On::sharedTake) { ASSERT_TRUE(project->createMIDIClip(track, 0, 4)); }
        ASSERT_TRUE(project->createBranch("feature"));
        ASSERT_TRUE(project->checkoutBranch("feature"));
        if (on == On::addedTrack) {
            project->addMIDITrack("Bass", 3, 33, 0.9);
            for (const auto& [id, t] : project->currentState().activeTracks())
                if (t.name == "Bass") track = id;
        }
        const auto clip = project->createMIDIClip(track, 6, 3);
        ASSERT_TRUE(clip);
        ASSERT_TRUE(project->addMIDINote(*clip, 40, 90, 0.5, 1.5, 3));
        ASSERT_TRUE(project->addMIDINote(*clip, 47, 70, 2, 0.25, 3));
        const ProjectState source = project->currentState();
        ASSERT_TRUE(project->checkoutBranch("main"));
        ASSERT_FALSE(project->currentState().midiClips.contains(*clip));

        // What the merge panel hands over when the user applies it untouched.
        vm->setShowingMerge(true);
        vm->openMergePreview("feature");
        ASSERT_TRUE(vm->mergePreview());
        const MergeDiffPreviewModel panel(*vm->mergePreview());
        const auto before = head(*project).id;
        vm->acceptMerge(*vm->mergePreview(), panel.selection());
        EXPECT_FALSE(vm->mergeConflicts());
        EXPECT_EQ(head(*project).parentIDs, std::vector<CommitID>{before});
        EXPECT_EQ(head(*project).message, "Cherry-pick from 'feature'");
        EXPECT_EQ(saves, 1);

        const ProjectState& merged = project->currentState();
        ASSERT_TRUE(merged.midiClips.contains(*clip));
        EXPECT_EQ(merged.midiClips.at(*clip), source.midiClips.at(*clip));
        EXPECT_EQ(merged.notesForClip(*clip), source.notesForClip(*clip));
        const auto shown = project->midiClipsForTrack(track);
        EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const MIDIClip& c) { return c.id == *clip; }))
            << "the track shows the merged clip";
    };
    for (const auto& [on, name] : {std::pair{On::addedTrack, "on a track the source added"},
                                   std::pair{On::addedTake, "on a take the source added"},
                                   std::pair{On::sharedTake, "on a take both branches have"}}) {
        SCOPED_TRACE(name);
        mergeClip(on);
    }
}

// Catches: a failed remote completion closing the sheet, a double click completing twice, or a
// cancelled completion refreshing the song afterwards.
TEST_F(ViewModel, RemoteCompletionFailureDoubleClickAndCancel) {
    RemoteMergeConflictSet set;
    set.id = Uuid::random();
    set.localBranch = "main";
    vm->presentRemoteConflicts(set);
    EXPECT_TRUE(vm->showingConflictResolution());

    sync.completionError = SyncOrchestrator::CompleteMergeError::unresolvedConflicts;
    LogCapture log;
    vm->completeRemoteMerge(set);
    drainEvents();
    EXPECT_NE(log.text().find("[Sync] ERROR: Failed to complete merge: unresolvedConflicts"), std::string::npos);
    EXPECT_TRUE(vm->showingConflictResolution());
    EXPECT_TRUE(vm->pendingConflictProject());

    sync.completionError.reset();
    sync.holdCompletions = true;
    sync.completions = 0;
    vm->completeRemoteMerge(set);
    vm->completeRemoteMerge(set);
    EXPECT_EQ(sync.completions, 1) << "runs once while the first is under way";
    EXPECT_TRUE(vm->isCompletingRemoteMerge());
    vm->cancelConflictResolution();
    EXPECT_EQ(sync.clears, 1);
    EXPECT_FALSE(vm->showingConflictResolution());
    EXPECT_FALSE(vm->pendingConflictProject());
    // The completion ends after the cancel: its result is dropped and nothing reopens.
    vm->presentRemoteConflicts(set);
    sync.heldCompletions[0]->addResult(std::nullopt);
    sync.heldCompletions[0]->finish();
    drainEvents();
    EXPECT_TRUE(vm->showingConflictResolution()) << "the late result of the cancelled run changes nothing";

    sync.holdCompletions = false;
    vm->completeRemoteMerge(set);
    drainEvents();
    EXPECT_FALSE(vm->showingConflictResolution());
    EXPECT_FALSE(vm->conflictViewModel());
}

// Catches: history moves (branch switch, new branch, merge, checkout, revert) made under a running
// recording or count-in, whose takes would land on another branch than the one recording.
TEST_F(ViewModel, BranchActionsWaitWhileRecordingOrCountingIn) {
    ASSERT_TRUE(project->createBranch("other"));
    for (const bool recording : {true, false}) {
        SCOPED_TRACE(recording);
        project->setIsRecording(recording);
        project->setIsCountingIn(!recording);
        EXPECT_FALSE(vm->branchActionsEnabled());
        const auto commits = commitCount(*project);
        vm->switchBranch("other", {});
        EXPECT_EQ(project->currentBranchName(), "main");
        vm->setNewBranchName("later");
        EXPECT_FALSE(vm->createBranch());
        vm->openMergePreview("other");
        EXPECT_FALSE(vm->mergePreview());
        vm->mergeApprovedRequest({"mr", "other", "main"});
        EXPECT_FALSE(vm->mergeMessage());
        EXPECT_EQ(commitCount(*project), commits);
        EXPECT_EQ(saves, 0);
    }
    project->setIsCountingIn(false);
    EXPECT_TRUE(vm->branchActionsEnabled());
    vm->switchBranch("other", {});
    EXPECT_EQ(project->currentBranchName(), "other");
}

struct CountInCase {
    double tempo;
    double beat; // seconds
};

// Catches: a count-in at the wrong speed, a capture started early or twice, a clock that runs for
// a recording the project never prepared, and a late permission answer never counted in.
TEST_F(ViewModel, CountInOnAVirtualClock) {
    for (const auto c : {CountInCase{120, 0.5}, CountInCase{60, 1.0}}) {
        SCOPED_TRACE(c.tempo);
        open();
        project->setTempo(c.tempo);
        clock->now = 0;
        vm->handleRecordTap();
        EXPECT_TRUE(project->isCountingIn());
        EXPECT_DOUBLE_EQ(clock->interval, c.beat);
        std::vector<int> beats;
        for (int i = 1; i <= 3; ++i) {
            clock->advanceTo(i * c.beat);
            beats.push_back(vm->countInBeat());
            EXPECT_EQ(recording->captures, 0);
        }
        EXPECT_EQ(beats, (std::vector<int>{3, 2, 1}));
        clock->advanceTo(4 * c.beat - 0.01);
        EXPECT_EQ(recording->captures, 0);
        clock->advanceTo(4 * c.beat);
        EXPECT_EQ(recording->captures, 1);
        EXPECT_TRUE(project->isRecording());
        EXPECT_FALSE(clock->isRunning());
        vm->handleRecordTap();
        EXPECT_EQ(recording->stops, 1);
        EXPECT_EQ(saves, 1);
    }

    // A late permission answer: the clock starts only when the project counts in.
    open();
    recording->permission = FakeRecording::Permission::late;
    clock->now = 10;
    vm->handleRecordTap();
    EXPECT_FALSE(clock->isRunning());
    clock->advanceTo(13);
    recording->grantLatePermission();
    EXPECT_TRUE(clock->isRunning());
    clock->advanceTo(13 + 4 * 0.5);
    EXPECT_EQ(recording->captures, 1);
    EXPECT_TRUE(project->isRecording());

    // Refused: no clock, and a second tap cancels the waiting preparation instead of preparing again.
    open();
    recording->permission = FakeRecording::Permission::refused;
    vm->handleRecordTap();
    EXPECT_FALSE(clock->isRunning());
    vm->handleRecordTap();
    EXPECT_EQ(recording->prepares, 1);
    EXPECT_EQ(recording->cancels, 1);

    // The project leaves the count-in on its own (a failed start): the clock stops, nothing captures.
    open();
    clock->now = 0;
    vm->handleRecordTap();
    clock->advanceTo(0.5);
    project->setIsCountingIn(false);
    EXPECT_FALSE(clock->isRunning());
    clock->advanceTo(5);
    EXPECT_EQ(recording->captures, 0);

    // Cancelled at beat 2, then started again from 4.
    open();
    clock->now = 0;
    vm->handleRecordTap();
    clock->advanceTo(1.0);
    EXPECT_EQ(vm->countInBeat(), 2);
    vm->handleRecordTap();
    EXPECT_EQ(recording->cancels, 1);
    EXPECT_FALSE(project->isCountingIn());
    EXPECT_FALSE(clock->isRunning());
    vm->handleRecordTap();
    EXPECT_EQ(vm->countInBeat(), 4);
    EXPECT_EQ(vm->countInPulse(), 1.0);
}

// Catches: the wrong suggested names, a progress division by zero, a progress without the share of
// the step under way, a newer failure not replacing an older one, a success clearing an unread
// failure, or an export's end handled inside the call that started it, before its progress (a
// continuation attached to a job already done runs at once).
TEST_F(ViewModel, ExportNamesProgressAndErrors) {
    open(std::nullopt, true);
    project->renameSong("Demo/Take:1");
    const Uuid track = ids::audioTrack;
    panel->answer = std::nullopt;
    vm->beginMixExport();
    EXPECT_EQ(panel->suggested.back(), "Demo-Take-1 - Mix.wav");
    EXPECT_FALSE(vm->isExporting()) << "a cancelled panel does nothing";
    vm->beginTrackExport(track);
    // The project's safe rule: no separator of the song name reaches the file name either.
    EXPECT_EQ(panel->suggested.back(), "Demo-Take-1 - Lead-Vox.wav");

    panel->answer = "/tmp/out.wav";
    exporter.reports = {{1, 4}, {1, 4, 0.5}, {2, 0}};
    std::vector<double> progress;
    QObject::connect(vm.get(), &SongDetailViewModel::exportProgressChanged,
                     [&] { progress.push_back(vm->exportProgress()); });
    // Each export ends after the call that started it; the later ones start on a pool thread that
    // is already running, which is when a quick job ends first.
    const auto finish = [&] {
        EXPECT_TRUE(vm->isExporting()) << "ended inside the call that started it";
        EXPECT_TRUE(QTest::qWaitFor([&] { return !vm->isExporting(); }, 5000));
        drainEvents();
    };
    vm->beginMixExport();
    finish();
    EXPECT_NE(std::find(progress.begin(), progress.end(), 0.25), progress.end());
    EXPECT_NE(std::find(progress.begin(), progress.end(), 0.375), progress.end()) << "half of the second step";
    EXPECT_EQ(vm->exportProgress(), 0.0) << "a report with total 0 sets 0";

    exporter.failure = "first";
    vm->beginMixExport();
    finish();
    exporter.failure = "second";
    vm->beginTrackExport(track);
    finish();
    EXPECT_EQ(vm->exportError(), "second");
    exporter.failure.reset();
    vm->beginMixExport();
    finish();
    EXPECT_EQ(vm->exportError(), "second");
    EXPECT_EQ(exporter.mixes, 3);
    EXPECT_EQ(exporter.tracks, 1);

    // Refused before the service is asked: the failure says why, and the screen is not left exporting.
    vm->setExportError(std::nullopt);
    project->toggleTrackMute(track);
    vm->beginMixExport();
    finish();
    EXPECT_EQ(vm->exportError(), "No audio to export: every audible track is muted or empty");
    EXPECT_EQ(exporter.mixes, 3);
}

// Catches: a selective merge refused under a recording announced as complete, its selection or
// conflict choices thrown away, or the refusal made only by the Merge button.
TEST_F(ViewModel, AMergeRefusedWhileRecordingSaysSoAndKeepsTheChoices) {
    const Uuid track = branchWithVolumeChange(true);
    vm->setShowingMerge(true);
    vm->openMergePreview("feature");
    ASSERT_TRUE(vm->mergePreview());
    MergeSelection selection;
    selection.selectedModifiedTrackIDs.insert(track);
    vm->acceptMerge(*vm->mergePreview(), selection);
    ASSERT_TRUE(vm->mergeConflicts());
    auto resolved = *vm->mergeConflicts();
    resolved[0].resolution = Conflict::ConflictResolution::acceptRemote;
    const auto commits = commitCount(*project);
    for (const bool countingIn : {false, true}) {
        SCOPED_TRACE(countingIn ? "counting in" : "recording");
        project->setIsRecording(!countingIn);
        project->setIsCountingIn(countingIn);
        vm->applyResolvedConflicts(resolved);
        EXPECT_EQ(commitCount(*project), commits);
        EXPECT_EQ(vm->mergeMessage(), "Merge failed: stop the recording first");
        EXPECT_TRUE(vm->showingMerge());
        ASSERT_TRUE(vm->mergeConflicts()) << "the conflict step stays";
        EXPECT_EQ(vm->mergeConflicts()->at(0).resolution, Conflict::ConflictResolution::acceptRemote);
        EXPECT_TRUE(vm->pendingMergeSelection());
        vm->acceptMerge(*vm->mergePreview(), selection);
        EXPECT_EQ(commitCount(*project), commits);
        EXPECT_TRUE(vm->mergePreview());
        vm->setMergeMessage(std::nullopt);
    }
    EXPECT_EQ(saves, 0);
    project->setIsCountingIn(false);
    vm->applyResolvedConflicts(*vm->mergeConflicts());
    EXPECT_EQ(commitCount(*project), commits + 1) << "the kept choices merge once the recording ends";
    EXPECT_DOUBLE_EQ(project->currentState().tracks.at(track).volume, 0.5);
}

class FakeLibrary : public SongLibraryAccess {
public:
    std::optional<RemoteMergeConflictSet> conflicts;
    int cleared = 0;
    void clearSongSelection() override { ++cleared; }
    std::optional<RemoteMergeConflictSet> takeSongConflicts(const Uuid&) override {
        return std::exchange(conflicts, std::nullopt);
    }
    void showFeedbackForm(QWidget*) override {}
};

// A library that tells of the conflicts it gets; objectNameChanged stands in for its signal.
class WatchingLibrary : public FakeLibrary {
public:
    QObject notifier;
    void give(RemoteMergeConflictSet set) {
        conflicts = std::move(set);
        notifier.setObjectName(QString::number(++gifts));
    }
    QMetaObject::Connection watchSongConflicts(QObject* context, std::function<void()> look) override {
        return QObject::connect(&notifier, &QObject::objectNameChanged, context, [look](const QString&) { look(); });
    }

private:
    int gifts = 0;
};

// Catches: conflicts a sync finds while the song is open offered only at its next opening, a sheet
// popped up under a take being recorded, or an open sheet (and the choices made in it) replaced by
// another copy of its conflicts.
TEST_F(ViewModel, ConflictsFoundWhileTheSongIsOpenAreOfferedAtOnceButNotWhileRecording) {
    WatchingLibrary library;
    vm->finishLoading(&library);
    EXPECT_FALSE(vm->showingConflictResolution());
    RemoteMergeConflictSet first, second, third;
    first.id = Uuid::random();
    second.id = Uuid::random();
    third.id = Uuid::random();

    library.give(first);
    EXPECT_TRUE(vm->showingConflictResolution());
    EXPECT_EQ(vm->pendingConflictSet()->id, first.id);
    library.give(second);
    EXPECT_EQ(vm->pendingConflictSet()->id, first.id) << "the open sheet stays";
    EXPECT_FALSE(library.conflicts) << "taken all the same";
    vm->cancelConflictResolution();

    for (const bool countingIn : {false, true}) {
        SCOPED_TRACE(countingIn ? "counting in" : "recording");
        if (countingIn)
            project->setIsCountingIn(true);
        else
            project->setIsRecording(true);
        library.give(third);
        EXPECT_FALSE(vm->showingConflictResolution());
        EXPECT_TRUE(library.conflicts) << "kept for later";
        if (countingIn)
            project->setIsCountingIn(false);
        else
            project->setIsRecording(false);
        EXPECT_TRUE(vm->showingConflictResolution()) << "offered once it stops";
        EXPECT_EQ(vm->pendingConflictSet()->id, third.id);
        vm->cancelConflictResolution();
    }
}

// Catches: a view model dropped during the loading wait still marking its song loaded, or the
// update-required and conflict sheets not opened after loading.
TEST_F(ViewModel, LoadingEndsInSheetsOrStopsWithTheViewModel) {
    FakeLibrary library;
    library.conflicts = RemoteMergeConflictSet{};
    project->setHasUnknownEvents(true);
    vm->startLoading(&library);
    EXPECT_FALSE(project->isLoaded());
    EXPECT_TRUE(vm->isLoading());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vm->isLoading(); }, 10000));
    EXPECT_TRUE(project->isLoaded());
    EXPECT_TRUE(vm->showingUpdateRequired());
    EXPECT_TRUE(vm->showingConflictResolution());
    EXPECT_TRUE(vm->isEditingRestricted());

    vm->startLoading(&library);
    vm.reset();
    // A timer of the loading wait's length started after it fires after it would have.
    bool waitedAsLong = false;
    QTimer::singleShot(50, [&] { waitedAsLong = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return waitedAsLong; }, 10000));
    EXPECT_FALSE(project->isLoaded()) << "the cancelled wait stops there";
}

} // namespace
} // namespace qv::test
