// The sounding half of an open song: what the engines play, when they are prepared, and the
// transport that drives them.

#include "SongProject.h"

#include <algorithm>
#include <cmath>

#include "EditSupport.h"
#include "SoundSupport.h"
#include "model/NumberText.h"

namespace qv {

namespace {

// Three decimals whatever the process locale.
std::string ms3(double value) {
    // Formats the seconds and milliseconds that appear in this file's log messages.
    return fixedText(value, 3);
}

// What decides whether the MIDI engine must load a track again; the notes go with every play and the
// mix with every start and resume.
bool sameMIDISetup(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& a,
                   const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& b) {
    // Equal sizes plus every key of a being found in b prove that the key sets match, so one pass
    // over a is enough. Volume, pan and notes are left out of the comparison, so changing only
    // those never causes a reload.
    if (a.size() != b.size()) return false;
    for (const auto& [id, config] : a) {
        const auto other = b.find(id);
        if (other == b.end()) return false;
        if (config.program != other->second.program || config.instrumentPlugin != other->second.instrumentPlugin ||
            config.effectPlugins != other->second.effectPlugins)
            return false;
    }
    return true;
}

} // namespace

// ---- what plays ----

bool SongProject::commitAffectsPlayback(const Commit& commit) {
    // A commit counts if at least one of its events is one of the kinds listed below. An empty
    // commit yields false, and so does a commit holding only other kinds, the unknown kind
    // included.
    return std::any_of(commit.events.begin(), commit.events.end(), [](const DAWEvent& e) {
        return std::visit(
            [](const auto& payload) {
                using E = std::decay_t<decltype(payload)>;
                using D = DAWEvent;
                return std::is_same_v<E, D::trackAdded> || std::is_same_v<E, D::trackDeleted> ||
                       std::is_same_v<E, D::trackRestored> || std::is_same_v<E, D::takeAdded> ||
                       std::is_same_v<E, D::takeDeleted> || std::is_same_v<E, D::takeSelected> ||
                       std::is_same_v<E, D::clipAdded> || std::is_same_v<E, D::clipMoved> ||
                       std::is_same_v<E, D::clipMovedToTake> || std::is_same_v<E, D::clipTrimmed> ||
                       std::is_same_v<E, D::clipMuted> || std::is_same_v<E, D::clipDeleted> ||
                       std::is_same_v<E, D::clipRestored> || std::is_same_v<E, D::fragmentAdded> ||
                       std::is_same_v<E, D::fragmentDeleted> || std::is_same_v<E, D::pluginAdded> ||
                       std::is_same_v<E, D::pluginRemoved> || std::is_same_v<E, D::pluginBypassed> ||
                       std::is_same_v<E, D::pluginReordered> || std::is_same_v<E, D::pluginPresetChanged> ||
                       std::is_same_v<E, D::masterPluginAdded> || std::is_same_v<E, D::masterPluginRemoved> ||
                       std::is_same_v<E, D::masterPluginBypassed> ||
                       std::is_same_v<E, D::masterPluginReordered> ||
                       std::is_same_v<E, D::masterPluginPresetChanged> || std::is_same_v<E, D::stateRestored>;
            },
            e.payload());
    });
}

PlaybackData SongProject::buildPlaybackData() const {
    // Leaves out no track.
    return buildPlaybackData({});
}

// Builds the playback data from currentState_ for every active track with a selected take,
// skipping any track listed in leftOut. Audio tracks go into audioTracks and MIDI tracks into
// midiTracks. The master chain is added at the end.
PlaybackData SongProject::buildPlaybackData(const std::unordered_set<Uuid>& leftOut) const {
    PlaybackData data;
    const ProjectState& state = currentState_;
    // Converts beat positions to seconds. At 0.5 s per beat, a clip starting at beat 8 holding a
    // note at beat 2 gives a note start of 0.5*8 + 0.5*2 = 5 s.
    const double beat = sound::secondsPerBeat(state);
    const auto activeClips = state.activeClips();
    const auto activeMIDIClips = state.activeMIDIClips();
    const auto fragments = sound::fragmentsByClip(state);
    // Indexes the notes by clip once, so the per-clip lookup below does not scan every note. The
    // pointers point into state.midiNotes, which stays unchanged for the length of this call.
    std::unordered_map<Uuid, std::vector<const MIDINote*>> notesByClip;
    for (const auto& [id, note] : state.midiNotes)
        notesByClip[note.clipID].push_back(&note);

    for (const auto& [trackID, track] : state.activeTracks()) {
        if (leftOut.contains(trackID)) continue;
        const auto take = selectedTake(trackID);
        if (!take) continue;
        // An inaudible track is not dropped. It is built like any other, only with volume 0.
        const double volume = isTrackAudible(track) ? track.volume : 0.0;
        if (track.isMIDI()) {
            MIDITrackPlaybackConfig config;
            for (const auto& [clipID, clip] : activeMIDIClips) {
                // Only unmuted clips on the track's selected take contribute notes.
                if (clip.takeID != take->id || clip.isMuted) continue;
                const auto notes = notesByClip.find(clipID);
                if (notes == notesByClip.end()) continue;
                for (const auto* note : notes->second)
                    config.notes.push_back({note->id, note->pitch, note->velocity,
                                            beat * clip.startBeat + beat * note->startBeat,
                                            beat * note->durationBeats, note->channel});
            }
            // A MIDI track with no playable notes is left out entirely, so its program and plugins
            // are not loaded for it.
            if (config.notes.empty()) continue;
            // Clips are visited in unordered map order, so notes are sorted by start time here.
            // The stable sort keeps the collected order among notes that start together.
            std::stable_sort(config.notes.begin(), config.notes.end(),
                             [](const auto& a, const auto& b) { return a.startTime < b.startTime; });
            config.program = track.midiProgram;
            config.volume = static_cast<float>(volume);
            config.pan = static_cast<float>(track.pan);
            // An instrument plugin ID that no longer resolves leaves instrumentPlugin at its
            // default.
            if (track.instrumentPluginID)
                if (const auto it = state.plugins.find(*track.instrumentPluginID); it != state.plugins.end())
                    config.instrumentPlugin = sound::playbackConfig(it->second);
            for (const auto& plugin : sound::effectChain(state, trackID))
                config.effectPlugins.push_back(sound::playbackConfig(plugin));
            data.midiTracks.emplace(trackID, std::move(config));
        } else {
            TrackPlaybackData audio;
            for (const auto& [clipID, clip] : activeClips) {
                if (clip.takeID != take->id || clip.isMuted) continue;
                // playableFragments receives the logger and turns a clip into the file pieces that
                // play, with their start times and durations.
                for (const auto& piece : sound::playableFragments(fragments, clip, logger))
                    audio.fragments.push_back({piece.fileName, piece.startTime, piece.duration});
            }
            // An audio track with no playable fragment is left out, just as an empty MIDI track
            // is.
            if (audio.fragments.empty()) continue;
            std::stable_sort(audio.fragments.begin(), audio.fragments.end(),
                             [](const auto& a, const auto& b) { return a.startTime < b.startTime; });
            audio.volume = volume;
            audio.pan = track.pan;
            for (const auto& plugin : sound::effectChain(state, trackID))
                audio.plugins.push_back(sound::playbackConfig(plugin));
            data.audioTracks.emplace(trackID, std::move(audio));
        }
    }
    // The master chain is collected even when no track was kept.
    for (const auto& plugin : sound::masterChain(state))
        data.masterPlugins.push_back(sound::playbackConfig(plugin));
    return data;
}

// ---- latency compensation ----

std::unordered_map<Uuid, double> SongProject::compensationOffsets(const std::unordered_map<Uuid, double>& latencies) {
    // Each track is delayed by its distance from the slowest track, so that all outputs line up.
    // With latencies of 10 ms and 4 ms, the maximum is 10 ms and the offsets are 0 and 6 ms. Empty
    // input gives an empty map, and every latency passes through checkedLatency in both loops.
    double maxLatency = 0.0;
    for (const auto& [id, latency] : latencies)
        maxLatency = std::max(maxLatency, sound::checkedLatency(latency));
    std::unordered_map<Uuid, double> offsets;
    for (const auto& [id, latency] : latencies)
        offsets[id] = maxLatency - sound::checkedLatency(latency);
    return offsets;
}

// Only logs. It takes offsets that were already computed, counts the tracks delayed by more than 1
// ms, and warns when any offset exceeds half a second.
void SongProject::computeLatencyCompensation(const std::string& label, const std::unordered_map<Uuid, double>& latencies,
                                             const std::unordered_map<Uuid, double>& offsets) const {
    double maxLatency = 0.0, maxOffset = 0.0;
    int delayed = 0;
    for (const auto& [id, latency] : latencies)
        maxLatency = std::max(maxLatency, latency);
    for (const auto& [id, offset] : offsets) {
        maxOffset = std::max(maxOffset, offset);
        if (offset > 0.001) ++delayed;
    }
    logger.info([&] {
        return "compensation[" + label + "]: tracks=" + std::to_string(latencies.size()) +
               " maxLatency=" + ms3(maxLatency * 1000.0) + "ms maxOffset=" + ms3(maxOffset * 1000.0) +
               "ms delayedTracks=" + std::to_string(delayed);
    });
    if (maxOffset > 0.5)
        logger.warn([&] { return "large compensation offset detected: " + ms3(maxOffset) + "s (label=" + label + ")"; });
}

std::unordered_map<Uuid, double> SongProject::applyCompensation(const PlaybackData& data, bool audioTakesPart,
                                                                const std::string& label) {
    // The audio engine's figures come first. The MIDI engine only fills in IDs the audio engine
    // did not report. In both cases, only tracks present in data are kept.
    std::unordered_map<Uuid, double> latencies;
    if (audioTakesPart)
        for (const auto& [id, latency] : services_.playback->trackLatencies())
            if (data.audioTracks.contains(id) || data.midiTracks.contains(id))
                latencies[id] = sound::checkedLatency(latency);
    if (!data.midiTracks.empty())
        for (const auto& [id, latency] : services_.midiPlayback->trackLatencies())
            if ((data.audioTracks.contains(id) || data.midiTracks.contains(id)) && !latencies.contains(id))
                latencies[id] = sound::checkedLatency(latency);
    // The same offset map goes to whichever engines take part, so a track is delayed by the same
    // amount on either side.
    auto offsets = compensationOffsets(latencies);
    if (audioTakesPart) services_.playback->setCompensationOffsets(offsets);
    if (!data.midiTracks.empty()) services_.midiPlayback->setCompensationOffsets(offsets);
    computeLatencyCompensation(label, latencies, offsets);
    updateLatencyInfo(latencies, offsets);
    // Returns the checked latencies, not the offsets.
    return latencies;
}

void SongProject::updateLatencyInfo(const std::unordered_map<Uuid, double>& latencies,
                                    const std::unordered_map<Uuid, double>& offsets) {
    // Replaces the whole map rather than merging into it. A latency without a matching offset is
    // shown with compensation 0.
    std::unordered_map<Uuid, TrackLatency> info;
    for (const auto& [id, latency] : latencies) {
        const auto offset = offsets.find(id);
        info[id] = {latency, offset == offsets.end() ? 0.0 : offset->second};
    }
    trackLatencyInfo_ = std::move(info);
    emit trackLatencyInfoChanged();
    // The track info signal is always emitted, while the master latency signal is emitted only
    // when edit::store reports that the value changed.
    if (edit::store(masterLatencySeconds_, sound::checkedLatency(services_.playback->masterLatency())))
        emit masterLatencySecondsChanged();
}

void SongProject::markPlaybackRequest(const std::string& reason, double position) {
    // The timestamp lets playbackDidStart log how long the engines took to begin after the
    // request.
    setPendingPlaybackStartRequest(PlaybackStartRequest{reason, position, Date::now()});
    logger.info([&] { return "playback request: reason=" + reason + " position=" + ms3(position) + "s"; });
}

// ---- eager preparation ----

void SongProject::invalidatePlaybackPreparation() {
    // The engine is marked unprepared right away, so a start in the next half second cannot take
    // the fast path on a stale preparation. While recording or counting in, nothing new is
    // scheduled.
    services_.playback->setPrepared(false);
    if (isRecording_ || isCountingIn_) return;
    // The preparation runs 0.5 s later through the debounce timer. startPlayback stops this timer,
    // so a start cancels a pending preparation.
    preparationDebounce_.start(0.5, [this] {
        services_.preparation->preparePlayback(currentState_);
        preparePlaybackIfNeeded();
    });
}

void SongProject::loadMIDI(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& tracks) {
    // A single track that uses plugins sends the whole set down the plugin loading path.
    const bool plugins = std::any_of(tracks.begin(), tracks.end(), [](const auto& kv) { return kv.second.usesPlugins(); });
    // Read at each load: a shared song's folder may be set after the song was made.
    if (plugins) services_.midiPlayback->setSongFolder(storageFolder());
    if (plugins)
        services_.midiPlayback->loadTracksWithPlugins(tracks);
    else
        services_.midiPlayback->loadTracks(tracks);
    // This is recorded only after the load returns. If the load throws, the old setup stays in
    // place, and the next comparison asks for a reload.
    loadedMIDISetup_ = tracks;
}

void SongProject::preparePlaybackIfNeeded() {
    // Eager preparation never touches the engines while they are sounding, recording or counting
    // in.
    if (!isLoaded_ || isPlaying_ || isRecording_ || isCountingIn_) return;
    // Shared so that the same data, unchanged, is still alive when the background preparation
    // calls finish later.
    const auto data = std::make_shared<const PlaybackData>(buildPlaybackData());
    if (data->audioTracks.empty() && data->midiTracks.empty()) return;
    // The rest of the task, on the main thread once the audio engine is prepared; dropped when a
    // later preparation or a start comes first.
    auto finish = [project = QPointer<SongProject>(this), data](std::exception_ptr error) {
        // A start, a recording or a count-in since then leaves the engines to what it loads.
        if (!project || project->isPlaying_ || project->isRecording_ || project->isCountingIn_) return;
        try {
            // Rethrowing sends an engine failure into the same catch block as the failures below.
            if (error) std::rethrow_exception(error);
            if (!data->audioTracks.empty()) {
                // Duration and compensation are taken from the audio engine only when it actually
                // prepared audio tracks.
                project->setPlaybackDuration(project->services_.playback->totalDuration());
                project->applyCompensation(*data, true, "eager");
            }
            // Loaded again only when what it plays with changed: an edit elsewhere must not make
            // its instruments again.
            if (!data->midiTracks.empty() && !sameMIDISetup(data->midiTracks, project->loadedMIDISetup_))
                project->loadMIDI(data->midiTracks);
            project->logger.info("Eager playback preparation complete");
        } catch (const std::exception& e) {
            project->logger.warn([&] { return std::string("Eager playback preparation failed: ") + e.what(); });
        }
    };
    // MIDI alone needs no background audio work, so finish runs at once with no error.
    if (data->audioTracks.empty()) return finish(nullptr);
    services_.playback->prepareInBackground(storageFolder(), data->audioTracks, data->masterPlugins, std::move(finish));
}

// ---- starting ----

void SongProject::startPlayback() {
    // A recording blocks the start. An unloaded song has nothing to build from.
    if (!isLoaded_ || isRecording_) return;
    // A second press while the transport runs must not start the engines again.
    if (isPlaying_) return;
    emit aboutToSound();
    setPlaybackError(std::nullopt);
    // Stopped so that a debounced eager preparation cannot fire after this start and rebuild the
    // engine under the run.
    preparationDebounce_.stop();
    // Built fresh from the shown state, so edits since any preparation are included.
    const auto data = buildPlaybackData();
    const double position = playbackPosition_;
    markPlaybackRequest("start", position);
    if (data.audioTracks.empty() && data.midiTracks.empty()) {
        setPlaybackError("No audio or MIDI to play");
        return;
    }
    const auto folder = storageFolder();
    // Delegate, level and position handlers are installed again on every start.
    installEngineReports();
    if (!data.midiTracks.empty()) {
        // Published only when there are MIDI tracks. Otherwise the previous value is left as it
        // was.
        currentMIDITrackData_ = data.midiTracks;
        emit currentMIDITrackDataChanged();
    }
    const bool hasAudio = !data.audioTracks.empty();
    // Only an engine prepared for what the shown state plays: another version's would sound instead.
    if (hasAudio && services_.playback->isPreparedFor(folder, data.audioTracks, data.masterPlugins)) {
        startFromPreparedEngine(data, position, "fast");
        return;
    }
    try {
        // On this path MIDI is loaded without the sameMIDISetup check.
        if (!data.midiTracks.empty()) loadMIDI(data.midiTracks);
        if (hasAudio) {
            services_.playback->prepare(folder, data.audioTracks, data.masterPlugins);
            setPlaybackDuration(services_.playback->totalDuration());
            services_.playback->seek(position);
        } else {
            // Without audio, the duration is the latest note end. Notes at 1 s lasting 0.5 s and
            // at 3 s lasting 2 s give 5 s.
            double end = 0.0;
            for (const auto& [id, config] : data.midiTracks)
                for (const auto& note : config.notes)
                    end = std::max(end, note.startTime + note.duration);
            setPlaybackDuration(end);
            // MIDI alone still passes the master chain on the audio engine's bus.
            services_.playback->prepareMasterBus(data.masterPlugins);
        }
        // The mix and the offsets are both set before either engine starts, so the first frame
        // already sounds at the right level and delay.
        applyMix(data);
        applyCompensation(data, hasAudio, "full");
        // One reading of the clock for both engines: they start on the same device frame.
        const auto startFrame = services_.playback->upcomingStartFrame();
        // MIDI is scheduled before audio, but both use startFrame, so the order does not shift
        // them apart.
        if (!data.midiTracks.empty()) services_.midiPlayback->playAt(data.midiTracks, position, startFrame);
        if (hasAudio) services_.playback->playAt(startFrame);
        setIsPlaying(true);
    } catch (const std::exception& e) {
        // Any failure while loading, preparing or starting ends in failPlayback, and isPlaying
        // stays false.
        failPlayback(e);
    }
}

// Assumes the audio engine is prepared for data. It always passes true for audio in the
// compensation step and always starts the audio engine.
void SongProject::startFromPreparedEngine(const PlaybackData& data, double position, const std::string& label) {
    try {
        // Moves the prepared engine to the playhead, since the preparation does not know the
        // position.
        services_.playback->seek(position);
        // MIDI tracks, programs and instruments edited since the preparation load again.
        if (!data.midiTracks.empty() && !sameMIDISetup(data.midiTracks, loadedMIDISetup_)) loadMIDI(data.midiTracks);
        // The engines hold the mix of whenever they were prepared or last played.
        applyMix(data);
        applyCompensation(data, true, label);
        const auto startFrame = services_.playback->upcomingStartFrame();
        if (!data.midiTracks.empty()) services_.midiPlayback->playAt(data.midiTracks, position, startFrame);
        services_.playback->playAt(startFrame);
        setIsPlaying(true);
    } catch (const std::exception& e) {
        failPlayback(e);
    }
}

void SongProject::failPlayback(const std::exception& error) {
    // Stops only the MIDI engine. The audio engine is left as the exception found it.
    setPlaybackError(std::string(error.what()));
    setIsPlaying(false);
    services_.midiPlayback->stop();
}

// ---- transport ----

void SongProject::togglePlayback() {
    // A paused engine continues from its pause. Otherwise the transport starts from scratch.
    if (isPlaying_)
        pausePlayback();
    else if (services_.playback->isPaused())
        resumePlayback();
    else
        startPlayback();
}

void SongProject::resumePlayback() {
    emit aboutToSound();
    // The shown state decides what plays on, edits made while paused included.
    const auto data = buildPlaybackData();
    // An engine no longer prepared for it (an edit or another version since the pause) is prepared as
    // a start prepares it, awaiting a preparation under way (which would otherwise rebuild the engine
    // under the run), and the edit plays from the playhead.
    if (services_.playback->isPaused() &&
        !services_.playback->isPreparedFor(storageFolder(), data.audioTracks, data.masterPlugins))
        return startPlayback();
    const double position = playbackPosition_;
    markPlaybackRequest("resume", position);
    services_.playback->seek(position);
    // A MIDI set loaded again below takes the same mix with it.
    applyMix(data);
    const auto startFrame = services_.playback->upcomingStartFrame();
    services_.playback->resumeAt(startFrame);
    // Republished only when the MIDI set differs from the one already shown.
    if (currentMIDITrackData_ != data.midiTracks) {
        currentMIDITrackData_ = data.midiTracks;
        emit currentMIDITrackDataChanged();
    }
    if (!currentMIDITrackData_.empty()) {
        // Resume does not ask the engines again. It reuses the compensation stored in
        // trackLatencyInfo_ by the last applyCompensation.
        std::unordered_map<Uuid, double> offsets;
        for (const auto& [id, info] : trackLatencyInfo_)
            offsets[id] = info.compensation;
        services_.midiPlayback->setCompensationOffsets(offsets);
        try {
            if (!sameMIDISetup(currentMIDITrackData_, loadedMIDISetup_)) loadMIDI(currentMIDITrackData_);
            // If the audio engine is already running, MIDI starts from the audio engine's own
            // position so the two stay aligned. Otherwise it starts from the playhead.
            const double from =
                services_.playback->isPlaying() ? services_.playback->currentPlaybackPosition() : position;
            services_.midiPlayback->playAt(currentMIDITrackData_, from, startFrame);
        } catch (const std::exception& e) {
            // A MIDI failure is only logged. The audio part keeps playing and the transport is
            // still marked as playing.
            logger.error([&] { return std::string("MIDI resume error: ") + e.what(); });
        }
    }
    setIsPlaying(true);
}

void SongProject::applyMix(const PlaybackData& data) {
    // Goes over all active tracks, not only the ones in data.
    for (const auto& [id, track] : currentState_.activeTracks()) {
        const double volume = isTrackAudible(track) ? track.volume : 0.0;
        if (track.isMIDI()) {
            // Tracks without notes too: one the engine holds for monitoring plays live at its level.
            services_.midiPlayback->setTrackNodeVolume(id, static_cast<float>(volume));
            services_.midiPlayback->setTrackNodePan(id, static_cast<float>(track.pan));
        } else if (data.audioTracks.contains(id)) { // the audio engine holds no other
            // Audio tracks left out of data, such as those without fragments, get no calls here.
            services_.playback->setTrackVolume(id, volume);
            services_.playback->setTrackPan(id, track.pan);
        }
    }
}

void SongProject::pausePlayback() {
    // Audio pauses and keeps its place, while MIDI stops outright. resumePlayback plays MIDI again
    // from a position instead of continuing it.
    services_.playback->pause();
    services_.midiPlayback->stop();
    setIsPlaying(false);
}

void SongProject::stopPlayback() {
    // A full reset: compensation, latency info, master latency, published MIDI data, playhead and
    // start marker are all cleared.
    services_.playback->stop();
    services_.midiPlayback->stop();
    services_.playback->setCompensationOffsets({});
    services_.midiPlayback->setCompensationOffsets({});
    trackLatencyInfo_.clear();
    emit trackLatencyInfoChanged();
    if (edit::store(masterLatencySeconds_, 0.0)) emit masterLatencySecondsChanged();
    currentMIDITrackData_.clear();
    emit currentMIDITrackDataChanged();
    setIsPlaying(false);
    setPlaybackPosition(0.0);
    setPendingPlaybackStartRequest(std::nullopt);
}

void SongProject::seek(double time) {
    if (isRecording_) return;
    const bool wasPlaying = isPlaying_;
    // Clamps to 0 up to the longer of the engine duration and the content duration, and NaN goes
    // to 0. With an upper bound of 60 s, a time of 90 gives 60 and a time of -3 gives 0.
    const double upper = std::max(playbackDuration_, contentDuration_);
    const double target = std::isnan(time) ? 0.0 : std::max(std::min(time, upper), 0.0);
    // While playing, the seek pauses, moves, then resumes, so both engines start again from the
    // target.
    if (wasPlaying) pausePlayback();
    setPlaybackPosition(target);
    // Only a paused engine is moved directly. A stopped engine gets the position at its next
    // prepare.
    if (services_.playback->isPaused()) services_.playback->seek(target);
    if (wasPlaying) resumePlayback();
}

void SongProject::seekStart() {
    if (isRecording_) return;
    // Start of a drag. seekChange and seekEnd follow it and take the time without clamping, and
    // the transport state saved here is restored only at the end.
    wasPlayingBeforeSeek_ = isPlaying_;
    if (isPlaying_) pausePlayback();
}

void SongProject::seekChange(double time) {
    if (isRecording_) return;
    setPlaybackPosition(time);
    if (services_.playback->isPaused()) services_.playback->seek(time);
}

void SongProject::seekEnd(double time) {
    if (isRecording_) return;
    setPlaybackPosition(time);
    if (services_.playback->isPaused()) services_.playback->seek(time);
    if (wasPlayingBeforeSeek_) {
        // A paused audio engine is resumed. A stopped engine, such as in the MIDI-only case, needs
        // a full start.
        if (services_.playback->isPaused())
            resumePlayback();
        else
            startPlayback();
        // Cleared so that a later seekEnd without a seekStart does not resume playback.
        wasPlayingBeforeSeek_ = false;
    }
}

void SongProject::syncPlaybackState() {
    const bool wasPlaying = isPlaying_;
    // The audio engine's state overrides isPlaying_.
    setIsPlaying(services_.playback->isPlaying());
    if (isPlaying_) setPlaybackPosition(services_.playback->currentPlaybackPosition());
    else if (wasPlaying) setPlaybackPosition(0.0); // MIDI alone: stopped
    // Paused or stopped, the playhead stays where the user left it: the next Space plays from there.
}

// ---- the engines' reports ----

void SongProject::playbackDidStart() {
    setIsPlaying(true);
    // The position at which the engine actually began, logged next to the position requested.
    const double actual = services_.playback->currentPlaybackPosition();
    if (pendingPlaybackStartRequest_) {
        const auto& r = *pendingPlaybackStartRequest_;
        // The difference in seconds between now and the request time, logged in milliseconds.
        const double delay = Date::now().secondsSince2001 - r.requestedAt.secondsSince2001;
        logger.info([&] {
            return "playback started: reason=" + r.reason + " requested=" + ms3(r.requestedPosition) +
                   "s actual=" + ms3(actual) + "s startupDelay=" + ms3(delay * 1000.0) + "ms";
        });
    } else {
        logger.info([&] { return "playback started without request marker: actual=" + ms3(actual) + "s"; });
    }
}

void SongProject::playbackDidPause() {
    setIsPlaying(false);
    // Clears the start marker, so a later start without a new request logs the no-marker message.
    setPendingPlaybackStartRequest(std::nullopt);
}

void SongProject::playbackDidStop() {
    // The MIDI side may outlast the audio: the transport ends when both are done.
    if (!services_.midiPlayback->isPlaying()) {
        setIsPlaying(false);
        setPlaybackPosition(0.0);
    }
    // Cleared whether or not MIDI is still sounding.
    setPendingPlaybackStartRequest(std::nullopt);
}

void SongProject::playbackPositionDidChange(double position) {
    // Ignored while recording.
    if (!isRecording_) setPlaybackPosition(position);
}

void SongProject::playbackDidFail(const std::exception& error) {
    setPlaybackError(std::string(error.what()));
    // Unlike failPlayback, this does not stop the MIDI engine.
    setIsPlaying(false);
    setPendingPlaybackStartRequest(std::nullopt);
}

void SongProject::midiPlaybackPositionDidChange(double position) {
    // Audio and MIDI together, the audio engine keeps the place (a pause's included).
    if (services_.playback->isPlaying() || services_.playback->isPaused()) return;
    // MIDI positions move the playhead only while the transport is marked as playing.
    if (isPlaying_) setPlaybackPosition(position);
}

void SongProject::midiPlaybackDidStop() {
    // While audio plays, its own stop report decides when the transport ends.
    if (services_.playback->isPlaying()) return;
    setIsPlaying(false);
}

void SongProject::midiPlaybackDidFinish() {
    if (services_.playback->isPlaying()) return;
    // Unlike a stop, finishing also returns the playhead to 0.
    setIsPlaying(false);
    setPlaybackPosition(0.0);
}

// ---- meters ----

void SongProject::installEngineReports() {
    // The audio engine reports start, pause, stop, position and failure through engineReports_.
    services_.playback->setDelegate(&engineReports_);
    // The handlers live in the engines, which the project outlives only by its destructor clearing them.
    services_.playback->setLevelHandlers([this](const auto& levels) { audioLevelsDidUpdate(levels); },
                                         [this](const auto& level) { audioMasterLevelDidUpdate(level); });
    services_.midiPlayback->setLevelHandlers([this](const auto& levels) { midiLevelsDidUpdate(levels); },
                                             [this](const auto& level) { midiMasterLevelDidUpdate(level); });
    services_.midiPlayback->setReports({[this](double position) { midiPlaybackPositionDidChange(position); },
                                        [this] { midiPlaybackDidStop(); }, [this] { midiPlaybackDidFinish(); }});
}

namespace {
// The other engine's entries are kept for tracks the state still holds; this engine's are replaced.
std::unordered_map<Uuid, TrackAudioLevel> mergedLevels(const std::unordered_map<Uuid, TrackAudioLevel>& current,
                                                       const std::unordered_map<Uuid, TrackAudioLevel>& update,
                                                       const ProjectState& state, bool keepMIDI) {
    // keepMIDI is true for an audio update, so the current MIDI entries survive while the audio
    // entries not in the update are dropped. Any entry whose track has left state.tracks is
    // dropped as well. The update's entries are then written over the result.
    std::unordered_map<Uuid, TrackAudioLevel> out;
    for (const auto& [id, level] : current)
        if (const auto track = state.tracks.find(id); track != state.tracks.end() && track->second.isMIDI() == keepMIDI)
            out.emplace(id, level);
    for (const auto& [id, level] : update)
        out[id] = level;
    return out;
}

// Takes the maximum of each field of each channel separately, so the result may combine the left
// side of one level with the right side of the other.
StereoAudioLevel louder(const StereoAudioLevel& a, const StereoAudioLevel& b) {
    return {std::max(a.leftRMS, b.leftRMS), std::max(a.leftPeak, b.leftPeak), std::max(a.rightRMS, b.rightRMS),
            std::max(a.rightPeak, b.rightPeak)};
}
} // namespace

void SongProject::audioLevelsDidUpdate(const std::unordered_map<Uuid, TrackAudioLevel>& levels) {
    // An audio update keeps the MIDI tracks' meters.
    trackAudioLevels_ = mergedLevels(trackAudioLevels_, levels, currentState_, true);
    emit trackAudioLevelsChanged();
}

void SongProject::midiLevelsDidUpdate(const std::unordered_map<Uuid, TrackAudioLevel>& levels) {
    trackAudioLevels_ = mergedLevels(trackAudioLevels_, levels, currentState_, false);
    emit trackAudioLevelsChanged();
}

void SongProject::audioMasterLevelDidUpdate(const StereoAudioLevel& level) {
    // Combined with the last MIDI master reading, so the master meter shows whichever engine is
    // louder.
    masterAudioLevel_ = louder(level, midiMasterLevel_);
    emit masterAudioLevelChanged();
}

void SongProject::midiMasterLevelDidUpdate(const StereoAudioLevel& level) {
    // Stored so that the next audio master update can combine with it.
    midiMasterLevel_ = level;
    masterAudioLevel_ = louder(level, masterAudioLevel_);
    emit masterAudioLevelChanged();
}

// ---- song state ----

void SongProject::markUnknownEvents() {
    // Stops at the first unknown event found. It only ever sets the flag to true and never clears
    // it.
    for (const auto& [id, commit] : dag_.commits())
        for (const auto& event : commit.events)
            if (event.is<DAWEvent::unknown>()) return setHasUnknownEvents(true);
}

// ---- observed sound state ----

void SongProject::setPlaybackError(std::optional<std::string> v) {
    // Emits only when edit::store reports a change.
    if (edit::store(playbackError_, std::move(v))) emit playbackErrorChanged();
}
void SongProject::setPlaybackDuration(double v) {
    if (edit::store(playbackDuration_, v)) emit playbackDurationChanged();
}
void SongProject::setPendingPlaybackStartRequest(std::optional<PlaybackStartRequest> v) {
    // Emits on every call, even if the value is the same.
    pendingPlaybackStartRequest_ = std::move(v);
    emit pendingPlaybackStartRequestChanged();
}

} // namespace qv
