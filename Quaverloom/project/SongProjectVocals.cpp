// Vocal isolation of a clip: the song project's side around the separation services.

#include <QCoreApplication>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <system_error>

#include "SongProject.h"
#include "audio/AudioFileOps.h"
#include "model/Text.h"
#include "storage/SongFolderProvider.h"
#include "storage/StorageError.h"
#include "separation/ModelDownloadService.h"
#include "separation/VocalSeparationService.h"

namespace qv {

namespace {

// The isolation reads and writes only what storage names in the song's audio folder.
std::filesystem::path fragmentPath(const std::filesystem::path& audioFolder, const std::string& name) {
    // Path errors are converted to audioLoadFailed, so callers of the isolation see one error
    // type.
    try {
        return fragmentFilePath(songFolderOfAudioFolder(audioFolder), name);
    } catch (const UnsafePathError& e) {
        throw VocalSeparationError::audioLoadFailed(e.what());
    }
}

double clampedOffset(double offset) {
    // NaN, infinite and negative offsets all become 0, so no fragment is placed before the start
    // of the buffer.
    return std::isfinite(offset) && offset > 0.0 ? offset : 0.0;
}

// All fragments laid out at their offsets in one file at the first fragment's format. Fragments at
// other rates or channel counts are converted, so none plays at the wrong speed; where fragments
// overlap, the later one wins.
void mergeFragments(const std::vector<IsolationFragment>& fragments, const std::filesystem::path& audioFolder,
                    const std::filesystem::path& target) {
    // The first fragment sets the format; isolateVocals sorts by offset, so this is the earliest
    // fragment. An empty list is refused before this is called.
    const AudioFormat format =
        AudioFile::open(fragmentPath(audioFolder, fragments.front().audioFileURL)).info().format;
    double total = 0.0;
    for (const auto& fragment : fragments) {
        // The stored duration is used only when the file cannot be opened; the file's own length
        // wins otherwise.
        double length = std::isfinite(fragment.duration) ? std::max(fragment.duration, 0.0) : 0.0;
        try {
            length = AudioFile::open(fragmentPath(audioFolder, fragment.audioFileURL)).duration();
        } catch (const std::exception&) {
        }
        // The buffer spans the furthest fragment end. Fragments at 0 s lasting 4 s and at 3 s
        // lasting 2 s give 5 s.
        total = std::max(total, clampedOffset(fragment.offsetInClip) + length);
    }
    AudioBuffer merged;
    try {
        // A failed allocation is reported as a load failure, like the other input errors.
        merged = AudioBuffer::silence(format, framesForSeconds(total, format.sampleRate));
    } catch (const std::exception&) {
        throw VocalSeparationError::audioLoadFailed("Failed to create merge buffer");
    }
    for (const auto& fragment : fragments) {
        // Fragments are written in list order, so where they overlap, the later one in the list
        // overwrites the earlier.
        const AudioBuffer audio = loadAudio(fragmentPath(audioFolder, fragment.audioFileURL), format);
        overwriteFrames(merged, audio,
                        framesForSeconds(clampedOffset(fragment.offsetInClip), format.sampleRate));
    }
    writeAudioFile(target, merged, AudioContainer::wav, SampleFormat::float32);
}

// Removes the folder and everything in it when it leaves scope, ignoring errors. The temporary
// folder therefore goes on return, on failure and on cancellation.
struct RemoveFolder {
    std::filesystem::path path;
    ~RemoveFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

} // namespace

VocalIsolationResult SongProject::performVocalIsolation(const std::vector<IsolationFragment>& fragments,
                                                        const std::filesystem::path& audioFolder,
                                                        VocalSeparationServiceProtocol& separation,
                                                        ModelDownloadServiceProtocol& models,
                                                        const ProgressHandler& progress,
                                                        const std::function<bool()>& isCancelled) {
    // Cancellation is polled between steps and ends the run by throwing IsolationCancelled, which
    // isolateVocals treats apart from failures.
    const auto checkCancelled = [&] {
        if (isCancelled && isCancelled()) throw IsolationCancelled();
    };
    const auto report = [&](double p) {
        if (progress) progress(p);
    };
    // mergeFragments reads the first fragment, so an empty list has to stop here.
    if (fragments.empty()) throw VocalSeparationError::audioLoadFailed("No fragments");
    // Private to this user: the merged input is the song's audio.
    std::string pattern = (std::filesystem::temp_directory_path() / "vocal_isolation_XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside the string's own buffer, so pattern then names the
    // created folder.
    if (!mkdtemp(pattern.data()))
        throw Error("Could not create a temporary folder: " + std::string(std::strerror(errno)));
    // The guard is made right after the folder exists, so every later throw removes it.
    const RemoveFolder temporary{pattern};
    checkCancelled();
    const auto mergedInput = temporary.path / "merged_input.wav";
    mergeFragments(fragments, audioFolder, mergedInput);
    checkCancelled();
    // Model download takes 0–30% of progress and separation the rest; separation halfway reports
    // 0.3 + 0.7 × 0.5 = 0.65.
    const auto model = models.ensureModel([&](double p) { report(0.3 * p); });
    checkCancelled();
    // The stem goes into the song's audio folder, not the temporary one, because it must outlive
    // this call. A random name keeps it from clashing with existing stems.
    const std::string stemName = "vocals_stem_" + Uuid::random().toString() + ".wav";
    const auto stem = fragmentPath(audioFolder, stemName);
    try {
        separation.separateVocals(mergedInput, stem, model, [&](double p) { report(0.3 + 0.7 * p); },
                                  isCancelled);
        checkCancelled();
        // The duration comes from the written stem, not from the input fragments.
        return VocalIsolationResult{stemName, AudioFile::open(stem).duration()};
    } catch (...) {
        // A stem that will never be committed would only fill the song's folder.
        std::error_code ec;
        std::filesystem::remove(stem, ec);
        throw;
    }
}

std::shared_ptr<VocalSeparationServiceProtocol> makeVocalSeparationService() {
    return std::make_shared<separation::VocalSeparationService>();
}

std::shared_ptr<ModelDownloadServiceProtocol> makeModelDownloadService() {
    return std::make_shared<separation::ModelDownloadService>();
}

QFuture<void> SongProject::isolateVocals(const Uuid& clipID) {
    return isolateVocals(clipID, services_.makeVocalSeparation(), services_.makeModelDownload());
}

QFuture<void> SongProject::isolateVocals(const Uuid& clipID,
                                         std::shared_ptr<VocalSeparationServiceProtocol> separation,
                                         std::shared_ptr<ModelDownloadServiceProtocol> models) {
    if (isReadOnly()) {
        refuse("isolateVocals", "the song is read-only");
        return QtFuture::makeReadyFuture();
    }
    const auto clip = currentState_.clips.find(clipID);
    if (clip == currentState_.clips.end()) {
        logger.warn([&] { return "isolateVocals: Clip " + clipID.toString() + " not found"; });
        return QtFuture::makeReadyFuture();
    }
    const auto take = currentState_.takes.find(clip->second.takeID);
    // A missing take maps to tracks.end(), so one check covers a missing take and a missing track.
    const auto track = take == currentState_.takes.end() ? currentState_.tracks.end()
                                                         : currentState_.tracks.find(take->second.trackID);
    if (track == currentState_.tracks.end()) {
        logger.warn([&] { return "isolateVocals: Could not find track for clip " + clipID.toString(); });
        return QtFuture::makeReadyFuture();
    }
    std::vector<IsolationFragment> fragments;
    for (const auto& [id, f] : currentState_.fragments)
        if (f.clipID == clipID) fragments.push_back({f.audioFileURL, f.offsetInClip, f.duration});
    if (fragments.empty()) {
        logger.warn([&] { return "isolateVocals: No fragments found for clip " + clipID.toString(); });
        return QtFuture::makeReadyFuture();
    }
    // Both would share the flag, the progress and the task; one at a time keeps them truthful.
    if (vocalIsolationTask_) {
        logger.warn("isolateVocals: An isolation is already running");
        return QtFuture::makeReadyFuture();
    }
    // Sorting by offset makes the earliest fragment set the merge format; stable_sort keeps equal
    // offsets in their current order.
    std::stable_sort(fragments.begin(), fragments.end(),
                     [](const auto& a, const auto& b) { return a.offsetInClip < b.offsetInClip; });
    std::filesystem::path folder;
    try {
        // Unlike the checks above, which only warn, a folder failure is reported through
        // vocalIsolationFailed.
        folder = audioFolder();
    } catch (const std::exception& e) {
        reportIsolationFailure(e.what());
        return QtFuture::makeReadyFuture();
    }
    // Copied now because the continuation runs after currentState_ may have changed.
    const double clipStart = clip->second.startTime;
    const std::string trackName = track->second.name;

    setIsIsolatingVocals(true);
    setVocalIsolationProgress(0.0);
    // The worker, the task record and the continuation share this flag; its pointer also
    // identifies this run when later callbacks arrive.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // The QPointer becomes null if the project is destroyed, so queued callbacks and the
    // continuation then do nothing.
    const QPointer<SongProject> self(this);
    auto future = QtConcurrent::run(
        [self, fragments, folder, separation, models, cancelled]() -> std::optional<VocalIsolationResult> {
            // Queues work onto the application object's thread, because the worker must not touch
            // the project directly.
            const auto onMain = [](auto fn) {
                QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
            };
            try {
                return performVocalIsolation(
                    fragments, folder, *separation, *models,
                    [&](double p) {
                        onMain([self, p, cancelled] {
                            // Late progress of a finished, cancelled or replaced isolation is dropped.
                            if (self && self->vocalIsolationTask_ && self->vocalIsolationTask_->cancelled == cancelled)
                                self->setVocalIsolationProgress(p);
                        });
                    },
                    [&] { return cancelled->load(); });
            } catch (const IsolationCancelled&) {
                // A cancelled run ends with no result and no failure report.
                return std::nullopt;
            } catch (const std::exception& e) {
                onMain([self, message = std::string(e.what())] {
                    if (self) self->reportIsolationFailure(message);
                });
                return std::nullopt;
            }
        });
    // The task record is set after the worker starts; the progress callback ignores updates until
    // the record matches this run's flag.
    setVocalIsolationTask(IsolationTask{future, cancelled});
    // The continuation runs in the application object's context, so finishVocalIsolation runs on
    // the main thread.
    return future.then(QCoreApplication::instance(),
                       [self, trackName, clipStart, cancelled](std::optional<VocalIsolationResult> r) {
                           if (self)
                               self->finishVocalIsolation(std::move(r), trackName, clipStart, cancelled);
                       });
}

void SongProject::finishVocalIsolation(std::optional<VocalIsolationResult> result,
                                       const std::string& sourceTrackName, double clipStart,
                                       const std::shared_ptr<std::atomic<bool>>& task) {
    // Only this run's own record is cleared; a newer run's record is left alone.
    if (vocalIsolationTask_ && vocalIsolationTask_->cancelled == task) setVocalIsolationTask(std::nullopt);
    // A cancelled isolation that ends after a new one started leaves the new one's flag and progress.
    const auto reset = [this] {
        if (vocalIsolationTask_) return;
        setIsIsolatingVocals(false);
        setVocalIsolationProgress(0.0);
    };
    // Cancellation or failure leaves no stem to discard, and failures were already reported from
    // the worker.
    if (!result) return reset();
    const auto discard = [&] {
        try {
            std::error_code ec;
            // The stem was written to disk but will never be committed, so it is removed. A
            // removal error is ignored, and a path error is only logged.
            std::filesystem::remove(fragmentFilePath(storageFolder(), result->outputFileName), ec);
        } catch (const std::exception& e) {
            logger.warn([&] { return std::string("isolateVocals: Could not remove the stem: ") + e.what(); });
        }
        reset();
    };
    // Cancelled after the separation finished but before its result reached the main thread.
    if (task->load()) return discard();
    const auto branch = dag_.currentBranch();
    if (!branch) return discard();
    const Uuid trackID = Uuid::random(), takeID = Uuid::random(), clipID = Uuid::random();
    const auto order = static_cast<std::int64_t>(currentState_.activeTracks().size());
    const double duration = result->outputDuration;
    // The new track has volume 1.0 and its take and clip start at the source clip's start. A
    // single fragment covers the whole stem from offset 0.
    std::vector<DAWEvent> events{
        DAWEvent::trackAdded{trackID, id_, "Vocals (stem)", order, 1.0, Date::now(), randomTrackColor()},
        DAWEvent::takeAdded{takeID, trackID, "Take 1", clipStart},
        DAWEvent::clipAdded{clipID, takeID, clipStart, duration},
        DAWEvent::fragmentAdded{Uuid::random(), clipID, result->outputFileName, 0.0, duration}};
    // If the commit fails, the stem is removed, just as after a late cancellation.
    if (!commit(*branch, std::move(events), "Isolate vocals from " + sourceTrackName)) return discard();
    // Progress shows 1.0 only briefly: reset puts it back to 0 unless a newer run exists.
    setVocalIsolationProgress(1.0);
    logger.info([&] { return "isolateVocals: Created 'Vocals (stem)' track from " + sourceTrackName; });
    reset();
}

void SongProject::reportIsolationFailure(const std::string& description) {
    logger.error([&] { return "isolateVocals: Failed \u2014 " + description; });
    emit vocalIsolationFailed(QString::fromStdString(description));
}

void SongProject::cancelVocalIsolation() {
    // Setting the flag makes the worker's next check throw. The record is cleared at once, so
    // isolateVocals accepts a new run before this one's worker returns.
    if (vocalIsolationTask_) vocalIsolationTask_->cancelled->store(true);
    setVocalIsolationTask(std::nullopt);
}

} // namespace qv
