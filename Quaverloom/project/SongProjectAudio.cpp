// Splitting clips and audio files, and audio import.

#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <vector>

#include "EditSupport.h"
#include "SongProject.h"
#include "audio/AudioFileOps.h"
#include "storage/SongFolderProvider.h"

namespace qv {

namespace {

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// The folders of `folder`'s path that do not exist yet, innermost first.
std::vector<std::filesystem::path> missingFolders(std::filesystem::path folder) {
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    for (; !folder.empty() && !std::filesystem::exists(folder, ec) && !ec; folder = folder.parent_path()) {
        missing.push_back(folder);
        if (folder == folder.parent_path()) break;
    }
    return missing;
}

} // namespace

std::optional<std::pair<std::string, std::string>> SongProject::splitAudioFile(const std::string& fileName,
                                                                               double splitTime) {
    try {
        const auto folder = storageFolder();
        const auto source = fragmentFilePath(folder, fileName);
        const AudioFileInfo info = AudioFile::open(source).info();
        const std::int64_t f = framesForSeconds(splitTime, info.format.sampleRate);
        if (f <= 0 || f >= info.frames) {
            logger.warn([&] {
                return "splitAudioFile: split frame " + std::to_string(f) + " out of range (0..<" +
                       std::to_string(info.frames) + ")";
            });
            return std::nullopt;
        }
        std::string extension = std::filesystem::path(fileName).extension().string();
        extension = extension.empty() ? "caf" : extension.substr(1);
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

bool SongProject::splitClipEvents(const ProjectState::Clip& clip, double t, std::vector<DAWEvent>& events,
                                  std::vector<std::filesystem::path>& written) {
    const double s = clip.startTime, e = clip.startTime + clip.duration;
    const Uuid newClip = Uuid::random();
    events.push_back(DAWEvent::clipTrimmed{clip.id, s, t - s});
    events.push_back(DAWEvent::clipAdded{newClip, clip.takeID, t, e - t});
    for (const auto& [fragmentID, fragment] : currentState_.fragments) {
        if (fragment.clipID != clip.id) continue;
        const double f = s + fragment.offsetInClip, d = fragment.duration;
        if (t <= f) {
            events.push_back(
                DAWEvent::fragmentAdded{Uuid::random(), newClip, fragment.audioFileURL, f - t, d});
        } else if (t < f + d) {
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

void SongProject::invalidateWaveformsLater(std::vector<Uuid> clipIDs) {
    QMetaObject::invokeMethod(
        this,
        [this, clipIDs = std::move(clipIDs)] {
            for (const auto& id : clipIDs)
                services_.waveforms->invalidate(id);
        },
        Qt::QueuedConnection);
}

void SongProject::splitClip(const Uuid& clipID) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    const auto it = currentState_.clips.find(clipID);
    if (it == currentState_.clips.end()) return void(refuse("splitClip", "no clip " + clipID.toString()));
    if (it->second.deletedAt) return void(refuse("splitClip", "clip " + clipID.toString() + " is deleted"));
    const ProjectState::Clip clip = it->second;
    const double t = playbackPosition_;
    if (!(clip.startTime < t && t < clip.startTime + clip.duration)) return;

    std::vector<DAWEvent> events;
    std::vector<std::filesystem::path> written;
    if (!splitClipEvents(clip, t, events, written)) {
        for (const auto& path : written)
            removeQuietly(path);
        logger.error("splitClip: refused, the audio of a fragment could not be split");
        return;
    }
    if (commit(*branch, std::move(events), "Split clip at " + edit::fixed2(t) + "s"))
        invalidateWaveformsLater({clipID});
    else
        for (const auto& path : written)
            removeQuietly(path);
}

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
    if (events.empty()) return;
    if (commit(*branch, std::move(events), "Split clips at " + edit::fixed2(t) + "s"))
        invalidateWaveformsLater(std::move(split));
    else
        for (const auto& path : written)
            removeQuietly(path);
}

namespace {

// What the user is told: the kind of failure, not the decoder's wording.
std::string importFailureReason(const std::filesystem::path& source, const std::exception& error) {
    std::error_code ec;
    const auto status = std::filesystem::status(source, ec);
    if (std::filesystem::is_directory(status)) return "it is a folder, not an audio file";
    if (!std::filesystem::exists(status)) return "the file does not exist";
    if (std::filesystem::is_regular_file(status) && std::filesystem::file_size(source, ec) == 0 && !ec)
        return "the file is empty";
    return std::string("it is not an audio file this program can read (") + error.what() + ")";
}

} // namespace

bool SongProject::importAudio(const std::filesystem::path& source, const Uuid& trackID, double startTime) {
    const auto branch = dag_.currentBranch();
    if (!branch) return false;
    const auto track = currentState_.tracks.find(trackID);
    if (track == currentState_.tracks.end()) return refuse("importAudio", "no track " + trackID.toString());
    if (!std::isfinite(startTime)) return refuse("importAudio", "the start time is not a finite number");

    const auto fail = [&](const std::string& why) {
        emit importFailed(QStringLiteral("Could not import \u201c") + QString::fromStdString(source.filename().string()) +
                          QStringLiteral("\u201d: ") + QString::fromStdString(why));
        return false;
    };
    const std::string fileName = "imported_" + Uuid::random().toString() + ".wav";
    std::filesystem::path target;
    // A refused import leaves the song folder as it found it: no file, and no folder it made.
    std::vector<std::filesystem::path> made;
    auto discard = [&] {
        if (!target.empty()) removeQuietly(target);
        for (const auto& folder : made)
            removeQuietly(folder); // only while empty
    };
    try {
        const auto folder = audioFolder();
        made = missingFolders(folder);
        std::filesystem::create_directories(folder);
        target = fragmentFilePath(storageFolder(), fileName); // refuses an audio folder linked elsewhere
    } catch (const std::exception& e) {
        logger.error([&] { return std::string("Failed to create audio folder: ") + e.what(); });
        discard();
        return fail("the song's audio folder could not be made");
    }

    ConversionResult converted;
    try {
        converted =
            convertAudioFile(source, target, ConversionTarget{AudioContainer::wav, SampleFormat::pcm16});
    } catch (const std::exception& e) {
        logger.error([&] { return std::string("Failed to convert audio file: ") + e.what(); });
        discard();
        return fail(importFailureReason(source, e));
    }
    const double duration = converted.source.duration();
    if (!(duration > 0.0) || !std::isfinite(duration)) {
        logger.warn([&] { return "Invalid audio duration: " + edit::shortestDecimal(duration); });
        discard();
        return fail("the file holds no audio");
    }

    std::vector<DAWEvent> events;
    Uuid takeID;
    if (const auto shown = selectedTake(trackID)) {
        takeID = shown->id;
    } else {
        takeID = Uuid::random();
        const auto n = std::count_if(currentState_.takes.begin(), currentState_.takes.end(),
                                     [&](const auto& kv) { return kv.second.trackID == trackID; });
        events.push_back(DAWEvent::takeAdded{takeID, trackID, "Take " + std::to_string(n + 1), startTime});
        // Selected as well, so the imported clip is shown and plays.
        events.push_back(DAWEvent::takeSelected{trackID, takeID});
    }
    const Uuid clipID = Uuid::random();
    events.push_back(DAWEvent::clipAdded{clipID, takeID, startTime, duration});
    events.push_back(DAWEvent::fragmentAdded{Uuid::random(), clipID, fileName, 0.0, duration});
    if (!commit(*branch, std::move(events), "Import audio to " + track->second.name)) {
        discard();
        return fail("the song could not take it");
    }
    if (converted.clippedSamples > 0)
        logger.warn([&] {
            return "Clipped " + std::to_string(converted.clippedSamples) +
                   " samples above full scale to store " + fileName + " as 16-bit";
        });
    return true;
}

} // namespace qv
