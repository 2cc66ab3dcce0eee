// The events that restate a chosen side or bring one state to another.

#include "vcs/MergeCommitParts.h"

namespace qv::mergecommit {

// ---- events that bring an entity into a state exactly as another state has it ----

void recreateTrack(const S& from, const S::Track& t, std::vector<DAWEvent>& out) {
    // The added event carries only identity, song, name, order, volume, creation time and colour,
    // plus channel and program for MIDI tracks; every other field follows as its own event and
    // only when it is non-zero, true or set.
    if (t.isMIDI())
        out.emplace_back(E::midiTrackAdded{t.id, t.songID, t.name, t.order, t.volume, t.midiChannel,
                                           t.midiProgram, t.createdAt, t.color});
    else
        out.emplace_back(E::trackAdded{t.id, t.songID, t.name, t.order, t.volume, t.createdAt, t.color});
    if (t.pan != 0.0) out.emplace_back(E::trackPanChanged{t.id, t.pan});
    if (t.isMuted) out.emplace_back(E::trackMuted{t.id, true});
    if (t.isSolo) out.emplace_back(E::trackSoloed{t.id, true});
    // Channel and program events are for audio tracks only, since a MIDI track's are already in
    // its added event.
    if (!t.isMIDI() && t.midiChannel != 0) out.emplace_back(E::midiChannelChanged{t.id, t.midiChannel});
    if (!t.isMIDI() && t.midiProgram != 0) out.emplace_back(E::midiProgramChanged{t.id, t.midiProgram});
    if (t.instrumentPluginID) {
        // The instrument is restated only when its plugin exists in `from`; an unresolved ID emits
        // nothing for it, not even the set event.
        if (const Plugin* p = find(from.plugins, *t.instrumentPluginID)) {
            const auto& c = p->componentDescription;
            out.emplace_back(E::instrumentPluginSet{t.id, p->id, c.componentType, c.componentSubType,
                                                    c.componentManufacturer, p->displayName});
            // Bypass and preset are restated through the track-plugin events, after the instrument
            // is set.
            if (p->isBypassed) out.emplace_back(E::pluginBypassed{p->id, true});
            if (p->presetData)
                out.emplace_back(E::instrumentPluginPresetChanged{t.id, p->id, *p->presetData});
        }
    }
    // Deletion is emitted last, after all the track's settings.
    if (t.deletedAt) out.emplace_back(E::trackDeleted{t.id, *t.deletedAt});
}

// Master plugins and track plugins use separate event families; bypass and preset follow the add
// only when set.
void recreatePlugin(const Plugin& p, std::vector<DAWEvent>& out) {
    const auto& c = p.componentDescription;
    if (p.isMaster()) {
        out.emplace_back(E::masterPluginAdded{p.id, c.componentType, c.componentSubType,
                                              c.componentManufacturer, p.order, p.displayName});
        if (p.isBypassed) out.emplace_back(E::masterPluginBypassed{p.id, true});
        if (p.presetData) out.emplace_back(E::masterPluginPresetChanged{p.id, *p.presetData});
    } else {
        out.emplace_back(E::pluginAdded{p.id, p.trackID, c.componentType, c.componentSubType,
                                        c.componentManufacturer, p.order, p.displayName});
        if (p.isBypassed) out.emplace_back(E::pluginBypassed{p.id, true});
        if (p.presetData) out.emplace_back(E::pluginPresetChanged{p.id, *p.presetData});
    }
}

// Mute and deletion follow the add only when set; an unmuted, live clip is a single event.
void recreateClip(const S::Clip& c, std::vector<DAWEvent>& out) {
    out.emplace_back(E::clipAdded{c.id, c.takeID, c.startTime, c.duration});
    if (c.isMuted) out.emplace_back(E::clipMuted{c.id, true});
    if (c.deletedAt) out.emplace_back(E::clipDeleted{c.id, *c.deletedAt});
}

void recreateFragment(const S::Fragment& f, std::vector<DAWEvent>& out) {
    // A fragment is one event carrying its clip, audio file, offset and duration.
    out.emplace_back(E::fragmentAdded{f.id, f.clipID, f.audioFileURL, f.offsetInClip, f.duration});
}

void recreateMIDIClip(const MIDIClip& c, std::vector<DAWEvent>& out) {
    out.emplace_back(E::midiClipAdded{c.id, c.takeID, c.startBeat, c.durationBeats});
    if (c.deletedAt) out.emplace_back(E::midiClipDeleted{c.id, *c.deletedAt});
}

void recreateNote(const MIDINote& n, std::vector<DAWEvent>& out) {
    out.emplace_back(
        E::midiNoteAdded{n.id, n.clipID, n.pitch, n.velocity, n.startBeat, n.durationBeats, n.channel});
}

// A take with everything the take's removal takes with it: its clips and their fragments.
void recreateTake(const S& from, const S::Take& take, std::vector<DAWEvent>& out) {
    out.emplace_back(E::takeAdded{take.id, take.trackID, take.name, take.startTime});
    // Each clip of the take, followed by its fragments, in sorted key order; all fragments are
    // scanned once per clip.
    for (const Uuid& clipID : merge::sortedKeys(from.clips)) {
        const S::Clip& clip = from.clips.at(clipID);
        if (clip.takeID != take.id) continue;
        recreateClip(clip, out);
        for (const Uuid& fragmentID : merge::sortedKeys(from.fragments)) {
            const S::Fragment& fragment = from.fragments.at(fragmentID);
            if (fragment.clipID == clip.id) recreateFragment(fragment, out);
        }
    }
}


// The events that restate the chosen side's value of one conflict's property.
void resolutionFor(const Conflict& conflict, const S& chosen, Date now, std::vector<DAWEvent>& out,
                   const PositionSides& positionSide) {
    // Each property kind restates chosen's value. When chosen lacks the entity, track settings and
    // clip mute fall back to defaults (volume 0.8, pan 0.0, false, empty name, order 0), a missing
    // track, clip or MIDI clip is restored, a missing take or note is deleted, and moves, trims,
    // selections, note edits and song changes emit nothing.
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, P::trackVolume>) {
                const S::Track* t = find(chosen.tracks, c.trackID);
                out.emplace_back(E::trackVolumeChanged{c.trackID, t ? t->volume : 0.8});
            } else if constexpr (std::is_same_v<T, P::trackPan>) {
                const S::Track* t = find(chosen.tracks, c.trackID);
                out.emplace_back(E::trackPanChanged{c.trackID, t ? t->pan : 0.0});
            } else if constexpr (std::is_same_v<T, P::trackMute>) {
                const S::Track* t = find(chosen.tracks, c.trackID);
                out.emplace_back(E::trackMuted{c.trackID, t ? t->isMuted : false});
            } else if constexpr (std::is_same_v<T, P::trackSolo>) {
                const S::Track* t = find(chosen.tracks, c.trackID);
                out.emplace_back(E::trackSoloed{c.trackID, t ? t->isSolo : false});
            } else if constexpr (std::is_same_v<T, P::trackName>) {
                const S::Track* t = find(chosen.tracks, c.trackID);
                out.emplace_back(E::trackRenamed{c.trackID, t ? t->name : std::string()});
            } else if constexpr (std::is_same_v<T, P::trackOrder>) {
                const S::Track* t = find(chosen.tracks, c.trackID);
                out.emplace_back(E::trackOrderChanged{c.trackID, t ? t->order : 0});
            } else if constexpr (std::is_same_v<T, P::trackDeleted> || std::is_same_v<T, P::trackRestored>) {
                const S::Track* t = find(chosen.tracks, c.trackID);
                if (t && t->deletedAt)
                    out.emplace_back(E::trackDeleted{c.trackID, now});
                else
                    out.emplace_back(E::trackRestored{c.trackID});
            } else if constexpr (std::is_same_v<T, P::takeName>) {
                const S::Take* t = find(chosen.takes, c.takeID);
                out.emplace_back(E::takeRenamed{c.takeID, t ? t->name : std::string()});
            } else if constexpr (std::is_same_v<T, P::takeDeleted>) {
                // The chosen side's take comes back whole, since the other side's removal of it was
                // replayed before the merge commit.
                if (const S::Take* t = find(chosen.takes, c.takeID))
                    recreateTake(chosen, *t, out);
                else
                    out.emplace_back(E::takeDeleted{c.takeID});
            } else if constexpr (std::is_same_v<T, P::takeSelected>) {
                // Nothing is emitted when chosen has no selected take for the track, so no
                // selection is cleared here.
                if (const Uuid* take = find(chosen.selectedTakes, c.trackID))
                    out.emplace_back(E::takeSelected{c.trackID, *take});
            } else if constexpr (std::is_same_v<T, P::clipPosition>) {
                if (const S::Clip* clip = find(chosen.clips, c.clipID))
                    out.emplace_back(E::clipMoved{c.clipID, clip->startTime});
            } else if constexpr (std::is_same_v<T, P::clipDuration>) {
                // The length comes from chosen but the start from the state picked for the clip's
                // position, when there was a position conflict. Example: ours starts at 2.0,
                // theirs at 3.0 with duration 5.0; position keepLocal and duration taking theirs
                // give clipTrimmed with start 2.0 and duration 5.0.
                if (const S::Clip* clip = find(chosen.clips, c.clipID)) {
                    double start = clip->startTime;
                    if (const auto side = positionSide.find(c.clipID); side != positionSide.end())
                        if (const S::Clip* placed = find(side->second->clips, c.clipID))
                            start = placed->startTime;
                    out.emplace_back(E::clipTrimmed{c.clipID, start, clip->duration});
                }
            } else if constexpr (std::is_same_v<T, P::clipMuted>) {
                const S::Clip* clip = find(chosen.clips, c.clipID);
                out.emplace_back(E::clipMuted{c.clipID, clip ? clip->isMuted : false});
            } else if constexpr (std::is_same_v<T, P::clipDeleted> || std::is_same_v<T, P::clipRestored>) {
                const S::Clip* clip = find(chosen.clips, c.clipID);
                if (clip && clip->deletedAt)
                    out.emplace_back(E::clipDeleted{c.clipID, now});
                else
                    out.emplace_back(E::clipRestored{c.clipID});
            } else if constexpr (std::is_same_v<T, P::midiClipPosition>) {
                // A MIDI clip's position and length are restated by separate events, each from
                // chosen alone.
                if (const MIDIClip* clip = find(chosen.midiClips, c.clipID))
                    out.emplace_back(E::midiClipMoved{c.clipID, clip->startBeat});
            } else if constexpr (std::is_same_v<T, P::midiClipDuration>) {
                if (const MIDIClip* clip = find(chosen.midiClips, c.clipID))
                    out.emplace_back(E::midiClipResized{c.clipID, clip->durationBeats});
            } else if constexpr (std::is_same_v<T, P::midiClipDeleted> ||
                                 std::is_same_v<T, P::midiClipRestored>) {
                const MIDIClip* clip = find(chosen.midiClips, c.clipID);
                if (clip && clip->deletedAt)
                    out.emplace_back(E::midiClipDeleted{c.clipID, now});
                else
                    out.emplace_back(E::midiClipRestored{c.clipID});
            } else if constexpr (std::is_same_v<T, P::midiNoteModified>) {
                // Pitch, velocity, start and length are restated together; the channel is not part
                // of this event.
                if (const MIDINote* n = find(chosen.midiNotes, c.noteID))
                    out.emplace_back(
                        E::midiNoteModified{c.noteID, n->pitch, n->velocity, n->startBeat, n->durationBeats});
            } else if constexpr (std::is_same_v<T, P::midiNoteDeleted>) {
                // As for takes: the chosen side's note comes back as that side has it.
                if (const MIDINote* n = find(chosen.midiNotes, c.noteID))
                    recreateNote(*n, out);
                else
                    out.emplace_back(E::midiNoteDeleted{c.noteID});
            } else if constexpr (std::is_same_v<T, P::songTempo>) {
                // Song properties are restated only when chosen has a song.
                if (chosen.song) out.emplace_back(E::tempoChanged{chosen.song->tempo});
            } else if constexpr (std::is_same_v<T, P::songName>) {
                if (chosen.song) out.emplace_back(E::songRenamed{chosen.song->name});
            }
        },
        conflict.property.value());
}


// The caller's resolutions settle the properties they name. Events that bring a removed take or
// note back, and order changes (tracks are renumbered), are not restatements of one property.
void decide(S& target, const std::vector<DAWEvent>& resolutions) {
    for (const DAWEvent& e : resolutions) {
        // A trim for a clip target lacks is ignored; event types not listed below leave target
        // untouched.
        if (const auto* trim = e.get<E::clipTrimmed>()) {
            // Only the length: the start is the position's own property.
            if (auto it = target.clips.find(trim->id); it != target.clips.end())
                it->second.duration = trim->newDuration;
        } else if (e.is<E::trackVolumeChanged>() || e.is<E::trackPanChanged>() || e.is<E::trackMuted>() ||
                   e.is<E::trackSoloed>() || e.is<E::trackRenamed>() || e.is<E::trackDeleted>() ||
                   e.is<E::trackRestored>() || e.is<E::takeRenamed>() || e.is<E::takeSelected>() ||
                   e.is<E::clipMoved>() || e.is<E::clipMuted>() || e.is<E::clipDeleted>() ||
                   e.is<E::clipRestored>() || e.is<E::midiClipMoved>() || e.is<E::midiClipResized>() ||
                   e.is<E::midiClipDeleted>() || e.is<E::midiClipRestored>() || e.is<E::midiNoteModified>() ||
                   e.is<E::tempoChanged>() || e.is<E::songRenamed>()) {
            target.apply(e);
        }
    }
}

// Events that turn `out.result` into `target`: removals first, then parents before children. What
// no event can express (a track, MIDI clip or song that must vanish, a selection to clear, a muted
// MIDI clip) is settled by restoring the whole state.
void reconcile(Emitter& out, const S& target) {
    // `r` is the Emitter's state, so every emit below changes what the later checks compare
    // against; equal states need no events at all.
    S& r = out.result;
    if (r == target) return;
    // Removals run first: takes target lacks, then clips, fragments, notes and plugins.
    for (const Uuid& id : merge::sortedKeys(r.takes))
        if (!target.takes.contains(id)) out.emit(E::takeDeleted{id});
    // Keys are taken before the loop while emits delete takes and, with them, their clips, so a
    // later id may be gone from `r` and is skipped. Example: take T with clips A and B where
    // target keeps only A: B triggers takeDeleted T and a rebuild of T with A and A's fragments
    // from target.
    for (const Uuid& id : merge::sortedKeys(r.clips)) {
        const S::Clip* clip = find(r.clips, id);
        if (!clip || target.clips.contains(id)) continue;
        // A clip leaves only with its take: the take is rebuilt with the clips it keeps.
        const Uuid take = clip->takeID;
        out.emit(E::takeDeleted{take});
        if (const S::Take* kept = find(target.takes, take)) {
            std::vector<DAWEvent> more;
            recreateTake(target, *kept, more);
            out.emit(std::move(more));
        }
    }
    for (const Uuid& id : merge::sortedKeys(r.fragments))
        if (!target.fragments.contains(id)) out.emit(E::fragmentDeleted{id});
    for (const Uuid& id : merge::sortedKeys(r.midiNotes))
        if (!target.midiNotes.contains(id)) out.emit(E::midiNoteDeleted{id});
    for (const Uuid& id : merge::sortedKeys(r.plugins))
        if (!target.plugins.contains(id)) out.emit(E::pluginRemoved{id});

    // A song with the same id and user is adjusted in place; any other target song is created. A
    // song only `r` has is left to the final restore.
    if (target.song && !(r.song && *r.song == *target.song)) {
        const S::Song& song = *target.song;
        if (r.song && r.song->id == song.id && r.song->userID == song.userID) {
            if (!valueEquals(r.song->name, song.name)) out.emit(E::songRenamed{song.name});
            if (r.song->tempo != song.tempo) out.emit(E::tempoChanged{song.tempo});
        } else {
            out.emit(E::songCreated{song.id, song.userID, song.name, song.tempo});
        }
    }
    // For each target entity that `r` lacks or holds differently, its recreate events are emitted;
    // `have` is read from `r` per id, after earlier emissions.
    const auto restate = [&](const auto& targetMap, const auto& resultMap, auto&& recreate) {
        for (const Uuid& id : merge::sortedKeys(targetMap)) {
            const auto& wanted = targetMap.at(id);
            const auto* have = find(resultMap, id);
            if (have && *have == wanted) continue;
            std::vector<DAWEvent> more;
            recreate(wanted, more);
            out.emit(std::move(more));
        }
    };
    restate(target.tracks, r.tracks, [&](const S::Track& t, auto& more) {
        // When song, creation time, type, colour or instrument plugin differ, the whole track is
        // rebuilt from target; otherwise only changed fields are restated.
        const S::Track* have = find(r.tracks, t.id);
        if (!have || have->songID != t.songID || have->createdAt != t.createdAt ||
            have->trackType != t.trackType || have->color != t.color ||
            have->instrumentPluginID != t.instrumentPluginID) {
            recreateTrack(target, t, more);
            return;
        }
        // The track is there: only what differs is restated.
        if (!valueEquals(have->name, t.name)) more.emplace_back(E::trackRenamed{t.id, t.name});
        if (have->volume != t.volume) more.emplace_back(E::trackVolumeChanged{t.id, t.volume});
        if (have->pan != t.pan) more.emplace_back(E::trackPanChanged{t.id, t.pan});
        if (have->order != t.order) more.emplace_back(E::trackOrderChanged{t.id, t.order});
        if (have->isMuted != t.isMuted) more.emplace_back(E::trackMuted{t.id, t.isMuted});
        if (have->isSolo != t.isSolo) more.emplace_back(E::trackSoloed{t.id, t.isSolo});
        if (have->midiChannel != t.midiChannel) more.emplace_back(E::midiChannelChanged{t.id, t.midiChannel});
        if (have->midiProgram != t.midiProgram) more.emplace_back(E::midiProgramChanged{t.id, t.midiProgram});
        // A deletion keeps target's own timestamp, unlike the `now` used by resolutionFor.
        if (have->deletedAt != t.deletedAt) {
            if (t.deletedAt)
                more.emplace_back(E::trackDeleted{t.id, *t.deletedAt});
            else
                more.emplace_back(E::trackRestored{t.id});
        }
    });
    // Plugins follow tracks, then takes, clips, fragments, MIDI clips and notes, so each parent is
    // present before its children.
    restate(target.plugins, r.plugins, recreatePlugin);
    // Takes get only takeAdded; their clips and fragments are restated by the passes that follow.
    restate(target.takes, r.takes, [](const S::Take& take, auto& more) {
        more.emplace_back(E::takeAdded{take.id, take.trackID, take.name, take.startTime});
    });
    restate(target.clips, r.clips, recreateClip);
    restate(target.fragments, r.fragments, recreateFragment);
    restate(target.midiClips, r.midiClips, recreateMIDIClip);
    restate(target.midiNotes, r.midiNotes, recreateNote);
    // A selection is set where target's differs or `r` has none; one only `r` holds stays for the
    // final restore.
    for (const Uuid& track : merge::sortedKeys(target.selectedTakes)) {
        const Uuid& take = target.selectedTakes.at(track);
        const Uuid* have = find(r.selectedTakes, track);
        if (!have || *have != take) out.emit(E::takeSelected{track, take});
    }
    // The comparison covers whole states, so any remaining difference, however small, ends in a
    // single stateRestored carrying all of target.
    if (!(r == target)) out.emit(E::stateRestored{target});
}

} // namespace qv::mergecommit
