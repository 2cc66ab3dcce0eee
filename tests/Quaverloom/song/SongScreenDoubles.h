/*
 * Test doubles for the song screen's collaborators, each counting its calls so a test can check
 * them afterwards. Sync and merge-request calls answer with ready futures. Held downloads and
 * completions instead return pending futures whose promises the test keeps and finishes itself.
 * The recording double sets the project's counting-in and recording flags directly, the beat clock
 * ticks only when the test advances its virtual time, and the save panel and exporter replay
 * answers the test set beforehand.
 */
#pragma once

// Doubles of what the song screen talks to: the sync, merge-request approvals, the recorder, the
// beat clock on a virtual time line, the save panel and the exporter.

#include <QPromise>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ProjectTestSupport.h"
#include "collab/SharedSongs.h"
#include "song/SongScreenServices.h"
#include "sync/SyncServices.h"

namespace qv::test {

class FakeSync : public UnconfiguredSyncOrchestrator {
public:
    int pushes = 0, downloads = 0, completions = 0, clears = 0;
    // Held downloads and completions finish when the test says so.
    bool holdDownloads = false, holdCompletions = false;
    std::optional<CompleteMergeError> completionError;
    std::vector<std::shared_ptr<QPromise<void>>> heldDownloads;
    std::vector<std::shared_ptr<QPromise<std::optional<CompleteMergeError>>>> heldCompletions;

    QFuture<void> queueProjectPush(std::shared_ptr<SongProject>) override {
        ++pushes;
        return QtFuture::makeReadyFuture();
    }
    QFuture<void> downloadMissingFragments(std::shared_ptr<SongProject>) override {
        ++downloads;
        if (!holdDownloads) return QtFuture::makeReadyFuture();
        // The started promise is kept in heldDownloads, so the returned future stays running until
        // the test finishes it.
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        heldDownloads.push_back(promise);
        return promise->future();
    }
    QFuture<std::optional<CompleteMergeError>> completeMerge(std::shared_ptr<SongProject>,
                                                             RemoteMergeConflictSet) override {
        ++completions;
        // Without a hold the completion resolves at once with completionError, which stays empty
        // unless a test sets it.
        if (!holdCompletions) return QtFuture::makeReadyFuture(completionError);
        auto promise = std::make_shared<QPromise<std::optional<CompleteMergeError>>>();
        promise->start();
        heldCompletions.push_back(promise);
        return promise->future();
    }
    void clearPendingConflicts() override { ++clears; }
    // Each sync of a song: the branch current at its start; `serverChanges` is what it brings.
    std::vector<std::string> syncedBranches;
    std::function<void(SongProject&)> serverChanges;
    QFuture<SyncResult> syncProject(std::shared_ptr<SongProject> project) override {
        // The branch is recorded before serverChanges runs, so a change that switches branch does
        // not alter the name this sync records.
        syncedBranches.push_back(project->currentBranchName());
        if (serverChanges) serverChanges(*project);
        return QtFuture::makeReadyFuture(SyncResult{SyncResult::UpToDate{}});
    }
};

class FakeMergeRequests : public MergeRequestService {
public:
    std::vector<std::string> approved;
    bool answer = true;
    // The server's status of every request; none: it cannot be read.
    std::optional<MergeRequestStatus> status = MergeRequestStatus::open;
    int statusReads = 0;
    QFuture<bool> approveMergeRequest(const Uuid&, const std::string& id) override {
        approved.push_back(id);
        return QtFuture::makeReadyFuture(answer);
    }
    QFuture<MergeRequestStatus> mergeRequestStatus(const Uuid&, const std::string&) override {
        ++statusReads;
        if (status) return QtFuture::makeReadyFuture(*status);
        return QtFuture::makeExceptionalFuture<MergeRequestStatus>(
            std::make_exception_ptr(std::runtime_error("Server error: 503")));
    }
};

// Counting in starts at once, later (a late permission answer) or never (refused).
class FakeRecording : public RecordingControl {
public:
    enum class Permission { granted, late, refused };
    explicit FakeRecording(SongProject& project)
        : project_(project) {}
    Permission permission = Permission::granted;
    int prepares = 0, captures = 0, cancels = 0, stops = 0;
    void prepareRecordingSession() override {
        ++prepares;
        // Only a granted permission starts the count-in here; late waits for grantLatePermission,
        // and refused never starts it.
        if (permission == Permission::granted) project_.setIsCountingIn(true);
    }
    void grantLatePermission() { project_.setIsCountingIn(true); }
    void beginRecordingCapture() override {
        ++captures;
        // Capture starts only while the count-in runs, so a capture after a cancel or a refused
        // permission is counted but changes nothing.
        if (!project_.isCountingIn()) return;
        project_.setIsCountingIn(false);
        project_.setIsRecording(true);
    }
    void cancelPreparedRecording() override {
        ++cancels;
        project_.setIsCountingIn(false);
    }
    void stopRecording() override {
        ++stops;
        project_.setIsRecording(false);
    }
    std::optional<std::string> recordingError() const override { return std::nullopt; }

private:
    SongProject& project_;
};

// A repeating clock on a virtual time line the test advances.
class VirtualBeatClock : public BeatClock {
public:
    double now = 0, interval = 0, next = 0;
    std::function<void()> tick;
    bool running = false;
    void start(double intervalSeconds, std::function<void()> t) override {
        interval = intervalSeconds;
        tick = std::move(t);
        running = true;
        // The first tick is due one interval after start; starting at now 2.0 with interval 0.5
        // makes it due at 2.5.
        next = now + interval;
    }
    void stop() override { running = false; }
    bool isRunning() const override { return running; }
    void advanceTo(double t) {
        // Fires every tick due up to t, and the 1e-9 slack keeps a tick landing exactly on t
        // despite rounding; advancing from 0 to 2.0 with interval 0.5 fires four ticks, at 0.5,
        // 1.0, 1.5 and 2.0. A tick that calls stop() ends the loop.
        while (running && next <= t + 1e-9) {
            now = next;
            next += interval;
            tick();
        }
        // now ends at t even if the clock was stopped or no tick was due.
        now = t;
    }
};

class FakeSavePanel : public ExportSavePanel {
public:
    std::vector<std::string> suggested;
    std::optional<std::filesystem::path> answer;
    void ask(QWidget*, const std::string& name,
             std::function<void(std::optional<std::filesystem::path>)> done) override {
        suggested.push_back(name);
        // The preset answer reaches done synchronously, before ask returns, and an empty answer is
        // passed on as it is.
        done(answer);
    }
};

class FakeExporter : public AudioExporting {
public:
    std::vector<ExportProgress> reports;
    std::optional<std::string> failure;
    int mixes = 0, tracks = 0;
    void run(const ExportProgressHandler& progress) {
        for (const auto& r : reports)
            progress(r);
        // Every report is delivered before a set failure throws, so a test sees the progress first
        // and then the error.
        if (failure) throw Error(*failure);
    }
    void exportTrack(const std::vector<ExportFragment>&, const std::filesystem::path&, const std::filesystem::path&,
                     double, const std::optional<std::vector<ExportPluginConfig>>&,
                     const ExportProgressHandler& progress) override {
        ++tracks;
        run(progress);
    }
    void exportMix(const std::vector<ExportMixTrack>&, const std::filesystem::path&, const std::filesystem::path&,
                   bool, const std::vector<ExportPluginConfig>&, double, const ExportProgressHandler& progress) override {
        ++mixes;
        run(progress);
    }
};

} // namespace qv::test
