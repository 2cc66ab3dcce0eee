// Takes cut off by a crash or a power loss: at the song's next open, the capture the recorder left
// in the audio folder and the note beside it become the take the stop would have made.

#include "SongProject.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "audio/InterruptedCapture.h"
#include "model/NumberText.h"
#include "storage/SongFolderProvider.h"

namespace qv {

namespace {

std::string secondsText(double seconds) {
    return "(" + fixedText(seconds, 1) + "s)";
}

// The fragment files a stop would cut for `input` from `frames` frames: "<CLIP>_<i>.wav".
std::vector<std::string> fragmentNames(const RecordingInput& input, std::int64_t frames, double maxSeconds, int rate) {
    // Each fragment holds floor(maxSeconds * rate) frames, at least 1: 10 s at 48000 Hz is 480000
    // frames, so 1000000 frames give names _0, _1 and _2; zero frames give none.
    const auto piece = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(maxSeconds * rate)));
    std::vector<std::string> names;
    for (std::int64_t i = 0; i * piece < frames; ++i)
        names.push_back(input.clipID.toString() + "_" + std::to_string(i) + ".wav");
    return names;
}

} // namespace

// Returns the number of takes recovered. Each capture in the audio folder is matched to its takes
// through its note, cut into fragment files, committed as a start and a finish, and removed once
// persist has saved the history; captures that cannot be matched or committed are kept for a later
// open.
int SongProject::recoverInterruptedTakes(const std::function<void()>& persist) {
    // A missing persist callback or a recording in progress recovers nothing.
    if (!persist || isRecording_ || isCountingIn_) return 0;
    std::filesystem::path folder;
    InterruptedCapture::Search search;
    try {
        folder = storageFolder();
        search = InterruptedCapture::findIn(folder);
    } catch (const std::exception& e) {
        logger.error([&] { return std::string("Could not look for takes cut off by a crash: ") + e.what(); });
        return 0;
    }
    for (const auto& name : search.busy)
        logger.info([&] { return name + " is being recorded; left alone"; });
    for (const auto& problem : search.problems)
        logger.warn(problem);
    if (search.captures.empty()) return 0;

    // A take the history never named lost its start commit with the program; a file the history
    // names is never written over.
    std::unordered_set<Uuid> takesEver;
    std::unordered_set<std::string> filesEver;
    for (const auto& [id, commit] : dag_.commits())
        for (const auto& event : commit.events) {
            if (const auto* take = event.get<DAWEvent::takeAdded>())
                takesEver.insert(take->id);
            else if (const auto* fragment = event.get<DAWEvent::fragmentAdded>())
                filesEver.insert(fragment->audioFileURL);
        }

    int made = 0;
    double longest = 0.0;
    bool keptFiles = false;
    bool unsaved = false;
    std::vector<InterruptedCapture*> removeOnceSaved;
    // Logs the error remove returns, or else the reason with "removed".
    const auto removeNow = [&](InterruptedCapture& capture, const std::string& why) {
        const std::string name = capture.file().filename().string();
        if (const auto error = capture.remove(); !error.empty())
            logger.warn(error);
        else
            logger.info([&] { return name + " " + why + "; removed"; });
    };
    for (auto& capture : search.captures) {
        const std::string name = capture.file().filename().string();
        // A capture with no frames holds nothing to recover and is removed at once.
        if (capture.frames() <= 0) {
            removeNow(capture, "holds no audio");
            continue;
        }
        // Without the note the frames cannot be matched to takes, so the file stays.
        if (!capture.note()) {
            logger.warn([&] {
                return name + " holds " + std::to_string(capture.frames()) +
                       " frames of a take cut off by a crash, but not which takes they belong to (" +
                       capture.noteProblem() + "); the file is kept";
            });
            continue;
        }
        if (isReadOnly() || !dag_.currentBranch()) {
            logger.warn([&] { return name + " holds a take cut off by a crash; kept, as the song cannot be edited now"; });
            continue;
        }
        const CaptureNote& note = *capture.note();
        const int rate = capture.sampleRate();
        // Frames after skipFrames are the take's audio: 96000 of them at 48000 Hz give a total of
        // 2.0 s.
        const std::int64_t frames = capture.frames() - capture.skipFrames();
        const double total = static_cast<double>(frames) / rate;

        std::vector<RecordingInput> finish, recreate, keep;
        bool whole = true; // every take of the capture holds all of it once this is done
        // Each input goes to finish (its clip exists without fragments), to recreate and finish
        // (its take never appeared in the history and its track is an active audio track), or to
        // keep; a clip already holding fragments needs nothing.
        for (const auto& input : note.inputs) {
            if (currentState_.clips.contains(input.clipID)) {
                double held = 0.0;
                bool any = false;
                for (const auto& [id, fragment] : currentState_.fragments)
                    if (fragment.clipID == input.clipID) {
                        held += fragment.duration;
                        any = true;
                    }
                if (!any) {
                    finish.push_back(input);
                } else if (held * rate + 0.5 < static_cast<double>(frames)) {
                    // Finished with less than the capture holds (a stop whose cut failed): the rest stays in the file.
                    logger.warn([&] { return name + ": the take of clip " + input.clipID.toString() + " holds less than its capture; the file is kept"; });
                    whole = false;
                }
                continue;
            }
            const auto track = currentState_.tracks.find(input.trackID);
            if (!takesEver.contains(input.takeID) && track != currentState_.tracks.end() && track->second.isActive() &&
                !track->second.isMIDI()) {
                recreate.push_back(input);
                finish.push_back(input);
            } else {
                keep.push_back(input);
            }
        }

        // Files of an earlier attempt, cut off before its commit, are cut again.
        std::vector<RecordingInput> cut;
        // Names are the expected fragment names plus any further numbered files found on disk.
        for (const auto* list : {&finish, &keep})
            for (const auto& input : *list) {
                bool named = false;
                auto names = fragmentNames(input, frames, note.maxFragmentSeconds, rate);
                // Counts on past the expected names while files exist, so leftovers of an earlier,
                // longer cut are found too.
                for (int i = static_cast<int>(names.size());; ++i) {
                    const std::string more = input.clipID.toString() + "_" + std::to_string(i) + ".wav";
                    if (!fragmentFileExists(folder, more)) break;
                    names.push_back(more);
                }
                for (const auto& file : names)
                    named = named || filesEver.contains(file);
                // Any name already in the history would be written over by the split, so the input
                // is skipped and the capture kept.
                if (named) {
                    logger.warn([&] { return name + ": the files of clip " + input.clipID.toString() + " are already in the history; the file is kept"; });
                    whole = false;
                    continue;
                }
                // Otherwise leftover files are removed before the split writes them again; removal
                // errors are ignored through ec.
                for (const auto& file : names) {
                    std::error_code ec;
                    if (fragmentFileExists(folder, file)) std::filesystem::remove(fragmentFilePath(folder, file), ec);
                }
                cut.push_back(input);
            }
        // Inputs that were not cut leave finish, and a take is recreated only while it is still to
        // be finished.
        std::erase_if(finish, [&](const RecordingInput& input) {
            return std::none_of(cut.begin(), cut.end(), [&](const auto& c) { return c.clipID == input.clipID; });
        });
        std::erase_if(recreate, [&](const RecordingInput& input) {
            return std::none_of(finish.begin(), finish.end(), [&](const auto& c) { return c.clipID == input.clipID; });
        });

        // Fragments the split reports, grouped by clip, for the finish commit below.
        std::unordered_map<Uuid, std::vector<PendingFragment>> written;
        if (!cut.empty()) {
            try {
                capture.split(folder, cut, [&](const Uuid& clip, const std::filesystem::path& url, double duration, double offset) {
                    written[clip].push_back({clip, url, duration, offset});
                });
            } catch (const std::exception& e) {
                logger.error([&] { return "Could not recover the take cut off in " + name + ": " + e.what(); });
                setRecordingError("A take cut off when Quaverloom last ended could not be recovered: " + std::string(e.what()));
                // Nothing is committed for this capture and it is not removed, so a later open can
                // try again.
                continue;
            }
        }

        // Starts true so the finish still runs when nothing needs recreating.
        bool committed = true;
        if (!recreate.empty()) {
            std::vector<DAWEvent> events;
            for (const auto& input : recreate) {
                events.emplace_back(DAWEvent::takeAdded{input.takeID, input.trackID, input.takeName, input.startTime});
                events.emplace_back(DAWEvent::clipAdded{input.clipID, input.takeID, input.startTime, 0.0});
            }
            const std::string message = recreate.size() == 1 ? std::string("Start recording")
                                                             : "Start recording to " + std::to_string(recreate.size()) + " tracks";
            committed = commit(*dag_.currentBranch(), std::move(events), message);
            unsaved = unsaved || committed;
        }
        // The finish runs only if the recreate commit succeeded, as its clips must exist.
        if (committed && !finish.empty()) {
            std::vector<DAWEvent> events;
            std::vector<Uuid> clips;
            std::vector<std::pair<Uuid, Uuid>> takes;
            std::size_t pieces = 0;
            for (const auto& input : finish) {
                const auto clip = currentState_.clips.find(input.clipID);
                // A clip missing from the state, even after the recreate commit, gets no events.
                if (clip == currentState_.clips.end()) continue;
                // Each clip keeps its own start and is trimmed to the capture's total length.
                events.emplace_back(DAWEvent::clipTrimmed{input.clipID, clip->second.startTime, total});
                for (const auto& fragment : written[input.clipID])
                    events.emplace_back(DAWEvent::fragmentAdded{Uuid::random(), input.clipID, fragment.url.filename().string(),
                                                                fragment.offset, fragment.duration});
                pieces += written[input.clipID].size();
                clips.push_back(input.clipID);
                if (const auto take = currentState_.takes.find(clip->second.takeID); take != currentState_.takes.end())
                    takes.emplace_back(take->first, take->second.trackID);
            }
            const std::string message = clips.size() == 1 ? "Finish recording " + secondsText(total)
                                                          : "Finish recording to " + std::to_string(clips.size()) +
                                                                " tracks " + secondsText(total);
            committed = commit(*dag_.currentBranch(), std::move(events), message);
            if (committed) {
                unsaved = true;
                logger.info([&] {
                    return "Recovered " + std::to_string(clips.size()) + " take(s) cut off by a crash from " + name + ": " +
                           std::to_string(pieces) + " fragment file(s) " + secondsText(total);
                });
                invalidateWaveformsLater(clips);
                selectRecordedTakes(takes);
                made += static_cast<int>(clips.size());
                longest = std::max(longest, total);
            }
        }
        if (!keep.empty()) {
            keptFiles = true;
            logger.warn([&] {
                std::string clips;
                for (const auto& input : keep) clips += (clips.empty() ? "" : ", ") + input.clipID.toString();
                return name + ": the take(s) of clip(s) " + clips +
                       " are no longer in the song; their audio was cut into files that are kept";
            });
        }
        // The capture file goes only when every commit succeeded and every take holds all of it:
        // with nothing finished it is removed now, otherwise only after persist succeeds.
        if (!committed || !whole) continue;
        if (finish.empty())
            removeNow(capture, keep.empty() ? "is already in the song" : "was cut into files");
        else
            removeOnceSaved.push_back(&capture);
    }

    // Persist runs only if a commit was made; a failed save leaves every capture for the next
    // open.
    if (unsaved) {
        try {
            persist();
        } catch (const std::exception& e) {
            // The captures stay: the next open makes the takes again from them.
            logger.error([&] { return std::string("Could not save the takes recovered after a crash: ") + e.what(); });
            setRecordingError("The take recovered after Quaverloom last ended could not be saved: " + std::string(e.what()));
            return made;
        }
        for (auto* capture : removeOnceSaved)
            removeNow(*capture, "was made into its take");
    }
    // The message counts the takes made and shows the longest capture's length; kept files get
    // their own message only when no take was made.
    if (made > 0)
        setRecordingError((made == 1 ? std::string("Recovered the take") : "Recovered " + std::to_string(made) + " takes") +
                          " cut off when Quaverloom last ended " + secondsText(longest) + ".");
    else if (keptFiles)
        setRecordingError("A take cut off when Quaverloom last ended is no longer in the song; its recorded files were kept.");
    return made;
}

} // namespace qv
