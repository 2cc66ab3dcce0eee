#pragma once

#include <QFuture>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "FileSyncServiceProtocol.h"
#include "SyncOperation.h"
#include "SyncTypes.h"
#include "model/Uuid.h"
#include "vcs/RemoteMergeConflictSet.h"

namespace qv {

class SongProject;

// A song found on the server and downloaded by a sync of all songs.
struct DiscoveredSong {
    Uuid id;
    std::string name;
};

// The sync facade the song library drives. The sync subsystem implements it; until then the program
// has UnconfiguredSyncOrchestrator, which never gets configured because nobody signs in.
//
// Contract the library relies on: configure() with clearQueue false keeps the persisted work of an
// earlier run, and queueFragmentUpload() skips a fragment only once its upload has succeeded.
class SyncOrchestrator : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    using TokenProvider = std::function<QFuture<std::optional<std::string>>()>;
    struct SyncAllCallbacks {
        std::function<QFuture<void>(const std::vector<DiscoveredSong>&)> newSongs;
        std::function<QFuture<void>(const std::shared_ptr<SongProject>&, const SyncResult&)> songSynced;
        std::function<void(const std::shared_ptr<SongProject>&, const RemoteMergeConflictSet&)> conflicts;
    };

    virtual FileSyncService* syncManager() const = 0;
    virtual bool isSyncingAll() const = 0;
    virtual std::optional<std::string> syncPhase() const = 0;
    // What the last sync of all songs found that can neither be sent nor checked (a take whose file
    // is gone), said once; none otherwise.
    virtual std::optional<std::string> unsentWorkNote() const { return std::nullopt; }
    // The last song whose commit sync failed and has not synced since: its name and the reason; none
    // when every song's last commit sync went through.
    virtual std::optional<std::string> commitSyncError() const { return std::nullopt; }
    // The songs whose last commit sync met changes of the server's that clash with their own, by
    // name, the latest last; a song leaves the list once its merge is completed or a later sync of it
    // goes through without clashes.
    virtual std::vector<std::string> songsWithConflicts() const { return {}; }

    virtual void configure(const std::string& userID, TokenProvider tokenProvider, bool clearQueue) = 0;
    // Signed out: nothing is sent any more and syncManager() is none until the next configure();
    // persisted work stays on disk for the user's next sign-in.
    virtual void unconfigure() {}
    virtual QFuture<SyncResult> syncProject(std::shared_ptr<SongProject> project) = 0;
    virtual QFuture<void> queueSongUpload(Uuid songID, std::string songName) = 0;
    virtual QFuture<void> queueFragmentUpload(Uuid songID, std::string songName, Uuid fragmentID,
                                              std::string audioFileName) = 0;
    virtual QFuture<std::vector<SyncResult>> syncAll(std::vector<std::shared_ptr<SongProject>> songs,
                                                     SyncAllCallbacks callbacks) = 0;

    // What the song screen asks after merges. Not pure, so implementations written before these
    // existed keep building; the defaults are the signed-out behaviour (report, change nothing).
    enum class CompleteMergeError { unresolvedConflicts, mergeFailed, noLocalBranch, notConfigured };
    // Finishes a merge the sync left unfinished: the merge commit from the resolutions, the pending
    // conflicts cleared, the song saved. Answers the failure, or none.
    virtual QFuture<std::optional<CompleteMergeError>> completeMerge(std::shared_ptr<SongProject> project,
                                                                     RemoteMergeConflictSet resolved);
    virtual QFuture<void> downloadMissingFragments(std::shared_ptr<SongProject> project);
    virtual QFuture<void> queueProjectPush(std::shared_ptr<SongProject> project);
    virtual void clearPendingConflicts();
    // Uploads into the owner's copy of a song shared with the user; the fragment is skipped, as for
    // own songs, once its upload has succeeded.
    virtual QFuture<void> queueSharedDatabaseUpload(std::string ownerID, Uuid songID, std::string songName);
    virtual QFuture<void> queueSharedFragmentUpload(std::string ownerID, Uuid songID, std::string songName,
                                                    Uuid fragmentID, std::string audioFileName);

    static SyncOrchestrator& shared();
    static void setShared(SyncOrchestrator* orchestrator);

signals:
    // A song's commit sync ended in conflicts for the user to settle (the set), or its conflicts
    // were settled or went away (none). Whoever keeps a song's set for its screen follows this.
    void songConflictsChanged(const qv::Uuid& songID,
                              const std::optional<qv::RemoteMergeConflictSet>& conflicts);
};

// "unresolvedConflicts", "mergeFailed", "noLocalBranch", "notConfigured".
std::string_view toString(SyncOrchestrator::CompleteMergeError error);

inline constexpr const char* syncNotConfigured = "SyncService not configured";

// A request that finds the sync not configured (signed out) says so: INFO "SyncService not
// configured", once per run of the program. Working signed out is no failure, and a song's every
// save and fragment would otherwise repeat it.
void noteSyncNotConfigured();

// Nothing is configured: requests queue nothing (see noteSyncNotConfigured).
class UnconfiguredSyncOrchestrator : public SyncOrchestrator {
    Q_OBJECT
public:
    using SyncOrchestrator::SyncOrchestrator;
    FileSyncService* syncManager() const override { return nullptr; }
    bool isSyncingAll() const override { return false; }
    std::optional<std::string> syncPhase() const override { return std::nullopt; }
    void configure(const std::string&, TokenProvider, bool) override {}
    QFuture<SyncResult> syncProject(std::shared_ptr<SongProject> project) override;
    QFuture<void> queueSongUpload(Uuid songID, std::string songName) override;
    QFuture<void> queueFragmentUpload(Uuid songID, std::string songName, Uuid fragmentID,
                                      std::string audioFileName) override;
    QFuture<std::vector<SyncResult>> syncAll(std::vector<std::shared_ptr<SongProject>> songs,
                                             SyncAllCallbacks callbacks) override;
};

} // namespace qv
