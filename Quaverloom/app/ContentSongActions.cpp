// The library's song actions: creating, saving, deleting, moving into the account, shared songs.

#include "ContentViewModel.h"

#include <QPointer>

#include <algorithm>

#include "Analytics.h"
#include "AsyncSteps.h"
#include "account/AuthRepository.h"
#include "storage/ProjectService.h"
#include "storage/SongFolderProvider.h"

#include "ContentViewModelParts.h"

namespace qv {

using namespace contentparts;

// ---- creating, saving, deleting ----

void ContentViewModel::saveProject(const SongProject& song) {
    projectService_.saveProject(song.saveData());
}

void ContentViewModel::saveOrThrow(const SongProjectPtr& song) {
    try {
        saveProject(*song);
    } catch (const std::exception& e) {
        contentLogger.error([&] { return "Failed to save project: " + describe(e); });
        throw;
    }
}

void ContentViewModel::createSong() {
    const auto signedIn = signedInUser();
    const UserProfile owner = signedIn ? *signedIn : deviceUser();
    const std::string name = "Song " + std::to_string(songCounter_);
    auto song = adopt(SongProject::initNewSong(name, owner, 120.0, services_.projectServices), std::nullopt);
    // A song that never reached the disk is not shown: it would vanish at the next load.
    try {
        saveProject(*song);
    } catch (const std::exception& e) {
        contentLogger.error([&] { return "Failed to save project: " + describe(e); });
        setUserError(UserErrorKind::creation, "Could not create \"" + name + "\": " + describe(e));
        return;
    }
    clearUserError(UserErrorKind::creation);
    if (signedIn) {
        songProjects_.push_back(song);
        emit songProjectsChanged();
    } else {
        localSongProjects_.push_back(song);
        emit localSongProjectsChanged();
    }
    setSongCounter(songCounter_ + 1);
    runTask([this, song] { syncSavedSong(song); });
    analytics_.logEvent("song_created", {{"is_authenticated", auth_.isAuthenticated()}});
    const QPointer<ContentViewModel> self(this);
    const Uuid id = song->id();
    QMetaObject::invokeMethod(
        this,
        [self, id] {
            if (self) self->setSelectedSongID(id);
        },
        Qt::QueuedConnection);
}

void ContentViewModel::saveSong(const SongProjectPtr& song) {
    if (!song) return;
    saveOrThrow(song);
    runTask([this, song] { syncSavedSong(song); });
}

void ContentViewModel::saveSongState(const SongProjectPtr& song) {
    if (!song) return;
    saveOrThrow(song);
    runTask([this, song] { queueSavedSongUpload(song); });
}

void ContentViewModel::removeFromLists(const Uuid& id) {
    auto drop = [&](std::vector<SongProjectPtr>& list) {
        const auto before = list.size();
        std::erase_if(list, [&](const auto& s) { return s->id() == id; });
        return list.size() != before;
    };
    if (drop(songProjects_)) emit songProjectsChanged();
    if (drop(localSongProjects_)) emit localSongProjectsChanged();
}

void ContentViewModel::deleteSong(const SongProjectPtr& song) {
    if (!song) return;
    // The capture stops before its folder goes, so it writes nothing into a removed song.
    song->stopRecordingForRemoval();
    services_.stopPlayback(*song);
    const std::filesystem::path folder = songFolderOf(*song);
    removeFromLists(song->id());
    if (const auto it = sharedSongProjects_.find(song->id());
        it != sharedSongProjects_.end() && it->second == song) {
        sharedSongProjects_.erase(it);
        emit sharedSongProjectsChanged();
    }
    try {
        if (folder == folders_.songFolder(song->user().id, song->id())) {
            projectService_.deleteProject(song->user().id, song->id());
        } else {
            // Loaded from elsewhere (a shared song, or a folder named differently): remove that
            // folder, and only ever one inside the data root.
            requireInside(folder, folders_.dataRootFolder());
            std::filesystem::remove_all(folder);
        }
    } catch (const std::exception& e) {
        contentLogger.error([&] { return "Failed to delete project locally: " + describe(e); });
    }
    runTask([this, song] { queueDeletedSongRemoval(song); });
}

// ---- moving local songs into the account ----

void ContentViewModel::moveSongToCloud(const SongProjectPtr& song) {
    const auto user = signedInUser();
    if (!user) {
        moveLogger.warn("Cannot move to cloud - not authenticated");
        return;
    }
    // The take goes with the song, and no capture writes into the folder that moves.
    endRecordingAndSave(*song);
    try {
        projectService_.moveSong(song->id(), auth_.deviceID(), user->id);
    } catch (const std::exception& e) {
        moveLogger.error([&] { return "Failed to move song to cloud: " + describe(e); });
        return;
    }
    removeFromLists(song->id());
    try {
        const auto folder = folders_.songFolder(user->id, song->id());
        if (auto stored = projectService_.loadProject(folder, *user)) {
            auto moved = adopt(SongProject::fromStored(*stored, services_.projectServices), stored->folder);
            songProjects_.push_back(moved);
            emit songProjectsChanged();
            runTask([this, moved] { queueMovedSongUpload(moved); });
        }
    } catch (const std::exception&) {
        // The song is in the account's folder; the next load lists it.
    }
    moveLogger.info([&] { return "Successfully moved '" + song->displayName() + "' to cloud"; });
}

void ContentViewModel::autoMoveLocalSongsToCloud() {
    const auto user = signedInUser();
    if (!user) return;
    const std::string deviceID = auth_.deviceID();
    if (deviceID == user->id) return;
    const auto snapshot = localSongProjects_;
    for (const auto& song : snapshot) {
        endRecordingAndSave(*song);
        try {
            projectService_.moveSong(song->id(), deviceID, user->id);
        } catch (const std::exception& e) {
            moveLogger.error(
                [&] { return "Failed to auto-move '" + song->displayName() + "': " + describe(e); });
            continue;
        }
        localSongProjects_.erase(std::remove_if(localSongProjects_.begin(), localSongProjects_.end(),
                                                [&](const auto& s) { return s->id() == song->id(); }),
                                 localSongProjects_.end());
        emit localSongProjectsChanged();
        try {
            if (auto stored = projectService_.loadProject(folders_.songFolder(user->id, song->id()), *user)) {
                songProjects_.push_back(
                    adopt(SongProject::fromStored(*stored, services_.projectServices), stored->folder));
                emit songProjectsChanged();
            }
        } catch (const std::exception&) {
        }
        moveLogger.info([&] { return "Auto-moved '" + song->displayName() + "' to cloud"; });
    }
    runTask([this] { pushLocalSongsThenSync(); });
}

// ---- shared songs ----

SongProjectPtr ContentViewModel::sharedSongProject(const SharedSongInfo& info, const UserProfile& user) {
    if (const auto it = sharedSongProjects_.find(info.songID); it != sharedSongProjects_.end())
        return it->second;
    std::unique_ptr<SongProject> loaded;
    std::filesystem::path folder;
    try {
        // The owner id comes from the server: the folder provider refuses one that is not a plain name.
        folder = folders_.sharedSongFolder(user.id, info.ownerID, info.songID);
        if (!std::filesystem::exists(folders_.databasePath(folder))) return nullptr;
        auto stored = projectService_.loadProject(folder, user);
        if (!stored) return nullptr;
        // The sync, the access lookups and the push guard key on the loaded id: it must be the listed one.
        if (stored->id != info.songID) throw std::runtime_error("Failed to download song data");
        loaded = SongProject::fromStored(*stored, services_.projectServices);
    } catch (const std::exception& e) {
        logger.error([&] { return "Failed to load shared song '" + info.songName + "': " + describe(e); });
        return nullptr;
    }
    auto song = adopt(std::move(loaded), folder);
    song->setSharedSongOwnerID(info.ownerID);
    song->setOverrideStorageFolder(folder);
    song->setIsMainBranchProtected(info.accessLevel != AccessLevel::owner);
    sharedSongAccess_[info.songID] = info.accessLevel;
    sharedSongProjects_[info.songID] = song;
    emit sharedSongProjectsChanged();
    return song;
}

void ContentViewModel::loadSharedSongs() {
    const auto user = auth_.user();
    if (!user) return;
    setIsLoadingSharedSongs(true);
    const std::string userID = user->id;
    runTask([this, userID] {
        // The server's own list: only it may say a song is shared no more. A failed request shows the
        // cached list and leaves every open shared song (with its recording) where it is.
        whenFinished(sharedSongsService_.fetchSharedSongsFromServer(userID), this,
                     [this, userID](QFuture<std::vector<SharedSongInfo>> result) {
                         try {
                             const std::vector<SharedSongInfo> list = result.result();
                             setSharedSongs(list);
                             // A song the server shares no more (its owner ended the share or deleted
                             // it) leaves the library: nothing of it is shown, played or synced again.
                             // Its folder stays, for a share given again.
                             std::vector<SongProjectPtr> unshared;
                             for (const auto& [id, song] : sharedSongProjects_)
                                 if (std::none_of(list.begin(), list.end(), [&](const SharedSongInfo& info) {
                                         return info.songID == id;
                                     }))
                                     unshared.push_back(song);
                             for (const SongProjectPtr& song : unshared) {
                                 sharedLogger.info([&] {
                                     return "Shared song '" + song->displayName() + "' is no longer shared";
                                 });
                                 song->stopRecordingForRemoval();
                                 services_.stopPlayback(*song);
                                 sharedSongProjects_.erase(song->id());
                                 sharedSongAccess_.erase(song->id());
                             }
                             if (!unshared.empty()) emit sharedSongProjectsChanged();
                         } catch (const std::exception& e) {
                             contentLogger.error(
                                 [&] { return "Failed to load shared songs: " + describe(e); });
                             setSharedSongs(sharedSongsService_.loadCachedSongs(userID));
                         } catch (...) {
                             contentLogger.error("Failed to load shared songs: unknown error");
                             setSharedSongs(sharedSongsService_.loadCachedSongs(userID));
                         }
                         setIsLoadingSharedSongs(false);
                     });
    });
}

} // namespace qv
