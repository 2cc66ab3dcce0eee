#pragma once

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "log/Logger.h"
#include "collab/SharedSongs.h"
#include "sync/SyncServices.h"
#include "sync/SyncStatusPresenter.h"
#include "model/Uuid.h"
#include "project/SongProject.h"
#include "song/SongScreenServices.h"
#include "storage/UserProfile.h"
#include "vcs/RemoteMergeConflictSet.h"

namespace qv {

class AuthRepository;
class ProjectServiceProtocol;
class SongFolderProviding;
class UsageAnalytics;

using SongProjectPtr = std::shared_ptr<SongProject>;

// The song library of the main window: the account's songs, this device's local songs, the songs
// shared with the user, the selection and a copy of the sync status. Main thread only.
class ContentViewModel : public QObject, public SongLibraryAccess {
    Q_OBJECT
public:
    // Every service defaults to the program's shared one; tests hand in their own.
    struct Services {
        AuthRepository* authRepository = nullptr;
        ProjectServiceProtocol* projectService = nullptr;
        const SongFolderProviding* songFolderProvider = nullptr;
        SyncOrchestrator* syncOrchestrator = nullptr;
        SharedSongsService* sharedSongsService = nullptr;
        UsageAnalytics* analytics = nullptr;
        // What the songs this model builds use (playback, plug-in check, storage).
        SongProjectServices projectServices;
        // Stops a song's playback (none: the song's own stop), and re-runs its plug-in availability
        // check (none: the song's own check).
        std::function<void(SongProject&)> stopPlayback;
        std::function<void(SongProject&)> checkPluginAvailability;
        std::chrono::milliseconds statusMirrorInterval{1000};
    };

    explicit ContentViewModel(QObject* parent = nullptr);
    explicit ContentViewModel(Services services, QObject* parent = nullptr);
    ~ContentViewModel() override;

    const Logger logger{"Sync"};
    const Logger contentLogger{"Content"};
    const Logger moveLogger{"Move"};
    const Logger sharedLogger{"SharedSong"};

    // Observable state.
    const std::vector<SongProjectPtr>& songProjects() const { return songProjects_; }
    const std::vector<SongProjectPtr>& localSongProjects() const { return localSongProjects_; }
    std::int64_t songCounter() const { return songCounter_; }
    bool isSyncing() const { return isSyncing_; }
    std::int64_t pendingSyncOps() const { return pendingSyncOps_; }
    const std::optional<std::string>& lastSyncError() const { return lastSyncError_; }
    const std::optional<std::string>& syncPhase() const { return syncPhase_; }
    // What the toolbar's sync indicator shows, from the mirrored status.
    IndicatorInputs syncIndicatorInputs() const;
    const std::vector<SharedSongInfo>& sharedSongs() const { return sharedSongs_; }
    bool isLoadingSharedSongs() const { return isLoadingSharedSongs_; }
    const std::unordered_map<Uuid, SongProjectPtr>& sharedSongProjects() const { return sharedSongProjects_; }
    const std::unordered_map<Uuid, RemoteMergeConflictSet>& pendingConflictsBySong() const {
        return pendingConflictsBySong_;
    }
    const std::optional<Uuid>& selectedSongID() const { return selectedSongID_; }
    void setSelectedSongID(std::optional<Uuid> id);
    // A failure the user must see (a new song that could not be saved, a song folder that cannot be
    // read); empty when there is none. The next success of the same kind clears it.
    const std::string& userError() const { return userError_; }
    void dismissUserError();

    AuthRepository& authRepository() const { return auth_; }
    // The signed-in profile when signed in (flag and profile), else none.
    std::optional<UserProfile> signedInUser() const;
    // The device's local profile: id = the device id, name "Local User".
    UserProfile deviceUser() const;
    UserProfile currentUser() const;

    // Library.
    void loadProjects();
    void reloadProjects();
    void selectionChanged(const std::optional<Uuid>& previous, const std::optional<Uuid>& current);
    SongProjectPtr findProject(const Uuid& id) const;
    void recheckPluginAvailability();

    // ---- sync wiring ----
    // The sync queue changed the song's stored history or database: the loaded song merges it in
    // and shows it.
    void songChangedOnDisk(const Uuid& songID);
    // The user's own song was deleted on another device: it leaves the lists (and its screen) as a
    // delete here would; the sync removes its folder.
    void songDeletedElsewhere(const Uuid& songID);

    // Creation, saving, deletion.
    void createSong();
    // Save into the song's own folder (a shared song's is the one it was loaded from), then sync.
    // A failed save is logged and thrown, so the song screen can show it; nothing is synced then.
    void saveSong(const SongProjectPtr& song);
    void saveSongState(const SongProjectPtr& song);
    void deleteSong(const SongProjectPtr& song);
    // Ends the song's take as the record button's stop does: committed, saved, then synced; a
    // count-in, which has no take yet, is cancelled as the user's cancel would. A failed save is
    // logged and shown as the user error. Every road that silences or lets go of a song takes it,
    // except deletion (stopRecordingForRemoval: the song goes away on purpose).
    void endRecordingAndSave(SongProject& song);
    // The same for every song of the library: the program quits (this model follows the
    // application's aboutToQuit itself), its window closes, or this model goes away.
    void endAllRecordingsAndSave();

    // Moving local songs into the account.
    void moveSongToCloud(const SongProjectPtr& song);
    void autoMoveLocalSongsToCloud();

    // Shared songs.
    SongProjectPtr sharedSongProject(const SharedSongInfo& info, const UserProfile& user);
    void loadSharedSongs();

    // Sync triggers; each future finishes when the whole run has ended.
    // The commit sync, then uploads: an own song's fragments; for a song shared with the user, its
    // database and the fragments on disk, into the owner's song (nothing for a read-only share).
    // The sync skips a fragment whose upload has already succeeded.
    QFuture<void> syncSavedSong(SongProjectPtr song);
    // The commit sync of a shared song just opened.
    QFuture<void> syncOpenedSharedSong(SongProjectPtr song);
    QFuture<void> queueSavedSongUpload(SongProjectPtr song);
    QFuture<void> queueDeletedSongRemoval(SongProjectPtr song);
    QFuture<void> queueMovedSongUpload(SongProjectPtr song);
    QFuture<void> pushLocalSongsThenSync();
    QFuture<void> pushAllLocalSongs();
    QFuture<void> unifiedSync(const UserProfile& user);
    QFuture<void> initialSync();
    // The sync badge's refresh: the songs shared with the user asked for again, and the sync of all songs.
    QFuture<void> refreshSync(const UserProfile& user);
    void storePendingConflicts(const Uuid& songID, const RemoteMergeConflictSet& set);
    std::optional<RemoteMergeConflictSet> takePendingConflicts(const Uuid& songID);
    // What the song screen asks of the library.
    void clearSongSelection() override { setSelectedSongID(std::nullopt); }
    std::optional<RemoteMergeConflictSet> takeSongConflicts(const Uuid& songID) override {
        return takePendingConflicts(songID);
    }
    QMetaObject::Connection watchSongConflicts(QObject* context, std::function<void()> look) override {
        return connect(this, &ContentViewModel::pendingConflictsBySongChanged, context, std::move(look));
    }
    void showFeedbackForm(QWidget* parent) override;
    // Starts the once-a-second copy of the sync status; a model runs one copy however often it is asked.
    void startStatusMirror();
    bool isStatusMirrorRunning() const { return statusMirror_.isActive(); }

    // The folder a song was loaded from (or will be saved to when it was made here).
    std::filesystem::path songFolderOf(const SongProject& song) const;

signals:
    void songProjectsChanged();
    void localSongProjectsChanged();
    void songCounterChanged();
    void syncStatusChanged();
    void sharedSongsChanged();
    void isLoadingSharedSongsChanged();
    void sharedSongProjectsChanged();
    void pendingConflictsBySongChanged();
    void selectedSongIDChanged(std::optional<qv::Uuid> previous, std::optional<qv::Uuid> current);
    void userErrorChanged();

private:
    enum class UserErrorKind { none, creation, library, take };
    void setUserError(UserErrorKind kind, std::string text);
    void clearUserError(UserErrorKind kind);
    // The songs stored for `user`, each listed song as the object already listed.
    std::vector<SongProjectPtr> loadSongsOf(const UserProfile& user);
    std::vector<SongProjectPtr> listedSongs() const;
    SongProjectPtr adopt(std::unique_ptr<SongProject> project, std::optional<std::filesystem::path> folder);
    // One output sounds one song: a song about to play, count in or record stops the one that
    // sounded before it, wherever that one is, before its own engines start.
    void soundAlone(SongProject& song);
    void silenceAllBut(SongProject& song);
    // After the lists were read again: a song they no longer hold ends its take, saved.
    void endRecordingsLetGo(const std::vector<SongProjectPtr>& listedBefore);
    void setSongProjects(std::vector<SongProjectPtr> list);
    void setLocalSongProjects(std::vector<SongProjectPtr> list);
    void setSongCounter(std::int64_t value);
    void setSharedSongs(std::vector<SharedSongInfo> list);
    void setIsLoadingSharedSongs(bool value);
    void mirrorSyncStatusOnce();
    // What the sync says of a song's conflicts: kept for its screen, or dropped once settled.
    void followSongConflicts(const Uuid& songID, const std::optional<RemoteMergeConflictSet>& conflicts);
    // Signed out nothing syncs: the sync stops and the status says so at once.
    void stopSyncSignedOut();
    void saveProject(const SongProject& song);
    void saveOrThrow(const SongProjectPtr& song);
    std::optional<AccessLevel> sharedAccessOf(const SongProject& song) const;
    QFuture<void> queueSharedUploads(const SongProjectPtr& song, bool withFragments);
    QFuture<void> queueFragments(const SongProjectPtr& song);
    void removeFromLists(const Uuid& id);
    void runTask(std::function<void()> task);

    Services services_;
    AuthRepository& auth_;
    ProjectServiceProtocol& projectService_;
    const SongFolderProviding& folders_;
    SyncOrchestrator& sync_;
    SharedSongsService& sharedSongsService_;
    UsageAnalytics& analytics_;

    std::vector<SongProjectPtr> songProjects_;
    std::vector<SongProjectPtr> localSongProjects_;
    std::int64_t songCounter_ = 1;
    bool isSyncing_ = false;
    std::int64_t pendingSyncOps_ = 0;
    std::int64_t unstoredSyncOps_ = 0;
    std::vector<std::string> waitingSyncReasons_;
    std::vector<std::string> conflictedSongNames_;
    std::optional<std::string> lastSyncError_;
    std::optional<std::string> syncPhase_;
    bool syncConfigured_ = false;
    bool syncOnline_ = false;
    bool syncReachable_ = false;
    std::vector<SharedSongInfo> sharedSongs_;
    bool isLoadingSharedSongs_ = false;
    std::unordered_map<Uuid, SongProjectPtr> sharedSongProjects_;
    std::unordered_map<Uuid, AccessLevel> sharedSongAccess_;
    std::unordered_map<Uuid, RemoteMergeConflictSet> pendingConflictsBySong_;
    std::optional<Uuid> selectedSongID_;
    QPointer<SongProject> soundingSong_;
    std::string userError_;
    UserErrorKind userErrorKind_ = UserErrorKind::none;
    QTimer statusMirror_;
};

// User-defaults keys of the library.
inline constexpr std::string_view songLastOpenedDatesKey = "songLastOpenedDates";
inline constexpr std::string_view lastOpenedSongIDKey = "lastOpenedSongID";

} // namespace qv
