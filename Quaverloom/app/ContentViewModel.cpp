/*
 * Keeps the signed-in account's songs and the device user's local songs in memory, loading them
 * through the project service and mirroring selection, errors, counts and shared songs to the view
 * through change signals. Each service is injected through `Services` or falls back to its shared
 * instance. `loadProjects` does the first full load: it seeds a default song, configures or stops
 * sync, restores the last opened dates and the selection, and starts the status mirror.
 * `reloadProjects` only refreshes the lists. Song objects already listed are kept and refreshed
 * rather than replaced. A song that starts to sound stops the one that sounded before it. Takes
 * under way are ended and saved when a song leaves the lists, when the program quits and when the
 * model is destroyed.
 */
#include "ContentViewModel.h"

#include <QCoreApplication>
#include <QPointer>
#include <QVariant>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "Analytics.h"
#include "account/AuthRepository.h"
#include "storage/DatabaseManager.h"
#include "storage/ProjectService.h"
#include "storage/SongFolderProvider.h"
#include "storage/UserDefaults.h"

#include "ContentViewModelParts.h"

namespace qv {

using namespace contentparts;

namespace {

// Dynamic property set on a song by `adopt`; `songFolderOf` reads it back to find the folder the
// song was loaded from.
constexpr const char* loadedFromProperty = "qvLoadedFrom";

std::string libraryErrorText(const std::exception& e) {
    return "Could not open the song folder: " + describe(e);
}

// "songLastOpenedDates" is kept as a JSON object text; anything else counts as absent.
std::optional<std::map<std::string, double>> readLastOpenedDates() {
    const auto text = userDefaults().stringValue(songLastOpenedDatesKey);
    if (!text) return std::nullopt;
    // Parsing with no callback and exceptions off turns malformed text into a discarded value,
    // which is not an object, so it counts as absent.
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    std::map<std::string, double> dates;
    for (const auto& [key, value] : json.items()) {
        // One non-number value drops the whole map: {"a":1,"b":"x"} gives nullopt, and
        // `selectionChanged` then writes a new map holding only the newly opened song.
        if (!value.is_number()) return std::nullopt;
        dates[key] = value.get<double>();
    }
    return dates;
}

void writeLastOpenedDates(const std::map<std::string, double>& dates) {
    // Starting from an empty object makes an empty map store "{}", which reads back as an empty
    // map rather than as absent.
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [key, value] : dates)
        json[key] = value;
    userDefaults().setString(songLastOpenedDatesKey, json.dump());
}

// Newest creation first; equal dates keep their order.
std::vector<SongProjectPtr> newestCreatedFirst(std::vector<SongProjectPtr> songs) {
    // Comparing with > puts later dates first: A(1), B(3), C(3) become B, C, A, with B still ahead
    // of C.
    std::stable_sort(songs.begin(), songs.end(),
                     [](const auto& a, const auto& b) { return a->createdAt() > b->createdAt(); });
    return songs;
}

// A song the library leaves stops sounding; a capture under way is the user's to stop, and goes on.
void defaultStop(SongProject& song) {
    if (!song.isRecording()) song.stopPlayback();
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
    // Filling in defaults here lets later code call `stopPlayback` without a null check.
    if (!services_.stopPlayback) services_.stopPlayback = defaultStop;
    if (!services_.checkPluginAvailability)
        services_.checkPluginAvailability = [](SongProject& song) { song.checkPluginAvailability(); };
    statusMirror_.setInterval(services_.statusMirrorInterval);
    // The timer stays idle until `startStatusMirror` runs at the end of `loadProjects`.
    connect(&statusMirror_, &QTimer::timeout, this, &ContentViewModel::mirrorSyncStatusOnce);
    // However the program quits (menu, Ctrl+Q, its last window closed), every take is saved
    // before the event loop returns and the process ends.
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &ContentViewModel::endAllRecordingsAndSave);
    connect(&sync_, &SyncOrchestrator::songConflictsChanged, this, &ContentViewModel::followSongConflicts);
    // Also when the account ends without a reload of the library (a refused renewal).
    connect(&auth_, &AuthRepository::changed, this, [this] {
        // While a sign-in is still loading, an unauthenticated state is not treated as a sign-out.
        if (!auth_.isAuthenticated() && !auth_.isLoading()) stopSyncSignedOut();
    });
}

ContentViewModel::~ContentViewModel() {
    // Also runs at `aboutToQuit`; a second pass leaves alone any song that is no longer recording,
    // because `endRecordingAndSave` returns early for it.
    endAllRecordingsAndSave();
}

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
    // Setting the same id emits nothing.
    if (id == selectedSongID_) return;
    // The old value is kept so that the signal carries both the previous and the new id.
    const auto previous = std::exchange(selectedSongID_, id);
    emit selectedSongIDChanged(previous, selectedSongID_);
}

void ContentViewModel::dismissUserError() {
    setUserError(UserErrorKind::none, {});
}

void ContentViewModel::setUserError(UserErrorKind kind, std::string text) {
    // Repeating the same kind and text emits nothing.
    if (kind == userErrorKind_ && text == userError_) return;
    userErrorKind_ = kind;
    userError_ = std::move(text);
    emit userErrorChanged();
}

void ContentViewModel::clearUserError(UserErrorKind kind) {
    // Only an error of the given kind is cleared: a take saved well does not hide a library error
    // that is still shown.
    if (userErrorKind_ == kind) setUserError(UserErrorKind::none, {});
}

void ContentViewModel::setSongProjects(std::vector<SongProjectPtr> list) {
    // Emits on every call, even when the list is unchanged.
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
    // The whole list is compared, so an unchanged list emits nothing.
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
    // Queued, so the task runs on a later pass of the event loop on this object's thread, after
    // the caller has returned.
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

// ---- loading ----

SongProjectPtr ContentViewModel::adopt(std::unique_ptr<SongProject> project,
                                       std::optional<std::filesystem::path> folder) {
    // A null project yields null and gets no sound wiring.
    if (!project) return nullptr;
    if (folder) project->setProperty(loadedFromProperty, QString::fromStdString(folder->string()));
    soundAlone(*project);
    // The raw pointer is handed to `SongProjectPtr`, which from here on holds the song.
    return SongProjectPtr(project.release());
}

void ContentViewModel::soundAlone(SongProject& song) {
    // Direct, before the song's own start: a stop of the other song run from inside the start
    // (on its isPlayingChanged) would tear down what the start had just set going.
    connect(
        &song, &SongProject::aboutToSound, this,
        [this, song = QPointer<SongProject>(&song)] {
            // The QPointer turns the call into a no-op if the song is already gone when the signal
            // arrives.
            if (song) silenceAllBut(*song);
        },
        Qt::DirectConnection);
}

void ContentViewModel::silenceAllBut(SongProject& song) {
    // Only the last song to start can still sound: each start stopped the one before it. Held
    // weakly, it is found even when a reload has let it go.
    const QPointer<SongProject> previous = std::exchange(soundingSong_, &song);
    // The first song to start, or the same song starting again, has nothing to stop.
    if (!previous || previous == &song) return;
    // A paused song sounds nothing and stays paused.
    endRecordingAndSave(*previous);
    if (previous->isPlaying()) previous->stopPlayback();
}

void ContentViewModel::endRecordingAndSave(SongProject& song) {
    // A count-in is cancelled even when no recording is running.
    if (song.isCountingIn()) song.cancelCountIn();
    if (!song.isRecording()) return;
    song.stopRecording();
    // The name is taken before saving so that both messages below can use it.
    const std::string name = song.displayName();
    try {
        saveProject(song);
    } catch (const std::exception& e) {
        contentLogger.error([&] { return "Failed to save the take of '" + name + "': " + describe(e); });
        setUserError(UserErrorKind::take, "The take in \"" + name + "\" could not be saved: " + describe(e));
        // Returning here keeps the take error shown and skips the sync.
        return;
    }
    clearUserError(UserErrorKind::take);
    // The sync needs the listed instance; one the library no longer lists is synced with all songs.
    if (const auto listed = findProject(song.id()); listed.get() == &song)
        runTask([this, listed] { syncSavedSong(listed); });
}

void ContentViewModel::endAllRecordingsAndSave() {
    std::vector<SongProject*> songs;
    // The sounding song comes first, so a take is saved even if that song is in none of the lists.
    if (soundingSong_) songs.push_back(soundingSong_.data());
    for (const auto* list : {&songProjects_, &localSongProjects_})
        for (const auto& song : *list)
            songs.push_back(song.get());
    for (const auto& [id, song] : sharedSongProjects_)
        songs.push_back(song.get());
    for (auto* song : songs)
        endRecordingAndSave(*song);
}

std::vector<SongProjectPtr> ContentViewModel::listedSongs() const {
    // Account songs come first, then local songs.
    std::vector<SongProjectPtr> songs = songProjects_;
    songs.insert(songs.end(), localSongProjects_.begin(), localSongProjects_.end());
    return songs;
}

void ContentViewModel::endRecordingsLetGo(const std::vector<SongProjectPtr>& listedBefore) {
    // A song whose id is missing after the reload, or now maps to another object, has been let go,
    // so its take is saved here.
    for (const auto& song : listedBefore)
        if (findProject(song->id()) != song) endRecordingAndSave(*song);
}

namespace {

// Whether the stored history holds something the song lacks: a commit, a tag, or a branch whose head
// is not the song's.
bool storedHoldsMore(const CommitDAG& dag, const VersionControlData& stored) {
    // Any stored commit missing from the song's graph means the disk holds more.
    for (const auto& [key, commit] : stored.commits)
        if (!dag.hasCommit(commit.id)) return true;
    for (const auto& [key, branch] : stored.branches) {
        const auto own = dag.getBranch(branch.name);
        // A branch counts as more when the song lacks it or its head differs, whichever of the two
        // heads is newer.
        if (!own || own->headCommitID != branch.headCommitID) return true;
    }
    for (const auto& [key, tag] : stored.tags)
        if (!dag.tags().contains(tag.name)) return true;
    return false;
}

} // namespace

std::vector<SongProjectPtr> ContentViewModel::loadSongsOf(const UserProfile& user) {
    // A song already listed stays the one object that its screen, a sync under way and the library
    // hold, brought up to what is stored: a second copy read from disk would show, and save over,
    // a history the first one has moved on from.
    std::unordered_map<Uuid, SongProjectPtr> listed;
    // Only songs of this user are matched, so a song of another user with the same id is read
    // again as a new object.
    for (const auto& song : listedSongs())
        if (song->user().id == user.id) listed.emplace(song->id(), song);
    std::vector<SongProjectPtr> songs;
    for (const auto& stored : projectService_.loadProjects(user)) {
        if (const auto it = listed.find(stored.id); it != listed.end()) {
            const SongProjectPtr& live = it->second;
            // A refresh happens only when the disk holds something the live graph lacks; otherwise
            // the object is reused exactly as it is.
            if (storedHoldsMore(live->dag(), stored.history)) live->refreshFromDisk();
            songs.push_back(live);
        } else if (auto song =
                       adopt(SongProject::fromStored(stored, services_.projectServices), stored.folder)) {
            songs.push_back(std::move(song));
        }
    }
    return songs;
}

std::filesystem::path ContentViewModel::songFolderOf(const SongProject& song) const {
    // Order of precedence: the override folder, then the folder the song was loaded from, then the
    // provider's default path for its user and id.
    if (song.overrideStorageFolder()) return *song.overrideStorageFolder();
    const QVariant loaded = song.property(loadedFromProperty);
    if (loaded.isValid()) return std::filesystem::path(loaded.toString().toStdString());
    return folders_.songFolder(song.user().id, song.id());
}

void ContentViewModel::loadProjects() {
    try {
        // Errors from seeding are swallowed so that the library still loads.
        DatabaseManager::seedDefaultSongIfNeeded(currentUser(), folders_,
                                                 DatabaseConnectionProvider::shared());
    } catch (const std::exception&) {
        // A failed seed is tried again at the next load.
    }
    const std::string deviceID = auth_.deviceID();
    // The snapshot is taken before the lists are replaced, so that `endRecordingsLetGo` can find
    // the songs a reload dropped.
    const std::vector<SongProjectPtr> listedBefore = listedSongs();
    try {
        if (const auto user = signedInUser()) {
            // Never clears the queue: work persisted by an earlier run must still reach the server.
            const QPointer<AuthRepository> auth(&auth_);
            // The token callback holds the repository weakly and returns nullopt when the
            // repository is gone or the token future throws.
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
            setSongProjects(loadSongsOf(*user));
            // When the device id equals the account id, the device songs are the account's, so no
            // separate local list is kept.
            if (deviceID == user->id)
                setLocalSongProjects({});
            else
                setLocalSongProjects(loadSongsOf(deviceUser()));
        } else {
            stopSyncSignedOut();
            setSongProjects({});
            setLocalSongProjects(loadSongsOf(deviceUser()));
        }
    } catch (const std::exception& e) {
        contentLogger.error([&] { return "Failed to load projects: " + describe(e); });
        // Returning here also skips ending dropped takes, restoring dates and selection, starting
        // the mirror and loading shared songs.
        setUserError(UserErrorKind::library, libraryErrorText(e));
        return;
    }
    clearUserError(UserErrorKind::library);
    endRecordingsLetGo(listedBefore);

    // The counter is the number of listed songs plus one: 2 account songs and 3 local songs give
    // 6.
    setSongCounter(static_cast<std::int64_t>(songProjects_.size() + localSongProjects_.size()) + 1);

    // With no dates stored, or dates malformed, each song keeps the `lastOpenedAt` it already had.
    if (const auto dates = readLastOpenedDates()) {
        for (const auto* list : {&songProjects_, &localSongProjects_})
            for (const auto& song : *list)
                if (const auto it = dates->find(song->id().toString()); it != dates->end())
                    song->setLastOpenedAt(Date::fromUnixSeconds(it->second));
    }

    // A selection already made is kept even if its song is no longer listed.
    if (!selectedSongID_) {
        std::vector<SongProjectPtr> all = songProjects_;
        all.insert(all.end(), localSongProjects_.begin(), localSongProjects_.end());
        std::optional<Uuid> choice;
        // The stored id is used only if it parses and names a listed song.
        if (const auto stored = userDefaults().stringValue(lastOpenedSongIDKey))
            if (const auto id = Uuid::fromString(*stored))
                if (std::any_of(all.begin(), all.end(), [&](const auto& s) { return s->id() == *id; }))
                    choice = id;
        if (!choice) {
            // Falls back to the newest created song; an empty library leaves the selection empty.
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
    // Unlike `loadProjects`, this does no seeding, neither configures nor stops sync, and leaves
    // the selection and dates untouched.
    const std::string deviceID = auth_.deviceID();
    const std::vector<SongProjectPtr> listedBefore = listedSongs();
    try {
        if (const auto user = signedInUser()) {
            setSongProjects(loadSongsOf(*user));
            if (deviceID != user->id)
                setLocalSongProjects(loadSongsOf(deviceUser()));
            else
                setLocalSongProjects({});
        } else {
            setSongProjects({});
            setLocalSongProjects(loadSongsOf(deviceUser()));
        }
    } catch (const std::exception& e) {
        contentLogger.error([&] { return "Failed to reload projects: " + describe(e); });
        setUserError(UserErrorKind::library, libraryErrorText(e));
        return;
    }
    clearUserError(UserErrorKind::library);
    endRecordingsLetGo(listedBefore);
    setSongCounter(static_cast<std::int64_t>(songProjects_.size() + localSongProjects_.size()) + 1);
}

void ContentViewModel::selectionChanged(const std::optional<Uuid>& previous,
                                        const std::optional<Uuid>& current) {
    // Clearing the selection also stops the previous song; selecting the same id again stops
    // nothing.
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
        // Only account and local songs are searched, so a shared song that was selected is not
        // stopped here.
        if (song) services_.stopPlayback(*song);
    }
    if (!current) return;
    // `findProject` also finds shared songs, so opening one records its date too.
    const auto song = findProject(*current);
    if (!song) return;
    const Date now = Date::now();
    song->setLastOpenedAt(now);
    const std::string key = current->toString();
    userDefaults().setString(lastOpenedSongIDKey, key);
    // Read-modify-write keeps the dates of other songs; absent or malformed storage starts from an
    // empty map.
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

void ContentViewModel::songDeletedElsewhere(const Uuid& songID) {
    const SongProjectPtr song = findProject(songID);
    // A song that has a shared-song owner is left listed.
    if (!song || song->sharedSongOwnerID()) return;
    logger.info([&] { return "Song '" + song->displayName() + "' was deleted on another device"; });
    song->stopRecordingForRemoval();
    services_.stopPlayback(*song);
    removeFromLists(songID);
}

void ContentViewModel::recheckPluginAvailability() {
    // Songs are deduplicated by id across all three collections; the first one seen wins, in the
    // order account, local, shared.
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

} // namespace qv
