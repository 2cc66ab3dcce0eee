// Splitting clips and audio files, and audio import.

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <vector>

#include "EditSupport.h"
#include "SongProject.h"
#include "audio/AudioFileOps.h"
#include "storage/SongFolderProvider.h"
#include "storage/StorageError.h"

namespace qv {

namespace {

// Removal errors go into a local error_code and are dropped, so cleanup never throws. A non-empty
// folder fails to be removed, which is why folders passed here only go while empty.
void removeQuietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// The folders of `folder`'s path that do not exist yet, innermost first.
std::vector<std::filesystem::path> missingFolders(std::filesystem::path folder) {
    // The walk climbs parents while the folder is absent and its existence check raised no error.
    // It stops at the first existing ancestor, at an empty path or at a root, whose parent is
    // itself. Example: for a/b/c where only a exists, the result is [a/b/c, a/b].
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    for (; !folder.empty() && !std::filesystem::exists(folder, ec) && !ec; folder = folder.parent_path()) {
        missing.push_back(folder);
        if (folder == folder.parent_path()) break;
    }
    return missing;
}

} // namespace

// Works out the split frame from the file's own sample rate and writes both halves as new files in
// the audio folder. Any exception is logged and turned into nullopt. Only the two new file names
// are returned, not their paths.
std::optional<std::pair<std::string, std::string>> SongProject::splitAudioFile(const std::string& fileName,
                                                                               double splitTime) {
    try {
        const auto folder = storageFolder();
        const auto source = fragmentFilePath(folder, fileName);
        const AudioFileInfo info = AudioFile::open(source).info();
        const std::int64_t f = framesForSeconds(splitTime, info.format.sampleRate);
        // Both halves must hold at least one frame. For a file of 100 frames, only frames 1 to 99
        // are accepted.
        if (f <= 0 || f >= info.frames) {
            logger.warn([&] {
                return "splitAudioFile: split frame " + std::to_string(f) + " out of range (0..<" +
                       std::to_string(info.frames) + ")";
            });
            return std::nullopt;
        }
        std::string extension = std::filesystem::path(fileName).extension().string();
        // The halves keep the source's extension without its dot, e.g. "take.wav" gives "wav". A
        // name without an extension gets "caf".
        extension = extension.empty() ? "caf" : extension.substr(1);
        // Fresh random names mean neither half can overwrite the source or any other fragment's
        // file.
        std::string left = Uuid::random().toString() + "." + extension;
        std::string right = Uuid::random().toString() + "." + extension;
        const auto audio = qv::audioFolder(folder);
        qv::splitAudioFile(source, f, audio / left, audio / right);
        return std::pair{std::move(left), std::move(right)};
    } catch (const std::exception& e) {
        logger.error([&] { return std::string("splitAudioFile failed: ") + e.what(); });
        return std::nullopt;
    }
}

// Appends to `events` the edits that cut `clip` at song time t. The clip is trimmed to end at t,
// and a new clip in the same take covers t to the old end. Each of the clip's fragments is handled
// by where it lies: one that starts at or after t moves whole to the new clip. One that spans t
// has its file cut in two. One that ends at or before t stays on the trimmed clip unchanged. Every
// file made is added to `written` so the caller can delete it. On the first failed cut it returns
// false, with the events so far left in place.
bool SongProject::splitClipEvents(const ProjectState::Clip& clip, double t, std::vector<DAWEvent>& events,
                                  std::vector<std::filesystem::path>& written) {
    const double s = clip.startTime, e = clip.startTime + clip.duration;
    const Uuid newClip = Uuid::random();
    events.push_back(DAWEvent::clipTrimmed{clip.id, s, t - s});
    events.push_back(DAWEvent::clipAdded{newClip, clip.takeID, t, e - t});
    for (const auto& [fragmentID, fragment] : currentState_.fragments) {
        if (fragment.clipID != clip.id) continue;
        // f is the fragment's start in song time. Example: a clip at 10 s with a fragment at
        // offset 2 s lasting 6 s gives f = 12 and an end of 18.
        const double f = s + fragment.offsetInClip, d = fragment.duration;
        if (t <= f) {
            events.push_back(
                DAWEvent::fragmentAdded{Uuid::random(), newClip, fragment.audioFileURL, f - t, d});
        } else if (t < f + d) {
            // Continuing the example, t = 15 cuts the file 3 s in. The left part stays at offset 2
            // s for 3 s on the old clip, and the right part starts at 0 on the new clip for 3 s.
            const auto parts = splitAudioFile(fragment.audioFileURL, t - f);
            // The right-hand clip must play its own audio: no fallback to the whole file.
            if (!parts) return false;
            const auto audio = audioFolder();
            written.push_back(audio / parts->first);
            written.push_back(audio / parts->second);
            events.push_back(DAWEvent::fragmentDeleted{fragmentID});
            events.push_back(
                DAWEvent::fragmentAdded{Uuid::random(), clip.id, parts->first, fragment.offsetInClip, t - f});
            events.push_back(DAWEvent::fragmentAdded{Uuid::random(), newClip, parts->second, 0.0, f + d - t});
        }
    }
    return true;
}

// Queued with `this` as context, the invalidation runs on a later turn of the event loop after the
// current call returns. It is dropped if the project object is destroyed first.
void SongProject::invalidateWaveformsLater(std::vector<Uuid> clipIDs) {
    QMetaObject::invokeMethod(
        this,
        [this, clipIDs = std::move(clipIDs)] {
            for (const auto& id : clipIDs)
                services_.waveforms->invalidate(id);
        },
        Qt::QueuedConnection);
}

// Splits one clip at the playhead in a single commit. A missing or deleted clip is refused with a
// message, but a playhead outside the clip returns silently.
void SongProject::splitClip(const Uuid& clipID) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    const auto it = currentState_.clips.find(clipID);
    if (it == currentState_.clips.end()) return void(refuse("splitClip", "no clip " + clipID.toString()));
    if (it->second.deletedAt) return void(refuse("splitClip", "clip " + clipID.toString() + " is deleted"));
    const ProjectState::Clip clip = it->second;
    const double t = playbackPosition_;
    // Strict bounds keep either part from having zero length: for a clip from 4 s to 10 s, t = 4
    // or t = 10 does nothing.
    if (!(clip.startTime < t && t < clip.startTime + clip.duration)) return;

    std::vector<DAWEvent> events;
    std::vector<std::filesystem::path> written;
    // A failure part-way leaves halves already written for earlier fragments. They are removed,
    // since no committed event will refer to them.
    if (!splitClipEvents(clip, t, events, written)) {
        for (const auto& path : written)
            removeQuietly(path);
        logger.error("splitClip: refused, the audio of a fragment could not be split");
        return;
    }
    // Only the original clip's waveform is invalidated. If the commit is rejected, the new files
    // are deleted.
    if (commit(*branch, std::move(events), "Split clip at " + edit::fixed2(t) + "s"))
        invalidateWaveformsLater({clipID});
    else
        for (const auto& path : written)
            removeQuietly(path);
}

// Splits, in one commit, every live clip under the playhead in the selected take of each active
// track. Tracks without a selected take are skipped. A single failed fragment drops the whole
// batch and deletes every file written for it.
void SongProject::splitClipsAtPlayhead() {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    const double t = playbackPosition_;
    std::vector<DAWEvent> events;
    std::vector<std::filesystem::path> written;
    std::vector<Uuid> split;
    bool failed = false;
    for (const auto& [trackID, track] : currentState_.activeTracks()) {
        const auto take = selectedTake(trackID);
        if (!take) continue;
        for (const auto& [clipID, clip] : currentState_.clips) {
            // Deleted clips stay as they are: a split would bring their right part back.
            if (clip.takeID != take->id || clip.deletedAt) continue;
            if (!(clip.startTime < t && t < clip.startTime + clip.duration)) continue;
            if (!splitClipEvents(clip, t, events, written)) {
                failed = true;
                break;
            }
            split.push_back(clipID);
        }
        if (failed) break;
    }
    if (failed) {
        for (const auto& path : written)
            removeQuietly(path);
        logger.error("splitClipsAtPlayhead: refused, the audio of a fragment could not be split");
        return;
    }
    // No clip lay under the playhead, so nothing is committed.
    if (events.empty()) return;
    if (commit(*branch, std::move(events), "Split clips at " + edit::fixed2(t) + "s"))
        invalidateWaveformsLater(std::move(split));
    else
        for (const auto& path : written)
            removeQuietly(path);
}

namespace {

// Every import is stored as 16-bit PCM WAV. The two unset options and the byte limit are handed to
// the converter as given.
ConversionTarget importFormat(std::int64_t maxFileBytes) {
    return {AudioContainer::wav, SampleFormat::pcm16, std::nullopt, std::nullopt, maxFileBytes};
}

// Thrown through the conversion of a song that is closing.
struct ImportCancelled {};

// Shared by the worker and its continuation. The worker sets exactly one of the two fields.
struct ImportOutcome {
    std::optional<ConversionResult> converted;
    std::optional<std::string> failure;
};

// Example message: Could not import “loop.mp3”: the file is empty.
QString importFailureText(const std::filesystem::path& source, const std::string& why) {
    return QStringLiteral("Could not import \u201c") + QString::fromStdString(source.filename().string()) +
           QStringLiteral("\u201d: ") + QString::fromStdString(why);
}

// What the user is told: the kind of failure, not the decoder's wording.
std::string importFailureReason(const std::filesystem::path& source, const std::exception& error) {
    // The checks run in order: folder, missing, empty regular file, and only then the decoder's
    // own message. A status that cannot be read counts as not existing.
    std::error_code ec;
    const auto status = std::filesystem::status(source, ec);
    if (std::filesystem::is_directory(status)) return "it is a folder, not an audio file";
    if (!std::filesystem::exists(status)) return "the file does not exist";
    if (std::filesystem::is_regular_file(status) && std::filesystem::file_size(source, ec) == 0 && !ec)
        return "the file is empty";
    return std::string("it is not an audio file this program can read (") + error.what() + ")";
}

} // namespace

// Checks that the import can start and reserves a unique target file named imported_<uuid>.wav. It
// then creates the target's folder, first noting which folders did not exist. That list is the
// only set of folders a later discard may remove.
std::optional<SongProject::PreparedImport> SongProject::prepareImport(const std::filesystem::path& source,
                                                                      const Uuid& trackID, double startTime) {
    // Without a current branch it returns without a refusal message.
    if (!dag_.currentBranch()) return std::nullopt;
    if (!currentState_.tracks.contains(trackID))
        return refuse("importAudio", "no track " + trackID.toString()), std::nullopt;
    if (!std::isfinite(startTime))
        return refuse("importAudio", "the start time is not a finite number"), std::nullopt;

    // The last two members, target and made, are filled in below.
    PreparedImport prepared{source, trackID, startTime, "imported_" + Uuid::random().toString() + ".wav", {}, {}};
    try {
        // Named before any folder is made: an audio folder linked elsewhere is refused untouched.
        prepared.target = fragmentFilePath(storageFolder(), prepared.fileName);
        const auto folder = prepared.target.parent_path();
        // Recorded before create_directories, so a discard removes only folders this import
        // created.
        prepared.made = missingFolders(folder);
        std::filesystem::create_directories(folder);
    } catch (const UnsafePathError& e) {
        logger.error([&] { return std::string("importAudio: refused, ") + e.what(); });
        emit importFailed(importFailureText(source, "the song's audio folder leads outside the song"));
        return std::nullopt;
    } catch (const std::exception& e) {
        logger.error([&] { return std::string("Failed to create audio folder: ") + e.what(); });
        // Innermost first, so each child folder is gone before its parent is tried.
        for (const auto& folder : prepared.made)
            removeQuietly(folder); // only while empty
        emit importFailed(importFailureText(source, "the song's audio folder could not be made"));
        return std::nullopt;
    }
    return prepared;
}

// A refused import leaves the song folder as it found it: no file, and no folder it made.
static void discardImport(const std::filesystem::path& target, const std::vector<std::filesystem::path>& made,
                          const std::optional<ConversionResult>& converted = std::nullopt) {
    // Piece files are removed besides the target, as a cut conversion writes files under other
    // names. Folders come last so they can be empty by then.
    if (!target.empty()) removeQuietly(target);
    if (converted)
        for (const auto& piece : converted->pieces)
            removeQuietly(piece.path);
    for (const auto& folder : made)
        removeQuietly(folder); // only while empty
}

// Turns a finished conversion into song edits, for both the direct and the background path. Every
// refusal discards the target, the pieces and the folders this import made, emits importFailed and
// returns false. The track's selected take receives the clip. Without one, a new take is added and
// selected.
bool SongProject::commitImport(const PreparedImport& prepared, const std::optional<ConversionResult>& converted,
                               const std::optional<std::string>& failure, bool background) {
    const auto fail = [&](const std::string& why) {
        discardImport(prepared.target, prepared.made, converted);
        emit importFailed(importFailureText(prepared.source, why));
        return false;
    };
    if (!converted) return fail(failure.value_or("the conversion stopped"));
    const double duration = converted->source.duration();
    // The negated comparison also rejects NaN, along with zero and negative durations.
    if (!(duration > 0.0) || !std::isfinite(duration)) {
        logger.warn([&] { return "Invalid audio duration: " + edit::shortestDecimal(duration); });
        return fail("the file holds no audio");
    }
    // The song may have moved on while the file was converted.
    const auto branch = dag_.currentBranch();
    if (!branch) return fail("the song has no branch to add it to");
    const auto track = currentState_.tracks.find(prepared.trackID);
    if (track == currentState_.tracks.end()) return fail("its track is gone");
    // These checks run only for background imports, whose state can change while the worker
    // converts.
    if (background) {
        if (track->second.deletedAt) return fail("its track was deleted");
        if (isReadOnly()) return fail("the song can no longer be edited");
        if (isRecording_ || isCountingIn_) return fail("a recording started");
    }

    std::vector<DAWEvent> events;
    Uuid takeID;
    if (const auto shown = selectedTake(prepared.trackID)) {
        takeID = shown->id;
    } else {
        takeID = Uuid::random();
        // All the track's takes are counted, deleted ones included. A track with two takes and
        // none selected gets "Take 3".
        const auto n = std::count_if(currentState_.takes.begin(), currentState_.takes.end(),
                                     [&](const auto& kv) { return kv.second.trackID == prepared.trackID; });
        events.push_back(
            DAWEvent::takeAdded{takeID, prepared.trackID, "Take " + std::to_string(n + 1), prepared.startTime});
        // Selected as well, so the imported clip is shown and plays.
        events.push_back(DAWEvent::takeSelected{prepared.trackID, takeID});
    }
    const Uuid clipID = Uuid::random();
    events.push_back(DAWEvent::clipAdded{clipID, takeID, prepared.startTime, duration});
    // A file cut into pieces (each small enough to sync) gives fragments that follow each other.
    const double rate = converted->output.format.sampleRate;
    if (converted->pieces.size() > 1 && rate > 0) {
        // Each piece's offset is its start frame over the output rate. For example, frame 480000
        // at 48000 Hz is placed at 10.0 s.
        for (const auto& piece : converted->pieces)
            events.push_back(DAWEvent::fragmentAdded{Uuid::random(), clipID, piece.path.filename().string(),
                                                     double(piece.startFrame) / rate, double(piece.frames) / rate});
    } else {
        // A single file, or a zero rate, gives one fragment spanning the whole duration.
        events.push_back(DAWEvent::fragmentAdded{Uuid::random(), clipID, prepared.fileName, 0.0, duration});
    }
    if (!commit(*branch, std::move(events), "Import audio to " + track->second.name))
        return fail("the song could not take it");
    // Clipping is only logged after a successful commit; the import still succeeds.
    if (converted->clippedSamples > 0)
        logger.warn([&] {
            return "Clipped " + std::to_string(converted->clippedSamples) + " samples above full scale to store " +
                   prepared.fileName + " as 16-bit";
        });
    return true;
}

// Converts on the calling thread and blocks until done. A conversion exception still passes
// through commitImport, so the target and any new folders are discarded and the user is told why.
bool SongProject::importAudio(const std::filesystem::path& source, const Uuid& trackID, double startTime) {
    const auto prepared = prepareImport(source, trackID, startTime);
    if (!prepared) return false;
    try {
        const auto converted = convertAudioFile(source, prepared->target, importFormat(services_.importFileBytes));
        return commitImport(*prepared, converted, std::nullopt, false);
    } catch (const std::exception& e) {
        logger.error([&] { return std::string("Failed to convert audio file: ") + e.what(); });
        return commitImport(*prepared, std::nullopt, importFailureReason(source, e), false);
    }
}

// The promise is started before it is queued, so the returned future is already running. It later
// yields true only when the import is committed. A new job starts only if none is running.
QFuture<bool> SongProject::importAudioInBackground(const std::filesystem::path& source, const Uuid& trackID,
                                                   double startTime) {
    auto done = std::make_shared<QPromise<bool>>();
    done->start();
    auto future = done->future();
    importQueue_.push_back({source, trackID, startTime, std::move(done)});
    if (!importJob_) startNextImport();
    return future;
}

// Every queued request resolves as false. The running job is taken out of importJob_ before
// waiting, so its progress reports and its continuation no longer see it as current. Setting the
// flag makes the next progress call throw, and waitForFinished blocks until the worker has
// returned.
void SongProject::abandonImports() {
    for (auto& request : importQueue_) {
        request.done->addResult(false);
        request.done->finish();
    }
    importQueue_.clear();
    if (!importJob_) return;
    ImportJob job = std::move(*importJob_);
    importJob_.reset();
    job.cancelled->store(true);
    // The worker stops at its next step; its file and folders go once it has let go of them.
    job.worker.waitForFinished();
    discardImport(job.prepared.target, job.prepared.made);
    job.done->addResult(false);
    job.done->finish();
}

// Listeners are signalled only when the status actually changes.
void SongProject::setAudioImport(std::optional<AudioImportStatus> value) {
    if (audioImport_ == value) return;
    audioImport_ = std::move(value);
    emit audioImportChanged();
}

// Pops requests until one is prepared and running, or the queue is empty. A request that cannot be
// prepared resolves false at once and the loop moves on. The conversion runs on the thread pool
// through services_.convertImport, or through the default converter when that is unset.
void SongProject::startNextImport() {
    while (!importJob_ && !importQueue_.empty()) {
        ImportRequest request = std::move(importQueue_.front());
        importQueue_.pop_front();
        auto prepared = prepareImport(request.source, request.trackID, request.startTime);
        if (!prepared) {
            request.done->addResult(false);
            request.done->finish();
            continue;
        }
        setAudioImport(AudioImportStatus{request.source.filename().string(), 0.0});
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        // The guard becomes null if the project is destroyed, so queued callbacks can check it
        // before touching members.
        const QPointer<SongProject> self(this);
        auto convert = services_.convertImport;
        if (!convert)
            convert = [format = importFormat(services_.importFileBytes)](const std::filesystem::path& from,
                                                                         const std::filesystem::path& to,
                                                                         const ConversionProgress& progress) {
                return convertAudioFile(from, to, format, progress);
            };
        auto outcome = std::make_shared<ImportOutcome>();
        auto worker = QtConcurrent::run([self, convert, cancelled, outcome, source = prepared->source,
                                         target = prepared->target] {
            // At most one report per percent reaches the main thread.
            double reported = 0.0;
            const ConversionProgress progress = [&](double fraction) {
                // Throwing from the progress callback is how a cancelled conversion is unwound out
                // of the converter.
                if (cancelled->load()) throw ImportCancelled();
                // Example: after a report at 0.30, a fraction of 0.305 is skipped and 0.312 is
                // sent. A fraction of 1.0 or more is always sent.
                if (fraction < 1.0 && fraction - reported < 0.01) return;
                reported = fraction;
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [self, cancelled, fraction] {
                        // The job's cancel flag pointer identifies it. A report from a job that
                        // was abandoned or replaced is ignored.
                        if (self && self->importJob_ && self->importJob_->cancelled == cancelled && self->audioImport_)
                            self->setAudioImport(AudioImportStatus{self->audioImport_->fileName, fraction});
                    },
                    Qt::QueuedConnection);
            };
            try {
                outcome->converted = convert(source, target, progress);
            } catch (const ImportCancelled&) {
                outcome->failure = "the song was closed";
            } catch (const std::exception& e) {
                outcome->failure = importFailureReason(source, e);
            } catch (...) {
                outcome->failure = "the conversion failed";
            }
        });
        // Copied before prepared is moved into importJob_; the continuation needs them to discard
        // files if the job is no longer current.
        const auto target = prepared->target;
        const auto made = prepared->made;
        // The job is in place before the continuation is attached: a conversion that has already
        // failed runs it right here, and it must find its job.
        importJob_ = ImportJob{std::move(*prepared), std::move(request.done), cancelled, worker};
        // The continuation runs on the application object's thread. If the job is still current it
        // hands the outcome to finishImport, otherwise it deletes whatever was written.
        worker.then(QCoreApplication::instance(), [self, cancelled, outcome, target, made] {
            if (self && self->importJob_ && self->importJob_->cancelled == cancelled)
                return self->finishImport(std::move(outcome->converted), std::move(outcome->failure));
            // The song closed before the conversion ended: nothing of it stays.
            discardImport(target, made, outcome->converted);
        });
    }
    // An empty queue with no running job clears the progress status.
    if (!importJob_) setAudioImport(std::nullopt);
}

// Called only while importJob_ holds the finished job. It clears the job before committing,
// resolves the caller's future with the commit result, and then starts the next queued import.
void SongProject::finishImport(std::optional<ConversionResult> converted, std::optional<std::string> failure) {
    ImportJob job = std::move(*importJob_);
    importJob_.reset();
    if (failure) logger.error([&] { return "Failed to convert audio file: " + *failure; });
    const bool committed = commitImport(job.prepared, converted, failure, true);
    job.done->addResult(committed);
    job.done->finish();
    startNextImport();
}

} // namespace qv
