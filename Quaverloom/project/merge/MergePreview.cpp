/*
 * Builds a three-way merge preview from the source, target and optional base project states, and
 * turns the selected entries into pending conflicts. Most property lists come from `pairs`, which
 * walks source entities in id order, finds their target and base copies, and keeps those for which
 * `offered` holds on any listed property. Added and deleted lists use their own loops, which read
 * the base to tell a restore from a deletion. Nothing is cached: every method recomputes from the
 * stored states, `hasChanges` runs each list, and `conflicts` reruns the lists, filters them by
 * the MergeSelection and checks `conflicting` against the base.
 */
#include "project/merge/MergePreview.h"

#include <algorithm>

#include "project/merge/MergeCompare.h"
#include "project/merge/MergeSelection.h"

namespace qv {

namespace {

using namespace mergediff;
using S = ProjectState;
using P = ConflictProperty;

// True for entity types with a `deletedAt` member, so `pairs` can skip the deletion checks at
// compile time for types that have none.
template <class T> constexpr bool hasDeletion = requires(const T& t) {
    t.deletedAt;
};

// Gives the ancestor's copy of one table, or null when there is no ancestor, so callers pass a
// single pointer to `find` whether or not a base exists.
template <class Map> const Map* baseTable(const std::optional<S>& base, Map S::*table) {
    return base ? &((*base).*table) : nullptr;
}

// Entities present on both sides whose listed properties the source changed (see `offered`).
// `activeOnly` restricts both sides to entities without a deletion mark.
template <class T, class... Property>
std::vector<MergePair<T>> pairs(const UuidMap<T>& source, const UuidMap<T>& target, const UuidMap<T>* base,
                                bool activeOnly, Property... properties) {
    // Output follows the source's id order because the loop walks `inIdOrder(source)` and only
    // appends.
    std::vector<MergePair<T>> out;
    for (const T* s : inIdOrder(source)) {
        if constexpr (hasDeletion<T>)
            if (activeOnly && s->deletedAt) continue;
        const T* t = find(target, s->id);
        // A source entity the target lacks belongs to the added lists, not to a pair.
        if (!t) continue;
        if constexpr (hasDeletion<T>)
            if (activeOnly && t->deletedAt) continue;
        const T* b = find(base, s->id);
        // The fold short-circuits, so an entity is pushed at most once. For example, a track whose
        // name is offered but whose volume is not is still listed once.
        if ((offered(b, *t, *s, properties) || ...)) out.push_back(MergePair<T>{*t, *s});
    }
    return out;
}

// Stable, so tracks with equal `createdAt` keep the id order they were collected in.
void sortByCreation(std::vector<S::Track>& tracks) {
    std::stable_sort(tracks.begin(), tracks.end(),
                     [](const S::Track& a, const S::Track& b) { return a.createdAt < b.createdAt; });
}

// Ordered by the target copy's creation time, since that copy is the one shown beside the change.
void sortByTargetCreation(std::vector<TrackPair>& tracks) {
    std::stable_sort(tracks.begin(), tracks.end(), [](const TrackPair& a, const TrackPair& b) {
        return a.target.createdAt < b.target.createdAt;
    });
}

// An entity of the source that the target lacks, and that the target did not remove since the
// ancestor (hard removals leave no mark, so the ancestor's copy is the witness).
template <class T>
bool newOnSource(const std::optional<S>& base, const UuidMap<T>& target, const UuidMap<T> S::*table,
                 const Uuid& id) {
    // Example: a note absent from the target and from the base is new. If it is absent from the
    // target but present in the base, the target removed it, and it is not offered. Without a
    // base, only the target is checked.
    return !target.contains(id) && !(base && ((*base).*table).contains(id));
}

// The take is looked up on the source only; a missing take, a missing track on either side, or an
// inactive track on either side gives false.
bool onTrackOfBothSides(const S& source, const S& target, const Uuid& takeID) {
    const S::Take* take = find(source.takes, takeID);
    if (!take) return false;
    const S::Track* s = find(source.tracks, take->trackID);
    const S::Track* t = find(target.tracks, take->trackID);
    return s && t && s->isActive() && t->isActive();
}

// Empty when the take is absent from that state.
std::string takeName(const S& state, const Uuid& takeID) {
    const S::Take* take = find(state.takes, takeID);
    return take ? take->name : std::string();
}

// Prefers the target's take name, then the source's, then the caller's fallback label.
template <class Clip>
std::string clipName(const S& target, const S& source, const Clip& t, const Clip& s, const char* fallback) {
    if (const S::Take* take = find(target.takes, t.takeID)) return take->name;
    if (const S::Take* take = find(source.takes, s.takeID)) return take->name;
    return fallback;
}

// Resolves note → clip → take, trying the target before the source at each step; the label is
// "MIDI Note" when either link is missing.
std::string noteClipName(const S& target, const S& source, const MIDINote& note) {
    const MIDIClip* clip = find(target.midiClips, note.clipID);
    if (!clip) clip = find(source.midiClips, note.clipID);
    if (!clip) return "MIDI Note";
    const S::Take* take = find(target.takes, clip->takeID);
    if (!take) take = find(source.takes, clip->takeID);
    return take ? take->name : "MIDI Note";
}

// Each call draws a fresh random id, so two calls to `conflicts` on the same data yield conflicts
// with different ids.
Conflict pending(ConflictProperty property, std::string base, std::string ours, std::string theirs) {
    return Conflict{Uuid::random(),  std::move(property), std::move(base),
                    std::move(ours), std::move(theirs),   Conflict::ConflictResolution::pending};
}

} // namespace

// Inactive source tracks are never offered. A track the target lacks entirely is always listed.
std::vector<S::Track> MergePreview::addedTracks() const {
    std::vector<S::Track> out;
    for (const S::Track* s : inIdOrder(sourceState.tracks)) {
        if (!s->isActive()) continue;
        const S::Track* t = find(targetState.tracks, s->id);
        if (t && t->isActive()) continue;
        // Example: if the track is active on the source, inactive on the target and inactive in
        // the base, the source restored it, so it is listed. If the base copy is active or
        // missing, the target deleted it and it is skipped. Without a base, any inactive target
        // copy is listed.
        if (t && baseState) {
            // Deleted on the target: offered only when the source restored it since the ancestor.
            const S::Track* b = find(baseState->tracks, s->id);
            if (!b || b->isActive()) continue;
        }
        out.push_back(*s);
    }
    sortByCreation(out);
    return out;
}

// Only tracks active on both sides are compared, because `activeOnly` is true.
std::vector<TrackPair> MergePreview::modifiedTracks() const {
    auto out = pairs(sourceState.tracks, targetState.tracks, baseTable(baseState, &S::tracks), true,
                     TrackName{}, TrackVolume{});
    sortByTargetCreation(out);
    return out;
}

std::vector<ClipPair> MergePreview::modifiedClips() const {
    // `activeOnly` is false, so clips carrying a deletion mark on either side are still compared.
    return pairs(sourceState.clips, targetState.clips, baseTable(baseState, &S::clips), false, ClipStart{},
                 ClipTake{});
}

std::vector<MIDIClipPair> MergePreview::modifiedMidiClips() const {
    return pairs(sourceState.midiClips, targetState.midiClips, baseTable(baseState, &S::midiClips), false,
                 MIDIClipStart{});
}

// Walks the target, so entries are the target's copies. A track missing from the source (not
// merely marked) is not listed here.
std::vector<S::Track> MergePreview::deletedTracks() const {
    std::vector<S::Track> out;
    for (const S::Track* t : inIdOrder(targetState.tracks)) {
        if (!t->isActive()) continue;
        const S::Track* s = find(sourceState.tracks, t->id);
        if (!s || s->isActive()) continue;
        // Deleted at the ancestor and active on the target: the target restored it.
        const S::Track* b = find(baseTable(baseState, &S::tracks), t->id);
        // If the base copy is already inactive, the target restored it after the ancestor, and
        // that restore is kept.
        if (b && !b->isActive()) continue;
        out.push_back(*t);
    }
    sortByCreation(out);
    return out;
}

namespace {

// Same rule as `deletedTracks` for any entity type, without the creation sort: the entity is
// active on the target, present but inactive on the source, and not inactive in the base.
template <class T>
std::vector<T> deletedOnSource(const UuidMap<T>& target, const UuidMap<T>& source, const UuidMap<T>* base) {
    std::vector<T> out;
    for (const T* t : inIdOrder(target)) {
        if (!t->isActive()) continue;
        const T* s = find(source, t->id);
        if (!s || s->isActive()) continue;
        const T* b = find(base, t->id);
        if (b && !b->isActive()) continue;
        out.push_back(*t);
    }
    return out;
}

} // namespace

std::vector<S::Clip> MergePreview::deletedClips() const {
    return deletedOnSource(targetState.clips, sourceState.clips, baseTable(baseState, &S::clips));
}

std::vector<MIDIClip> MergePreview::deletedMidiClips() const {
    return deletedOnSource(targetState.midiClips, sourceState.midiClips, baseTable(baseState, &S::midiClips));
}

std::vector<ClipPair> MergePreview::trimmedClips() const {
    return pairs(sourceState.clips, targetState.clips, baseTable(baseState, &S::clips), false,
                 ClipDuration{});
}

std::vector<ClipPair> MergePreview::mutedClips() const {
    return pairs(sourceState.clips, targetState.clips, baseTable(baseState, &S::clips), false, ClipMuted{});
}

std::vector<MIDIClipPair> MergePreview::mutedMidiClips() const {
    return pairs(sourceState.midiClips, targetState.midiClips, baseTable(baseState, &S::midiClips), false,
                 MIDIClipMuted{});
}

std::vector<TrackPair> MergePreview::mutedTracks() const {
    return pairs(sourceState.tracks, targetState.tracks, baseTable(baseState, &S::tracks), true,
                 TrackMuted{});
}

std::vector<TrackPair> MergePreview::soloChangedTracks() const {
    return pairs(sourceState.tracks, targetState.tracks, baseTable(baseState, &S::tracks), true, TrackSolo{});
}

std::vector<TrackPair> MergePreview::panChangedTracks() const {
    return pairs(sourceState.tracks, targetState.tracks, baseTable(baseState, &S::tracks), true, TrackPan{});
}

std::vector<TrackPair> MergePreview::orderChangedTracks() const {
    return pairs(sourceState.tracks, targetState.tracks, baseTable(baseState, &S::tracks), true,
                 TrackOrder{});
}

std::vector<MIDIClipPair> MergePreview::resizedMidiClips() const {
    return pairs(sourceState.midiClips, targetState.midiClips, baseTable(baseState, &S::midiClips), false,
                 MIDIClipLength{});
}

// A note is offered only when its clip exists in the target in any state. Notes of clips that only
// the source has are left out here.
std::vector<MIDINote> MergePreview::addedMidiNotes() const {
    std::vector<MIDINote> out;
    for (const MIDINote* s : inIdOrder(sourceState.midiNotes))
        if (newOnSource(baseState, targetState.midiNotes, &S::midiNotes, s->id) &&
            targetState.midiClips.contains(s->clipID))
            out.push_back(*s);
    return out;
}

std::vector<MIDINotePair> MergePreview::modifiedMidiNotes() const {
    return pairs(sourceState.midiNotes, targetState.midiNotes, baseTable(baseState, &S::midiNotes), false,
                 NotePitch{}, NoteVelocity{}, NoteStart{}, NoteLength{});
}

// Notes have no deletion mark: a target note missing from the source counts as deleted. Without a
// base, every such note is listed.
std::vector<MIDINote> MergePreview::deletedMidiNotes() const {
    std::vector<MIDINote> out;
    for (const MIDINote* t : inIdOrder(targetState.midiNotes)) {
        if (sourceState.midiNotes.contains(t->id)) continue;
        // Absent from the ancestor: the target added it, the source did not delete it.
        if (baseState && !baseState->midiNotes.contains(t->id)) continue;
        out.push_back(*t);
    }
    return out;
}

std::vector<TakePair> MergePreview::renamedTakes() const {
    return pairs(sourceState.takes, targetState.takes, baseTable(baseState, &S::takes), false, TakeName{});
}

// Example: base 120, target 120 and source 128 give {120, 128}. Base 128, source 128 and target
// 120 means only the target changed, so nothing is offered. A missing song on either head gives
// nothing.
std::optional<TempoChange> MergePreview::tempoChange() const {
    if (!sourceState.song || !targetState.song) return std::nullopt;
    const double source = sourceState.song->tempo, target = targetState.song->tempo;
    if (!differs(source, target)) return std::nullopt;
    if (baseState && baseState->song && !differs(baseState->song->tempo, source)) return std::nullopt;
    return TempoChange{target, source};
}

std::vector<S::Clip> MergePreview::addedClips() const {
    std::vector<S::Clip> out;
    for (const S::Clip* s : inIdOrder(sourceState.clips))
        if (s->isActive() && newOnSource(baseState, targetState.clips, &S::clips, s->id) &&
            onTrackOfBothSides(sourceState, targetState, s->takeID))
            out.push_back(*s);
    return out;
}

std::vector<MIDIClip> MergePreview::addedMidiClips() const {
    std::vector<MIDIClip> out;
    for (const MIDIClip* s : inIdOrder(sourceState.midiClips))
        if (s->isActive() && newOnSource(baseState, targetState.midiClips, &S::midiClips, s->id) &&
            onTrackOfBothSides(sourceState, targetState, s->takeID))
            out.push_back(*s);
    return out;
}

// Builds every list in full on each call, with no reuse between them; `||` stops at the first
// non-empty one.
bool MergePreview::hasChanges() const {
    return !addedTracks().empty() || !modifiedTracks().empty() || !modifiedClips().empty() ||
           !modifiedMidiClips().empty() || !deletedTracks().empty() || !deletedClips().empty() ||
           !deletedMidiClips().empty() || !trimmedClips().empty() || !mutedClips().empty() ||
           !mutedMidiClips().empty() || !mutedTracks().empty() || !soloChangedTracks().empty() ||
           !panChangedTracks().empty() || !orderChangedTracks().empty() || !resizedMidiClips().empty() ||
           !addedMidiNotes().empty() || !modifiedMidiNotes().empty() || !deletedMidiNotes().empty() ||
           !renamedTakes().empty() || tempoChange().has_value() || !addedClips().empty() ||
           !addedMidiClips().empty();
}

std::vector<Conflict> MergePreview::conflicts(const MergeSelection& selection) const {
    std::vector<Conflict> out;
    // Without an ancestor no side can be said to have changed a value, so there are no conflicts.
    if (!baseState) return out;
    const S& base = *baseState;

    // One track can yield two conflicts, one for volume and one for name.
    for (const TrackPair& pair : modifiedTracks()) {
        if (!selection.selectedModifiedTrackIDs.contains(pair.id())) continue;
        const S::Track* b = find(base.tracks, pair.id());
        if (!b) continue;
        const S::Track &t = pair.target, &s = pair.source;
        if (conflicting(*b, t, s, TrackVolume{}))
            out.push_back(pending(P::trackVolume{t.id, t.name}, volumeText(b->volume), volumeText(t.volume),
                                  volumeText(s.volume)));
        if (conflicting(*b, t, s, TrackName{}))
            out.push_back(pending(P::trackName{t.id}, b->name, t.name, s.name));
    }
    for (const TrackPair& pair : panChangedTracks()) {
        const S::Track* b = find(base.tracks, pair.id());
        if (!selection.selectedPanChangedTrackIDs.contains(pair.id()) || !b) continue;
        if (conflicting(*b, pair.target, pair.source, TrackPan{}))
            out.push_back(pending(P::trackPan{pair.id(), pair.target.name}, panText(b->pan),
                                  panText(pair.target.pan), panText(pair.source.pan)));
    }
    for (const TrackPair& pair : orderChangedTracks()) {
        const S::Track* b = find(base.tracks, pair.id());
        if (!selection.selectedOrderChangedTrackIDs.contains(pair.id()) || !b) continue;
        if (conflicting(*b, pair.target, pair.source, TrackOrder{}))
            out.push_back(pending(P::trackOrder{pair.id(), pair.target.name}, std::to_string(b->order),
                                  std::to_string(pair.target.order), std::to_string(pair.source.order)));
    }
    for (const ClipPair& pair : modifiedClips()) {
        const S::Clip* b = find(base.clips, pair.id());
        if (!selection.selectedModifiedClipIDs.contains(pair.id()) || !b) continue;
        const S::Clip &t = pair.target, &s = pair.source;
        // A clip is skipped unless its start time or its take conflicts.
        if (!conflicting(*b, t, s, ClipStart{}) && !conflicting(*b, t, s, ClipTake{})) continue;
        // A move between takes shows the take beside the time, which alone may not differ.
        const bool takesDiffer = b->takeID != t.takeID || b->takeID != s.takeID;
        const auto text = [&](const S::Clip& clip, const S& state) {
            return secondsText(clip.startTime) +
                   (takesDiffer ? " (" + takeName(state, clip.takeID) + ")" : "");
        };
        out.push_back(pending(P::clipPosition{t.id, clipName(targetState, sourceState, t, s, "Clip")},
                              text(*b, base), text(t, targetState), text(s, sourceState)));
    }
    for (const ClipPair& pair : trimmedClips()) {
        const S::Clip* b = find(base.clips, pair.id());
        if (!selection.selectedTrimmedClipIDs.contains(pair.id()) || !b) continue;
        if (conflicting(*b, pair.target, pair.source, ClipDuration{}))
            out.push_back(pending(P::clipDuration{pair.id(), clipName(targetState, sourceState, pair.target,
                                                                      pair.source, "Clip")},
                                  secondsText(b->duration), secondsText(pair.target.duration),
                                  secondsText(pair.source.duration)));
    }
    for (const MIDIClipPair& pair : modifiedMidiClips()) {
        const MIDIClip* b = find(base.midiClips, pair.id());
        if (!selection.selectedModifiedMidiClipIDs.contains(pair.id()) || !b) continue;
        if (conflicting(*b, pair.target, pair.source, MIDIClipStart{}))
            out.push_back(pending(
                P::midiClipPosition{
                    pair.id(), clipName(targetState, sourceState, pair.target, pair.source, "MIDI Clip")},
                beatsText(b->startBeat), beatsText(pair.target.startBeat), beatsText(pair.source.startBeat)));
    }
    for (const MIDIClipPair& pair : resizedMidiClips()) {
        const MIDIClip* b = find(base.midiClips, pair.id());
        if (!selection.selectedResizedMidiClipIDs.contains(pair.id()) || !b) continue;
        if (conflicting(*b, pair.target, pair.source, MIDIClipLength{}))
            out.push_back(
                pending(P::midiClipDuration{pair.id(), clipName(targetState, sourceState, pair.target,
                                                                pair.source, "MIDI Clip")},
                        beatsText(b->durationBeats), beatsText(pair.target.durationBeats),
                        beatsText(pair.source.durationBeats)));
    }
    // Note changes are taken all or nothing through one flag, so every modified note is checked
    // once that flag is set.
    if (selection.selectedModifiedMidiNotes)
        for (const MIDINotePair& pair : modifiedMidiNotes()) {
            const MIDINote* b = find(base.midiNotes, pair.id());
            if (!b) continue;
            const MIDINote &t = pair.target, &s = pair.source;
            if (conflicting(*b, t, s, NotePitch{}) || conflicting(*b, t, s, NoteVelocity{}) ||
                conflicting(*b, t, s, NoteStart{}) || conflicting(*b, t, s, NoteLength{}))
                out.push_back(pending(P::midiNoteModified{t.id, noteClipName(targetState, sourceState, t)},
                                      "Note " + std::to_string(b->pitch), noteText(t), noteText(s)));
        }
    for (const TakePair& pair : renamedTakes()) {
        const S::Take* b = find(base.takes, pair.id());
        if (!selection.selectedRenamedTakeIDs.contains(pair.id()) || !b) continue;
        if (conflicting(*b, pair.target, pair.source, TakeName{}))
            out.push_back(pending(P::takeName{pair.id(), pair.target.name}, b->name, pair.target.name,
                                  pair.source.name));
    }
    // `tempoChange` already ensures the source differs from the target; a conflict also needs both
    // to differ from the base.
    if (selection.selectedTempoChange && base.song)
        if (const auto change = tempoChange()) {
            const double b = base.song->tempo;
            if (differs(b, change->target) && differs(b, change->source))
                out.push_back(pending(P::songTempo{}, tempoText(b), tempoText(change->target),
                                      tempoText(change->source)));
        }
    return out;
}

// Ignores the selection and the tracks' active state; all three copies must exist, otherwise the
// result is false.
bool MergePreview::trackHasConflict(const Uuid& trackID) const {
    if (!baseState) return false;
    const S::Track* b = find(baseState->tracks, trackID);
    const S::Track* t = find(targetState.tracks, trackID);
    const S::Track* s = find(sourceState.tracks, trackID);
    if (!b || !t || !s) return false;
    return conflicting(*b, *t, *s, TrackVolume{}) || conflicting(*b, *t, *s, TrackName{}) ||
           conflicting(*b, *t, *s, TrackPan{}) || conflicting(*b, *t, *s, TrackOrder{});
}

} // namespace qv
