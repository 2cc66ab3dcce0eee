#include "sync/project/ServerSyncOrchestrator.h"

#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <sys/stat.h>

#include "account/AccountConfig.h"
#include "collab/SharedSongs.h"
#include "project/SongProject.h"
#include "storage/DatabaseManager.h"
#include "sync/BranchStates.h"
#include "async/FutureChain.h"
#include "async/SyncAsync.h"

namespace qv {

namespace {

constexpr const char* syncedFragmentsKey = "SyncService.syncedFragments";



std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

std::optional<Date> modificationDate(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return Date::fromUnixSeconds(static_cast<double>(info.st_mtim.tv_sec) +
                                 static_cast<double>(info.st_mtim.tv_nsec) / 1e9);
}

using Result = ServerSyncOrchestrator::CommitSyncResult;

} // namespace

QUrl syncServerURL(const char* environmentValue) {
    static const Logger logger("Sync");
    return syncServerURL(environmentValue ? std::optional<std::string>(environmentValue) : std::nullopt,
                         QUrl(QString::fromUtf8(serverBaseAddress)), logger);
}

// ---- the queue adapter --------------------------------------------------------------------------

QFuture<void> FileSyncCommitQueue::createRemoteSong(Uuid songID, std::string songName) {
    return files_ ? files_->queueCreateSong(songID, std::move(songName)) : QtFuture::makeReadyFuture();
}

QFuture<void> FileSyncCommitQueue::pushDatabase(Uuid songID, std::string songName) {
    return files_ ? files_->queueUploadDatabase(songID, std::move(songName)) : QtFuture::makeReadyFuture();
}

QFuture<void> FileSyncCommitQueue::pullFragment(Uuid songID, std::string songName, Uuid fragmentID,
                                                std::optional<std::string> audioFileName,
                                                std::optional<std::string> ownerID) {
    return files_ ? files_->queueDownloadFragment(songID, std::move(songName), fragmentID, std::move(audioFileName),
                                                  std::move(ownerID))
                  : QtFuture::makeReadyFuture();
}

QFuture<void> FileSyncCommitQueue::waitForSync(double timeoutSeconds) {
    return files_ ? files_->waitForSync(timeoutSeconds) : QtFuture::makeReadyFuture();
}

// ---- configuration and status -------------------------------------------------------------------

ServerSyncOrchestrator::ServerSyncOrchestrator()
    : ServerSyncOrchestrator(Options{}) {}

ServerSyncOrchestrator::ServerSyncOrchestrator(Options options, QObject* parent)
    : SyncOrchestrator(parent)
    , options_(std::move(options)) {
    serverURL_ = options_.serverURL ? *options_.serverURL : syncServerURL(std::getenv("SYNC_SERVER_URL"));
}

ServerSyncOrchestrator::~ServerSyncOrchestrator() {
    if (files_) files_->stop();
}

DatabaseManager& ServerSyncOrchestrator::storage() const {
    return options_.storage ? *options_.storage : DatabaseManager::shared();
}

void ServerSyncOrchestrator::configure(const std::string& userID, TokenProvider tokenProvider, bool clearQueue) {
    userID_ = userID;
    tokenProvider_ = tokenProvider;
    // The services of an earlier configuration stop now and go once the work in hand has returned.
    if (files_) {
        files_->stop();
        files_.release()->deleteLater();
    }
    if (commits_) commits_.release()->deleteLater();

    QueuedFileSyncService::Options fileOptions;
    fileOptions.clock = options_.clock;
    fileOptions.watchNetwork = options_.watchNetwork;
    fileOptions.storage = &storage();
    fileOptions.songChangedOnDisk = options_.songChangedOnDisk;
    // Outside the queue's processing run, which is in the middle of its pass when it asks.
    fileOptions.requestCommitSync = [self = QPointer<ServerSyncOrchestrator>(this)](const Uuid& songID) {
        QTimer::singleShot(0, self, [self, songID] {
            if (self) self->commitSyncAfterRefusedPush(songID);
        });
    };
    files_ = std::make_unique<QueuedFileSyncService>(serverURL_, userID, tokenProvider, fileOptions);
    commits_ = std::make_unique<CommitSyncService>(serverURL_, userID, tokenProvider, storage());
    commitQueue_ = std::make_unique<FileSyncCommitQueue>(files_.get());
    SharedSongsService* shared = options_.sharedSongs;
    // A shared song missing from the list (a revoked share, an unreadable cache) may not be pushed.
    commits_->setPushGuard([shared, userID](const Uuid& songID) {
        SharedSongsService& songs = shared ? *shared : SharedSongsService::shared();
        for (const SharedSongInfo& info : songs.loadCachedSongs(userID))
            if (info.songID == songID) return info.accessLevel != AccessLevel::read;
        return false;
    });
    // A fragment counts as uploaded once the server took it, not when it was queued.
    connect(files_.get(), &QueuedFileSyncService::operationSucceeded, this, [this](const SyncOperation& operation) {
        if (const auto* up = std::get_if<SyncOperation::UploadFragment>(&operation.value))
            markFragmentSynced(up->songID, up->fragmentID);
        else if (const auto* shared = std::get_if<SyncOperation::UploadSharedFragment>(&operation.value))
            markFragmentSynced(shared->songID, shared->fragmentID);
    });
    if (clearQueue) {
        QTimer::singleShot(0, this, [this] {
            if (files_) files_->clearQueue();
            logger_.info("Queue cleared on configure");
        });
    }
}

std::string ServerSyncOrchestrator::syncedFragmentsKey() const {
    return std::string(qv::syncedFragmentsKey) + "/" + userID_;
}

bool ServerSyncOrchestrator::isFragmentSynced(const Uuid& songID, const Uuid& fragmentID) const {
    const auto settings = options_.settingsFile
                              ? std::make_unique<QSettings>(QString::fromStdString(options_.settingsFile->string()),
                                                            QSettings::IniFormat)
                              : std::make_unique<QSettings>();
    const QStringList record = settings->value(QString::fromStdString(syncedFragmentsKey())).toStringList();
    return record.contains(QString::fromStdString(songID.toString() + "-" + fragmentID.toString()));
}

void ServerSyncOrchestrator::markFragmentSynced(const Uuid& songID, const Uuid& fragmentID) {
    const auto settings = options_.settingsFile
                              ? std::make_unique<QSettings>(QString::fromStdString(options_.settingsFile->string()),
                                                            QSettings::IniFormat)
                              : std::make_unique<QSettings>();
    const QString key = QString::fromStdString(syncedFragmentsKey());
    QStringList record = settings->value(key).toStringList();
    const QString entry = QString::fromStdString(songID.toString() + "-" + fragmentID.toString());
    if (record.contains(entry)) return;
    record.append(entry);
    settings->setValue(key, record);
}

// ---- queue requests -----------------------------------------------------------------------------

QFuture<void> ServerSyncOrchestrator::queueSongUpload(Uuid songID, std::string songName) {
    if (!files_) {
        logger_.warn(syncNotConfigured);
        return QtFuture::makeReadyFuture();
    }
    QPointer<QueuedFileSyncService> files(files_.get());
    return chain::andThen(files_->queueCreateSong(songID, songName), [files, songID, songName] {
        return files ? files->queueUploadDatabase(songID, songName) : chain::done();
    });
}

QFuture<void> ServerSyncOrchestrator::queueFragmentUpload(Uuid songID, std::string songName, Uuid fragmentID,
                                                          std::string audioFileName) {
    if (!files_) {
        logger_.warn(syncNotConfigured);
        return QtFuture::makeReadyFuture();
    }
    if (isFragmentSynced(songID, fragmentID)) return QtFuture::makeReadyFuture();
    return files_->queueUploadFragment(songID, std::move(songName), fragmentID, std::move(audioFileName));
}

QFuture<void> ServerSyncOrchestrator::queueSongDeletion(Uuid songID) {
    return files_ ? files_->queueDeleteSong(songID) : QtFuture::makeReadyFuture();
}

QFuture<void> ServerSyncOrchestrator::queueDatabaseDownload(Uuid songID, std::string songName) {
    return files_ ? files_->queueDownloadDatabase(songID, std::move(songName)) : QtFuture::makeReadyFuture();
}

QFuture<void> ServerSyncOrchestrator::queueFragmentDownload(Uuid songID, std::string songName, Uuid fragmentID,
                                                            std::optional<std::string> audioFileName) {
    return files_ ? files_->queueDownloadFragment(songID, std::move(songName), fragmentID, std::move(audioFileName))
                  : QtFuture::makeReadyFuture();
}

QFuture<void> ServerSyncOrchestrator::queueSharedDatabaseUpload(std::string ownerID, Uuid songID, std::string songName) {
    if (!files_) {
        logger_.warn(syncNotConfigured);
        return QtFuture::makeReadyFuture();
    }
    return files_->queueUploadSharedDatabase(std::move(ownerID), songID, std::move(songName));
}

QFuture<void> ServerSyncOrchestrator::queueSharedFragmentUpload(std::string ownerID, Uuid songID, std::string songName,
                                                                Uuid fragmentID, std::string audioFileName) {
    if (!files_) {
        logger_.warn(syncNotConfigured);
        return QtFuture::makeReadyFuture();
    }
    if (isFragmentSynced(songID, fragmentID)) return QtFuture::makeReadyFuture();
    return files_->queueUploadSharedFragment(std::move(ownerID), songID, std::move(songName), fragmentID,
                                             std::move(audioFileName));
}

void ServerSyncOrchestrator::syncNow() {
    if (files_) files_->syncNow();
}

QFuture<std::vector<QueuedOperation>> ServerSyncOrchestrator::queuedOperations() {
    return files_ ? files_->queuedOperations() : chain::ready(std::vector<QueuedOperation>{});
}

QFuture<std::optional<ReconciliationResult>> ServerSyncOrchestrator::reconcile(std::vector<LocalSongInfo> localSongs) {
    if (!files_) {
        logger_.warn(syncNotConfigured);
        return chain::ready(std::optional<ReconciliationResult>());
    }
    return chain::andThen(files_->reconcile(std::move(localSongs)), [](const ReconciliationResult& result) {
        return chain::ready(std::optional<ReconciliationResult>(result));
    });
}

QFuture<void> ServerSyncOrchestrator::enqueueDownloads(ReconciliationResult result,
                                                       std::function<std::optional<std::string>(const Uuid&)> songNameProvider,
                                                       std::unordered_map<Uuid, std::string> sharedSongOwnerIDs) {
    if (!files_) return QtFuture::makeReadyFuture();
    return files_->enqueueDownloads(std::move(result), std::move(songNameProvider), std::move(sharedSongOwnerIDs));
}

QFuture<void> ServerSyncOrchestrator::queueSongPull(Uuid songID, std::optional<std::string> sinceHash,
                                                    std::optional<std::string> ownerID) {
    if (!files_) {
        logger_.warn(syncNotConfigured);
        return QtFuture::makeReadyFuture();
    }
    QPointer<QueuedFileSyncService> files(files_.get());
    return chain::andThen(files_->queuePullBranches(songID, ownerID), [files, songID, sinceHash, ownerID] {
        return files ? files->queuePullCommits(songID, sinceHash, ownerID) : chain::done();
    });
}

QFuture<void> ServerSyncOrchestrator::queueProjectPush(std::shared_ptr<SongProject> project) {
    if (!files_) {
        logger_.warn(syncNotConfigured);
        return QtFuture::makeReadyFuture();
    }
    const auto current = project->dag().currentBranch();
    if (!current) {
        logger_.warn("No current branch to sync");
        return QtFuture::makeReadyFuture();
    }
    if (!mayPush(*project)) {
        logger_.warn("Push skipped: the song is not shared with this user for editing");
        return QtFuture::makeReadyFuture();
    }
    const std::string branch = current->name;
    const std::string head = current->headCommitID.hash;
    const std::optional<std::string> owner = project->sharedSongOwnerID();
    const std::filesystem::path folder = project->storageFolder();
    std::int64_t expected = 0;
    bool hasCommits = false;
    try {
        expected = storage().branchVersion(folder, branch).value_or(0);
    } catch (const std::exception&) {
    }
    try {
        hasCommits = storage().commitHashes(folder).contains(head);
    } catch (const std::exception&) {
    }
    // A head update goes only behind the upload of its commits: the server refuses a head it lacks.
    if (!hasCommits) {
        logger_.warn("Push skipped: the branch head is not stored yet");
        return QtFuture::makeReadyFuture();
    }
    const Uuid songID = project->id();
    QPointer<QueuedFileSyncService> files(files_.get());
    return chain::andThen(files_->queuePushCommits(songID, owner), [files, songID, branch, head, expected, owner] {
        return files ? files->queuePushBranchHead(songID, branch, head, expected, owner) : chain::done();
    });
}

bool ServerSyncOrchestrator::mayPush(const SongProject& project) const {
    if (!project.sharedSongOwnerID()) return true;
    SharedSongsService& songs = options_.sharedSongs ? *options_.sharedSongs : SharedSongsService::shared();
    for (const SharedSongInfo& info : songs.loadCachedSongs(userID_))
        if (info.songID == project.id()) return info.accessLevel != AccessLevel::read;
    return false;
}

// ---- pull, push, fragments and merge completion -------------------------------------------------

QFuture<void> ServerSyncOrchestrator::downloadMissingFragments(std::shared_ptr<SongProject> project) {
    if (!commits_ || !commitQueue_) {
        logger_.warn(syncNotConfigured);
        return QtFuture::makeReadyFuture();
    }
    // Through the queue's checked download from the sync address, into the folder the song was
    // loaded from.
    QFuture<void> done = commits_->downloadMissingFragments(*project, *commitQueue_);
    return chain::andThen(done, [project] { return chain::done(); });
}

std::string ServerSyncOrchestrator::CommitSyncResult::valueText() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, pulledChanges>)
                return "pulledChanges(commitCount: " + std::to_string(v.commitCount) + ")";
            else if constexpr (std::is_same_v<T, merged>)
                return "merged(commitCount: " + std::to_string(v.commitCount) + ")";
            else if constexpr (std::is_same_v<T, conflicts>)
                return "conflicts(" + std::to_string(v.set.conflicts.size()) + ")";
            else if constexpr (std::is_same_v<T, error>)
                return "error(message: \"" + v.message + "\")";
            else if constexpr (std::is_same_v<T, upToDate>)
                return "upToDate";
            else
                return "pushedChanges";
        },
        value);
}

QFuture<ServerSyncOrchestrator::CommitSyncResult>
ServerSyncOrchestrator::pullAndPush(std::shared_ptr<SongProject> project) {
    if (!commits_) return chain::ready(Result{Result::error{syncNotConfigured}});
    const auto current = project->dag().currentBranch();
    if (!current) return chain::ready(Result{Result::error{"No current branch"}});
    const std::string branch = current->name;
    const std::optional<std::string> owner = project->sharedSongOwnerID();
    Pending<Result> pending;
    QPointer<CommitSyncService> commits(commits_.get());
    const auto failed = [pending](std::exception_ptr e) { pending.resolve({Result::error{describeError(e)}}); };
    const auto pushThen = [=, this](std::function<Result(const PushResult&)> map) {
        net::settle(commits->push(project->id(), branch, owner, project.get()), this,
                    [pending, map](const PushResult& r) { pending.resolve(map(r)); }, failed);
    };
    net::settle(
        commits_->pull(project->id(), branch, project->dag(), owner, project.get()), this,
        [=, this](const PullResult& r) {
            if (!commits) return pending.resolve({Result::error{syncNotConfigured}});
            // Saved while the song is this sync's alone (a queued transfer of it may be writing), and
            // let go before the push.
            const auto save = [this, project] {
                project->setCheckedOutCommitID(std::nullopt);
                project->updateCurrentState();
                try {
                    storage().saveProject(project->saveData());
                    return std::optional<std::string>();
                } catch (const std::exception& e) {
                    return std::optional<std::string>(e.what());
                }
            };
            SongSyncGate& gate = commits->gate();
            if (const auto* ff = std::get_if<PullResult::fastForward>(&r.value)) {
                const std::int64_t count = ff->commitCount;
                return gate.whileHolding(project->id(), this, save, [pending, count](const std::optional<std::string>& error) {
                    if (error) return pending.resolve({Result::error{*error}});
                    pending.resolve({Result::pulledChanges{count}});
                });
            }
            if (const auto* merged = std::get_if<PullResult::merged>(&r.value)) {
                const std::vector<CommitID> parents = merged->mergeCommit.parentIDs;
                return gate.whileHolding(project->id(), this, save, [=](const std::optional<std::string>& error) {
                    if (error) return pending.resolve({Result::error{*error}});
                    // The commits taken from the server: the remote parent's own, not the merge commit.
                    std::int64_t taken = 1;
                    if (parents.size() == 2) {
                        const HistoryIndex index(project->dag().commits());
                        if (index.isStored(parents[0]) && index.isStored(parents[1]))
                            taken = index.aheadBehind(parents[1], parents[0]).ahead;
                    }
                    // A merge exists only here until it is pushed: it always goes to the server.
                    pushThen([taken](const PushResult& p) -> Result {
                        if (p.isSuccess()) return {Result::merged{taken}};
                        if (p.isRejected()) return {Result::error{"Push rejected after merge - remote has new changes"}};
                        return {Result::error{"Merge succeeded but push failed: " +
                                              describeError(std::get<PushResult::failed>(p.value).error)}};
                    });
                });
            }
            if (const auto* c = std::get_if<PullResult::conflicts>(&r.value))
                return pending.resolve({Result::conflicts{c->set}});
            if (const auto* f = std::get_if<PullResult::failed>(&r.value))
                return pending.resolve({Result::error{f->error->localizedDescription()}});
            pushThen([](const PushResult& p) -> Result {
                if (std::holds_alternative<PushResult::success>(p.value)) return {Result::pushedChanges{}};
                if (p.isRejected()) return {Result::error{"Push rejected - remote has new changes"}};
                if (const auto* f = std::get_if<PushResult::failed>(&p.value))
                    return {Result::error{describeError(f->error)}};
                return {Result::upToDate{}};
            });
        },
        failed);
    return pending.future();
}

QFuture<PullResult> ServerSyncOrchestrator::pull(std::shared_ptr<SongProject> project, std::string branch) {
    if (!commits_) {
        return chain::ready(PullResult{PullResult::failed{std::make_shared<const PullError>(PullError::fetchFailed{
            std::make_exception_ptr(GitSyncError(GitSyncError::Kind::noLocalBranch))})}});
    }
    QFuture<PullResult> pulled = commits_->pull(project->id(), branch, project->dag(), std::nullopt, project.get());
    return chain::andThen(pulled, [project](const PullResult& r) { return chain::ready(r); });
}

QFuture<PushResult> ServerSyncOrchestrator::push(std::shared_ptr<SongProject> project, std::string branch) {
    if (!commits_) {
        return chain::ready(
            PushResult{PushResult::failed{std::make_exception_ptr(GitSyncError(GitSyncError::Kind::noLocalBranch))}});
    }
    QFuture<PushResult> pushed = commits_->push(project->id(), branch, std::nullopt, project.get());
    return chain::andThen(pushed, [project](const PushResult& r) { return chain::ready(r); });
}

QFuture<std::optional<SyncOrchestrator::CompleteMergeError>>
ServerSyncOrchestrator::completeMerge(std::shared_ptr<SongProject> project, RemoteMergeConflictSet resolved) {
    using E = CompleteMergeError;
    if (!commits_) return chain::ready(std::optional<E>(E::noLocalBranch));
    try {
        // The graph refuses a set whose branch is no longer current or whose head moved.
        commits_->completeMerge(project->dag(), resolved);
    } catch (const GitSyncError& e) {
        logger_.error([&] { return std::string("completeMerge: ") + e.what(); });
        return chain::ready(std::optional<E>(e.kind() == GitSyncError::Kind::unresolvedConflicts ? E::unresolvedConflicts
                                                                                                : E::mergeFailed));
    }
    // Saved once no queued transfer of the song is writing it.
    Pending<std::optional<E>> pending;
    commits_->gate().whileHolding(
        project->id(), this,
        [this, project] {
            project->setCheckedOutCommitID(std::nullopt);
            project->updateCurrentState();
            try {
                storage().saveProject(project->saveData());
                return true;
            } catch (const std::exception& e) {
                logger_.error([&] { return std::string("completeMerge: save failed: ") + e.what(); });
                return false;
            }
        },
        [pending](bool saved) { pending.resolve(saved ? std::optional<E>() : std::optional<E>(E::mergeFailed)); });
    return pending.future();
}

void ServerSyncOrchestrator::clearPendingConflicts() {
    if (commits_) commits_->cancelMerge();
}

BranchSyncState ServerSyncOrchestrator::branchState(const std::string& branch) const {
    return commits_ ? commits_->getBranchState(branch) : BranchSyncState{};
}

// ---- merge-sync of songs ------------------------------------------------------------------------

QFuture<bool> ServerSyncOrchestrator::fullReconciliation(
    std::vector<LocalSongInfo> localSongs, std::function<std::optional<std::string>(const Uuid&)> songNameProvider) {
    if (!files_) {
        logger_.warn(syncNotConfigured);
        return chain::ready(false);
    }
    logger_.info("fullReconciliation: starting...");
    Pending<bool> pending;
    QPointer<QueuedFileSyncService> files(files_.get());
    net::settle(
        files_->reconcile(std::move(localSongs)), this,
        [=, this](const ReconciliationResult& result) {
            if (!result.hasChanges()) {
                logger_.info("Reconciliation: no changes from server");
                return pending.resolve(false);
            }
            logger_.info([&] {
                return "Reconciliation found changes: " + std::to_string(result.songsToDownload.size()) + " new songs, " +
                       std::to_string(result.databasesToDownload.size()) + " databases, " +
                       std::to_string(result.fragmentsToDownload.size()) + " fragments";
            });
            if (!files) return pending.resolve(false);
            afterwards(files->enqueueDownloads(result, songNameProvider, {}), this, [=, this] {
                if (!files) return pending.resolve(true);
                afterwards(files->waitForSync(60), this, [=, this] {
                    logger_.info("fullReconciliation: sync complete");
                    pending.resolve(true);
                });
            });
        },
        [=, this](std::exception_ptr e) {
            logger_.error([&] { return "Reconciliation failed: " + describeError(e); });
            pending.resolve(false);
        });
    return pending.future();
}

QFuture<ServerSyncOrchestrator::CommitSyncResult>
ServerSyncOrchestrator::syncProjectWithMerge(std::shared_ptr<SongProject> project) {
    logger_.info([&] { return "syncProjectWithMerge: starting for " + loggable(project->displayName()); });
    if (!commits_) return chain::ready(Result{Result::error{syncNotConfigured}});
    const auto current = project->dag().currentBranch();
    const std::string branch = current ? current->name : std::string(mainBranchName);
    Pending<Result> pending;
    const auto forward = [this, pending](QFuture<Result> f) {
        net::settle(f, this, [pending](const Result& r) { pending.resolve(r); },
                    [pending](std::exception_ptr e) { pending.resolve({Result::error{describeError(e)}}); });
    };
    net::settle(
        commits_->push(project->id(), branch, project->sharedSongOwnerID(), project.get()), this,
        [=, this](const PushResult& r) {
            if (std::holds_alternative<PushResult::success>(r.value)) return pending.resolve({Result::pushedChanges{}});
            if (const auto* f = std::get_if<PushResult::failed>(&r.value))
                logger_.error([&] { return "syncProjectWithMerge: push failed: " + describeError(f->error); });
            forward(pullAndPush(project));
        },
        [=, this](std::exception_ptr e) {
            logger_.error([&] { return "syncProjectWithMerge: push failed: " + describeError(e); });
            forward(pullAndPush(project));
        });
    return pending.future();
}

QFuture<std::vector<ServerSyncOrchestrator::SongConflicts>>
ServerSyncOrchestrator::syncProjectsWithMerge(std::vector<std::shared_ptr<SongProject>> projects) {
    if (projects.empty()) return chain::ready(std::vector<SongConflicts>{});
    struct Run {
        std::vector<std::shared_ptr<SongProject>> projects;
        std::vector<SongConflicts> found;
        std::size_t next = 0;
        Pending<std::vector<SongConflicts>> pending;
        std::function<void()> step;
    };
    auto run = std::make_shared<Run>();
    run->projects = std::move(projects);
    run->step = [this, run] {
        if (run->next == run->projects.size()) {
            run->pending.resolve(run->found);
            QTimer::singleShot(0, [run] { run->step = nullptr; });
            return;
        }
        const auto project = run->projects[run->next++];
        const auto handle = [this, run, project](const Result& result) {
            const std::string name = loggable(project->displayName());
            if (const auto* c = std::get_if<Result::conflicts>(&result.value)) {
                run->found.push_back({project, c->set});
                logger_.warn([&] {
                    return "Project '" + name + "' has " + std::to_string(c->set.conflicts.size()) + " conflicts";
                });
            } else if (const auto* e = std::get_if<Result::error>(&result.value)) {
                logger_.error([&] { return "Project '" + name + "' sync error: " + e->message; });
            } else {
                logger_.info([&] { return "Project '" + name + "' synced: " + result.valueText(); });
            }
            if (run->step) run->step();
        };
        net::settle(syncProjectWithMerge(project), this, handle,
                    [handle](std::exception_ptr e) { handle({Result::error{describeError(e)}}); });
    };
    run->step();
    return run->pending.future();
}

// ---- the sync of all songs ----------------------------------------------------------------------

void ServerSyncOrchestrator::setPhase(std::optional<std::string> phase) {
    syncPhase_ = std::move(phase);
}

QFuture<std::optional<ServerSyncStatus>> ServerSyncOrchestrator::requestStatus(const std::string& operation) {
    using Status = std::optional<ServerSyncStatus>;
    if (!files_) {
        logger_.warn(operation + ": SyncService not configured");
        return chain::ready(Status());
    }
    if (!tokenProvider_) {
        logger_.warn(operation + ": Not authenticated");
        return chain::ready(Status());
    }
    Pending<Status> pending;
    QPointer<QueuedFileSyncService> files(files_.get());
    const auto failed = [=, this](std::exception_ptr e) {
        logger_.error([&] { return operation + ": Failed - " + describeError(e); });
        pending.resolve(Status());
    };
    net::settle(
        tokenProvider_(), this,
        [=, this](const std::optional<std::string>& token) {
            if (!token) {
                logger_.warn(operation + ": Not authenticated");
                return pending.resolve(Status());
            }
            if (!files) return pending.resolve(Status());
            net::settle(files->fetchServerStatus(*token), this,
                        [pending](const ServerSyncStatus& status) { pending.resolve(status); }, failed);
        },
        failed);
    return pending.future();
}

QFuture<std::vector<Uuid>> ServerSyncOrchestrator::discoverNewSongs(std::unordered_set<Uuid> localSongIDs) {
    return chain::andThen(requestStatus("discoverNewSongs"), [this, localSongIDs](const std::optional<ServerSyncStatus>& s) {
        std::vector<Uuid> found;
        if (!s) return chain::ready(found);
        for (const auto& song : s->songs)
            if (!localSongIDs.contains(song.id)) found.push_back(song.id);
        logger_.info([&] { return "discoverNewSongs: Found " + std::to_string(found.size()) + " new songs on server"; });
        return chain::ready(found);
    });
}

QFuture<std::optional<ServerSongInfo>> ServerSyncOrchestrator::downloadNewSong(Uuid songID) {
    Pending<std::optional<ServerSongInfo>> pending;
    net::settle(
        requestStatus("downloadNewSong"), this,
        [=, this](const std::optional<ServerSyncStatus>& status) {
            if (!status) return pending.resolve(std::nullopt);
            net::settle(downloadFrom(*status, songID), this,
                        [pending](const std::optional<ServerSongInfo>& info) { pending.resolve(info); },
                        [pending](std::exception_ptr) { pending.resolve(std::nullopt); });
        },
        [pending](std::exception_ptr) { pending.resolve(std::nullopt); });
    return pending.future();
}

QFuture<std::optional<ServerSongInfo>> ServerSyncOrchestrator::downloadFrom(const ServerSyncStatus& status,
                                                                            const Uuid& songID) {
    const auto it = std::find_if(status.songs.begin(), status.songs.end(),
                                 [&](const ServerSongInfo& song) { return song.id == songID; });
    if (it == status.songs.end()) {
        logger_.warn([&] { return "downloadNewSong: Song " + upper(songID.toString()) + " not found on server"; });
        return chain::ready(std::optional<ServerSongInfo>());
    }
    if (!files_) return chain::ready(std::optional<ServerSongInfo>());
    const ServerSongInfo info = *it;
    const std::string name = info.name ? *info.name : "Synced-" + upper(songID.toString()).substr(0, 8);
    QueuedFileSyncService& files = *files_;
    files.queueDownloadDatabase(songID, name);
    for (const auto& fragment : info.fragments)
        files.queueDownloadFragment(songID, name, fragment.id, fragment.originalFileName);
    files.queuePullBranches(songID, std::nullopt);
    return chain::andThen(files.waitForSync(60), [info] { return chain::ready(std::optional<ServerSongInfo>(info)); });
}

QFuture<SyncResult> ServerSyncOrchestrator::syncOne(const std::shared_ptr<SongProject>& project,
                                                    std::optional<CommitSyncService::ServerSongHint> hint) {
    const Uuid id = project->id();
    // A second request for a song being synced joins the running sync and gets its result.
    if (const auto it = runningSongs_.find(id); it != runningSongs_.end()) return it->second;
    if (!commits_ || !commitQueue_) return chain::ready(SyncResult{SyncResult::Error{syncNotConfigured}});
    Pending<SyncResult> pending;
    runningSongs_.emplace(id, pending.future());
    QPointer<ServerSyncOrchestrator> self(this);
    const auto finish = [self, pending, id, project](const SyncResult& result) {
        if (self) self->runningSongs_.erase(id);
        pending.resolve(result);
    };
    net::settle(commits_->sync(id, *project, *commitQueue_, std::move(hint)), this, finish,
                [finish](std::exception_ptr e) { finish({SyncResult::Error{describeError(e)}}); });
    return pending.future();
}

void ServerSyncOrchestrator::commitSyncAfterRefusedPush(const Uuid& songID) {
    const std::shared_ptr<SongProject> song = options_.songLookup ? options_.songLookup(songID) : nullptr;
    if (!song) {
        logger_.info([&] { return "Song " + songID.toString() + " is not loaded; its next sync takes the server's changes"; });
        return;
    }
    const std::string name = loggable(song->displayName());
    logger_.info([&] { return "Branch push of '" + name + "' refused; syncing its commits"; });
    afterwards(syncOne(song), this, [] {});
}

QFuture<SyncResult> ServerSyncOrchestrator::syncProject(std::shared_ptr<SongProject> project) {
    return syncOne(project);
}

QFuture<std::vector<SyncResult>> ServerSyncOrchestrator::syncAll(std::vector<std::shared_ptr<SongProject>> songs,
                                                                 SyncAllCallbacks callbacks) {
    if (!commits_ || !files_) {
        logger_.warn("syncAll: SyncService not configured");
        return chain::ready(std::vector<SyncResult>{SyncResult{SyncResult::Error{syncNotConfigured}}});
    }
    // A second run joins the running one.
    if (runningSyncAll_) return *runningSyncAll_;
    QFuture<std::vector<SyncResult>> run = runSyncAll(std::move(songs), std::move(callbacks));
    runningSyncAll_ = run;
    return run;
}

QFuture<std::vector<SyncResult>> ServerSyncOrchestrator::runSyncAll(std::vector<std::shared_ptr<SongProject>> songs,
                                                                    SyncAllCallbacks callbacks) {
    struct Run {
        std::vector<std::shared_ptr<SongProject>> songs;
        SyncAllCallbacks callbacks;
        std::vector<SyncResult> results;
        std::optional<ServerSyncStatus> status;
        std::vector<Uuid> newSongs;
        std::size_t next = 0;
        Pending<std::vector<SyncResult>> pending;
        std::function<void()> downloadNext;
        std::function<void()> syncNext;
    };
    auto run = std::make_shared<Run>();
    run->songs = std::move(songs);
    run->callbacks = std::move(callbacks);
    syncingAll_ = true;
    setPhase("Discovering songs...");
    QPointer<ServerSyncOrchestrator> self(this);

    const auto finish = [self, run] {
        if (self) {
            self->syncingAll_ = false;
            self->setPhase(std::nullopt);
            self->runningSyncAll_.reset();
        }
        run->pending.resolve(run->results);
        // The steps hold the run: they are let go once the one running now has returned.
        QTimer::singleShot(0, [run] {
            run->downloadNext = nullptr;
            run->syncNext = nullptr;
        });
    };

    run->syncNext = [this, run, finish] {
        if (run->next == run->songs.size()) return finish();
        const auto song = run->songs[run->next++];
        const std::string name = loggable(song->displayName());
        setPhase("Syncing " + song->displayName() + "...");
        logger_.info([&] { return "syncAll: Syncing project '" + name + "'..."; });
        const auto handle = [this, run, song, name](const SyncResult& result) {
            run->results.push_back(result);
            const auto report = [this, run, song, name, result] {
                if (const auto* set = result.conflictSet()) {
                    logger_.warn([&] {
                        return "syncAll: Project '" + name + "' has " + std::to_string(set->conflicts.size()) + " conflicts";
                    });
                    if (run->callbacks.conflicts) run->callbacks.conflicts(song, *set);
                } else if (const auto* e = std::get_if<SyncResult::Error>(&result.value)) {
                    logger_.error([&] { return "syncAll: Project '" + name + "' sync error: " + e->message; });
                } else {
                    logger_.info([&] { return "syncAll: Project '" + name + "' synced: " + result.description(); });
                }
                if (run->syncNext) run->syncNext();
            };
            if (run->callbacks.songSynced) afterwards(run->callbacks.songSynced(song, result), this, report);
            else report();
        };
        // The status document of this run tells whether the server has the song and its branches.
        std::optional<CommitSyncService::ServerSongHint> hint;
        if (run->status && !song->sharedSongOwnerID())
            for (const auto& listed : run->status->songs)
                if (listed.id == song->id()) {
                    hint = CommitSyncService::ServerSongHint{true, std::nullopt};
                    if (listed.branches) {
                        std::vector<RemoteBranchInfo> branches;
                        for (const auto& b : *listed.branches) branches.push_back({b.name, b.headCommitHash, b.version});
                        hint->branches = std::move(branches);
                    }
                }
        net::settle(syncOne(song, std::move(hint)), this, handle,
                    [handle](std::exception_ptr e) { handle({SyncResult::Error{describeError(e)}}); });
    };

    const auto reconcileStep = [this, run] {
        setPhase("Syncing fragments...");
        if (!run->status || !files_) return run->syncNext();
        // Each song's files are read from the folder it was loaded from (a shared song's too), and
        // only when the server lists fragments of it: reading them means decoding its history.
        std::unordered_set<Uuid> withFragments;
        for (const auto& listed : run->status->songs)
            if (!listed.fragments.empty()) withFragments.insert(listed.id);
        std::vector<LocalSongInfo> local;
        std::unordered_map<Uuid, std::string> names;
        std::unordered_map<Uuid, std::string> owners;
        for (const auto& song : run->songs) {
            const std::filesystem::path folder = song->storageFolder();
            LocalSongInfo info{song->id(), song->displayName(), std::nullopt, {}};
            if (withFragments.contains(song->id())) {
                try {
                    info.databaseLastModified = modificationDate(storage().databasePath(folder));
                    info.fragmentIDs = storage().localFragmentIDsIn(folder);
                } catch (const std::exception&) {
                }
            }
            local.push_back(std::move(info));
            names.emplace(song->id(), song->displayName());
            if (song->sharedSongOwnerID()) owners.emplace(song->id(), *song->sharedSongOwnerID());
        }
        ReconciliationResult result = QueuedFileSyncService::reconcileWith(*run->status, local);
        // Songs new on the server were handled by the discovery; here only the listed songs' files.
        result.songsToDownload.clear();
        if (!result.hasChanges()) return run->syncNext();
        logger_.info("syncAll: Reconciliation found changes (fragments to download), pulling...");
        QPointer<QueuedFileSyncService> files(files_.get());
        const auto provider = [names](const Uuid& id) -> std::optional<std::string> {
            const auto it = names.find(id);
            return it == names.end() ? std::nullopt : std::optional(it->second);
        };
        afterwards(files_->enqueueDownloads(std::move(result), provider, std::move(owners)), this, [this, run, files] {
            if (!files) return run->syncNext();
            afterwards(files->waitForSync(60), this, [this, run] {
                logger_.info("syncAll: Fragment downloads complete");
                run->syncNext();
            });
        });
    };

    run->downloadNext = [this, run, reconcileStep] {
        if (run->next == run->newSongs.size()) {
            run->next = 0;
            if (run->callbacks.newSongs) {
                std::vector<DiscoveredSong> found;
                for (const Uuid& id : run->newSongs) {
                    std::string name;
                    for (const auto& s : run->status->songs)
                        if (s.id == id && s.name) name = *s.name;
                    found.push_back({id, name});
                }
                return afterwards(run->callbacks.newSongs(found), this, reconcileStep);
            }
            return reconcileStep();
        }
        const Uuid id = run->newSongs[run->next++];
        afterwards(downloadFrom(*run->status, id), this, [run] {
            if (run->downloadNext) run->downloadNext();
        });
    };

    // One status document serves the discovery, the downloads of new songs and the reconciliation.
    net::settle(
        requestStatus("discoverNewSongs"), this,
        [this, run, reconcileStep](const std::optional<ServerSyncStatus>& status) {
            run->status = status;
            if (!status) return reconcileStep();
            std::unordered_set<Uuid> local;
            for (const auto& song : run->songs) local.insert(song->id());
            for (const auto& song : status->songs)
                if (!local.contains(song.id)) run->newSongs.push_back(song.id);
            logger_.info([&] {
                return "discoverNewSongs: Found " + std::to_string(run->newSongs.size()) + " new songs on server";
            });
            if (run->newSongs.empty()) return reconcileStep();
            logger_.info([&] { return "syncAll: Downloading " + std::to_string(run->newSongs.size()) + " new songs..."; });
            run->downloadNext();
        },
        [run, reconcileStep](std::exception_ptr) { reconcileStep(); });
    return run->pending.future();
}

} // namespace qv
