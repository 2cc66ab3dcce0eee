#include <cstdio>
#include <iostream>
#include <sstream>
#include <unordered_set>

#include "model/Text.h"
#include "vcs/CommitDAG.h"
#include "vcs/GraphWalk.h"
#include "vcs/MergeSupport.h"

namespace qv {

namespace {

using merge::differs;
using merge::find;
using S = ProjectState;
using E = DAWEvent;
using P = ConflictProperty;
using Resolution = Conflict::ConflictResolution;

// ---- events that bring an entity into a state exactly as another state has it ----

void recreateTrack(const S& from, const S::Track& t, std::vector<DAWEvent>& out) {
    if (t.isMIDI())
        out.emplace_back(E::midiTrackAdded{t.id, t.songID, t.name, t.order, t.volume, t.midiChannel,
                                           t.midiProgram, t.createdAt, t.color});
    else
        out.emplace_back(E::trackAdded{t.id, t.songID, t.name, t.order, t.volume, t.createdAt, t.color});
    if (t.pan != 0.0) out.emplace_back(E::trackPanChanged{t.id, t.pan});
    if (t.isMuted) out.emplace_back(E::trackMuted{t.id, true});
    if (t.isSolo) out.emplace_back(E::trackSoloed{t.id, true});
    if (!t.isMIDI() && t.midiChannel != 0) out.emplace_back(E::midiChannelChanged{t.id, t.midiChannel});
    if (!t.isMIDI() && t.midiProgram != 0) out.emplace_back(E::midiProgramChanged{t.id, t.midiProgram});
    if (t.instrumentPluginID) {
        if (const Plugin* p = find(from.plugins, *t.instrumentPluginID)) {
            const auto& c = p->componentDescription;
            out.emplace_back(E::instrumentPluginSet{t.id, p->id, c.componentType, c.componentSubType,
                                                    c.componentManufacturer, p->displayName});
            if (p->isBypassed) out.emplace_back(E::pluginBypassed{p->id, true});
            if (p->presetData)
                out.emplace_back(E::instrumentPluginPresetChanged{t.id, p->id, *p->presetData});
        }
    }
    if (t.deletedAt) out.emplace_back(E::trackDeleted{t.id, *t.deletedAt});
}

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

void recreateClip(const S::Clip& c, std::vector<DAWEvent>& out) {
    out.emplace_back(E::clipAdded{c.id, c.takeID, c.startTime, c.duration});
    if (c.isMuted) out.emplace_back(E::clipMuted{c.id, true});
    if (c.deletedAt) out.emplace_back(E::clipDeleted{c.id, *c.deletedAt});
}

void recreateFragment(const S::Fragment& f, std::vector<DAWEvent>& out) {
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
// `positionSide` gives, per clip, the state chosen for that clip's position conflict: restating a
// duration must not undo the side picked for the position.
using PositionSides = std::unordered_map<Uuid, const S*>;

void resolutionFor(const Conflict& conflict, const S& chosen, Date now, std::vector<DAWEvent>& out,
                   const PositionSides& positionSide = {}) {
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
                if (const Uuid* take = find(chosen.selectedTakes, c.trackID))
                    out.emplace_back(E::takeSelected{c.trackID, *take});
            } else if constexpr (std::is_same_v<T, P::clipPosition>) {
                if (const S::Clip* clip = find(chosen.clips, c.clipID))
                    out.emplace_back(E::clipMoved{c.clipID, clip->startTime});
            } else if constexpr (std::is_same_v<T, P::clipDuration>) {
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
                if (chosen.song) out.emplace_back(E::tempoChanged{chosen.song->tempo});
            } else if constexpr (std::is_same_v<T, P::songName>) {
                if (chosen.song) out.emplace_back(E::songRenamed{chosen.song->name});
            }
        },
        conflict.property.value());
}

// ---- the merged state: three-way per entity and field ----

// One field: the side that changed it wins; changed on both sides to different values, `decided`
// (the replay with the resolutions applied) holds the answer, else the source side.
template <class T, class V>
void mergeField(T& out, const T* base, const T& ours, const T& theirs, const T* decided, V T::*member) {
    const bool oursChanged = !base || !valueEquals(ours.*member, base->*member);
    const bool theirsChanged = !base || !valueEquals(theirs.*member, base->*member);
    if (!theirsChanged || valueEquals(ours.*member, theirs.*member))
        out.*member = ours.*member;
    else if (!oursChanged)
        out.*member = theirs.*member;
    else
        out.*member = decided ? decided->*member : theirs.*member;
}

template <class T> T mergeRecord(const T* base, const T& ours, const T& theirs, const T* decided) {
    T out = ours;
    std::apply([&](const auto&... f) { (mergeField(out, base, ours, theirs, decided, f.member), ...); },
               T::fields());
    return out;
}

// A note's pitch, velocity, start and length are one value to conflict detection, so they are
// merged as one.
bool sameMusic(const MIDINote& a, const MIDINote& b) {
    return a.pitch == b.pitch && a.velocity == b.velocity && a.startBeat == b.startBeat &&
           a.durationBeats == b.durationBeats;
}

void copyMusic(MIDINote& to, const MIDINote& from) {
    to.pitch = from.pitch;
    to.velocity = from.velocity;
    to.startBeat = from.startBeat;
    to.durationBeats = from.durationBeats;
}

MIDINote mergeRecord(const MIDINote* base, const MIDINote& ours, const MIDINote& theirs,
                     const MIDINote* decided) {
    MIDINote out = mergeRecord<MIDINote>(base, ours, theirs, decided);
    const bool oursChanged = !base || !sameMusic(ours, *base);
    const bool theirsChanged = !base || !sameMusic(theirs, *base);
    if (!theirsChanged || sameMusic(ours, theirs))
        copyMusic(out, ours);
    else if (!oursChanged)
        copyMusic(out, theirs);
    else
        copyMusic(out, decided ? *decided : theirs);
    return out;
}

// Which entities the merged state holds, and their fields. An entity that one side removed is gone,
// unless a resolution brought it back (a kept take with its clips and audio, a kept note).
template <class Map>
Map mergeEntities(const Map* base, const Map& ours, const Map& theirs, const Map& decided,
                  const std::unordered_set<Uuid>& broughtBack) {
    Map out;
    const auto visit = [&](const Uuid& id) {
        if (out.contains(id)) return;
        const auto* b = base ? find(*base, id) : nullptr;
        const auto* o = find(ours, id);
        const auto* t = find(theirs, id);
        const auto* d = find(decided, id);
        if (o && t) {
            out.emplace(id, mergeRecord(b, *o, *t, d));
        } else if (!b && (o || t)) {
            out.emplace(id, o ? *o : *t);
        } else if (b && (o || t) && d && broughtBack.contains(id)) {
            out.emplace(id, *d);
        }
    };
    for (const auto& [id, value] : ours)
        visit(id);
    for (const auto& [id, value] : theirs)
        visit(id);
    return out;
}

S mergedState(const std::optional<S>& base, const S& ours, const S& theirs, const S& decided,
              const std::vector<DAWEvent>& resolutions) {
    std::unordered_set<Uuid> broughtBack;
    for (const DAWEvent& e : resolutions) {
        if (const auto* take = e.get<E::takeAdded>()) broughtBack.insert(take->id);
        if (const auto* clip = e.get<E::clipAdded>()) broughtBack.insert(clip->id);
        if (const auto* fragment = e.get<E::fragmentAdded>()) broughtBack.insert(fragment->id);
        if (const auto* note = e.get<E::midiNoteAdded>()) broughtBack.insert(note->id);
    }
    const S* b = base ? &*base : nullptr;
    S out;
    if (ours.song && theirs.song) {
        const S::Song* bs = b && b->song ? &*b->song : nullptr;
        out.song = mergeRecord(bs, *ours.song, *theirs.song, decided.song ? &*decided.song : nullptr);
    } else if (ours.song || theirs.song) {
        if (!(b && b->song)) out.song = ours.song ? ours.song : theirs.song;
    }
    out.tracks =
        mergeEntities(b ? &b->tracks : nullptr, ours.tracks, theirs.tracks, decided.tracks, broughtBack);
    out.takes = mergeEntities(b ? &b->takes : nullptr, ours.takes, theirs.takes, decided.takes, broughtBack);
    out.clips = mergeEntities(b ? &b->clips : nullptr, ours.clips, theirs.clips, decided.clips, broughtBack);
    out.fragments = mergeEntities(b ? &b->fragments : nullptr, ours.fragments, theirs.fragments,
                                  decided.fragments, broughtBack);
    out.plugins =
        mergeEntities(b ? &b->plugins : nullptr, ours.plugins, theirs.plugins, decided.plugins, broughtBack);
    out.midiClips = mergeEntities(b ? &b->midiClips : nullptr, ours.midiClips, theirs.midiClips,
                                  decided.midiClips, broughtBack);
    out.midiNotes = mergeEntities(b ? &b->midiNotes : nullptr, ours.midiNotes, theirs.midiNotes,
                                  decided.midiNotes, broughtBack);

    // The selection per track, as an optional value.
    const auto selection = [](const S& s, const Uuid& track) -> std::optional<Uuid> {
        const Uuid* take = find(s.selectedTakes, track);
        return take ? std::optional<Uuid>(*take) : std::nullopt;
    };
    const auto selectionOf = [&](const Uuid& track) {
        const std::optional<Uuid> o = selection(ours, track), t = selection(theirs, track);
        const std::optional<Uuid> bv = b ? selection(*b, track) : std::nullopt;
        std::optional<Uuid> chosen;
        if (!b && (!o || !t))
            chosen = o ? o : t;
        else if (o == t || (b && t == bv))
            chosen = o;
        else if (b && o == bv)
            chosen = t;
        else
            chosen = selection(decided, track);
        if (chosen) out.selectedTakes.insert_or_assign(track, *chosen);
    };
    for (const auto& [track, take] : ours.selectedTakes)
        selectionOf(track);
    for (const auto& [track, take] : theirs.selectedTakes)
        selectionOf(track);
    if (b)
        for (const auto& [track, take] : b->selectedTakes)
            selectionOf(track);

    // Nothing hangs from an entity that is gone: a take's removal takes its clips and their audio.
    std::erase_if(out.clips, [&](const auto& e) { return !out.takes.contains(e.second.takeID); });
    std::erase_if(out.fragments, [&](const auto& e) { return !out.clips.contains(e.second.clipID); });
    std::erase_if(out.midiNotes, [&](const auto& e) { return !out.midiClips.contains(e.second.clipID); });

    // Tracks are numbered by creation, as the merge commit renumbers them; the replay's numbering
    // breaks ties of equal creation dates.
    std::vector<S::Track*> tracks;
    for (auto& [id, track] : out.tracks) {
        if (const S::Track* d = find(decided.tracks, id)) track.order = d->order;
        tracks.push_back(&track);
    }
    std::sort(tracks.begin(), tracks.end(), [](auto* x, auto* y) { return merge::earlierTrack(*x, *y); });
    for (std::size_t rank = 0; rank < tracks.size(); ++rank)
        tracks[rank]->order = static_cast<std::int64_t>(rank);
    return out;
}

// A name inside the diagnostic lists: quoted, with quotes, backslashes and control characters escaped.
std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

void writeDiagnostics(std::ostream& os, const char* side, const S& state) {
    os << "[Merge] " << side << " - tracks: " << state.tracks.size() << ", takes: " << state.takes.size()
       << ", clips: " << state.clips.size() << ", fragments: " << state.fragments.size()
       << ", midiClips: " << state.midiClips.size() << ", midiNotes: " << state.midiNotes.size() << "\n";
}

void writeMIDITracks(std::ostream& os, const char* side, const S& state) {
    std::vector<std::string> names;
    for (const S::Track* t : merge::tracksByCreation(state))
        if (t->isMIDI()) names.push_back(quoted(t->name));
    os << "[Merge] " << side << " MIDI tracks: " << names.size() << " - [";
    for (std::size_t i = 0; i < names.size(); ++i)
        os << (i ? ", " : "") << names[i];
    os << "]\n";
}

// Appends events and keeps the state they lead to, so that later decisions see earlier events.
struct Emitter {
    std::vector<DAWEvent>& events;
    S& result;
    void emit(std::vector<DAWEvent> more) {
        for (DAWEvent& e : more) {
            result.apply(e);
            events.push_back(std::move(e));
        }
    }
    void emit(DAWEvent e) {
        result.apply(e);
        events.push_back(std::move(e));
    }
};

// The caller's resolutions settle the properties they name. Events that bring a removed take or
// note back, and order changes (tracks are renumbered), are not restatements of one property.
void decide(S& target, const std::vector<DAWEvent>& resolutions) {
    for (const DAWEvent& e : resolutions) {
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
    S& r = out.result;
    if (r == target) return;
    for (const Uuid& id : merge::sortedKeys(r.takes))
        if (!target.takes.contains(id)) out.emit(E::takeDeleted{id});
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

    if (target.song && !(r.song && *r.song == *target.song)) {
        const S::Song& song = *target.song;
        if (r.song && r.song->id == song.id && r.song->userID == song.userID) {
            if (!valueEquals(r.song->name, song.name)) out.emit(E::songRenamed{song.name});
            if (r.song->tempo != song.tempo) out.emit(E::tempoChanged{song.tempo});
        } else {
            out.emit(E::songCreated{song.id, song.userID, song.name, song.tempo});
        }
    }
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
        if (have->deletedAt != t.deletedAt) {
            if (t.deletedAt)
                more.emplace_back(E::trackDeleted{t.id, *t.deletedAt});
            else
                more.emplace_back(E::trackRestored{t.id});
        }
    });
    restate(target.plugins, r.plugins, recreatePlugin);
    restate(target.takes, r.takes, [](const S::Take& take, auto& more) {
        more.emplace_back(E::takeAdded{take.id, take.trackID, take.name, take.startTime});
    });
    restate(target.clips, r.clips, recreateClip);
    restate(target.fragments, r.fragments, recreateFragment);
    restate(target.midiClips, r.midiClips, recreateMIDIClip);
    restate(target.midiNotes, r.midiNotes, recreateNote);
    for (const Uuid& track : merge::sortedKeys(target.selectedTakes)) {
        const Uuid& take = target.selectedTakes.at(track);
        const Uuid* have = find(r.selectedTakes, track);
        if (!have || *have != take) out.emit(E::takeSelected{track, take});
    }
    if (!(r == target)) out.emit(E::stateRestored{target});
}

template <class T> bool resolves(const std::vector<DAWEvent>& events, const Uuid& trackID) {
    return std::any_of(events.begin(), events.end(), [&](const DAWEvent& e) {
        const T* p = e.get<T>();
        return p && p->id == trackID;
    });
}

} // namespace

MergeResult CommitDAG::merge(const std::string& sourceBranch, const std::string& authorID) {
    const auto source = branches_.find(sourceBranch);
    if (source == branches_.end()) return MergeResult::failure{MergeError::branchNotFound};
    const auto target = branches_.find(currentBranchName_);
    if (target == branches_.end()) return MergeResult::failure{MergeError::noCurrentBranch};
    const CommitID sourceHead = source->second.headCommitID;
    const CommitID targetHead = target->second.headCommitID;
    if (sourceHead == targetHead || isAncestor(sourceHead, targetHead)) return MergeResult::alreadyUpToDate{};
    if (isAncestor(targetHead, sourceHead)) {
        target->second.headCommitID = sourceHead;
        heads_.erase(targetHead);
        heads_.insert(sourceHead);
        return MergeResult::fastForward{sourceHead};
    }
    const std::optional<CommitID> base = findCommonAncestor(sourceHead, targetHead);
    if (!base) return MergeResult::failure{MergeError::noCommonAncestor};
    std::vector<Conflict> conflicts = detectConflicts(*base, targetHead, sourceHead);
    if (!conflicts.empty())
        return MergeResult::conflicts{MergeConflictSet{Uuid::random(), sourceBranch, currentBranchName_,
                                                       *base, sourceHead, targetHead, std::move(conflicts)}};
    return createMergeCommit(sourceBranch, sourceHead, targetHead, authorID, {}, base);
}

MergeResult CommitDAG::mergeRemote(const CommitID& remoteHead, const std::string& authorID) {
    const auto target = branches_.find(currentBranchName_);
    if (target == branches_.end()) return MergeResult::failure{MergeError::noCurrentBranch};
    const CommitID localHead = target->second.headCommitID;
    if (localHead == remoteHead) return MergeResult::alreadyUpToDate{};
    if (isAncestor(localHead, remoteHead)) {
        target->second.headCommitID = remoteHead;
        heads_.erase(localHead);
        heads_.insert(remoteHead);
        return MergeResult::fastForward{remoteHead};
    }
    if (isAncestor(remoteHead, localHead)) return MergeResult::alreadyUpToDate{};
    const std::optional<CommitID> base = findCommonAncestor(localHead, remoteHead);
    if (!base) return MergeResult::failure{MergeError::noCommonAncestor};
    std::vector<Conflict> conflicts = detectConflicts(*base, localHead, remoteHead);
    if (!conflicts.empty())
        return MergeResult::conflicts{MergeConflictSet{Uuid::random(), "remote", currentBranchName_, *base,
                                                       remoteHead, localHead, std::move(conflicts)}};
    return createMergeCommit("remote", remoteHead, localHead, authorID, {}, std::nullopt);
}

std::optional<MergeError> CommitDAG::checkCurrent(const MergeConflictSet& conflictSet) const {
    const auto current = branches_.find(currentBranchName_);
    if (current == branches_.end() || currentBranchName_ != conflictSet.targetBranch ||
        current->second.headCommitID != conflictSet.targetHead)
        return MergeError::staleConflictSet;
    return std::nullopt;
}

MergeResult CommitDAG::completeMerge(const MergeConflictSet& conflictSet, const std::string& authorID) {
    if (!conflictSet.allResolved()) return MergeResult::failure{MergeError::unresolvedConflicts};
    if (const auto stale = checkCurrent(conflictSet)) return MergeResult::failure{*stale};
    const S ours = stateAt(conflictSet.targetHead);
    const S theirs = stateAt(conflictSet.sourceHead);
    const Date now = Date::now();
    const auto chosen = [&](const Conflict& c) -> const S& {
        return c.resolution == Resolution::keepLocal ? ours : theirs;
    };
    PositionSides positionSide;
    for (const Conflict& conflict : conflictSet.conflicts)
        if (const auto* p = conflict.property.get<P::clipPosition>())
            positionSide[p->clipID] = &chosen(conflict);
    std::vector<DAWEvent> events;
    for (const Conflict& conflict : conflictSet.conflicts)
        resolutionFor(conflict, chosen(conflict), now, events, positionSide);
    return createMergeCommit(conflictSet.sourceBranch, conflictSet.sourceHead, conflictSet.targetHead,
                             authorID, events, conflictSet.commonAncestor);
}

std::vector<DAWEvent> CommitDAG::resolutionEvents(const MergeConflictSet& conflictSet) const {
    const S theirs = stateAt(conflictSet.sourceHead);
    const Date now = Date::now();
    std::vector<DAWEvent> events;
    for (const Conflict& conflict : conflictSet.conflicts)
        resolutionFor(conflict, theirs, now, events);
    return events;
}

MergeResult CommitDAG::acceptAllRemote(const MergeConflictSet& conflictSet, const std::string& authorID) {
    if (const auto stale = checkCurrent(conflictSet)) return MergeResult::failure{*stale};
    return createMergeCommit(conflictSet.sourceBranch, conflictSet.sourceHead, conflictSet.targetHead,
                             authorID, resolutionEvents(conflictSet), std::nullopt);
}

MergeResult CommitDAG::createMergeCommit(const std::string& sourceBranch, const CommitID& sourceHead,
                                         const CommitID& targetHead, const std::string& authorID,
                                         const std::vector<DAWEvent>& resolutionEvents,
                                         const std::optional<CommitID>& commonAncestor) {
    const S ours = stateAt(targetHead);
    const S theirs = stateAt(sourceHead);
    // Without a given ancestor the graph's own decides what each side added or removed; the track
    // property events below stay reserved for merges that name theirs.
    const std::optional<CommitID> ancestor =
        commonAncestor ? commonAncestor : findCommonAncestor(sourceHead, targetHead);
    const std::optional<S> base = ancestor ? std::optional<S>(stateAt(*ancestor)) : std::nullopt;

    {
        std::ostringstream lines;
        writeDiagnostics(lines, "oursState", ours);
        writeDiagnostics(lines, "theirsState", theirs);
        writeMIDITracks(lines, "oursState", ours);
        writeMIDITracks(lines, "theirsState", theirs);
        std::cout << lines.str() << std::flush;
    }

    // The new commit's replay runs the target's ancestry, then the source-side commits the target
    // lacks, then its own events. `result` follows that replay, so the events below are chosen
    // against what the merged state will really be.
    std::unordered_set<std::string_view> targetAncestry;
    walk::breadthFirst(commits_, targetHead, [&](const CommitID& id) {
        targetAncestry.insert(id.hash);
        return true;
    });
    S result = ours;
    for (const Commit* commit : walk::postOrder(commits_, sourceHead, &targetAncestry))
        for (const DAWEvent& event : commit->events)
            result.apply(event);
    for (const DAWEvent& event : resolutionEvents)
        result.apply(event);
    std::vector<DAWEvent> events = resolutionEvents;
    Emitter out{events, result};

    // Track property changes made on the source side only.
    if (commonAncestor) {
        for (const S::Track* t : merge::tracksByCreation(theirs)) {
            const S::Track* o = find(ours.tracks, t->id);
            if (!o) continue;
            S::Track fallback;
            fallback.volume = 0.8;
            fallback.pan = 0.0;
            const S::Track* b = find(base->tracks, t->id);
            if (!b) b = &fallback;
            if (!resolves<E::trackVolumeChanged>(resolutionEvents, t->id) && differs(t->volume, b->volume) &&
                !differs(o->volume, b->volume))
                out.emit(E::trackVolumeChanged{t->id, t->volume});
            if (!resolves<E::trackMuted>(resolutionEvents, t->id) && t->isMuted != b->isMuted &&
                o->isMuted == b->isMuted)
                out.emit(E::trackMuted{t->id, t->isMuted});
            if (!resolves<E::trackSoloed>(resolutionEvents, t->id) && t->isSolo != b->isSolo &&
                o->isSolo == b->isSolo)
                out.emit(E::trackSoloed{t->id, t->isSolo});
            if (!resolves<E::trackPanChanged>(resolutionEvents, t->id) && differs(t->pan, b->pan) &&
                !differs(o->pan, b->pan))
                out.emit(E::trackPanChanged{t->id, t->pan});
            if (!resolves<E::trackRenamed>(resolutionEvents, t->id) && !textEquals(t->name, b->name) &&
                textEquals(o->name, b->name))
                out.emit(E::trackRenamed{t->id, t->name});
        }
    }

    // The merged track set: ours, plus tracks only the source side has. A track the base had and
    // ours no longer has was removed on our side and stays removed.
    std::vector<const S::Track*> mergedTracks;
    std::vector<const S::Track*> addedTracks;
    for (const auto& [id, track] : ours.tracks)
        mergedTracks.push_back(&track);
    for (const S::Track* t : merge::tracksByCreation(theirs)) {
        if (ours.tracks.contains(t->id) || (base && base->tracks.contains(t->id))) continue;
        mergedTracks.push_back(t);
        addedTracks.push_back(t);
    }
    std::sort(mergedTracks.begin(), mergedTracks.end(),
              [](const S::Track* a, const S::Track* b) { return merge::earlierTrack(*a, *b); });

    for (const S::Track* t : addedTracks) {
        const char* kind = t->isMIDI() ? "midiTrackAdded" : "trackAdded";
        std::cout << "[Merge] Adding new track '" << t->name << "' of type " << toString(t->trackType) << "\n"
                  << "[Merge] -> Using " << kind << " event\n"
                  << std::flush;
        // The source-side commits already added it with every field; adding it again would reset
        // what the added event does not carry (pan, mute, solo, instrument, deletion).
        if (result.tracks.contains(t->id)) continue;
        std::vector<DAWEvent> more;
        recreateTrack(theirs, *t, more);
        out.emit(std::move(more));
    }

    for (std::size_t rank = 0; rank < mergedTracks.size(); ++rank)
        if (mergedTracks[rank]->order != static_cast<std::int64_t>(rank))
            out.emit(E::trackOrderChanged{mergedTracks[rank]->id, static_cast<std::int64_t>(rank)});

    // Entities only the source side has. One the base had was removed on our side and stays
    // removed (re-adding it would, for instance, double a split clip's audio); one the replay
    // already holds is not added again, nor one whose take or clip the merge leaves out.
    const auto addedOnTheirSide = [&](const auto& theirsMap, const auto& oursMap, const auto& baseMap,
                                      const auto& resultMap, auto&& hasParent, auto&& recreate) {
        for (const Uuid& id : merge::sortedKeys(theirsMap)) {
            if (oursMap.contains(id) || (base && baseMap.contains(id)) || resultMap.contains(id)) continue;
            if (!hasParent(theirsMap.at(id))) continue;
            std::vector<DAWEvent> more;
            recreate(theirsMap.at(id), more);
            out.emit(std::move(more));
        }
    };
    const S& b = base ? *base : ours; // only read when `base` is set
    const auto any = [](const auto&) { return true; };
    addedOnTheirSide(theirs.takes, ours.takes, b.takes, result.takes, any,
                     [&](const S::Take& take, auto& more) {
                         more.emplace_back(E::takeAdded{take.id, take.trackID, take.name, take.startTime});
                     });
    addedOnTheirSide(
        theirs.clips, ours.clips, b.clips, result.clips,
        [&](const S::Clip& c) { return result.takes.contains(c.takeID); }, recreateClip);
    addedOnTheirSide(
        theirs.fragments, ours.fragments, b.fragments, result.fragments,
        [&](const S::Fragment& f) { return result.clips.contains(f.clipID); }, recreateFragment);
    addedOnTheirSide(theirs.midiClips, ours.midiClips, b.midiClips, result.midiClips, any, recreateMIDIClip);
    addedOnTheirSide(
        theirs.midiNotes, ours.midiNotes, b.midiNotes, result.midiNotes,
        [&](const MIDINote& n) { return result.midiClips.contains(n.clipID); }, recreateNote);

    // The replay of the source side runs over our state and can undo our work (a revert there
    // restores a state that predates it). Whatever still differs from the three-way merge of the
    // three states, with the caller's decisions on top, is restated.
    S target = mergedState(base, ours, theirs, result, resolutionEvents);
    decide(target, resolutionEvents);
    reconcile(out, target);
    Commit commit = Commit::make({targetHead, sourceHead}, authorID, std::move(events),
                                 "Merge branch '" + sourceBranch + "' into " + currentBranchName_);
    storeCommits({&commit}, false);
    heads_.erase(targetHead);
    heads_.erase(sourceHead);
    heads_.insert(commit.id);
    if (const auto current = branches_.find(currentBranchName_); current != branches_.end())
        current->second.headCommitID = commit.id;
    // `result` is exactly the replay of the new commit's ancestry.
    Derived& d = derived();
    d.cachedID = commit.id;
    d.cachedState = std::move(result);

    const std::optional<CommitID> lowest = findCommonAncestor(sourceHead, targetHead);
    return MergeResult::merged{std::move(commit), lowest.value_or(targetHead)};
}

} // namespace qv
