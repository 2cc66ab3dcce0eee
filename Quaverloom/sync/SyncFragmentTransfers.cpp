// The transfers of the file sync: fragments.

#include <nlohmann/json.hpp>

#include "async/FutureChain.h"
#include "QueuedFileSyncService.h"
#include "model/Error.h"
#include "net/Json.h"
#include "storage/DatabaseManager.h"
#include "storage/StorageError.h"

namespace qv {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A fragment file of the song that no path here can ever name: its work ends, saying which.
UnsafePathError neverNamed(const std::string& songName, std::string_view fileName,
                           const UnsafePathError& why) {
    // Shows at most the first 80 bytes of the name and replaces control bytes (below 0x20, and
    // DEL) with '?'. For example, "a\nb.wav" is shown as "a?b.wav", so the message stays on one
    // line.
    std::string shown;
    for (const char c : fileName.substr(0, 80))
        shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    return UnsafePathError("The song \"" + songName + "\" cannot sync its file \"" + shown +
                           "\": " + why.what());
}

std::string inAudioFolder(std::string_view fileName) {
    // The name as the song folder shows it: songAudioFolderName, a slash, then the file name.
    return std::string(songAudioFolderName) + "/" + std::string(fileName);
}

} // namespace

// ---- fragments ---------------------------------------------------------------------------------

QFuture<void> QueuedFileSyncService::uploadFragment(fs::path folder, Uuid songID, std::string songName,
                                                    Uuid fragmentID, std::string audioFileName,
                                                    std::optional<std::string> ownerID, std::string token) {
    fs::path file;
    try {
        // The path is resolved first. A dangling link counts as a file that is only missing for
        // now, while an unsafe name ends the work for good through neverNamed.
        file = fragmentFilePath(folder, audioFileName);
    } catch (const DanglingLinkError&) {
        // A link inside the song whose target is away: missing for now, like a file moved away.
        return chain::failed<void>(SyncError::localFileNotFound(inAudioFolder(audioFileName), songName));
    } catch (const UnsafePathError& e) {
        return chain::failed<void>(neverNamed(songName, audioFileName, e));
    }
    // Any reason from awayNow fails the upload. For a shared song (one with ownerID) the path is
    // also logged.
    if (auto away = awayNow(file, inAudioFolder(audioFileName), songName)) {
        if (ownerID) logger_.error([&] { return "Shared song fragment not available at: " + file.string(); });
        return chain::failed<void>(*away);
    }
    std::error_code ec;
    // file_size with an error_code returns the largest uintmax_t on failure, so a file whose size
    // cannot be read is refused as over the cap.
    if (fs::file_size(file, ec) > std::uint64_t(SyncLimits::fragment))
        return chain::failed<void>(overCap(songName, inAudioFolder(audioFileName), SyncLimits::fragment));
    net::HttpRequest request;
    request.method = "POST";
    request.url = urlFor("api/songs/" + songID.toString() + "/fragments/" + fragmentID.toString());
    request.bearer(token);
    request.inactivityTimeout = requestTimeout;
    request.header("Content-Type", "audio/wav");
    // The name passed the safe-component check above.
    request.header("X-Original-Filename", QByteArray::fromStdString(audioFileName));
    request.bodyFile = file;
    // Only a short JSON acknowledgement is expected back, so the reply is capped at the JSON limit
    // and not the fragment limit.
    request.maxResponseBytes = SyncLimits::json;
    // The continuation may run after the service is gone. The QPointer turns into null then, and
    // the success log is skipped.
    QPointer<QueuedFileSyncService> self(this);
    return chain::andThen(http_->send(std::move(request)), [self, songID, fragmentID, ownerID](const net::HttpResponse& r) {
        // A status that is not ok maps through failureOf. An ok status whose body is not an
        // acknowledgement becomes invalidResponse.
        if (!r.ok()) return chain::failed<void>(failureOf(r));
        if (!synccheck::isAcknowledgement(r.body)) return chain::failed<void>(SyncError::invalidResponse());
        if (self && ownerID)
            self->logger_.info([&] {
                return "Uploaded shared song fragment " + fragmentID.toString() + " for owner " + *ownerID + ", song " +
                       songID.toString();
            });
        return chain::done();
    });
}

// Answers whether the fragment's file at `final` can be used. When the history names the fragment
// differently from "<id>.wav", a complete copy stored under the id name is taken into account. If
// `final` is complete, the id copy is deleted. If `final` is not complete but the id copy is, the
// id copy is renamed onto `final`.
bool QueuedFileSyncService::adoptStoredUnderID(const Uuid& fragmentID, const fs::path& final) {
    const bool complete = synccheck::isCompleteWave(final);
    const fs::path byID = final.parent_path() / (fragmentID.toString() + ".wav");
    if (byID == final) return complete;
    std::error_code ec;
    // symlink_status makes a link named "<id>.wav" count as not a regular file, so it is never
    // adopted or removed.
    if (!fs::is_regular_file(fs::symlink_status(byID, ec))) return complete;
    // Another fragment of the history may be named so: then it is that one's file.
    try {
        // The parent of the audio folder is the song folder, whose history lists the names of the
        // fragments.
        for (const auto& [id, name] : fragmentNamesIn(final.parent_path().parent_path()))
            if (id != fragmentID && name == byID.filename().string()) return complete;
    } catch (const std::exception&) {
        // If the history cannot be read, the id copy is left alone, because it might belong to
        // another fragment.
        return complete;
    }
    if (complete) {
        fs::remove(byID, ec);
        return true;
    }
    if (!synccheck::isCompleteWave(byID)) return false;
    // The rename replaces the damaged `final`. A failed rename reports the fragment as missing.
    fs::rename(byID, final, ec);
    if (ec) return false;
    logger_.info([&] { return "Fragment " + fragmentID.toString() + " takes its name " + final.filename().string(); });
    return true;
}

// Resolves where a fragment downloads to. The name comes from the song's history, and "<id>.wav"
// is the fallback. For example, a fragment that the history names "take 1.wav" goes to the audio
// folder as "take 1.wav", while one the history lacks goes there as "<id>.wav".
fs::path QueuedFileSyncService::fragmentTarget(const Uuid& songID, const std::string& songName,
                                               const Uuid& fragmentID,
                                               const std::optional<std::string>& audioFileName,
                                               const std::optional<std::string>& ownerID, bool warn) {
    // The local name comes from the song's own history, never from the server.
    std::string name = fragmentID.toString() + ".wav";
    fs::path folder;
    try {
        folder = folderFor(songID, ownerID); // throws for an unsafe owner id
        try {
            // If the history cannot be read, the id name is kept.
            const auto referenced = fragmentNamesIn(folder);
            if (const auto it = referenced.find(fragmentID); it != referenced.end())
                name = it->second;
            else if (!audioFileName && warn)
                logger_.warn([&] {
                    return "No original filename for fragment " + fragmentID.toString() + ", using " + name +
                           ". Playback may fail if database references a different name.";
                });
        } catch (const std::exception&) {
        }
        try {
            return fragmentFilePath(folder, name);
        } catch (const DanglingLinkError&) {
            throw; // the song's own name waits for its link, and the reason names it
        } catch (const std::exception&) {
            // A history name that fragmentFilePath rejects for any reason but a dangling link
            // falls back to the id name. If that also throws, the outer handlers below take it.
            name = fragmentID.toString() + ".wav";
            return fragmentFilePath(folder, name);
        }
    } catch (const DanglingLinkError&) {
        // The song's link (its audio folder, or the file) leads nowhere for now: its target may be back.
        std::error_code ec;
        // The audio folder itself is the broken link when it is a symlink whose target does not
        // exist. Otherwise the file's own link is named, such as the audio folder's name followed
        // by "/take.wav".
        const bool folderLink =
            fs::is_symlink(fs::symlink_status(audioFolder(folder), ec)) && !fs::exists(audioFolder(folder), ec);
        throw SyncError::localFileUnreachable(inAudioFolder(name), songName,
                                              "the link \"" + (folderLink ? std::string(songAudioFolderName)
                                                                           : inAudioFolder(name)) +
                                                  "\" leads nowhere");
    } catch (const UnsafePathError& e) {
        // An unsafe owner id or name ends the work for good, with the name shown as neverNamed
        // cleans it.
        throw neverNamed(songName, name, e);
    }
}

// Shared by downloadFragment and prefetchAfter, so both fetch the same URL with the same token,
// timeout and size cap.
net::HttpRequest QueuedFileSyncService::fragmentRequest(const Uuid& songID, const Uuid& fragmentID,
                                                        const std::string& token) const {
    net::HttpRequest request;
    request.url = urlFor("api/songs/" + songID.toString() + "/fragments/" + fragmentID.toString());
    request.bearer(token);
    request.inactivityTimeout = requestTimeout;
    request.maxResponseBytes = SyncLimits::fragment;
    return request;
}

namespace {
// Checked before it takes its name. Nothing writes into a fragment later and a lost name counts as
// missing and is fetched again, so the folder is not synced for it.
net::DownloadOptions fragmentDownload() {
    net::DownloadOptions options;
    // Runs on the received file before it takes its name. An incomplete wave rejects the download
    // as invalidResponse.
    options.check = [](const fs::path& file) {
        if (!synccheck::isCompleteWave(file)) throw SyncError::invalidResponse();
    };
    options.syncName = false;
    return options;
}
} // namespace

// Resolves the target, stops early when a usable file is already there, and makes sure the folder
// exists. It then either adopts the prefetched file handed in as `staged` or downloads straight to
// the target.
QFuture<void> QueuedFileSyncService::downloadFragment(Uuid songID, std::string songName, Uuid fragmentID,
                                                      std::optional<std::string> audioFileName,
                                                      std::optional<std::string> ownerID, std::string token,
                                                      std::optional<Prefetch> staged) {
    // Every early exit discards the staged prefetch, so its request and temporary file do not
    // outlive this entry.
    const auto discard = [](const std::optional<Prefetch>& prefetch) {
        if (prefetch) discardPrefetch(*prefetch);
    };
    fs::path final;
    try {
        final = fragmentTarget(songID, songName, fragmentID, audioFileName, ownerID);
    } catch (const UnsafePathError&) {
        discard(staged);
        return chain::failed<void>(std::current_exception());
    } catch (const SyncError&) {
        discard(staged);
        return chain::failed<void>(std::current_exception());
    } catch (const std::exception& e) {
        discard(staged);
        return chain::failed<void>(StorageError(e.what()));
    }
    // An empty or damaged file counts as missing.
    if (adoptStoredUnderID(fragmentID, final)) {
        discard(staged);
        return chain::done();
    }
    std::error_code ec;
    fs::create_directories(final.parent_path(), ec);
    if (ec) {
        discard(staged);
        return chain::failed<void>(StorageError("Could not create the audio folder: " + ec.message()));
    }
    if (staged) {
        // The fetched file takes its name now, in this entry's turn; any failure of the fetch is left to
        // a request of this entry's own.
        QPointer<QueuedFileSyncService> self(this);
        // Turns the outcome of the fetch into a bool. A rejected fetch (cancelled or failed) reads
        // as false instead of throwing.
        auto fetched = staged->fetch.then(QtFuture::Launch::Sync, [](QFuture<net::HttpResponse> done) {
            try {
                return done.result().ok();
            } catch (...) {
                return false;
            }
        });
        return chain::andThen(fetched, [self, songID, songName, fragmentID, audioFileName, ownerID, token,
                                        final, file = staged->staged](bool ok) {
            std::error_code ec;
            // The staged file is renamed only when it lies in the target's folder and is a
            // complete wave. The target is resolved again for this turn and may be in another
            // folder now.
            if (ok && file.parent_path() == final.parent_path() && synccheck::isCompleteWave(file)) {
                fs::rename(file, final, ec);
                if (!ec) {
                    if (self) self->removeLeftovers(final);
                    return chain::done();
                }
            }
            // Otherwise the staged file is removed, and the fragment is fetched by a fresh call
            // without `staged`, so this retry happens at most once.
            fs::remove(file, ec);
            if (!self) return chain::failed<void>(std::runtime_error("The sync service was stopped"));
            return self->downloadFragment(songID, songName, fragmentID, audioFileName, ownerID, token);
        });
    }
    // Called before a fresh download, just as it is after a staged file takes its name.
    removeLeftovers(final);
    return chain::andThen(http_->download(fragmentRequest(songID, fragmentID, token), final, fragmentDownload()),
                          [](const net::HttpResponse& r) {
                              return r.ok() ? chain::done() : chain::failed<void>(failureOf(r));
                          });
}

std::optional<QueuedFileSyncService::Prefetch> QueuedFileSyncService::takePrefetch(const QueuedOperation& entry) {
    // The prefetch is handed over only when it was made for this same entry with identical
    // operation JSON. std::exchange empties prefetch_, so it can be taken only once.
    if (!prefetch_ || prefetch_->entryID != entry.id || prefetch_->operation != entry.operation.toJsonText())
        return std::nullopt;
    return std::exchange(prefetch_, std::nullopt);
}

void QueuedFileSyncService::discardPrefetch(const Prefetch& prefetch) {
    // Cancels first, then removes the staged file only once the fetch has finished, so a download
    // still in flight cannot write the file again after its removal.
    prefetch.cancel->cancel();
    QFuture<net::HttpResponse> fetch = prefetch.fetch;
    fetch.then(QtFuture::Launch::Sync, [file = prefetch.staged](QFuture<net::HttpResponse>) {
        std::error_code ec;
        fs::remove(file, ec);
    });
}

void QueuedFileSyncService::dropPrefetch() {
    if (prefetch_) discardPrefetch(*prefetch_);
    prefetch_.reset();
}

// A fragment download spends about as long syncing its file as receiving it; the next one's bytes
// travel meanwhile. Only fragment downloads in a row: they share no state but their folder, and a
// fetched file changes nothing until its own entry runs.
void QueuedFileSyncService::prefetchAfter(const QueuedOperation& current, const std::string& token) {
    // Prefetching happens only when the current entry and the next one are both fragment
    // downloads; any other pair drops the prefetch that is held.
    if (!std::holds_alternative<SyncOperation::DownloadFragment>(current.operation.value)) return dropPrefetch();
    const auto next = nextEntry(&current.id);
    const auto* download = next ? std::get_if<SyncOperation::DownloadFragment>(&next->operation.value) : nullptr;
    if (!download) return dropPrefetch();
    const std::string operation = next->operation.toJsonText();
    // A prefetch already running for that same unchanged entry keeps going.
    if (prefetch_ && prefetch_->entryID == next->id && prefetch_->operation == operation) return;
    dropPrefetch();
    fs::path final;
    try {
        final = fragmentTarget(download->songID, download->songName, download->fragmentID,
                               download->audioFileName, download->ownerID, false);
    } catch (const std::exception&) {
        return; // its own turn reports it
    }
    std::error_code ec;
    // Nothing is fetched when the fragment is already stored, or when its folder cannot be
    // created. The comma expression creates the folder first and then tests ec.
    if (adoptStoredUnderID(download->fragmentID, final) || (fs::create_directories(final.parent_path(), ec), ec))
        return;
    // The staged file is hidden beside its target, for example ".take.wav.fetched" next to
    // "take.wav", so taking the name later is a rename within one folder.
    Prefetch prefetch{next->id, operation, final.parent_path() / ("." + final.filename().string() + ".fetched"),
                      std::make_shared<net::CancelToken>(), {}};
    net::HttpRequest request = fragmentRequest(download->songID, download->fragmentID, token);
    // The shared cancel token lets discardPrefetch stop this request.
    request.cancel = prefetch.cancel;
    prefetch.fetch = http_->download(std::move(request), prefetch.staged, fragmentDownload());
    prefetch_ = std::move(prefetch);
}

QFuture<void> QueuedFileSyncService::deleteFragment(Uuid songID, Uuid fragmentID, std::string token) {
    // A DELETE with no body. The reply is capped at the JSON limit and has to pass acknowledged.
    return chain::andThen(send("DELETE", urlFor("api/songs/" + songID.toString() + "/fragments/" + fragmentID.toString()),
                               token, {}, {}, SyncLimits::json, true),
                          [](const net::HttpResponse& r) { return acknowledged(r); });
}

// Fetches, one after another, each fragment the stored history references that is not a complete
// wave on disk. A failure is logged and does not stop the rest, and the returned future still
// resolves.
QFuture<void> QueuedFileSyncService::downloadMissingFragmentsFromDatabase(Uuid songID) {
    QPointer<QueuedFileSyncService> self(this);
    return chain::andThen(authTokenProvider(), [self, songID](const std::optional<std::string>& token) {
        if (!self) return chain::done();
        if (!token) {
            self->logger_.warn([&] { return "Not authenticated, skipping fragment download for song " + songID.toString(); });
            return chain::done();
        }
        std::unordered_map<Uuid, std::string> fragments;
        try {
            fragments = self->storage_.referencedFragments(self->userId, songID);
        } catch (const std::exception& e) {
            // If loading fails, the map stays empty, and the method resolves without fetching
            // anything.
            self->logger_.error([&] { return "downloadMissingFragmentsFromDatabase: error loading project: " + std::string(e.what()); });
        }
        if (fragments.empty()) return chain::done();
        // The counters are shared by every continuation. A failed fragment counts in neither, so
        // with 5 referenced, 3 already complete, 1 fetched and 1 failed, the log reads
        // downloaded=1, skipped=3, total=5.
        auto counts = std::make_shared<std::pair<int, int>>(0, 0); // downloaded, skipped
        QFuture<void> all = chain::done();
        for (const auto& [id, name] : fragments) {
            const Uuid fragmentID = id;
            fs::path file;
            try {
                file = fragmentFilePath(self->ownFolder(songID), name);
            } catch (const std::exception&) {
                // A referenced name that cannot be a path falls back to the id name.
                file = fragmentFilePath(self->ownFolder(songID), fragmentID.toString() + ".wav");
            }
            // Chaining each fragment onto `all` makes it start only after the previous one has
            // finished.
            all = chain::andThen(all, [self, songID, fragmentID, file, token, counts] {
                if (!self) return chain::done();
                if (synccheck::isCompleteWave(file)) {
                    ++counts->second;
                    return chain::done();
                }
                // No original name or owner is passed, so the target comes from the song's own
                // history in its own folder.
                auto one = self->downloadFragment(songID, self->songNameFor(songID), fragmentID, std::nullopt,
                                                  std::nullopt, *token);
                // This continuation handles every outcome, so one fragment's failure never rejects
                // `all`. A fragment counts as downloaded only if the file is complete afterwards.
                return one.then(QtFuture::Launch::Sync, [self, fragmentID, file, counts](QFuture<void> done) {
                    try {
                        // A failed download comes out here as its exception, which the handlers
                        // below log.
                        done.waitForFinished();
                        if (synccheck::isCompleteWave(file)) ++counts->first;
                    } catch (const SyncError& e) {
                        if (self)
                            self->logger_.error([&] {
                                return "Failed to download fragment " + fragmentID.toString() + ": " + e.debugDescription();
                            });
                    } catch (const std::exception& e) {
                        if (self)
                            self->logger_.error([&] {
                                return "Failed to download fragment " + fragmentID.toString() + ": " + e.what();
                            });
                    }
                });
            });
        }
        const auto total = fragments.size();
        return chain::andThen(all, [self, counts, total] {
            if (self)
                self->logger_.info([&] {
                    return "downloadMissingFragmentsFromDatabase complete: downloaded=" + std::to_string(counts->first) +
                           ", skipped=" + std::to_string(counts->second) + ", total=" + std::to_string(total);
                });
            return chain::done();
        });
    });
}

} // namespace qv
