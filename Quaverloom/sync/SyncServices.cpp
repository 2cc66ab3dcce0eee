/*
 * Holds the signed-out side of the sync facade and the process-wide choice of orchestrator.
 * shared() answers the one installed through setShared or, while none is, a static
 * UnconfiguredSyncOrchestrator. The base class's non-pure methods and the unconfigured overrides
 * answer ready futures at once and send nothing. Where a result is asked for, they report
 * notConfigured. Most requests log the note through noteSyncNotConfigured, which speaks once per
 * run.
 */
#include "SyncServices.h"

#include <atomic>

#include "log/Logger.h"

namespace qv {

namespace {
// Stays null until setShared is called, and is not owned here; setShared(nullptr) goes back to the
// unconfigured orchestrator.
SyncOrchestrator* installed = nullptr;
const Logger syncLogger("Sync");
} // namespace

void noteSyncNotConfigured() {
    // exchange returns the old value, so only the first caller, on any thread, sees false and
    // logs.
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) syncLogger.info(syncNotConfigured);
}

std::string_view toString(SyncOrchestrator::CompleteMergeError error) {
    using E = SyncOrchestrator::CompleteMergeError;
    switch (error) {
    case E::unresolvedConflicts:
        return "unresolvedConflicts";
    case E::mergeFailed:
        return "mergeFailed";
    case E::noLocalBranch:
        return "noLocalBranch";
    case E::notConfigured:
        return "notConfigured";
    }
    // This is reached only by a value outside the enumerators, for example one cast from an
    // integer, and it reads as a plain merge failure.
    return "mergeFailed";
}

QFuture<std::optional<SyncOrchestrator::CompleteMergeError>>
SyncOrchestrator::completeMerge(std::shared_ptr<SongProject>, RemoteMergeConflictSet) {
    noteSyncNotConfigured();
    return QtFuture::makeReadyFuture(std::optional<CompleteMergeError>(CompleteMergeError::notConfigured));
}

QFuture<void> SyncOrchestrator::downloadMissingFragments(std::shared_ptr<SongProject>) {
    noteSyncNotConfigured();
    return QtFuture::makeReadyFuture();
}

QFuture<void> SyncOrchestrator::queueProjectPush(std::shared_ptr<SongProject>) {
    noteSyncNotConfigured();
    return QtFuture::makeReadyFuture();
}

void SyncOrchestrator::clearPendingConflicts() {}

QFuture<void> SyncOrchestrator::queueSharedDatabaseUpload(std::string, Uuid, std::string) {
    noteSyncNotConfigured();
    return QtFuture::makeReadyFuture();
}

QFuture<void> SyncOrchestrator::queueSharedFragmentUpload(std::string, Uuid, std::string, Uuid, std::string) {
    noteSyncNotConfigured();
    return QtFuture::makeReadyFuture();
}

SyncOrchestrator& SyncOrchestrator::shared() {
    if (installed) return *installed;
    // This is built on the first call that finds no orchestrator installed, and the same object is
    // answered after that.
    static UnconfiguredSyncOrchestrator unconfigured;
    return unconfigured;
}

void SyncOrchestrator::setShared(SyncOrchestrator* orchestrator) {
    installed = orchestrator;
}

QFuture<SyncResult> UnconfiguredSyncOrchestrator::syncProject(std::shared_ptr<SongProject>) {
    return QtFuture::makeReadyFuture(SyncResult{SyncResult::Error{syncNotConfigured}});
}

QFuture<void> UnconfiguredSyncOrchestrator::queueSongUpload(Uuid, std::string) {
    noteSyncNotConfigured();
    return QtFuture::makeReadyFuture();
}

QFuture<void> UnconfiguredSyncOrchestrator::queueFragmentUpload(Uuid, std::string, Uuid, std::string) {
    noteSyncNotConfigured();
    return QtFuture::makeReadyFuture();
}

QFuture<std::vector<SyncResult>>
UnconfiguredSyncOrchestrator::syncAll(std::vector<std::shared_ptr<SongProject>>, SyncAllCallbacks) {
    syncLogger.warn("syncAll: SyncService not configured");
    // A single error result is answered, whatever number of songs was passed, and also when none
    // was.
    return QtFuture::makeReadyFuture(
        std::vector<SyncResult>{SyncResult{SyncResult::Error{syncNotConfigured}}});
}

} // namespace qv
