// Track edits, arming, takes and clip edits of the open song.

#include <algorithm>
#include <cmath>

#include "EditSupport.h"
#include "SongProject.h"

namespace qv {

namespace {

// Edits the open song's tracks, takes and clips. Each edit first needs the current branch of dag_
// and an existing target. Missing targets are refused with a message from noEntity. Otherwise the
// edit commits one or more DAWEvents to that branch, with a readable label. Volume, pan, mute and
// solo also reach live playback through routeVolume, routePan and applyMuteSoloToPlayback, but
// only while playback runs or is paused. Arming changes armedTracks_ without any commit. The
// queries show a track through its selected take, or its first take by name, and list that take's
// clips by start time.
std::string noEntity(std::string_view kind, const Uuid& id) {
    return "no " + std::string(kind) + " " + id.toString();
}

// NaN fails the comparison, so NaN becomes 0 just as negatives do; for example -1.5 gives 0.0.
double clampAtZero(double value) {
    return value >= 0.0 ? value : 0.0;
}

} // namespace

// ---- track edits ----

void SongProject::addTrack(const std::string& name, double volume) {
    // Without a current branch the edit is dropped silently, with no refusal; every edit below
    // starts this way.
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    // The new track goes after the active ones: with 3 active tracks its order is 3.
    const auto order = static_cast<std::int64_t>(currentState_.activeTracks().size());
    commit(*branch,
           {DAWEvent::trackAdded{Uuid::random(), id_, name, order, volume, Date::now(), randomTrackColor()}},
           "Add track: " + name);
}

void SongProject::routeVolume(const Uuid& trackID, double volume) {
    // When playback is neither running nor paused, nothing is sent; only committed state changes.
    if (!isPlaying_ && !services_.playback->isPaused()) return;
    // A NaN or infinite volume is never passed to either playback service.
    if (!std::isfinite(volume)) return;
    const auto it = currentState_.tracks.find(trackID);
    // A muted track, or one another's solo silences, stays silent whatever its fader says.
    if (it != currentState_.tracks.end() && !isTrackAudible(it->second)) volume = 0.0;
    // Unknown track IDs go to the audio playback service like audio tracks; only a known MIDI
    // track goes to its MIDI node, as a float.
    if (it == currentState_.tracks.end() || !it->second.isMIDI())
        services_.playback->setTrackVolume(trackID, volume);
    else
        services_.midiPlayback->setTrackNodeVolume(trackID, static_cast<float>(volume));
}

void SongProject::routePan(const Uuid& trackID, double pan) {
    if (!isPlaying_ && !services_.playback->isPaused()) return;
    if (!std::isfinite(pan)) return;
    // An out-of-range pan is pinned, for example 1.7 to 1.0. Unlike routeVolume, mute and solo are
    // not applied here.
    pan = std::clamp(pan, -1.0, 1.0);
    const auto it = currentState_.tracks.find(trackID);
    if (it == currentState_.tracks.end() || !it->second.isMIDI())
        services_.playback->setTrackPan(trackID, pan);
    else
        services_.midiPlayback->setTrackNodePan(trackID, static_cast<float>(pan));
}

// Routes the value live without committing, so the song state and its history stay unchanged until
// setTrackVolume runs.
void SongProject::previewTrackVolume(const Uuid& trackID, double volume) {
    routeVolume(trackID, volume);
}

void SongProject::previewTrackPan(const Uuid& trackID, double pan) {
    routePan(trackID, pan);
}

void SongProject::setTrackVolume(const Uuid& trackID, double volume) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    if (!currentState_.tracks.contains(trackID))
        return void(refuse("setTrackVolume", noEntity("track", trackID)));
    // Playback follows only when commit reports success. Volume has no range check here, and
    // routeVolume drops non-finite values.
    if (commit(*branch, {DAWEvent::trackVolumeChanged{trackID, volume}},
               "Set volume to " + edit::percent(volume) + "%"))
        routeVolume(trackID, volume);
}

void SongProject::setTrackPan(const Uuid& trackID, double pan) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    if (!currentState_.tracks.contains(trackID))
        return void(refuse("setTrackPan", noEntity("track", trackID)));
    // Only finite values outside [-1, 1] are refused here. A NaN or infinite pan goes on to
    // commit, and routePan then drops it.
    if (std::isfinite(pan) && (pan < -1.0 || pan > 1.0))
        return void(refuse("setTrackPan", "pan " + edit::shortestDecimal(pan) + " is outside [-1, 1]"));
    if (commit(*branch, {DAWEvent::trackPanChanged{trackID, pan}}, "Set pan to " + edit::percent(pan) + "%"))
        routePan(trackID, pan);
}

void SongProject::toggleTrackMute(const Uuid& trackID) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    const auto it = currentState_.tracks.find(trackID);
    if (it == currentState_.tracks.end()) return void(refuse("toggleTrackMute", noEntity("track", trackID)));
    // The old flag picks both the new value and the label, such as "Unmute track" when the track
    // was muted.
    const bool wasMuted = it->second.isMuted;
    commit(*branch, {DAWEvent::trackMuted{trackID, !wasMuted}}, wasMuted ? "Unmute track" : "Mute track");
    // Runs whatever commit returned, and resets the gain of every active track.
    applyMuteSoloToPlayback();
}

void SongProject::toggleTrackSolo(const Uuid& trackID) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    const auto it = currentState_.tracks.find(trackID);
    if (it == currentState_.tracks.end()) return void(refuse("toggleTrackSolo", noEntity("track", trackID)));
    const bool wasSolo = it->second.isSolo;
    commit(*branch, {DAWEvent::trackSoloed{trackID, !wasSolo}}, wasSolo ? "Unsolo track" : "Solo track");
    // Soloing one track silences the others, so the gains of all active tracks must be recomputed,
    // not just this one.
    applyMuteSoloToPlayback();
}

void SongProject::applyMuteSoloToPlayback() {
    if (!isPlaying_ && !services_.playback->isPaused()) return;
    for (const auto& [trackID, track] : currentState_.activeTracks()) {
        // An audible track plays at its stored volume, and a silenced one at 0; a track at 0.8
        // that another track's solo silences gets 0.
        const double gain = isTrackAudible(track) ? track.volume : 0.0;
        if (track.isMIDI())
            services_.midiPlayback->setTrackNodeVolume(trackID, static_cast<float>(gain));
        else
            services_.playback->setTrackVolume(trackID, gain);
    }
}

void SongProject::renameTrack(const Uuid& trackID, const std::string& newName) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    if (!currentState_.tracks.contains(trackID))
        return void(refuse("renameTrack", noEntity("track", trackID)));
    commit(*branch, {DAWEvent::trackRenamed{trackID, newName}}, "Rename track to: " + newName);
}

void SongProject::deleteTrack(const Uuid& trackID) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    const auto it = currentState_.tracks.find(trackID);
    if (it == currentState_.tracks.end()) return void(refuse("deleteTrack", noEntity("track", trackID)));
    // The track is disarmed before it is deleted. The signal fires even when the track was not
    // armed.
    armedTracks_.erase(trackID);
    emit armedTracksChanged();
    const std::string name = it->second.name;
    commit(*branch, {DAWEvent::trackDeleted{trackID, Date::now()}}, "Delete track: " + name);
}

void SongProject::restoreTrack(const Uuid& trackID) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    const auto it = currentState_.tracks.find(trackID);
    if (it == currentState_.tracks.end()) return void(refuse("restoreTrack", noEntity("track", trackID)));
    // Restoring a track that is not deleted does nothing and logs no refusal.
    if (!it->second.deletedAt) return;
    const std::string name = it->second.name;
    commit(*branch, {DAWEvent::trackRestored{trackID}}, "Restore track: " + name);
}

void SongProject::duplicateTrack(const Uuid& trackID) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    const auto it = currentState_.tracks.find(trackID);
    if (it == currentState_.tracks.end()) return void(refuse("duplicateTrack", noEntity("track", trackID)));
    // The source is copied by value, and a deleted track cannot be duplicated.
    const ProjectState::Track source = it->second;
    if (source.deletedAt)
        return void(refuse("duplicateTrack", "track " + trackID.toString() + " is deleted"));

    const Uuid copyID = Uuid::random();
    const auto order = static_cast<std::int64_t>(currentState_.activeTracks().size());
    const std::string copyName = source.name + " copy";
    const auto selectedIt = currentState_.selectedTakes.find(trackID);
    const std::optional<Uuid> selected = selectedIt == currentState_.selectedTakes.end()
                                             ? std::nullopt
                                             : std::optional<Uuid>(selectedIt->second);

    std::vector<DAWEvent> events;
    // An audio copy keeps volume and colour, plus a pan event only when pan is not 0. A MIDI copy
    // keeps channel and program but gets no pan event. Mute and solo are not copied.
    if (!source.isMIDI()) {
        events.push_back(
            DAWEvent::trackAdded{copyID, id_, copyName, order, source.volume, Date::now(), source.color});
        if (source.pan != 0.0) events.push_back(DAWEvent::trackPanChanged{copyID, source.pan});
    } else {
        events.push_back(DAWEvent::midiTrackAdded{copyID, id_, copyName, order, source.volume,
                                                  source.midiChannel, source.midiProgram, Date::now(),
                                                  source.color});
    }
    // Each take gets a new ID. A selection is carried over by matching the source take's ID and
    // then selecting the copy's take.
    for (const auto& take : getTakes(trackID)) {
        const Uuid takeID = Uuid::random();
        events.push_back(DAWEvent::takeAdded{takeID, copyID, take.name, take.startTime});
        if (selected && *selected == take.id) events.push_back(DAWEvent::takeSelected{copyID, takeID});
        if (!source.isMIDI()) {
            for (const auto& [clipID, clip] : currentState_.clips) {
                // Deleted clips are left out. Every fragment of a copied clip is copied under the
                // new clip ID.
                if (clip.takeID != take.id || clip.deletedAt) continue;
                const Uuid newClip = Uuid::random();
                events.push_back(DAWEvent::clipAdded{newClip, takeID, clip.startTime, clip.duration});
                for (const auto& [fid, f] : currentState_.fragments)
                    if (f.clipID == clipID)
                        events.push_back(DAWEvent::fragmentAdded{Uuid::random(), newClip, f.audioFileURL,
                                                                 f.offsetInClip, f.duration});
            }
        } else {
            // On MIDI tracks the MIDI clips and their notes are copied the same way, with beats
            // kept as they are.
            for (const auto& [clipID, clip] : currentState_.midiClips) {
                if (clip.takeID != take.id || clip.deletedAt) continue;
                const Uuid newClip = Uuid::random();
                events.push_back(
                    DAWEvent::midiClipAdded{newClip, takeID, clip.startBeat, clip.durationBeats});
                for (const auto& [nid, n] : currentState_.midiNotes)
                    if (n.clipID == clipID)
                        events.push_back(DAWEvent::midiNoteAdded{Uuid::random(), newClip, n.pitch, n.velocity,
                                                                 n.startBeat, n.durationBeats, n.channel});
            }
        }
    }
    // The track and all its content go in one commit, as a single entry.
    commit(*branch, std::move(events), "Duplicate track: " + source.name);
}

// ---- arming ----

void SongProject::toggleTrackArmed(const Uuid& trackID) {
    // erase returns 0 when the track was not armed, and the track is then inserted. Nothing checks
    // that the track exists, and no branch is needed.
    if (!armedTracks_.erase(trackID)) armedTracks_.insert(trackID);
    emit armedTracksChanged();
}

void SongProject::armTrack(const Uuid& trackID) {
    armedTracks_.insert(trackID);
    emit armedTracksChanged();
}

void SongProject::disarmTrack(const Uuid& trackID) {
    armedTracks_.erase(trackID);
    emit armedTracksChanged();
}

void SongProject::disarmAllTracks() {
    armedTracks_.clear();
    emit armedTracksChanged();
}

// ---- takes and clip queries ----

std::optional<ProjectState::Take> SongProject::selectedTake(const Uuid& trackID) const {
    // An explicit selection wins. If the selected take no longer exists, the result is nullopt and
    // there is no fallback.
    const auto sel = currentState_.selectedTakes.find(trackID);
    if (sel != currentState_.selectedTakes.end()) {
        const auto take = currentState_.takes.find(sel->second);
        if (take == currentState_.takes.end()) return std::nullopt;
        return take->second;
    }
    // With no selection, the first take by name is shown. Byte order puts "Take 10" before "Take
    // 2".
    auto takes = getTakes(trackID);
    if (takes.empty()) return std::nullopt;
    return takes.front();
}

std::vector<ProjectState::Take> SongProject::getTakes(const Uuid& trackID) const {
    std::vector<ProjectState::Take> takes;
    // A track without takes (a new one, a MIDI one) is ordinary, and every redraw asks: no log line.
    for (const auto& [id, take] : currentState_.takes)
        if (take.trackID == trackID) takes.push_back(take);
    // std::string compares as unsigned bytes, which for UTF-8 is Unicode scalar order.
    std::sort(takes.begin(), takes.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return takes;
}

namespace {
std::vector<ProjectState::Clip> clipsOfTake(const ProjectState& state, const Uuid& takeID, bool deleted) {
    std::vector<ProjectState::Clip> clips;
    for (const auto& [id, clip] : state.clips)
        if (clip.takeID == takeID && clip.deletedAt.has_value() == deleted) clips.push_back(clip);
    std::sort(clips.begin(), clips.end(),
              [](const auto& a, const auto& b) { return a.startTime < b.startTime; });
    return clips;
}
} // namespace

std::vector<ProjectState::Clip> SongProject::clipsForTrack(const Uuid& trackID) const {
    const auto take = selectedTake(trackID);
    // A track with no takes has no clips.
    return take ? clipsOfTake(currentState_, take->id, false) : std::vector<ProjectState::Clip>{};
}

std::vector<ProjectState::Clip> SongProject::deletedClipsForTrack(const Uuid& trackID) const {
    const auto take = selectedTake(trackID);
    return take ? clipsOfTake(currentState_, take->id, true) : std::vector<ProjectState::Clip>{};
}

// ---- take and clip edits ----

void SongProject::selectTake(const Uuid& takeID, const Uuid& trackID) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    const auto take = currentState_.takes.find(takeID);
    if (take == currentState_.takes.end()) return void(refuse("selectTake", noEntity("take", takeID)));
    if (!currentState_.tracks.contains(trackID))
        return void(refuse("selectTake", noEntity("track", trackID)));
    // The take must belong to the given track, or selectedTakes would point to another track's
    // take.
    if (take->second.trackID != trackID)
        return void(refuse("selectTake",
                           "take " + takeID.toString() + " is not a take of track " + trackID.toString()));
    const auto sel = currentState_.selectedTakes.find(trackID);
    // Selecting the take that is already selected commits nothing.
    if (sel != currentState_.selectedTakes.end() && sel->second == takeID) return;
    const std::string name = take->second.name;
    commit(*branch, {DAWEvent::takeSelected{trackID, takeID}}, "Select " + name);
}

void SongProject::moveClip(const Uuid& clipID, double newStartTime) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    if (!currentState_.clips.contains(clipID)) return void(refuse("moveClip", noEntity("clip", clipID)));
    if (!std::isfinite(newStartTime))
        return void(refuse("moveClip", "the start time is not a finite number"));
    // A negative start is stored as 0, but the label shows the time as given.
    commit(*branch, {DAWEvent::clipMoved{clipID, clampAtZero(newStartTime)}},
           "Move clip to " + edit::fixed2(newStartTime) + "s");
}

void SongProject::moveClipToTrack(const Uuid& clipID, const Uuid& targetTrackID, double newStartTime) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    const auto clip = currentState_.clips.find(clipID);
    if (clip == currentState_.clips.end()) return void(refuse("moveClipToTrack", noEntity("clip", clipID)));
    const auto track = currentState_.tracks.find(targetTrackID);
    if (track == currentState_.tracks.end())
        return void(refuse("moveClipToTrack", noEntity("track", targetTrackID)));
    if (track->second.deletedAt)
        return void(refuse("moveClipToTrack", "track " + targetTrackID.toString() + " is deleted"));
    if (!std::isfinite(newStartTime))
        return void(refuse("moveClipToTrack", "the start time is not a finite number"));

    const auto shown = selectedTake(targetTrackID);
    // When the target already shows the clip's take, the edit is a plain move in time.
    if (shown && shown->id == clip->second.takeID) return moveClip(clipID, newStartTime);

    std::vector<DAWEvent> events;
    Uuid takeID;
    // The clip joins whichever take the target shows, even one shown only by the by-name fallback.
    if (shown) {
        takeID = shown->id;
    } else {
        takeID = Uuid::random();
        // The new take is named after the count of the track's takes: with 2 existing takes it is
        // "Take 3". Its start time is not clamped.
        const auto n = std::count_if(currentState_.takes.begin(), currentState_.takes.end(),
                                     [&](const auto& kv) { return kv.second.trackID == targetTrackID; });
        events.push_back(
            DAWEvent::takeAdded{takeID, targetTrackID, "Take " + std::to_string(n + 1), newStartTime});
        // Selected as well, so the moved clip is shown and plays.
        events.push_back(DAWEvent::takeSelected{targetTrackID, takeID});
    }
    // Creating the take, selecting it and moving the clip all commit together.
    events.push_back(DAWEvent::clipMovedToTake{clipID, takeID, clampAtZero(newStartTime)});
    commit(*branch, std::move(events), "Move clip to different track");
}

void SongProject::toggleClipMute(const Uuid& clipID) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    const auto clip = currentState_.clips.find(clipID);
    if (clip == currentState_.clips.end()) return void(refuse("toggleClipMute", noEntity("clip", clipID)));
    const bool wasMuted = clip->second.isMuted;
    commit(*branch, {DAWEvent::clipMuted{clipID, !wasMuted}}, wasMuted ? "Unmute clip" : "Mute clip");
}

void SongProject::deleteClip(const Uuid& clipID) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    const auto clip = currentState_.clips.find(clipID);
    if (clip == currentState_.clips.end()) return void(refuse("deleteClip", noEntity("clip", clipID)));
    // Deleting an already deleted clip is refused, while restoring a live clip (below) is silently
    // ignored.
    if (clip->second.deletedAt)
        return void(refuse("deleteClip", "clip " + clipID.toString() + " is deleted"));
    commit(*branch, {DAWEvent::clipDeleted{clipID, Date::now()}}, "Delete clip");
}

void SongProject::restoreClip(const Uuid& clipID) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    const auto clip = currentState_.clips.find(clipID);
    if (clip == currentState_.clips.end()) return void(refuse("restoreClip", noEntity("clip", clipID)));
    if (!clip->second.deletedAt) return;
    commit(*branch, {DAWEvent::clipRestored{clipID}}, "Restore clip");
}

} // namespace qv
