#include "ContentViewModel.h"

#include <QPointer>
#include <QVariant>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "Analytics.h"
#include "AsyncSteps.h"
#include "AuthRepository.h"
#include "FeedbackView.h"
#include "storage/DatabaseManager.h"
#include "storage/ProjectService.h"
#include "storage/SongFolderProvider.h"
#include "storage/UserDefaults.h"

namespace qv {

namespace {

constexpr const char* loadedFromProperty = "qvLoadedFrom";

std::string describe(const std::exception& e) {
    return e.what();
}

std::string libraryErrorText(const std::exception& e) {
    return "Could not open the song folder: " + describe(e);
}

// "songLastOpenedDates" is kept as a JSON object text; anything else counts as absent.
std::optional<std::map<std::string, double>> readLastOpenedDates() {
    const auto text = userDefaults().stringValue(songLastOpenedDatesKey);
    if (!text) return std::nullopt;
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    std::map<std::string, double> dates;
    for (const auto& [key, value] : json.items()) {
        if (!value.is_number()) return std::nullopt;
        dates[key] = value.get<double>();
    }
    return dates;
}

void writeLastOpenedDates(const std::map<std::string, double>& dates) {
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [key, value] : dates)
        json[key] = value;
    userDefaults().setString(songLastOpenedDatesKey, json.dump());
}

// Newest creation first; equal dates keep their order.
std::vector<SongProjectPtr> newestCreatedFirst(std::vector<SongProjectPtr> songs) {
    std::stable_sort(songs.begin(), songs.end(),
                     [](const auto& a, const auto& b) { return a->createdAt() > b->createdAt(); });
    return songs;
}

void defaultStop(SongProject& song) {
    song.setIsPlaying(false);
    song.setPlaybackPosition(0.0);
}

} // namespace

ContentViewModel::ContentViewModel(QObject* parent)
    : ContentViewModel(Services{}, parent) {}

ContentViewModel::ContentViewModel(Services services, QObject* parent)
    : QObject(parent)
    , services_(std::move(services))
    , auth_(services_.authRepository ? *services_.authRepository : AuthRepository::shared())
    , projectService_(services_.projectService ? *services_.projectService : ProjectService::shared())
    , folders_(services_.songFolderProvider ? *services_.songFolderProvider : SongFolderProvider::shared())
    , sync_(services_.syncOrchestrator ? *services_.syncOrchestrator : SyncOrchestrator::shared())
    , sharedSongsService_(services_.sharedSongsService ? *services_.sharedSongsService
                                                       : SharedSongsService::shared())
    , analytics_(services_.analytics ? *services_.analytics : UsageAnalytics::shared()) {
    if (!services_.stopPlayback) services_.stopPlayback = defaultStop;
    if (!services_.checkPluginAvailability)
        services_.checkPluginAvailability = [](SongProject& song) { song.checkPluginAvailability(); };
    statusMirror_.setInterval(services_.statusMirrorInterval);
    connect(&statusMirror_, &QTimer::timeout, this, &ContentViewModel::mirrorSyncStatusOnce);
}

ContentViewModel::~ContentViewModel() = default;

// ---- users ----

std::optional<UserProfile> ContentViewModel::signedInUser() const {
    if (!auth_.isAuthenticated()) return std::nullopt;
    return auth_.user();
}

UserProfile ContentViewModel::deviceUser() const {
    return qv::deviceUser(auth_);
}

UserProfile ContentViewModel::currentUser() const {
    if (auto user = signedInUser()) return *user;
    return deviceUser();
}

// ---- observable setters ----

void ContentViewModel::setSelectedSongID(std::optional<Uuid> id) {
    if (id == selectedSongID_) return;
    const auto previous = std::exchange(selectedSongID_, id);
    emit selectedSongIDChanged(previous, selectedSongID_);
}

void ContentViewModel::dismissUserError() {
    setUserError(UserErrorKind::none, {});
}

void ContentViewModel::setUserError(UserErrorKind kind, std::string text) {
    if (kind == userErrorKind_ && text == userError_) return;
    userErrorKind_ = kind;
    userError_ = std::move(text);
    emit userErrorChanged();
}

void ContentViewModel::clearUserError(UserErrorKind kind) {
    if (userErrorKind_ == kind) setUserError(UserErrorKind::none, {});
}

void ContentViewModel::setSongProjects(std::vector<SongProjectPtr> list) {
    songProjects_ = std::move(list);
    emit songProjectsChanged();
}

void ContentViewModel::setLocalSongProjects(std::vector<SongProjectPtr> list) {
    localSongProjects_ = std::move(list);
    emit localSongProjectsChanged();
}

void ContentViewModel::setSongCounter(std::int64_t value) {
    if (value == songCounter_) return;
    songCounter_ = value;
    emit songCounterChanged();
}

void ContentViewModel::setSharedSongs(std::vector<SharedSongInfo> list) {
    if (list == sharedSongs_) return;
    sharedSongs_ = std::move(list);
    emit sharedSongsChanged();
}

void ContentViewModel::setIsLoadingSharedSongs(bool value) {
    if (value == isLoadingSharedSongs_) return;
    isLoadingSharedSongs_ = value;
    emit isLoadingSharedSongsChanged();
}

void ContentViewModel::runTask(std::function<void()> task) {
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

// ---- loading ----

SongProjectPtr ContentViewModel::adopt(std::unique_ptr<SongProject> project,
                                       std::optional<std::filesystem::path> folder) {
    if (!project) return nullptr;
    if (folder) project->setProperty(loadedFromProperty, QString::fromStdString(folder->string()));
    return SongProjectPtr(project.release());
}

std::vector<SongProjectPtr> ContentViewModel::loadSongsOf(const UserProfile& user) {
    std::vector<SongProjectPtr> songs;
    for (const auto& stored : projectService_.loadProjects(user))
        if (auto song = adopt(SongProject::fromStored(stored, services_.projectServices), stored.folder))
            songs.push_back(std::move(song));
    return songs;
}

std::filesystem::path ContentViewModel::songFolderOf(const SongProject& song) const {
    if (song.overrideStorageFolder()) return *song.overrideStorageFolder();
    const QVariant loaded = song.property(loadedFromProperty);
    if (loaded.isValid()) return std::filesystem::path(loaded.toString().toStdString());
    return folders_.songFolder(song.user().id, song.id());
}

std::vector<SongProjectPtr> ContentViewModel::keepInstance(std::vector<SongProjectPtr> list,
                                                           const SongProjectPtr& kept) {
    if (!kept || !(kept->isPlaying() || kept->isLoaded())) return list;
    for (auto& song : list)
        if (song->id() == kept->id()) song = kept;
    return list;
}

void ContentViewModel::loadProjects() {
    try {
        DatabaseManager::seedDefaultSongIfNeeded(currentUser(), folders_,
                                                 DatabaseConnectionProvider::shared());
    } catch (const std::exception&) {
        // A failed seed is tried again at the next load.
    }
    const std::string deviceID = auth_.deviceID();
    const SongProjectPtr kept = selectedSongID_ ? findProject(*selectedSongID_) : nullptr;
    try {
        if (const auto user = signedInUser()) {
            // Never clears the queue: work persisted by an earlier run must still reach the server.
            const QPointer<AuthRepository> auth(&auth_);
            sync_.configure(
                user->id,
                [auth]() -> QFuture<std::optional<std::string>> {
                    if (!auth) return QtFuture::makeReadyFuture(std::optional<std::string>());
                    return auth->getAccessToken().then(
                        auth.data(), [](QFuture<std::string> token) -> std::optional<std::string> {
                            try {
                                return token.result();
                            } catch (...) {
                                return std::nullopt;
                            }
                        });
                },
                false);
            setSongProjects(keepInstance(loadSongsOf(*user), kept));
            if (deviceID == user->id)
                setLocalSongProjects({});
            else
                setLocalSongProjects(keepInstance(loadSongsOf(deviceUser()), kept));
        } else {
            setSongProjects({});
            setLocalSongProjects(keepInstance(loadSongsOf(deviceUser()), kept));
        }
    } catch (const std::exception& e) {
        contentLogger.error([&] { return "Failed to load projects: " + describe(e); });
        setUserError(UserErrorKind::library, libraryErrorText(e));
        return;
    }
    clearUserError(UserErrorKind::library);

    setSongCounter(static_cast<std::int64_t>(songProjects_.size() + localSongProjects_.size()) + 1);

    if (const auto dates = readLastOpenedDates()) {
        for (const auto* list : {&songProjects_, &localSongProjects_})
            for (const auto& song : *list)
                if (const auto it = dates->find(song->id().toString()); it != dates->end())
                    song->setLastOpenedAt(Date::fromUnixSeconds(it->second));
    }

    if (!selectedSongID_) {
        std::vector<SongProjectPtr> all = songProjects_;
        all.insert(all.end(), localSongProjects_.begin(), localSongProjects_.end());
        std::optional<Uuid> choice;
        if (const auto stored = userDefaults().stringValue(lastOpenedSongIDKey))
            if (const auto id = Uuid::fromString(*stored))
                if (std::any_of(all.begin(), all.end(), [&](const auto& s) { return s->id() == *id; }))
                    choice = id;
        if (!choice) {
            const auto ordered = newestCreatedFirst(all);
            if (!ordered.empty()) choice = ordered.front()->id();
        }
        setSelectedSongID(choice);
    }

    startStatusMirror();

    if (auth_.isAuthenticated()) {
        autoMoveLocalSongsToCloud();
        loadSharedSongs();
    }
}

void ContentViewModel::reloadProjects() {
    const std::string deviceID = auth_.deviceID();
    const SongProjectPtr kept = selectedSongID_ ? findProject(*selectedSongID_) : nullptr;
    std::unordered_map<Uuid, Date> dates;
    for (const auto* list : {&songProjects_, &localSongProjects_})
        for (const auto& song : *list)
            if (song->lastOpenedAt()) dates[song->id()] = *song->lastOpenedAt();
    const bool refreshKept = kept && (kept->isPlaying() || kept->isLoaded());

    try {
        if (const auto user = signedInUser()) {
            auto loaded = loadSongsOf(*user);
            if (refreshKept) kept->refreshFromDisk();
            setSongProjects(keepInstance(std::move(loaded), kept));
            if (deviceID != user->id)
                setLocalSongProjects(keepInstance(loadSongsOf(deviceUser()), kept));
            else
                setLocalSongProjects({});
        } else {
            setSongProjects({});
            auto loaded = loadSongsOf(deviceUser());
            if (refreshKept) kept->refreshFromDisk();
            setLocalSongProjects(keepInstance(std::move(loaded), kept));
        }
    } catch (const std::exception& e) {
        contentLogger.error([&] { return "Failed to reload projects: " + describe(e); });
        setUserError(UserErrorKind::library, libraryErrorText(e));
        return;
    }
    clearUserError(UserErrorKind::library);

    for (const auto* list : {&songProjects_, &localSongProjects_})
        for (const auto& song : *list)
            if (const auto it = dates.find(song->id()); it != dates.end()) song->setLastOpenedAt(it->second);
    setSongCounter(static_cast<std::int64_t>(songProjects_.size() + localSongProjects_.size()) + 1);
}

void ContentViewModel::selectionChanged(const std::optional<Uuid>& previous,
                                        const std::optional<Uuid>& current) {
    if (previous && current != previous) {
        SongProjectPtr song;
        for (const auto* list : {&songProjects_, &localSongProjects_}) {
            if (song) break;
            for (const auto& s : *list)
                if (s->id() == *previous) {
                    song = s;
                    break;
                }
        }
        if (song) services_.stopPlayback(*song);
    }
    if (!current) return;
    const auto song = findProject(*current);
    if (!song) return;
    const Date now = Date::now();
    song->setLastOpenedAt(now);
    const std::string key = current->toString();
    userDefaults().setString(lastOpenedSongIDKey, key);
    auto dates = readLastOpenedDates().value_or(std::map<std::string, double>{});
    dates[key] = now.unixSeconds();
    writeLastOpenedDates(dates);
}

SongProjectPtr ContentViewModel::findProject(const Uuid& id) const {
    for (const auto* list : {&songProjects_, &localSongProjects_})
        for (const auto& song : *list)
            if (song->id() == id) return song;
    if (const auto it = sharedSongProjects_.find(id); it != sharedSongProjects_.end()) return it->second;
    return nullptr;
}

// ---- sync wiring ----

void ContentViewModel::songChangedOnDisk(const Uuid& songID) {
    if (const SongProjectPtr song = findProject(songID)) {
        logger.info([&] { return "Song '" + song->displayName() + "' changed on disk, reloading it"; });
        song->refreshFromDisk();
    }
}

void ContentViewModel::recheckPluginAvailability() {
    std::unordered_set<Uuid> seen;
    std::vector<SongProjectPtr> songs;
    auto take = [&](const SongProjectPtr& song) {
        if (seen.insert(song->id()).second) songs.push_back(song);
    };
    for (const auto& s : songProjects_)
        take(s);
    for (const auto& s : localSongProjects_)
        take(s);
    for (const auto& [id, s] : sharedSongProjects_)
        take(s);
    for (const auto& song : songs)
        runTask([this, song] {
            if (services_.checkPluginAvailability) services_.checkPluginAvailability(*song);
        });
}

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
        whenFinished(sharedSongsService_.fetchSharedSongs(userID), this,
                     [this, userID](QFuture<std::vector<SharedSongInfo>> result) {
                         try {
                             setSharedSongs(result.result());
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

// ---- sync triggers ----

QFuture<void> ContentViewModel::queueFragments(const SongProjectPtr& song) {
    struct Item {
        Uuid fragmentID;
        std::string fileName;
    };
    std::vector<Item> items;
    for (const auto& [id, fragment] : song->currentState().fragments)
        items.push_back({id, fragment.audioFileURL});
    Completion done;
    const Uuid songID = song->id();
    const std::string name = song->displayName();
    forEachInTurn<Item>(
        this, std::move(items),
        [this, songID, name](const Item& item) {
            return sync_.queueFragmentUpload(songID, name, item.fragmentID, item.fileName);
        },
        done);
    return done.future();
}

namespace {

// A sync that failed outright counts as an error result.
SyncResult outcomeOf(QFuture<SyncResult>& finished) {
    try {
        return finished.result();
    } catch (const std::exception& e) {
        return SyncResult{SyncResult::Error{describe(e)}};
    } catch (...) {
        return SyncResult{SyncResult::Error{"unknown error"}};
    }
}

} // namespace

std::optional<AccessLevel> ContentViewModel::sharedAccessOf(const SongProject& song) const {
    if (!song.sharedSongOwnerID()) return std::nullopt;
    // The list as the server last gave it, else the level the song was opened with.
    for (const auto& info : sharedSongs_)
        if (info.songID == song.id()) return info.accessLevel;
    if (const auto it = sharedSongAccess_.find(song.id()); it != sharedSongAccess_.end()) return it->second;
    return AccessLevel::read; // unknown: offer nothing
}

QFuture<void> ContentViewModel::queueSharedUploads(const SongProjectPtr& song, bool withFragments) {
    const auto level = sharedAccessOf(*song);
    // A read-only share uploads nothing: the server would refuse it, and the queue would retry.
    if (!level || *level == AccessLevel::read) return QtFuture::makeReadyFuture();
    struct Item {
        Uuid fragmentID;
        std::string fileName;
    };
    std::vector<Item> items;
    if (withFragments) {
        const auto audio = song->audioFolder();
        for (const auto& [id, fragment] : song->currentState().fragments) {
            std::error_code ec;
            if (std::filesystem::exists(audio / fragment.audioFileURL, ec)) items.push_back({id, fragment.audioFileURL});
        }
    }
    const std::string owner = *song->sharedSongOwnerID();
    const Uuid songID = song->id();
    const std::string name = song->displayName();
    Completion done;
    whenFinished(sync_.queueSharedDatabaseUpload(owner, songID, name), this,
                 [this, owner, songID, name, items = std::move(items), done](const QFuture<void>&) {
                     forEachInTurn<Item>(
                         this, items,
                         [this, owner, songID, name](const Item& item) {
                             return sync_.queueSharedFragmentUpload(owner, songID, name, item.fragmentID,
                                                                    item.fileName);
                         },
                         done);
                 });
    return done.future();
}

QFuture<void> ContentViewModel::syncOpenedSharedSong(SongProjectPtr song) {
    sharedLogger.info("Running commit sync for shared song...");
    Completion done;
    whenFinished(sync_.syncProject(song), this, [this, done](QFuture<SyncResult> finished) {
        const SyncResult result = outcomeOf(finished);
        if (const auto* error = std::get_if<SyncResult::Error>(&result.value))
            sharedLogger.error([&] { return "Commit sync error: " + error->message; });
        else if (result.pulledOrMerged())
            sharedLogger.info([&] { return "Commit sync pulled changes: " + result.description(); });
        done();
    });
    return done.future();
}

QFuture<void> ContentViewModel::syncSavedSong(SongProjectPtr song) {
    Completion done;
    whenFinished(sync_.syncProject(song), this, [this, song, done](QFuture<SyncResult> finished) {
        const SyncResult result = outcomeOf(finished);
        const bool shared = song->sharedSongOwnerID().has_value();
        if (const auto* error = std::get_if<SyncResult::Error>(&result.value)) {
            if (shared)
                sharedLogger.error([&] { return "Shared song sync error: " + error->message; });
            else
                logger.error([&] { return "Sync error: " + error->message; });
        } else if (const auto* conflicts = std::get_if<SyncResult::Conflicts>(&result.value)) {
            pendingConflictsBySong_[song->id()] = conflicts->set;
            emit pendingConflictsBySongChanged();
        } else {
            logger.info([&] { return "Sync result: " + result.description(); });
        }
        whenFinished(shared ? queueSharedUploads(song, true) : queueFragments(song), this,
                     [done](const QFuture<void>&) { done(); });
    });
    return done.future();
}

QFuture<void> ContentViewModel::queueSavedSongUpload(SongProjectPtr song) {
    if (song->sharedSongOwnerID()) return queueSharedUploads(song, false);
    return sync_.queueSongUpload(song->id(), song->displayName());
}

QFuture<void> ContentViewModel::queueDeletedSongRemoval(SongProjectPtr song) {
    if (FileSyncService* files = sync_.syncManager())
        return files->enqueue({SyncOperation::DeleteSong{song->id()}});
    return QtFuture::makeReadyFuture();
}

QFuture<void> ContentViewModel::queueMovedSongUpload(SongProjectPtr song) {
    Completion done;
    whenFinished(sync_.queueSongUpload(song->id(), song->displayName()), this,
                 [this, song, done](const auto&) {
                     whenFinished(queueFragments(song), this, [done](const QFuture<void>&) { done(); });
                 });
    return done.future();
}

QFuture<void> ContentViewModel::pushAllLocalSongs() {
    logger.info("Pushing all local songs to server...");
    Completion done;
    forEachInTurn<SongProjectPtr>(
        this, songProjects_,
        [this](const SongProjectPtr& song) {
            Completion step;
            whenFinished(sync_.queueSongUpload(song->id(), song->displayName()), this,
                         [this, song, step](const auto&) {
                             whenFinished(queueFragments(song), this,
                                          [step](const QFuture<void>&) { step(); });
                         });
            return step.future();
        },
        [this, done] {
            logger.info([&] { return "Queued " + std::to_string(songProjects_.size()) + " songs for sync"; });
            done();
        });
    return done.future();
}

QFuture<void> ContentViewModel::pushLocalSongsThenSync() {
    Completion done;
    whenFinished(pushAllLocalSongs(), this, [this, done](const QFuture<void>&) {
        if (const auto user = auth_.user())
            whenFinished(unifiedSync(*user), this, [done](const QFuture<void>&) { done(); });
        else
            done();
    });
    return done.future();
}

QFuture<void> ContentViewModel::unifiedSync(const UserProfile& user) {
    logger.info("Starting unified sync with server...");
    std::vector<SongProjectPtr> shared;
    for (const auto& info : std::vector<SharedSongInfo>(sharedSongs_))
        if (auto song = sharedSongProject(info, user)) shared.push_back(std::move(song));
    if (!shared.empty())
        logger.info([&] { return "Including " + std::to_string(shared.size()) + " shared songs in sync"; });
    std::vector<SongProjectPtr> songs = songProjects_;
    songs.insert(songs.end(), shared.begin(), shared.end());
    std::stable_sort(songs.begin(), songs.end(), [](const auto& a, const auto& b) {
        return a->lastOpenedAt().value_or(a->createdAt()) > b->lastOpenedAt().value_or(b->createdAt());
    });

    const QPointer<ContentViewModel> self(this);
    SyncOrchestrator::SyncAllCallbacks callbacks;
    callbacks.newSongs = [self](const std::vector<DiscoveredSong>& found) {
        if (self) {
            self->logger.info([&] {
                return "New songs discovered: " + std::to_string(found.size()) + ", reloading projects...";
            });
            self->reloadProjects();
        }
        return QtFuture::makeReadyFuture();
    };
    callbacks.songSynced = [self](const SongProjectPtr& song, const SyncResult& result) {
        if (self && result.pulledOrMerged()) {
            self->logger.info(
                [&] { return "Project '" + song->displayName() + "' has new data, reloading..."; });
            self->reloadProjects();
        }
        return QtFuture::makeReadyFuture();
    };
    callbacks.conflicts = [self](const SongProjectPtr& song, const RemoteMergeConflictSet& set) {
        if (!self) return;
        const Uuid id = song->id();
        QMetaObject::invokeMethod(
            self.data(),
            [self, id, set] {
                if (self) self->storePendingConflicts(id, set);
            },
            Qt::QueuedConnection);
    };

    Completion done;
    whenFinished(sync_.syncAll(std::move(songs), std::move(callbacks)), this,
                 [this, done](QFuture<std::vector<SyncResult>> finished) {
                     std::vector<SyncResult> results;
                     try {
                         results = finished.result();
                     } catch (...) {
                     }
                     if (std::any_of(results.begin(), results.end(),
                                     [](const auto& r) { return r.pulledOrMerged(); })) {
                         logger.info("Changes pulled/merged, reloading projects...");
                         reloadProjects();
                     }
                     logger.info("Unified sync complete");
                     done();
                 });
    return done.future();
}

QFuture<void> ContentViewModel::initialSync() {
    const auto user = signedInUser();
    if (!user) return QtFuture::makeReadyFuture();
    Completion done;
    whenFinished(unifiedSync(*user), this, [this, done](const QFuture<void>&) {
        reloadProjects();
        done();
    });
    return done.future();
}

QFuture<void> ContentViewModel::refreshSync(const UserProfile& user) {
    return unifiedSync(user);
}

void ContentViewModel::storePendingConflicts(const Uuid& songID, const RemoteMergeConflictSet& set) {
    pendingConflictsBySong_[songID] = set;
    emit pendingConflictsBySongChanged();
}

std::optional<RemoteMergeConflictSet> ContentViewModel::takePendingConflicts(const Uuid& songID) {
    std::optional<RemoteMergeConflictSet> taken;
    if (auto node = pendingConflictsBySong_.extract(songID)) taken = std::move(node.mapped());
    emit pendingConflictsBySongChanged();
    return taken;
}

void ContentViewModel::startStatusMirror() {
    if (statusMirror_.isActive()) return;
    mirrorSyncStatusOnce();
    statusMirror_.start();
}

void ContentViewModel::mirrorSyncStatusOnce() {
    FileSyncService* files = sync_.syncManager();
    const bool syncing = sync_.isSyncingAll() || (files && files->isSyncing());
    const std::int64_t pending = files ? files->pendingOperations() : 0;
    const std::optional<std::string> error = files ? files->lastError() : std::nullopt;
    const std::optional<std::string> phase = sync_.syncPhase();
    bool changed = false;
    auto store = [&](auto& field, const auto& value) {
        if (field == value) return;
        field = value;
        changed = true;
    };
    store(isSyncing_, syncing);
    store(pendingSyncOps_, pending);
    store(lastSyncError_, error);
    store(syncPhase_, phase);
    store(syncConfigured_, files != nullptr);
    store(syncOnline_, files && files->isOnline());
    store(syncReachable_, files && files->isServerReachable());
    if (changed) emit syncStatusChanged();
}

IndicatorInputs ContentViewModel::syncIndicatorInputs() const {
    return IndicatorInputs{syncConfigured_, syncOnline_, syncReachable_, isSyncing_, pendingSyncOps_, lastSyncError_,
                           syncPhase_};
}

void ContentViewModel::showFeedbackForm(QWidget* parent) {
    auto* sheet = new FeedbackView(nullptr, parent);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
}

} // namespace qv
